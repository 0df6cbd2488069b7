// Logging's locks at the interpreter's exit, for the gate (process/gate.hpp).
//
// The finaliser's clean-up of released handlers (logging's `_removeHandlerRef`, a weak reference's callback
// run by the collections of the exit) takes logging's module lock. A thread that owns that lock when the
// interpreter finalises never releases it: the finaliser ends a daemon thread as it asks for the GIL back,
// whatever it holds, and the exit then waits for the lock for good. Two locks are covered:
// - the module lock, which logging's own functions take (getLogger, a cache miss of isEnabledFor, a
//   handler's constructor and close, dictConfig for its whole length) and with them whatever code they run
//   (a logger class's constructor, a handler factory or filter of dictConfig, the package's logger updates);
// - a handler's lock, which every thread logging through the handler takes (and with it the handler's code,
//   the package's callbacks among it), and which a thread owning the module lock may wait for: dictConfig
//   shuts down the handlers it replaces under it.
// A thread that owns either is never held by the gate (`owned_by_caller`): it runs on to release them, and
// the step waits for it. The last step then keeps the module lock (`keep`), so no other thread owns it while
// the interpreter finalises.
// No other lock is asked about: the finaliser takes none of them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>

#include "modtree/entry.hpp"

namespace ostrel::logging_locks {

namespace py = pybind11;

// Logging's module, where it was imported (a new reference, or none).
inline py::object module() {
  static PyObject* const name = PyUnicode_InternFromString("logging");  // process lifetime
  return py::reinterpret_steal<py::object>(PyImport_GetModule(name));
}

// Whether the calling thread owns logging's module lock or a handler's lock, with the GIL: both are
// reentrant locks, which answer `_is_owned`. One that cannot be asked (no such lock, or one of another
// kind) is not owned. Walks the handlers, so the gate asks only a thread it is about to hold. The error
// being raised, if any, stays.
inline bool owned_with_gil() {
  const auto owned = [](py::handle holder, const char* name) {
    try {
      return PyObject_IsTrue(holder.attr(name).attr("_is_owned")().ptr()) == 1;
    } catch (py::error_already_set&) {
      return false;
    }
  };
  modtree::SavedError error;
  bool owns = false;
  try {
    if (const py::object logging = module()) {
      owns = owned(logging, "_lock");
      for (py::handle ref : py::list(logging.attr("_handlerList"))) {  // weak references to every handler
        if (owns) break;
        const py::object handler = ref();
        owns = !handler.is_none() && owned(handler, "lock");
      }
    }
  } catch (py::error_already_set&) {
  }
  PyErr_Clear();
  error.restore();
  return owns;
}

// Threads asking without the GIL (`owned_by_caller`), and kEnded once the exit's last step keeps the module
// lock: no other thread owns it then, and a thread that comes later is not asked. Back to 0 in a child made
// by fork, whose only thread is the forking one.
inline constexpr int kEnded = 1 << 30;
inline std::atomic<int> asking{0};

// The calling thread's scopes known to own one (`FrameworkGate::HoldsLoggingLock`: the package's logger
// updates and handler callbacks), which need not ask.
inline thread_local int marked = 0;

// `owned_with_gil` for a thread the gate is about to hold. One without the GIL (`has_gil` false, coming back
// from a section without it) takes the GIL for the question until the exit ends the asking; after that it
// is told no, as it owns no module lock then.
inline bool owned_by_caller(bool has_gil) {
  if (marked > 0) return true;
  if (has_gil) return owned_with_gil();
  int now = asking.load();
  do {
    if ((now & kEnded) != 0) return false;
  } while (!asking.compare_exchange_weak(now, now + 1));
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool owned = owned_with_gil();
  PyGILState_Release(state);
  asking.fetch_sub(1);
  return owned;
}

// Ends the asking without the GIL (at the exit's last step, once the module lock is kept): how many threads
// are still asking, whom the step waits for (they take the GIL for it).
inline int end_asking() { return asking.fetch_or(kEnded) & ~kEnded; }

// Takes logging's module lock, for the rest of the process, with the GIL (the exiting thread at the last
// step: its own clean-up of released handlers takes the lock again). Waits `seconds` at most, without the
// GIL, as logging's own calls wait for it: a thread that owns it runs on to release it (polling with the GIL
// would find it owned at every try by a thread that takes it again and again). True once taken, or where
// there is none to take (logging never imported); false with the error left raised where the wait raised
// one (a signal handler's, which the wait runs).
inline bool keep(double seconds) {
  try {
    if (const py::object logging = module(); logging && py::hasattr(logging, "_lock"))
      return PyObject_IsTrue(logging.attr("_lock").attr("acquire")(true, seconds).ptr()) != 0;
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
  }
  PyErr_Clear();
  return true;
}

}  // namespace ostrel::logging_locks
