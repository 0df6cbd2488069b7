// The runtimes the gate (process/gate.hpp) counts, their facts and their rules in a child made by fork,
// measured with each framework alone. docs/architecture.md gives the measurements behind each.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/errors.hpp"
#include "process/gate.hpp"

namespace ostrel {

namespace py = pybind11;

// What a runtime does in a child made by fork: each `When` names the first state of the parent in which the
// child is refused (or adapted): never, once the runtime was loaded, once it ran calls, or when it was busy
// at the fork (a call in flight in another thread or the forking one; with `workers_named`, also its
// worker threads not seen idle, as the gate says).
struct ForkRule {
  enum When { kNever, kLoaded, kCalled, kBusy };
  When refuse_inherited;  // a call on a handle made before the fork
  When refuse_fresh;      // a load in the child, and the calls of a handle made there
  When adapt;             // the runtime's `adapt_in_child` runs once in the child before its first use

  // Before a call or load of `self` in a child (with the GIL): raises where `rule` refuses it, adapts the
  // runtime where it must.
  template <const ForkRule& rule>
  static void in_child(FrameworkRuntime& runtime, py::handle self) {
    apply(rule, runtime, self);
  }

 private:
  static bool reached(const FrameworkRuntime& runtime, When when) {
    const FrameworkRuntime::BeforeFork& before = runtime.before_fork_state();
    return when == kLoaded   ? before.loaded || before.called
           : when == kCalled ? before.called
                             : when == kBusy && (before.busy || before.inside_call || before.workers_busy);
  }
  static void apply(const ForkRule& rule, FrameworkRuntime& runtime, py::handle self);
  static std::string busy_refusal(const FrameworkRuntime& runtime, bool old, const std::string& load_here);
  static std::string used_refusal(const FrameworkRuntime& runtime, bool old);
  static constexpr const char* kSpawn =
      "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method.";
};

inline void ForkRule::apply(const ForkRule& rule, FrameworkRuntime& runtime, py::handle self) {
  const bool old = FrameworkGate::inherited(self);
  const When when = old ? rule.refuse_inherited : rule.refuse_fresh;
  if (reached(runtime, when)) {
    const std::string load_here =
        old && !reached(runtime, rule.refuse_fresh) ? ", load the model in this process" : "";
    raise(PyExc_RuntimeError,
          when == kBusy ? busy_refusal(runtime, old, load_here) : used_refusal(runtime, old));
  }
  if (runtime.adapt_in_child != nullptr && runtime.adapted_in != FrameworkGate::forks() &&
      reached(runtime, rule.adapt)) {
    runtime.adapted_in = FrameworkGate::forks();
    runtime.adapt_in_child();
  }
}

inline std::string ForkRule::busy_refusal(const FrameworkRuntime& runtime, bool old,
                                          const std::string& load_here) {
  // Why a child of a busy parent is refused: the fork came from inside a call, a call of another thread
  // was in flight, or the runtime's worker threads were not seen idle.
  const std::string name = runtime.name(), way_out = load_here + ", or " + kSpawn;
  const std::string state = " state does not survive that: in a child made by fork, " +
                            std::string(old ? "a model loaded before the fork can hang or fail. Fork "
                                            : "a new model hangs when it loads. Fork ");
  const FrameworkRuntime::BeforeFork& before = runtime.before_fork_state();
  if (before.inside_call && !before.busy)
    return "This process was forked from inside a call of " + name + " (by code that call ran), and " + name +
           "'s" + state + "outside " + name + " calls" + way_out;
  if (before.busy)
    return name + " was running a call in another thread when this process was forked, and its" + state +
           "while no " + name + " call runs in other threads" + way_out;
  return name + "'s worker threads were not seen idle when this process was forked (the fork waited " +
         std::to_string(FrameworkGate::kIdleBoundSeconds) + " s for them to sleep), and its" + state +
         "while no " + name + " work runs in the process" + way_out;
}

inline std::string ForkRule::used_refusal(const FrameworkRuntime& runtime, bool old) {
  // Why a child of a parent that loaded or called the runtime is refused.
  const std::string name = runtime.name();
  return (old ? "This model was loaded before this process was forked, and " + name +
                    " does not work in a child made by fork (its threads and their state stay in the parent "
                    "process)."
              : name +
                    "'s runtime was started before this process was forked, and it hangs in a child made "
                    "by fork.") +
         " Fork before the first " + name + " model is loaded, or " + kSpawn;
}

// The runtimes and their facts (the README's fork table says the same), measured with each alone: ONNX
// Runtime's inherited session can hang when a call was in flight at the fork, and its static destructors
// in a child once it was used; OpenVINO hangs when forked while its worker threads are at work after any
// call, and its static destructors fail in a child; LiteRT answers in every state; PyTorch hangs
// once the parent ran a parallel region, unless the child runs one intra-op thread, and an inherited
// module's call hangs when another thread's call held one of its locks at the fork (its executor's, a
// weight's); TensorFlow hangs at
// the first call once the parent loaded a model, and its first import, finishing once the exit's last step
// began, loses h5py's exit handler (HDF5's C exit code then crashes); CUDA and Core ML survive no fork.
namespace runtimes {
using F = ForkRule;
inline constexpr ForkRule kOnnx{F::kBusy, F::kNever, F::kNever}, kOpenvino{F::kBusy, F::kBusy, F::kNever},
    kLitert{F::kBusy, F::kNever, F::kNever}, kTorch{F::kBusy, F::kNever, F::kCalled},
    kAfterLoad{F::kLoaded, F::kLoaded, F::kNever};
inline FrameworkRuntime onnx{{"ONNX Runtime", nullptr, true, false, &F::in_child<kOnnx>}};
inline FrameworkRuntime openvino{{"OpenVINO", "ostrel:OpenVINO", true, false, &F::in_child<kOpenvino>}};
inline FrameworkRuntime litert{{"LiteRT", nullptr, false, false, &F::in_child<kLitert>}};
inline FrameworkRuntime torch{{"PyTorch", nullptr, false, false, &F::in_child<kTorch>}};
inline FrameworkRuntime tensorflow{{"TensorFlow", nullptr, false, true, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime tensorrt{{"TensorRT", nullptr, true, false, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime coreml{{"Core ML", nullptr, false, false, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime* const all[] = {&onnx, &openvino, &litert, &torch, &tensorflow, &tensorrt, &coreml};
}  // namespace runtimes

// The gate of this extension module, with every runtime above.
inline void install_gate() { FrameworkGate::install(runtimes::all); }

}  // namespace ostrel
