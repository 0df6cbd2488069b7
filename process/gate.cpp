// The gate's steps at a fork and at the interpreter's exit, and its installation: the parts of the gate
// (process/gate.hpp) that no call passes on its way in and out.

#include "process/gate.hpp"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "process/threads.hpp"

namespace ostrel {

void FrameworkGate::stamp(py::handle object) {
  object.attr("_made_in_process") = py::int_(forks());
  py::handle(live_).attr("add")(object);
}

bool FrameworkGate::inherited(py::handle object) {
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

long FrameworkGate::in_flight(std::span<FrameworkRuntime* const> runtimes) {
  // Calls of other threads: each is counted for the package's entry point and for the framework it calls.
  long own = 0, frameworks = 0;
  for (FrameworkRuntime* r : runtimes)
    (r == &runtimes::own ? own : frameworks) += r->in_flight_.load() - (mine(*r).in ? 1 : 0);
  return std::max(own, frameworks);
}

void FrameworkGate::wait_for_calls(std::span<FrameworkRuntime* const> runtimes, bool last_step) {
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

void FrameworkGate::tell_unfinished(long calls, bool lock_kept) {
  if (calls > 0)
    PySys_WriteStderr(
        "ostrel: %ld framework call(s) of other threads still running after %d s; the interpreter exits "
        "without waiting for them.\n",
        calls, kExitBoundSeconds);
  else if (!lock_kept)
    PySys_WriteStderr("ostrel: logging's lock still held by another thread after %d s.\n", kExitBoundSeconds);
}

bool FrameworkGate::real_exit() {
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

void FrameworkGate::after_exit_handlers(PyObject*) {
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

void FrameworkGate::register_last_step() {
  // An exit handler that does nothing, whose argument (a capsule) the interpreter releases after the last
  // exit handler has run, wherever it was registered: its release runs the exit's last step.
  static int after = 0;
  const py::object capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(&after, "ostrel.after_exit_handlers", &after_exit_handlers));
  if (!capsule) throw py::error_already_set();
  py::module_::import("atexit").attr("register")(
      py::cpp_function([](py::handle) {}, py::name("ostrel_framework_gate_exit")), capsule);
}

void FrameworkGate::wait_at_door(FrameworkRuntime& runtime) {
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

void FrameworkGate::prepare_fork() {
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

bool FrameworkGate::threads_seen_idle() {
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

void FrameworkGate::keep_all_inherited() {
  // Right after the fork, before any collection: every inherited object's instance dictionary is kept for
  // the life of the process, so no destructor of a framework whose threads stayed in the parent runs here.
  for (py::handle object : py::list(py::reinterpret_borrow<py::object>(live_)))
    if (PyObject_GetAttrString(object.ptr(), "__dict__") == nullptr) throw py::error_already_set();
  py::handle(live_).attr("clear")();
}

void FrameworkGate::install(std::span<FrameworkRuntime* const> frameworks) {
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

void FrameworkGate::prepare_any_fork() noexcept {
  // In the parent, right before any fork (Python's or not), on the forking thread: notes its part. A child
  // of a parent that used a runtime whose C-level exit code hangs in a child ends at its own exit code with
  // its status: the end is registered here, not in the child, where the C library's lock of exit functions
  // may be left taken; after every exit function registered so far (so it runs first), again only once a
  // load or a first call may have registered more (each registration stays for the process).
  forking_in_ = forking_inside_ = 0;
  bool end = false;
  for (FrameworkRuntime* r : all()) {
    forking_in_ |= (mine(*r).in ? 1U : 0U) << r->slot_;
    forking_inside_ |= (mine(*r).depth > 0 ? 1U : 0U) << r->slot_;
    const bool used =
        r->loaded_.load() || r->called_.load() || r->before_fork_.loaded || r->before_fork_.called;
    end = end || (r->facts_.exit_code_hangs_in_child && used);
  }
  const unsigned uses = uses_.load();
  if (end && uses != end_registered_at_ &&
      on_exit(&end_at_exit_code, reinterpret_cast<void*>(std::uintptr_t{forks()})) == 0)
    end_registered_at_ = uses;
}

void FrameworkGate::end_at_exit_code(int status, void* forks_in_parent) {
  if (reinterpret_cast<std::uintptr_t>(forks_in_parent) == forks()) return;  // in the parent
  fflush(nullptr);
  _exit(status);
}

void FrameworkGate::note_fork_in_child(FrameworkRuntime& r) noexcept {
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

void FrameworkGate::after_fork_in_child() noexcept {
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
