"""A SIGBUS that is not detection's own (a NumPy memmap of a file cut short) ends the process once, whatever
handler Python's faulthandler or another library put in place before or after detection's; a file cut short
under detection's own read ends that read. Each case runs in a child interpreter."""
import signal

import pytest

FATAL = "Fatal Python error: Bus error"

PRELUDE = """
import ctypes, faulthandler, os, signal, threading
def step(text):
    print("step", text, flush=True)
with open("small.bin", "wb") as f:
    f.write(bytes(4096))
"""

IMPORT = """
from ostrel.common.framework_detection import FrameworkDetector as D
def detect():
    D.detect_framework("small.bin")
"""

# A NumPy memmap of a file that then loses its pages, read outside every read of detection.
MEMMAP_READ = """
import numpy as np
with open("cut.bin", "wb") as f:
    f.truncate(1 << 20)
m = np.memmap("cut.bin", dtype=np.uint8, mode="r")
os.truncate("cut.bin", 0)
step(f"read {int(m.sum())}")
"""

# Another library's handler that passes every SIGBUS on to the action it replaced. Entered a second time
# (the SIGBUS passed round in a loop), it ends the process.
CHAINING_HANDLER = """
class Sigaction(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]
SA_SIGINFO = 4
HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
libc = ctypes.CDLL(None)
replaced = Sigaction()
entries = []
def chain(signum, info, context):
    entries.append(signum)
    os.write(2, b"chained\\n")
    if len(entries) > 1:
        os._exit(3)
    if not replaced.handler:  # the default action: the fault runs again and ends the process
        libc.sigaction(signum, ctypes.byref(Sigaction()), None)
    else:
        assert replaced.flags & SA_SIGINFO
        HANDLER(replaced.handler)(signum, info, context)
chain_function = HANDLER(chain)
action = Sigaction(handler=ctypes.cast(chain_function, ctypes.c_void_p).value, flags=SA_SIGINFO)
assert libc.sigaction(signal.SIGBUS, ctypes.byref(action), ctypes.byref(replaced)) == 0
"""


@pytest.mark.parametrize("before, between, steps, err", [
    ("", "faulthandler.enable()", [], {FATAL: 1}),
    ("", CHAINING_HANDLER, [], {"chained": 1, FATAL: 0}),
    ("faulthandler.enable()", "", [], {FATAL: 1}),
    (CHAINING_HANDLER, "", [], {"chained": 1, FATAL: 0}),
    ("signal.signal(signal.SIGBUS, signal.SIG_IGN)", "os.kill(os.getpid(), signal.SIGBUS)\nstep('sent, ignored')",
     ["sent, ignored"], {FATAL: 0}),
], ids=["faulthandler between", "chaining handler between", "faulthandler before", "chaining handler before",
        "ignored before"])
def test_a_sigbus_outside_detection_ends_the_process_once(run_python, before, between, steps, err):
    code = PRELUDE + before + IMPORT + "detect()\n" + between + "\ndetect()\nstep('detected twice')\n" + MEMMAP_READ
    r = run_python(code, check=False, unset=["PYTHONFAULTHANDLER"])
    assert r.returncode == -signal.SIGBUS, (r.returncode, r.stdout, r.stderr)
    assert [line for line in r.stdout.splitlines() if line.startswith("step ")] == [
        f"step {s}" for s in steps + ["detected twice"]], r.stdout
    assert {text: r.stderr.count(text) for text in err} == err, r.stderr


@pytest.mark.parametrize("when", ["before", "after"])
def test_a_file_cut_short_under_detection_ends_its_read_with_faulthandler(run_python, when):
    # A sparse file of 64 GiB of zeros takes seconds to read; it is cut to nothing meanwhile. Enabled after
    # detection's handler, faulthandler takes the fault first: it dumps, then raises the signal again for
    # detection's handler, which ends the read.
    enable = "faulthandler.enable()\n"
    code = (PRELUDE + (enable if when == "before" else "") + IMPORT + "detect()\n"
            + (enable if when == "after" else "")
            + "with open('big.bin', 'wb') as f:\n"
            "    f.truncate(64 << 30)\n"
            "threading.Timer(0.3, lambda: os.truncate('big.bin', 0)).start()\n"
            "step(f\"detected {D.detect_framework('big.bin')}\")\n"
            "step(f\"size {os.path.getsize('big.bin')}\")\n")
    r = run_python(code, check=False, unset=["PYTHONFAULTHANDLER"])
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert [line for line in r.stdout.splitlines() if line.startswith("step ")] == [
        "step detected None", "step size 0"], r.stdout
    if when == "after":
        assert FATAL in r.stderr  # the fault was taken under the read, and faulthandler saw it first
    else:
        assert FATAL not in r.stderr, r.stderr
