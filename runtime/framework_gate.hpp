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
// at the fork (a call in flight in another thread or the forking one; with `settle_ms`, as the gate says).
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
                             : when == kBusy && (before.busy || before.inside_call);
  }
  static void apply(const ForkRule& rule, FrameworkRuntime& runtime, py::handle self);
};

inline void ForkRule::apply(const ForkRule& rule, FrameworkRuntime& runtime, py::handle self) {
  const bool old = FrameworkGate::inherited(self);
  const When when = old ? rule.refuse_inherited : rule.refuse_fresh;
  const std::string name = runtime.name(),
                    spawn =
                        "start child processes with multiprocessing's \"spawn\" or \"forkserver\" method.";
  const std::string state = " state does not survive that: in a child made by fork, " +
                            std::string(old ? "a model loaded before the fork can hang or fail. Fork "
                                            : "a new model hangs when it loads. Fork ");
  const std::string load_here =
      old && !reached(runtime, rule.refuse_fresh) ? ", load the model in this process" : "";
  const bool lingers = runtime.settle_ms() > 0;
  const FrameworkRuntime::BeforeFork& before = runtime.before_fork_state();
  if (when == kBusy && before.inside_call && !before.busy)
    raise(PyExc_RuntimeError, "This process was forked from inside a call of " + name +
                                  " (by code that call ran), and " + name + "'s" + state + "outside " + name +
                                  " calls" + load_here + ", or " + spawn);
  if (when == kBusy && reached(runtime, when))
    raise(
        PyExc_RuntimeError,
        name + " was running a call in another thread when this process was forked" +
            (lingers ? ", or had run one in a thread still running (its worker threads may be at it)" : "") +
            ", and its" + state + "while no " + name + " call runs in other threads" +
            (lingers ? " and the threads that called it have ended" : "") + load_here + ", or " + spawn);
  if (reached(runtime, when))
    raise(PyExc_RuntimeError,
          (old ? "This model was loaded before this process was forked, and " + name +
                     " does not work in a child made by fork (its threads and their state stay in the parent "
                     "process)."
               : name + "'s runtime was started before this process was forked, and it hangs in a child made "
                        "by fork.") +
              " Fork before the first " + name + " model is loaded, or " + spawn);
  if (runtime.adapt_in_child != nullptr && runtime.adapted_in != FrameworkGate::forks() &&
      reached(runtime, rule.adapt)) {
    runtime.adapted_in = FrameworkGate::forks();
    runtime.adapt_in_child();
  }
}

// The runtimes and their facts (the README's fork table says the same), measured with each alone: ONNX
// Runtime's inherited session can hang when a call was in flight at the fork, and its static destructors
// in a child once it was used; OpenVINO hangs when forked shortly after a call or beside threads that call
// it with gaps, and its static destructors fail in a child; LiteRT answers in every state; PyTorch hangs
// once the parent ran a parallel region, unless the child runs one intra-op thread; TensorFlow hangs at
// the first call once the parent loaded a model, and its first import, finishing once the exit's last step
// began, loses h5py's exit handler (HDF5's C exit code then crashes); CUDA and Core ML survive no fork.
namespace runtimes {
using F = ForkRule;
inline constexpr ForkRule kOnnx{F::kBusy, F::kNever, F::kNever}, kOpenvino{F::kBusy, F::kBusy, F::kNever},
    kLitert{F::kBusy, F::kNever, F::kNever}, kTorch{F::kNever, F::kNever, F::kCalled},
    kAfterLoad{F::kLoaded, F::kLoaded, F::kNever};
inline FrameworkRuntime onnx{{"ONNX Runtime", 0, true, false, &F::in_child<kOnnx>}};
inline FrameworkRuntime openvino{{"OpenVINO", 20, true, false, &F::in_child<kOpenvino>}};
inline FrameworkRuntime litert{{"LiteRT", 0, false, false, &F::in_child<kLitert>}};
inline FrameworkRuntime torch{{"PyTorch", 0, false, false, &F::in_child<kTorch>}};
inline FrameworkRuntime tensorflow{{"TensorFlow", 0, false, true, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime tensorrt{{"TensorRT", 0, true, false, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime coreml{{"Core ML", 0, false, false, &F::in_child<kAfterLoad>}};
inline FrameworkRuntime* const all[] = {&onnx, &openvino, &litert, &torch, &tensorflow, &tensorrt, &coreml};
}  // namespace runtimes

// The gate of this extension module, with every runtime above.
inline void install_gate() { FrameworkGate::install(runtimes::all); }

}  // namespace ostrel
