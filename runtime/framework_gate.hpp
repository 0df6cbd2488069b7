// The gate around every framework call of every back-end: what a process does with calls in flight when
// it forks and when the interpreter exits. One gate for the process, owned by the inferencer base.
//
// Fork: a framework's loaded model does not survive a fork (its worker threads, their locks and the
// state they were changing stay in the parent; the frameworks' own developers tell applications to load
// their models after the fork). A handle records the process it was made in (`stamp`, by the base
// constructor); in a child made by fork, a call on a handle made before the fork is refused at once with
// kInherited, and releasing it never touches its framework objects: a fork hook keeps the attributes of
// every handle of the parent alive for the life of the child (`keep_all_inherited`). A runtime that
// hangs in a child once it was started in the parent (`ForkBoundRuntime`) refuses loads there as well.
// Nothing waits when the process forks: in the child, one hook counts the fork and forgets the parent's
// calls in flight, which no thread of the child will end, and another keeps the inherited handles.
//
// Interpreter exit: when finalisation starts, a daemon thread that is inside a framework call (the GIL
// let go) is stopped by the interpreter as soon as the call returns and asks for the GIL back, through
// the framework's own C++ frames, which ends the process in std::terminate. So the gate counts the calls
// in flight, and an exit handler (registered anew after every load, so that it runs before the exit
// handlers of the frameworks, which would otherwise tear down what daemon threads use) waits, without
// the GIL, until the calls in flight have ended; from then on the daemon threads that existed when the
// exit began are kept out: they wait at the gate, without the GIL, until the process is gone. Any other
// thread (the main thread, a thread that another exit handler starts and joins, whenever that handler
// was registered) goes through.
//
// A call's path: one atomic load (whether this process was forked), and for a thread's outermost call an
// atomic increment and a load of the exit flag; no Python, no allocation.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"

namespace ostrel {

namespace py = pybind11;

class FrameworkGate {
 public:
  static constexpr const char* kInherited =
      "This model was loaded before this process was forked, and a loaded model does not survive a fork "
      "(its framework's threads and state stay in the parent process). Load the model in this process, or "
      "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method.";

  // Records in `object` (a handle, or an object of a back-end that owns framework state) the process it
  // is made in.
  static void stamp(py::handle object);
  // Whether `object` was made before this process was forked (never in a process that was not forked).
  static bool inherited(py::handle object);
  // Keeps the attributes of an inherited `object` alive for the life of the process, so that releasing
  // it destroys none of its framework objects.
  static void keep_inherited(py::handle object);
  // The fork hook, once per process, and the exit handler, registered anew at every call (from the base
  // module's import and after every load) so that it runs before the frameworks' own exit handlers.
  static void install();

  // Whether the interpreter's exit has begun (the gate's exit handler has run).
  static bool exit_begun() { return exiting().load(); }

  // One framework call of `self`, for the lifetime of the scope: refused at once on a handle inherited
  // through a fork; kept out (for good) on a daemon thread once the interpreter exits.
  class Call {
   public:
    explicit Call(py::handle self) {
      if (generation().load(std::memory_order_relaxed) != 0 && inherited(self)) refuse_inherited();
      entered_in_ = generation().load(std::memory_order_relaxed);
      if (depth()++ != 0) return;  // a call inside a call of the same thread is counted once
      in_flight().fetch_add(1);
      if (!exiting().load()) return;
      try {
        enter_while_exiting();
      } catch (...) {  // Ctrl-C while it is decided: the call never entered
        in_flight().fetch_sub(1);
        --depth();
        throw;
      }
    }
    ~Call() {
      if (--depth() != 0) return;
      if (entered_in_ == generation().load(std::memory_order_relaxed)) in_flight().fetch_sub(1);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    unsigned entered_in_;
  };

  // The gate around a method of a handle: `cls.def("name", gated(&body), ...)` for a body whose first
  // parameter is the handle.
  template <typename R, typename... Args>
  static auto gated(R (*body)(py::object, Args...)) {
    return [body](py::object self, Args... args) -> R {
      const Call call(self);
      return body(std::move(self), std::forward<Args>(args)...);
    };
  }

 private:
  friend class ForkBoundRuntime;
  // Forks since the process that first imported the package (0 there): counted in the child hook.
  static std::atomic<unsigned>& generation() {
    static std::atomic<unsigned> count{0};
    return count;
  }
  static std::atomic<long>& in_flight() {  // threads inside a framework call
    static std::atomic<long> count{0};
    return count;
  }
  static std::atomic<bool>& exiting() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static int& depth() {  // the calling thread's calls in flight
    static thread_local int count = 0;
    return count;
  }
  static PyObject*& live() {  // a weakref.WeakSet of the objects stamped in this process
    static PyObject* set = nullptr;
    return set;
  }
  static void keep_all_inherited();
  static PyObject*& kept_out() {  // the daemon threads that existed when the exit began (a list)
    static PyObject* threads = nullptr;
    return threads;
  }
  [[noreturn]] static void refuse_inherited() { raise(PyExc_RuntimeError, kInherited); }
  static void enter_while_exiting();
  static void at_exit();
  static void after_fork_in_child() noexcept;
};

// A framework runtime that hangs in a child made by fork once the parent started it (its thread pools
// do not survive): a load in such a child is refused at once, naming the way out. Measured for each
// framework with a fresh load in a child forked beside predicting threads: OpenVINO, PyTorch and
// TensorFlow hang there; ONNX Runtime and LiteRT load and answer.
class ForkBoundRuntime {
 public:
  explicit ForkBoundRuntime(const char* framework) : framework_(framework) {}
  // Called by every load before the runtime is used: raises RuntimeError in a child forked after the
  // runtime was started, else counts the runtime as started in this process.
  void use() {
    const unsigned now = FrameworkGate::generation().load();
    if (!started_) {
      started_ = true;
      started_in_ = now;
    }
    if (started_in_ == now) return;
    const std::string name(framework_);
    raise(PyExc_RuntimeError,
          name + "'s runtime was started before this process was forked, and it hangs in a child made by "
                 "fork. Load " + name + " models in a process that has not inherited a started runtime: "
                 "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method, or fork "
                 "before the first " + name + " model is loaded.");
  }

 private:
  const char* framework_;
  bool started_ = false;
  unsigned started_in_ = 0;
};

// TensorFlow's runtime, which the SavedModel and Keras back-ends share.
inline ForkBoundRuntime tensorflow_runtime("TensorFlow");

inline void FrameworkGate::stamp(py::handle object) {
  using namespace literals;
  py::int_ made_in(generation().load());
  if (PyObject_SetAttr(object.ptr(), "_made_in_process"_id.ptr(), made_in.ptr()) != 0) throw py::error_already_set();
  if (live() == nullptr) install();
  py::handle(live()).attr("add"_id)(object);
}

inline bool FrameworkGate::inherited(py::handle object) {
  using namespace literals;
  const unsigned now = generation().load();
  if (now == 0) return false;
  const py::object made_in = optional_attr(object, "_made_in_process"_id);
  if (!made_in || !PyLong_CheckExact(made_in.ptr())) return true;  // made by no constructor of this process
  const unsigned long value = PyLong_AsUnsignedLong(made_in.ptr());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return value != now;
}

inline void FrameworkGate::keep_inherited(py::handle object) {
  using namespace literals;
  // The instance dictionary, kept for the life of the process: every framework object the handle holds
  // stays alive, so no destructor of a framework whose threads stayed in the parent ever runs here.
  PyObject* dict = PyObject_GetAttr(object.ptr(), "__dict__"_id.ptr());
  if (dict == nullptr) throw py::error_already_set();
}

inline void FrameworkGate::keep_all_inherited() {
  // Right after the fork, before any garbage collection: a handle that is garbage at the interpreter's
  // exit (in a cycle with `__main__`'s functions, say) would otherwise have the finalizers of the
  // framework objects it holds run beside its own.
  const py::object set = py::reinterpret_borrow<py::object>(live());
  for (py::handle object : py::list(set)) keep_inherited(object);
  set.attr("clear")();
}

inline void FrameworkGate::install() {
  static PyObject* handler = nullptr;  // the exit handler, for the life of the process
  if (handler == nullptr) {
    if (int failed = pthread_atfork(nullptr, nullptr, &after_fork_in_child); failed != 0) {
      errno = failed;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    handler = py::cpp_function(&at_exit).release().ptr();
    live() = py::module_::import("weakref").attr("WeakSet")().release().ptr();
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&keep_all_inherited));
  }
  // Exit handlers run last registered first: registered anew, it runs before those that a framework
  // registered on its import (optree's, which Keras relies on, left daemon threads failing).
  const py::module_ atexit = py::module_::import("atexit");
  atexit.attr("unregister")(py::handle(handler));
  atexit.attr("register")(py::handle(handler));
}

inline void FrameworkGate::after_fork_in_child() noexcept {
  // The child's only thread is the forking one: nothing of the parent's calls in flight will end here.
  generation().fetch_add(1);
  in_flight().store(0);
  exiting().store(false);
  kept_out() = nullptr;  // the parent's list, left alone
}

inline void FrameworkGate::at_exit() {
  using namespace literals;
  {
    py::list daemons;
    for (py::handle thread : py::module_::import("threading").attr("enumerate")())
      if (PyObject_IsTrue(py::object(thread.attr("daemon"_id)).ptr()) == 1) daemons.append(thread);
    kept_out() = daemons.release().ptr();  // for the rest of the process
  }
  exiting().store(true);
  const long own = depth() > 0 ? 1 : 0;
  while (in_flight().load() > own) {
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C ends the wait
  }
}

inline void FrameworkGate::enter_while_exiting() {
  using namespace literals;
  PyObject* kept = kept_out();
  if (kept == nullptr) return;
  const py::object current = py::module_::import("threading").attr("current_thread")();
  bool listed = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept); ++i) listed = listed || PyList_GET_ITEM(kept, i) == current.ptr();
  if (!listed) return;
  // A daemon thread of the exiting interpreter: out of the count, then never back from here. Without
  // the GIL, finalisation never stops this thread inside C++ code.
  in_flight().fetch_sub(1);
  PyEval_SaveThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace ostrel
