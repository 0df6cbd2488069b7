"""Benchmark runner and its log and results CSV."""
import csv
import json
import os
import resource
import shutil
import subprocess
import sys
from argparse import Namespace

import pytest

from tests.ostrel_tool.ostrel_tool_benchmarker import ToolBenchmarker
from tests.ostrel_tool.ostrel_tool_logger import ToolLogger

NEEDED = ["return_model_input.onnx", "torch/two_inputs_tuple.pth"]
HEADINGS = ["Batch Size", "Batch Inf Time", "Batch Inf Time Variance", "System Startpoint Memory Used",
            "Model Memory Used", "Post Inference Memory Used", "Total Memory Size", "Throughput", "Sample Inf Time",
            "Include Io", "Framework Type", "Framework Version", "Inference Hardware", "Ostrel Version", "Date",
            "Ctime", "H To D Mean", "D To H Mean", "H To D Variance", "D To H Variance", "Model", "Framework",
            "Repetitions", "Benchmark Date"]


def args(tmp_path, **kw):
    base = dict(model_file=None, model_dir=None, infer_framework=False, framework=None, metadata_file=None,
                is_child_process=False, batch_sizes=["1"], repetitions=None, log_path=str(tmp_path / "log.txt"),
                csv_path=str(tmp_path / "results.csv"), models_per_process=1)
    base.update(kw)
    return Namespace(**base)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


def tool(tmp_path, *argv, **kw):
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 300)
    return subprocess.run([sys.executable, "-m", "tests.ostrel_tool.main", *argv], text=True, env=env, cwd=tmp_path,
                          **kw)


def test_result_row_order_and_values(tmp_path):
    from ostrel.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
    record = ModelBenchmarks(batch_size=2, batch_inf_time=1.5, include_io=True, framework_type="onnx",
                             inference_hardware="cpu")
    prep = "_ToolBenchmarker__prep_results_for_logging"
    b = ToolBenchmarker(args(tmp_path, model_file="/m/dir.v2/model.onnx", framework="onnx"), "main.py")
    row = getattr(b, prep)(record, "onnx", "3.10", "CPU")
    assert list(row) == HEADINGS
    assert (row["Inference Hardware"], row["Ostrel Version"], row["Model"], row["Framework"]) == \
        ("CPU", "3.10", "model.onnx", "onnx")
    assert row["Repetitions"] == "OSTREL DEFAULT" and row["Batch Size"] == 2 and row["H To D Mean"] is None
    b._repetitions = "5"
    assert getattr(b, prep)(record, "onnx", "3.10", "CPU")["Repetitions"] == "5"


def test_log_blocks_and_csv_rewrite(tmp_path):
    logger = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "r.csv"))
    assert logger.results_dataframe() is None
    row = {h: None for h in HEADINGS}
    row.update({"Batch Size": 1, "Batch Inf Time": 0.1, "Ostrel Version": "3.10", "Framework Version": "1.20",
                "Model": "m.onnx", "Date": "d"})
    logger.log_benchmark_success(row)
    logger.log_benchmark_success(dict(row, **{"Batch Size": 2, "Extra B": 1, "Extra A": "x"}))
    rows = read_csv(tmp_path / "r.csv")
    assert rows[0] == HEADINGS + ["Extra A", "Extra B"]
    assert [r[0] for r in rows[1:]] == ["1", "2"]
    assert {r[13] for r in rows[1:]} == {"3.10"} and {r[11] for r in rows[1:]} == {"1.20"}
    # New headings trail in sorted order, empty in earlier rows; earlier cells are kept as written.
    assert rows[1][-2:] == ["", ""] and rows[2][-2:] == ["x", "1"]
    assert sorted(os.listdir(tmp_path)) == ["log.txt", "r.csv", "r.csv.lock"]  # no temporary file left behind
    logger.add_error_to_logging_buffer("first")
    logger.add_error_to_logging_buffer("second")
    for out in ("o1", "o2"):
        logger.log_benchmark_error(Namespace(stdout=out, stderr="e"))
    del logger
    log = (tmp_path / "log.txt").read_text()
    success = "--------------------- SUCCESS ---------------------\n\n"
    assert log.startswith(success + "--- Batch Size" + " " * 20 + "1\n")
    assert "--- System Startpoint Memory Used None\n" in log
    assert "--- Date" + " " * 26 + "d\n" in log
    assert "\nERROR: first\n\nERROR: second\n" in log
    block = ("--------------------- ERROR ---------------------\n\nEncountered Error: \nfirst\n"
             "Encountered Error: \nsecond\n\nSTDOUT: \n{}\n\nSTDERR: \ne\n\n" + "-" * 51 + "\n\n\n\n")
    assert log.endswith(block.format("o1") + block.format("o2"))


FAKE_MAIN = """
import os, signal, sys
with open(os.environ["ARGV_LOG"], "a") as f:
    f.write(repr(sys.argv[1:]) + "\\n")
model = os.path.basename(sys.argv[sys.argv.index("--model_file") + 1])
print("child output for", model)
if model.startswith("crash"):
    os.kill(os.getpid(), signal.SIGSEGV)
if model.startswith("fail"):
    sys.exit(3)
"""


def test_parent_runs_every_pair_and_records_crashes(tmp_path, monkeypatch, capfd):
    script = tmp_path / "fake_main.py"
    script.write_text(FAKE_MAIN)
    models = tmp_path / "models"
    models.mkdir()
    for name in ("a.onnx", "crash.onnx", "fail.onnx", "meta.json"):
        (models / name).write_text("{}")
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.txt"))
    b = ToolBenchmarker(args(tmp_path, model_dir=str(models), metadata_file=str(models / "meta.json"),
                             batch_sizes=["1", "4"], repetitions="", models_per_process=2),
                        str(script))
    b.execute()
    calls = [eval(line) for line in (tmp_path / "argv.txt").read_text().splitlines()]
    listed = [n for n in os.listdir(models) if n != "meta.json"]
    assert [(os.path.basename(c[c.index("--model_file") + 1]), c[c.index("--batch_sizes") + 1]) for c in calls] == \
        [(n, bs) for n in listed for bs in ("1", "4")]
    assert calls[0][:4] == ["benchmark", "--is_a_child_process", "--metadata_file", str(models / "meta.json")]
    assert "--repetitions" not in calls[0] and calls[0][-2:] == ["--models_per_process", "2"]
    del b
    log = (tmp_path / "log.txt").read_text()
    assert log.count("- ERROR -") == 4 and "a.onnx" not in log
    assert "STDOUT: \nchild output for crash.onnx\n" in log
    assert "crash.onnx with batch size 4 ended with signal SIGSEGV." in log
    assert "fail.onnx with batch size 1 ended with exit status 3." in log
    err = capfd.readouterr().err
    assert "crash.onnx batch size 1: FAILED (signal SIGSEGV)" in err and "a.onnx batch size 4: ok in" in err
    assert err.endswith("ostrel-tool benchmark: 4 of 6 runs failed\n")


def test_metadata_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match="Could not find provided model metadata file: "):
        ToolBenchmarker(args(tmp_path, model_file="m.onnx", metadata_file=str(tmp_path / "none.json")), "m.py")
    meta = tmp_path / "m.json"
    meta.write_text("{")
    with pytest.raises(json.JSONDecodeError):
        ToolBenchmarker(args(tmp_path, model_file="m.onnx", metadata_file=str(meta)), "m.py")
    meta.write_text("{}")
    b = ToolBenchmarker(args(tmp_path, model_file=str(tmp_path / "x" / "m.json"), metadata_file=str(meta)), "m.py")
    with pytest.raises(ValueError, match="Metadata and model file must be different!"):
        b.execute()


def test_children_that_cannot_resolve_a_framework_write_an_error_line(tmp_path):
    models = tmp_path / "models"
    models.mkdir()
    (models / "model.tflite").write_text("")
    (models / "unknown.onnx").write_text("")
    meta = tmp_path / "meta.json"
    meta.write_text(json.dumps({"unknown.onnx": {"input_dims": [1]}}))
    paths = ("-o", str(tmp_path / "log.txt"), "--csv_path", str(tmp_path / "results.csv"))
    # Counted as failed whether the log keeps the line or not.
    for log in (str(tmp_path / "log.txt"), "/dev/null"):
        args = ("-o", log, "--csv_path", str(tmp_path / "results.csv"))
        r = tool(tmp_path, "benchmark", "-p", str(models / "model.tflite"), "-i", "--batch_sizes", "1", *args)
        assert r.returncode == 0
        assert "model.tflite batch size 1: FAILED (ERROR line in the log)" in r.stderr
        assert r.stderr.endswith("1 of 1 runs failed\n")
    r = tool(tmp_path, "benchmark", "-d", str(models), "--metadata_file", str(meta), "--batch_sizes", "1", *paths)
    assert r.returncode == 0
    assert not (tmp_path / "results.csv").exists()
    text = (tmp_path / "log.txt").read_text()
    assert "\nERROR: Failed to infer framework type from path: " + str(models / "model.tflite") + "\n" in text
    assert "\nERROR: Could not get metadata or framework for:\t" + str(models / "unknown.onnx") + "\n" in text


def test_sweep_over_real_models(tmp_path, samples):
    models = tmp_path / "models"
    models.mkdir()
    shutil.copy(samples / "return_model_input.onnx", models)
    shutil.copy(samples / "torch" / "two_inputs_tuple.pth", models)
    (models / "legacy.pb").write_bytes(b"\0")
    meta = tmp_path / "meta.json"
    meta.write_text(json.dumps({"return_model_input.onnx": {"framework": "onnx"},
                                "two_inputs_tuple.pth": {"framework": "torchscript",
                                                         "input_dims": [[3, 32, 32], [10]]},
                                "legacy.pb": {"framework": "tf1"}}))
    log, results = tmp_path / "log.txt", tmp_path / "results.csv"
    r = tool(tmp_path, "benchmark", "-d", str(models), "--metadata_file", str(meta), "--batch_sizes", "1", "2",
             "--repetitions", "2", "-o", str(log), "--csv_path", str(results))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "" and r.stderr.endswith("ostrel-tool benchmark: 2 of 6 runs failed\n")
    rows = read_csv(results)
    assert rows[0] == HEADINGS and len(rows) == 5
    got = sorted((row[20], row[21], row[0], row[22]) for row in rows[1:])
    assert got == [("return_model_input.onnx", "onnx", "1", "2"), ("return_model_input.onnx", "onnx", "2", "2"),
                   ("two_inputs_tuple.pth", "torchscript", "1", "2"), ("two_inputs_tuple.pth", "torchscript", "2", "2")]
    text = log.read_text()
    assert text.count("- SUCCESS -") == 4 and text.count("- ERROR -") == 2
    assert "legacy.pb with batch size 2 ended with exit status 1." in text


def test_a_model_name_that_is_not_utf8_fails_alone(tmp_path, samples):
    models = tmp_path / "models"
    models.mkdir()
    for name in (b"good.onnx", b"also good.onnx", b"bad\xff.onnx"):
        shutil.copy(samples / "return_model_input.onnx", os.path.join(os.fsencode(models), name))
    log, results = tmp_path / "log.txt", tmp_path / "results.csv"
    r = tool(tmp_path, "benchmark", "-d", str(models), "-i", "--batch_sizes", "1", "--repetitions", "1",
             "-o", str(log), "--csv_path", str(results))
    assert r.returncode == 0, r.stderr
    assert r.stderr.endswith("ostrel-tool benchmark: 1 of 3 runs failed\n")
    assert sorted(row[20] for row in read_csv(results)[1:]) == ["also good.onnx", "good.onnx"]
    text = log.read_text(encoding="utf-8")
    assert text.count("- ERROR -") == 1 and text.count("- SUCCESS -") == 2
    assert "The model file name bad\ufffd.onnx is not valid UTF-8" in text
    assert "bad\ufffd.onnx with batch size 1 ended with exit status 1." in text


NOISY_MAIN = """
import sys
out = sys.stdout.buffer
out.write(b"first line\\n" + b"x" * (3 << 20) + b"\\nlatin-1 \\xe9t\\xe9\\n")
out.flush()
sys.stderr.buffer.write(b"\\xff\\xfe broken\\n")
sys.exit(2)
"""


def test_child_output_is_kept_as_a_bounded_tail_with_replacements(tmp_path):
    script = tmp_path / "noisy_main.py"
    script.write_text(NOISY_MAIN)
    b = ToolBenchmarker(args(tmp_path, model_file=str(tmp_path / "m.onnx"), framework="onnx"), str(script))
    spawn = getattr(ToolBenchmarker, "_ToolBenchmarker__spawn_synchronous_child_proc")
    result = spawn(b._ToolBenchmarker__command_parameters("1", "m.onnx"))
    assert result.returncode == 2
    head, tail = result.stdout.split("\n", 1)
    written = len(b"first line\n") + (3 << 20) + len(b"\nlatin-1 \xe9t\xe9\n")
    assert head == f"[... {written - (1 << 20)} bytes of earlier output left out ...]"
    assert len(tail.encode("utf-8", "surrogateescape")) <= (1 << 20) + 4
    assert tail.endswith("x\nlatin-1 \ufffdt\ufffd\n") and result.stderr == "\ufffd\ufffd broken\n"
    b.execute()
    del b
    text = (tmp_path / "log.txt").read_text(encoding="utf-8")
    assert "bytes of earlier output left out" in text and "STDERR: \n\ufffd\ufffd broken\n" in text
    assert len(text) < (1 << 20) + 4096


# ---- the log goes where a shell redirection or tee would send it -------------------------------------------

@pytest.mark.parametrize("target", ["/dev/null", "/dev/stdout", "/dev/stderr", "/dev/fd/N", "fifo"])
def test_the_log_takes_what_tee_takes(tmp_path, samples, target):
    """The parent and its child write to the one stream named: the child's own standard output and error
    are captured by the parent, so /dev/stdout in the child would lose the log."""
    reader, pass_fds = None, ()
    if target == "/dev/fd/N":  # as a process substitution gives it
        reader, writer = os.pipe()
        target, pass_fds = f"/dev/fd/{writer}", (writer,)
    elif target == "fifo":
        target = str(tmp_path / "fifo")
        os.mkfifo(target)
        reader = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
    results = tmp_path / "results.csv"
    r = tool(tmp_path, "benchmark", "-p", str(samples / "return_model_input.onnx"), "-f", "onnx", "--batch_sizes",
             "1", "--repetitions", "1", "-o", target, "--csv_path", str(results), pass_fds=pass_fds, timeout=120)
    for fd in pass_fds:
        os.close(fd)
    assert r.returncode == 0, r.stderr
    assert "return_model_input.onnx batch size 1: ok in " in r.stderr
    assert r.stderr.endswith("ostrel-tool benchmark: 0 of 1 runs failed\n")
    log = {"/dev/null": "", "/dev/stdout": r.stdout, "/dev/stderr": r.stderr}.get(target)
    if reader is not None:
        log = os.read(reader, 1 << 16).decode()
        os.close(reader)
    if target != "/dev/null":
        assert log.count("- SUCCESS -") == 1 and "--- Model" + " " * 25 + "return_model_input.onnx\n" in log
    assert r.stdout == (log if target == "/dev/stdout" else "")
    assert [row[20] for row in read_csv(results)[1:]] == ["return_model_input.onnx"]


@pytest.mark.parametrize("target", ["/dev/stdout", "/dev/stderr"])
def test_a_log_sent_to_a_file_with_the_status_lines_loses_neither(tmp_path, samples, target):
    """As `-o /dev/stdout >out.txt 2>&1`: the shell's file has one offset, which the log shares."""
    out = tmp_path / "out.txt"
    with open(out, "w") as f:
        r = tool(tmp_path, "benchmark", "-p", str(samples / "return_model_input.onnx"), "-f", "onnx",
                 "--batch_sizes", "1", "2", "--repetitions", "1", "-o", target, "--csv_path",
                 str(tmp_path / "results.csv"), capture_output=False, stdout=f, stderr=subprocess.STDOUT,
                 timeout=120)
    text = out.read_text()
    assert r.returncode == 0, text
    assert text.count("- SUCCESS -") == 2 and text.count("--- Model" + " " * 25 + "return_model_input.onnx\n") == 2
    for size in (1, 2):
        assert f"return_model_input.onnx batch size {size}: ok in " in text
    assert text.endswith("ostrel-tool benchmark: 0 of 2 runs failed\n")


def test_a_log_whose_reader_goes_away_ends_the_sweep_with_one_line(tmp_path, samples):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["head", "-c", "10", str(fifo)], stdout=subprocess.DEVNULL)
    r = tool(tmp_path, "benchmark", "-p", str(samples / "return_model_input.onnx"), "-f", "onnx", "--batch_sizes",
             "1", "2", "4", "--repetitions", "1", "-o", str(fifo), "--csv_path", str(tmp_path / "results.csv"),
             timeout=120)
    reader.wait(timeout=10)
    assert r.returncode == 1
    assert "Traceback" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr
    assert r.stderr.endswith("ostrel-tool benchmark: [Errno 32] Broken pipe\n"), r.stderr
    # The first run's block is what the reader took: its row was stored before it.
    assert [row[0] for row in read_csv(tmp_path / "results.csv")[1:2]] == ["1"]


def test_the_runner_raises_what_its_log_meets_and_main_makes_it_one_line(tmp_path, monkeypatch):
    """Code that drives the runner gets the OSError itself; only the command line's entry ends the program."""
    from tests.ostrel_tool.main import main
    missing = str(tmp_path / "missing" / "log.txt")
    with pytest.raises(FileNotFoundError) as raised:
        ToolBenchmarker(args(tmp_path, model_file="m.onnx", framework="onnx", log_path=missing), "main.py")
    assert raised.value.errno == 2 and raised.value.strerror.startswith("cannot open the benchmark log: ")
    assert missing in str(raised.value)
    argv = ["ostrel-tool", "benchmark", "-p", "m.onnx", "--batch_sizes", "1", "--csv_path",
            str(tmp_path / "results.csv")]
    monkeypatch.setattr(sys, "argv", argv + ["-f", "onnx", "-o", missing])
    with pytest.raises(SystemExit) as exited:
        main()
    assert exited.value.code == "ostrel-tool benchmark: " + raised.value.strerror
    assert isinstance(exited.value.__cause__, FileNotFoundError)
    # Other errors stay the host's: a missing metadata file is a traceback, as before.
    monkeypatch.setattr(sys, "argv", argv + ["-o", str(tmp_path / "log.txt"), "--metadata_file",
                                             str(tmp_path / "none.json")])
    with pytest.raises(FileNotFoundError, match="Could not find provided model metadata file: "):
        main()


def test_a_log_whose_reader_went_away_raises_from_execute_after_the_row(tmp_path, monkeypatch):
    script = tmp_path / "fake_main.py"
    script.write_text(FAKE_MAIN)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    b = ToolBenchmarker(args(tmp_path, model_file=str(tmp_path / "fail.onnx"), log_path=fifo), str(script))
    os.close(reader)
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.txt"))
    with pytest.raises(BrokenPipeError):  # the failed child's ERROR block finds no reader
        b.execute()
    # The logger stores the row before it writes the SUCCESS block that breaks.
    with pytest.raises(BrokenPipeError):
        b.logger.log_benchmark_success({"Batch Size": 1, "Model": "m.onnx"})
    assert read_csv(tmp_path / "results.csv") == [["Batch Size", "Model"], ["1", "m.onnx"]]
    del b


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


@pytest.mark.parametrize("log", ["/dev/full", "over RLIMIT_FSIZE"])
def test_a_log_that_cannot_be_written_loses_no_row_and_fails_the_sweep(tmp_path, samples, log):
    """A full disk: every write of the log fails, in the children (SUCCESS blocks, ERROR lines) and in the
    parent (ERROR blocks). The interpreter ignores SIGXFSZ, as it does SIGPIPE, so a write over the size
    limit fails with EFBIG instead of killing the process. Every run still runs, and the lost log is the
    sweep's failure: status 1 for a CI job that checks it."""
    models = tmp_path / "models"
    models.mkdir()
    shutil.copy(samples / "return_model_input.onnx", models / "good.onnx")
    (models / "bad.onnx").write_bytes(b"not a model")
    (models / "unlisted.onnx").write_bytes(b"")
    meta = tmp_path / "meta.json"
    meta.write_text(json.dumps({"good.onnx": {"framework": "onnx"}, "bad.onnx": {"framework": "onnx"}}))
    kw = {}
    if log != "/dev/full":
        log = tmp_path / "log.txt"
        log.write_text("x" * 60_000)  # past the limit: nothing more goes in
        kw["preexec_fn"] = limit_file_size
    results = tmp_path / "results.csv"
    r = tool(tmp_path, "benchmark", "-d", str(models), "--metadata_file", str(meta), "--batch_sizes", "1", "2",
             "--repetitions", "1", "--models_per_process", "2", "-o", str(log), "--csv_path", str(results),
             timeout=300, **kw)
    assert r.returncode == 1, r.stderr
    assert "Traceback" not in r.stderr and "Exception ignored" not in r.stderr, r.stderr
    reason = "[Errno 28] No space left on device" if log == "/dev/full" else "[Errno 27] File too large"
    line = f"ostrel-tool benchmark: cannot write the benchmark log {log}: {reason} " \
           "(the results CSV still gets every row)\n"
    assert r.stderr.count("cannot write the benchmark log") == 1 and line in r.stderr, r.stderr
    for size in ("1", "2"):
        assert f"good.onnx batch size {size}: ok in " in r.stderr
        assert f"bad.onnx batch size {size}: FAILED (exit status 1)" in r.stderr
        assert f"unlisted.onnx batch size {size}: FAILED (ERROR line in the log)" in r.stderr
    assert r.stderr.endswith("ostrel-tool benchmark: 4 of 6 runs failed\n")
    rows = read_csv(results)
    assert rows[0] == HEADINGS and sorted((row[20], row[0]) for row in rows[1:]) == \
        [("good.onnx", "1"), ("good.onnx", "1"), ("good.onnx", "2"), ("good.onnx", "2")]
    if log != "/dev/full":
        assert log.read_text() == "x" * 60_000


@pytest.mark.parametrize("case", ["fifo without a reader", "folder", "missing folder"])
def test_a_log_that_cannot_be_opened_is_one_line_at_once(tmp_path, case):
    log = {"fifo without a reader": tmp_path / "fifo", "folder": tmp_path,
           "missing folder": tmp_path / "missing" / "log.txt"}[case]
    if case == "fifo without a reader":
        os.mkfifo(log)
    results = tmp_path / "results.csv"
    r = tool(tmp_path, "benchmark", "-p", "m.onnx", "-f", "onnx", "--batch_sizes", "1", "-o", str(log),
             "--csv_path", str(results), timeout=60)  # an open that waited for a reader would end here
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(f"ostrel-tool benchmark: cannot open the benchmark log: ") and \
        r.stderr.count("\n") == 1, r.stderr
    assert str(log) in r.stderr
    if case == "fifo without a reader":
        assert "it is a FIFO without a reader; start the program that reads it first" in r.stderr
    assert not results.exists()


def test_the_runner_raises_a_lost_log_write_after_every_run(tmp_path, monkeypatch, capfd):
    """The parent's own ERROR blocks cannot reach /dev/full: both runs go on, the failure is one line when it
    is first met, and execute() raises it at the end for the code that drives the runner."""
    script = tmp_path / "fake_main.py"
    script.write_text(FAKE_MAIN)
    monkeypatch.setenv("ARGV_LOG", str(tmp_path / "argv.txt"))
    b = ToolBenchmarker(args(tmp_path, model_file=str(tmp_path / "fail.onnx"), batch_sizes=["1", "2"],
                             log_path="/dev/full"), str(script))
    with pytest.raises(OSError) as raised:
        b.execute()
    del b
    assert raised.value.errno == 28
    assert raised.value.strerror == "cannot write the benchmark log /dev/full: [Errno 28] No space left on device " \
        "(the results CSV still gets every row)"
    assert len((tmp_path / "argv.txt").read_text().splitlines()) == 2
    err = capfd.readouterr().err
    assert err.count("cannot write the benchmark log") == 1
    assert "fail.onnx batch size 2: FAILED (exit status 3)" in err
    assert err.endswith("ostrel-tool benchmark: 2 of 2 runs failed\n")


# ---- a CSV that refuses the row leaves the values in the log -----------------------------------------------

def test_a_refused_row_still_reaches_the_log_before_the_error(tmp_path):
    row = {"Batch Size": 1, "Batch Inf Time": 0.25}
    logger = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path))
    with pytest.raises(IsADirectoryError):
        logger.log_benchmark_success(row)
    del logger
    assert (tmp_path / "log.txt").read_text().startswith(
        "--------------------- SUCCESS ---------------------\n\n--- Batch Size" + " " * 20 + "1\n"
        "--- Batch Inf Time" + " " * 16 + "0.25\n")
    # Neither file can take the row: the log's own failure is raised, the CSV's attached to it.
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    logger = ToolLogger(fifo, str(tmp_path))
    os.close(reader)
    with pytest.raises(BrokenPipeError) as raised:
        logger.log_benchmark_success(row)
    assert isinstance(raised.value.__context__, IsADirectoryError)
    del logger


@pytest.mark.parametrize("csv_case", ["folder", "missing folder", "malformed file with other headings"])
def test_a_run_whose_row_the_csv_refuses_keeps_its_values_in_the_log_and_fails(tmp_path, samples, csv_case):
    results = {"folder": tmp_path / "csv", "missing folder": tmp_path / "missing" / "results.csv",
               "malformed file with other headings": tmp_path / "results.csv"}[csv_case]
    error = {"folder": "IsADirectoryError: [Errno 21] cannot open ",
             "missing folder": "FileNotFoundError: [Errno 2] cannot open ",
             "malformed file with other headings": "ValueError: Cannot add a row to "}[csv_case]
    if csv_case == "folder":
        results.mkdir()
    elif csv_case != "missing folder":
        results.write_text('Old\n"unterminated\n')
    log = tmp_path / "log.txt"
    r = tool(tmp_path, "benchmark", "-p", str(samples / "return_model_input.onnx"), "-f", "onnx", "--batch_sizes",
             "1", "2", "--repetitions", "1", "-o", str(log), "--csv_path", str(results), timeout=120)
    assert r.returncode == 0, r.stderr  # failed children do not fail the sweep
    for size in ("1", "2"):
        assert f"return_model_input.onnx batch size {size}: FAILED (exit status 1)" in r.stderr
    assert r.stderr.endswith("ostrel-tool benchmark: 2 of 2 runs failed\n")
    text = log.read_text()
    blocks = text.split("--------------------- SUCCESS ---------------------\n\n")[1:]
    assert len(blocks) == 2
    for size, block in zip(("1", "2"), blocks):
        # The run's values, then the parent's ERROR block with the CSV's error, before the next run.
        values, failure = block.split("--------------------- ERROR ---------------------\n\n")
        assert values.startswith("--- Batch Size" + " " * 20 + size + "\n--- Batch Inf Time ")
        assert error + str(results) in failure
        assert f"with batch size {size} ended with exit status 1." in failure
    if csv_case == "malformed file with other headings":
        assert results.read_text() == 'Old\n"unterminated\n'
