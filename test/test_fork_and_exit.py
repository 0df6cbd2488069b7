"""What every back-end does at the two moments a process leaves its models behind: the interpreter's exit
while other threads predict (daemon threads, threads that exit handlers join or start, a thread stuck
converting an input, a call in flight, Ctrl-C during the exit's wait), and os.fork (a child calling a handle
it inherited, loading afresh, releasing, exiting; a fork Pool using an inherited handle).

Each case is a child interpreter with a deadline, run as a user runs it: without CI or
ORT_DISABLE_TELEMETRY in its environment (OpenVINO's usage reports stay off through the consent file in the
child's HOME, which keeps them off the network). The children of the whole
module start together on the first test that asks for one, a few at a time in threads, so the slow starts of
the frameworks overlap; each test then reads the result of its own child. A child reports by lines
`key | what | value`, in a file of its own (its threads' and the frameworks' output stay on stdout)."""
import ast
import os
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

# ---- what is expected, in one place -----------------------------------------------------------------

# What a runtime does in a child made by fork once its parent loaded a model and ran calls: the state of the
# parent at the fork from which the child is refused, for a call on an inherited handle and for a fresh load
# in the child. "busy": a call of the runtime was in flight in another thread (OpenVINO: or its worker threads
# were not seen idle); "used": always; None: never.
FORK_RULES = {  # runtime: (inherited call, fresh load)
    "ONNX Runtime": ("busy", None),
    "OpenVINO": ("busy", "busy"),
    "LiteRT": ("busy", None),
    "PyTorch": ("busy", None),
    "TensorFlow": ("used", "used"),
    "TensorRT": ("used", "used"),
    "Core ML": ("used", "used"),
}
# Runtimes whose calls on one handle run one at a time under the handle's lock: threads predicting on it
# leave moments between two calls where none is in flight, and a fork that lands there is answered.
ONE_CALL_AT_A_TIME = {"OpenVINO", "LiteRT"}
# Runtimes that run with one intra-op thread in a child whose parent ran calls, saying so once.
ONE_THREAD_IN_CHILD = {"PyTorch": "This process was forked after PyTorch ran calls in its parent"}

BACK_ENDS = {  # runtime, sample, load keywords
    "onnx": ("ONNX Runtime", "onnx/two_inputs.onnx", {}),
    "openvino": ("OpenVINO", "openvino/two_inputs_batch_1.xml", {}),
    "tflite": ("LiteRT", "mobilenet_v2_1.0_224.tflite", {}),
    "torchscript": ("PyTorch", "torch/two_inputs_tuple.pth", {"framework_type": "torchscript",
                                                              "input_dims": [(3, 32, 32), (10,)]}),
    "pytorch": ("PyTorch", "resnet18.pt", {"framework_type": "pytorch", "input_dims": [(3, 64, 64)]}),
    "keras": ("TensorFlow", "keras/two_inputs.keras", {}),
    "tf2": ("TensorFlow", "tf/multi_output.zip", {"framework_type": "tf2"}),
    # stand-ins of platform/: the Core ML runtime behind coremltools, TensorRT and pycuda with a GPU
    "coreml": ("Core ML", "coreml/double_input.mlmodel", {"framework_type": "coreml", "input_dims": [(16,)]}),
    "trt": ("TensorRT", "trt/dynamic_batch.pkl", {"framework_type": "trt"}),
}

EXIT_BOUND = 10  # seconds: FrameworkGate::kExitBoundSeconds
# How long an exit handler's wait for a worker it stops may take (ONNX Runtime alone: at once).
AT_ONCE = 5  # seconds: a wait nothing holds ends within this of what it waits for, on a loaded machine too
# Back-ends whose framework tears down what predicting needs in exit handlers of its own, registered when
# the model loads: their exit begins before those run, and a call made after them is told so.
TORN_DOWN_AT_EXIT = {"keras": "Keras cannot predict any more: the interpreter is exiting",
                     "trt": "The TensorRT model was released"}
# What a load begun after that teardown is told (Keras alone: 4 daemon threads loading at exit hang the
# process or abort it).
LOAD_TORN_DOWN = {"keras": "Keras cannot load a model any more: the interpreter is exiting"}
# When an exit handler that joins or starts a predicting thread is registered.
REGISTERED = ("after import", "after the load", "before import")
# Back-ends that convert inputs (their __array__) before the framework call: an input stuck converting
# holds no call in flight.
CONVERTING = ("onnx", "openvino", "tflite", "keras", "tf2")
# How threads still working at exit were made: daemons and `_thread` threads predicting, daemons in a process
# whose last exit handler takes a while (they predict on meanwhile; longer than the exit's bound too),
# daemons that load models or detect frameworks (the package's own work), daemons in the handle's own
# members or inside an output capture (whose echo thread waits for lines), and a daemon whose load is the
# process's first of its framework (TensorFlow's import under way when the main thread returns).
THREADS_AT_EXIT = ([(back_end, "daemon") for back_end in BACK_ENDS] +
                   [("onnx", "_thread"), ("torchscript", "_thread")] +
                   [(back_end, "daemon, slow exit handler") for back_end in ("onnx", "openvino", "coreml")] +
                   [("onnx", "daemon, exit handler past the bound")] +
                   [("onnx", "daemon, detecting")] +
                   [(back_end, "daemon, loading") for back_end in ("onnx", "openvino", "keras", "tf2")] +
                   [(back_end, "daemon, example inputs") for back_end in ("onnx", "openvino")] +
                   [("onnx", "daemon, legend"), ("onnx", "daemon, benchmark"), ("tflite", "daemon, capturing")] +
                   [(back_end, "daemon, first load") for back_end in ("keras", "tf2")])
# The ways an exit handler waits for a worker it stops (the worker predicts queued inputs on an ONNX model
# while a model of a runtime that tears down at exit is loaded beside it).
JOIN_FORMS = ("join()", "q.join()", "Event", "Lock")
BESIDE = {"keras": ("keras/two_inputs.keras", {}), "trt": ("trt/dynamic_batch.pkl", {"framework_type": "trt"})}
# On the stderr of a child that must end cleanly: crashes, then failures.
CRASH_WORDS = ("terminate", "Fatal", "Aborted", "Segmentation")
FAILURE_WORDS = CRASH_WORDS + ("Traceback", "KeyboardInterrupt", "call failed", "still running after")


# Runtimes whose C-level exit code a forked child skips.
SKIPS_EXIT_CODE = {"ONNX Runtime", "OpenVINO", "TensorRT"}
BUSY = "was running a call in another thread when this process was forked"


def refusal(runtime, inherited, at):
    """How the refusal of a call (`inherited`) or load in a child forked with the parent `at` ("busy": threads
    predicting, "gaps": with 1 ms between calls, "idle") starts; None where it answers, ANY where either.
    Beside threads predicting, a fork may still come while none of them is inside a call (all of them
    between calls, waiting for the GIL the forking thread holds, on a loaded machine): the child then
    answers, as the runtime alone does; the test asks for refusals among the busy children instead."""
    rule = FORK_RULES[runtime][0 if inherited else 1]
    if rule is None or (rule == "busy" and at == "idle"):
        return None
    if rule == "busy":
        return ANY
    if inherited:
        return f"This model was loaded before this process was forked, and {runtime} does not work in a child"
    return f"{runtime}'s runtime was started before this process was forked, and it hangs in a child made by fork."


ANY = "answered, or refused as busy"


REPO = Path(__file__).resolve().parent.parent
PLATFORM = REPO / "platform"
GPU_STANDINS = os.pathsep.join(str(PLATFORM / name) for name in ("tensorrt", "pycuda", "GPUtil"))
NEEDED = [sample for _, sample, _ in BACK_ENDS.values()]
# Seconds a child may run before it counts as hung: it then dumps the stacks of its threads and of its own
# children's, and its tests fail with them. Far past the slowest child's time, which is not asserted: beside 8
# busy loops and the rest of the test run, the fork children of Core ML and TensorFlow (a dozen forks, each
# child's exit a whole interpreter's) ran past 300 s.
DEADLINE = 900


# ---- the children's code ----------------------------------------------------------------------------

def prelude(samples, back_end):
    """The start of a child's code: `say(key, what, value)`, `load()` (the model and its example inputs,
    importing ostrel when first called), `same(a, b)` (outputs alike), `outcome(call)` (how a call ended,
    compared with the global `expected`) and `runs(outcomes)` (consecutive alike outcomes counted)."""
    _, sample, kwargs = BACK_ENDS[back_end]
    standin = ""
    if back_end == "coreml":  # in place before coremltools is first imported, as test/conftest.py does
        standin = (f"sys.path.insert(0, {str(PLATFORM / 'coreml')!r})\n"
                   "import coreml_standin\ncoreml_standin.install()\n")
    code = f"""\
import atexit, gc, os, signal, sys, threading, time
import numpy as np
{standin}
SAMPLE, KWARGS, EXIT_BOUND = {str(samples / sample)!r}, {kwargs!r}, {EXIT_BOUND}

_reports = os.open(os.environ["REPORTS"], os.O_WRONLY | os.O_APPEND)

def say(key, what, value):  # one whole line a write, apart from what other threads print
    os.write(_reports, (f"{{key}} | {{what}} | {{value!r}}".replace("\\n", " ") + "\\n").encode())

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

def outcome(call):
    start = time.monotonic()
    try:
        return f"answered {{same(call(), expected)}}"
    except Exception as e:
        slowly = " slowly" if time.monotonic() - start > 5 else ""
        return f"{{type(e).__name__}}{{slowly}}: {{e}}".replace("\\n", " ")

def runs(outcomes):
    counted = []
    for o in outcomes:
        if counted and counted[-1][0] == o:
            counted[-1][1] += 1
        else:
            counted.append([o, 1])
    return [tuple(c) for c in counted]
"""
    if back_end == "openvino":  # whether OpenVINO's tools would send usage reports from this process
        code += ("from openvino_telemetry.utils.opt_in_checker import OptInChecker\n"
                 "say('telemetry', 'consent', OptInChecker().check(False, True).name)\n")
    return code


# Threads (`threading` daemons or `_thread` threads) predicting in a loop when the main thread returns.
THREADS = """
if MADE_BY.endswith("slow exit handler"):
    atexit.register(time.sleep, 2)  # registered before ostrel: runs last
if MADE_BY.endswith("past the bound"):
    atexit.register(time.sleep, EXIT_BOUND + 1)
if MADE_BY.endswith("first load"):
    import ostrel
    work = lambda: ostrel.load(SAMPLE, **dict({"logging_verbosity": "WARNING"}, **KWARGS))
else:
    model, x = load()
    work = lambda: model.predict(x)
if MADE_BY.endswith("example inputs"):
    work = lambda: model.example_inputs
elif MADE_BY.endswith("legend"):
    work = lambda: model.legend
elif MADE_BY.endswith("benchmark"):
    work = lambda: model.benchmark(1, duration_sec=0.2)
elif MADE_BY.endswith("capturing"):
    from ostrel.common.utils import CaptureWrites
    def work():
        with CaptureWrites(2):
            model.predict(x)
            time.sleep(0.01)
elif MADE_BY.endswith("detecting"):
    from ostrel.common.framework_detection import FrameworkDetector
    with open("big.bin", "wb") as f:
        f.truncate(2 << 30)  # sparse: 2 GiB of zeros, scanned without the GIL
    work = lambda: FrameworkDetector.detect_framework("big.bin")
elif MADE_BY.endswith("loading"):
    import ostrel
    # quiet (no detection line, no log records) amid the reports
    named = dict({"framework_type": BACK_END, "logging_verbosity": "WARNING"}, **KWARGS)
    work = lambda: ostrel.load(SAMPLE, **named)
def predicting():
    while True:
        try:
            work()
        except Exception as e:
            # A runtime torn down by its own exit handlers says so (to a load, in ostrel.load's
            # OstrelError), and that is all.
            if not [told for told in TORN_DOWN if told in str(e)]:
                os.write(2, f"daemon call failed: {e!r}\\n".encode())
                raise
            return
        except BaseException as e:
            os.write(2, f"daemon call failed: {e!r}\\n".encode())
            raise
for _ in range(1 if MADE_BY.endswith("first load") else 4):
    if MADE_BY == "_thread":
        import _thread
        _thread.start_new_thread(predicting, ())
    else:
        threading.Thread(target=predicting, daemon=True).start()
time.sleep(0.2 if MADE_BY.endswith("first load") else 0.5)
say("main", "returns", time.monotonic())
"""

# A daemon worker predicting the inputs of a queue, which an exit handler stops and joins; an exit handler
# that starts a thread which predicts, and joins it; daemon threads predicting beside them.
JOIN = """
import queue
todo, done, longest, ended = queue.Queue(), [], [0.0], []

def joining():
    todo.put(None)
    worker.join(EXIT_BOUND + 5)
    say("worker", "joined", not worker.is_alive())
    say("worker", "longest call", longest[0])
    say("worker", "join ended after the worker", time.monotonic() - ended[0] if ended else None)
    say("worker", "outcomes", runs(done))

def starting():
    said = []
    def work():
        said.extend(outcome(lambda: model.predict(x)) for _ in range(3))
    thread = threading.Thread(target=work)
    thread.start()
    thread.join(EXIT_BOUND + 5)
    say("exit handler's thread", "outcomes", "still running" if thread.is_alive() else said)

def register():
    atexit.register(starting)
    atexit.register(joining)  # runs first

if REGISTERED == "before import":
    register()
import ostrel
if REGISTERED == "after import":
    register()
model, x = load()
expected = model.predict(x)
if REGISTERED == "after the load":
    register()

def work():
    while (item := todo.get()) is not None:
        start = time.monotonic()
        done.append(outcome(lambda: model.predict(item)))
        longest[0] = max(longest[0], time.monotonic() - start)
        time.sleep(0.02)
    ended.append(time.monotonic())
worker = threading.Thread(target=work, daemon=True)
for _ in range(40):
    todo.put(x)
worker.start()

def predicting():
    try:
        while True:
            model.predict(x)
    except RuntimeError:
        pass
for _ in range(2):
    threading.Thread(target=predicting, daemon=True).start()
time.sleep(0.2)
say("main", "returns", time.monotonic())
"""

# An ONNX worker predicting queued inputs, which an exit handler stops and waits for in one of JOIN_FORMS,
# while a model of a runtime that tears down at exit (Keras, TensorRT) is loaded beside it.
FORMS = """
import queue
todo, done, finished, busy = queue.Queue(), [], threading.Event(), threading.Lock()
longest, ended = [0.0], []

def stop_and_wait():
    if FORM == "q.join()":
        todo.join()
    else:
        todo.put(None)
        if FORM == "join()":
            worker.join(EXIT_BOUND + 5)
        elif FORM == "Event":
            finished.wait(EXIT_BOUND + 5)
        else:
            busy.acquire(timeout=EXIT_BOUND + 5)
    say("worker", "longest call", longest[0])
    say("worker", "wait ended after the worker", time.monotonic() - ended[0] if ended else None)
    say("worker", "outcomes", runs(done))

if REGISTERED == "before import":
    atexit.register(stop_and_wait)
import ostrel
if REGISTERED == "after import":
    atexit.register(stop_and_wait)
KWARGS["inference_hardware"] = "cpu"  # beside the GPU stand-ins too
model, x = load()
expected = model.predict(x)
beside = ostrel.load(BESIDE, **BESIDE_KWARGS)
beside.predict(beside.example_inputs)
if REGISTERED == "after the load":
    atexit.register(stop_and_wait)

def work():
    with busy:
        while (item := todo.get()) is not None:
            start = time.monotonic()
            done.append(outcome(lambda: model.predict(item)))
            longest[0] = max(longest[0], time.monotonic() - start)
            todo.task_done()
            time.sleep(0.02)
        ended.append(time.monotonic())
        todo.task_done()
        finished.set()
for _ in range(40):
    todo.put(x)
if FORM == "q.join()":
    todo.put(None)
worker = threading.Thread(target=work, daemon=True)
worker.start()
time.sleep(0.2)
say("main", "returns", time.monotonic())
"""

# A daemon thread whose input never finishes converting (its __array__ waits for ever).
BLOCKED = """
atexit.register(lambda: say("exit", "handlers ended", time.monotonic()))  # before ostrel: runs last
model, x = load()
entered = threading.Event()

class Blocked:
    def __init__(self, value):
        self.value, self.shape, self.dtype = value, value.shape, value.dtype
    def __array__(self, dtype=None, copy=None):
        entered.set()
        threading.Event().wait()
    def __len__(self):
        return len(self.value)

given = [Blocked(np.asarray(x[0]))] + list(x[1:]) if isinstance(x, (list, tuple)) else Blocked(np.asarray(x))
threading.Thread(target=model.predict, args=(given,), daemon=True).start()
say("conversion", "entered", entered.wait(60))
say("main", "returns", time.monotonic())
"""

# Core ML's calls made slow inside the framework (the stand-in's predict sleeps in the first call of the
# thread named "slow"): a call held in flight at the exit.
SLOW_CALLS = """
model, x = load()
expected = model.predict(x)
in_call, left_the_framework = threading.Event(), threading.Event()
proxy = coreml_standin.active()._MLModelProxy
plain = proxy.predict
def slow_predict(self, data, state=None):
    slow = threading.current_thread().name == "slow" and not in_call.is_set()
    if slow:
        in_call.set()
        time.sleep(SLEEP)
    result = plain(self, data, state)
    if slow:
        left_the_framework.set()
    return result
proxy.predict = slow_predict
"""

# Ctrl-C while the exit waits for a call in flight (60 s long), after the last exit handler: the wait ends.
CTRL_C = """
handlers_ran = threading.Event()
atexit.register(handlers_ran.set)  # registered before ostrel and before any other: runs last
""" + SLOW_CALLS.replace("SLEEP", "60") + """
threading.Thread(target=model.predict, args=(x,), name="slow", daemon=True).start()
say("call", "in flight", in_call.wait(60))

def interrupt():
    handlers_ran.wait()
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
say("main", "returns", time.monotonic())
"""

# A signal handler raising SystemExit while the exit waits for a call in flight (60 s long): the wait ends,
# and the SystemExit goes on as from any exit handler.
SYSTEM_EXIT = CTRL_C.replace("signal.SIGINT", "signal.SIGUSR1").replace(
    "threading.Thread(target=model.predict", "signal.signal(signal.SIGUSR1, lambda *_: sys.exit(3))\n"
    "threading.Thread(target=model.predict", 1)

# A call in flight (60 s long) when the main thread returns, past the exit's wait.
PAST_THE_BOUND = SLOW_CALLS.replace("SLEEP", "60") + """
threading.Thread(target=model.predict, args=(x,), name="slow", daemon=True).start()
say("call", "in flight", in_call.wait(60))
say("main", "returns", time.monotonic())
"""

# A call in flight (3 s long) when the main thread returns: the exit handlers run meanwhile, and one
# registered before ostrel waits for the thread's next call, which answers.
IN_FLIGHT = """
later = threading.Event()
def waiting_for_the_thread():  # registered before ostrel
    say("exit", "a later call answered", later.wait(EXIT_BOUND))
atexit.register(waiting_for_the_thread)
""" + SLOW_CALLS.replace("SLEEP", "3") + """
def calls():
    model.predict(x)
    model.predict(x)
    later.set()
threading.Thread(target=calls, name="slow", daemon=True).start()
say("call", "in flight", in_call.wait(60))
say("main", "returns", time.monotonic())
"""


# Forks of a process whose model answered, while it is idle and while 3 threads predict: the child calls
# the inherited handle (twice), then deletes it, loads afresh or exits with status 7; a fork Pool(2) made
# while idle; last, a child that ends at the end of the script as its parent does.
FORK = """
import ctypes, logging, multiprocessing
os.environ["EXIT_MARK"] = f"exit-marks-{os.getpid()}.txt"
marks = ctypes.CDLL(os.environ["EXIT_MARK_LIB"])  # a C++ library writing through a buffered static stream
marks.note.argtypes = [ctypes.c_char_p]

def c_level_exit_ran(case):
    with open(os.environ["EXIT_MARK"]) as f:
        return case in f.read().split("\\n")

model, x = load()
expected = model.predict(x)
stop = threading.Event()

def loop(gap):
    while not stop.is_set():
        model.predict(x)
        if gap:
            time.sleep(gap)

def predicting(count, gap=0):
    stop.clear()
    threads = [threading.Thread(target=loop, args=(gap,), daemon=True) for _ in range(count)]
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
    except Exception as e:
        slowly = " slowly" if time.monotonic() - start > 5 else ""
        return f"refused{slowly} {type(e).__name__} caused by {type(e.__cause__).__name__}: {e}"
    return outcome(lambda: again.predict(x))

def in_child(case):
    signal.alarm(60)  # a hang ends the child with SIGALRM
    warnings = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: warnings.append(record.getMessage())
    logging.getLogger("Ostrel").addHandler(handler)
    say(case, "calls", [outcome(lambda: model.predict(x)) for _ in range(2)])
    if "torch" in sys.modules:
        say(case, "torch threads", sys.modules["torch"].get_num_threads())
    return warnings

def fork(case, then, threads, gap):
    global model
    running = predicting(threads, gap)
    pid = os.fork()
    if pid == 0:
        warnings = in_child(case)
        if then == "del":
            del model
            gc.collect()
        elif then == "load":
            say(case, "load", fresh_load())
        say(case, "warnings", warnings)
        marks.note(case.encode())
        sys.exit(7 if then == "exit 7" else 0)
    stopped(running)
    _, status = os.waitpid(pid, 0)
    say(case, "status", os.waitstatus_to_exitcode(status))
    say(case, "C-level exit ran", c_level_exit_ran(case))

for threads, gap, at in ((3, 0, "busy"), (3, 0.001, "gaps"), (0, 0, "idle")):
    for then in ("del", "load", "exit 7"):
        fork(f"{at}, {then}", then, threads, gap)

def task(_):
    return outcome(lambda: model.predict(x))

def raising(_):
    return same(model.predict(x), expected)

with multiprocessing.get_context("fork").Pool(2) as pool:
    try:
        returned = pool.map_async(task, range(4), chunksize=1).get(60)
    except multiprocessing.TimeoutError:
        returned = "hung"
    try:
        raised = f"answered {pool.apply_async(raising, (0,)).get(60)}"
    except multiprocessing.TimeoutError:
        raised = "hung"
    except Exception as e:
        raised = f"{type(e).__name__}: {e}"
say("pool", "returned", returned)
say("pool", "raised", raised)
say("parent", "answers", outcome(lambda: model.predict(x)))

running = predicting(3)
pid = os.fork()
if pid == 0:
    in_child("busy, end")
    marks.note(b"busy, end")
else:
    stopped(running)
    _, status = os.waitpid(pid, 0)
    say("busy, end", "status", os.waitstatus_to_exitcode(status))
    say("busy, end", "C-level exit ran", c_level_exit_ran("busy, end"))
    def load_in_a_child(case):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            say(case, "load", fresh_load())
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        say(case, "status", os.waitstatus_to_exitcode(status))
    other, _ = load()  # a model called and released beside the live one: a fresh load in a child
    other.predict(x)
    del other
    gc.collect()
    load_in_a_child("beside live")
    del model  # every model released: a fresh load in a child
    gc.collect()
    time.sleep(0.2)
    load_in_a_child("released")
"""

# A child forked from inside an OpenVINO call (by code the call runs): its calls and loads are refused, and
# say so.
INSIDE = """
model, x = load()
expected = model.predict(x)
inferencer = model._LoadedModel__inferencer
compiled = inferencer.model

class Forking:
    def __call__(self, feed):
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            say("inside", "calls", [outcome(lambda: model.predict(x))])
            try:
                load()
                say("inside", "load", "answered")
            except Exception as e:
                say("inside", "load", f"{type(e).__name__}: {e}")
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        say("inside", "status", os.waitstatus_to_exitcode(status))
        return compiled(feed)

inferencer.model = Forking()
say("parent", "answers", outcome(lambda: model.predict(x)))
say("main", "returns", time.monotonic())
"""


# A C++ library whose static output stream is buffered: what a process writes through it reaches the file
# only when the process's C-level exit code runs (the stream's destructor).
EXIT_MARK_SOURCE = """
#include <cstdlib>
#include <fstream>
static std::ofstream out(std::getenv("EXIT_MARK"), std::ios::app);
extern "C" void note(const char* text) { out << text << "\\n"; }
"""


def job(samples, key, exit_mark_lib):
    """The code and environment of the child of `key`: (kind, back-end, variant)."""
    kind, back_end, variant = key
    code = prelude(samples, back_end)
    env = {}
    if kind == "threads":
        told = [table[back_end] for table in (TORN_DOWN_AT_EXIT, LOAD_TORN_DOWN) if back_end in table]
        code += f"MADE_BY, BACK_END, TORN_DOWN = {variant!r}, {back_end!r}, {told!r}\n" + THREADS
    elif kind == "join":
        code += f"REGISTERED = {variant!r}\n" + JOIN
    elif kind == "forms":
        form, registered, beside = variant
        sample, kwargs = BESIDE[beside]
        code += (f"FORM, REGISTERED = {form!r}, {registered!r}\n"
                 f"BESIDE, BESIDE_KWARGS = {str(samples / sample)!r}, {kwargs!r}\n" + FORMS)
        back_end = beside
    else:
        code += {"blocked": BLOCKED, "ctrl-c": CTRL_C, "system exit": SYSTEM_EXIT, "in flight": IN_FLIGHT,
                 "past the bound": PAST_THE_BOUND, "fork": FORK, "inside": INSIDE}[kind]
        env["EXIT_MARK_LIB"] = str(exit_mark_lib)
    if back_end == "trt":
        env["PYTHONPATH"] = GPU_STANDINS
    return code, env


TEST_KINDS = {  # test function: the kind of child it reads
    "test_threads_working_at_exit_end_nothing": "threads",
    "test_exit_handlers_joining_or_starting_predicting_threads": "join",
    "test_every_way_of_waiting_for_a_worker_beside_a_runtime_torn_down_at_exit": "forms",
    "test_a_thread_stuck_converting_an_input_never_holds_the_exit": "blocked",
    "test_ctrl_c_ends_the_exits_wait_quietly": "ctrl-c",
    "test_a_system_exit_raised_during_the_exits_wait_goes_on": "system exit",
    "test_a_call_in_flight_at_exit_goes_on_through_the_exit_handlers": "in flight",
    "test_a_call_past_the_exits_bound_is_reported_once": "past the bound",
    "test_a_fork_from_inside_a_call_says_so": "inside",
}


def key_of(item):
    """The child a test item reads."""
    params = item.callspec.params if hasattr(item, "callspec") else {}
    kind = TEST_KINDS.get(item.originalname, "fork")
    if kind == "forms":
        return kind, "onnx", (params["form"], params["registered"], params["beside"])
    if kind == "inside":
        return kind, "openvino", None
    return kind, params.get("back_end", "coreml"), params.get("made_by") or params.get("registered")


# The order in which the children start: the longest first, so that the last to end is a short one. The
# fork children take longest (a dozen forks, each child's exit a whole interpreter's), then each kind's
# children of the back-ends with the slowest imports and loads.
SLOW_FIRST = ["coreml", "keras", "tf2", "trt", "torchscript", "pytorch", "openvino", "onnx", "tflite"]


def start_order(key):
    kind, back_end, variant = key
    return kind != "fork", SLOW_FIRST.index(variant[2] if kind == "forms" else back_end)


_started = {}  # key -> Future of the child's CompletedProcess
_start_lock = threading.Lock()


@pytest.fixture(scope="module")
def executor():
    # One child a core: most of a child's time goes to waits (a fork's exit, the exit's bound, sleeps), not
    # to its core.
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        yield pool
        for future in _started.values():
            future.cancel()
    _started.clear()


@pytest.fixture(scope="module")
def exit_mark_lib(tmp_path_factory):
    import subprocess

    folder = tmp_path_factory.mktemp("exit-mark")
    (folder / "mark.cpp").write_text(EXIT_MARK_SOURCE)
    subprocess.run(["g++", "-shared", "-fPIC", "-O1", "-o", str(folder / "libmark.so"), str(folder / "mark.cpp")],
                   check=True, timeout=120)
    return folder / "libmark.so"


@pytest.fixture
def child(request, run_python, samples, executor, exit_mark_lib, tmp_path):
    """child(): the finished child process of the test; the first test to ask starts the children of every
    selected test of the module."""
    # ONNX Runtime's usage reports on, as a user has them (a thread of its own, and a session file in the
    # temporary folder, here one of the test's).
    (tmp_path / "tmp").mkdir(exist_ok=True)

    def run(code, env):
        fd, reports = tempfile.mkstemp(prefix="reports-", dir=tmp_path)
        os.close(fd)
        reports = Path(reports)
        env = dict(env, TMPDIR=str(tmp_path / "tmp"), REPORTS=str(reports))
        r = run_python(code, env=env, unset=("CI", "ORT_DISABLE_TELEMETRY"), check=False, timeout=DEADLINE)
        r.reports = reports.read_text()
        return r

    def result():
        with _start_lock:
            if not _started:
                keys = {key_of(item) for item in request.session.items if item.module is request.module}
                for key in sorted(keys, key=start_order):
                    _started[key] = executor.submit(run, *job(samples, key, exit_mark_lib))
        return _started[key_of(request.node)].result()  # a child past its deadline fails with its stacks

    return result


def said(r):
    """The child's reports: {(key, what): value}."""
    reports = {}
    for line in r.reports.splitlines():
        key, what, value = line.split(" | ", 2)
        reports[key, what] = ast.literal_eval(value)
    return reports


def shown(r):
    return (f"the child's exit status: {r.returncode}\n--- reports\n{r.reports[-8000:]}\n"
            f"--- stdout\n{r.stdout[-4000:]}\n--- stderr\n{r.stderr[-6000:]}")


def assert_ended_cleanly(r, reports, words=FAILURE_WORDS):
    """Status 0, none of `words` on stderr (among them the exit's report of calls it stopped waiting for),
    no usage reports allowed."""
    assert r.returncode == 0 and ("main", "returns") in reports, shown(r)
    assert not [word for word in words if word in r.stderr], shown(r)
    assert reports.get(("telemetry", "consent"), "DECLINED") == "DECLINED", shown(r)


# ---- interpreter exit -------------------------------------------------------------------------------


@pytest.mark.parametrize("back_end,made_by", THREADS_AT_EXIT)
def test_threads_working_at_exit_end_nothing(child, back_end, made_by):
    """Four threads predict, load or detect in a loop when the main thread returns: the process exits 0
    without std::terminate or abort, no thread's call fails and the exit's wait for the calls in flight
    never runs out (they end; during the exit handlers, however long they take, they go on, and after the
    last exit handler they are held until the process is gone)."""
    r = child()
    assert_ended_cleanly(r, said(r))


def alike(outcomes, *starts):
    """Whether every outcome, counted by `runs`, starts with one of `starts` (however long it took)."""
    return all(outcome.replace(" slowly:", ":", 1).startswith(starts) for outcome, _ in outcomes)


@pytest.mark.parametrize("registered", REGISTERED)
@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_exit_handlers_joining_or_starting_predicting_threads(child, back_end, registered):
    """An exit handler stops and joins a daemon worker that predicts queued inputs; another starts a thread
    that predicts, and joins it; daemon threads predict beside them. Wherever the handlers were registered
    (before `import ostrel` too), every input is answered, the join ends within seconds, and nothing crashes. Keras and TensorRT tear down what predicting needs in exit handlers of their own (registered
    at the load): a handler registered before the load runs after those, and its threads are told so."""
    r = child()
    reports = said(r)
    assert_ended_cleanly(r, reports)
    assert reports.get(("worker", "joined")) is True, shown(r)
    # A call held at the gate until the exit's bound ran out lasts that long; a join held by the exit ends
    # long after the worker.
    assert reports["worker", "longest call"] < EXIT_BOUND, shown(r)
    assert reports["worker", "join ended after the worker"] < AT_ONCE, shown(r)
    worker = reports["worker", "outcomes"]
    assert sum(count for _, count in worker) == 40, shown(r)
    torn_down = back_end in TORN_DOWN_AT_EXIT and registered != "after the load"
    if torn_down:  # answers until the teardown, refusals after it
        answered = worker[0][0] == "answered True"
        assert alike(worker[1:] if answered else worker, f"RuntimeError: {TORN_DOWN_AT_EXIT[back_end]}"), shown(r)
    else:
        assert worker == [("answered True", 40)], shown(r)
    started = reports["exit handler's thread", "outcomes"]
    if torn_down:
        assert started != "still running" and len(started) == 3, shown(r)
        assert all(o.startswith(f"RuntimeError: {TORN_DOWN_AT_EXIT[back_end]}") and
                   "must be registered after the model is loaded" in o for o in started), shown(r)
    else:
        assert started == ["answered True"] * 3, shown(r)


# The four forms wait alike: TensorRT's teardown is shown with one.
FORMS_BESIDE = [pytest.param(form, "keras", id=f"{form}-keras beside") for form in JOIN_FORMS] + [
    pytest.param("join()", "trt", id="join()-trt beside")]


@pytest.mark.parametrize("registered", REGISTERED)
@pytest.mark.parametrize("form,beside", FORMS_BESIDE)
def test_every_way_of_waiting_for_a_worker_beside_a_runtime_torn_down_at_exit(child, form, registered, beside):
    """An ONNX worker predicts queued inputs while a Keras or TensorRT model is loaded beside it; an exit
    handler stops it and waits for it by join(), q.join(), an Event or a Lock, registered before `import
    ostrel`, after it, or after the loads. Another runtime's teardown at exit keeps out only its own calls:
    every input is answered, and the wait ends within seconds of the worker's last input."""
    r = child()
    reports = said(r)
    assert_ended_cleanly(r, reports)
    assert reports.get(("worker", "outcomes")) == [("answered True", 40)], shown(r)
    assert reports["worker", "longest call"] < EXIT_BOUND, shown(r)
    assert reports["worker", "wait ended after the worker"] < AT_ONCE, shown(r)


@pytest.mark.parametrize("back_end", CONVERTING)
def test_a_thread_stuck_converting_an_input_never_holds_the_exit(child, back_end):
    """A daemon thread whose input's __array__ never returns holds no framework call: the exit handlers all
    run, the exit does not wait for that thread (nothing is left for its bound to report) and the process
    exits 0."""
    r = child()
    reports = said(r)
    assert reports.get(("conversion", "entered")) is True, shown(r)
    assert ("exit", "handlers ended") in reports, shown(r)
    assert_ended_cleanly(r, reports)


def test_ctrl_c_ends_the_exits_wait_quietly(child):
    """Ctrl-C while the exit waits for a 60 s call in flight ends the wait: the process exits 0, with no
    traceback or KeyboardInterrupt, and the wait never reaches its bound (which would report the call)."""
    r = child()
    reports = said(r)
    assert reports.get(("call", "in flight")) is True, shown(r)
    assert_ended_cleanly(r, reports)


def test_a_system_exit_raised_during_the_exits_wait_goes_on(child):
    """A signal handler's sys.exit(3) while the exit waits for a 60 s call in flight ends the wait (before
    its bound, which would report the call) and is reported as an exit handler's error is; nothing
    crashes."""
    r = child()
    reports = said(r)
    assert reports.get(("call", "in flight")) is True, shown(r)
    assert "SystemExit: 3" in r.stderr and "still running after" not in r.stderr, shown(r)
    assert not [word for word in CRASH_WORDS if word in r.stderr], shown(r)


def test_a_call_in_flight_at_exit_goes_on_through_the_exit_handlers(child):
    """A 3 s call in flight when the main thread returns goes on while the exit handlers run: an exit
    handler registered before `import ostrel` gets the thread's next call answered. Nothing crashes."""
    r = child()
    reports = said(r)
    assert reports.get(("call", "in flight")) is True, shown(r)
    assert reports.get(("exit", "a later call answered")) is True, shown(r)
    assert_ended_cleanly(r, reports)


# ---- fork ---------------------------------------------------------------------------------------


def caught(text):
    """A load's report whose OstrelError message has its shape ("Failed to load the model with arguments: ",
    the arguments, a line break, "Caught Exception: " and the caught error's text, once), with that message
    cut down to the caught error's text; any other report unchanged."""
    head, failed, rest = text.partition("Failed to load the model with arguments: ")
    arguments, sep, cause = rest.partition(os.linesep + "Caught Exception: ")
    assert not failed or (sep and cause not in arguments), text
    return head + cause if failed else text


def assert_refused_or_answered(r, text, runtime, inherited, at, prefix=""):
    """`text` is the answer identical to the parent's, or the refusal of the rule table, at once."""
    refused = refusal(runtime, inherited, at)
    if refused == ANY and text == "answered True":
        return
    if refused is None:
        assert text == "answered True", f"{text}\n{shown(r)}"
    else:
        assert text.startswith(prefix + (f"{runtime} {BUSY}" if refused == ANY else refused)), f"{text}\n{shown(r)}"
        assert "spawn" in text and "forkserver" in text, f"{text}\n{shown(r)}"


@pytest.mark.parametrize("at", ["busy", "gaps", "idle"])
@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_forked_childs_calls_and_loads_follow_its_runtimes_rule(child, back_end, at):
    """In a child forked from an idle parent, beside 3 predicting threads, or beside 3 threads predicting
    with 1 ms gaps, each call on the inherited handle answers as the parent did or is refused at once,
    naming the way out; so is a fresh load (through ostrel.load: an OstrelError whose caught exception is the
    refusal, caused by the RuntimeError). PyTorch, where it answers, runs with one intra-op thread, saying so
    once."""
    r = child()
    reports = said(r)
    runtime = BACK_ENDS[back_end][0]
    refused = []
    for case in (f"{at}, del", f"{at}, load", f"{at}, exit 7") + (("busy, end",) if at == "busy" else ()):
        calls = reports.get((case, "calls"), [])
        assert len(calls) == 2, shown(r)
        for text in calls:
            assert_refused_or_answered(r, text, runtime, True, at, "RuntimeError: ")
        refused += [text for text in calls if text.startswith(f"RuntimeError: {runtime} {BUSY}")]
    # Four forks beside three threads whose calls overlap: one lands while a call is in flight.
    if at == "busy" and FORK_RULES[runtime][0] == "busy" and runtime not in ONE_CALL_AT_A_TIME:
        assert refused, shown(r)
    load = reports.get((f"{at}, load", "load"), "")
    assert_refused_or_answered(r, caught(load), runtime, False, at, "refused OstrelError caused by RuntimeError: ")
    # adapted at the first call that answers; the handler hears it only where an inherited call answered (a
    # fresh load sets the package's loggers up anew, without the handler)
    adapted = runtime in ONE_THREAD_IN_CHILD and "answered True" in reports[f"{at}, load", "calls"]
    warnings = reports.get((f"{at}, load", "warnings"))
    assert isinstance(warnings, list), shown(r)
    assert [w for w in warnings if w.startswith(ONE_THREAD_IN_CHILD.get(runtime, "-"))] == warnings, shown(r)
    assert len(warnings) == (1 if adapted else 0), shown(r)
    if adapted and "answered True" in reports[f"{at}, del", "calls"]:
        assert reports[f"{at}, del", "torch threads"] == 1, shown(r)


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_forked_child_releases_and_exits_cleanly(child, back_end):
    """A forked child exits 0 after deleting the inherited handle and a collection, after a fresh load, and
    at the end of the script as its parent does; sys.exit(7) gives status 7; nothing hangs or crashes, and
    the parent's model answers on. The child's C-level exit code runs (a library's buffered static stream
    is flushed) but where the runtime's own hangs or crashes in a child. After the parent released a model
    beside its live one, and after it released every model, a fresh load in a child follows the rule of an
    idle parent."""
    r = child()
    reports = said(r)
    runtime = BACK_ENDS[back_end][0]
    for at in ("busy", "gaps", "idle"):
        for then, status in (("del", 0), ("load", 0), ("exit 7", 7)):
            assert reports.get((f"{at}, {then}", "status")) == status, shown(r)
            assert reports.get((f"{at}, {then}", "C-level exit ran")) is (runtime not in SKIPS_EXIT_CODE), shown(r)
    assert reports.get(("busy, end", "status")) == 0, shown(r)
    assert reports.get(("busy, end", "C-level exit ran")) is (runtime not in SKIPS_EXIT_CODE), shown(r)
    assert reports.get(("parent", "answers")) == "answered True" and r.returncode == 0, shown(r)
    for case in ("beside live", "released"):
        assert reports.get((case, "status")) == 0, shown(r)
        assert_refused_or_answered(r, caught(reports.get((case, "load"), "")), runtime, False, "idle",
                                   "refused OstrelError caused by RuntimeError: ")
    assert not [word for word in FAILURE_WORDS if word in r.stderr], shown(r)


@pytest.mark.parametrize("back_end", BACK_ENDS)
def test_a_fork_pool_over_an_inherited_handle(child, back_end):
    """multiprocessing's fork Pool(2) made while the parent is idle: each task's call on the inherited handle
    answers as the parent did, or gets the refusal (also when raised to the parent); nothing hangs."""
    r = child()
    reports = said(r)
    runtime = BACK_ENDS[back_end][0]
    returned = reports.get(("pool", "returned"))
    assert isinstance(returned, list) and len(returned) == 4, shown(r)
    for text in returned:
        assert_refused_or_answered(r, text, runtime, True, "idle", "RuntimeError: ")
    assert_refused_or_answered(r, reports.get(("pool", "raised"), ""), runtime, True, "idle", "RuntimeError: ")


def test_a_fork_from_inside_a_call_says_so(child):
    """A child forked by code that an OpenVINO call runs: its calls and loads are refused, saying that the
    fork was made from inside a call (not that another thread was busy); the parent's call answers."""
    r = child()
    reports = said(r)
    inside = "This process was forked from inside a call of OpenVINO"
    assert reports.get(("inside", "calls")) and reports["inside", "calls"][0].startswith(
        f"RuntimeError: {inside}"), shown(r)
    assert caught(reports.get(("inside", "load"), "")).startswith(f"OstrelError: {inside}"), shown(r)
    assert reports.get(("inside", "status")) == 0, shown(r)
    assert reports.get(("parent", "answers")) == "answered True", shown(r)


# ---- the last step runs at the interpreter's exit only; OpenVINO's forks after any thread's calls -----


@pytest.mark.parametrize("how", ["_run_exitfuncs", "_clear"])
def test_a_program_running_or_clearing_its_exit_handlers_holds_nothing(run_python, samples, tmp_path, how):
    """A program that runs (or clears) its exit handlers itself mid-run: that is not the interpreter's exit,
    so another thread's calls go on (none is held) and a live SavedModel keeps its unpacked folder and
    answers. (TensorFlow alone crashes at exit once its handlers were cleared, so the cleared case has no
    SavedModel.)"""
    tf2 = how == "_run_exitfuncs"
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    r = run_python(f"""
import atexit, os, threading
import ostrel
model = ostrel.load({str(samples / "onnx/two_inputs.onnx")!r})
x = model.example_inputs
saved = ostrel.load({str(samples / "tf/multi_output.zip")!r}, framework_type="tf2") if {tf2} else None
unpacked = os.listdir({str(tmp)!r})
called, ran, after, stop = [False], threading.Event(), threading.Event(), threading.Event()
def loop():
    while not stop.is_set():
        started_after = called[0]
        model.predict(x)
        ran.set()
        if started_after:
            after.set()  # a call made after the handlers ran has answered
thread = threading.Thread(target=loop)
thread.start()
ran.wait()
atexit.{how}()
called[0] = True
print("calls after", after.wait(60))
stop.set()
thread.join()
print("folder kept", os.listdir({str(tmp)!r}) == unpacked)
if saved is not None:
    saved.predict(saved.example_inputs)
    print("saved model answers")
    del saved
""", env={"TMPDIR": str(tmp)}, timeout=120)
    assert "calls after True" in r.stdout, r.stdout + r.stderr
    assert "folder kept True" in r.stdout, r.stdout + r.stderr
    assert ("saved model answers" in r.stdout) == tf2, r.stdout + r.stderr
    assert not [word for word in FAILURE_WORDS if word in r.stderr], r.stderr
    assert [name for name in os.listdir(tmp) if (tmp / name).is_dir()] == [], os.listdir(tmp)


def test_a_call_past_the_exits_bound_is_reported_once(child):
    """A call still running when the exit's wait ends is reported as one call, however many gates of the
    package it passed (the entry point and the framework's call)."""
    r = child()
    reports = said(r)
    assert reports.get(("call", "in flight")) is True, shown(r)
    assert f"ostrel: 1 framework call(s) of other threads still running after {EXIT_BOUND} s" in r.stderr, shown(r)
    assert r.returncode == 0 and not [word for word in CRASH_WORDS if word in r.stderr], shown(r)


# The start of a program whose children are forked from a parent that used OpenVINO: `in_child(*works)` forks a
# child that runs each work under a 60 s alarm and returns what each did ("answered", or the error it raised),
# or how the child ended; `inherited(model)` and `fresh` are works: a call on a model of the parent, a load in
# the child and its call; `pool_of(task, n)` runs `n` tasks in a fork Pool(2, maxtasksperchild=1) and returns
# what they returned; `say(case, value)` prints a line the test reads.
OPENVINO_FORKS = """
import ctypes, multiprocessing, os, signal, threading, time
from concurrent.futures import ThreadPoolExecutor
import ostrel
SAMPLE = {sample!r}
def answer(work):
    signal.alarm(60)
    try:
        work()
        return "answered"
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"
def in_child(*works):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, repr([answer(work) for work in works]).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return eval(text) if status == 0 else [f"ended {{status}}"]
def inherited(model):
    return lambda: model.predict(model.example_inputs)
def fresh():
    model = ostrel.load(SAMPLE)
    model.predict(model.example_inputs)
def pool_of(task, n):
    with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
        try:
            return pool.map_async(task, range(n), chunksize=1).get(240)
        except multiprocessing.TimeoutError:
            return ["a task never returned"]
def say(case, value):
    print(f"{{case}} | {{value!r}}", flush=True)
model = ostrel.load(SAMPLE)
x = model.example_inputs
"""
OPENVINO_BUSY = "OpenVINO was running a call in another thread when this process was forked"
OPENVINO_AT_WORK = "OpenVINO's worker threads were not seen idle when this process was forked"
# A thread of C code (no Python thread state) that runs until told to stop, never sleeping or waking every
# `gap` ns, and one that calls a callback through ctypes until it returns nonzero, sleeping `gap_ns` between
# calls: each call a fresh thread state.
NATIVE_THREADS_SOURCE = """
#include <pthread.h>
#include <time.h>
static volatile int stop;
static pthread_t spinner, caller;
static int (*callback)(void);
static long gap_ns, spin_gap_ns;
static void* spin(void* unused) {
  struct timespec gap = {0, spin_gap_ns};
  while (!stop) if (spin_gap_ns) nanosleep(&gap, 0);
  return unused;
}
int start_spinning(long gap) { stop = 0; spin_gap_ns = gap; return pthread_create(&spinner, 0, spin, 0); }
void stop_spinning(void) { stop = 1; pthread_join(spinner, 0); }
static void* call(void* unused) {
  struct timespec gap = {0, gap_ns};
  while (callback() == 0) nanosleep(&gap, 0);
  return unused;
}
int start_calling(int (*f)(void), long gap) { callback = f; gap_ns = gap; return pthread_create(&caller, 0, call, 0); }
void join_calling(void) { pthread_join(caller, 0); }
"""


def said_lines(r):
    """What the program said: {case: value}."""
    return {case: ast.literal_eval(value) for case, value in
            (line.split(" | ", 1) for line in r.stdout.splitlines() if " | " in line)}


@pytest.fixture(scope="module")
def native_threads_lib(tmp_path_factory):
    import subprocess

    folder = tmp_path_factory.mktemp("native-threads")
    (folder / "threads.c").write_text(NATIVE_THREADS_SOURCE)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-pthread", "-o", str(folder / "libthreads.so"),
                    str(folder / "threads.c")], check=True, timeout=120)
    return folder / "libthreads.so"


def openvino_forks(samples):
    return OPENVINO_FORKS.format(sample=str(samples / "openvino/two_inputs_batch_1.xml"))


def test_openvino_children_answer_whichever_thread_called_it_once_its_threads_are_idle(run_python, samples):
    """OpenVINO's worker threads run on after a call returns, whichever thread made it: a fork holds new
    OpenVINO calls at the door and waits until they sleep, so children answer right after the forking
    thread's own call and after another thread's, that thread alive and idle: a fork Pool whose workers load
    their own models after a warm-up in the main thread (the pool's own thread forks the replacements), a
    ThreadPoolExecutor worker that predicted once (forked at once, and after it ran other work), a thread
    pool that served predictions."""
    r = run_python(openvino_forks(samples) + """
def own_model(_):
    return answer(fresh)
def inherited_and_fresh(_):
    return [answer(inherited(model)), answer(fresh)]
model.predict(x)
say("pool", pool_of(own_model, 8))
own = []
for _ in range(3):
    model.predict(x)
    own += in_child(inherited(model), fresh)
say("own calls", own)
with ThreadPoolExecutor(1) as executor:
    executor.submit(model.predict, x).result()
    at_once = in_child(inherited(model), fresh)
    executor.submit(sum, range(10**6)).result()
    say("executor", at_once + in_child(inherited(model), fresh))
with ThreadPoolExecutor(4) as executor:
    list(executor.map(lambda _: model.predict(x), range(20)))
    say("served", sum(pool_of(inherited_and_fresh, 4), []))
""", timeout=600)
    said = said_lines(r)
    for case, count in {"pool": 8, "own calls": 6, "executor": 4, "served": 8}.items():
        assert said.get(case) == ["answered"] * count, r.stdout + r.stderr


# Other work beside an idle, warmed OpenVINO model: a thread predicting through the package or calling ONNX
# Runtime or PyTorch directly, and C threads that never sleep or wake every millisecond.
OTHER_WORK = {
    "package": """
heavy = ostrel.load(HEAVY)
def work():
    while not stop.is_set():
        heavy.predict(heavy.example_inputs)
""",
    "onnxruntime": """
import onnxruntime
session = onnxruntime.InferenceSession(HEAVY, providers=["CPUExecutionProvider"])
def work():
    while not stop.is_set():
        session.run(None, {"x": WEIGHTS})
""",
    "torch": """
import torch
a = torch.rand(256, 256)
def work():
    while not stop.is_set():
        torch.mm(a, a)
""",
    "C, never sleeping": "lib.start_spinning(0)",
    "C, every 1 ms": "lib.start_spinning(1_000_000)",
}


@pytest.mark.parametrize("beside", OTHER_WORK)
def test_openvino_children_answer_beside_other_work(run_python, samples, native_threads_lib, beside):
    """The fork waits for OpenVINO's own worker threads only: other libraries' threads at work (ONNX
    Runtime's through the package and alone, PyTorch's) and users' C threads, sleeping or not, neither hold
    the fork nor refuse its children, whose inherited and fresh models answer, as with OpenVINO alone."""
    r = run_python(openvino_forks(samples) + f"""
import numpy as np, onnx
from onnx import helper, numpy_helper, TensorProto
WEIGHTS = np.random.rand(256, 256).astype(np.float32)
graph = helper.make_graph(
    [helper.make_node("MatMul", ["x" if i == 0 else f"y{{i - 1}}", "w"], [f"y{{i}}"]) for i in range(8)], "heavy",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [256, 256])],
    [helper.make_tensor_value_info("y7", TensorProto.FLOAT, [256, 256])], [numpy_helper.from_array(WEIGHTS, "w")])
HEAVY = os.path.join(os.getcwd(), "heavy.onnx")
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), HEAVY)
lib = ctypes.CDLL({str(native_threads_lib)!r})
model.predict(x)
stop, work = threading.Event(), None
{OTHER_WORK[beside]}
if work is not None:
    thread = threading.Thread(target=work)
    thread.start()
say("beside", in_child(inherited(model), fresh) + in_child(inherited(model), fresh))
stop.set()
if work is None:
    lib.stop_spinning()
else:
    thread.join()
""", timeout=600)
    said = said_lines(r)
    assert said.get("beside") == ["answered"] * 4, r.stdout + r.stderr


def test_openvino_children_are_refused_while_a_call_or_its_own_threads_are_at_work(
        run_python, samples, native_threads_lib):
    """A child forked while another thread is inside an OpenVINO call is refused as busy (also where that
    thread was made by C code and calls back through ctypes: each callback counts while it runs), and once
    the call returned children answer. A thread born inside an OpenVINO call is OpenVINO's: where it never
    sleeps, the fork waits its bound, then the child is refused at once, naming the way out; once it
    stopped, children answer."""
    r = run_python(openvino_forks(samples) + f"""
lib = ctypes.CDLL({str(native_threads_lib)!r})
blocked = ostrel.load(SAMPLE)  # its runtime call waits inside the gate until released
inferencer = blocked._LoadedModel__inferencer
compiled, entered, release = inferencer.model, threading.Event(), threading.Event()
def waiting(feed):
    entered.set()
    release.wait()
    return compiled(feed)
inferencer.model = waiting
thread = threading.Thread(target=blocked.predict, args=(x,))
thread.start()
entered.wait()
during = in_child(inherited(model), fresh)
release.set()
thread.join()
say("python thread", [during, in_child(inherited(model), fresh)])
steps, returned = iter(["blocked", "predict"]), threading.Event()
def callback():
    step = next(steps, "end")
    if step == "blocked":
        blocked.predict(x)
    elif step == "predict":
        model.predict(x)
        returned.set()
    return int(step == "end")
CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int)(callback)
entered.clear()
release.clear()
lib.start_calling(CALLBACK, ctypes.c_long(300_000_000))
entered.wait()
during = in_child(inherited(model), fresh)
release.set()
returned.wait()
between = in_child(inherited(model), fresh)  # its predict returned; the C thread sleeps between callbacks
lib.join_calling()
say("callbacks", [during, between])
def starting_a_thread(feed):
    lib.start_spinning(0)
    return compiled(feed)
inferencer.model = starting_a_thread
blocked.predict(x)  # the thread is started by code an OpenVINO call runs
during = in_child(inherited(model), fresh)
lib.stop_spinning()
say("born in a call", [during, in_child(inherited(model), fresh)])
""", timeout=600)
    said = said_lines(r)
    for case, cause in (("python thread", OPENVINO_BUSY), ("callbacks", OPENVINO_BUSY),
                        ("born in a call", OPENVINO_AT_WORK)):
        assert case in said, r.stdout + r.stderr
        during, after = said[case]
        call, load = during
        assert call.startswith(f"RuntimeError: {cause}") and cause in load, r.stdout + r.stderr
        assert all("spawn" in text and "forkserver" in text for text in during), during
        assert after == ["answered", "answered"], r.stdout + r.stderr


def test_an_openvino_call_held_at_the_door_never_refuses_the_child(run_python, samples):
    """A call that comes to the door while a fork is prepared waits there until the fork is made: it is no
    call in flight, so no child of those forks is refused as busy (a hook of the program's, registered before
    the package, runs after the package's own and holds the door while the call comes to it)."""
    r = run_python("""
import os, threading, time
go, at, done, armed = threading.Event(), threading.Event(), threading.Event(), [False]
def hold_the_door():
    if armed[0]:
        go.set()
        at.wait()
        time.sleep(0.05)  # lets the call come to the door
os.register_at_fork(before=hold_the_door)
""" + openvino_forks(samples) + """
model.predict(x)
def caller():
    while True:
        go.wait()
        go.clear()
        at.set()
        model.predict(x)
        done.set()
threading.Thread(target=caller, daemon=True).start()
children = []
for _ in range(30):
    armed[0] = True
    children += in_child(inherited(model))
    armed[0] = False
    at.clear()
    done.wait()
    done.clear()
say("held at the door", children)
""", timeout=600)
    assert said_lines(r).get("held at the door") == ["answered"] * 30, r.stdout + r.stderr
