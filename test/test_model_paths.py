"""Model paths as users and the operating system give them: files that are not regular (a FIFO blocks
whoever opens it), paths with undecodable bytes (as os.listdir returns them), bytes paths and path
objects (asked for their name once per load), on the load road of every back-end."""
import os
import pickle
import shutil
import tempfile
import threading
import time

import numpy as np
import pytest
from onnx import TensorProto, helper

import ostrel
from ostrel.common import exceptions as exc


@pytest.fixture(scope="module")
def onnx_bytes():
    """A one-node model, made with onnx's own helpers and a dynamic batch axis."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "relu", [x], [y])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.fixture
def fifo(tmp_path):
    def make(name):
        path = tmp_path / name
        os.mkfifo(path)
        return str(path)
    return make


def call_with_deadline(fn, fifo_path, seconds=1.0):
    """fn() on a thread; returns {"error": its exception} or {"result": None}. When fn is still blocked
    after `seconds`, the FIFO is opened for writing to release it (so the test process never hangs) and
    the test fails."""
    outcome = {}

    def run():
        try:
            fn()
            outcome["result"] = None
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            outcome["error"] = e

    t = threading.Thread(target=run, daemon=True)
    started = time.monotonic()
    t.start()
    t.join(seconds)
    if t.is_alive():
        took = time.monotonic() - started
        os.close(os.open(fifo_path, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail(f"a call on a FIFO blocked for {took:.1f} s")
    return outcome


@pytest.mark.parametrize("name, framework", [
    ("m.onnx", "onnx"), ("m.xml", "openvino"), ("m.pkl", "openvino"), ("m.zip", "openvino"), ("m.pkl", "trt"),
])
def test_a_fifo_named_like_a_model_is_refused_at_once(fifo, name, framework):
    path = fifo(name)
    outcome = call_with_deadline(lambda: ostrel.load(path, framework_type=framework), path)
    assert isinstance(outcome.get("error"), exc.OstrelError), outcome
    assert "not a regular file" in str(outcome["error"]) and isinstance(outcome["error"].__cause__, OSError)


CONSTRUCTED = {  # back-end module, class, file name
    "onnx": ("onnx_inferencer", "OnnxInferencer", "m.onnx"),
    "openvino_xml": ("openvino_inferencer", "OpenVinoInferencer", "m.xml"),
    "openvino_pkl": ("openvino_inferencer", "OpenVinoInferencer", "m.pkl"),
    "openvino_zip": ("openvino_inferencer", "OpenVinoInferencer", "m.zip"),
    "torchscript": ("torchscript_inferencer", "TorchScriptInferencer", "m.pt"),
    "tflite": ("tflite_inferencer", "TFLiteInferencer", "m.tflite"),
    "keras": ("keras_inferencer", "KerasInferencer", "m.keras"),
}


@pytest.mark.parametrize("construct", CONSTRUCTED)
def test_back_ends_constructed_directly_refuse_a_fifo_too(fifo, construct):
    import importlib
    module, name, file_name = CONSTRUCTED[construct]
    cls = getattr(importlib.import_module(f"ostrel.frameworks.{module}"), name)
    path = fifo(file_name)
    outcome = call_with_deadline(lambda: cls(path), path)
    error, chain = outcome.get("error"), ""
    while error is not None:
        chain, error = chain + repr(error), error.__cause__ or error.__context__
    assert "not a regular file" in chain.lower(), outcome


# ---- every path form on every back-end ------------------------------------------------------------------

class PathLike:
    """A minimal os.PathLike: __fspath__ alone, counting its calls. Given `then`, it names `first` on its
    first call only and `then` on every later one."""

    def __init__(self, first, then=None):
        self.first, self.then, self.calls = first, then, 0

    def __fspath__(self):
        self.calls += 1
        return self.first if self.calls == 1 or self.then is None else self.then


def path_form(form, plain, odd, fifo):
    """The path a caller gives: `plain` is the text of a UTF-8 name, `odd` the bytes of a name that is not
    UTF-8, `fifo` a FIFO's name. The late path object names the model first and the FIFO after: a load
    that asks twice checks one file and hands the framework another."""
    import pathlib
    return {"str": lambda: plain, "bytes": lambda: odd, "Path": lambda: pathlib.Path(plain),
            "PathLike-str": lambda: PathLike(plain), "PathLike-bytes": lambda: PathLike(odd),
            "PathLike-late-FIFO": lambda: PathLike(plain, fifo)}[form]()


def check_loaded(model, given, form, keeps_path):
    stored = model._LoadedModel__inferencer.checkpoint_file
    if isinstance(given, PathLike):
        assert given.calls == 1, f"__fspath__ called {given.calls} times"
    if keeps_path and form != "bytes":  # load takes bytes as their text
        assert stored is given, stored


def _source_of(*functions):
    """The source of these helpers, for the children that load TensorRT engines."""
    import inspect
    return "\n\n".join(inspect.getsource(f) for f in functions)


# back-end: framework, the sample files (the model first, then those read beside it), whether the
# inferencer keeps the caller's path (a SavedModel archive is replaced by its unpacked folder), whether
# the model size is that of the files copied (torch counts the module in memory).
PATH_FORM_BACK_ENDS = {
    "onnx": ("onnx", ["return_model_input.onnx"], True, True),
    "openvino-xml": ("openvino", ["openvino/convnet_batch_1.xml", "openvino/convnet_batch_1.bin"], True, True),
    "openvino-pkl": ("openvino", ["resnet50_batchsize_1_mac_i5_openvino.pkl"], True, True),
    "openvino-zip": ("openvino", ["openvino/in_subfolder.zip"], True, True),
    "pytorch": ("pytorch", ["resnet18.pt"], True, False),
    "torchscript": ("torchscript", ["mobilenet_v2.pth"], True, False),
    "tf2-folder": ("tf2", ["mobilenet_v2.zip"], True, True),  # unpacked into a folder first
    "tf2-zip": ("tf2", ["mobilenet_v2.zip"], False, False),
    "tf2-tar.gz": ("tf2", ["mobilenet_v2.tar.gz"], False, False),
    "keras": ("keras", ["mobilenetv2.keras.h5"], True, True),
    "tflite": ("tflite", ["mobilenet_v2_1.0_224.tflite"], True, True),
    "coreml": ("coreml", ["mobilenet_v2_bs1_fp32.mlmodel"], True, True),
    "trt": ("trt", ["trt/dynamic_batch.pkl"], True, False),
}
FRAMEWORK_MODULES = {"onnx": "onnx_inferencer", "openvino": "openvino_inferencer", "pytorch": "pytorch_inferencer",
                     "torchscript": "torchscript_inferencer", "tf2": "tensorflow_inferencer",
                     "keras": "keras_inferencer", "tflite": "tflite_inferencer", "coreml": "coreml_inferencer"}
GPU_STAND_INS = [os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "platform", name)
                 for name in ("tensorrt", "pycuda", "GPUtil")]


def _model_copies(samples, tmp_path, back_end):
    """The back-end's sample copied into a UTF-8 folder and into one whose name is not UTF-8; returns the
    model's name in each (text and bytes) and a FIFO's name."""
    files = PATH_FORM_BACK_ENDS[back_end][1]
    names = []
    for folder in (os.fsencode(str(tmp_path / "plain")), os.fsencode(str(tmp_path)) + b"/odd\xff"):
        os.mkdir(folder)
        for f in files:
            shutil.copyfile(samples / f, folder + b"/" + os.path.basename(f).encode())
        model = folder + b"/" + os.path.basename(files[0]).encode()
        if back_end == "tf2-folder":
            shutil.unpack_archive(os.fsdecode(model), os.fsdecode(folder + b"/unpacked"))
            os.remove(model)
            model = folder + b"/unpacked/mobilenet_v2"
        names.append(model)
    os.mkfifo(tmp_path / "late.fifo")
    return os.fsdecode(names[0]), names[1], str(tmp_path / "late.fifo")


@pytest.mark.parametrize("form", ["str", "bytes", "Path", "PathLike-str", "PathLike-bytes", "PathLike-late-FIFO"])
@pytest.mark.parametrize("back_end", PATH_FORM_BACK_ENDS)
def test_every_back_end_loads_every_path_form(samples, tmp_path, tmp_tempdir, run_python, back_end, form):
    """Text, bytes (here not UTF-8), pathlib.Path and minimal path objects returning text or bytes load on
    every back-end; a path object is asked for its name once per load, and that name is what the framework
    opens, so a path object naming a FIFO after its first answer loads the model and never blocks."""
    framework, _, keeps_path, sized = PATH_FORM_BACK_ENDS[back_end]
    plain, odd, fifo = _model_copies(samples, tmp_path, back_end)
    if framework == "trt":  # the engine runs over the platform stand-ins, in a child that ends itself
        run_python(_source_of(PathLike, path_form, check_loaded) + f"""
import ostrel
given = path_form({form!r}, {plain!r}, {odd!r}, {fifo!r})
check_loaded(ostrel.load(given, framework_type="trt"), given, {form!r}, True)
""", env={"PYTHONPATH": os.pathsep.join(GPU_STAND_INS)}, timeout=120)
        return
    import importlib
    importlib.import_module(f"ostrel.frameworks.{FRAMEWORK_MODULES[framework]}")  # the deadline is the load's
    given = path_form(form, plain, odd, fifo)
    loaded = {}
    outcome = call_with_deadline(lambda: loaded.setdefault("model", ostrel.load(given, framework_type=framework)),
                                 fifo, seconds=60.0)
    assert "error" not in outcome, outcome
    check_loaded(loaded["model"], given, form, keeps_path)
    if sized and form != "PathLike-late-FIFO":  # the model's files, found from the path given (an IR's ".bin")
        root = plain if os.path.isdir(plain) else os.path.dirname(plain)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)
        assert loaded["model"]._LoadedModel__inferencer._get_model_size() == pytest.approx(size / 2**20)


def test_path_objects_are_asked_once_per_load_on_threads_beside_failures_and_from_inside_a_load(tmp_path,
                                                                                                onnx_bytes):
    """Each load binds its own path object on its own thread: loads side by side (every other one detecting
    the framework), one whose path object fails, and a load made from inside another's __fspath__ each ask
    their object once."""
    model = tmp_path / "m.onnx"
    model.write_bytes(onnx_bytes)

    class Failing:
        def __fspath__(self):
            raise RuntimeError("no name today")

    class LoadsFirst(PathLike):  # asks for another model while it is asked for its own name
        def __fspath__(self):
            self.inner = PathLike(str(model))
            ostrel.load(self.inner, framework_type="onnx", logging_verbosity="ERROR")
            return super().__fspath__()

    outcomes = {}

    def loads(key, make, times=5):
        try:
            for i in range(times):
                given = make()
                ostrel.load(given, framework_type=None if i % 2 else "onnx", logging_verbosity="ERROR")
                assert given.calls == 1 and getattr(given, "inner", given).calls == 1
            outcomes[key] = "loaded"
        except Exception as e:  # noqa: BLE001 - handed back to the test
            outcomes[key] = e

    makers = {"plain": lambda: PathLike(str(model)), "failing": Failing,
              "nested": lambda: LoadsFirst(str(model), str(tmp_path / "elsewhere.onnx"))}
    threads = [threading.Thread(target=loads, args=(f"{key}{i}", make)) for key, make in makers.items()
               for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    for key, outcome in outcomes.items():
        if key.startswith("failing"):
            assert isinstance(outcome, RuntimeError) and str(outcome) == "no name today", outcome
        else:
            assert outcome == "loaded", (key, outcome)


CLASS_NAMES = {"onnx": "OnnxInferencer", "openvino": "OpenVinoInferencer", "pytorch": "PytorchInferencer",
               "torchscript": "TorchScriptInferencer", "tf2": "TF2Inferencer", "keras": "KerasInferencer",
               "tflite": "TFLiteInferencer", "coreml": "CoreMLInferencer"}


@pytest.mark.parametrize("back_end", [b for b in PATH_FORM_BACK_ENDS if b != "trt"])
def test_a_constructor_asks_a_path_object_once_and_its_hooks_get_the_object(samples, tmp_path, tmp_tempdir,
                                                                             back_end):
    """Constructed directly, a back-end asks the late path object for its name once, loads the model it
    named first, and its loading hooks (a subclass's included) are given the caller's object."""
    import importlib
    framework = PATH_FORM_BACK_ENDS[back_end][0]
    plain, _, fifo = _model_copies(samples, tmp_path, back_end)
    cls = getattr(importlib.import_module(f"ostrel.frameworks.{FRAMEWORK_MODULES[framework]}"), CLASS_NAMES[framework])
    seen = []

    def _load_model(self):
        seen.append(self._checkpoint_file)
        super(recording, self)._load_model()

    def load_torch_model(self, checkpoint_file):
        seen.append(checkpoint_file)
        return super(recording, self).load_torch_model(checkpoint_file)

    hooks = {"_load_model": _load_model}
    if hasattr(cls, "load_torch_model"):
        hooks["load_torch_model"] = load_torch_model
    recording = type("Recording" + cls.__name__, (cls,), hooks)
    given = PathLike(plain, fifo)
    made = {}
    outcome = call_with_deadline(lambda: made.setdefault("inferencer", recording(given)), fifo, seconds=60.0)
    assert "error" not in outcome, outcome
    assert given.calls == 1 and seen and all(s is given for s in seen), (given.calls, seen)


@pytest.mark.parametrize("form", ["str", "bytes", "Path", "PathLike-str", "PathLike-bytes"])
def test_paths_outside_a_load_take_every_form(tmp_path, tmp_tempdir, onnx_bytes, capsys, form):
    """Detection, archive extraction and the tool's log and CSV encode a path as a load does: text (here
    holding undecodable bytes), bytes that are not UTF-8, pathlib.Path, and path objects returning either,
    each asked for its name once per call."""
    import zipfile
    from ostrel.common.data_interface.files_data_interface import FilesDataInterface
    from ostrel.common.framework_detection import FrameworkDetector
    from tests.ostrel_tool.ostrel_tool_logger import ToolLogger
    folder = os.fsencode(str(tmp_path)) + b"/odd\xff"
    os.mkdir(folder)

    def given(leaf):
        raw = folder + b"/" + leaf
        return path_form(form, os.fsdecode(raw), raw, None)

    def asked_once(path):
        assert not isinstance(path, PathLike) or path.calls == 1, path.calls

    with open(folder + b"/m.onnx", "wb") as f:
        f.write(onnx_bytes)
    model = given(b"m.onnx")
    assert FrameworkDetector.detect_framework(model) == "onnx"
    asked_once(model)
    with zipfile.ZipFile(os.fsdecode(folder + b"/m.zip"), "w") as z:
        z.writestr("m/saved_model.pb", b"pb")
    archive = given(b"m.zip")
    assert os.listdir(FilesDataInterface.extract_and_ensure_folder_structure(archive)) == ["saved_model.pb"]
    asked_once(archive)
    logger = ToolLogger(given(b"log.txt"), given(b"results.csv"))
    logger.log_benchmark_success({"Batch Size": 1, "Model": "m.onnx"})
    del logger
    with open(folder + b"/results.csv", "rb") as f:
        assert f.read().splitlines()[1:] == [b"1,m.onnx"]
    assert os.path.getsize(folder + b"/log.txt") > 0


def test_a_load_vouches_for_its_model_file_only_while_it_runs(tmp_path, onnx_bytes):
    """A later construction with the same path looks at the file again."""
    from ostrel.frameworks.onnx_inferencer import OnnxInferencer
    path = str(tmp_path / "m.onnx")
    with open(path, "wb") as f:
        f.write(onnx_bytes)
    ostrel.load(path, framework_type="onnx", logging_verbosity="WARNING")
    os.remove(path)
    os.mkfifo(path)
    outcome = call_with_deadline(lambda: OnnxInferencer(path), path)
    error, chain = outcome.get("error"), ""
    while error is not None:
        chain, error = chain + repr(error), error.__cause__ or error.__context__
    assert "not a regular file" in chain.lower(), outcome


def test_undecodable_and_bytes_paths_load(tmp_path, onnx_bytes):
    raw = os.fsencode(str(tmp_path)) + b"/m\xff.onnx"
    with open(raw, "wb") as f:
        f.write(onnx_bytes)
    given = os.fsdecode(raw)  # what os.listdir gives for such a name
    assert os.listdir(tmp_path) == [os.path.basename(given)]
    x = np.array([[-1.0, 2.0, -3.0]], np.float32)
    for path, framework in ((given, None), (given, "onnx"), (raw, "onnx"), (raw, None)):
        model = ostrel.load(path, framework_type=framework)
        assert np.array_equal(model.predict(x)[0], np.maximum(x, 0)), (path, framework)


@pytest.mark.parametrize("name", [b"m\xff.onnx", b"m\xff.pkl", b"m\xff.zip", b"m\xff.xml", b"m\xff.tar.gz"])
def test_a_missing_undecodable_path_is_an_ostrel_error(tmp_path, name):
    given = os.fsdecode(os.fsencode(str(tmp_path)) + b"/" + name)
    framework = {b".onnx": "onnx", b".pkl": "openvino", b".zip": "openvino", b".xml": "openvino",
                 b".gz": "tensorflow"}[os.path.splitext(name)[1]]
    with pytest.raises(exc.OstrelError):
        ostrel.load(given, framework_type=framework)


@pytest.mark.parametrize("name, framework", [(b"m\xff.pkl", "openvino"), (b"m\xff.xml", "openvino")])
def test_undecodable_openvino_paths_fail_as_ostrel_errors_with_their_cause(tmp_path, name, framework):
    raw = os.fsencode(str(tmp_path)) + b"/" + name
    with open(raw, "wb") as f:
        if name.endswith(b".pkl"):
            for record in (b"<net/>", b"weights"):
                pickle.dump(record, f)
        else:
            f.write(b"<net/>")
    with pytest.raises(exc.OstrelError) as e:  # a bare UnicodeError is the fault this guards against
        ostrel.load(os.fsdecode(raw), framework_type=framework)
    assert e.value.__cause__ is not None or e.value.__context__ is not None


# ---- files beside a model, and folders that hold it ----------------------------------------------------

def run_child(code, env=None, timeout=120):
    """A snippet in a fresh interpreter that is ended after `timeout` seconds (a hanging load fails the
    test, never the run); returns its standard output."""
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, **(env or {})), capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


TIMED_LOAD = """
import sys, time
import ostrel, {module}
from ostrel.common import exceptions as exc
started = time.monotonic()
try:
    ostrel.load(sys.argv[1] if len(sys.argv) > 1 else {path!r}, framework_type={framework!r})
    print("loaded")
except exc.OstrelError as e:
    took, chain = time.monotonic() - started, ""
    while e is not None:
        chain, e = chain + repr(e), e.__cause__ or e.__context__
    print("refused", took, "not a regular file" in chain.lower())
"""


def _fifo_as_weights(samples, folder):
    shutil.copyfile(samples / "openvino" / "convnet_batch_1.xml", folder / "m.xml")
    os.mkfifo(folder / "m.bin")
    return folder / "m.xml", "openvino", "ostrel.frameworks.openvino_inferencer"


def _fifo_as_saved_model(samples, folder):
    (folder / "saved" / "variables").mkdir(parents=True)
    os.mkfifo(folder / "saved" / "saved_model.pb")
    return folder / "saved", "tf2", "ostrel.frameworks.tensorflow_inferencer"


def _fifo_as_external_data(samples, folder):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    weights = numpy_helper.from_array(np.ones((4, 4), np.float32), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "mm",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [weights])
    onnx.save_model(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(folder / "m.onnx"),
                    save_as_external_data=True, location="m.weights", size_threshold=0)
    os.remove(folder / "m.weights")
    os.mkfifo(folder / "m.weights")
    return folder / "m.onnx", "onnx", "ostrel.frameworks.onnx_inferencer"


@pytest.mark.parametrize("make", [_fifo_as_weights, _fifo_as_saved_model, _fifo_as_external_data],
                         ids=["ir-weights", "saved_model.pb", "onnx-external-data"])
def test_a_fifo_read_along_with_the_model_is_refused_at_once(samples, tmp_path, make):
    path, framework, module = make(samples, tmp_path)
    out = run_child(TIMED_LOAD.format(module=module, path=str(path), framework=framework)).splitlines()[-1].split()
    assert out[0] == "refused" and float(out[1]) < 1.0 and out[2] == "True", out


# ---- undecodable folder names --------------------------------------------------------------------------

NEEDED = ("mobilenet_v2_1.0_224.tflite", "mobilenet_v2.pth", "resnet18.pt", "openvino/convnet_batch_1.xml",
          "openvino/convnet_batch_1.bin") + tuple(f for _, files, *_ in PATH_FORM_BACK_ENDS.values() for f in files)


def _packed_ir(samples, tmp_path):
    from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files
    for suffix in (".xml", ".bin"):
        shutil.copyfile(samples / "openvino" / f"convnet_batch_1{suffix}", tmp_path / f"net{suffix}")
    return pickle_openvino_checkpoint_files(str(tmp_path / "net.xml"))


@pytest.mark.parametrize("framework, files", [
    ("tflite", {"mobilenet_v2_1.0_224.tflite": "m.tflite"}),
    ("torchscript", {"mobilenet_v2.pth": "m.pth"}),
    ("pytorch", {"resnet18.pt": "m.pt"}),
    ("openvino", {"openvino/convnet_batch_1.xml": "m.xml", "openvino/convnet_batch_1.bin": "m.bin"}),
    ("openvino", {"packed": "m.pkl"}),
], ids=["tflite", "torchscript", "pytorch-package", "openvino-xml", "openvino-pkl"])
def test_models_under_an_undecodable_folder_load_and_predict(samples, tmp_path, monkeypatch, framework, files):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    odd = os.fsencode(str(tmp_path)) + b"/odd\xff"
    os.mkdir(odd)
    plain = tmp_path / "plain"
    plain.mkdir()
    for source, name in files.items():
        source = _packed_ir(samples, tmp_path) if source == "packed" else samples / source
        shutil.copyfile(source, odd + b"/" + name.encode())
        shutil.copyfile(source, plain / name)
    model_name = next(iter(files.values()))
    reference = ostrel.load(str(plain / model_name), framework_type=framework)
    dims = reference.input_dims[0] if reference.input_dims else (3, 224, 224)  # torch files keep no shapes
    x = np.random.default_rng(0).random((1, *dims), dtype=np.float32)
    for given in (os.fsdecode(odd + b"/" + model_name.encode()), odd + b"/" + model_name.encode()):
        model = ostrel.load(given, framework_type=framework)
        assert model.input_dims == reference.input_dims
        np.testing.assert_allclose(np.asarray(model.predict(x)[0]), np.asarray(reference.predict(x)[0]), rtol=1e-6)
        del model
    assert sorted(os.listdir(odd)) == sorted(n.encode() for n in files.values())  # nothing left beside them
    assert os.listdir(scratch) == []  # no link folder, no unpack folder
