// `with` blocks run from the binding code of both packages (ostrel and tests), for context managers
// other than open files (those are held by OpenFile, bindings/open_file.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

#include "bindings/names.hpp"
#include "bindings/values.hpp"
#include "modtree/entry.hpp"

namespace ostrel {

namespace py = pybind11;

// Makes `exc` the exception being handled (sys.exception()) while it lives, as the hidden `except`
// clause of a `with` statement does around __exit__: an error raised meanwhile gets it for its
// __context__. Then it puts back what the running frame handled before. The interpreter's lookup falls
// through an empty slot to the frames below (a generator's caller), so the slot's own value is told
// apart from theirs by emptying it once.
class HandlingException {
 public:
  explicit HandlingException(py::handle exc) {
    PyObject* seen = PyErr_GetHandledException();
    PyErr_SetHandledException(Py_None);
    PyObject* below = PyErr_GetHandledException();
    own_ = seen != below ? seen : nullptr;
    if (own_ == nullptr) Py_XDECREF(seen);
    Py_XDECREF(below);
    PyErr_SetHandledException(exc.ptr());
  }
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;
  ~HandlingException() {
    PyErr_SetHandledException(own_ != nullptr ? own_ : Py_None);
    Py_XDECREF(own_);
  }

 private:
  PyObject* own_;  // what the running frame handled before, or null
};

// Runs `body` as the block of `with manager as target:` (body takes the target, or nothing) with the
// statement's exit semantics, whatever leaves the block: __exit__ always runs once, with the Python
// exception's type, value and traceback when one is in flight, with the Python form of a C++ exception
// (set_native_error's mapping), or with three Nones on success. While __exit__ runs for an exception,
// that exception is the one being handled, so an error __exit__ raises has it for its __context__. When
// __exit__ returns true the exception is suppressed, as Python does; otherwise it propagates (a C++
// exception as its Python form).
// The special methods are looked up on the type by their interned names and called directly (a `with`
// runs around every predict of some back-ends).
template <class Body>
void with_block(py::handle manager, Body&& body) {
  using namespace literals;
  const py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  const py::object exit = attr(type, "__exit__"_id);  // looked up before __enter__, as the interpreter does
  const auto call = [&](PyObject* method, PyObject* a, PyObject* b, PyObject* c, std::size_t n) {
    PyObject* args[] = {manager.ptr(), a, b, c};
    PyObject* result = PyObject_Vectorcall(method, args, n, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  };
  py::object target = call(attr(type, "__enter__"_id).ptr(), nullptr, nullptr, nullptr, 1);
  auto leave_with = [&](py::error_already_set& e) {
    auto or_none = [](py::handle h) { return h ? h.ptr() : Py_None; };
    bool suppressed;
    {
      HandlingException handling(e.value());
      suppressed = truthy(call(exit.ptr(), or_none(e.type()), or_none(e.value()), or_none(e.trace()), 4));
    }
    if (!suppressed) throw e;
  };
  try {
    if constexpr (std::is_invocable_v<Body, py::object>)
      body(target);
    else
      body();
  } catch (py::error_already_set& e) {
    leave_with(e);
    return;
  } catch (...) {
    modtree::set_error_in_flight();
    py::error_already_set e;
    leave_with(e);
    return;
  }
  call(exit.ptr(), Py_None, Py_None, Py_None, 4);
}

}  // namespace ostrel
