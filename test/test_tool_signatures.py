"""Text signatures of the public callables: inspect.signature parses them and help() shows the defaults; and
the names of the functions made over C++."""
import os
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
STAND_INS = [REPO / "platform" / name for name in ("tensorrt", "pycuda", "GPUtil", "tamsor_infra")]
MODULES = ["tests.ostrel_tool." + m for m in ("ostrel_tool_parser", "ostrel_tool_benchmarker", "ostrel_tool_logger",
                                             "ostrel_tool_regressor", "ostrel_tool_plotter", "ostrel_tool_slacker")] + \
    ["tests.test_utils." + m for m in ("coco_utils", "downloads_helpers", "onnx_to_openvino", "onnx_to_trt")] + \
    ["ostrel.inference.config", "ostrel.frameworks.openvino_inferencer", "ostrel.frameworks.trt_inferencer"]

WALK = """
import importlib, inspect, pydoc
failures = []
for name in MODULES:
    m = importlib.import_module(name)
    for attr, obj in list(vars(m).items()):
        if attr.startswith("_"):
            continue
        found = []
        if inspect.isclass(obj) and obj.__module__ == name:
            found = [(attr + "." + a, v) for a, v in list(vars(obj).items())
                     if callable(v) and not inspect.isclass(v) and (not a.startswith("_") or a == "__init__")]
        elif callable(obj) and not inspect.isclass(obj) and getattr(obj, "__module__", None) == name:
            found = [(attr, obj)]
        for label, f in found:
            try:
                inspect.signature(f)
            except (TypeError, ValueError) as e:
                failures.append(f"{name}.{label}: {e}")
from tests.test_utils.onnx_to_trt import QuantizationLevel, build_trt_engine_from_onnx_ckpt
from ostrel.frameworks.openvino_inferencer import OpenVinoInferencer
from ostrel.common.enums.inference_hardware import InferenceHardware
assert inspect.signature(build_trt_engine_from_onnx_ckpt).parameters["quantization_level"].default \\
    is QuantizationLevel.FP32
assert inspect.signature(OpenVinoInferencer.__init__).parameters["inference_hardware"].default is InferenceHardware.CPU
from ostrel.frameworks.trt_inferencer import TRTInferencer
assert inspect.isfunction(TRTInferencer.__dict__["predict"]) and inspect.isfunction(TRTInferencer.__dict__["safe_predict"])
assert "quantization_level=<QuantizationLevel.FP32: 'FP32'>" in pydoc.render_doc(build_trt_engine_from_onnx_ckpt)
print("FAILURES:" + "\\n".join(failures))
"""


def test_every_public_callable_has_a_parsable_signature(run_python):
    r = run_python(f"MODULES = {MODULES!r}\n" + WALK, env={"PYTHONPATH": os.pathsep.join(map(str, STAND_INS))})
    assert r.stdout.split("FAILURES:")[-1].strip() == ""


SIGNATURES = """
import inspect
import tests.ostrel_tool.main as tool_main
from tests.ostrel_test_suite import OstrelTestSuiteRunner
from ostrel.common.utils import CPUTimer
from ostrel.inference.config import Config
for f in (tool_main.main, OstrelTestSuiteRunner.run, CPUTimer.start, CPUTimer.stop, Config.gpu_present.fget):
    print("SIGNATURE", f.__name__, inspect.signature(f))
"""


def test_entry_points_timer_and_config_have_text_signatures(run_python):
    r = run_python(SIGNATURES)
    lines = [line.split(" ", 2)[1:] for line in r.stdout.splitlines() if line.startswith("SIGNATURE ")]
    # Names after *args are keyword-only: the runner's all_suites follows the suite names.
    assert lines == [["main", "()"], ["run", "(self, *args, all_suites=False)"], ["start", "(self)"],
                     ["stop", "(self)"], ["gpu_present", "(self)"]]


# The modules of both packages whose classes and functions are walked for their names.
SERVED = ["ostrel." + m for m in (
    "common.abstractions.schema", "common.data_classes.inferencer_benchmark_result",
    "common.data_classes.tensor_metadata", "common.data_interface.files_data_interface",
    "common.enums.benchmark_mode", "common.enums.framework_type", "common.enums.inference_hardware",
    "common.exceptions", "common.framework_detection", "common.logger_factory", "common.utils",
    "frameworks.base_inferencer", "frameworks.coreml_inferencer",
    "frameworks.engines.engine_utils.openvino_checkpoint", "frameworks.engines.torch_inference_engine",
    "frameworks.engines.trt_engine", "frameworks.keras_inferencer", "frameworks.onnx_inferencer",
    "frameworks.openvino_inferencer", "frameworks.pytorch_inferencer", "frameworks.tensorflow_inferencer",
    "frameworks.tflite_inferencer", "frameworks.torchscript_inferencer", "frameworks.trt_inferencer",
    "inference.config", "inference.inferencer_factory", "inference.ostrel_manager", "version")]
SERVED += ["tests." + m for m in (
    "e2e_tests.test_ostrel_manager", "installation_tests.run_tests_in_venv",
    "installation_tests.test_ostrel_installation", "ostrel_installation_test_suite",
    "ostrel_openvino_test_suite", "ostrel_test_suite", "ostrel_tool.main",
    "ostrel_tool.ostrel_tool_benchmarker", "ostrel_tool.ostrel_tool_logger", "ostrel_tool.ostrel_tool_parser",
    "ostrel_tool.ostrel_tool_plotter", "ostrel_tool.ostrel_tool_regressor",
    "ostrel_tool.ostrel_tool_slacker", "test_utils.coco_utils", "test_utils.downloads_helpers",
    "test_utils.onnx_to_openvino", "test_utils.onnx_to_trt",
    "unit_tests.test_inferencers.test_abstract_inferencer",
    "unit_tests.test_inferencers.test_coreml_inferencer",
    "unit_tests.test_inferencers.test_keras_inferencer", "unit_tests.test_inferencers.test_onnx_inferencer",
    "unit_tests.test_inferencers.test_openvino_inferencer",
    "unit_tests.test_inferencers.test_pytorch_inferencer",
    "unit_tests.test_inferencers.test_tensorflow_inferencer",
    "unit_tests.test_inferencers.test_tflite_inferencer",
    "unit_tests.test_inferencers.test_torchscript_inferencer",
    "unit_tests.test_inferencers.test_trt_inferencer", "unit_tests.test_model_benchmarks_print")]

NAMES = """
import importlib, inspect

def accessors(v):
    if isinstance(v, property):
        return [f for f in (v.fget, v.fset, v.fdel) if f is not None]
    if isinstance(v, (staticmethod, classmethod)):
        return [v.__func__]
    if type(v).__name__ == "cached_property" and hasattr(v, "_method"):
        return [v._method]
    return [v] if callable(v) and not inspect.isclass(v) else []

def generated(f):  # a Python function made over C++: its code is compiled under its module's name
    return inspect.isfunction(f) and f.__code__.co_filename.startswith("<")

def pybind11_function(f):  # a bare pybind11 function is bound to its function record
    return type(getattr(f, "__self__", None)).__name__.startswith("pybind11_detail_function_record")

wrong, checked = [], 0
def check(f, written, qualname, module):
    global checked
    checked += 1
    got = (f.__name__, f.__qualname__, f.__module__, f.__code__.co_filename)
    want = (written, qualname, module, f"<{module}>")
    if got != want:
        wrong.append(f"{got} != {want}")

for name in SERVED:
    m = importlib.import_module(name)
    for attr, value in list(vars(m).items()):
        if generated(value) and "." not in value.__qualname__ and value.__code__.co_filename in ("<builtins>", f"<{name}>"):
            check(value, attr, attr, name)  # a module function (not a class member's alias)
        if not inspect.isclass(value) or value.__module__ != name or type(value).__name__ == "pybind11_type":
            continue  # pybind11 classes (native state) keep pybind11's methods
        mangled = "_" + value.__name__.lstrip("_") + "__"
        for stored, member in list(vars(value).items()):
            written = stored[len(mangled) - 2:] if stored.startswith(mangled) else stored
            for f in accessors(member):
                if generated(f):
                    check(f, written, f"{value.__qualname__}.{written}", name)
                elif pybind11_function(f):
                    wrong.append(f"{name}.{value.__qualname__}.{stored} is a pybind11 function")
print("CHECKED", checked)
print("WRONG:" + "\\n".join(wrong))
"""


def test_members_made_over_cpp_carry_their_class_and_module(run_python):
    """Methods, property accessors, class and static methods, cached properties, private (mangled) members
    and module functions made over C++ are named as a class statement or a def names them, and their
    code is compiled for their own module (tracebacks name it)."""
    r = run_python(f"SERVED = {SERVED!r}\n" + NAMES, env={"PYTHONPATH": os.pathsep.join(map(str, STAND_INS))})
    assert int(r.stdout.split("CHECKED ")[1].split()[0]) > 300
    assert r.stdout.split("WRONG:")[-1].strip() == ""
