// The gate, process-wide: every entry point of the package that runs C++ (`CallGuard` in modtree), every
// framework call of every back-end (after the caller's code, such as the conversion of its inputs) and every
// section without the GIL, in both extension modules (`NativeWork`, `NotWork`, `GilBack`: the only ways they
// let the GIL go), pass it. It decides what a process does with them at a fork and at the interpreter's exit,
// per runtime (`RuntimeFacts`; their table and rules in a child are in runtime/framework_gate.hpp): a rule
// whose cause is one runtime's never reaches another's. docs/architecture.md gives the measurements.
//
// Fork. Where the framework alone hangs, crashes or fails in a child, a call or load there raises at once a
// RuntimeError that names the way out (the runtime's `in_child`). A runtime whose worker threads run on
// after a call (`workers_named`): its calls mark the threads they start (process/threads.hpp), a fork holds
// its new calls at the door and, none in flight, waits until the marked threads are seen asleep, each fork
// for itself; a child forked while a call was in flight, or before they were seen asleep, is refused.
//
// Exit. CPython ends a daemon thread that asks for the GIL back once finalisation has begun, inside
// whatever C++ frames it is in: from C++, std::terminate. The last step runs when a capsule, the argument of
// an exit handler, is released at the real exit (right after the last handler ran). From then on every
// thread but the exiting one that comes to the gate, or back from a section without the GIL, is held
// without the GIL for good, and the step waits for the calls in flight and for logging's lock, which it
// keeps (kExitBoundSeconds at most; Ctrl-C ends it). A runtime whose own exit handlers tear down what its
// calls need has a step around them (`around_teardown`). A thread that holds a lock another may need
// (logging's, a handle's) is never held: the step waits for it instead.
//
// A call's path: one atomic load (whether this process was forked); for a thread's outermost call of a
// runtime an atomic increment of its count and a load of the exit's state, and where the runtime's workers
// run on, a load of the door's state and three system calls (its name read, marked, given back). No Python,
// no allocation.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "modtree/classes.hpp"
#include "process/logging_locks.hpp"
#include "process/runtime.hpp"
#include "process/threads.hpp"

namespace ostrel {

namespace py = pybind11;

class FrameworkGate {
 public:
  // How long a step of the exit waits for the calls in flight, at most.
  static constexpr int kExitBoundSeconds = 10;
  // How long a fork waits for a runtime's worker threads to be seen idle, at most; a call held at the door
  // waits for the fork twice as long at most.
  static constexpr int kIdleBoundSeconds = 5;

  // Records in `object` (a handle, or a back-end's object owning framework state) the process it is made in.
  static void stamp(py::handle object);
  // Whether `object` was made before this process was forked; its framework objects are then never freed.
  static bool inherited(py::handle object);
  // Forks since the process that first imported the package (0 there).
  static unsigned forks() { return generation_.load(std::memory_order_relaxed); }
  // The most runtimes the gate counts, the package's own work included.
  static constexpr std::size_t kMaxRuntimes = 8;
  // The fork hooks, the last step of the exit and the package's call guard, once per process, for the
  // runtimes of `frameworks` and the package's own work.
  static void install(std::span<FrameworkRuntime* const> frameworks);
  // For a runtime whose own exit handlers tear down what its calls need: `register_teardown()` registers
  // them (or makes the framework do so) and says whether it did; the gate's step goes around them, once:
  // it ends the runtime's calls in flight and holds the threads that come to its gate until they have run.
  // Where the framework was imported before the package, there is no step: it ends as it does alone.
  template <typename Register>
  static void around_teardown(FrameworkRuntime& runtime, Register register_teardown);
  // Whether the interpreter's real exit has run its last step (the interpreter finalises next).
  static bool finalising() { return final_step_.load(); }
  // Whether a wait of the exit ends now (with the GIL): Ctrl-C ends it and the later ones quietly; anything
  // else a signal handler raises (here or in a lock's wait) ends them too, reported as an exit handler's is.
  static bool exit_wait_ended() {
    if (!interrupted_ && (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0)) {
      interrupted_ = true;
      PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ? PyErr_Clear() : PyErr_WriteUnraisable(nullptr);
    }
    return interrupted_;
  }
  // Whether the runtime's own exit handlers have begun to run (its step has run).
  static bool exit_begun(const FrameworkRuntime& runtime) {
    return runtime.teardown_.load() != FrameworkRuntime::kRunning;
  }

  enum class Use { kCall, kLoad, kImport };  // an import of the framework marks the runtime neither way

  // One framework call (or load) of `self` on `runtime`, or one entry point of the package (`own`), for
  // the lifetime of the scope. A call inside a call of the same runtime on the same thread is counted once.
  class Call {
   public:
    Call(FrameworkRuntime& runtime, py::handle self, Use use = Use::kCall) : runtime_(runtime) {
      if (forks() != 0 && runtime.facts_.in_child != nullptr) runtime.facts_.in_child(runtime, self);
      if (use == Use::kLoad || (use == Use::kCall && !runtime.called_.load(std::memory_order_relaxed)))
        note_use(runtime, use);
      enter(runtime);
    }
    ~Call() { leave(runtime_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    FrameworkRuntime& runtime_;
  };

  // The gate around a method: `cls.def("name", gated(runtimes::onnx, &body), ...)` for a body whose first
  // parameter is the handle.
  template <typename R, typename... Args>
  static auto gated(FrameworkRuntime& runtime, R (*body)(py::object, Args...), Use use = Use::kCall) {
    return [&runtime, body, use](py::object self, Args... args) -> R {
      const Call call(runtime, self, use);
      return body(std::move(self), std::forward<Args>(args)...);
    };
  }

  // Counts the calling thread in `runtime` (its outermost call there), or holds it where a fork or the exit
  // says so; marks it for a runtime whose workers run on. With the GIL.
  static void enter(FrameworkRuntime& runtime) {
    if (Mine& m = mine(runtime); m.depth++ == 0) {
      runtime.in_flight_.fetch_add(1);
      m.in = true;
      if (const char* workers = runtime.facts_.workers_named; workers != nullptr) {
        if (preparing_.load() > 0) wait_at_door(runtime);
        m.had = NativeThreads::mark(workers);
      }
    }
    if (final_step_.load() || runtime.teardown_.load() == FrameworkRuntime::kTearingDown)
      wait_at(&runtime, true);
  }
  static void leave(FrameworkRuntime& runtime) {
    Mine& m = mine(runtime);
    if (--m.depth != 0) return;
    if (runtime.facts_.workers_named != nullptr) NativeThreads::unmark(m.had);
    if (m.in) runtime.in_flight_.fetch_sub(1);
    m.in = false;
  }

  // Scopes in which the calling thread holds a lock another may need; the exit waits for it instead of
  // holding it. One of logging's (process/logging_locks.hpp): never held; the package's own updates and
  // handler callbacks are marked, so they need not be asked. A handle's (runtime/handle_lock.hpp), which a
  // runtime's teardown takes to dispose of it: not held at a teardown.
  struct HoldsLoggingLock {
    HoldsLoggingLock() { ++logging_locks::marked; }
    ~HoldsLoggingLock() { --logging_locks::marked; }
  };
  struct HoldsHandleLock {
    HoldsHandleLock() { ++holds_handle_lock_; }
    ~HoldsHandleLock() { --holds_handle_lock_; }
  };

  // The finder's hook, with the GIL: the calling thread imports a module not of the package.
  static void at_import() {
    for (FrameworkRuntime* r : all())
      if (r->facts_.import_held_at_exit && mine(*r).depth > 0) wait_at(r, true);
  }

  // A thread coming back from a section without the GIL (`has_gil` false) or to a gate: held, uncounted,
  // while the exit says so (for good once the last step began). Every thread but the exiting one.
  static void wait_at(const FrameworkRuntime* runtime, bool has_gil) {
    const auto held = [runtime] {
      return final_step_.load() || (runtime != nullptr && holds_handle_lock_ == 0 &&
                                    runtime->teardown_.load() == FrameworkRuntime::kTearingDown);
    };
    if (!held() || gettid() == exiting_thread_.load()) return;
    if (logging_locks::owned_by_caller(has_gil)) return;  // asked only here: the thread is about to be held
    PyThreadState* state = has_gil ? PyEval_SaveThread() : nullptr;
    for (;;) {
      count_all(-1);
      while (held()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      count_all(+1);
      if (!final_step_.load()) break;  // the last step began after the check: it may not wait for us
    }
    if (state != nullptr) PyEval_RestoreThread(state);
  }

  // Takes the calling thread out of (-1) or back into (+1) the count of every runtime it is in, once however
  // nested the scopes that ask (a hold in the caller's code, the GIL back in an idle wait, a handle's lock).
  static void count_all(int delta) {
    for (FrameworkRuntime* r : all())
      if (Mine& m = mine(*r); m.depth > 0 && m.in != (delta > 0)) {
        r->in_flight_.fetch_add(delta);
        m.in = delta > 0;
      }
  }

 private:
  static void wait_at_door(FrameworkRuntime& runtime);
  // A load, or a runtime's first call: either may register exit functions of the framework's own.
  static void note_use(FrameworkRuntime& runtime, Use use) {
    (use == Use::kLoad ? runtime.loaded_ : runtime.called_).store(true, std::memory_order_relaxed);
    uses_.fetch_add(1, std::memory_order_relaxed);
  }
  struct Mine {  // the calling thread's part in one runtime
    int depth;   // its calls in flight there
    bool in;     // its calls are in the runtime's count now (not while idle, in the caller's code, or in a
                 // child forked inside them: the count starts at 0 there)
    NativeThreads::Name had;  // its name before its outermost call, where the runtime marks its threads
  };
  static Mine& mine(const FrameworkRuntime& runtime) {
    static thread_local Mine all[kMaxRuntimes] = {};
    return all[runtime.slot_];
  }
  static inline std::atomic<unsigned> generation_{0};  // forks since the package was first imported
  static inline std::atomic<bool> final_step_{false};  // the exit's last step began
  static inline std::atomic<pid_t> exiting_thread_{0};
  static inline std::atomic<int> preparing_{0};  // forks being prepared: the door is closed
  static inline bool interrupted_ = false;       // Ctrl-C ended a wait of the exit: later ones do not wait
  static inline FrameworkRuntime* all_[kMaxRuntimes] = {};
  static inline std::size_t count_ = 0;
  static std::span<FrameworkRuntime* const> all() { return {all_, count_}; }
  static inline PyObject* live_ = nullptr;  // a weakref.WeakSet of the objects stamped in this process
  // The runtimes (by slot, bits) whose workers the calling thread's preparation of its fork saw idle.
  static inline thread_local unsigned idle_ = 0;
  // The forking thread's part at a fork and the runtimes its preparation saw idle, noted by the prepare step
  // for the child's (glibc runs a fork's steps one fork at a time).
  static inline unsigned forking_in_ = 0, forking_inside_ = 0, forking_idle_ = 0;
  // Loads and first calls so far, and their number when the child's exit end was last registered.
  static inline std::atomic<unsigned> uses_{0};
  static inline unsigned end_registered_at_ = 0;
  static inline thread_local int holds_handle_lock_ = 0;

  static long in_flight(std::span<FrameworkRuntime* const> runtimes);
  static void wait_for_calls(std::span<FrameworkRuntime* const> runtimes, bool last_step = false);
  static void tell_unfinished(long calls, bool lock_kept);  // on stderr, after an exit's wait ran out
  static void register_last_step();
  static void after_exit_handlers(PyObject* capsule);
  static bool real_exit();
  static void prepare_fork();
  static void after_fork_in_parent() {
    if (preparing_.fetch_sub(1) == 1)
      for (FrameworkRuntime* r : all()) r->busy_at_door_.store(false);
  }
  // Whether threads other than the calling one (whose calls are counted there: `in`) are in calls of `r`.
  static bool used_by_others(FrameworkRuntime& r, bool in) { return r.in_flight_.load() - (in ? 1 : 0) > 0; }
  static void keep_all_inherited();
  static void prepare_any_fork() noexcept;
  static void end_at_exit_code(int status, void* forks_in_parent);
  static void note_fork_in_child(FrameworkRuntime& runtime) noexcept;
  static void after_fork_in_child() noexcept;
};

// Native work of the package's own without the GIL (a scan, an unpacking, a walk over files), for the
// lifetime of the scope: counted at the interpreter's exit as a call in flight, and held there instead of
// asking for the GIL back once the last step began. Make it with the GIL.
class NativeWork {
 public:
  NativeWork() : call_(runtimes::own, py::handle()), state_(PyEval_SaveThread()) {}
  ~NativeWork() {
    FrameworkGate::wait_at(nullptr, false);
    PyEval_RestoreThread(state_);
  }

 private:
  FrameworkGate::Call call_;
  PyThreadState* state_;
};

// Time of the calling thread inside an entry point that is not work in flight, for the lifetime of the
// scope: the caller's own code, with the GIL (an input's conversion, which may wait for anything), or an
// idle wait without it (for input, or for a lock another call holds). The exit does not wait for it; coming
// back once the last step began, the thread is held for good. Make it with the GIL.
class NotWork {
 public:
  enum Gil { kKept, kReleased };
  explicit NotWork(Gil gil) {
    FrameworkGate::count_all(-1);
    if (gil == kReleased) state_ = PyEval_SaveThread();
  }
  ~NotWork() {
    FrameworkGate::count_all(+1);
    FrameworkGate::wait_at(nullptr, state_ == nullptr);
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  NotWork(const NotWork&) = delete;
  NotWork& operator=(const NotWork&) = delete;

 private:
  PyThreadState* state_ = nullptr;
};

// The GIL taken back for a moment inside native work or an idle wait (to run the signal handlers): the
// thread passes the gate first, so once the exit's last step began it is held instead.
class GilBack {
 public:
  GilBack() {
    FrameworkGate::wait_at(nullptr, false);
    state_ = PyGILState_Ensure();
  }
  ~GilBack() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

template <typename Register>
inline void FrameworkGate::around_teardown(FrameworkRuntime& runtime, Register register_teardown) {
  // Exit handlers run last registered first: the end marker, registered before the runtime's handlers,
  // runs after them; the step, registered after them, before them.
  if (runtime.step_registered_) {
    register_teardown();
    return;
  }
  const py::module_ atexit = py::module_::import("atexit");
  const py::object end =
      py::cpp_function([&runtime] { runtime.teardown_.store(FrameworkRuntime::kTornDown); },
                       py::name("ostrel_framework_gate_exit"));
  atexit.attr("register")(end);
  runtime.step_registered_ = true;
  if (!register_teardown()) {
    atexit.attr("unregister")(end);
    return;
  }
  atexit.attr("register")(py::cpp_function(
      [&runtime] {
        runtime.teardown_.store(FrameworkRuntime::kTearingDown);
        wait_for_calls(all().subspan(runtime.slot_, 1));
      },
      py::name("ostrel_framework_gate_exit")));
}

}  // namespace ostrel
