"""What every back-end does at the two moments a process leaves its models behind: the interpreter's exit
while daemon threads predict (and exit handlers start threads that predict), and os.fork (a child calling
a handle it inherited, releasing it, loading afresh; a fork Pool using an inherited handle).

Each case is a child interpreter with a deadline. The children of the whole module start together on the
first test that asks for one, a few at a time in threads, so the slow starts of the frameworks overlap;
each test then reads the result of its own child."""
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from subprocess import TimeoutExpired

import pytest

REPO = Path(__file__).resolve().parent.parent
PLATFORM = REPO / "platform"
GPU_STANDINS = os.pathsep.join(str(PLATFORM / name) for name in ("tensorrt", "pycuda", "GPUtil"))

BACK_ENDS = {  # sample, load keywords
    "onnx": ("onnx/two_inputs.onnx", {}),
    "openvino": ("openvino/two_inputs_batch_1.xml", {}),
    "tflite": ("mobilenet_v2_1.0_224.tflite", {}),
    "torchscript": ("torch/two_inputs_tuple.pth", {"framework_type": "torchscript",
                                                   "input_dims": [(3, 32, 32), (10,)]}),
    "pytorch": ("resnet18.pt", {"framework_type": "pytorch", "input_dims": [(3, 64, 64)]}),
    "keras": ("keras/two_inputs.keras", {}),
    "tf2": ("tf/multi_output.zip", {"framework_type": "tf2"}),
    # stand-ins of platform/: the Core ML runtime behind coremltools, TensorRT and pycuda with a GPU
    "coreml": ("coreml/double_input.mlmodel", {"framework_type": "coreml", "input_dims": [(16,)]}),
    "trt": ("trt/dynamic_batch.pkl", {"framework_type": "trt"}),
}
NEEDED = [sample for sample, _ in BACK_ENDS.values()]
# A fresh load in a forked child: answers with these runtimes; refused, naming the runtime, with these.
FORK_SAFE = ("onnx", "tflite")
FORK_BOUND = {"openvino": "OpenVINO", "torchscript": "PyTorch", "pytorch": "PyTorch", "keras": "TensorFlow",
              "tf2": "TensorFlow"}
# Back-ends whose predict converts an input object (its __array__) inside the call: a slow conversion
# keeps a call in flight as long as it takes.
CONVERTING = ("openvino", "tflite", "tf2")
REGISTERED = ("before import", "before the first load", "after the first load")
CRASH_WORDS = ("terminate", "Fatal", "Aborted", "Segmentation")
# The back-ends whose framework releases what predicting needs in an exit handler of its own, and what
# their refusal says afterwards.
AFTER_OWN_EXIT = {"keras": "Keras cannot predict any more: the interpreter is exiting", "trt": "The TensorRT model was released"}
DEADLINE = 300  # seconds, per child
INHERITED = "was loaded before this process was forked"


def prelude(samples, back_end):
    """The start of a child's code: `load()` (the model and its example inputs, importing ostrel when
    first called), `same(a, b)` (outputs alike) and `refused(model, x)` (how a call on an inherited handle
    ended)."""
    sample, kwargs = BACK_ENDS[back_end]
    standin = ""
    if back_end == "coreml":  # in place before coremltools is first imported, as test/conftest.py does
        standin = (f"sys.path.insert(0, {str(PLATFORM / 'coreml')!r})\n"
                   "import coreml_standin\ncoreml_standin.install()\n")
    return f"""\
import atexit, gc, os, signal, sys, threading, time
import numpy as np
{standin}
SAMPLE, KWARGS, INHERITED = {str(samples / sample)!r}, {kwargs!r}, {INHERITED!r}

def load():
    import ostrel
    model = ostrel.load(SAMPLE, **KWARGS)
    return model, model.example_inputs

def close(u, v):
    return np.allclose(np.asarray(u), np.asarray(v), rtol=1e-5, atol=1e-6)

def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return len(a) == len(b) and all(close(u, v) for u, v in zip(a, b))

def refused(model, x):
    # Two calls in a row: each refused at once with the RuntimeError that names the way out.
    for _ in range(2):
        start = time.monotonic()
        try:
            model.predict(x)
            return "answered"
        except RuntimeError as e:
            text = str(e)
            if not (INHERITED in text and "spawn" in text and "forkserver" in text):
                return "other RuntimeError: " + text
        except Exception as e:
            return "other: " + repr(e)
        if time.monotonic() - start > 5:
            return "refused slowly"
    return "refused"
"""


# ---- interpreter exit -------------------------------------------------------------------------------

EXIT = """
answers = []
def in_exit_handler():
    # An exit handler that starts a thread which predicts, and joins it.
    def work():
        try:
            answers.extend(same(model.predict(x), expected) for _ in range(3))
        except BaseException as e:
            answers.append(repr(e))
    t = threading.Thread(target=work)
    t.start()
    t.join(120)
    print("exit handler's thread:", "still running" if t.is_alive() else answers, flush=True)

if REGISTERED == "before import":
    atexit.register(in_exit_handler)
import ostrel
if REGISTERED == "before the first load":
    atexit.register(in_exit_handler)
model, x = load()
expected = model.predict(x)
if REGISTERED == "after the first load":
    atexit.register(in_exit_handler)

def daemon():
    while True:
        try:
            model.predict(x)
        except BaseException as e:
            os.write(2, f"daemon call failed: {e!r}\\n".encode())
            raise
for _ in range(4):
    threading.Thread(target=daemon, daemon=True).start()
time.sleep(0.5)
print("main thread returns", flush=True)
"""

IN_FLIGHT = """
state = {"fork": {}, "exit": {}}
answered = {"fork": threading.Event(), "exit": threading.Event()}

def after_the_gate(parent=os.getpid()):
    # Registered before ostrel is imported: runs after the exit handler of its framework gate.
    if os.getpid() != parent:  # a forked child's exit
        return
    start = time.monotonic()
    answered["exit"].wait(30)
    time.sleep(0.5)  # time enough for a later call to answer, were it let in
    done = state["exit"]
    print("exit: the call in flight answered", done.get("answer"), flush=True)
    print("exit: the gate waited for it:", done.get("at", float("inf")) - start < 1.5, flush=True)
    print("exit: a later call answered", done.get("later", False), flush=True)
atexit.register(after_the_gate)

model, x = load()
expected = model.predict(x)
entered = threading.Event()

class Slow:
    # An input whose conversion, inside the call, takes 3 s.
    def __init__(self, value):
        self.value, self.shape, self.dtype = value, value.shape, value.dtype
    def __array__(self, dtype=None, copy=None):
        entered.set()
        time.sleep(3)
        return self.value if dtype is None else self.value.astype(dtype)
    def __len__(self):
        return len(self.value)

def slow_call(tag):
    given = [Slow(x[0])] + list(x[1:]) if isinstance(x, (list, tuple)) else Slow(x)
    y = model.predict(given)
    state[tag].update(answer=same(y, expected), at=time.monotonic())
    answered[tag].set()
    model.predict(x)
    state[tag]["later"] = True

caller = threading.Thread(target=slow_call, args=("fork",))
caller.start()
entered.wait(60)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    print("child: call", refused(model, x), flush=True)
    sys.exit(0)
took = time.monotonic() - start
_, status = os.waitpid(pid, 0)
caller.join(60)
print(f"fork returned within 1.5 s: {took < 1.5}; child status {os.waitstatus_to_exitcode(status)}", flush=True)
forked = state["fork"]
print(f"fork: the call in flight answered {forked.get('answer')}; a later call answered {forked.get('later', False)}",
      flush=True)

entered.clear()
threading.Thread(target=slow_call, args=("exit",), daemon=True).start()
entered.wait(60)
print("main thread returns", flush=True)
"""


# ---- fork ---------------------------------------------------------------------------------------

FORK = """
import multiprocessing
model, x = load()
expected = model.predict(x)
stop = threading.Event()

def loop():
    while not stop.is_set():
        model.predict(x)

def predicting(count):
    stop.clear()
    threads = [threading.Thread(target=loop, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    return threads

def stopped(threads):
    stop.set()
    for t in threads:
        t.join(60)

def fresh_load():
    start = time.monotonic()
    try:
        again, _ = load()
        return f"answered {same(again.predict(x), expected)}"
    except Exception as e:
        took = time.monotonic() - start
        return (f"refused {type(e).__name__} caused by {type(e.__cause__).__name__}"
                f"{' slowly' if took > 10 else ''}: {e.__cause__}")

def fork(case, release):
    global model
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hang ends the child with SIGALRM
        print(f"{case}: call", refused(model, x), flush=True)
        if release == "del":
            del model
            gc.collect()
        elif release == "load":
            print(f"{case}: load", fresh_load(), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print(f"{case}: status {os.waitstatus_to_exitcode(status)}", flush=True)

for threads, at in ((3, "beside threads"), (0, "idle")):
    for release in ("del", "exit", "load"):
        running = predicting(threads)
        fork(f"{at}, {release}", release)
        stopped(running)

def task(_):
    try:
        model.predict(x)
        return "answered"
    except RuntimeError as e:
        return "refused" if INHERITED in str(e) else "other: " + str(e)

def raising(_):
    model.predict(x)

running = predicting(2)
with multiprocessing.get_context("fork").Pool(2) as pool:
    try:
        returned = pool.map_async(task, range(4), chunksize=1).get(60)
    except multiprocessing.TimeoutError:
        returned = "hung"
    try:
        pool.apply_async(raising, (0,)).get(60)
        raised = "answered"
    except multiprocessing.TimeoutError:
        raised = "hung"
    except RuntimeError as e:
        raised = "RuntimeError refused" if INHERITED in str(e) else "other: " + str(e)
stopped(running)
print("pool returned:", returned, flush=True)
print("pool raised:", raised, flush=True)
print("parent answers:", same(model.predict(x), expected), flush=True)
"""


def job(samples, key):
    """The code and environment of the child of `key`: (kind, back-end[, when the exit handler is registered])."""
    kind, back_end, *registered = key
    code = prelude(samples, back_end)
    if kind == "exit":
        code += f"REGISTERED = {registered[0]!r}\n" + EXIT
    else:
        code += {"fork": FORK, "in flight": IN_FLIGHT}[kind]
    return code, {"PYTHONPATH": GPU_STANDINS} if back_end == "trt" else None


def key_of(item):
    """The child a test item reads."""
    params = item.callspec.params
    if item.originalname.startswith(("test_daemon_threads", "test_an_exit_handler")):
        return "exit", params["back_end"], params["registered"]
    if item.originalname.startswith("test_a_fork_never_waits"):
        return "in flight", params["back_end"]
    return "fork", params["back_end"]


SLOW_FIRST = ["tf2", "keras", "pytorch", "torchscript", "coreml", "openvino", "onnx", "tflite", "trt"]
_started = {}  # key -> Future of the child's CompletedProcess
_start_lock = threading.Lock()


@pytest.fixture(scope="module")
def executor():
    with ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 2)) as pool:
        yield pool
        for future in _started.values():
            future.cancel()
    _started.clear()


@pytest.fixture
def child(request, run_python, samples, executor):
    """child(): the finished child process of the test; the first test to ask starts the children of
    every selected test of the module."""

    def result():
        with _start_lock:
            if not _started:
                keys = {key_of(item) for item in request.session.items if item.module is request.module}
                for key in sorted(keys, key=lambda k: SLOW_FIRST.index(k[1])):
                    code, env = job(samples, key)
                    _started[key] = executor.submit(run_python, code, env=env, check=False, timeout=DEADLINE)
        key = key_of(request.node)
        try:
            return _started[key].result()
        except TimeoutExpired as e:
            pytest.fail(f"{key}: still running after {DEADLINE} s\n{e.stdout}\n{e.stderr}")

    return result


def shown(r):
    return f"the child's exit status: {r.returncode}\n--- stdout\n{r.stdout}\n--- stderr\n{r.stderr[-6000:]}"


# ---- the tests -------------------------------------------------------------------------------------


@pytest.mark.parametrize("registered", REGISTERED)
@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_daemon_threads_predicting_at_exit_end_nothing(child, back_end, registered):
    """Four daemon threads predict in a loop when the main thread returns: the process exits 0, without
    std::terminate or abort, and no daemon's call fails (the calls in flight end; later ones are held)."""
    r = child()
    assert r.returncode == 0 and "main thread returns" in r.stdout, shown(r)
    assert not [word for word in CRASH_WORDS if word in r.stderr], shown(r)
    assert "daemon call failed" not in r.stderr, shown(r)


@pytest.mark.parametrize("registered", REGISTERED)
@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_an_exit_handlers_thread_gets_right_answers(child, back_end, registered):
    """A thread that an exit handler starts and joins, while daemon threads are held, passes the gate
    whenever the handler was registered, and gets the right answers. Keras and TensorRT release what
    predicting needs in exit handlers of their own, registered when a model loads: a handler registered
    before that runs after them, and its thread is told so, with the way out."""
    r = child()
    said = [line for line in r.stdout.splitlines() if line.startswith("exit handler's thread:")]
    if back_end in AFTER_OWN_EXIT and registered != "after the first load":
        assert len(said) == 1 and "RuntimeError" in said[0] and AFTER_OWN_EXIT[back_end] in said[0] \
            and "must be registered after the model is loaded" in said[0], f"{said}\n{shown(r)}"
    else:
        assert said == ["exit handler's thread: [True, True, True]"], f"{said}\n{shown(r)}"
    assert r.returncode == 0, shown(r)


@pytest.mark.parametrize("back_end", CONVERTING)
def test_a_fork_never_waits_for_a_call_in_flight_and_the_exit_does(child, back_end):
    """A call in flight (an input converting for 3 s): os.fork returns at once, and the child, refused,
    exits without waiting for it; the interpreter's exit waits for it to answer, then holds its thread."""
    r = child()
    lines = r.stdout.splitlines()
    for line in ("child: call refused", "fork returned within 1.5 s: True; child status 0",
                 "fork: the call in flight answered True; a later call answered True", "main thread returns",
                 "exit: the call in flight answered True", "exit: the gate waited for it: True",
                 "exit: a later call answered False"):
        assert line in lines, f"{line!r} missing\n{shown(r)}"
    assert r.returncode == 0 and not [word for word in CRASH_WORDS if word in r.stderr], shown(r)


@pytest.mark.parametrize("release", ["del", "exit"])
@pytest.mark.parametrize("at", ["beside threads", "idle"])
@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_forked_child_is_refused_and_exits_cleanly(child, back_end, at, release):
    """A fork beside 3 predicting threads, or on an idle handle: the child's calls on the inherited handle
    are refused at once; it exits 0 after `del` and a collection, or with the handle alive; the parent's
    model answers on."""
    r = child()
    lines = r.stdout.splitlines()
    case = f"{at}, {release}"
    assert f"{case}: call refused" in lines, shown(r)
    assert f"{case}: status 0" in lines, shown(r)
    assert "parent answers: True" in lines, shown(r)


@pytest.mark.parametrize("at", ["beside threads", "idle"])
@pytest.mark.parametrize("back_end", [*FORK_SAFE, *FORK_BOUND])
def test_a_load_in_a_forked_child_answers_or_is_refused_at_once(child, back_end, at):
    """A fresh load in a forked child answers with the runtimes that survive a fork; the others refuse it
    at once, naming their runtime (through ostrel.load: an OstrelError caused by the RuntimeError)."""
    r = child()
    lines = r.stdout.splitlines()
    case = f"{at}, load"
    assert f"{case}: call refused" in lines and f"{case}: status 0" in lines, shown(r)
    load = next((line for line in lines if line.startswith(f"{case}: load ")), "")
    if back_end in FORK_SAFE:
        assert load == f"{case}: load answered True", shown(r)
    else:
        name = FORK_BOUND[back_end]
        assert load.startswith(f"{case}: load refused OstrelError caused by RuntimeError: {name}'s runtime was "
                               f"started before this process was forked"), shown(r)
        assert "spawn" in load and "forkserver" in load, shown(r)


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_fork_pool_using_an_inherited_handle_gets_the_refusal(child, back_end):
    """multiprocessing's fork Pool(2), made while threads predict: each task's call on the inherited
    handle is refused, whether the task returns the error or raises it to the parent; nothing hangs."""
    r = child()
    lines = r.stdout.splitlines()
    assert "pool returned: ['refused', 'refused', 'refused', 'refused']" in lines, shown(r)
    assert "pool raised: RuntimeError refused" in lines, shown(r)
    assert "parent answers: True" in lines and r.returncode == 0, shown(r)
