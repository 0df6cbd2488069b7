"""Calls of one OpenVINO or TFLite handle shared by threads: what they return beside failing calls, when
a predict is made from inside another (an input's conversion, a signal handler), beside os.fork, and
with Ctrl-C at random points. Each model fails inside its runtime at batch 2 (a reshape fixed at batch 1),
which leaves the runtime's state to be mended. Every case runs in a child interpreter with a deadline."""
import datetime
import textwrap

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
ov = pytest.importorskip("openvino")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from ostrel.common.utils import CaptureWrites  # noqa: E402

IN_USE = "The model is in use by a call further up the same thread"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """For each back-end: the code that makes `inf` (the handle), `x` (a valid input), `expected` (its
    answer), `bad` (an input that fails inside the runtime) and `FAILS` (the error of that failure)."""
    folder = tmp_path_factory.mktemp("call_lock")
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["frames", "pattern"], ["r"]), helper.make_node("MatMul", ["r", "w"], ["y"])],
        "fixed", [helper.make_tensor_value_info("frames", TensorProto.FLOAT, ["N", 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 3])],
        [numpy_helper.from_array(np.array([1, 2, 8], np.int64), "pattern"),
         numpy_helper.from_array(np.linspace(-1, 1, 24, dtype=np.float32).reshape(8, 3), "w")])
    onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx_model.ir_version = 8
    import onnx

    onnx.save(onnx_model, folder / "fixed.onnx")
    xml = str(folder / "fixed.xml")
    ov.save_model(ov.convert_model(str(folder / "fixed.onnx")), xml)

    weights = tf.constant(np.linspace(-1, 1, 48, dtype=np.float32).reshape(16, 3))
    function = tf.function(lambda v: tf.matmul(tf.reshape(v, [1, 16]), weights),
                           input_signature=[tf.TensorSpec([None, 16], tf.float32)])
    converter = tf.lite.TFLiteConverter.from_concrete_functions([function.get_concrete_function()])
    flat = folder / "fixed.tflite"
    flat.write_bytes(converter.convert())

    common = ("x = np.random.default_rng(1).random((1, 16), dtype=np.float32)\n"
              "bad = np.ones((2, 16), np.float32)\n"
              "expected = inf.predict(x)[0]\n")
    return {
        "openvino": ("from ostrel.frameworks.openvino_inferencer import OpenVinoInferencer\n"
                     f"inf = OpenVinoInferencer({xml!r})\nFAILS = RuntimeError\n" + common),
        "tflite": ("from ostrel.frameworks.tflite_inferencer import TFLiteInferencer\n"
                   f"inf = TFLiteInferencer({str(flat)!r})\nFAILS = RuntimeError\n" + common),
    }


BACKENDS = ["openvino", "tflite"]


def run(run_python, models, backend, body, timeout=240):
    """Runs `body` after the back-end's set-up in a child interpreter; returns its last line of output."""
    code = "import os, signal, sys, threading, time\nimport numpy as np\n" + models[backend] + textwrap.dedent(body)
    out = run_python(code, timeout=timeout).stdout.splitlines()
    return out[-1] if out else ""


@pytest.mark.parametrize("backend", BACKENDS)
def test_threads_beside_failing_calls_all_answer_right(run_python, models, backend):
    body = """
    stop = threading.Event()
    counts = {"right": 0, "wrong": 0, "failed": 0, "own": 0, "other": 0}
    def valid():
        while not stop.is_set():
            try:
                counts["right" if np.array_equal(inf.predict(x)[0], expected) else "wrong"] += 1
            except Exception:
                counts["failed"] += 1
    def failing():
        while not stop.is_set():
            try:
                inf.predict(bad)
                counts["other"] += 1
            except FAILS:
                counts["own"] += 1
            except Exception:
                counts["other"] += 1
    threads = [threading.Thread(target=valid, daemon=True) for _ in range(6)]
    threads += [threading.Thread(target=failing, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(2)
    stop.set()
    for t in threads:
        t.join(60)
    print(sum(t.is_alive() for t in threads), counts["right"] > 0, counts["wrong"], counts["failed"],
          counts["own"] > 0, counts["other"])
    """
    assert run(run_python, models, backend, body) == "0 True 0 0 True 0"


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_predict_made_by_an_inputs_conversion_answers(run_python, models, backend):
    """An input whose conversion predicts on the same handle, on the same thread or by waiting for another
    thread's predict: the conversion runs before the call takes the handle, so every call answers."""
    body = """
    class Predicting:
        shape, dtype = (1, 16), np.dtype(np.float32)
        def __init__(self, other_thread):
            self.other_thread, self.answers = other_thread, []
        def __array__(self, dtype=None, copy=None):
            if self.other_thread:
                t = threading.Thread(target=lambda: self.answers.append(inf.predict(x)[0]))
                t.start()
                t.join()
            else:
                self.answers.append(inf.predict(x)[0])
            return x
    results = []
    for other_thread in (False, True):
        given = Predicting(other_thread)
        outer = inf.predict(given)[0]
        results.append(np.array_equal(outer, expected) and len(given.answers) == 1
                       and np.array_equal(given.answers[0], expected))
    print(results)
    """
    assert run(run_python, models, backend, body, timeout=60) == "[True, True]"


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_predict_made_by_a_signal_handler_answers_or_is_refused(run_python, models, backend):
    """A timer's signal handler predicts (valid and failing inputs) while the main thread predicts: the
    handler's call answers right, fails with its own error, or, when the same thread's call holds the handle,
    is refused with the RuntimeError saying so; the main thread's calls all answer right."""
    body = """
    inner = {"right": 0, "own": 0, "refused": 0, "other": []}
    calls = [0]
    def handler(*_):
        calls[0] += 1
        failing = calls[0] % 3 == 0  # a nested handler's call counts too: read once
        try:
            if not failing:
                inner["right" if np.array_equal(inf.predict(x)[0], expected) else "other"] += 1
            else:
                inf.predict(bad)
                inner["other"].append("no failure")
        except RuntimeError as e:
            if str(e).startswith(IN_USE):
                inner["refused"] += 1
            elif failing:
                inner["own"] += 1
            else:
                inner["other"].append(repr(e))
        except FAILS:
            inner["own"] += 1
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0007)
    outer_wrong = 0
    for _ in range(400):
        outer_wrong += not np.array_equal(inf.predict(x)[0], expected)
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(outer_wrong, inner["right"] + inner["refused"] > 0, inner["other"][:2], calls[0] > 0)
    """
    body = f"IN_USE = {IN_USE!r}\n" + textwrap.dedent(body)
    assert run(run_python, models, backend, body, timeout=120) == "0 True [] True"


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_child_forked_beside_predicts_answers_or_is_refused_at_once(run_python, models, backend):
    """Forks made while other threads predict valid and failing inputs on the handle: each child's calls,
    valid or failing, either do what they do in the parent (the right answer, the input's own error) or,
    when a call was in flight at the fork, are refused at once with the RuntimeError that says so; never
    a hang or a wrong answer. A child forked with no call in flight does not renew a model whose inference
    failed there: its valid call after the failing one may be refused with the error that says so. The
    child exits 0, with the handle released or alive; the parent goes on."""
    body = """
    stop = threading.Event()
    def loop(value):
        while not stop.is_set():
            try:
                inf.predict(value)
            except FAILS:
                pass
    def sound(value, right, after_failure=False):
        try:
            y = inf.predict(value)
        except RuntimeError as e:
            if "this process was forked" in str(e):
                return "spawn" in str(e) and "forkserver" in str(e)
            if after_failure and "failed an inference in this process, a child made by fork" in str(e):
                return "Load the model in this process" in str(e)
            return not right
        return right and np.array_equal(y[0], expected)
    threads = [threading.Thread(target=loop, args=(v,), daemon=True) for v in (x, x, bad)]
    for t in threads:
        t.start()
    codes = []
    for k in range(6):
        time.sleep(0.003 * k)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a hang ends the child with SIGALRM
            ok = sound(x, True) and sound(bad, False) and sound(x, True, after_failure=True)
            if k % 2:
                del inf
                import gc
                gc.collect()
            sys.exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        codes.append(os.waitstatus_to_exitcode(status))
    stop.set()
    for t in threads:
        t.join(60)
    print(codes, np.array_equal(inf.predict(x)[0], expected))
    """
    assert run(run_python, models, backend, body) == "[0, 0, 0, 0, 0, 0] True"


# A child that hangs writes every thread's stack to its stderr and exits 1, which fails the test with them.
HANG_DEADLINE = 120
DUMP_AT_HANG = f"import faulthandler\nfaulthandler.dump_traceback_later({HANG_DEADLINE}, exit=True)\n"

# The attribute of each back-end's handle that holds its framework object, and the method of that object
# that a call uses under the handle's lock (None: the object is called).
FRAMEWORK_OBJECT = {"openvino": ("model", None), "tflite": ("tflite_interpreter", "invoke")}


@pytest.mark.parametrize("backend", BACKENDS)
def test_ctrl_c_at_random_points_beside_threads(run_python, models, backend):
    """SIGINT at random points 0.5-20 ms apart while 6 threads predict valid inputs and 2 failing ones and
    the main thread predicts, Ctrl-C raising KeyboardInterrupt in some of its calls (chosen at random) and
    ignored in the others: each call of the main thread that takes Ctrl-C gets the right answer or a
    KeyboardInterrupt, each other one the right answer; no valid call of any thread fails or answers wrong.
    The main thread goes on until every kind of call has had its outcomes ten times, and the interpreter
    exits cleanly with the threads still predicting."""
    body = """
    import random
    counts = {"right": 0, "wrong": 0, "failed": [], "own": 0}
    def valid():
        while True:
            try:
                counts["right" if np.array_equal(inf.predict(x)[0], expected) else "wrong"] += 1
            except Exception as e:
                counts["failed"].append(repr(e))
    def failing():
        while True:
            try:
                inf.predict(bad)
            except FAILS:
                counts["own"] += 1
    for target in [valid] * 6 + [failing] * 2:
        threading.Thread(target=target, daemon=True).start()
    armed = [False]
    def on_sigint(*_):
        if armed[0]:
            armed[0] = False
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)
    stop = threading.Event()
    def storm():
        rng = random.Random(5)
        while not stop.is_set():
            time.sleep(rng.uniform(0.0005, 0.02))
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=storm, daemon=True).start()
    main = {"right": 0, "interrupted": 0, "ignored right": 0, "other": []}
    takes = random.Random(7)
    while min(main["right"], main["interrupted"], main["ignored right"], counts["right"], counts["own"]) < 10:
        taking = takes.random() < 0.5
        try:
            armed[0] = taking
            y = inf.predict(x)[0]
            armed[0] = False
            if not np.array_equal(y, expected):
                main["other"].append("a wrong answer")
            else:
                main["right" if taking else "ignored right"] += 1
        except KeyboardInterrupt:
            main["interrupted"] += 1
        except Exception as e:
            armed[0] = False
            main["other"].append(repr(e))
    stop.set()
    print(counts["wrong"], counts["failed"][:2], main["other"][:2], flush=True)
    """
    code = ("import os, signal, sys, threading, time\nimport numpy as np\n" + DUMP_AT_HANG + models[backend]
            + textwrap.dedent(body))
    r = run_python(code, timeout=HANG_DEADLINE + 120)
    assert r.stdout.splitlines()[-1] == "0 [] []"
    assert "terminate" not in r.stderr


@pytest.mark.parametrize("backend", BACKENDS)
def test_ctrl_c_ends_a_wait_for_the_lock(run_python, models, backend):
    """The main thread's predict waits for the handle's lock, held by another thread's call whose framework
    object stands still until told: Ctrl-C, sent to the process or to another thread, ends that wait with
    KeyboardInterrupt while the other call still holds the lock. Nothing is left held: once the other call
    goes on it answers right, and so does the main thread's next predict."""
    attribute, method = FRAMEWORK_OBJECT[backend]
    body = f"""
    ATTRIBUTE, METHOD = {attribute!r}, {method!r}
    """ + """
    class Standing:  # the handle's framework object; its first use under the lock stands still until `go`
        def __init__(self, real):
            self.real, self.held, self.go = real, threading.Event(), threading.Event()
        def stand(self):
            if not self.held.is_set():
                self.held.set()
                self.go.wait()
        def __call__(self, *args):
            if METHOD is None:
                self.stand()
            return self.real(*args)
        def __getattr__(self, name):
            if name == METHOD:
                self.stand()
            return getattr(self.real, name)

    armed = threading.Event()
    class Arming:  # the input: its conversion, inside predict before the lock is asked for, lets Ctrl-C come
        shape, dtype = x.shape, x.dtype
        def __array__(self, dtype=None, copy=None):
            armed.set()
            return x

    def wait_for_the_lock():
        return inf.predict(Arming())[0]

    def on_sigint(signum, frame):
        # Raises where the handler runs inside predict itself (called by wait_for_the_lock): in its wait.
        while frame is not None and frame.f_code is not wait_for_the_lock.__code__:
            if frame.f_code.co_name != "predict":
                return
            frame = frame.f_back
        if frame is not None:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)

    results = []
    for to_process in (True, False):
        standing = Standing(getattr(inf, ATTRIBUTE))
        setattr(inf, ATTRIBUTE, standing)
        answers = []
        holder = threading.Thread(target=lambda: answers.append(inf.predict(x)[0]))
        holder.start()
        standing.held.wait()
        armed.clear()
        interrupted = threading.Event()
        def ctrl_c():
            armed.wait()
            while not interrupted.is_set():
                if to_process:
                    os.kill(os.getpid(), signal.SIGINT)
                else:
                    signal.pthread_kill(threading.get_ident(), signal.SIGINT)
                time.sleep(0.01)
        sender = threading.Thread(target=ctrl_c)
        sender.start()
        try:
            wait_for_the_lock()
            outcome = "answered"
        except KeyboardInterrupt:
            outcome = "interrupted"
        interrupted.set()
        sender.join()
        still_held = holder.is_alive() and not answers
        standing.go.set()
        holder.join()
        results.append((outcome, still_held, len(answers) == 1 and np.array_equal(answers[0], expected),
                        np.array_equal(inf.predict(x)[0], expected)))
        setattr(inf, ATTRIBUTE, standing.real)
    print(results)
    """
    code = ("import os, signal, sys, threading, time\nimport numpy as np\n" + DUMP_AT_HANG + models[backend]
            + textwrap.dedent(body))
    out = run_python(code, timeout=HANG_DEADLINE + 120).stdout.splitlines()
    assert out[-1] == str([("interrupted", True, True, True)] * 2)


def test_a_value_in_place_of_the_lock_is_refused_not_taken(models, tmp_path):
    """A capsule of another kind set where a handle keeps its lock, or where CaptureWrites keeps its
    capture, is never taken for ours: predict refuses it with a TypeError; the capture is ended as its own
    capsule goes."""
    namespace = {}
    exec(models["openvino"], {"np": np}, namespace)
    inf = namespace["inf"]
    inf._call_lock = datetime.datetime_CAPI
    with pytest.raises(TypeError, match="_call_lock is not the model's call lock"):
        inf.predict(np.zeros((1, 16), np.float32))

    out = tmp_path / "captured.txt"
    with open(out, "w") as f:
        capture = CaptureWrites(f.fileno())
        capture.__enter__()
        import os

        os.write(f.fileno(), b"captured line\n")
        capture._CaptureWrites__capture = datetime.datetime_CAPI
        capture.__exit__(None, None, None)
    assert "captured line" in capture.output


def test_a_failed_inference_error_keeps_no_replaced_model_alive(run_python, models):
    """The error of an inference that failed (and renewed the model) holds no reference to the model it
    replaced: that model is released under the handle's lock, not by whichever thread drops the error
    later (a daemon thread dropping it while the interpreter exits ended the process in std::terminate)."""
    body = """
    import weakref
    replaced = weakref.ref(inf.model)
    try:
        inf.predict(bad)
    except FAILS as e:
        error = e
    print(replaced() is None, inf.model is not None, np.array_equal(inf.predict(x)[0], expected), str(error) != "")
    """
    assert run(run_python, models, "openvino", body, timeout=120) == "True True True True"


# ---- arrays of dtype object ----------------------------------------------------------------------------


def _outcome(call):
    """What `call` gives: ("ok", its first output), or the error's class, its text and its cause's text."""
    try:
        return "ok", call()[0]
    except Exception as e:
        return type(e), str(e), str(e.__cause__) if e.__cause__ else None


@pytest.fixture(scope="module")
def string_tflite(tmp_path_factory):
    function = tf.function(lambda text: tf.tile(text, [1, 2]),
                           input_signature=[tf.TensorSpec([None, 2], tf.string, name="text")])
    path = tmp_path_factory.mktemp("strings") / "tile.tflite"
    path.write_bytes(tf.lite.TFLiteConverter.from_concrete_functions([function.get_concrete_function()]).convert())
    return path


def test_object_arrays_give_what_the_runtime_alone_gives(models, string_tflite):
    """An array of dtype object is settled before the handle's lock is taken, with the outcome the runtime
    alone gives it: OpenVINO converts it to the input's element type (a value that does not convert raises
    the conversion's own error); the TFLite interpreter refuses it for a numeric input and reads it for a
    string input, whose elements must then be text."""
    from ostrel.frameworks.tflite_inferencer import TFLiteInferencer

    handles = {}
    for backend in BACKENDS:
        namespace = {}
        exec(models[backend], {"np": np}, namespace)
        handles[backend] = namespace["inf"]
    compiled = ov.Core().compile_model(handles["openvino"].checkpoint_file, "CPU")
    interpreter = type(handles["tflite"].tflite_interpreter)(handles["tflite"].checkpoint_file)
    interpreter.allocate_tensors()
    [detail] = interpreter.get_input_details()
    alone = {"openvino": lambda array: compiled(array),
             "tflite": lambda array: interpreter.set_tensor(detail["index"], array)}

    def refusal(backend, array):
        """The runtime's own error for `array`: its class, its text and no cause."""
        outcome = _outcome(lambda: [alone[backend](array)])
        assert outcome[0] != "ok", (backend, array)
        return outcome

    numbers = np.linspace(0, 1, 16).reshape(1, 16).astype(object)
    zz = np.array([["zz"] * 16], dtype=object)
    nested = np.array([[[1]] + [2.0] * 15], dtype=object)
    cases = [
        ("openvino", lambda inf: inf.predict(numbers), ("ok", compiled(numbers.astype(np.float32))[0])),
        ("openvino", lambda inf: inf.predict(zz), refusal("openvino", zz)),
        ("openvino", lambda inf: inf.predict({"frames": nested}), refusal("openvino", nested)),
        ("tflite", lambda inf: inf.predict(numbers), refusal("tflite", numbers)),
        ("tflite", lambda inf: inf.predict([zz]), refusal("tflite", zz)),
        ("tflite", lambda inf: inf.predict(**{detail["name"]: numbers}),
         (ValueError, f"Failed to set the TFLite input with id={detail['index']}. Supported inputs are: "
                      f"{handles['tflite']._input_details}", refusal("tflite", numbers)[1])),
    ]
    for backend, call, expected in cases:
        got = _outcome(lambda: call(handles[backend]))
        if expected[0] == "ok":
            assert got[0] == "ok" and np.allclose(got[1], expected[1]), (backend, got)
        else:
            assert got == expected, backend
    assert refusal("openvino", zz)[:2] == (ValueError, "could not convert string to float: 'zz'")
    assert refusal("tflite", numbers)[1].startswith(
        "Cannot set tensor: Got value of type STRING but expected type FLOAT32 for input ")

    strings = TFLiteInferencer(str(string_tflite))
    name = strings._input_details[0]["name"]
    text = np.array([[b"a", "\u00e9"]], dtype=object)
    assert strings.predict(text)[0].tolist() == [[b"a", "\u00e9".encode(), b"a", "\u00e9".encode()]]
    assert _outcome(lambda: strings.predict(np.array([[b"a", 1]], dtype=object))) == (
        TypeError, f"The model's input {name!r} takes text; the array of dtype object given for it holds a value "
                   "of type 'int', which is not str or bytes.", None)
