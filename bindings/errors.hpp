// Python errors raised from the binding code of both packages (ostrel and tests), and the boundary where
// a C++ failure becomes a Python error: the translation of native failures that leave a pybind11
// function.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "modtree/entry.hpp"

namespace ostrel {

namespace py = pybind11;

// The boundary between C++ and the interpreter (see modtree/entry.hpp).
using modtree::raise_from;
using modtree::set_error_in_flight;
using modtree::set_native_error;

// Registers the translation of native failures that leave a pybind11 function of this extension
// (set_native_error, modtree/entry.hpp). The translator is local to the calling extension (each
// package's shared object registers its own, once, from its root), so it never handles another
// extension's exceptions and no other extension's translator handles ours.
inline void register_native_errors() {
  static bool done = false;
  if (done) return;
  done = true;
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (py::error_already_set&) {
      throw;  // pybind11's own handling
    } catch (py::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      set_native_error(e);
    }
  });
}

// Raises the Python exception class `cls` with the given argument (none: raised bare, as `raise Cls`; a
// tuple: its items as the arguments). An instance of `cls` given as `message` is raised as it is, under
// its own class, as `raise exc` does: `raise(PyExc_OSError, OSError(ENOENT, ...))` raises the
// FileNotFoundError that the constructor made.
[[noreturn]] inline void raise(py::handle cls, py::object message = py::object()) {
  PyObject* value = message.ptr();
  if (value == nullptr)
    PyErr_SetNone(cls.ptr());
  else if (PyExceptionInstance_Check(value) && PyType_Check(cls.ptr()) &&
           PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(cls.ptr())))
    PyErr_SetObject(PyExceptionInstance_Class(value), value);
  else
    PyErr_SetObject(cls.ptr(), value);
  throw py::error_already_set();
}

[[noreturn]] inline void raise(py::handle cls, const std::string& message) { raise(cls, py::str(message)); }

// The OSError of the errno value `code` (its constructor picks the subclass: FileNotFoundError,
// PermissionError, ...) with `message`, or the C library's text of the code when `message` is empty, and
// the file names the failure is about, when given (`filename2`: the second file of a two-file call).
inline py::object os_error(int code, const std::string& message = {}, py::handle filename = {},
                           py::handle filename2 = {}) {
  py::handle OSError(PyExc_OSError);
  const std::string raw = message.empty() ? std::strerror(code) : message;
  // A native message may quote a path's bytes that are not UTF-8: they show as \xNN escapes.
  auto text = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "backslashreplace"));
  if (!text) throw py::error_already_set();
  if (!filename) return OSError(code, text);
  if (!filename2) return OSError(code, text, filename);
  return OSError(code, text, filename, py::none(), filename2);
}

// Raises os_error(code, message, filename, filename2).
[[noreturn]] inline void raise_os_error(int code, const std::string& message = {}, py::handle filename = {},
                                        py::handle filename2 = {}) {
  raise(PyExc_OSError, os_error(code, message, filename, filename2));
}

// Raises `exc` with `context` as its __context__ only (an error met while handling another one, no
// explicit cause). The error is restored as is, so no exception handled by a Python caller replaces
// the context.
[[noreturn]] inline void raise_with_context(py::object exc, py::handle context) {
  PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
  py::object type = py::type::of(exc);
  PyErr_Restore(type.release().ptr(), exc.release().ptr(), nullptr);  // takes both references
  throw py::error_already_set();
}

// Raises the error of `failure` again without its traceback. For a framework's failure whose traceback
// holds the framework's frames, and through them objects that must not be released by whoever drops the
// error (a compiled model replaced meanwhile: released in a daemon thread while the interpreter exits,
// its destructor takes the GIL back and the thread is ended inside it, which ends the process).
[[noreturn]] inline void raise_without_traceback(py::error_already_set& failure) {
  failure.restore();
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Py_XDECREF(trace);
  if (value != nullptr) PyException_SetTraceback(value, Py_None);
  PyErr_Restore(type, value, nullptr);  // takes both references
  throw py::error_already_set();
}

// Calls `obj.<name>()` (name: a str object) and ignores its failure; an error in flight when it is
// called stays in flight. For clean-ups that must not replace the error that led to them.
inline void call_quietly(PyObject* obj, PyObject* name) {
  modtree::SavedError in_flight;
  py::object r = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(obj, name));
  if (!r) PyErr_Clear();  // the failure ignored
  in_flight.restore();
}

// Holds a Python lock (threading.Lock or RLock) for its lifetime: acquired by the constructor, released
// by the destructor, which keeps an error in flight as it is.
class HeldLock {
 public:
  explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
    static PyObject* const acquire = PyUnicode_InternFromString("acquire");  // process lifetime
    py::object done = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(lock_.ptr(), acquire));
    if (!done) throw py::error_already_set();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    static PyObject* const release = PyUnicode_InternFromString("release");  // process lifetime
    call_quietly(lock_.ptr(), release);
  }

 private:
  py::object lock_;
};

}  // namespace ostrel
