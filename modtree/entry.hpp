// The boundary between C++ and the interpreter: what a C++ exception becomes in Python, and the
// Python error in flight kept aside while cleanup code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace modtree {

namespace py = pybind11;

// The error in flight, taken off the thread: given back by restore(), dropped by the destructor.
// One spelling for interpreters with and without PyErr_GetRaisedException.
class SavedError {
 public:
  SavedError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value_, &traceback);
    if (type != nullptr) PyErr_NormalizeException(&type, &value_, &traceback);
    if (value_ != nullptr && traceback != nullptr) PyException_SetTraceback(value_, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() { Py_XDECREF(value_); }

  PyObject* value() const noexcept { return value_; }  // borrowed; null when no error was set

  void restore() noexcept {
    if (value_ == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value_));
    Py_INCREF(type);
    PyErr_Restore(type, value_, PyException_GetTraceback(value_));
#endif
    value_ = nullptr;
  }

 private:
  PyObject* value_ = nullptr;
};

// Raises `exc` (an exception instance) with `cause` as its explicit cause and its context, as
// `raise exc from cause` inside the handler of `cause` does.
[[noreturn]] inline void raise_from(py::object exc, py::handle cause) {
  PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Sets the Python error a native failure stands for: a system error is the OSError of its errno (the
// constructor picks FileNotFoundError, PermissionError, ...), out of memory is MemoryError, an index
// out of range IndexError, an arithmetic overflow OverflowError, the other logic and range errors
// ValueError, anything else RuntimeError with its text (pybind11's own mapping, with system errors
// added).
inline void set_native_error(const std::exception& e) noexcept {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category()) {
      auto args = py::reinterpret_steal<py::object>(
          Py_BuildValue("(is)", sys->code().value(), sys->code().message().c_str()));
      if (args) PyErr_SetObject(PyExc_OSError, args.ptr());
      return;
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    PyErr_NoMemory();
  else if (dynamic_cast<const std::out_of_range*>(&e) != nullptr)
    PyErr_SetString(PyExc_IndexError, e.what());
  else if (dynamic_cast<const std::overflow_error*>(&e) != nullptr)
    PyErr_SetString(PyExc_OverflowError, e.what());
  else if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
           dynamic_cast<const std::length_error*>(&e) != nullptr ||
           dynamic_cast<const std::domain_error*>(&e) != nullptr ||
           dynamic_cast<const std::range_error*>(&e) != nullptr)
    PyErr_SetString(PyExc_ValueError, e.what());
  else
    PyErr_SetString(PyExc_RuntimeError, e.what());
}

// Sets the Python error of the exception in flight (call inside a catch block): a Python error is
// restored, pybind11's own exceptions set their class, a native failure maps through set_native_error.
inline void set_error_in_flight() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    set_native_error(e);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace modtree
