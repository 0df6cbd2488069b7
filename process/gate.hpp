// The gate, process-wide: every entry point of the package that runs C++ (`CallGuard` in modtree), every
// framework call of every back-end (after the caller's code, such as the conversion of its inputs) and every
// section without the GIL, in both extension modules (`NativeWork`, `NotWork`, `GilBack`: the only ways they
// let the GIL go), pass it. It decides what a process does with them at a fork and at the interpreter's exit,
// per runtime (`RuntimeFacts`; the runtimes, their table and their rules in a child are in
// runtime/framework_gate.hpp): a rule whose cause is one runtime's never reaches another's.
// docs/architecture.md gives the measurements behind each.
//
// Fork. A child does what the framework alone does in its parent's state where that is right; where the
// framework alone hangs, crashes or fails, a call or load in the child raises at once a RuntimeError that
// names the way out (the runtime's `in_child`). A runtime whose worker threads run on after a call
// (`workers_run_on`), whichever thread made it: the fork holds its new calls at the door, and where none is
// in flight waits until the threads that run no Python code are seen idle (`threads_seen_idle`); a child
// forked while a call was in flight, or before they were seen idle, is refused.
//
// Exit. CPython ends a daemon thread that asks for the GIL back once finalisation has begun, inside
// whatever C++ frames it is in: from C++, std::terminate. The exit handlers run with everything working;
// the last step runs when a capsule, the argument of an exit handler, is released at the real exit (right
// after the last handler ran). From then on every thread but the exiting one that comes to the gate, or
// back from a section without the GIL, is held without the GIL for good, and the step waits for the calls
// in flight and for logging's lock, which it keeps (kExitBoundSeconds at most; Ctrl-C ends it). A runtime
// whose own exit handlers tear down what its calls need has a step around them (`around_teardown`). A thread
// is held only where it holds no lock another may need (logging's, a handle's): the step waits for it
// instead.
//
// A call's path: one atomic load (whether this process was forked), and for a thread's outermost call of a
// runtime an atomic increment of its count and a load of the exit's state (and of the door's, for a runtime
// whose workers run on). No Python, no allocation.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "modtree/classes.hpp"
#include "process/logging_locks.hpp"
#include "process/threads.hpp"

namespace ostrel {

namespace py = pybind11;

class FrameworkRuntime;

// What the gate knows of one runtime, measured with the framework alone; the runtime's own rules and their
// table are in runtime/framework_gate.hpp.
struct RuntimeFacts {
  const char* name;
  // Its worker threads run on after a call returns, for longer than any clock can tell on a loaded machine:
  // a fork holds its calls at the door and looks at the threads (the gate's comment above).
  bool workers_run_on;
  // Its C-level exit code (static destructors) hangs or crashes in a forked child: a child whose parent
  // used it ends without running any C-level exit code.
  bool exit_code_hangs_in_child;
  // Its import must not finish once the exit's last step began: a thread inside one of its calls is held
  // at the next module it imports (`at_import`).
  bool import_held_at_exit;
  // Its rule in a child made by fork (none: it answers in every state), run with the GIL before each call
  // or load of `self` there: raises where the child is refused, adapts the runtime where it must.
  void (*in_child)(FrameworkRuntime& runtime, py::handle self);
};

// One runtime's facts, its count of calls in flight, its teardown at exit, and what it did before forks.
class FrameworkRuntime {
 public:
  constexpr explicit FrameworkRuntime(RuntimeFacts facts) : facts_(facts) {}

  const char* name() const { return facts_.name; }
  // Set by the back-end's module (PyTorch: one intra-op thread); runs with the GIL and may raise.
  void (*adapt_in_child)() = nullptr;
  // Set by the back-end's module, run with the GIL, never raising: what it releases at the real exit once
  // the calls in flight ended, with the other threads held (TensorFlow 2: its unpacked folders), and what it
  // lets go in the parent before a fork, before the threads are looked at (OpenVINO: its kept plugin).
  void (*at_exit)() = nullptr, (*before_fork)() = nullptr;

  // What the parent process, or an ancestor, did with it before the fork that made this process (sticky
  // over the line): read by its rule in a child.
  struct BeforeFork {
    bool loaded = false, called = false;
    bool busy = false;          // a call in flight in another thread
    bool inside_call = false;   // the fork was made by a thread inside a call of this runtime
    bool workers_busy = false;  // with `workers_run_on`: its threads were not seen idle before the fork
  };
  const BeforeFork& before_fork_state() const { return before_fork_; }
  unsigned adapted_in = 0;  // the fork count of the process where adapt_in_child last ran (its rule's)

 private:
  friend class FrameworkGate;
  enum Teardown { kRunning, kTearingDown, kTornDown };

  int slot_ = -1;  // index in the gate's list, given at install
  const RuntimeFacts facts_;
  std::atomic<long> in_flight_{0};
  std::atomic<bool> loaded_{false}, called_{false};  // in this process
  // A call of another thread was in flight as the door closed before a fork, or went in past the door.
  std::atomic<bool> busy_at_door_{false};
  std::atomic<int> teardown_{kRunning};
  bool step_registered_ = false;  // around_teardown ran (with the GIL)
  BeforeFork before_fork_;
};

namespace runtimes {
// The package's own entry points and native work: never refused in a child.
inline FrameworkRuntime own{{"Ostrel's own work", false, false, false, nullptr}};
}  // namespace runtimes

class FrameworkGate {
 public:
  // How long a step of the exit waits for the calls in flight, at most.
  static constexpr int kExitBoundSeconds = 10;
  // How long a fork waits for the threads that run no Python code to be seen idle, at most; a call held at
  // the door waits for the fork twice as long at most.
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
      std::atomic<bool>& used = use == Use::kLoad ? runtime.loaded_ : runtime.called_;
      if (use != Use::kImport && !used.load(std::memory_order_relaxed))
        used.store(true, std::memory_order_relaxed);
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
  // says so. With the GIL.
  static void enter(FrameworkRuntime& runtime) {
    if (Mine& m = mine(runtime); m.depth++ == 0) {
      runtime.in_flight_.fetch_add(1);
      m.in = true;
      if (runtime.facts_.workers_run_on && preparing_.load() > 0) wait_at_door(runtime);
    }
    if (step_lost_.load(std::memory_order_relaxed)) register_lost_step();
    if (final_step_.load() || runtime.teardown_.load() == FrameworkRuntime::kTearingDown)
      wait_at(&runtime, true);
  }
  static void leave(FrameworkRuntime& runtime) {
    Mine& m = mine(runtime);
    if (--m.depth != 0) return;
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
  struct Mine {  // the calling thread's part in one runtime
    int depth;   // its calls in flight there
    bool in;     // its calls are in the runtime's count now (not while idle, in the caller's code, or in a
                 // child forked inside them: the count starts at 0 there)
  };
  static Mine& mine(const FrameworkRuntime& runtime) {
    static thread_local Mine all[kMaxRuntimes] = {};
    return all[runtime.slot_];
  }
  static inline std::atomic<unsigned> generation_{0};  // forks since the package was first imported
  static inline std::atomic<bool> final_step_{false};  // the exit's last step began
  static inline std::atomic<bool> step_lost_{false};   // the last step could not be registered again yet
  static inline std::atomic<pid_t> exiting_thread_{0};
  static inline std::atomic<int> preparing_{0};       // forks being prepared: the door is closed
  static inline std::atomic<bool> seen_idle_{false};  // the last preparation saw the threads idle
  static inline bool interrupted_ = false;  // Ctrl-C ended a wait of the exit: later ones do not wait
  static inline FrameworkRuntime* all_[kMaxRuntimes] = {};
  static inline std::size_t count_ = 0;
  static std::span<FrameworkRuntime* const> all() { return {all_, count_}; }
  static inline PyObject* live_ = nullptr;  // a weakref.WeakSet of the objects stamped in this process
  // The forking thread's part at a fork (runtimes by slot, bits), noted by the prepare step for the child's
  // (glibc runs a fork's steps one fork at a time).
  static inline unsigned forking_in_ = 0, forking_inside_ = 0;
  static inline thread_local int holds_handle_lock_ = 0;

  static long in_flight(std::span<FrameworkRuntime* const> runtimes);
  static void wait_for_calls(std::span<FrameworkRuntime* const> runtimes, bool last_step = false);
  static void tell_unfinished(long calls, bool lock_kept);  // on stderr, after an exit's wait ran out
  static void register_last_step();
  static void register_lost_step() {  // with the GIL; where it fails, the next call tries again
    if (!step_lost_.exchange(false)) return;
    modtree::SavedError error;
    try {
      register_last_step();
    } catch (py::error_already_set&) {
      step_lost_.store(true);
    }
    PyErr_Clear();
    error.restore();
  }
  static void after_exit_handlers(PyObject* capsule);
  static bool real_exit();
  static void prepare_fork();
  static bool threads_seen_idle();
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

inline void FrameworkGate::stamp(py::handle object) {
  object.attr("_made_in_process") = py::int_(forks());
  py::handle(live_).attr("add")(object);
}

inline bool FrameworkGate::inherited(py::handle object) {
  if (forks() == 0) return false;
  const auto made_in =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(object.ptr(), "_made_in_process"));
  if (!made_in) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return true;  // made by no constructor of this process
  }
  if (!PyLong_CheckExact(made_in.ptr())) return true;  // made by no constructor of this process
  const unsigned long value = PyLong_AsUnsignedLong(made_in.ptr());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) PyErr_Clear();
  return value != forks();  // -1 (an error) is no fork count
}

inline long FrameworkGate::in_flight(std::span<FrameworkRuntime* const> runtimes) {
  // Calls of other threads: each is counted for the package's entry point and for the framework it calls.
  long own = 0, frameworks = 0;
  for (FrameworkRuntime* r : runtimes)
    (r == &runtimes::own ? own : frameworks) += r->in_flight_.load() - (mine(*r).in ? 1 : 0);
  return std::max(own, frameworks);
}

inline void FrameworkGate::wait_for_calls(std::span<FrameworkRuntime* const> runtimes, bool last_step) {
  // Waits without the GIL for the calls in flight of `runtimes` but the exiting thread's, at the last step
  // then for logging's module lock, kept for the finaliser, and for the threads still asking whether they
  // own it (process/logging_locks.hpp), kExitBoundSeconds at most (`exit_wait_ended`).
  exiting_thread_.store(gettid());
  bool kept = !last_step;
  long left = 0;
  const auto waiting = [&] {  // read with the GIL from the lock's wait on: no thread is let through meanwhile
    if (!kept && in_flight(runtimes) == 0) kept = logging_locks::keep(0.01);
    if ((left = in_flight(runtimes)) > 0 || !kept) return true;
    return last_step && logging_locks::end_asking() > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitBoundSeconds);
  while (waiting() && std::chrono::steady_clock::now() < deadline && !exit_wait_ended()) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
  }
  if (last_step) logging_locks::end_asking();
  if (!interrupted_) tell_unfinished(left, kept);
}

inline void FrameworkGate::tell_unfinished(long calls, bool lock_kept) {
  if (calls > 0)
    PySys_WriteStderr(
        "ostrel: %ld framework call(s) of other threads still running after %d s; the interpreter exits "
        "without waiting for them.\n",
        calls, kExitBoundSeconds);
  else if (!lock_kept)
    PySys_WriteStderr("ostrel: logging's lock still held by another thread after %d s.\n", kExitBoundSeconds);
}

inline bool FrameworkGate::real_exit() {
  // The interpreter's own exit runs its exit handlers from the main thread after threading's shutdown has
  // stopped it; a program that runs or clears them itself does so from a running thread.
  try {
    const py::module_ threading = py::module_::import("threading");
    const py::object main = threading.attr("main_thread")();
    return main.is(threading.attr("current_thread")()) && !py::bool_(main.attr("is_alive")());
  } catch (py::error_already_set&) {
    return false;
  }
}

inline void FrameworkGate::after_exit_handlers(PyObject*) {
  // Runs when the interpreter releases the arguments of its exit handlers: after the last of them ran and
  // before it finalises, or when a program runs or clears them itself. Then the step is registered again
  // (the handlers cannot change while they are released) by a pending call of the main thread, or, where
  // its queue is full, by the next call of any thread through the gate.
  modtree::SavedError error;
  if (!real_exit()) {
    step_lost_.store(true);
    Py_AddPendingCall([](void*) -> int { return register_lost_step(), 0; }, nullptr);  // -1: queue full
  } else {
    final_step_.store(true);
    wait_for_calls(all(), true);
    for (FrameworkRuntime* r : all())  // with every other thread held
      if (r->at_exit != nullptr) r->at_exit();
    PyErr_Clear();
  }
  error.restore();
}

inline void FrameworkGate::register_last_step() {
  // An exit handler that does nothing, whose argument (a capsule) the interpreter releases after the last
  // exit handler has run, wherever it was registered: its release runs the exit's last step.
  static int after = 0;
  const py::object capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(&after, "ostrel.after_exit_handlers", &after_exit_handlers));
  if (!capsule) throw py::error_already_set();
  py::module_::import("atexit").attr("register")(
      py::cpp_function([](py::handle) {}, py::name("ostrel_framework_gate_exit")), capsule);
}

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

inline void FrameworkGate::wait_at_door(FrameworkRuntime& runtime) {
  // A call of `runtime` (counted) while a fork is being prepared: waits out of the counts and without the
  // GIL until the fork is made. Past twice kIdleBoundSeconds it goes in, and the child is refused as busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kIdleBoundSeconds);
  while (preparing_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      runtime.busy_at_door_.store(true);
      return;
    }
    const NotWork idle(NotWork::kReleased);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void FrameworkGate::prepare_fork() {
  // Closes the door of the runtimes whose worker threads run on after a call: a call coming to it counts
  // itself first, then looks at the door, so either it waits or the count below sees it. Where such a
  // runtime was used, none of its calls in flight (another thread's refuses the child; the forking thread's
  // own is one the fork is made from), the threads are looked at once every `before_fork` ran.
  preparing_.fetch_add(1);
  seen_idle_.store(false);
  bool look = false;
  for (FrameworkRuntime* r : all()) {
    if (!r->facts_.workers_run_on || !(r->loaded_.load() || r->called_.load())) continue;
    if (used_by_others(*r, mine(*r).in)) r->busy_at_door_.store(true);
    look = look || (!r->busy_at_door_.load() && mine(*r).depth == 0);
  }
  for (FrameworkRuntime* r : all())
    if (r->before_fork != nullptr) r->before_fork();
  seen_idle_.store(look && threads_seen_idle());
}

inline bool FrameworkGate::threads_seen_idle() {
  // Two looks in a row find every thread that runs no Python code asleep, and none of them has run between
  // (its context switches unchanged): at a moment between the looks they were all asleep at once, and with
  // the door closed nothing of the runtime wakes them. Waits without the GIL between looks, at most
  // kIdleBoundSeconds. One look is not enough: a worker thread waiting a moment for a lock another holds
  // looks asleep (measured with OpenVINO alone, the docs say how often it hung).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kIdleBoundSeconds);
  std::vector<NativeThreads::Asleep> before, now;
  for (bool asleep_before = false;; std::swap(before, now)) {
    const NativeThreads::Look look = NativeThreads::look(now);
    if (look == NativeThreads::kUnseen) return false;
    if (look == NativeThreads::kAsleep &&
        (now.empty() || (asleep_before && std::ranges::includes(before, now))))
      return true;
    asleep_before = look == NativeThreads::kAsleep;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const NotWork idle(NotWork::kReleased);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void FrameworkGate::keep_all_inherited() {
  // Right after the fork, before any collection: every inherited object's instance dictionary is kept for
  // the life of the process, so no destructor of a framework whose threads stayed in the parent runs here.
  for (py::handle object : py::list(py::reinterpret_borrow<py::object>(live_)))
    if (PyObject_GetAttrString(object.ptr(), "__dict__") == nullptr) throw py::error_already_set();
  py::handle(live_).attr("clear")();
}

inline void FrameworkGate::install(std::span<FrameworkRuntime* const> frameworks) {
  static bool installed = false;
  if (installed) return;
  if (frameworks.size() >= kMaxRuntimes) throw std::length_error("more runtimes than the gate counts");
  for (FrameworkRuntime* r : frameworks) all_[count_++] = r;
  all_[count_++] = &runtimes::own;
  for (std::size_t slot = 0; slot < count_; ++slot) all_[slot]->slot_ = static_cast<int>(slot);
  if (pthread_atfork(&prepare_any_fork, nullptr, &after_fork_in_child) != 0)
    throw std::bad_alloc();  // ENOMEM
  live_ = py::module_::import("weakref").attr("WeakSet")().release().ptr();
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = py::cpp_function(&prepare_fork),
      py::arg("after_in_parent") = py::cpp_function(&after_fork_in_parent),
      py::arg("after_in_child") = py::cpp_function(&keep_all_inherited));
  register_last_step();
  modtree::CallGuard::enter = [] { enter(runtimes::own); };
  modtree::CallGuard::leave = [] { leave(runtimes::own); };
  modtree::CallGuard::importing = &at_import;
  installed = true;
}

inline void FrameworkGate::prepare_any_fork() noexcept {
  // In the parent, right before any fork (Python's or not), on the forking thread: notes its part. A child
  // of a parent that used a runtime whose C-level exit code hangs in a child ends at its own exit code with
  // its status: the end is registered here, after every exit function registered so far (so it runs
  // first), once a fork, not in the child, where the C library's lock of them may be left taken.
  forking_in_ = forking_inside_ = 0;
  bool end = false;
  for (FrameworkRuntime* r : all()) {
    forking_in_ |= (mine(*r).in ? 1U : 0U) << r->slot_;
    forking_inside_ |= (mine(*r).depth > 0 ? 1U : 0U) << r->slot_;
    const bool used =
        r->loaded_.load() || r->called_.load() || r->before_fork_.loaded || r->before_fork_.called;
    end = end || (r->facts_.exit_code_hangs_in_child && used);
  }
  if (end) static_cast<void>(on_exit(&end_at_exit_code, reinterpret_cast<void*>(std::uintptr_t{forks()})));
}

inline void FrameworkGate::end_at_exit_code(int status, void* forks_in_parent) {
  if (reinterpret_cast<std::uintptr_t>(forks_in_parent) == forks()) return;  // in the parent
  fflush(nullptr);
  _exit(status);
}

inline void FrameworkGate::note_fork_in_child(FrameworkRuntime& r) noexcept {
  // What the parent did with `r` before this fork, kept for its rule; its count starts anew, with the forking
  // thread's own call where the fork came from inside one (it ends here).
  const bool in = (forking_in_ >> r.slot_ & 1U) != 0, inside = (forking_inside_ >> r.slot_ & 1U) != 0;
  const bool used = r.loaded_.load() || r.called_.load();
  FrameworkRuntime::BeforeFork& before = r.before_fork_;
  before.busy = before.busy || used_by_others(r, in) || r.busy_at_door_.load();
  before.inside_call = before.inside_call || inside;
  before.workers_busy = before.workers_busy || (r.facts_.workers_run_on && used && !seen_idle_.load());
  r.in_flight_.store(in ? 1 : 0);
  r.busy_at_door_.store(false);
  before.loaded = before.loaded || r.loaded_.load();
  before.called = before.called || r.called_.load();
  r.teardown_.store(FrameworkRuntime::kRunning);
}

inline void FrameworkGate::after_fork_in_child() noexcept {
  // The child's only thread is the forking one: nothing of the parent's calls in flight will end here.
  // Atomics and plain stores only: no lock, no allocation, no thread-local state (the prepare step noted the
  // forking thread's part).
  generation_.fetch_add(1);
  for (FrameworkRuntime* r : all()) note_fork_in_child(*r);
  final_step_.store(false);
  logging_locks::asking.store(0);
  exiting_thread_.store(0);
  preparing_.store(0);
  seen_idle_.store(false);
  interrupted_ = false;
}

}  // namespace ostrel
