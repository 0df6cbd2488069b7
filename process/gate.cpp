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
  // Calls of other threads, those at a door included: each is counted for the package's entry point and for
  // the framework it calls.
  long own = 0, frameworks = 0;
  for (FrameworkRuntime* r : runtimes)
    (r == &runtimes::own ? own : frameworks) +=
        r->in_flight_.load() + r->at_door_.load() - (mine(*r).in ? 1 : 0);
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
  // before it finalises. A program that runs or clears them itself (through atexit's private functions)
  // releases them too: no step runs then, and none at its real exit.
  if (!real_exit()) return;
  modtree::SavedError error;
  final_step_.store(true);
  wait_for_calls(all(), true);
  for (FrameworkRuntime* r : all())  // with every other thread held
    if (r->at_exit != nullptr) r->at_exit();
  PyErr_Clear();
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
  // A call of `runtime` while a fork is being prepared: waits without the GIL until the fork is made,
  // counted at the door instead of in flight, both changes made with the GIL. A preparation and the fork
  // itself, which hold the GIL, never see it in flight; the exit waits for it as for a call in flight, so it
  // gets the GIL back before the interpreter finalises, and is held at the gate then. Past twice
  // kIdleBoundSeconds it goes in, and the child is refused as busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kIdleBoundSeconds);
  runtime.at_door_.fetch_add(1);
  runtime.in_flight_.fetch_sub(1);
  PyThreadState* state = PyEval_SaveThread();
  while (preparing_.load() > 0 && !final_step_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      runtime.busy_at_door_.store(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyEval_RestoreThread(state);
  runtime.in_flight_.fetch_add(1);
  runtime.at_door_.fetch_sub(1);
}

void FrameworkGate::prepare_fork() {
  // Closes the door of the runtimes whose worker threads run on after a call: a call coming to it counts
  // itself first, then looks at the door, both with the GIL, so either it waits or the count below sees it.
  // Where such a runtime was used, none of its calls in flight (another thread's refuses the child; the
  // forking thread's own is one the fork is made from), its threads are looked at once every `before_fork`
  // ran (marked as the runtime's calls are: what they start is the runtime's). The answer is this fork's.
  preparing_.fetch_add(1);
  idle_ = 0;
  unsigned look = 0;
  for (FrameworkRuntime* r : all()) {
    if (r->facts_.workers_named == nullptr || !(r->loaded_.load() || r->called_.load())) continue;
    if (used_by_others(*r, mine(*r).in)) r->busy_at_door_.store(true);
    if (!r->busy_at_door_.load() && mine(*r).depth == 0) look |= 1U << r->slot_;
  }
  for (FrameworkRuntime* r : all()) {
    if (r->before_fork == nullptr) continue;
    const char* workers = r->facts_.workers_named;
    const NativeThreads::Name had = workers != nullptr ? NativeThreads::mark(workers) : NativeThreads::Name{};
    r->before_fork();
    if (workers != nullptr) NativeThreads::unmark(had);
  }
  // With the door closed nothing of the runtime wakes them; between looks the GIL is let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kIdleBoundSeconds);
  const auto pause = [] {
    const NotWork idle(NotWork::kReleased);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (FrameworkRuntime* r : all())
    if ((look >> r->slot_ & 1U) != 0 && NativeThreads::seen_asleep(r->facts_.workers_named, deadline, pause))
      idle_ |= 1U << r->slot_;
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
  forking_idle_ = std::exchange(idle_, 0);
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
  before.workers_busy = before.workers_busy ||
                        (r.facts_.workers_named != nullptr && used && (forking_idle_ >> r.slot_ & 1U) == 0);
  r.in_flight_.store(in ? 1 : 0);
  r.at_door_.store(0);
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
  interrupted_ = false;
}

}  // namespace ostrel
