"""Shared test set-up: no test ever writes to the real home directory."""
import os
import signal
import subprocess
import sys
import tempfile

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Set before any test module imports ostrel: the package logger opens its file under $HOME. Removed when
# the session ends (pytest_unconfigure).
_HOME = tempfile.mkdtemp(prefix="ostrel-test-home-")
os.environ["HOME"] = _HOME


def decline_usage_reports(home):
    """`import openvino` sends a usage event over the network from a thread, which forks a child for it,
    unless the consent file under HOME declines it (or CI is set, which the tests leave as the user has
    it): tests need no network, and a child forked from a threaded process can deadlock."""
    consent = os.path.join(home, "intel", "openvino_telemetry")
    os.makedirs(os.path.dirname(consent), exist_ok=True)
    with open(consent, "w") as f:
        f.write("0")


decline_usage_reports(_HOME)

import pytest  # noqa: E402

# Apple's Core ML runtime exists on macOS only: elsewhere its stand-in under platform/ answers
# coremltools' predictions. It must be in place before coremltools is first imported, and it never
# replaces a real runtime.
sys.path.insert(0, os.path.join(_REPO, "platform", "coreml"))
import coreml_standin  # noqa: E402

coreml_standin.install()


def pytest_unconfigure(config):
    import shutil

    shutil.rmtree(_HOME, ignore_errors=True)


# ---- the pytest stages of `make test`: measured durations and the deal by them (tools/test_shards.py) -------


def pytest_addoption(parser):
    parser.addoption("--stage", metavar="K/N",
                     help="run what stage K of N gets when the test modules, or the tests of a module that takes "
                          "longer than a stage's share, are dealt by their durations in test/durations.json")
    parser.addoption("--record-durations", metavar="PATH",
                     help="write the seconds each test took (set-up, call and tear-down) and each test module's "
                          "import took to PATH, as JSON")


def _test_shards():
    import importlib.util

    spec = importlib.util.spec_from_file_location("test_shards", os.path.join(_REPO, "tools", "test_shards.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_stage = []  # (K, the deal) under --stage K/N


def pytest_configure(config):
    stage = config.getoption("--stage")
    if stage:
        k, _, n = stage.partition("/")
        if not (k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
            raise pytest.UsageError(f"--stage takes K/N with 1 <= K <= N, not {stage!r}")
        _stage.append((int(k), _test_shards().Deal(int(n))))


def _module_path(path):
    return os.path.relpath(str(path), _REPO).replace(os.sep, "/")


def pytest_ignore_collect(collection_path, config):
    """Under --stage, a test module of which the stage runs nothing is not even imported."""
    if _stage and collection_path.name.startswith("test_") and collection_path.suffix == ".py":
        k, deal = _stage[0]
        if not deal.runs_module(k, _module_path(collection_path)):
            return True
    return None


def pytest_collection_modifyitems(config, items):
    if not _stage:
        return
    k, deal = _stage[0]
    kept, left = [], []
    for item in items:
        (kept if deal.runs_test(k, item.nodeid) else left).append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept


_durations = {}  # test id -> seconds; test module's path -> seconds of its import


@pytest.hookimpl(wrapper=True)
def pytest_make_collect_report(collector):
    import time

    start = time.monotonic()
    try:
        return (yield)
    finally:
        if isinstance(collector, pytest.Module):
            _durations[collector.nodeid] = time.monotonic() - start


def pytest_runtest_logreport(report):
    _durations[report.nodeid] = _durations.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    path = session.config.getoption("--record-durations")
    if path:
        import json

        with open(path, "w") as f:
            json.dump({key: round(seconds, 2) for key, seconds in sorted(_durations.items())}, f, indent=1)


# The first line of every child interpreter that a test starts: Ctrl-C (SIGINT) raises KeyboardInterrupt
# in it however the test run was started. An interpreter installs that handler only where it starts with
# SIGINT at its default, and a child inherits an ignored SIGINT (a background job of a shell script, some
# CI runners): a test that ends its child with Ctrl-C would then wait in vain.
SIGINT_RAISES = "import signal as _s; _s.signal(_s.SIGINT, _s.default_int_handler); del _s\n"


def python_command(code, *args):
    """The command line of a child interpreter that runs `code` with the arguments `args` (their text
    forms), Ctrl-C raising KeyboardInterrupt in it."""
    return [sys.executable, "-c", SIGINT_RAISES + code, *map(str, args)]


@pytest.fixture
def child_python():
    """python_command, for a test that starts a child of its own."""
    return python_command


# Seconds a child interpreter of a test may run: a child that hangs fails its test instead of holding the
# run for good.
CHILD_TIME_LIMIT = 300

# Every child that run_python starts dumps the stack of each of its threads when it gets STACKS_SIGNAL, then
# ends by that signal (its default action); so do the processes it forks. faulthandler writes the dump from the
# signal handler, without the GIL, so a process stuck holding the GIL dumps too. (faulthandler's timer,
# dump_traceback_later, would dump from a thread of its own: a child made by os.fork has no such thread, and
# its interpreter waits for it forever when it exits; the package's fork gate would also see one more native
# thread.)
STACKS_SIGNAL = signal.SIGUSR2
DUMPS_STACKS = (f"import faulthandler as _f, signal as _s; _f.register(_s.{STACKS_SIGNAL.name}, all_threads=True, "
                "chain=True); del _f, _s\n")
# Seconds before its deadline at which a child still running is told to dump its stacks: the time it and its
# own children have to write them and end before they are killed.
DUMP_TIME = 10


def _text(data, errors="strict"):
    """What a child wrote to a pipe, as subprocess's text mode reads it: decoded, with universal newlines."""
    import locale

    return data.decode(locale.getpreferredencoding(False), errors).replace("\r\n", "\n").replace("\r", "\n")


def _descendants(pid):
    """[(process, its parent)] of the processes descended from `pid`, each after its parent."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):  # ended meanwhile
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        for kid in sorted(children.get(parent, [])):
            found.append((kid, parent))
            queue.append(kid)
    return found


def _ended(pidfd):
    """Whether the process of `pidfd` (os.pidfd_open) has ended."""
    import select

    return bool(select.select([pidfd], [], [], 0)[0])


class _Pipes:
    """What a child wrote to its pipes so far, read on while it and its own children dump their stacks."""

    def __init__(self, process, running):
        self.process, self.out, self.err = process, running.stdout or b"", running.stderr or b""

    def read(self, seconds):
        try:
            self.out, self.err = self.process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired as e:
            self.out, self.err = e.stdout or self.out, e.stderr or self.err


def past_deadline(process, timeout, running):
    """Fails the test of a child still running DUMP_TIME seconds before its deadline (`timeout` seconds after
    it started; `running` is the communicate() that ran out). The child, then each process it started, one at
    a time, dumps its threads' stacks and ends, or is killed after DUMP_TIME seconds in all; the failure shows
    each process's stacks, then the end of the child's output."""
    __tracebackhide__ = True
    import time

    pipes = _Pipes(process, running)
    before = _text(pipes.err, "replace")
    tree = []  # (pidfd, pid, its parent): taken before any ends, when its children get another parent
    for pid, parent in [(process.pid, None)] + _descendants(process.pid):
        try:
            tree.append((os.pidfd_open(pid), pid, parent))
        except ProcessLookupError:  # ended meanwhile
            pass
    end = time.monotonic() + DUMP_TIME
    dumps = []
    for pidfd, pid, parent in tree:
        name = f"--- process {pid} ({'the child' if parent is None else f'started by {parent}'})"
        if _ended(pidfd):
            dumps.append(f"{name}: had ended")
            continue
        start = len(pipes.err)
        try:
            signal.pidfd_send_signal(pidfd, STACKS_SIGNAL)
        except ProcessLookupError:  # ended meanwhile
            pass
        while not _ended(pidfd) and time.monotonic() < end:
            pipes.read(0.05)
        pipes.read(0.05)  # the rest of its dump
        how = "dumped its threads' stacks and ended" if _ended(pidfd) else "did not end; killed"
        dumps.append(f"{name}: {how}\n{_text(pipes.err[start:], 'replace').strip() or '(no stacks)'}")
    for pidfd, _, _ in reversed(tree):
        if not _ended(pidfd):
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.close(pidfd)
    pipes.read(DUMP_TIME)
    process.kill()
    process.wait()
    pytest.fail(f"the child was still running {timeout - DUMP_TIME} s after it started (its deadline: {timeout} s). "
                f"The stacks of every thread of it and of the processes it started:\n" + "\n".join(dumps) +
                f"\n--- the child's stdout (end)\n{_text(pipes.out, 'replace')[-4000:]}\n"
                f"--- its stderr before the stacks (end)\n{before[-6000:]}")


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (python_command, so Ctrl-C raises KeyboardInterrupt there; HOME
    on a temporary directory; `env` updates the environment, whose variables named in `unset` are left out);
    returns the result. A child still running DUMP_TIME seconds before its deadline, `timeout` seconds
    (CHILD_TIME_LIMIT unless given) after it started, fails the test, showing the stacks of all its threads
    and of those of the processes it started (past_deadline)."""

    def run(code, env=None, check=True, extra_path=None, timeout=CHILD_TIME_LIMIT, unset=()):
        __tracebackhide__ = True
        e = dict(os.environ, HOME=str(tmp_path / "home"))
        for name in unset:
            e.pop(name, None)
        decline_usage_reports(e["HOME"])
        if extra_path:
            e["PYTHONPATH"] = os.pathsep.join([str(extra_path), e.get("PYTHONPATH", "")])
        if env:
            e.update(env)
        with subprocess.Popen(python_command(DUMPS_STACKS + code), env=e, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=tmp_path) as process:
            try:
                out, err = process.communicate(timeout=timeout - DUMP_TIME)
                running = None
            except subprocess.TimeoutExpired as expired:
                running = expired
            if running:
                past_deadline(process, timeout, running)
        r = subprocess.CompletedProcess(process.args, process.returncode, _text(out), _text(err))
        if check and r.returncode != 0:
            raise AssertionError(f"child failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
        return r

    return run


# ---- generated samples and back-end stand-ins shared by the back-end tests ----------------------------

_generated_tree = []  # the tree generated in this session, once


@pytest.fixture(scope="module")
def samples(request, tmp_path_factory):
    """The generated sample tree ($OSTREL_SAMPLES_DIR or .samples) when it holds every file of the test
    module's NEEDED; otherwise a tree generated afresh, once per session."""
    from pathlib import Path
    import subprocess

    root = Path(os.environ.get("OSTREL_SAMPLES_DIR") or os.path.join(_REPO, ".samples"))
    if all((root / n).is_file() for n in getattr(request.module, "NEEDED", ())):
        return root
    if not _generated_tree:
        out = tmp_path_factory.mktemp("samples")
        subprocess.run([sys.executable, "-m", "tools.samples", "--out", str(out)], cwd=_REPO, check=True,
                       capture_output=True)
        _generated_tree.append(out)
    return _generated_tree[0]


@pytest.fixture
def tmp_tempdir(tmp_path, monkeypatch):
    """The system temporary directory, redirected to a private folder: extraction folders land there."""
    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(d))
    return d


class Recorder:
    """Stands in for an inferencer's logger: keeps (level, text) of every record, at every level."""

    def __init__(self, real):
        self.real = real
        self.records = []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def isEnabledFor(self, level):
        return True

    def handle(self, record):
        self.records.append((record.levelno, record.getMessage()))

    def texts(self, level):
        return [text for lv, text in self.records if lv == level]


_recorded_classes = {}


@pytest.fixture(scope="session")
def recorded():
    """recorded(InferencerClass): the subclass of that class whose logger is a Recorder; the base
    constructor assigns _logger before any load, so every record of a load is kept."""

    def subclass(inferencer_class):
        if inferencer_class not in _recorded_classes:
            def get(self):
                return self.__dict__["_recorder"]

            def put(self, real):
                self.__dict__["_recorder"] = Recorder(real)

            _recorded_classes[inferencer_class] = type(f"Recorded{inferencer_class.__name__}", (inferencer_class,),
                                                       {"_logger": property(get, put)})
        return _recorded_classes[inferencer_class]

    return subclass


@pytest.fixture
def gpu_memory(monkeypatch):
    """A GPU memory reader for the base constructor, which reads GPU memory when the hardware is GPU."""
    import ostrel.frameworks.base_inferencer as base_module

    class OneGPU:
        @staticmethod
        def getGPUs():
            return ["gpu0"]

        @staticmethod
        def get_memory(gpu, attribute):
            return 0.0

    monkeypatch.setattr(base_module, "GPUtil", OneGPU)


# The names under which the check classes once kept their sample copies in the shared temporary folder.
OLD_SAMPLE_NAMES = (
    "return_model_input.onnx", "multi_input.onnx", "pytorch_packed_model.pt", "torchscript_model.pth",
    "tf_model.zip", "keras_mobilenetv2.h5", "tflite_model.tflite", "openvino_model_mac_batchsize_1.pkl",
    "zorvik_imagenet_resnet18_PEXA.RTX3070.pkl", "trt_multi_input_model.pkl",
    "test_openvino_resnext_101_32x4d_optimized_batch_16.pkl", "test_openvino_resnet50_batch64.zip",
    "mobilenet_v2_trt_8_0.pkl", "test_mobilenet_v2.zip", "test_efficientnet_b0.zip", "test_resnet50.zip",
    "test_mobilenet_v2.tar.gz", "test_extracted_model_loading.zip", "test_extracted_model_loading.tar.gz",
    "torchscript_mobilenet_v2.pth",
)


class PlantedTemporaryFolder:
    """A fresh temporary folder in which another user planted, under every name the checks once fetched a
    sample to, a link to one of the tester's files (writable, as a file of the tester's own is)."""

    def __init__(self, root):
        self.path = root / "tmp"
        self.targets = root / "targets"
        self.path.mkdir()
        self.targets.mkdir()
        for name in OLD_SAMPLE_NAMES:
            (self.targets / name).write_text(f"the tester's own {name}\n")
            (self.path / name).symlink_to(self.targets / name)

    def left_alone(self):
        """Every target as it was, the links in place, nothing else in the folder: an empty list, else what
        differs."""
        found = []
        for name in OLD_SAMPLE_NAMES:
            if (self.targets / name).read_text() != f"the tester's own {name}\n":
                found.append(f"{name} written through")
            if not (self.path / name).is_symlink():
                found.append(f"{name} replaced")
        found += sorted(n for n in os.listdir(self.path) if n not in OLD_SAMPLE_NAMES)
        return found


@pytest.fixture
def planted_tmp(tmp_path):
    return PlantedTemporaryFolder(tmp_path)
