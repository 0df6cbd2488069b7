"""A child made by os.fork never waits on a lock of the package's: forks beside four threads that each do one
kind of the package's work (detecting, loading without a framework type, reading a pickled checkpoint,
extracting, decrypting, appending a row to the benchmark tool's results CSV, capturing output), each child
doing the same work once; the child's fork hook beside a thread registering C-level exit functions; the
SIGTERM handling of another thread's work, which stays in the parent; a child forked by an output capture's
own echo thread.

Each case is a child interpreter that forks; a grandchild that has not ended after CHILD_DEADLINE seconds
is hung (it is killed and counted). Healthy ones end within a second or two on a loaded machine."""
import ast
import subprocess

import pytest

CHILD_DEADLINE = 60  # seconds: a forked child still running then waits for something that never comes
FORKS = 30  # per kind

KEY = b"cw_0x689RpI-jtRR7oYpuyq2x9Z2Tr3MUuJGyfFHCKs="
NEEDED = ["yolov5m.onnx", "mobilenet_v2_1.0_224.tflite", "openvino/with_mapping.pkl", "openvino/in_subfolder.zip",
          "onnx/two_inputs.onnx"]

# kind: (set-up, the work; `SAMPLES`, `scratch`, `unique(name)` are at hand)
WORK = {
    "detecting": ("from ostrel.common.framework_detection import FrameworkDetector",
                  "FrameworkDetector.detect_framework(f'{SAMPLES}/yolov5m.onnx')"),
    "loading without a framework type": ("import ostrel",
                                         "ostrel.load(f'{SAMPLES}/mobilenet_v2_1.0_224.tflite', "
                                         "logging_verbosity='WARNING')"),
    "reading a pickled checkpoint": (
        "from ostrel.frameworks.engines.engine_utils import openvino_checkpoint as ckpt",
        "shutil.rmtree(os.path.dirname(ckpt.unpickle_openvino_checkpoint_files("
        "f'{SAMPLES}/openvino/with_mapping.pkl')))"),
    "extracting": ("from ostrel.common.data_interface.files_data_interface import FilesDataInterface as FDI",
                   "out = unique('out'); FDI._extract_zip_file(f'{SAMPLES}/openvino/in_subfolder.zip', out); "
                   "shutil.rmtree(out)"),
    "decrypting": ("from ostrel.common.data_interface.files_data_interface import FilesDataInterface as FDI\n"
                   f"TOKEN = FDI.encrypt_file(os.urandom(1 << 20), {KEY!r})",
                   f"FDI.decrypt_file(TOKEN, {KEY!r})"),
    "appending a CSV row": (
        "from tests.ostrel_tool.ostrel_tool_logger import ToolLogger\n"
        "ROW = {'Batch Size': 1, 'Batch Inf Time': 1.0, 'Throughput': 1000.0, 'Ostrel Version': '1', "
        "'Model': 'm.onnx', 'Framework': 'onnx'}",
        "ToolLogger(f'{scratch}/log.txt', f'{scratch}/results.csv').log_benchmark_success(ROW)"),
    "capturing output": ("from ostrel.common.utils import CaptureWrites\n"
                         "os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the echo goes nowhere",
                         "with CaptureWrites(2): os.write(2, b'a line\\n')"),
}

# Forks the child's work beside four threads doing it; prints {"forks": n, "hung": n, "failed": [...]}.
FORKS_BESIDE = """
import itertools, os, shutil, signal, sys, tempfile, threading, time
SAMPLES, FORKS, DEADLINE = {samples!r}, {forks}, {deadline}
tempfile.tempdir = os.getcwd()  # the test's folder: what the work unpacks goes there
scratch = tempfile.mkdtemp()
numbers = itertools.count()
def unique(name):
    return f"{{scratch}}/{{name}}-{{os.getpid()}}-{{next(numbers)}}"
{setup}
def work():
    {work}
work()
stop = threading.Event()
def loop():
    while not stop.is_set():
        work()
threads = [threading.Thread(target=loop, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
time.sleep(0.1)
hung, failed = 0, []
for _ in range(FORKS):
    pid = os.fork()
    if pid == 0:
        try:
            work()
        except BaseException as e:
            os.write(3, f"{{type(e).__name__}}: {{e}}\\n".encode())
            os._exit(3)
        os._exit(0)
    end = time.monotonic() + DEADLINE
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < end:
        time.sleep(0.005)
    if done[0] == 0:
        hung += 1
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    elif os.waitstatus_to_exitcode(done[1]) != 0:
        failed.append(os.waitstatus_to_exitcode(done[1]))
stop.set()
for t in threads:
    t.join(60)
os.write(3, repr({{"forks": FORKS, "hung": hung, "failed": failed}}).encode() + b"\\n")
os._exit(0)
"""


def run_forking(run_python, tmp_path, code, timeout=900):
    """Runs `code` in a child interpreter whose descriptor 3 is a report file; returns the report's lines
    and the result."""
    report = tmp_path / "report.txt"
    report.touch()
    opened = f"import os\nos.dup2(os.open({str(report)!r}, os.O_WRONLY | os.O_APPEND), 3)\n"
    r = run_python(opened + code, check=False, timeout=timeout)
    return report.read_text().splitlines(), r


@pytest.mark.parametrize("kind", WORK)
def test_a_child_forked_beside_threads_at_the_packages_work_does_it_too(run_python, samples, tmp_path, kind):
    """Children forked beside four threads detecting, loading, reading a pickled checkpoint, extracting,
    decrypting, appending a CSV row or capturing output each do the same work and end: none waits on a
    lock one of those threads held at the fork (the detection's SIGBUS handler, the CSV's file locks, ...)."""
    setup, work = WORK[kind]
    code = FORKS_BESIDE.format(samples=str(samples), forks=FORKS, deadline=CHILD_DEADLINE, setup=setup,
                               work=work)
    lines, r = run_forking(run_python, tmp_path, code)
    assert r.returncode == 0 and lines, f"{lines}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
    assert ast.literal_eval(lines[-1]) == {"forks": FORKS, "hung": 0, "failed": []}, "\n".join(lines)


# A library whose thread registers C-level exit functions without end, as a library building C++ statics
# with destructors does (each is run and dropped again at once, so the list does not grow).
REGISTRAR_SOURCE = """
#include <pthread.h>
extern "C" int __cxa_atexit(void (*)(void*), void*, void*);
extern "C" void __cxa_finalize(void*);
static char token;
static void nothing(void*) {}
static void* loop(void*) {
  for (;;) {
    __cxa_atexit(nothing, nullptr, &token);
    __cxa_finalize(&token);
  }
  return nullptr;
}
extern "C" void start_registering() {
  pthread_t t;
  pthread_create(&t, nullptr, loop, nullptr);
  pthread_detach(t);
}
"""

BESIDE_EXIT_FUNCTIONS = """
import ctypes, os, select, signal, time
import ostrel
model = ostrel.load({sample!r})  # ONNX Runtime: a child skips its C-level exit code
model.predict(model.example_inputs)
ctypes.CDLL({lib!r}).start_registering()
time.sleep(0.05)
passed = 0
for _ in range({forks}):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(w, b"a")
        os._exit(0)  # the C library's exit(3) takes the lock too, as for any program: not the fork's business
    os.close(w)
    passed += bool(select.select([r], [], [], {deadline})[0])
    os.close(r)
    if os.waitpid(pid, os.WNOHANG)[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
os.write(3, f"{{passed}}\\n".encode())
os._exit(0)
"""


def test_a_childs_fork_hook_takes_no_lock_of_the_c_librarys_exit_functions(run_python, samples, tmp_path):
    """Beside a thread registering C-level exit functions, a child whose parent used ONNX Runtime (which
    ends it at its C-level exit code) gets past its fork hook every time: what that end needs was registered
    before the fork."""
    (tmp_path / "registrar.cpp").write_text(REGISTRAR_SOURCE)
    lib = tmp_path / "libregistrar.so"
    subprocess.run(["g++", "-shared", "-fPIC", "-O1", "-o", str(lib), str(tmp_path / "registrar.cpp")],
                   check=True, timeout=120)
    code = BESIDE_EXIT_FUNCTIONS.format(sample=str(samples / "onnx/two_inputs.onnx"), lib=str(lib), forks=FORKS,
                                        deadline=CHILD_DEADLINE)
    lines, r = run_forking(run_python, tmp_path, code)
    assert lines == [str(FORKS)], f"{lines}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"


SIGTERM_IN_CHILD = """
import os, shutil, signal, tempfile, threading, time
from ostrel.frameworks.engines.engine_utils import openvino_checkpoint as ckpt
tempfile.tempdir = os.getcwd()  # the test's folder: what the threads unpack goes there
def loop():
    while True:
        shutil.rmtree(os.path.dirname(ckpt.unpickle_openvino_checkpoint_files({pkl!r})))
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.1)
statuses = []
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        os.kill(os.getpid(), signal.SIGTERM)  # its default action ends the child before kill returns
        time.sleep(1)
        os._exit(0)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
os.write(3, repr(statuses).encode() + b"\\n")
os._exit(0)
"""


def test_sigterm_ends_a_child_forked_while_other_threads_turn_it_into_an_interrupt(run_python, samples,
                                                                                    tmp_path):
    """While threads read pickled checkpoints, SIGTERM is handled as an interrupt there; a child forked
    meanwhile has none of that work, and a SIGTERM ends it as its default action does."""
    code = SIGTERM_IN_CHILD.format(pkl=str(samples / "openvino/with_mapping.pkl"))
    lines, r = run_forking(run_python, tmp_path, code)
    assert lines and ast.literal_eval(lines[-1]) == [-15] * 10, f"{lines}\n{r.stderr[-3000:]}"


FORKED_BY_THE_ECHO = """
import os, signal, sys, threading, time
from ostrel.common.utils import CaptureWrites
told = threading.Event()
class Forking:  # the stream the capture echoes to: forks at the first line
    forked = False
    def write(self, text):
        if not Forking.forked:
            Forking.forked = True
            pid = os.fork()
            if pid != 0:
                end = time.monotonic() + {deadline}
                while os.waitpid(pid, os.WNOHANG)[0] == 0 and time.monotonic() < end:
                    time.sleep(0.01)
                ended = time.monotonic() < end
                if not ended:
                    os.kill(pid, signal.SIGKILL)
                os.write(3, b"ended\\n" if ended else b"hung\\n")
                told.set()
        return len(text)
    def flush(self):
        pass
sys.stdout = Forking()
with CaptureWrites(2):
    os.write(2, b"first line\\n")
    told.wait({deadline} + 30)
os._exit(0)
"""


def test_a_child_forked_by_a_captures_echo_thread_ends(run_python, tmp_path):
    """The stream an output capture echoes to forks: the child, whose one thread is the echo thread, finds
    the capture's drain in the parent and ends instead of waiting for lines that never come."""
    lines, r = run_forking(run_python, tmp_path, FORKED_BY_THE_ECHO.format(deadline=CHILD_DEADLINE))
    assert lines[-1:] == ["ended"], f"{lines}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"
