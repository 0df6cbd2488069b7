"""ostrel.common.framework_detection as Python sees it, and a differential check against `strings | grep`.

The reference counts a marker shaped like a TFLite file identifier ("TFL" and a digit) only where a flat buffer
carries it, at bytes 4-7: found anywhere else, such four letters are chance. Files whose compressed or
encrypted bytes hold markers are checked against fixed answers instead (the pipeline cannot tell those bytes).
"""
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from ostrel import FrameworkType
from ostrel.common.exceptions import CheckpointFileDoesNotExistError
from ostrel.common.framework_detection import FrameworkDetector

NEEDED = ["manifest.json", "return_model_input.onnx", "openvino/convnet_batch_1.xml", "openvino/convnet_batch_1.bin"]

detect = FrameworkDetector.detect_framework


IDENTIFIER = re.compile(r"TFL[0-9]\Z")


def flat_buffer_identifier(model_path):
    """Bytes 4-7 of a file whose bytes 0-3 hold a flat buffer's root offset (aligned, inside the file)."""
    with open(model_path, "rb") as f:
        head = f.read(8)
    root = int.from_bytes(head[:4], "little")
    if len(head) == 8 and root % 4 == 0 and 8 <= root <= os.path.getsize(model_path) - 4:
        return head[4:].decode("latin-1")
    return None


def pipeline(model_path, require_all_strings=False, identifiers_anywhere=False):
    """The reference detection: per table entry, `strings FILE | grep PATTERN`, then a literal test per marker
    (a TFLite identifier counting only at bytes 4-7 of a flat buffer, unless `identifiers_anywhere`)."""
    identifier = flat_buffer_identifier(model_path)
    for framework, markers in FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING.items():
        strings = subprocess.Popen(["strings", model_path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        grep = subprocess.Popen(["grep", "\\|".join(markers)], stdin=strings.stdout, stdout=subprocess.PIPE)
        strings.stdout.close()
        output = grep.communicate()[0]
        strings.wait()
        if grep.returncode != 0:
            continue
        text = output.decode("utf-8")
        all_found = True
        for marker in markers:
            if marker not in text or (IDENTIFIER.match(marker) and marker != identifier
                                      and not identifiers_anywhere):
                all_found = False
                break
            if not require_all_strings:
                return framework
        if all_found:
            return framework
    return None


needs_strings = pytest.mark.skipif(not (shutil.which("strings") and shutil.which("grep")),
                                   reason="strings or grep missing")

# ---- what the caller sees ------------------------------------------------------------------------------


def test_detected_and_not_detected_lines(tmp_path, capsys):
    onnx = tmp_path / "model.onnx"
    onnx.write_bytes(b"\x08\x07\x12\x07pytorch\x1a\x03onnx.ai\x00axis\x00pads@")
    result = detect(str(onnx))
    assert result is FrameworkType.ONNX and result == "onnx"
    assert capsys.readouterr().out == f"Detected framework for {onnx}: FrameworkType.ONNX\n"

    plain = tmp_path / "weights.bin"
    plain.write_bytes(b"\x00\x01 nothing to see here \xff" * 10)
    assert detect(str(plain), require_all_strings=True) is None
    assert capsys.readouterr().out == f"Could not detect framework for  {plain}\n"


def test_missing_file_and_directory(tmp_path, capsys):
    missing = str(tmp_path / "nope.onnx")
    with pytest.raises(CheckpointFileDoesNotExistError) as info:
        detect(missing)
    assert str(info.value) == "The model file does not exist at " + missing
    assert capsys.readouterr().out == ""

    saved_model = tmp_path / "saved_model"
    saved_model.mkdir()
    (saved_model / "saved_model.pb").write_bytes(b"onnx.keras_version")  # a folder is not looked into
    assert detect(str(saved_model)) is None
    assert capsys.readouterr().out == f"Could not detect framework for  {saved_model}\n"


def test_no_process_is_started(tmp_path):
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace missing")
    trace = tmp_path / "trace"
    code = ("from ostrel.common.framework_detection import FrameworkDetector as D; "
            "print(D.detect_framework('/etc/hostname'))")
    env = dict(os.environ, HOME=str(tmp_path))
    r = subprocess.run([strace, "-f", "-qq", "-e", "trace=execve", "-o", str(trace), sys.executable, "-c", code],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    if r.returncode != 0 and "ptrace" in r.stderr:
        pytest.skip("strace cannot trace here: " + r.stderr.strip())
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("Could not detect framework for  /etc/hostname\nNone\n")
    calls = re.findall(r'execve\("([^"]*)"', trace.read_text())
    assert calls and calls[0] == sys.executable  # the trace works
    assert not [c for c in calls if os.path.basename(c) in ("strings", "grep")], calls


# ---- differential check against the pipeline ---------------------------------------------------------

RNG = np.random.default_rng(7)
NOISE = RNG.bytes(3 << 20)  # random bytes: about a third printable, many short runs
T = FrameworkType

# (name, content, expected with require_all_strings False, expected with True)
PLANTED = [
    ("empty", b"", None, None),
    ("trt-beats-onnx", b"onnx.\x00ptrt+\x00" + NOISE[:4096], T.TENSORRT, T.TENSORRT),
    ("onnx-first-marker", b"\xffonnx.\xff", T.ONNX, None),
    ("onnx-all", b"onnx.\x00value*\x00axis\x00kernel_shape@\x00strides@\x00pads@\x00dilations@", T.ONNX, T.ONNX),
    ("onnx-lookalikes", b"onnxX\x00valueee\x00axis\x00kernel_shape@\x00strides@\x00pads@\x00dilations@",
     None, None),
    ("onnx-later-markers-only", b"axis pads@ strides@", None, None),
    ("onnx-split-by-nul", b"onn\x00x.", None, None),
    ("onnx-split-by-newline", b"onnx\n.", None, None),
    ("onnx-amid-utf8", "\u00e9onnx.\u00e9".encode(), T.ONNX, None),
    ("onnx-with-tabs", b"\tonnx.\t", T.ONNX, None),
    ("openvino", b"<net><mapping><framework name='x'/></mapping>", T.OPENVINO, T.OPENVINO),
    ("openvino-framework-without-blank", b"<mapping>\x00<framework>", T.OPENVINO, None),
    ("openvino-second-only", b"<framework version=2>", None, None),
    ("keras-version-only", b"{\"keras_version\": \"3.0\"}", T.KERAS, None),
    ("keras-all", b"keras_version\x01input_layers", T.KERAS, T.KERAS),
    ("coreml", b"apple.coreml\x00com.source", T.COREML, T.COREML),
    ("tflite-tfl3-only", b"\x1c\x00\x00\x00TFL3\x00\x00", None, None),
    # The identifiers count only at bytes 4-7 of a flat buffer, so never both at once.
    ("tflite-all", b"TFL2\x00TFL3\x00Converted\x00serving_default", None, None),
    ("tflite-identifier", b"\x10\x00\x00\x00TFL2\x00\x00TFL3\x00Converted\x00serving_default", T.TFLITE, None),
    ("tflite-identifier-no-root", b"\x00\x00\x00\x00TFL2\x00\x00\x00\x00", None, None),
    ("tflite-identifier-root-past-end", b"\x10\x00\x00\x00TFL2\x00\x00\x00\x00", None, None),
    ("tflite-identifier-later", b"\x10\x00\x00\x00\x00TFL2\x00\x00\x00\x00\x00\x00", None, None),
    ("torchscript-code-only", b"archive/code/__torch__/m.py", T.TORCHSCRIPT, None),
    ("torchscript-all", b"__torch__\x00" + b"Z" * 40, T.TORCHSCRIPT, T.TORCHSCRIPT),
    ("torchscript-13-z", b"__torch__\x00" + b"Z" * 13, T.TORCHSCRIPT, None),
    ("three-char-runs", b"onn\x00x.\x00ptr\x00t+", None, None),
    ("marker-at-the-end", NOISE + b"\x00apple.coreml", T.COREML, None),
    ("marker-across-4k", b"\x00" * 4093 + b"ptrt+" + b"\x00" * 10, T.TENSORRT, T.TENSORRT),
    ("marker-in-a-long-line", b"a" * 200000 + b"keras_version" + b"b" * 200000, T.KERAS, None),
    ("noise", NOISE, None, None),
]


def _check(path, expected=None, framework=None):
    """The table's answer is the pipeline's; where the pipeline finds nothing, the structural check may only
    name the file's own framework (`framework`, when known)."""
    for require_all in (False, True):
        got = detect(path, require_all_strings=require_all)
        want = pipeline(path, require_all)
        if want is None and got is not None:
            assert got == framework, (path, require_all, got)
        else:
            assert got == want, (path, require_all, got, want)
        if expected is not None:
            assert got == expected[require_all], (path, require_all, got)


@needs_strings
def test_planted_markers_match_the_pipeline(tmp_path, capsys):
    for name, content, default, all_required in PLANTED:
        path = tmp_path / name
        path.write_bytes(content)
        _check(str(path), (default, all_required))
    # Real binaries: ELF files are scanned whole, like any other file (the extension holds the marker table).
    import ostrel

    for path in (ostrel.__file__, os.path.realpath(sys.executable), "/etc/hostname"):
        _check(path)


@needs_strings
def test_sample_models_match_the_pipeline(capsys, samples):
    root = str(samples)
    files = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names]
    files = [f for f in files if os.path.isfile(f)]
    assert files, f"no sample files under {root}"
    frameworks = {}
    manifest = os.path.join(root, "manifest.json")
    if os.path.isfile(manifest):
        with open(manifest) as f:
            for sample in json.load(f).get("samples", {}).values():
                frameworks[os.path.normpath(os.path.join(root, sample["path"]))] = sample["framework"]
    for path in sorted(files):
        _check(path, framework=frameworks.get(os.path.normpath(path)))


# ---- the table as the caller left it ---------------------------------------------------------------------

@pytest.fixture
def table():
    """The detection table, restored after the test whatever the test did to it."""
    original = FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING
    saved = {k: list(v) for k, v in original.items()}
    yield original
    original.clear()
    original.update(saved)
    FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING = original


def test_a_changed_table_changes_what_is_detected(table, tmp_path, capsys):
    path = tmp_path / "m.bin"
    path.write_bytes(b"\x00keras_version\x00onnx.\x00")
    assert detect(str(path)) is T.ONNX
    # Changed in place: the keras entry moves before onnx; then the original order again (same content as
    # before, so the compiled form of the first call answers again).
    keras = table.pop(T.KERAS)
    onnx = table.pop(T.ONNX)
    table[T.KERAS], table[T.ONNX] = keras, onnx
    assert detect(str(path)) is T.KERAS
    table[T.KERAS].insert(0, "keras_missing")
    assert detect(str(path)) is T.ONNX
    # Replaced by a new mapping.
    FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING = {T.TFLITE: ["s_ver"]}
    assert detect(str(path)) is T.TFLITE
    FrameworkDetector.FRAMEWORKS_TO_MAGIC_STRINGS_MAPPING = {}
    assert detect(str(path)) is None


@pytest.mark.parametrize("markers, error, text", [
    (["ab"], ValueError, "invalid marker 'ab': shorter than 4 characters"),
    (["on\\nx"], ValueError, "change the grep pattern"),
    ([b"onnx."], TypeError, "marker strings must be str, not bytes"),
])
def test_an_invalid_table_is_refused(table, tmp_path, markers, error, text):
    path = tmp_path / "m.bin"
    path.write_bytes(b"onnx.")
    table[T.ONNX] = markers
    with pytest.raises(error, match=re.escape(text)):
        detect(str(path))


# ---- paths and files that are not plain -------------------------------------------------------------------

def test_paths_as_bytes_and_undecodable_names(tmp_path, capsys):
    name = os.fsencode(str(tmp_path)) + b"/model-\xff.bin"
    with open(name, "wb") as f:
        f.write(b"\x00onnx.\x00")
    as_str = os.fsdecode(name)  # what os.listdir gives: a lone surrogate for the byte 0xff
    assert detect(name) is T.ONNX
    assert detect(as_str) is T.ONNX
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"Detected framework for {name}: FrameworkType.ONNX"
    assert out[1] == f"Detected framework for {tmp_path}/model-\\xff.bin: FrameworkType.ONNX"
    with pytest.raises(CheckpointFileDoesNotExistError, match=re.escape("model-\\xfe")):
        detect(as_str.replace("\udcff", "\udcfe"))


def test_non_regular_files_are_refused_before_reading(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: opening it for reading in the ordinary way would wait forever
    for path in (str(fifo), "/dev/zero", "/dev/urandom"):
        if not os.path.exists(path):
            continue
        with pytest.raises(OSError, match="Not a regular file") as info:
            detect(path)
        assert info.value.filename == path


def test_unreadable_model_file(tmp_path, capsys):
    import errno

    import ostrel
    from ostrel.common.exceptions import ModelFrameworkDetectionError, OstrelError

    cases = [("/proc/self/mem", OSError, errno.EIO)]  # opens, but reading its first page fails, even for root
    if os.geteuid() != 0:
        locked = tmp_path / "locked.onnx"
        locked.write_bytes(b"onnx.")
        locked.chmod(0)
        cases.append((str(locked), PermissionError, errno.EACCES))
    for path, error, code in cases:
        with pytest.raises(error) as raised:
            detect(path)
        assert raised.value.errno == code and raised.value.filename == path
        with pytest.raises(ModelFrameworkDetectionError) as info:
            ostrel.load(path)
        assert isinstance(info.value, OstrelError)
        cause = info.value.__cause__
        assert type(cause) is error and cause.errno == code
        assert str(info.value).startswith("The framework type could not be automatically inferred")
        assert str(info.value).endswith(f"The model file could not be read: {cause}")


def test_a_file_that_shrinks_while_read_ends_the_scan(tmp_path, capsys):
    # A sparse file of 64 GiB holding only zeros takes seconds to read; it is cut to nothing meanwhile.
    import threading

    path = tmp_path / "shrinking.bin"
    with open(path, "wb") as f:
        f.truncate(64 << 30)
    cut = threading.Timer(0.3, lambda: os.truncate(path, 0))
    cut.start()
    try:
        assert detect(str(path)) is None
    finally:
        cut.cancel()
    assert os.path.getsize(path) == 0


def test_a_small_alternate_signal_stack_of_another_library_keeps_the_guard(tmp_path, run_python):
    # Some runtimes give their threads an alternate signal stack too small for a full processor signal
    # frame; a file that shrinks under the scan must still end it cleanly, not crash the process.
    code = ("import ctypes, os, threading\n"
            "class Stack(ctypes.Structure):\n"
            "    _fields_ = [('sp', ctypes.c_void_p), ('flags', ctypes.c_int), ('size', ctypes.c_size_t)]\n"
            "room = ctypes.create_string_buffer(2048)\n"
            "assert ctypes.CDLL(None).sigaltstack(ctypes.byref(Stack(ctypes.addressof(room), 0, 2048)), None) == 0\n"
            "from ostrel.common.framework_detection import FrameworkDetector as D\n"
            f"path = {str(tmp_path / 'shrinking.bin')!r}\n"
            "with open(path, 'wb') as f:\n"
            "    f.truncate(64 << 30)\n"
            "threading.Timer(0.3, lambda: os.truncate(path, 0)).start()\n"
            "print('detected', D.detect_framework(path))\n")
    assert "detected None" in run_python(code).stdout


def test_ctrl_c_stops_a_long_scan(tmp_path, child_python):
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(1 << 40)  # sparse: a terabyte of zeros, hours to read
    code = ("import sys\n"
            "from ostrel.common.framework_detection import FrameworkDetector as D\n"
            "try:\n"
            "    print('scanning', flush=True)\n"
            f"    D.detect_framework({str(path)!r})\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', flush=True)\n")
    env = dict(os.environ, HOME=str(tmp_path))
    child = subprocess.Popen(child_python(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, text=True)
    try:
        while (line := child.stdout.readline()) not in ("scanning\n", ""):
            pass  # the import's log line
        assert line == "scanning\n"
        import time

        time.sleep(0.3)
        child.send_signal(subprocess.signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert out.splitlines() == ["interrupted"], err


# ---- formats that the table misses -----------------------------------------------------------------------

def _onnx_by_helper():
    from onnx import TensorProto, helper

    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    return helper.make_model(graph).SerializeToString()


def _zip(members):
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name in members:
            z.writestr(name, "{}")
    return buffer.getvalue()


IR = (b'<?xml version="1.0"?>\n<net name="m" version="11">\n\t<layers>\n'
      b'\t\t<layer id="0" name="x" type="Parameter" version="opset1"/>\n\t</layers>\n'
      b'\t<edges>\n\t</edges>\n\t<rt_info/>\n</net>\n')


def test_structure_decides_when_no_marker_matches(tmp_path, capsys):
    onnx_bytes = _onnx_by_helper()
    assert b"onnx." not in onnx_bytes
    cases = [
        ("helper.onnx", onnx_bytes, T.ONNX),
        # A group (field 99, wire types 3 and 4) before the graph is skipped as protobuf skips it; an end
        # tag without its start makes the file no protobuf, as it does to protobuf.
        ("group.onnx", b"\x9b\x06\x08\x01\x9c\x06" + onnx_bytes, T.ONNX),
        ("stray-end.onnx", b"\x9c\x06" + onnx_bytes, None),
        ("model.keras", _zip(["metadata.json", "config.json", "model.weights.h5"]), T.KERAS),
        # Keras's own members decide before a SavedModel file beside them; inside a top folder they are
        # a SavedModel folder's files, which Keras never reads.
        ("beside.keras", _zip(["metadata.json", "config.json", "model.weights.h5", "saved_model.pb"]), T.KERAS),
        ("folder.zip", _zip(["m/metadata.json", "m/config.json", "m/model.weights.h5", "m/saved_model.pb"]), None),
        ("other.zip", _zip(["config.json", "data.bin"]), None),
        ("model.xml", IR, T.OPENVINO),
        ("tfl3.txt", b"this line's only marker is TFL3\n", None),
        ("axis.txt", b"axis pads@ strides@\n", None),
        # A marker of the table decides before the structure is looked at, as the table always did.
        ("doc.onnx", onnx_bytes + b"\x32\x05ptrt+", T.TENSORRT),
    ]
    for name, content, expected in cases:
        path = tmp_path / name
        path.write_bytes(content)
        for require_all in (False, True):
            assert detect(str(path), require_all_strings=require_all) == expected, (name, require_all)
        line = capsys.readouterr().out.splitlines()[0]
        if expected is None:
            assert line == f"Could not detect framework for  {path}"
        else:
            assert line == f"Detected framework for {path}: {expected!s}"


def test_an_ir_converted_from_a_quantized_onnx_model_is_openvino(tmp_path, capsys):
    # The quantizer of ONNX Runtime marks its models in their metadata ("onnx.infer"); the conversion keeps
    # that metadata in the IR's rt_info, where the table's ONNX marker reads it.
    ov = pytest.importorskip("openvino")
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    import ostrel

    weights = numpy_helper.from_array(np.arange(4, dtype=np.float32).reshape(1, 4), "w")
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])], [weights])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.metadata_props.add(key="onnx.infer", value="onnxruntime.quant")
    onnx.save(model, str(tmp_path / "quantized.onnx"))
    xml = tmp_path / "converted.xml"
    ov.save_model(ov.convert_model(str(tmp_path / "quantized.onnx")), str(xml))
    assert '<onnx.infer value="onnxruntime.quant" />' in xml.read_text()
    if shutil.which("strings") and shutil.which("grep"):
        assert pipeline(str(xml)) is T.ONNX  # what strings | grep says
    for require_all in (False, True):
        assert detect(str(xml), require_all_strings=require_all) is T.OPENVINO
    loaded = ostrel.load(str(xml))
    assert f"Detected framework for {xml}: FrameworkType.OPENVINO" in capsys.readouterr().out
    assert loaded.predict(np.ones((1, 4), np.float32))[0].tolist() == [[1, 2, 3, 4]]
    # Without its weights beside it the XML is text like any other, and the table answers as it always did.
    (tmp_path / "converted.bin").rename(tmp_path / "weights.bin")
    assert detect(str(xml)) is T.ONNX
    capsys.readouterr()


# The metadata Keras 2 kept in a SavedModel it wrote (`model.save(folder)`), on the model's own object.
KERAS2_METADATA = json.dumps({"class_name": "Sequential", "name": "sequential", "keras_version": "2.15.0",
                              "backend": "tensorflow", "config": {"name": "sequential", "input_layers": []}})


def _keras2_saved_model(tmp_path):
    """Writes tmp_path/plain, a SavedModel of a tf.Module, and tmp_path/keras2, the same folder as Keras 2 wrote
    it: the metadata on the model's own object in saved_model.pb, and again in keras_metadata.pb beside it."""
    tf = pytest.importorskip("tensorflow")
    from tensorflow.core.protobuf import saved_model_pb2
    from tensorflow.python.keras.protobuf import saved_metadata_pb2

    module = tf.Module()
    module.w = tf.Variable([1.0, 2.0])
    module.__call__ = tf.function(lambda x: x * module.w, input_signature=[tf.TensorSpec([None, 2], tf.float32)])
    tf.saved_model.save(module, str(tmp_path / "plain"))
    shutil.copytree(tmp_path / "plain", tmp_path / "keras2")
    written = saved_model_pb2.SavedModel.FromString((tmp_path / "plain" / "saved_model.pb").read_bytes())
    written.meta_graphs[0].object_graph_def.nodes[0].user_object.metadata = KERAS2_METADATA
    (tmp_path / "keras2" / "saved_model.pb").write_bytes(written.SerializeToString())
    metadata = saved_metadata_pb2.SavedMetadata()
    metadata.nodes.add(node_id=0, node_path="root", identifier="_tf_keras_network", metadata=KERAS2_METADATA)
    (tmp_path / "keras2" / "keras_metadata.pb").write_bytes(metadata.SerializeToString())
    return tmp_path / "keras2"


def test_a_keras_written_saved_model_file_is_not_taken_for_keras(tmp_path, capsys):
    _keras2_saved_model(tmp_path)
    (tmp_path / "metadata.json").write_text(KERAS2_METADATA)
    for name, expected in (("plain/saved_model.pb", None), ("keras2/saved_model.pb", None),
                           ("keras2", None), ("metadata.json", T.KERAS)):
        # The same metadata elsewhere still names Keras.
        assert detect(str(tmp_path / name)) == expected, name
    assert pipeline(str(tmp_path / "keras2" / "saved_model.pb")) == T.KERAS  # what strings | grep says
    capsys.readouterr()


def test_a_zipped_keras_written_saved_model_is_detected_as_its_folder(tmp_path, capsys):
    import tarfile
    import zipfile

    import ostrel
    from ostrel.common.exceptions import ModelFrameworkDetectionError

    folder = _keras2_saved_model(tmp_path)

    def zipped(name, top_folder=True, compression=zipfile.ZIP_STORED, leave_out=()):
        # zipfile's defaults store every member as it is, Keras 2's metadata in plain text.
        with zipfile.ZipFile(tmp_path / name, "w", compression) as z:
            for path in sorted(folder.rglob("*")):
                if path.name not in leave_out:
                    z.write(path, path.relative_to(folder.parent if top_folder else folder))
        return name

    with tarfile.open(tmp_path / "keras2.tar.gz", "w:gz") as tar:
        tar.add(folder, "keras2")
    cases = [("keras2", None), ("keras2.tar.gz", None), (zipped("keras2.zip"), None),
             (zipped("flat.zip", top_folder=False), None),
             (zipped("deflated.zip", compression=zipfile.ZIP_DEFLATED), None),
             # Without a SavedModel file the archive is no SavedModel folder: its stored members count.
             (zipped("no_saved_model.zip", leave_out={"saved_model.pb"}), T.KERAS)]
    for name, expected in cases:
        for require_all in (False, True):
            assert detect(str(tmp_path / name), require_all_strings=require_all) == expected, (name, require_all)
    assert pipeline(str(tmp_path / "keras2.zip")) is T.KERAS  # what strings | grep says
    for name in ("keras2", "keras2.zip"):  # the caller names the framework of either
        with pytest.raises(ModelFrameworkDetectionError):
            ostrel.load(str(tmp_path / name))
    capsys.readouterr()


def test_a_keras_archive_holding_a_root_saved_model_file_is_keras(tmp_path, capsys):
    # Keras 3 loads a ".keras" archive from its own members, whatever else the archive holds.
    import zipfile

    import keras

    import ostrel

    _keras2_saved_model(tmp_path)
    model = keras.Sequential([keras.Input((4,)), keras.layers.Dense(2)])
    path = tmp_path / "model.keras"
    model.save(path)
    with zipfile.ZipFile(path, "a") as z:
        z.write(tmp_path / "plain" / "saved_model.pb", "saved_model.pb")
    for require_all in (False, True):
        assert detect(str(path), require_all_strings=require_all) is T.KERAS
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    assert np.allclose(ostrel.load(str(path)).predict(x), model.predict_on_batch(x))  # one row per sample
    capsys.readouterr()


def test_ctrl_c_stops_the_structural_checks(tmp_path, run_python):
    # Half a gigabyte of two-byte protobuf fields holds no marker: the marker scan reads all of it and the
    # ONNX and Core ML checks walk its fields up to their cap. Ctrl-C sent while that runs ends it soon.
    path = tmp_path / "fields.bin"
    with open(path, "wb") as f:
        chunk = b"\x08\x01" * (1 << 19)
        for _ in range(512):
            f.write(chunk)
    code = ("import os, signal, threading, time\n"
            "from ostrel.common.framework_detection import FrameworkDetector as D\n"
            "sent = []\n"
            "def interrupt():\n"
            "    sent.append(time.monotonic())\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "threading.Timer(0.05, interrupt).start()\n"
            "try:\n"
            f"    D.detect_framework({str(path)!r})\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted after', time.monotonic() - sent[0], flush=True)\n")
    try:
        last = run_python(code, timeout=120).stdout.splitlines()[-1]
    finally:
        path.unlink()  # not left among the kept temporary folders
    assert last.startswith("interrupted after "), last
    assert float(last.split()[-1]) < 5, last


def test_load_detects_an_onnx_model_without_the_marker(tmp_path, capsys):
    import ostrel

    path = tmp_path / "relu.onnx"
    path.write_bytes(_onnx_by_helper())
    model = ostrel.load(str(path))
    assert capsys.readouterr().out.startswith(f"Detecting framework...\nDetected framework for {path}: "
                                              "FrameworkType.ONNX\n")
    out = model.predict(np.array([[-1, 2, -3, 4]], dtype=np.float32))
    assert np.array_equal(out[0], [[0, 2, 0, 4]])


# ---- markers in compressed or encrypted bytes --------------------------------------------------------------

def _tokens_spelling_tfl2(monkeypatch):
    """Makes the checkpoint pickler encrypt with a time stamp whose last three bytes (4c 52 f6) are the base64
    text "TFL2" (token characters 8-11): a token that holds the marker by construction, not by chance."""
    from cryptography.fernet import Fernet

    from ostrel.common.data_interface.files_data_interface import CHECKPOINTS_ENCRYPTION_KEY
    from tests.test_utils import onnx_to_openvino

    class Encrypting:
        @staticmethod
        def encrypt_file(data):
            return Fernet(CHECKPOINTS_ENCRYPTION_KEY).encrypt_at_time(data, 0x674C52F6)

    monkeypatch.setattr(onnx_to_openvino, "FilesDataInterface", Encrypting)
    return onnx_to_openvino.pickle_openvino_checkpoint_files


MAPPING = ('<mapping>\n\t<map>\n\t\t<framework name="input" output_port_id="input"/>\n'
           '\t\t<IR name="input" output_port_id="0"/>\n\t</map>\n</mapping>\n')


def test_an_encrypted_checkpoint_whose_token_spells_tfl2_is_not_tflite(samples, tmp_path, tmp_tempdir, monkeypatch,
                                                                       capsys):
    import ostrel
    from ostrel.common.exceptions import ModelFrameworkDetectionError

    pickle_checkpoint = _tokens_spelling_tfl2(monkeypatch)
    made = {}
    for name, mapping in (("plain", None), ("mapped", MAPPING)):
        for suffix in (".xml", ".bin"):
            shutil.copyfile(samples / ("openvino/convnet_batch_1" + suffix), tmp_path / (name + suffix))
        if mapping:
            (tmp_path / (name + ".mapping")).write_text(mapping)
        made[name] = pickle_checkpoint(str(tmp_path / (name + ".xml")))
        with open(made[name], "rb") as f:
            assert b"gAAAAABnTFL2" in f.read(64)  # the token's characters 8-11 spell the marker
    # strings | grep reads the token's "TFL2" as TFLite; detection does not: the first checkpoint holds no
    # marker of its own, the second its plain "<mapping>" record.
    assert pipeline(made["plain"], identifiers_anywhere=True) is T.TFLITE
    for name, expected in (("plain", None), ("mapped", T.OPENVINO)):
        for require_all in (False, True):
            assert detect(made[name], require_all_strings=require_all) == expected, (name, require_all)
    with pytest.raises(ModelFrameworkDetectionError):
        ostrel.load(made["plain"])
    x = np.zeros((1, 3, 224, 224), dtype=np.float32)
    for model in (ostrel.load(made["plain"], framework_type="openvino"), ostrel.load(made["mapped"])):
        assert model.predict(x)
    assert f"Detected framework for {made['mapped']}: FrameworkType.OPENVINO" in capsys.readouterr().out


def _gzip(payload):
    import gzip

    # Level 0 keeps the payload's bytes as they are inside the compressed stream: its markers are there
    # for certain, where compressed data would hold them only by chance.
    return gzip.compress(payload, compresslevel=0)


def _tar_gz(members):
    import io
    import tarfile

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", compresslevel=0) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def _zip_of(members):
    """A zip archive of (name, data, compress_type) members; deflated members at level 0 keep their bytes."""
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data, kind in members:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=kind, compresslevel=0)
    return buffer.getvalue()


def test_markers_inside_compressed_data_do_not_count(tmp_path, capsys):
    import zipfile

    noise = NOISE[:20000]
    short = b"\x00TFL2C\x00TFL3\x00ptrt+\x00onnx.\x00axis\x00"
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    # (name, content, what strings | grep takes it for, what detection says)
    cases = [
        # A SavedModel archive whose variables hold "TFL2C", and one that holds the other short markers too.
        ("saved_model.tar.gz", _tar_gz({"m/saved_model.pb": b"serving_default" + noise,
                                        "m/variables/variables.data-00000-of-00001": noise + b"TFL2C" + noise}),
         T.TFLITE, None),
        ("short_markers.tar.gz", _tar_gz({"m/variables/variables.data": noise + short + noise}), T.TENSORRT, None),
        ("weights.gz", _gzip(noise + short + b"keras_version __torch__" + noise), T.TENSORRT, None),
        ("saved_model.zip", _zip_of([("m/variables/variables.data", noise + short + noise, deflated)]),
         T.TENSORRT, None),
        # Stored members and file names are the archive's own plain bytes: a ".keras" archive and a
        # TorchScript archive keep the markers they are detected by.
        ("stored.keras", _zip_of([("metadata.json", b'{"keras_version": "3.6.0"}', stored),
                                  ("model.weights.h5", noise + short, deflated)]), T.TENSORRT, T.KERAS),
        ("scripted.pt", _zip_of([("archive/code/__torch__/m.py", b"def forward(self): ...", deflated),
                                 ("archive/data/0", noise + short + noise, deflated)]), T.TENSORRT, T.TORCHSCRIPT),
    ]
    for name, content, strings_grep, expected in cases:
        path = tmp_path / name
        path.write_bytes(content)
        assert pipeline(str(path), identifiers_anywhere=True) is strings_grep, name
        assert detect(str(path)) == expected, name
        assert detect(str(path), require_all_strings=True) is None, name
    capsys.readouterr()
