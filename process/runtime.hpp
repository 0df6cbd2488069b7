// One runtime as the gate (process/gate.hpp) counts it: what it knows of the runtime, measured with the
// framework alone (`RuntimeFacts`), the calls in flight, the teardown at exit, and what the runtime did
// before the fork that made this process. The runtimes and their rules in a child are in
// runtime/framework_gate.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>

namespace ostrel {

namespace py = pybind11;

class FrameworkRuntime;
class FrameworkGate;

// What the gate knows of one runtime, measured with the framework alone; the runtime's own rules and their
// table are in runtime/framework_gate.hpp.
struct RuntimeFacts {
  const char* name;
  // Its worker threads run on after a call returns, for longer than any clock can tell on a loaded machine:
  // the name (at most 15 bytes) its calls give the threads they start, nullptr where none run on. A fork
  // holds its calls at the door and looks at the threads of that name (process/gate.hpp).
  const char* workers_named;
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
    bool workers_busy = false;  // with `workers_named`: its threads were not seen idle before the fork
  };
  const BeforeFork& before_fork_state() const { return before_fork_; }
  unsigned adapted_in = 0;  // the fork count of the process where adapt_in_child last ran (its rule's)

 private:
  friend class FrameworkGate;
  enum Teardown { kRunning, kTearingDown, kTornDown };

  int slot_ = -1;  // index in the gate's list, given at install
  const RuntimeFacts facts_;
  std::atomic<long> in_flight_{0}, at_door_{0};      // calls in flight; calls held at the door (by a fork)
  std::atomic<bool> loaded_{false}, called_{false};  // in this process
  // A call of another thread was in flight as the door closed before a fork, or went in past the door.
  std::atomic<bool> busy_at_door_{false};
  std::atomic<int> teardown_{kRunning};
  bool step_registered_ = false;  // around_teardown ran (with the GIL)
  BeforeFork before_fork_;
};

namespace runtimes {
// The package's own entry points and native work: never refused in a child.
inline FrameworkRuntime own{{"Ostrel's own work", nullptr, false, false, nullptr}};
}  // namespace runtimes

}  // namespace ostrel
