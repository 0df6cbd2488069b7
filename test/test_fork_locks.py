"""A child made by os.fork never waits on a lock of the package's: a child forked while another thread holds
one of them (the SIGBUS handler's change, a first extraction's fork hook, the lock files of the benchmark
tool's results CSV) does that work too and ends; forks beside threads at work whose locks are only taken
with the GIL (reading a pickled checkpoint, decrypting, capturing output); the child's fork hook beside a
thread registering C-level exit functions; the SIGTERM handling of another thread's work, which stays in the
parent; a child forked by an output capture's own echo thread.

Each case is a child interpreter that forks. The moment of a fork is not left to chance where a lock can be
seen held: the holding thread is stopped inside the section the lock guards (a preloaded library holds the
package's call there, or the test holds what the thread waits for next) and the fork comes then. A forked
child that has not ended after CHILD_DEADLINE seconds is hung: its Python and native stacks are written to
the report and it is ended. Healthy ones end within a second or two on a loaded machine."""
import ast
import subprocess

import pytest

CHILD_DEADLINE = 30  # seconds: a forked child still running then waits for something that never comes
FORKS = 30  # per kind forked beside threads at random moments

KEY = b"cw_0x689RpI-jtRR7oYpuyq2x9Z2Tr3MUuJGyfFHCKs="
NEEDED = ["yolov5m.onnx", "mobilenet_v2_1.0_224.tflite", "openvino/with_mapping.pkl", "openvino/in_subfolder.zip",
          "onnx/two_inputs.onnx"]

# Preloaded into every case's interpreter. arm(call, library, told, go_read, go_write): the next call of that
# kind writes "h" to `told` and waits for a byte on the `go` pipe before it goes on; the section around it
# stays held meanwhile. Calls, each made on another thread than the arming one: 1, a change (or look) of the
# SIGBUS handler, and 2, a fork hook's registration, both made by code of `library` (a path it holds)
# without the GIL; 3, the allocation of a new block of C-level exit functions by a thread marked with
# registering(1), which holds the C library's lock of them. That last hold ends once another thread of the
# process asks for the lock (to register an exit function), as its holder would let go of it.
# dump_stack_on(signal, fd): that signal writes the receiving thread's native stack to `fd` and ends the
# process (after faulthandler's Python stacks, which chain to it).
PRELOAD_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

void* __libc_calloc(size_t n, size_t size);

static int armed, holding_exit_lock;
static const char* library;
static pthread_t arming_thread;
static int told_fd = -1, go_read_fd = -1, go_write_fd = -1, stack_fd = -1;
static int (*holds_gil)(void);
static __thread int registering_here __attribute__((tls_model("initial-exec")));

static int take(int call) {
  int expected = call;
  return __atomic_compare_exchange_n(&armed, &expected, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void hold(void) {
  char c = 'h';
  (void)!write(told_fd, &c, 1);
  (void)!read(go_read_fd, &c, 1);
}

static void hold_package_call(int call, void* caller) {
  if (__atomic_load_n(&armed, __ATOMIC_SEQ_CST) != call || pthread_equal(pthread_self(), arming_thread))
    return;
  if (holds_gil()) return;  /* no thread of Python's forks meanwhile */
  Dl_info info;
  if (dladdr(caller, &info) == 0 || info.dli_fname == NULL || strstr(info.dli_fname, library) == NULL) return;
  if (take(call)) hold();
}

static void let_exit_lock_go(void) {
  char c = 'g';
  if (!registering_here && __atomic_exchange_n(&holding_exit_lock, 0, __ATOMIC_SEQ_CST))
    (void)!write(go_write_fd, &c, 1);
}

static void dump_stack(int sig) {
  static const char head[] = "native stack:\n";
  void* frames[64];
  (void)sig;
  (void)!write(stack_fd, head, sizeof head - 1);
  backtrace_symbols_fd(frames, backtrace(frames, 64), stack_fd);
  _exit(70);
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "sigaction");
  if (sig == SIGBUS) hold_package_call(1, __builtin_return_address(0));
  return real(sig, act, old);
}

/* pthread_atfork is linked into each library as a call of this. */
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* dso) {
  static int (*real)(void (*)(void), void (*)(void), void (*)(void), void*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "__register_atfork");
  hold_package_call(2, __builtin_return_address(0));
  return real(prepare, parent, child, dso);
}

void* calloc(size_t n, size_t size) {
  if (registering_here && take(3)) {
    __atomic_store_n(&holding_exit_lock, 1, __ATOMIC_SEQ_CST);
    hold();
  }
  return __libc_calloc(n, size);
}

int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  static int (*real)(void (*)(void*), void*, void*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "__cxa_atexit");
  let_exit_lock_go();
  return real(fn, arg, dso);
}

int on_exit(void (*fn)(int, void*), void* arg) {
  static int (*real)(void (*)(int, void*), void*);
  if (real == NULL) real = dlsym(RTLD_NEXT, "on_exit");
  let_exit_lock_go();
  return real(fn, arg);
}

void registering(int on) { registering_here = on; }

void arm(int call, const char* path, int told, int go_read, int go_write) {
  holds_gil = dlsym(RTLD_DEFAULT, "PyGILState_Check");
  library = path;
  told_fd = told;
  go_read_fd = go_read;
  go_write_fd = go_write;
  arming_thread = pthread_self();
  __atomic_store_n(&armed, call, __ATOMIC_SEQ_CST);
}

void dump_stack_on(int sig, int fd) {
  void* frame;
  struct sigaction action;
  stack_fd = fd;
  backtrace(&frame, 1); /* loads the unwinder now, not in the handler */
  memset(&action, 0, sizeof action);
  action.sa_handler = dump_stack;
  sigaction(sig, &action, NULL);
}
"""

# The start of every case: descriptor 3 is the report; ended(pid) is the forked child's exit code, or None
# when it hung (its stacks and what it waits in are reported, and it is ended).
PRELUDE = """
import ctypes, faulthandler, os, signal, time
SAMPLES, DEADLINE = {samples!r}, {deadline}
preload = ctypes.CDLL(None)
preload.dump_stack_on(signal.SIGUSR1, 3)
faulthandler.register(signal.SIGUSR1, file=open(3, "w", closefd=False), all_threads=True, chain=True)

def ended(pid):
    end = time.monotonic() + DEADLINE
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > end:
            with open(f"/proc/{{pid}}/wchan") as f:
                os.write(3, f"child {{pid}} hung, waiting in {{f.read()}}; its stacks:\\n".encode())
            os.kill(pid, signal.SIGUSR1)  # the stacks, then its end
            end = time.monotonic() + DEADLINE
            while os.waitpid(pid, os.WNOHANG)[0] == 0:
                if time.monotonic() > end:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            return None
        time.sleep(0.005)
    return os.waitstatus_to_exitcode(done[1])
"""


@pytest.fixture(scope="module")
def preload(tmp_path_factory):
    folder = tmp_path_factory.mktemp("preload")
    (folder / "preload.c").write_text(PRELOAD_SOURCE)
    lib = folder / "libpreload.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(lib), str(folder / "preload.c"), "-ldl"],
                   check=True, timeout=120)
    return lib


def run_case(run_python, tmp_path, preload, samples, code, timeout=600):
    """Runs PRELUDE and `code` in a child interpreter with the preloaded library, its descriptor 3 a report
    file; returns the report's lines and the result."""
    report = tmp_path / "report.txt"
    report.touch()
    opened = f"import os\nos.dup2(os.open({str(report)!r}, os.O_WRONLY | os.O_APPEND), 3)\n"
    prelude = PRELUDE.format(samples=str(samples), deadline=CHILD_DEADLINE)
    r = run_python(opened + prelude + code, check=False, timeout=timeout, env={"LD_PRELOAD": str(preload)})
    return report.read_text().splitlines(), r


def what_happened(lines, r):
    return "\n".join(lines) + f"\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}"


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

# The work's folder, set-up and work: work() has not run yet, so a thread's first call is the process's first.
WORK_AT_HAND = """
import itertools, select, shutil, sys, tempfile, threading
tempfile.tempdir = os.getcwd()  # the test's folder: what the work unpacks goes there
scratch = tempfile.mkdtemp()
numbers = itertools.count()
def unique(name):
    return f"{{scratch}}/{{name}}-{{os.getpid()}}-{{next(numbers)}}"
{setup}
def work():
    {work}
"""

# How a thread's lock is held at the fork: `told_w` gets "h" from a held call, held() says whether the lock
# is held by other means, let_go() ends the hold. The package's own call there, without the GIL, is held.
HELD_CALL = """
import ostrel
told_r, told_w = os.pipe()
go_r, go_w = os.pipe()
LIBRARY = ctypes.c_char_p(ostrel.__file__.encode())  # kept: the preloaded library reads it
preload.arm({call}, LIBRARY, told_w, go_r, go_w)
def held():
    return False
def let_go():
    os.write(go_w, b"g")
"""

# The append takes the lock file's lock, then the CSV's own: this process holds the latter, so the thread
# waits there with the former held.
HELD_CSV_LOCK = """
import fcntl
told_r, told_w = os.pipe()
work()  # the CSV, with its header
csv = os.open(f"{scratch}/results.csv", os.O_RDONLY)
fcntl.flock(csv, fcntl.LOCK_EX)
def held():
    probe = os.open(f"{scratch}/results.csv.lock", os.O_RDONLY)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(probe)
    return False
def let_go():
    fcntl.flock(csv, fcntl.LOCK_UN)  # the descriptor is the child's too: not let go by a close
"""

# kind: (what the thread holds when the child is forked, how)
HELD = {
    "detecting": ("the SIGBUS handler's lock, as it puts the handler in place", HELD_CALL.format(call=1)),
    "loading without a framework type": ("the SIGBUS handler's lock, as its detection puts the handler in place",
                                         HELD_CALL.format(call=1)),
    "extracting": ("the guard of a first extraction's fork-hook registration", HELD_CALL.format(call=2)),
    "appending a CSV row": ("the CSV's lock file", HELD_CSV_LOCK),
}

# Forks once while a thread doing the work holds its lock (or, where the build takes none there, once the
# thread's work ended); the child does the work. Reports {"held": ..., "child": exit code or None}.
FORK_WHILE_HELD = """
def run():
    work()
    os.write(told_w, b"d")
thread = threading.Thread(target=run, daemon=True)
thread.start()
end = time.monotonic() + DEADLINE
state = None
while state is None and time.monotonic() < end:
    if select.select([told_r], [], [], 0.005)[0]:
        state = "held" if os.read(told_r, 1) == b"h" else "the work ended without it"
    elif held():
        state = "held"
if state is None:
    os.write(3, b"the thread neither took the lock nor ended\\n")
    os._exit(0)
pid = os.fork()
if pid == 0:
    try:
        work()
    except BaseException as e:
        os.write(3, f"{type(e).__name__}: {e}\\n".encode())
        os._exit(3)
    os._exit(0)
let_go()
child = ended(pid)
thread.join(DEADLINE)
os.write(3, repr({"held": state, "child": child}).encode() + b"\\n")
os._exit(0)
"""


@pytest.mark.parametrize("kind", HELD)
def test_a_child_forked_while_a_thread_at_the_packages_work_holds_its_lock_does_it_too(run_python, preload,
                                                                                       samples, tmp_path, kind):
    """Children forked while a thread detecting, loading, extracting or appending a CSV row holds what guards
    that work (where the package takes it: without the GIL, the only time a fork of Python's can come) do the
    same work and end: the SIGBUS handler is put in place without a lock, a first extraction registers no
    fork hook under a static's guard, and the CSV's file locks are let go before their files are closed."""
    setup, work = WORK[kind]
    what, hold = HELD[kind]
    code = WORK_AT_HAND.format(setup=setup, work=work) + hold + FORK_WHILE_HELD
    lines, r = run_case(run_python, tmp_path, preload, samples, code)
    assert r.returncode == 0 and lines, what_happened(lines, r)
    result = ast.literal_eval(lines[-1])
    assert result["child"] == 0, f"forked while the thread held {what}:\n{what_happened(lines, r)}"


# Forks the child's work beside four threads doing it, FORKS times or until one hangs; reports
# {"hung": n, "failed": [exit codes]}.
FORKS_BESIDE = """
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
for _ in range({forks}):
    pid = os.fork()
    if pid == 0:
        try:
            work()
        except BaseException as e:
            os.write(3, f"{{type(e).__name__}}: {{e}}\\n".encode())
            os._exit(3)
        os._exit(0)
    code = ended(pid)
    if code is None:
        hung += 1
        break  # its stacks tell why
    if code != 0:
        failed.append(code)
stop.set()
for t in threads:
    t.join(60)
os.write(3, repr({{"hung": hung, "failed": failed}}).encode() + b"\\n")
os._exit(0)
"""


@pytest.mark.parametrize("kind", [kind for kind in WORK if kind not in HELD])
def test_a_child_forked_beside_threads_at_work_locked_with_the_gil_does_it_too(run_python, preload, samples,
                                                                               tmp_path, kind):
    """Children forked beside four threads reading a pickled checkpoint, decrypting or capturing output each
    do the same work and end. What is locked there is taken and let go with the GIL held (the SIGBUS handler's
    change of a checkpoint's reading, libcrypto's locks, the capture's stacks of descriptors), so no fork of
    Python's comes while it is held: the forks come at random moments."""
    setup, work = WORK[kind]
    code = WORK_AT_HAND.format(setup=setup, work=work) + FORKS_BESIDE.format(forks=FORKS)
    lines, r = run_case(run_python, tmp_path, preload, samples, code)
    assert r.returncode == 0 and lines, what_happened(lines, r)
    assert ast.literal_eval(lines[-1]) == {"hung": 0, "failed": []}, what_happened(lines, r)


# A library whose thread registers C-level exit functions without end, as a library building C++ statics
# with destructors does (each round is run and dropped again, so the list does not grow). registering() is
# the preloaded library's: it may hold the allocation of a new block of the list, made under its lock.
REGISTRAR_SOURCE = """
#include <pthread.h>
extern "C" int __cxa_atexit(void (*)(void*), void*, void*);
extern "C" void __cxa_finalize(void*);
extern "C" void registering(int on);
static char token;
static void nothing(void*) {}
static void* loop(void*) {
  for (;;) {
    registering(1);
    for (int i = 0; i < 64; ++i) __cxa_atexit(nothing, nullptr, &token);  // more than a block holds
    registering(0);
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

# Forks once while the registering thread holds the C library's lock of exit functions; reports the child's
# exit code (None: hung).
BESIDE_EXIT_FUNCTIONS = """
import select
import ostrel
model = ostrel.load({sample!r})  # ONNX Runtime: a child skips its C-level exit code
model.predict(model.example_inputs)
told_r, told_w = os.pipe()
go_r, go_w = os.pipe()
preload.arm(3, None, told_w, go_r, go_w)
ctypes.CDLL({lib!r}).start_registering()
if not select.select([told_r], [], [], DEADLINE)[0]:
    os.write(3, b"the thread never made a new block of exit functions\\n")
    os._exit(0)
pid = os.fork()
if pid == 0:
    os._exit(0)  # the C library's exit(3) takes the lock too, as for any program: not the fork's business
os.write(go_w, b"g")
os.write(3, repr(ended(pid)).encode() + b"\\n")
os._exit(0)
"""


def test_a_childs_fork_hook_takes_no_lock_of_the_c_librarys_exit_functions(run_python, preload, samples,
                                                                           tmp_path):
    """A child whose parent used ONNX Runtime (which ends it at its C-level exit code), forked while another
    thread registering C-level exit functions holds the C library's lock of them, gets past its fork hook:
    what that end needs was registered before the fork (where the lock is let go to the forking thread)."""
    (tmp_path / "registrar.cpp").write_text(REGISTRAR_SOURCE)
    lib = tmp_path / "libregistrar.so"
    subprocess.run(["g++", "-shared", "-fPIC", "-O1", "-o", str(lib), str(tmp_path / "registrar.cpp")],
                   check=True, timeout=120)
    code = BESIDE_EXIT_FUNCTIONS.format(sample=str(samples / "onnx/two_inputs.onnx"), lib=str(lib))
    lines, r = run_case(run_python, tmp_path, preload, samples, code)
    assert lines[-1:] == ["0"], what_happened(lines, r)


# The thread's reading asks for the temporary folder with SIGTERM turned into an interrupt; it is held there
# until the fork is made.
SIGTERM_IN_CHILD = """
import shutil, tempfile, threading
from ostrel.frameworks.engines.engine_utils import openvino_checkpoint as ckpt
tempfile.tempdir = os.getcwd()  # the test's folder: what the thread unpacks goes there
inside, forked = threading.Event(), threading.Event()
real_gettempdir = tempfile.gettempdir
def gettempdir():
    if threading.current_thread() is not threading.main_thread() and not inside.is_set():
        inside.set()
        forked.wait(DEADLINE)
    return real_gettempdir()
tempfile.gettempdir = gettempdir
thread = threading.Thread(target=lambda: shutil.rmtree(os.path.dirname(ckpt.unpickle_openvino_checkpoint_files(
    {pkl!r}))), daemon=True)
thread.start()
if not inside.wait(DEADLINE):
    os.write(3, b"the reading never asked for the temporary folder\\n")
    os._exit(0)
pid = os.fork()
if pid == 0:
    os.kill(os.getpid(), signal.SIGTERM)  # its default action ends the child before kill returns
    time.sleep(1)
    os._exit(0)
forked.set()
os.write(3, repr(ended(pid)).encode() + b"\\n")
thread.join(DEADLINE)
os._exit(0)
"""


def test_sigterm_ends_a_child_forked_while_another_thread_turns_it_into_an_interrupt(run_python, preload,
                                                                                      samples, tmp_path):
    """While a thread reads a pickled checkpoint, SIGTERM is handled as an interrupt there; a child forked
    meanwhile has none of that work, and a SIGTERM ends it as its default action does."""
    code = SIGTERM_IN_CHILD.format(pkl=str(samples / "openvino/with_mapping.pkl"))
    lines, r = run_case(run_python, tmp_path, preload, samples, code)
    assert lines[-1:] == ["-15"], what_happened(lines, r)


FORKED_BY_THE_ECHO = """
import sys, threading
from ostrel.common.utils import CaptureWrites
told = threading.Event()
class Forking:  # the stream the capture echoes to: forks at the first line
    forked = False
    def write(self, text):
        if not Forking.forked:
            Forking.forked = True
            pid = os.fork()
            if pid != 0:
                os.write(3, b"ended\\n" if ended(pid) is not None else b"hung\\n")
                told.set()
        return len(text)
    def flush(self):
        pass
sys.stdout = Forking()
with CaptureWrites(2):
    os.write(2, b"first line\\n")
    told.wait(3 * DEADLINE)
os._exit(0)
"""


def test_a_child_forked_by_a_captures_echo_thread_ends(run_python, preload, samples, tmp_path):
    """The stream an output capture echoes to forks: the child, whose one thread is the echo thread, finds
    the capture's drain in the parent and ends instead of waiting for lines that never come."""
    lines, r = run_case(run_python, tmp_path, preload, samples, FORKED_BY_THE_ECHO)
    assert lines[-1:] == ["ended"], what_happened(lines, r)
