// The gate around every section that runs without the GIL: each framework call of every back-end (the
// call into the framework only: the caller's code, such as the conversion of its inputs, runs before it)
// and the package's own native work (`NativeWork`: detection, unpacking, external-data walks). It decides
// what a process does with those sections when it forks and when the interpreter exits, and it decides it
// per runtime: each framework runtime has its own count of calls in flight, its own exit and its own facts
// (`RuntimeFacts`, in the table `runtimes`), so a rule whose cause is one runtime's never reaches another's.
//
// Fork. Each runtime was measured alone in a forked child, in every state a parent can be in (idle long
// after its last call, threads predicting with gaps between calls, calls in flight, after releasing its
// models, after loading only; a call on an inherited model, a fresh load, a release, the child's exit), and
// its `ForkRule` does what the framework does there where that is right: where the framework alone hangs,
// crashes or fails in any run of a state, a call or load in such a child raises at once a RuntimeError that
// names the way out. The count of forks (`forks()`) tells a child from the process that made a handle
// (`stamp`); releasing an inherited handle never touches its framework objects (a fork hook keeps them for
// the life of the child); a child whose parent used a runtime whose C-level exit code hangs or crashes in
// a child (ONNX Runtime's, OpenVINO's, CUDA's) ends without running any C-level exit code. Nothing waits
// at a fork.
//
// Interpreter exit. CPython ends a daemon thread that asks for the GIL back once finalisation has begun,
// inside whatever C++ frames it is in: a thread coming back from a section without the GIL then ends the
// process in std::terminate. The gate's exit notes the threads that exist, waits without the GIL for the
// sections in flight (kExitBoundSeconds at most; Ctrl-C ends the wait) and holds the noted threads that
// come to the gate afterwards. It runs in two steps. The first is an exit handler registered when the
// package is imported, so the exit handlers registered later run before it with everything working; it
// holds threads for kExitHoldMilliseconds, while the exit handlers registered earlier normally run (a
// library's shutdown, logging's), and then lets them through: a process still alive then is waiting for
// something, most likely one of those threads (an exit handler registered before the package that joins
// a worker). CPython 3.11 has no hook after the last exit handler, but it releases the arguments of its
// exit handlers right after the last of them ran and before it finalises: the last step runs when a
// capsule registered as such an argument is released, and holds the noted threads until the interpreter
// has finalised (a thread held then never asks for the GIL again). A runtime that tears down what its
// calls need in exit handlers of its own gets a first step of its own, registered right after them
// (`exit_before_framework_teardown`): its calls in flight end, and its noted threads are held for
// kExitHoldMilliseconds before they are let through (to be told the runtime is gone).
//
// A call's path: one atomic load (whether this process was forked), and for a thread's outermost call an
// atomic increment of its runtime's count and a load of its runtime's exit flag; a runtime whose fork rule
// looks at its last call reads the clock when the call ends. No Python, no allocation.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"

namespace ostrel {

namespace py = pybind11;

// What a framework runtime does in a child made by fork, given what its parent had done with it before the
// fork. Each `When` names the first state of the parent in which the child is refused (or adapted):
// kNever, once the runtime was loaded, once it ran calls, or only when it was busy at the fork (a call in
// flight, in another thread or in the forking thread itself, or a call ended less than the runtime's
// `settle_ms` before: its worker threads go on for a while after a call returns).
struct ForkRule {
  enum When { kNever, kLoaded, kCalled, kBusy };
  When refuse_inherited;  // a call on a handle made before the fork
  When refuse_fresh;      // a load in the child, and the calls of a handle made there
  When adapt;             // the runtime's `adapt_in_child` runs once in the child before its first use
};

// Everything the gate knows of one runtime, measured with the framework alone.
struct RuntimeFacts {
  const char* name;
  ForkRule fork;
  // How long after its last call returned the runtime still counts as busy at a fork.
  int settle_ms;
  // Its own exit handlers release what its calls need: the runtime's exit begins right before them.
  bool tears_down_at_exit;
  // Its C-level exit code (static destructors) hangs or crashes in a forked child: a child whose parent
  // used it ends without running any C-level exit code.
  bool exit_code_hangs_in_child;
};

// One framework runtime's facts, its count of calls in flight, its exit, and what it did before the forks
// of this process's line of ancestors.
class FrameworkRuntime {
 public:
  constexpr FrameworkRuntime(int slot, RuntimeFacts facts) : slot_(slot), facts_(facts) {}
  FrameworkRuntime(const FrameworkRuntime&) = delete;
  FrameworkRuntime& operator=(const FrameworkRuntime&) = delete;

  const char* name() const { return facts_.name; }
  // Set by the back-end's module (PyTorch: one intra-op thread); runs with the GIL and may raise.
  void (*adapt_in_child)() = nullptr;
  // Set by the back-end's module: what it releases when the interpreter exits, once the gate's exit has
  // waited for the calls in flight (TensorFlow 2: the folders its archives were unpacked into). Runs with
  // the GIL and must not raise.
  void (*at_exit)() = nullptr;

 private:
  friend class FrameworkGate;
  static constexpr long long kNotHeld = -1, kHeldForGood = std::numeric_limits<long long>::max();

  const int slot_;  // index in runtimes::all
  const RuntimeFacts facts_;
  std::atomic<long> in_flight_{0};
  std::atomic<bool> loaded_{false}, called_{false};  // in this process
  std::atomic<long long> last_call_ended_{0};        // steady-clock nanoseconds, for `settle_ms`
  // Before a fork of this process or of an ancestor (sticky over the line).
  bool loaded_before_fork_ = false, called_before_fork_ = false, busy_at_fork_ = false;
  bool forked_inside_call_ = false;  // the fork was made by a thread inside a call of this runtime
  unsigned adapted_in_ = 0;          // the fork count of the process where adapt_in_child last ran
  // The exit: until when (steady-clock nanoseconds) a noted thread is held at the gate; kNotHeld before
  // the exit began, kHeldForGood while it waits for the calls in flight. `noted` and `exiting_thread` are
  // written with the GIL before `held_until_` leaves kNotHeld, and read with the GIL.
  std::atomic<long long> held_until_{kNotHeld};
  // Whether the exit under way is this runtime's own (before its teardown), which waits for its calls
  // only: then a thread inside another runtime's call is held at this runtime's gate as well.
  std::atomic<bool> holds_busy_{false};
  std::vector<pid_t> noted_;
  pid_t exiting_thread_ = 0;

  bool reached(ForkRule::When when) const {
    switch (when) {
      case ForkRule::kNever: return false;
      case ForkRule::kLoaded: return loaded_before_fork_ || called_before_fork_;
      case ForkRule::kCalled: return called_before_fork_;
      case ForkRule::kBusy: return busy_at_fork_ || forked_inside_call_;
    }
    return false;
  }
  bool refuses_or_adapts() const {
    return facts_.fork.refuse_inherited != ForkRule::kNever || facts_.fork.refuse_fresh != ForkRule::kNever ||
           facts_.fork.adapt != ForkRule::kNever;
  }
};

// The runtimes and their facts, one row each (the README's table of what works in a forked child says the
// same). Measured with each framework alone in forked children:
// - ONNX Runtime: an inherited session can hang when a call was in flight at the fork, and answers
//   otherwise; fresh sessions always answer; its static destructors hang on condition variables whose
//   waiters stayed in the parent, in a child of any parent that used it.
// - OpenVINO: inherited models and fresh compiles hang beside threads that predict with gaps of 0 to 10
//   ms between calls, and now and then up to 1 ms after a call returned (its worker threads run on);
//   from 10 ms after the last call of a single thread, after loading only, and idle, they answer
//   (`settle_ms` keeps a wide margin over that). Its static destructors crash or hang in a child of any parent that
//   used it.
// - LiteRT: answers in every state (an inherited handle's lock may be held by a thread of the parent,
//   though).
// - PyTorch: hangs once the parent ran a parallel region, and answers in every state with one intra-op
//   thread.
// - TensorFlow: hangs at the first call once the parent loaded a model; optree's exit handler (Keras
//   relies on it) tears down what predicting walks.
// - TensorRT (CUDA) and Core ML do not survive a fork by their makers' rules, nor does CUDA's exit code
//   (not run in a child); TensorRT's runners are released by an exit handler of the engine layer.
// - The package's own work (`ostrel.load` and framework detection whole, and every section of native
//   work without the GIL) answers everywhere; it is counted so that the exit waits for it.
namespace runtimes {
using F = ForkRule;
inline FrameworkRuntime onnx{0, {"ONNX Runtime", {F::kBusy, F::kNever, F::kNever}, 0, false, true}};
inline FrameworkRuntime openvino{1, {"OpenVINO", {F::kBusy, F::kBusy, F::kNever}, 100, false, true}};
inline FrameworkRuntime litert{2, {"LiteRT", {F::kBusy, F::kNever, F::kNever}, 0, false, false}};
inline FrameworkRuntime torch{3, {"PyTorch", {F::kNever, F::kNever, F::kCalled}, 0, false, false}};
inline FrameworkRuntime tensorflow{4, {"TensorFlow", {F::kLoaded, F::kLoaded, F::kNever}, 0, true, false}};
inline FrameworkRuntime tensorrt{5, {"TensorRT", {F::kLoaded, F::kLoaded, F::kNever}, 0, true, true}};
inline FrameworkRuntime coreml{6, {"Core ML", {F::kLoaded, F::kLoaded, F::kNever}, 0, false, false}};
inline FrameworkRuntime own{7, {"Ostrel's own work", {F::kNever, F::kNever, F::kNever}, 0, false, false}};
inline FrameworkRuntime* const all[] = {&onnx,       &openvino, &litert, &torch,
                                        &tensorflow, &tensorrt, &coreml, &own};
}  // namespace runtimes

class FrameworkGate {
 public:
  // How long an exit waits for the calls in flight, at most.
  static constexpr int kExitBoundSeconds = 10;
  // How long after the exit's first step a thread noted then is held before it is let through.
  static constexpr int kExitHoldMilliseconds = 1000;

  // Records in `object` (a handle, or an object of a back-end that owns framework state) the process it
  // is made in.
  static void stamp(py::handle object);
  // Whether `object` was made before this process was forked (never in a process that was not forked).
  // Such an object is never disposed of: its framework objects are kept for the life of the process.
  static bool inherited(py::handle object);
  // Forks since the process that first imported the package (0 there).
  static unsigned forks() { return generation().load(std::memory_order_relaxed); }
  // The fork hooks and the exit handler, once per process (the base module's import).
  static void install();
  // For a runtime whose facts say it tears down in exit handlers of its own: a run of the gate's exit for
  // that runtime alone, registered right after those handlers (call it once for them), so that it runs
  // before them.
  static void exit_before_framework_teardown(FrameworkRuntime& runtime);
  // Whether the interpreter's exit has begun for `runtime`.
  static bool exit_begun(const FrameworkRuntime& runtime) {
    return runtime.held_until_.load() != FrameworkRuntime::kNotHeld;
  }
  // Whether `error` is the gate's refusal of a call or load in a forked child.
  static bool is_fork_refusal(py::handle error);
  // For work of `runtime` that cannot be done any more once its exit began (a Keras load after Keras's
  // own exit handlers ran): a thread noted by that exit, no longer counted as in flight, waits without
  // the GIL until the interpreter finalises, so that a daemon thread ends quietly with the process. A
  // process still alive kExitBoundSeconds later gets the thread back (to raise), and the exiting thread
  // and threads started since (by exit handlers, which may join them) return at once.
  static void hold_to_the_end(const FrameworkRuntime& runtime);

  enum class Use { kCall, kLoad };

  // One framework call (or load) of `self` on `runtime`, for the lifetime of the scope. A call inside a
  // call of the same runtime on the same thread is counted once; a thread already inside another call
  // is held at the exit only by a runtime's own exit before its teardown (the exit of every runtime
  // may be waiting for it).
  class Call {
   public:
    Call(FrameworkRuntime& runtime, py::handle self, Use use = Use::kCall) : runtime_(runtime) {
      entered_in_ = generation().load(std::memory_order_relaxed);
      if (entered_in_ != 0 && runtime.refuses_or_adapts()) check_in_child(runtime, self);
      std::atomic<bool>& used = use == Use::kLoad ? runtime.loaded_ : runtime.called_;
      if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
      const bool first = depth()++ == 0;
      if (depth_in(runtime)++ != 0) return;
      runtime.in_flight_.fetch_add(1);
      if (runtime.held_until_.load() == FrameworkRuntime::kNotHeld || !(first || runtime.holds_busy_.load()) ||
          !noted(runtime))
        return;
      runtime.in_flight_.fetch_sub(1);
      hold(runtime, !first);  // returns once the thread may go on
      runtime.in_flight_.fetch_add(1);
    }
    ~Call() {
      --depth();
      if (--depth_in(runtime_) != 0) return;
      if (entered_in_ != generation().load(std::memory_order_relaxed)) return;  // counted in the parent
      if (runtime_.facts_.settle_ms > 0) runtime_.last_call_ended_.store(now_ns(), std::memory_order_relaxed);
      runtime_.in_flight_.fetch_sub(1);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    FrameworkRuntime& runtime_;
    unsigned entered_in_;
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

 private:
  static std::atomic<unsigned>& generation() {
    static std::atomic<unsigned> count{0};
    return count;
  }
  static int& depth() {  // the calling thread's calls in flight
    static thread_local int count = 0;
    return count;
  }
  static int& depth_in(const FrameworkRuntime& runtime) {  // the calling thread's calls of `runtime`
    static thread_local int counts[std::size(runtimes::all)] = {};
    return counts[runtime.slot_];
  }
  static long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  struct ExitClock {
    bool started = false, cut_short = false, told = false;
    std::chrono::steady_clock::time_point deadline;
  };
  static ExitClock& exit_clock() {  // with the GIL
    static ExitClock clock;
    return clock;
  }
  static PyObject*& live() {  // a weakref.WeakSet of the objects stamped in this process
    static PyObject* set = nullptr;
    return set;
  }
  static bool& child_exit_registered() {
    static bool registered = false;
    return registered;
  }

  static bool noted(const FrameworkRuntime& runtime) {  // with the GIL
    const pid_t self = gettid();
    return self != runtime.exiting_thread_ &&
           std::binary_search(runtime.noted_.begin(), runtime.noted_.end(), self);
  }
  static void check_in_child(FrameworkRuntime& runtime, py::handle self);
  static void hold(const FrameworkRuntime& runtime, bool busy);
  template <typename Still>
  static void park(Still still);
  static void after_exit_handlers(PyObject* capsule);
  static void exit_runtime(FrameworkRuntime* runtime);
  static void exit_of(FrameworkRuntime* const* first, FrameworkRuntime* const* last, bool final);
  static void note_threads(std::vector<pid_t>& into);
  static void keep_all_inherited();
  static void after_fork_in_child() noexcept;
  static void end_child(int status, void*) {
    fflush(nullptr);
    _exit(status);
  }
  [[noreturn]] static void refuse(const std::string& message);
};

// Native work of the package's own without the GIL (a scan, an unpacking, a walk over files), for the
// lifetime of the scope: counted at the interpreter's exit as a call in flight, so that the thread never
// asks for the GIL back while the interpreter finalises. Make it with the GIL; it lets the GIL go and
// takes it back when the scope ends.
class NativeWork {
 public:
  NativeWork() : call_(runtimes::own, py::handle()), state_(PyEval_SaveThread()) {}
  ~NativeWork() { PyEval_RestoreThread(state_); }
  NativeWork(const NativeWork&) = delete;
  NativeWork& operator=(const NativeWork&) = delete;

 private:
  FrameworkGate::Call call_;
  PyThreadState* state_;
};

inline void FrameworkGate::stamp(py::handle object) {
  using namespace literals;
  py::int_ made_in(generation().load());
  if (PyObject_SetAttr(object.ptr(), "_made_in_process"_id.ptr(), made_in.ptr()) != 0)
    throw py::error_already_set();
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

inline bool FrameworkGate::is_fork_refusal(py::handle error) {
  using namespace literals;
  return PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) &&
         optional_attr(error, "_refused_after_fork"_id).ptr() == Py_True;
}

inline void FrameworkGate::refuse(const std::string& message) {
  using namespace literals;
  py::object error = py::handle(PyExc_RuntimeError)(message);
  error.attr("_refused_after_fork"_id) = true;
  raise(PyExc_RuntimeError, error);
}

inline void FrameworkGate::check_in_child(FrameworkRuntime& runtime, py::handle self) {
  const bool old = inherited(self);
  const ForkRule::When when = old ? runtime.facts_.fork.refuse_inherited : runtime.facts_.fork.refuse_fresh;
  const std::string name = runtime.name();
  const std::string spawn =
      "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method.";
  if (when == ForkRule::kBusy && runtime.reached(when)) {
    const std::string what =
        old ? "a model loaded before the fork can hang or fail" : "a new model hangs when it loads";
    const std::string load_here =
        old && !runtime.reached(runtime.facts_.fork.refuse_fresh) ? ", load the model in this process" : "";
    if (runtime.forked_inside_call_ && !runtime.busy_at_fork_)
      refuse("This process was forked from inside a call of " + name + " (by code that call ran), and " +
             name + "'s state does not survive that: in a child made by fork, " + what + ". Fork outside " +
             name + " calls" + load_here + ", or " + spawn);
    refuse(name + " was running a call in another thread when this process was forked" +
           (runtime.facts_.settle_ms > 0
                ? " (or had ended one less than " + std::to_string(runtime.facts_.settle_ms) +
                      " ms before, its worker threads still running)"
                : "") +
           ", and its state does not survive that: in a child made by fork, " + what + ". Fork while no " +
           name + " call runs" + (runtime.facts_.settle_ms > 0 ? " or has just run" : "") + load_here +
           ", or " + spawn);
  }
  if (runtime.reached(when))
    refuse((old ? "This model was loaded before this process was forked, and " + name +
                      " does not work in a child made by fork (its threads and their state stay in the "
                      "parent process)."
                : name + "'s runtime was started before this process was forked, and it hangs in a child "
                         "made by fork.") +
           " Fork before the first " + name + " model is loaded, or " + spawn);
  if (runtime.adapt_in_child != nullptr && runtime.adapted_in_ != generation().load() &&
      runtime.reached(runtime.facts_.fork.adapt)) {
    runtime.adapted_in_ = generation().load();
    runtime.adapt_in_child();
  }
}

template <typename Still>
inline void FrameworkGate::park(Still still) {
  // Waits without the GIL while `still()` holds. Once the interpreter finalises (Py_IsInitialized turns
  // false when the last exit handler has run) it waits for good: asking for the GIL then would end the
  // thread by unwinding its frames without the GIL, and nobody can join it any more.
  PyThreadState* state = PyEval_SaveThread();
  while (!Py_IsInitialized() || still()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PyEval_RestoreThread(state);
}

inline void FrameworkGate::hold(const FrameworkRuntime& runtime, bool busy) {
  // A thread that existed when the runtime's exit began waits until the exit's hold is over, then goes
  // on; a thread inside another call (`busy`) goes on as soon as the exit of every runtime begins, which
  // waits for it.
  park([&] { return now_ns() < runtime.held_until_.load() && !(busy && !runtime.holds_busy_.load()); });
}

inline void FrameworkGate::hold_to_the_end(const FrameworkRuntime& runtime) {
  if (!exit_begun(runtime) || !noted(runtime)) return;
  for (FrameworkRuntime* r : runtimes::all)
    if (depth_in(*r) > 0) r->in_flight_.fetch_sub(1);
  const long long until = now_ns() + kExitBoundSeconds * 1000000000LL;
  park([&] { return now_ns() < until; });
  for (FrameworkRuntime* r : runtimes::all)
    if (depth_in(*r) > 0) r->in_flight_.fetch_add(1);
}

inline void FrameworkGate::note_threads(std::vector<pid_t>& into) {
  into.clear();
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.')
        into.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    closedir(tasks);
  }
  std::sort(into.begin(), into.end());
}

inline void FrameworkGate::exit_of(FrameworkRuntime* const* first, FrameworkRuntime* const* last,
                                   bool final) {
  // A step of the exit of the runtimes [first, last): the threads of the process are noted and kept out,
  // the calls in flight waited for. Then noted threads that come to the gate are held: for
  // kExitHoldMilliseconds and let through, or after the last exit handler (`final`) until the interpreter
  // finalises (kExitBoundSeconds at most).
  std::vector<pid_t> threads;
  note_threads(threads);
  for (auto r = first; r != last; ++r) {
    (*r)->exiting_thread_ = gettid();
    (*r)->noted_ = threads;
    (*r)->holds_busy_.store(last - first == 1);
    (*r)->held_until_.store(FrameworkRuntime::kHeldForGood);
  }
  auto in_flight = [&] {  // but the exiting thread's own (an exit from inside a call)
    long total = 0;
    for (auto r = first; r != last; ++r) total += (*r)->in_flight_.load() - (depth_in(**r) > 0 ? 1 : 0);
    return total;
  };
  // The bound holds for all the steps together, from the first; a signal that ended one wait (Ctrl-C)
  // ends the exit's waits: the later steps do not wait again.
  ExitClock& clock = exit_clock();
  if (!clock.started) {
    clock.started = true;
    clock.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitBoundSeconds);
  }
  const auto deadline = clock.deadline;
  bool& cut_short = clock.cut_short;
  bool interrupted = cut_short;
  while (!interrupted && in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0) {  // Ctrl-C ends the wait quietly; anything else ends it and goes on
      interrupted = cut_short = true;
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
    }
  }
  const long left = in_flight();
  const long long hold_ms = final ? kExitBoundSeconds * 1000LL : kExitHoldMilliseconds;
  const long long until = now_ns() + hold_ms * 1000000;
  for (auto r = first; r != last; ++r) (*r)->held_until_.store(until);
  if (PyErr_Occurred()) {
    if (!final) throw py::error_already_set();
    PyErr_WriteUnraisable(nullptr);  // as the interpreter reports what an exit handler raised
  }
  if (final)  // what the runtimes release at exit goes now, with every other thread held
    for (auto r = first; r != last; ++r)
      if ((*r)->at_exit != nullptr) (*r)->at_exit();
  if (left > 0 && !interrupted && !clock.told) {
    clock.told = true;
    PySys_WriteStderr(
        "ostrel: %ld framework call(s) of other threads still running after %d s; the interpreter exits "
        "without waiting for them.\n",
        left, kExitBoundSeconds);
  }
}

inline void FrameworkGate::after_exit_handlers(PyObject*) {
  // Runs when the interpreter releases the arguments of its exit handlers, after the last of them ran
  // and before it finalises: the capsule that install() registered is released then.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    exit_of(std::begin(runtimes::all), std::end(runtimes::all), true);
  } catch (...) {  // nothing may leave a capsule's destructor
  }
  PyErr_Restore(type, value, traceback);
}

inline void FrameworkGate::exit_runtime(FrameworkRuntime* runtime) { exit_of(&runtime, &runtime + 1, false); }

inline void FrameworkGate::keep_all_inherited() {
  // Right after the fork, before any garbage collection: a handle that is garbage at the interpreter's
  // exit (in a cycle with `__main__`'s functions, say) would otherwise have the finalizers of the
  // framework objects it holds run beside its own. Each instance dictionary is kept for the life of the
  // process, so no destructor of a framework whose threads stayed in the parent ever runs here.
  using namespace literals;
  const py::object set = py::reinterpret_borrow<py::object>(live());
  for (py::handle object : py::list(set))
    if (PyObject_GetAttr(object.ptr(), "__dict__"_id.ptr()) == nullptr) throw py::error_already_set();
  set.attr("clear")();
}

inline void FrameworkGate::install() {
  static bool installed = false;
  if (installed) return;
  if (int failed = pthread_atfork(nullptr, nullptr, &after_fork_in_child); failed != 0) {
    errno = failed;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  live() = py::module_::import("weakref").attr("WeakSet")().release().ptr();
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                         py::cpp_function(&keep_all_inherited));
  // The exit, in two steps. An exit handler registered now runs after every exit handler registered
  // later: the calls in flight end, and the threads that come to the gate are held for
  // kExitHoldMilliseconds (the exit handlers registered earlier, such as logging's shutdown, normally run
  // meanwhile), then let through. An exit handler that does nothing, whose argument (a capsule) the
  // interpreter releases after the last exit handler has run, wherever it was registered: its release
  // runs the exit's last step.
  const auto first_step = [] { exit_of(std::begin(runtimes::all), std::end(runtimes::all), false); };
  py::module_::import("atexit").attr("register")(
      py::cpp_function(first_step, py::name("ostrel_framework_gate_exit")));
  static int after = 0;
  const py::object capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(&after, "ostrel.after_exit_handlers", &after_exit_handlers));
  if (!capsule) throw py::error_already_set();
  py::module_::import("atexit").attr("register")(
      py::cpp_function([](py::handle) {}, py::name("ostrel_framework_gate_exit")), capsule);
  installed = true;
}

inline void FrameworkGate::exit_before_framework_teardown(FrameworkRuntime& runtime) {
  if (!runtime.facts_.tears_down_at_exit) return;
  py::module_::import("atexit").attr("register")(
      py::cpp_function([&runtime] { exit_runtime(&runtime); }, py::name("ostrel_framework_gate_exit")));
}

inline void FrameworkGate::after_fork_in_child() noexcept {
  // The child's only thread is the forking one: nothing of the parent's calls in flight will end here.
  generation().fetch_add(1);
  const long long now = now_ns();
  bool exit_code_hangs = false;
  for (FrameworkRuntime* r : runtimes::all) {
    const bool inside = depth_in(*r) > 0;
    const long others = r->in_flight_.load() - (inside ? 1 : 0);
    const long long ended = r->last_call_ended_.load();
    const bool settling = !inside && r->facts_.settle_ms > 0 && ended != 0 &&
                          now - ended < static_cast<long long>(r->facts_.settle_ms) * 1000000;
    r->busy_at_fork_ = r->busy_at_fork_ || others > 0 || settling;
    r->forked_inside_call_ = r->forked_inside_call_ || inside;
    r->in_flight_.store(0);
    r->loaded_before_fork_ = r->loaded_before_fork_ || r->loaded_.load();
    r->called_before_fork_ = r->called_before_fork_ || r->called_.load();
    r->held_until_.store(FrameworkRuntime::kNotHeld);
    r->holds_busy_.store(false);
    r->noted_.clear();
    if (r->facts_.exit_code_hangs_in_child && (r->loaded_before_fork_ || r->called_before_fork_))
      exit_code_hangs = true;
  }
  exit_clock() = ExitClock();
  // The C-level exit code of such a runtime would tear down thread pools whose threads stayed in the
  // parent: the child then ends at its own exit code, with its status, once the interpreter has finalised
  // and stdio is flushed. Registered after the libraries' own, it runs first, and none of theirs runs.
  if (exit_code_hangs && !child_exit_registered())
    child_exit_registered() = on_exit(&end_child, nullptr) == 0;
}

}  // namespace ostrel
