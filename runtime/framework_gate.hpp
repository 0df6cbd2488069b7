// The gate around every framework call of every back-end (the call into the framework only: the
// caller's code, such as the conversion of its inputs, runs before it): what a process does with calls in
// flight when it forks and when the interpreter exits. One gate for the process; each framework runtime
// has its own count of calls in flight and its own rules for a child made by fork.
//
// Fork. Each runtime was measured alone in a forked child (parent idle at the fork, with calls in
// flight, after releasing its models; a call on an inherited model, a fresh load, a release, the child's
// exit), and its `ForkRule` does what the framework does there where that is right (see `runtimes`):
// ONNX Runtime, OpenVINO and LiteRT answer, but for what hangs or fails after a fork with calls in
// flight; PyTorch answers with one intra-op thread in the child, as its own forked data workers run, once
// the parent ran calls; TensorFlow, TensorRT and Core ML are refused in a child once the parent used them.
// A refused call or load raises at once a RuntimeError that names the way out. The count of forks
// (`forks()`) tells a child from the process that made a handle (`stamp`); releasing an inherited handle
// never touches its framework objects (a fork hook keeps them for the life of the child), and a child
// whose parent used a runtime ends without running the C-level exit code of the frameworks, whose
// threads stayed in the parent (ONNX Runtime's static destructors hang there). Nothing waits at a fork.
//
// Interpreter exit. CPython ends a daemon thread that asks for the GIL back once finalisation has begun,
// inside whatever C++ frames it is in: a thread returning from a framework call then ends the process in
// std::terminate. The gate's exit handler is registered once, when the package is imported, so it runs
// after every exit handler registered later (those that join worker threads get their joins, the workers
// predicting on) and before finalisation. It notes the threads that exist then, and waits, without the
// GIL, for the calls in flight to end, for kExitBoundSeconds at most; Ctrl-C ends the wait. From then on,
// a noted thread (other than the one exiting) that comes to the gate is not let in: it waits without the
// GIL until the bound has passed (the process is normally gone by then), then gets a RuntimeError. No
// wait lasts for ever, whoever joins the thread. Threads started after the exit began (by an exit
// handler registered before the package's) go through. A framework that tears down what its calls need
// in exit handlers of its own (Keras) registers a second run of the same handler just after them
// (`exit_before_framework_teardown`), so the exit begins for its daemon threads before that.
//
// A call's path: one atomic load (whether this process was forked), and for a thread's outermost call an
// atomic increment of its runtime's count and a load of the exit flag; no Python, no allocation.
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
// kNever, once the runtime was loaded, once it ran calls, or only when a call of it was in flight.
struct ForkRule {
  enum When { kNever, kLoaded, kCalled, kBusy };
  When refuse_inherited;  // a call on a handle made before the fork
  When refuse_fresh;      // a load in the child, and the calls of a handle made there
  When adapt;             // the runtime's `adapt_in_child` runs once in the child before its first use
};

// One framework runtime's count of calls in flight and what it did before the forks of this process's
// line of ancestors.
class FrameworkRuntime {
 public:
  constexpr FrameworkRuntime(const char* name, ForkRule rule) : name_(name), rule_(rule) {}
  FrameworkRuntime(const FrameworkRuntime&) = delete;
  FrameworkRuntime& operator=(const FrameworkRuntime&) = delete;

  const char* name() const { return name_; }
  // Set by the back-end's module (PyTorch: one intra-op thread); runs with the GIL and may raise.
  void (*adapt_in_child)() = nullptr;

 private:
  friend class FrameworkGate;
  const char* name_;
  ForkRule rule_;
  std::atomic<long> in_flight_{0};
  std::atomic<bool> loaded_{false}, called_{false};  // in this process
  // Before a fork of this process or of an ancestor (sticky over the line).
  bool loaded_before_fork_ = false, called_before_fork_ = false, busy_at_fork_ = false;
  unsigned adapted_in_ = 0;  // the fork count of the process where adapt_in_child last ran
  bool teardown_marked_ = false;  // exit_before_framework_teardown registered

  bool reached(ForkRule::When when) const {
    switch (when) {
      case ForkRule::kNever: return false;
      case ForkRule::kLoaded: return loaded_before_fork_ || called_before_fork_;
      case ForkRule::kCalled: return called_before_fork_;
      case ForkRule::kBusy: return busy_at_fork_;
    }
    return false;
  }
};

// The runtimes, each with its rule (see the README's table of what works in a forked child).
namespace runtimes {
// Measured alone in forked children: ONNX Runtime's inherited session answers unless a call was in
// flight at the fork (then it can hang), fresh sessions always; OpenVINO's inherited models and fresh
// compiles hang or fail after a fork with calls in flight; LiteRT answers in every state (an inherited
// handle's lock may be held by a thread of the parent, though); PyTorch hangs once the parent ran a
// parallel region, and answers in every state with one intra-op thread; TensorFlow hangs at the first
// call once the parent loaded a model. TensorRT (CUDA) and Core ML do not survive a fork by their
// makers' rules.
inline FrameworkRuntime onnx{"ONNX Runtime", {ForkRule::kBusy, ForkRule::kNever, ForkRule::kNever}};
inline FrameworkRuntime openvino{"OpenVINO", {ForkRule::kBusy, ForkRule::kBusy, ForkRule::kNever}};
inline FrameworkRuntime litert{"LiteRT", {ForkRule::kBusy, ForkRule::kNever, ForkRule::kNever}};
inline FrameworkRuntime torch{"PyTorch", {ForkRule::kNever, ForkRule::kNever, ForkRule::kCalled}};
inline FrameworkRuntime tensorflow{"TensorFlow", {ForkRule::kLoaded, ForkRule::kLoaded, ForkRule::kNever}};
inline FrameworkRuntime tensorrt{"TensorRT", {ForkRule::kLoaded, ForkRule::kLoaded, ForkRule::kNever}};
inline FrameworkRuntime coreml{"Core ML", {ForkRule::kLoaded, ForkRule::kLoaded, ForkRule::kNever}};
inline FrameworkRuntime* const all[] = {&onnx, &openvino, &litert, &torch, &tensorflow, &tensorrt, &coreml};
}  // namespace runtimes

class FrameworkGate {
 public:
  // How long the exit waits for calls in flight, and keeps noted threads out, at most.
  static constexpr int kExitBoundSeconds = 10;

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
  // A second run of the exit handler, registered (once for `runtime`) right after the framework
  // registered exit handlers that tear down what its calls need, so that it runs before them.
  static void exit_before_framework_teardown(FrameworkRuntime& runtime);
  // Whether the interpreter's exit has begun (the gate's exit handler has run).
  static bool exit_begun() { return exiting().load(); }
  // Whether `error` is the gate's refusal of a call or load in a forked child.
  static bool is_fork_refusal(py::handle error);

  enum class Use { kCall, kLoad };

  // One framework call (or load) of `self` on `runtime`, for the lifetime of the scope.
  class Call {
   public:
    Call(FrameworkRuntime& runtime, py::handle self, Use use = Use::kCall) : runtime_(runtime) {
      entered_in_ = generation().load(std::memory_order_relaxed);
      if (entered_in_ != 0) check_in_child(runtime, self);
      std::atomic<bool>& used = use == Use::kLoad ? runtime.loaded_ : runtime.called_;
      if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
      if (depth()++ != 0) return;  // a call inside a call of the same thread is counted once
      runtime.in_flight_.fetch_add(1);
      if (!exiting().load() || !kept_out()) return;
      runtime.in_flight_.fetch_sub(1);
      --depth();
      wait_out_the_exit();
    }
    ~Call() {
      if (--depth() != 0) return;
      if (entered_in_ == generation().load(std::memory_order_relaxed)) runtime_.in_flight_.fetch_sub(1);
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
  static std::atomic<bool>& exiting() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static int& depth() {  // the calling thread's calls in flight
    static thread_local int count = 0;
    return count;
  }
  struct ExitState {
    pid_t exiting_thread = 0;
    std::vector<pid_t> noted;  // the threads of the process when the exit began, sorted
    std::chrono::steady_clock::time_point deadline;
  };
  static ExitState& exit_state() {  // written before `exiting` is set, read only after
    static ExitState* state = new ExitState;  // for the life of the process
    return *state;
  }
  static PyObject*& live() {  // a weakref.WeakSet of the objects stamped in this process
    static PyObject* set = nullptr;
    return set;
  }
  static bool& child_exit_registered() {
    static bool registered = false;
    return registered;
  }

  static long calls_in_flight() {
    long total = 0;
    for (FrameworkRuntime* r : runtimes::all) total += r->in_flight_.load();
    return total;
  }
  static bool kept_out() {
    const ExitState& s = exit_state();
    const pid_t self = gettid();
    return self != s.exiting_thread && std::binary_search(s.noted.begin(), s.noted.end(), self);
  }
  static void check_in_child(FrameworkRuntime& runtime, py::handle self);
  [[noreturn]] static void wait_out_the_exit();
  static void at_exit();
  static void note_threads(std::vector<pid_t>& into);
  static void keep_all_inherited();
  static void after_fork_in_child() noexcept;
  static void end_child(int status, void*) {
    fflush(nullptr);
    _exit(status);
  }
  [[noreturn]] static void refuse(const std::string& message);
};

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
  const ForkRule::When when = old ? runtime.rule_.refuse_inherited : runtime.rule_.refuse_fresh;
  const std::string name = runtime.name();
  const std::string spawn =
      "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method.";
  if (when == ForkRule::kBusy && runtime.reached(when))
    refuse(name +
           " was running a call in another thread when this process was forked, and its state does not "
           "survive that: in a child made by fork, " +
           (old ? "a model loaded before the fork can hang or fail" : "a new model hangs when it loads") +
           ". Fork while no " + name + " call runs" +
           (old && !runtime.reached(runtime.rule_.refuse_fresh) ? ", load the model in this process" : "") +
           ", or " + spawn);
  if (runtime.reached(when))
    refuse((old ? "This model was loaded before this process was forked, and " + name +
                      " does not work in a child made by fork (its threads and their state stay in the "
                      "parent process)."
                : name + "'s runtime was started before this process was forked, and it hangs in a child "
                         "made by fork.") +
           " Fork before the first " + name + " model is loaded, or " + spawn);
  if (runtime.adapt_in_child != nullptr && runtime.adapted_in_ != generation().load() &&
      runtime.reached(runtime.rule_.adapt)) {
    runtime.adapted_in_ = generation().load();
    runtime.adapt_in_child();
  }
}

inline void FrameworkGate::wait_out_the_exit() {
  // A thread that existed when the exit began: not let in. It waits without the GIL until the bound has
  // passed, then is told so, for an exit handler registered before the package's that joins it. Once the
  // interpreter finalises (Py_IsInitialized turns false when the last exit handler has run) it waits for
  // good: asking for the GIL then would end the thread by unwinding this call's frames without the GIL.
  const auto deadline = exit_state().deadline;
  PyThreadState* state = PyEval_SaveThread();
  while (!Py_IsInitialized() || std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PyEval_RestoreThread(state);
  raise(PyExc_RuntimeError,
        "The interpreter is exiting, and this thread was already running when the exit began: it is not let "
        "into a framework call any more, since the interpreter ends such threads wherever they are. Finish "
        "the thread's work before the program ends (join it in an exit handler registered after "
        "`import ostrel`, or before the main thread returns).");
}

inline void FrameworkGate::note_threads(std::vector<pid_t>& into) {
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.')
        into.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    closedir(tasks);
  }
  std::sort(into.begin(), into.end());
}

inline void FrameworkGate::at_exit() {
  if (!exiting().load()) {
    ExitState& s = exit_state();
    s.exiting_thread = gettid();
    note_threads(s.noted);
    s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExitBoundSeconds);
    exiting().store(true);
  }
  const long own = depth() > 0 ? 1 : 0;
  const auto deadline = exit_state().deadline;
  bool interrupted = false;
  while (calls_in_flight() > own && std::chrono::steady_clock::now() < deadline) {
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() != 0) {  // Ctrl-C ends the wait; the exit goes on
      PyErr_Clear();
      interrupted = true;
      break;
    }
  }
  const long left = calls_in_flight() - own;
  if (left > 0 && !interrupted)
    PySys_WriteStderr(
        "ostrel: %ld framework call(s) of other threads still running after %d s; the interpreter exits "
        "without waiting for them.\n",
        left, kExitBoundSeconds);
}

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
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&at_exit, py::name("ostrel_framework_gate_exit")));
  installed = true;
}

inline void FrameworkGate::exit_before_framework_teardown(FrameworkRuntime& runtime) {
  if (runtime.teardown_marked_) return;
  runtime.teardown_marked_ = true;
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&at_exit, py::name("ostrel_framework_gate_exit")));
}

inline void FrameworkGate::after_fork_in_child() noexcept {
  // The child's only thread is the forking one: nothing of the parent's calls in flight will end here.
  generation().fetch_add(1);
  bool used = false;
  for (FrameworkRuntime* r : runtimes::all) {
    r->busy_at_fork_ = r->busy_at_fork_ || r->in_flight_.load() > 0;
    r->in_flight_.store(0);
    r->loaded_before_fork_ = r->loaded_before_fork_ || r->loaded_.load();
    r->called_before_fork_ = r->called_before_fork_ || r->called_.load();
    used = used || r->loaded_before_fork_ || r->called_before_fork_;
  }
  exiting().store(false);
  exit_state().noted.clear();
  // The frameworks' C-level exit code (static destructors) would tear down thread pools whose threads
  // stayed in the parent: a child whose parent used a runtime ends at its own exit code, with its status,
  // once the interpreter has finalised and stdio is flushed. Registered after theirs, it runs first.
  if (used && !child_exit_registered()) child_exit_registered() = on_exit(&end_child, nullptr) == 0;
}

}  // namespace ostrel
