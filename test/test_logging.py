"""The process-wide logging configuration of ostrel.common.logger_factory.

Logging configuration is global to the interpreter, so each scenario runs in a fresh one with HOME on a
temporary directory; the scenario asserts on the record and the handlers itself, and the test checks what
it wrote to the console. The package start-up configures loggers of its own before a scenario starts;
scenarios take those as given.
"""

import contextlib
import os
import re
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

# A scenario that hangs dumps every thread's stack and ends itself instead of holding the suite.
PRELUDE = """
import faulthandler
faulthandler.dump_traceback_later(60, exit=True)
import logging, os, sys
from ostrel.common import logger_factory as lf
from ostrel.common.logger_factory import LoggerManager, get_logger
config = lf.DEFAULT_LOGGING_CONFIGURATION
home = os.path.expanduser("~")
log_dir = os.path.join(home, "tamsor_logs")
preset_loggers = set(config["loggers"])
preset_root = list(config["root"]["handlers"])
print("<<start>>", flush=True)
"""

# The log folder's warnings (followed by the error), and a log file's (followed by the error naming the file).
WARNING_LINE = (
    "[WARNING] - tamsor_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!"
)
CONSOLE_ONLY = " - All of the Log output will be sent to console!"
NOT_A_FOLDER = "[WARNING] - tamsor_logs is {}, not a folder" + CONSOLE_ONLY
FOREIGN_FOLDER = "[WARNING] - tamsor_logs folder belongs to another user and isn't used" + CONSOLE_ONLY
READ_ONLY_FOLDER = "[WARNING] - tamsor_logs folder can't be written in" + CONSOLE_ONLY
FILE_WARNING = "[WARNING] - a log file couldn't be used - The output of its logger will be sent to console only: "


def fifo_without_reader(path):
    return (f"[Errno 6] cannot append to {path}: it is a FIFO without a reader; start the program that reads it "
            "first: No such device or address")


def a_folder(path):
    return (f"[Errno 21] cannot append to {path}: it is a folder, not a regular file, a FIFO or a character "
            "device: Is a directory")


def run(tmp_path, code, home=None, files=None, whole=False):
    """Runs `code` after PRELUDE; what it printed after the prelude (with `whole`, all it printed)."""
    home = home or tmp_path / "home"
    if home.parent.exists():
        home.mkdir(exist_ok=True)
    for name, text in (files or {}).items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    env = dict(os.environ, HOME=str(home), PYTHONPATH=str(tmp_path))
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.replace("<<start>>\n", "") if whole else proc.stdout.partition("<<start>>\n")[2]


def read(path):
    with open(path, encoding="utf8") as f:
        return f.read()


def test_module_constants(tmp_path):
    run(
        tmp_path,
        """
        assert lf.VALID_LOGGING_VERBOSITY_INPUTS == {
            "CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"}
        assert "warning" not in lf.VALID_LOGGING_VERBOSITY_INPUTS and 20 not in lf.VALID_LOGGING_VERBOSITY_INPUTS
        assert LoggerManager._config_dict is config
        assert (LoggerManager.DEFAULT_LOGGING_LEVEL, LoggerManager.DEFAULT_MAX_BYTES,
                LoggerManager.DEFAULT_BACKUP_LOG_COUNT) == (20, 10485760, 20)
        assert list(config) == ["version", "disable_existing_loggers", "formatters", "handlers", "loggers", "root"]
        assert config["formatters"] == {
            "fileFormatter": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s",
                              "datefmt": "[%Y-%m-%d %H:%M:%S]"},
            "consoleFormatter": {"format": "%(module)s -%(levelname)s- %(message)s",
                                 "datefmt": "[%Y-%m-%d %H:%M:%S]"}}
        assert config["handlers"]["console"] == {"class": "logging.StreamHandler", "level": "INFO",
                                                 "formatter": "consoleFormatter", "stream": "ext://sys.stdout"}
        assert config["root"]["level"] == "WARNING" and config["root"]["handlers"][0] == "console"
        assert get_logger.__self__ is LoggerManager
        assert LoggerManager._handler_name_from_logger_name("Ostrel") == "Ostrel_file_handler"
        """,
    )


def test_levels_sizes_and_root_handlers(tmp_path):
    run(
        tmp_path,
        """
        a = LoggerManager.get_and_update_logger("A")
        assert a is logging.getLogger("A")
        assert list(config["handlers"]["A_file_handler"].items()) == [
            ("class", "logging.handlers.RotatingFileHandler"), ("level", 20), ("formatter", "fileFormatter"),
            ("filename", os.path.join(log_dir, "A.log")), ("maxBytes", 10485760), ("backupCount", 20),
            ("encoding", "utf8")]
        assert config["loggers"]["A"] == {"level": 20, "handlers": ["console", "A_file_handler"],
                                          "propagate": False}
        assert config["root"]["handlers"] == preset_root + ["A_file_handler"]
        root = logging.getLogger()
        assert root.level == logging.WARNING and len(root.handlers) == len(preset_root) + 1
        console, file = a.handlers
        assert console.level == logging.INFO and console.stream is sys.stdout
        assert (file.level, file.maxBytes, file.backupCount, file.encoding) == (20, 10485760, 20, "utf8")
        assert a.level == 20 and a.propagate is False

        get_logger("A", logging.DEBUG)
        assert config["loggers"]["A"]["level"] == 10 and config["handlers"]["A_file_handler"]["level"] == 10
        assert config["handlers"]["A_file_handler"]["maxBytes"] == 10485760
        assert config["root"]["handlers"] == preset_root + ["A_file_handler"]
        for level in (None, 0, ""):
            get_logger("A", level)
            assert config["loggers"]["A"]["level"] == 10 and logging.getLogger("A").level == 10

        get_logger("B", max_bytes=1000)
        get_logger("B", "DEBUG")
        assert config["handlers"]["B_file_handler"]["maxBytes"] == 1000
        assert config["loggers"]["B"]["level"] == "DEBUG" and logging.getLogger("B").level == 10
        assert logging.getLogger("B").handlers[1].maxBytes == 1000
        assert config["root"]["handlers"] == preset_root + ["A_file_handler", "B_file_handler"]
        assert lf.DEFAULT_LOGGING_CONFIGURATION["loggers"].keys() == preset_loggers | {"A", "B"}
        """,
    )


def test_record_routing_and_formats(tmp_path):
    out = run(
        tmp_path,
        """
        import emit
        get_logger("A", logging.DEBUG)
        get_logger("B")
        emit.go()
        logging.shutdown()
        """,
        files={
            "emit.py": """
                import logging
                def go():
                    a = logging.getLogger("A")
                    a.debug("quiet detail")
                    a.info("loaded ü")
                    logging.getLogger("thirdparty").warning("library warning")
                    logging.getLogger("thirdparty").info("library info")
            """
        },
    )
    assert out == "emit -INFO- loaded ü\nemit -WARNING- library warning\n"
    stamp = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]"
    a_log = read(tmp_path / "home/tamsor_logs/A.log").splitlines()
    assert len(a_log) == 3
    assert re.fullmatch(stamp + " - A - DEBUG - quiet detail", a_log[0])
    assert re.fullmatch(stamp + " - A - INFO - loaded ü", a_log[1])
    assert re.fullmatch(stamp + " - thirdparty - WARNING - library warning", a_log[2])
    b_log = read(tmp_path / "home/tamsor_logs/B.log").splitlines()
    assert len(b_log) == 1 and b_log[0].endswith(" - thirdparty - WARNING - library warning")


def test_log_files_rotate_and_are_appended(tmp_path):
    run(
        tmp_path,
        """
        log = get_logger("R", max_bytes=200)
        for i in range(80):
            log.info("record %03d with some padding text", i)
        get_logger("R")  # re-applying reopens the file for appending
        log.info("after reapply")
        logging.shutdown()
        names = {name for name in os.listdir(log_dir) if name.startswith("R.")}
        assert names == {"R.log"} | {f"R.log.{n}" for n in range(1, 21)}, sorted(names)
        with open(os.path.join(log_dir, "R.log")) as f:
            text = f.read()
        assert "record 079" in text and text.rstrip().endswith("after reapply")
        """,
    )


def test_missing_log_directory_goes_console_only(tmp_path):
    home = tmp_path / "absent" / "home"
    out = run(
        tmp_path,
        """
        log = get_logger("A")
        assert config["loggers"]["A"] == {"level": 20, "handlers": ["console"], "propagate": False}
        assert "A_file_handler" not in config["handlers"] and config["root"]["handlers"] == ["console"]
        assert set(config["handlers"]) == {"console"}
        log.info("console only")
        log2 = get_logger("A", "DEBUG")
        assert log2.level == 10
        """,
        home=home,
    )
    missing = f"[Errno 2] No such file or directory: '{home / 'tamsor_logs'}'"
    assert out == f"{WARNING_LINE}{missing}\n<string> -INFO- console only\n{WARNING_LINE}{missing}\n"
    assert not (tmp_path / "absent").exists()


def test_log_directory_appearing_and_vanishing(tmp_path):
    # A logger configured while the directory could not be made gets its file (at the default size) once
    # it can; when the directory later cannot be made, the unopenable file handlers are dropped and the
    # call still succeeds.
    out = run(
        tmp_path,
        """
        real_home = home
        os.environ["HOME"] = os.path.join(real_home, "missing")
        get_logger("A", max_bytes=500)
        os.environ["HOME"] = real_home
        get_logger("A", logging.DEBUG)
        assert config["handlers"]["A_file_handler"]["maxBytes"] == 10485760
        assert config["root"]["handlers"] == preset_root + ["A_file_handler"]
        get_logger("B")
        import shutil
        shutil.rmtree(log_dir)
        os.environ["HOME"] = os.path.join(real_home, "missing")
        log = get_logger("A")
        assert config["loggers"]["A"]["handlers"] == ["console"] and config["loggers"]["B"]["handlers"] == ["console"]
        assert config["root"]["handlers"] == ["console"] and set(config["handlers"]) == {"console"}
        assert log.level == 10
        log.info("still logging")
        """,
    )
    assert out.count(WARNING_LINE) == 2
    assert out.endswith("<string> -INFO- still logging\n")


def test_existing_directory_is_used_silently(tmp_path):
    home = tmp_path / "home"
    (home / "tamsor_logs").mkdir(parents=True)
    (home / "tamsor_logs" / "keep.txt").write_text("mine")
    out = run(tmp_path, 'get_logger("A")', home=home)
    assert out == ""
    assert {"A.log", "keep.txt"} <= set(os.listdir(home / "tamsor_logs"))
    assert (home / "tamsor_logs" / "keep.txt").read_text() == "mine"


def test_failed_application_leaves_the_record_usable(tmp_path):
    run(
        tmp_path,
        """
        get_logger("A", "DEBUG")
        try:
            get_logger("A", "LOUD")
        except ValueError as e:
            assert "LOUD" in str(e.__cause__)
        else:
            raise AssertionError("unknown level accepted")
        assert config["loggers"]["A"]["level"] == "DEBUG"
        assert config["handlers"]["A_file_handler"]["level"] == "DEBUG"
        a = logging.getLogger("A")
        assert a.level == 10 and len(a.handlers) == 2
        a.debug("after failure")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - DEBUG - after failure")
        """,
    )


@pytest.mark.parametrize("blocker, warning", [
    ("a file", NOT_A_FOLDER.format("a file") + "[Errno 20] Not a directory"),
    ("a folder it cannot write in", READ_ONLY_FOLDER + "[Errno 13] Permission denied"),
])
def test_unusable_log_directory_goes_console_only(tmp_path, blocker, warning):
    # Present from the start (the package import configures its logger then) or appearing while running:
    # the calls fall back to the console, and file logging comes back with the directory. The warning says
    # what is there, once: again only when that changes (the file of the import's warning is still a file).
    home = tmp_path / "home"
    home.mkdir()
    (home / "tamsor_logs").write_text("not a directory")
    out = run(
        tmp_path,
        f"""
        import shutil
        real_access = os.access
        def block():
            if "{blocker}" == "a file":
                shutil.rmtree(log_dir, ignore_errors=True)
                with open(log_dir, "w") as f:
                    f.write("not a directory")
            else:
                if os.path.isfile(log_dir):
                    os.remove(log_dir)
                os.makedirs(log_dir, exist_ok=True)
                os.access = lambda path, mode: False if path == log_dir else real_access(path, mode)
        def unblock():
            os.access = real_access
            if os.path.isfile(log_dir):
                os.remove(log_dir)
        block()
        get_logger("A").info("console only")
        get_logger("B").info("console only")
        assert config["loggers"]["A"]["handlers"] == ["console"] and "A_file_handler" not in config["handlers"]
        unblock()
        get_logger("A", "DEBUG")
        assert config["loggers"]["A"]["handlers"] == ["console", "A_file_handler"]
        block()  # while running
        log = get_logger("A")
        assert set(config["handlers"]) == {{"console"}} and config["root"]["handlers"] == ["console"]
        assert log.level == 10
        log.info("still logging")
        """,
        home=home,
        whole=True,
    )
    at_import = f"{NOT_A_FOLDER.format('a file')}[Errno 20] Not a directory: '{home / 'tamsor_logs'}'\n"
    warning = f"{warning}: '{home / 'tamsor_logs'}'\n"
    lines = out.splitlines(keepends=True)
    assert lines[0] == at_import and lines[1].startswith("__init__ -INFO- Ostrel was successfully imported")
    blocked = "" if blocker == "a file" else warning
    assert "".join(lines[2:]) == (f"{blocked}<string> -INFO- console only\n<string> -INFO- console only\n"
                                  f"{warning}<string> -INFO- still logging\n")


def test_ilogger_names_and_levels(tmp_path):
    run(
        tmp_path,
        """
        import abc
        from ostrel.common.logger_factory import ILogger
        Sub = type("Sub", (ILogger,), {"__module__": "pkg.mod"})
        assert Sub()._logger.name == "pkg.mod"
        assert Sub("X")._logger.name == "X"
        assert Sub(logger_name="")._logger.name == "pkg.mod"
        assert config["loggers"]["pkg.mod"]["level"] == 20
        assert os.path.exists(os.path.join(log_dir, "pkg.mod.log"))

        class Base(ILogger, abc.ABC):
            def __init__(self, verbosity=None):
                super().__init__(verbosity=verbosity)

        class Concrete(Base):
            pass

        assert Concrete("DEBUG")._logger is logging.getLogger("__main__")
        assert logging.getLogger("__main__").level == 10
        assert Concrete()._logger.level == 10  # None keeps the level

        broken = Sub.__new__(Sub)
        try:
            Sub.__init__(broken, "Y", "LOUD")
        except ValueError:
            pass
        assert not hasattr(broken, "_logger")
        """,
    )


def test_reconfiguring_leaves_other_handlers_and_their_streams_alone(tmp_path):
    # A library handler that closes its stream when shut down (as absl's does) holds a stream owned by
    # someone else, such as a test runner's capture: applying the package's configuration must not close it.
    run(
        tmp_path,
        """
        import io

        class ClosingHandler(logging.StreamHandler):
            def close(self):
                self.stream.close()
                super().close()

        borrowed = io.StringIO()
        foreign = ClosingHandler(borrowed)
        logging.getLogger("library").addHandler(foreign)
        get_logger("first")
        get_logger("second", "DEBUG")
        assert not borrowed.closed
        logging.getLogger("library").error("still here")
        assert "still here" in borrowed.getvalue()
        # Still known to logging, so the shutdown at exit flushes it.
        assert any(ref() is foreign for ref in logging._handlerList)
        """,
    )


@pytest.mark.parametrize(
    "where, text",
    [("logging.Handler.__init__", "self.createLock()"),
     ("logging.config._clearExistingHandlers", "logging.shutdown(logging._handlerList[:])")],
    ids=["a handler listed before its lock", "dictConfig's own shutdown"],
)
def test_a_shutdown_beside_an_update_meets_every_handler_whole(tmp_path, where, text):
    # Logging's shutdown (its exit handler) walks logging's handler list without logging's lock, from
    # another thread than an update's. An update is stopped inside dictConfig (at a handler that logging
    # has listed but not yet given its lock, or where dictConfig shuts down the handlers it replaces) and
    # the shutdown runs then: it meets no half-made handler, and it meets the handlers in place, so a
    # user's buffered record reaches its file. The update completes once the shutdown waits for logging's
    # lock.
    run(
        tmp_path,
        f"""
        import inspect, logging.config, logging.handlers, threading
        get_logger("first")
        user_file = os.path.join(home, "user.log")
        buffered = logging.handlers.MemoryHandler(100, target=logging.FileHandler(user_file))
        logging.getLogger("library").addHandler(buffered)
        logging.getLogger("library").warning("buffered record")

        code = {where}.__code__
        lines, start = inspect.getsourcelines(code)
        stop_line = start + next(i for i, line in enumerate(lines) if {text!r} in line)
        paused, resume = threading.Event(), threading.Event()

        def stop_there(frame, event, arg):
            if frame.f_code is not code:
                return None
            def line(frame, event, arg):
                if event == "line" and frame.f_lineno == stop_line and not paused.is_set():
                    paused.set()
                    resume.wait(120)
                return line
            return line

        def update():
            sys.settrace(stop_there)
            get_logger("second")

        def go_on_at_the_lock(frame, event, arg):
            if event == "call" and frame.f_code is logging._acquireLock.__code__:
                resume.set()

        t = threading.Thread(target=update)
        t.start()
        assert paused.wait(120)
        sys.settrace(go_on_at_the_lock)
        try:
            logging.shutdown()
        finally:
            sys.settrace(None)
            resume.set()
            t.join()
        with open(user_file) as f:
            assert f.read() == "buffered record\\n"
        assert "second" in logging.root.manager.loggerDict
        """,
    )


@pytest.mark.parametrize("home_name", ["home", os.fsdecode(b"h\xffme")], ids=["utf-8", "not utf-8"])
@pytest.mark.parametrize("blocker", ["folder", "link into a missing folder"])
def test_unopenable_log_file_goes_console_only(tmp_path, blocker, home_name):
    # The folder is fine but the logger's own file cannot be opened for appending: the call succeeds with
    # one warning line naming the file (bytes that are not UTF-8 escaped), the logger writes to the
    # console, other loggers keep their files, and the file comes back once it can be opened.
    home = tmp_path / home_name
    (home / "tamsor_logs").mkdir(parents=True)
    bad = home / "tamsor_logs" / "A.log"
    if blocker == "folder":
        bad.mkdir()
    else:
        bad.symlink_to(tmp_path / "gone" / "A.log")
    out = run(
        tmp_path,
        f"""
        get_logger("B")
        log = get_logger("A")
        assert config["loggers"]["A"]["handlers"] == ["console"] and "A_file_handler" not in config["handlers"]
        assert config["root"]["handlers"] == preset_root + ["B_file_handler"]
        assert len(log.handlers) == 1 and log.level == 20
        log.info("console only")
        get_logger("A", "DEBUG")  # still unopenable: one more warning, the level is applied
        assert logging.getLogger("A").level == 10
        bad = os.path.join(log_dir, "A.log")
        os.rmdir(bad) if os.path.isdir(bad) else os.remove(bad)
        get_logger("A").debug("back in the file")
        assert config["loggers"]["A"]["handlers"] == ["console", "A_file_handler"]
        logging.shutdown()
        with open(bad) as f:
            assert f.read().rstrip().endswith(" - A - DEBUG - back in the file")
        """,
        home=home,
    )
    if blocker == "folder":
        reason = a_folder(bad)
    else:
        reason = f"[Errno 2] cannot open {tmp_path / 'gone' / 'A.log'}: No such file or directory"
    reason = os.fsencode(reason).decode("utf-8", "backslashreplace")
    warning = f"{FILE_WARNING}{reason}\n"
    assert out == f"{warning}<string> -INFO- console only\n{warning}"


def test_unchanged_record_is_applied_once(tmp_path):
    # Repeating a call that changes nothing keeps the handlers in place, and so does a new level or size;
    # a replaced sys.stdout, a handler removed by other code or a removed log file each apply the record
    # again.
    out = run(
        tmp_path,
        """
        import io
        a = get_logger("A")
        handlers = list(a.handlers)
        for _ in range(3):
            get_logger("A")
            get_logger("A", 20)
        assert a.handlers == handlers and all(x is y for x, y in zip(a.handlers, handlers))

        # A new level or size is set on the logger and its handlers; the handlers and their files stay.
        stream = a.handlers[1].stream
        get_logger("A", "DEBUG", 2048)
        assert (a.level, a.handlers[1].level, a.handlers[1].maxBytes) == (10, 10, 2048)
        assert all(x is y for x, y in zip(a.handlers, handlers)) and a.handlers[1].stream is stream
        get_logger("A", "DEBUG")
        assert all(x is y for x, y in zip(a.handlers, handlers))

        captured = io.StringIO()
        real_stdout, sys.stdout = sys.stdout, captured
        get_logger("A").info("to the new stdout")
        sys.stdout = real_stdout
        assert captured.getvalue() == "<string> -INFO- to the new stdout\\n"
        get_logger("A").info("back on stdout")

        a.removeHandler(a.handlers[1])
        get_logger("A")
        assert len(a.handlers) == 2

        os.remove(os.path.join(log_dir, "A.log"))
        get_logger("A").info("new file")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - new file")
        """,
    )
    assert out == "<string> -INFO- back on stdout\n<string> -INFO- new file\n"


def test_a_repeated_call_notices_every_change(tmp_path):
    # A repeated call applies nothing while everything the record set up is in place; each change below,
    # made by other code between two calls, is undone by the next call.
    out = run(
        tmp_path,
        """
        import io
        a = get_logger("A")
        console = a.handlers[0]

        def unchanged():
            handlers = list(a.handlers)
            for _ in range(2):
                assert get_logger("A") is a and all(x is y for x, y in zip(a.handlers, handlers))

        changes = {
            "record edited in place": lambda: config["formatters"]["fileFormatter"].update(format="F %(message)s"),
            "root handlers edited": lambda: config["root"]["handlers"].remove("A_file_handler"),
            "level set by other code": lambda: a.setLevel(50),
            "handler removed by other code": lambda: a.removeHandler(a.handlers[1]),
            "logger disabled": lambda: setattr(a, "disabled", True),
            "propagate set": lambda: setattr(a, "propagate", True),
            "console handler level": lambda: a.handlers[0].setLevel(logging.CRITICAL),
            "file handler level": lambda: a.handlers[1].setLevel(logging.CRITICAL),
            "formatter replaced": lambda: a.handlers[0].setFormatter(logging.Formatter("X %(message)s")),
            "handler filter added": lambda: a.handlers[0].addFilter(lambda record: False),
            "file handler closed": lambda: a.handlers[1].close(),
        }
        for what, change in changes.items():
            unchanged()
            change()
            get_logger("A")
            assert a.level == 20 and not a.disabled and not a.propagate, what
            assert len(a.handlers) == 2 and "A_file_handler" in config["root"]["handlers"], what
            console, file = a.handlers
            assert (console.level, file.level, console.filters, file.filters) == (20, 20, [], []), what
            assert console.formatter._fmt == "%(module)s -%(levelname)s- %(message)s", what
            assert file.stream is not None, what

        unchanged()
        real_get_logger, logging.getLogger = logging.getLogger, lambda name=None: "replaced"
        assert get_logger("A") == "replaced"
        logging.getLogger = real_get_logger

        unchanged()
        captured = io.StringIO()
        real_stdout, sys.stdout = sys.stdout, captured
        get_logger("A").info("to the new stdout")
        sys.stdout = real_stdout
        assert captured.getvalue() == "<string> -INFO- to the new stdout\\n"

        get_logger("A")  # back on the real stdout
        unchanged()
        os.environ["HOME"] = os.path.join(home, "other")
        os.mkdir(os.environ["HOME"])
        get_logger("A").info("in the other home")
        logging.shutdown()
        with open(os.path.join(home, "other", "tamsor_logs", "A.log")) as f:
            assert f.read() == "F in the other home\\n"
        """,
    )
    assert out == "<string> -INFO- in the other home\n"


@pytest.mark.parametrize("kind", ["FIFO without a reader", "socket"])
@pytest.mark.parametrize("name", ["Ostrel.log", "ostrel.frameworks.onnx_inferencer.log"])
def test_a_log_file_that_cannot_be_opened_goes_console_only(tmp_path, name, kind):
    # Opening a FIFO for writing waits for a reader, and a socket is no file: the package's own log (opened
    # while `import ostrel` runs) and an inferencer's are refused without blocking, their loggers write to
    # the console with one warning line for the call naming the file and what it is, and the other loggers
    # keep their files.
    home = tmp_path / "home"
    (home / "tamsor_logs").mkdir(parents=True)
    path = home / "tamsor_logs" / name
    if kind == "socket":
        with contextlib.chdir(path.parent), socket.socket(socket.AF_UNIX) as bound:  # a socket's path is short
            bound.bind(name)
    else:
        os.mkfifo(path)
    logger = name[: -len(".log")]
    out = run(
        tmp_path,
        f"""
        import stat
        log = get_logger({logger!r})
        assert [type(h).__name__ for h in log.handlers] == ["StreamHandler"]
        assert {logger + "_file_handler"!r} not in config["handlers"]
        log.info("to the console")
        other = get_logger("B")
        assert len(other.handlers) == 2
        assert not stat.S_ISREG(os.lstat({str(path)!r}).st_mode)  # left as it was
        """,
        home=home,
    )
    if kind == "socket":
        reason = f"[Errno 6] cannot append to {path}: it is a socket, which cannot be opened as a file: No such device or address"
    else:
        reason = fifo_without_reader(path)
    assert out == f"{FILE_WARNING}{reason}\n<string> -INFO- to the console\n"


@pytest.mark.parametrize("target", ["/dev/null", "FIFO with a reader", "/dev/stdout"])
def test_a_log_file_leading_to_a_device_or_a_pipe_is_written_as_it_is(tmp_path, target):
    # What a shell redirection would write to is the log: no warning, the records go there, the console
    # keeps its lines, and a size check never rotates it (no rename of the link, no seek in a pipe, even
    # with the FIFO's name gone from the folder: the check looks at the file held open, not at the name).
    out = run(
        tmp_path,
        f"""
        import stat
        target = {target!r}
        path = os.path.join(log_dir, "A.log")
        os.makedirs(log_dir, exist_ok=True)
        if target == "FIFO with a reader":
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        else:
            os.symlink(target, path)
        log = get_logger("A", "DEBUG", 300)
        handler = log.handlers[1]
        get_logger("A", "DEBUG")  # the same file in place: nothing to apply
        assert log.handlers[1] is handler
        if target == "FIFO with a reader":
            os.remove(path)
        for i in range(20):
            log.debug("record %d, written past the size of a rollover", i)
        log.info("to the console")
        assert log.handlers[1] is handler and handler.level == logging.DEBUG  # no write failed
        assert not [name for name in os.listdir(log_dir) if name.startswith("A.log.")]  # no rotated backup
        if target == "FIFO with a reader":
            handler.flush()
            written = os.read(reader, 1 << 16).decode()
            assert written.count(" - A - DEBUG - record ") == 20 and written.endswith(" - A - INFO - to the console\\n")
        else:
            assert os.readlink(path) == target
        """,
    )
    console = "<string> -INFO- to the console\n"
    if target == "/dev/stdout":  # the records are what the process writes to its standard output
        lines = out.splitlines(keepends=True)
        assert sum(" - A - DEBUG - record " in line for line in lines) == 20
        assert lines[-2:] == [console, lines[-1]] and lines[-1].endswith(" - A - INFO - to the console\n")
    else:
        assert out == console


def test_log_folder_removed_while_running_falls_back_once(tmp_path):
    # Once the folder is gone the next rollover cannot reopen the file: one warning line, then the console
    # alone (no "--- Logging error ---" per record); the failed handler stays attached, silent, until the
    # next configuration call replaces it and brings the file back.
    out = run(
        tmp_path,
        """
        import io, shutil
        log = get_logger("A", max_bytes=200)
        console, file = log.handlers
        reopens = []
        reopen = file._builtin_open
        file._builtin_open = lambda *args, **kwargs: reopens.append(args) or reopen(*args, **kwargs)
        shutil.rmtree(log_dir)
        errors, sys.stderr = sys.stderr, io.StringIO()
        for i in range(40):
            log.info("record %d", i)
        logging.getLogger("library").warning("through the root")
        errors, sys.stderr = sys.stderr.getvalue(), errors
        assert errors == "", errors
        assert log.handlers == [console, file]
        assert len(reopens) == 1, reopens  # the failed one: no record tries the file again
        get_logger("A").info("back in the file")
        assert log.handlers[1] is not file
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - back in the file")
        """,
    )
    lines = out.splitlines()
    warnings = [line for line in lines if line.startswith("[WARNING]")]
    log_file = tmp_path / "home" / "tamsor_logs" / "A.log"
    assert warnings == [f"{FILE_WARNING}[Errno 2] cannot open {log_file}: No such file or directory"]
    assert [line for line in lines if "record" in line] == [f"<string> -INFO- record {i}" for i in range(40)]
    assert lines[-2:] == ["<string> -WARNING- through the root", "<string> -INFO- back in the file"]


def test_log_files_removed_or_renamed_are_noticed(tmp_path):
    # A log file removed or renamed between two calls is one the handler no longer writes to: the next
    # call opens the file at its path anew.
    out = run(
        tmp_path,
        """
        a = get_logger("A")
        handlers = list(a.handlers)
        os.remove(os.path.join(log_dir, "A.log"))
        get_logger("A").info("new file")
        assert a.handlers[1] is not handlers[1]
        get_logger("A")
        os.rename(os.path.join(log_dir, "A.log"), os.path.join(log_dir, "A.log.1"))
        get_logger("A").info("after a rename")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - after a rename")
        with open(os.path.join(log_dir, "A.log.1")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - new file")
        """,
    )
    assert out == "<string> -INFO- new file\n<string> -INFO- after a rename\n"


SWAPS = {
    # between the check and the handler, as another process could (a hook on dictConfig shows it)
    "after the check": """
        import logging.config
        log = get_logger("A")
        real_dict_config = logging.config.dictConfig

        def swap_then_apply(record):
            os.link(path, path + ".checked")
            os.remove(path)
            os.mkfifo(path)
            real_dict_config(record)

        logging.config.dictConfig = swap_then_apply
        log.removeHandler(log.handlers[0])  # so that the next call applies the whole record
        get_logger("A", "DEBUG")
        logging.config.dictConfig = real_dict_config
        log.debug("into the checked file")
        with open(path + ".checked") as f:
            assert f.read().rstrip().endswith(" - A - DEBUG - into the checked file")
        """,
    # at a rollover, between the rename of the full file and the reopen of its name
    "at a rollover": """
        log = get_logger("A", "DEBUG", 200)

        def rotate_then_swap(source, dest):
            os.rename(source, dest)
            os.mkfifo(source)

        log.handlers[1].rotator = rotate_then_swap
        for i in range(20):
            log.debug("record %d with some padding text", i)
        with open(path + ".1") as f:
            assert "record 0 " in f.read()
        """,
}


@pytest.mark.parametrize("when", SWAPS)
def test_a_log_file_swapped_for_a_fifo_is_never_opened(tmp_path, when):
    # A handler writes to the file the check opened, and reopens its file (after a rollover) only as the
    # check opens one: a FIFO put at the path is never opened by name, which would wait for a reader while
    # logging's lock or the handler's is held. The FIFO is refused with the warning line, and the next
    # call finds it and keeps the console.
    path = tmp_path / "home" / "tamsor_logs" / "A.log"
    out = run(
        tmp_path,
        f"import stat\npath = {str(path)!r}\n" + textwrap.dedent(SWAPS[when]) + textwrap.dedent("""
        get_logger("A").info("to the console")
        assert len(log.handlers) == 1 and stat.S_ISFIFO(os.stat(path).st_mode)
        """),
    )
    warning = f"{FILE_WARNING}{fifo_without_reader(path)}\n"
    expected = warning + "<string> -INFO- to the console\n"
    assert out == (warning + expected if when == "at a rollover" else expected)


@pytest.mark.skipif(os.geteuid() != 0, reason="a link owned by another user is made as root")
@pytest.mark.parametrize("owner", ["another user", "this user"])
@pytest.mark.parametrize("linked", ["log file", "log folder", "FIFO with a reader"])
def test_a_link_at_the_log_path_in_a_shared_sticky_folder(tmp_path, owner, linked):
    # HOME in a shared folder whose log folder is sticky and world-writable: a link that another user put
    # at the log's path, or in place of the log folder, is not followed (records would go into a file of
    # this user's choosing by someone else), nor is their FIFO opened (they would read the records); the
    # logger keeps the console. A link or FIFO of this user's own is used.
    shared = tmp_path / "shared"
    shared.mkdir()
    mine = tmp_path / "mine.txt"
    mine.write_text("mine\n")
    if linked == "log folder":
        link = shared / "tamsor_logs"
        link.symlink_to(tmp_path)
        mine = tmp_path / "A.log"
        mine.write_text("mine\n")
    else:
        logs = shared / "tamsor_logs"
        logs.mkdir()
        logs.chmod(0o1777)
        link = logs / "A.log"
        link.symlink_to(mine) if linked == "log file" else os.mkfifo(link)
    shared.chmod(0o1777)
    if owner == "another user":
        os.lchown(link, 4242, 4242)
    out = run(
        tmp_path,
        f"""
        fifo = {str(link) if linked == "FIFO with a reader" else None!r}
        reader = fifo and os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        get_logger("A").info("a record")
        logging.shutdown()
        if fifo:
            written = os.read(reader, 4096).decode()
            assert written.endswith(" - A - INFO - a record\\n") if {owner == "this user"} else written == ""
        """,
        home=shared,
    )
    text = mine.read_text()
    if owner == "another user":
        assert text == "mine\n"
        if linked == "FIFO with a reader":
            assert out.startswith(f"{FILE_WARNING}[Errno 13] refusing to append to {link} (a FIFO): ")
        else:
            assert out.startswith(f"{FILE_WARNING}[Errno 13] refusing to follow the link {link}: ")
        assert "(uid 4242)" in out and out.endswith("\n<string> -INFO- a record\n")
    else:
        if linked != "FIFO with a reader":
            assert text.startswith("mine\n") and text.rstrip().endswith(" - A - INFO - a record")
        assert out == "<string> -INFO- a record\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder owned by another user is made as root")
def test_a_log_folder_that_another_user_owns_is_not_used(tmp_path):
    # HOME in a shared sticky folder, where another user made "tamsor_logs" and put in it a link to a file
    # of this user's: the folder is theirs and is not used (console only, with a warning that says so,
    # once), so their link takes no record. Once the folder is this user's, the logs go into it.
    shared = tmp_path / "shared"
    logs = shared / "tamsor_logs"
    logs.mkdir(parents=True)
    mine = tmp_path / "mine.txt"
    mine.write_text("mine\n")
    (logs / "A.log").symlink_to(mine)
    os.lchown(logs / "A.log", 4242, 4242)
    os.chown(logs, 4242, 4242)
    shared.chmod(0o1777)
    out = run(
        tmp_path,
        """
        log = get_logger("A")
        assert [name for name in config["handlers"] if name != "console"] == []  # the package's logger's too
        assert config["root"]["handlers"] == ["console"] and len(log.handlers) == 1
        log.info("a record")
        os.remove(os.path.join(log_dir, "A.log"))
        os.chown(log_dir, os.geteuid(), os.getegid())
        get_logger("A").info("into the folder")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - into the folder")
        """,
        home=shared,
        whole=True,
    )
    assert mine.read_text() == "mine\n"
    warning = (f"{FOREIGN_FOLDER}[Errno 13] owned by uid 4242, not by this process's user (uid {os.geteuid()}); "
               f"remove it or choose another HOME: '{logs}'\n")
    imported = "__init__ -INFO- Ostrel was successfully imported with "
    lines = out.splitlines(keepends=True)
    assert lines[0] == warning and lines[1].startswith(imported)  # the package's logger, made at import
    assert "".join(lines[2:]) == "<string> -INFO- a record\n<string> -INFO- into the folder\n"  # told once


def test_a_logger_name_is_one_file_name_in_the_log_folder(tmp_path):
    # A logger's file is its name with "%", "/" and NUL percent-encoded: whatever the name holds, the file
    # is one entry of the log folder; ordinary names, dotted module names included, are kept.
    run(
        tmp_path,
        """
        outside = os.path.join(os.getcwd(), "outside")
        names = {
            "Ostrel": "Ostrel.log",
            "ostrel.frameworks.onnx_inferencer": "ostrel.frameworks.onnx_inferencer.log",
            "../../escape": "..%2F..%2Fescape.log",
            outside: outside.replace("/", "%2F") + ".log",
            "..": "...log",
            "a/b": "a%2Fb.log",
            "a%2Fb": "a%252Fb.log",
            "nul\\0byte": "nul%00byte.log",
        }
        for name, file in names.items():
            get_logger(name, "DEBUG").debug("from %r", name)
            assert config["handlers"][name + "_file_handler"]["filename"] == os.path.join(log_dir, file)
        logging.shutdown()
        assert sorted(os.listdir(log_dir)) == sorted(names.values())
        for name, file in names.items():
            with open(os.path.join(log_dir, file)) as f:
                assert f.read().rstrip().endswith(f" - DEBUG - from {name!r}")
        assert not os.path.lexists(os.path.join(log_dir, "..", "..", "escape.log"))
        assert not os.path.lexists(outside + ".log")
        """,
    )


# ---- the package logger under ostrel.load ----------------------------------------------------------------

MODEL = """
import ostrel
from onnx import TensorProto, helper
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "relu", [x], [y])
onnx_model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
onnx_model.ir_version = 8
model = os.path.abspath("m.onnx")
with open(model, "wb") as f:
    f.write(onnx_model.SerializeToString())
"""
LOADING = "ostrel_manager -INFO- Loading model {0} to the CPU\nostrel_manager -INFO- Successfully loaded {0} to the CPU.\n"


def test_a_load_restores_the_console_handler_and_propagate(tmp_path):
    # Other code raises the console handler to CRITICAL, gives it another formatter and lets the package
    # logger propagate; the next load puts all three back and its "Loading model" line is printed once.
    out = run(
        tmp_path,
        MODEL + textwrap.dedent("""
        ostrel.load(model, framework_type="onnx")
        package = logging.getLogger("Ostrel")
        console = package.handlers[0]
        console.setLevel(logging.CRITICAL)
        console.setFormatter(logging.Formatter("X %(message)s"))
        package.propagate = True
        print("<<changed>>", flush=True)
        ostrel.load(model, framework_type="onnx")
        console = package.handlers[0]
        assert console.level == logging.INFO and package.propagate is False
        assert console.formatter._fmt == "%(module)s -%(levelname)s- %(message)s"
        """),
    )
    model = tmp_path / "m.onnx"
    assert out.partition("<<changed>>\n")[2] == LOADING.format(model)


def test_loads_with_the_logs_linked_to_dev_null(tmp_path):
    # Logs silenced the usual way, each log file a link to /dev/null: the import and the loads print no
    # warning and the same console lines as with log files, and no file is written.
    scenario = MODEL + textwrap.dedent("""
        for verbosity in ("DEBUG", "INFO", "WARNING", "DEBUG"):
            ostrel.load(model, framework_type="onnx", logging_verbosity=verbosity)
        logging.getLogger("Ostrel").info("after the loads")
        logging.shutdown()
        """)
    names = ["Ostrel.log", "ostrel.frameworks.onnx_inferencer.log"]
    outputs = {}
    for logs in ("files", "/dev/null"):
        work = tmp_path / ("files" if logs == "files" else "dev-null")
        (work / "home" / "tamsor_logs").mkdir(parents=True)
        if logs == "/dev/null":
            for name in names:
                (work / "home" / "tamsor_logs" / name).symlink_to("/dev/null")
        out = run(work, scenario, whole=True)
        outputs[logs] = out.replace(str(work), "<work>")
        folder = work / "home" / "tamsor_logs"
        assert sorted(os.listdir(folder)) == names
        if logs == "/dev/null":
            assert all(os.readlink(folder / name) == "/dev/null" for name in names)
        else:
            assert " - Ostrel - " in read(folder / names[0]) and " - DEBUG - " in read(folder / names[1])
    assert "[WARNING]" not in outputs["/dev/null"]
    assert outputs["/dev/null"] == outputs["files"]
    assert outputs["files"].endswith(LOADING.format("<work>/m.onnx") + "<string> -INFO- after the loads\n")


def test_what_stands_in_the_log_folders_place_is_told_once_not_at_every_load(tmp_path):
    # A file where the folder should be: the import tells so, loads beside it tell nothing more; a FIFO put
    # in its place is told by the next load, once, however many loggers that load configures.
    home = tmp_path / "home"
    home.mkdir()
    (home / "tamsor_logs").write_text("not a folder")
    out = run(
        tmp_path,
        MODEL + textwrap.dedent("""
        print("<<loads>>", flush=True)
        for _ in range(2):
            ostrel.load(model, framework_type="onnx")
        os.remove(log_dir)
        os.mkfifo(log_dir)
        print("<<fifo>>", flush=True)
        for _ in range(2):
            ostrel.load(model, framework_type="onnx")
        """),
        home=home,
        whole=True,
    )
    folder = home / "tamsor_logs"
    imported, _, loads = out.partition("<<loads>>\n")
    assert imported.splitlines()[0] == f"{NOT_A_FOLDER.format('a file')}[Errno 20] Not a directory: '{folder}'"
    assert imported.count("[WARNING]") == 1
    loading = LOADING.format(tmp_path / "m.onnx")
    before, _, after = loads.partition("<<fifo>>\n")
    assert before == loading * 2
    assert after == f"{NOT_A_FOLDER.format('a FIFO')}[Errno 20] Not a directory: '{folder}'\n" + loading * 2
    assert stat.S_ISFIFO(os.stat(folder).st_mode)  # left as it is


@pytest.mark.parametrize("blocker, reason", [
    ("fifo", fifo_without_reader("{log_file}")),
    ("folder", a_folder("{log_file}")),
    ("link into a missing folder", "[Errno 2] cannot open {home}/gone/Ostrel.log: No such file or directory"),
])
def test_a_log_file_replaced_between_two_loads_goes_console_only(tmp_path, blocker, reason):
    # The handler still holds the old file open; the next load finds that file is no longer the one at the
    # path, prints the warning line and logs to the console alone.
    out = run(
        tmp_path,
        MODEL + textwrap.dedent(f"""
        ostrel.load(model, framework_type="onnx")
        log_file = os.path.join(log_dir, "Ostrel.log")
        os.remove(log_file)
        blocker = {blocker!r}
        if blocker == "fifo":
            os.mkfifo(log_file)
        elif blocker == "folder":
            os.mkdir(log_file)
        else:
            os.symlink(os.path.join(home, "gone", "Ostrel.log"), log_file)
        print("<<replaced>>", flush=True)
        ostrel.load(model, framework_type="onnx")
        package = logging.getLogger("Ostrel")
        assert [type(h).__name__ for h in package.handlers] == ["StreamHandler"]
        assert "Ostrel_file_handler" not in config["handlers"]
        """),
    )
    log_file = tmp_path / "home" / "tamsor_logs" / "Ostrel.log"
    after = out.partition("<<replaced>>\n")[2]
    reason = reason.format(log_file=log_file, home=tmp_path / "home")
    assert after == f"{FILE_WARNING}{reason}\n" + LOADING.format(tmp_path / "m.onnx")


def test_loads_beside_a_thread_that_changes_the_logging_set_up(tmp_path):
    # Two threads load for 5 s while a third changes levels and handlers, moves HOME (to a folder without
    # a log folder, and to one that cannot hold one) and removes log folders: every load succeeds.
    out = run(
        tmp_path,
        MODEL + textwrap.dedent("""
        import random, shutil, threading, time
        homes = [home, os.path.join(home, "second"), os.path.join(home, "missing", "deeper")]
        os.mkdir(homes[1])
        stop = time.monotonic() + 5
        failures, loads = [], [0, 0]

        def load(i):
            verbosities = ["WARNING", "INFO", None]
            while time.monotonic() < stop:
                try:
                    ostrel.load(model, framework_type="onnx", logging_verbosity=verbosities[loads[i] % 3])
                    loads[i] += 1
                except Exception as e:
                    failures.append(repr(e))

        def change():
            rng = random.Random(0)
            while time.monotonic() < stop:
                for name in ("Ostrel", "ostrel.frameworks.onnx_inferencer", None):
                    logger = logging.getLogger(name)
                    logger.setLevel(rng.choice([10, 20, 30, 50]))
                    handlers = list(logger.handlers)
                    if handlers:
                        logger.removeHandler(rng.choice(handlers))
                    logger.addHandler(logging.NullHandler())
                os.environ["HOME"] = rng.choice(homes)
                shutil.rmtree(os.path.join(rng.choice(homes), "tamsor_logs"), ignore_errors=True)
                time.sleep(0.001)

        threads = [threading.Thread(target=load, args=(i,)) for i in range(2)] + [threading.Thread(target=change)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == [], (len(failures), sorted(set(failures))[:5])
        assert min(loads) >= 10, loads
        print("<<loads>>", flush=True)
        """),
    )
    assert out.endswith("<<loads>>\n")


def test_an_update_never_waits_for_a_handlers_lock_under_loggings_lock(tmp_path):
    # Logging's shutdown (an exit handler) takes a handler's lock and then logging's module lock. An update
    # holds the module lock, so it must never wait for a handler's lock there: with every handler's lock
    # held by another thread, a new level or size is set in place and the call returns; a call that applies
    # the whole record (a new logger) replaces the handlers under the module lock and closes the old ones
    # after releasing it, without taking the replacement's name from logging's table of names.
    run(
        tmp_path,
        """
        import threading, time
        a = get_logger("A")
        handlers = list(a.handlers)

        def in_thread(*calls):
            t = threading.Thread(target=lambda: [call() for call in calls], daemon=True)
            t.start()
            return t

        for h in handlers:
            h.acquire()
        t = in_thread(lambda: get_logger("A", "DEBUG"), lambda: get_logger("A", "INFO", 4096))
        t.join(30)
        assert not t.is_alive()
        assert a.handlers == handlers and (a.level, handlers[1].level, handlers[1].maxBytes) == (20, 20, 4096)

        t = in_thread(lambda: get_logger("B"))
        deadline = time.monotonic() + 30
        while a.handlers[1] is handlers[1] and time.monotonic() < deadline:
            time.sleep(0.01)
        assert logging._lock.acquire(timeout=30)
        logging._lock.release()
        for h in handlers:
            h.release()
        t.join(30)
        assert not t.is_alive() and handlers[1].stream is None
        assert [logging._handlers[n] for n in ("console", "A_file_handler")] == a.handlers
        a.info("on the new handlers")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - on the new handlers")
        """,
    )


# Daemon threads load a model in a loop with alternating verbosity (and with `also`, make a new logger
# after each load) while the interpreter exits; an exit handler registered between `import logging` and
# `import ostrel` runs first and keeps them loading while logging's own exit handler shuts the handlers
# down.
LOADS_AT_EXIT = """
import faulthandler
faulthandler.dump_traceback_later(45, exit=True)
import atexit, logging, os, threading, time
atexit.register(time.sleep, 1.5)
""" + MODEL + """
def loads(i):
    for n in range(i, 10**9):
        ostrel.load(model, framework_type="onnx", logging_verbosity=("INFO", "DEBUG")[n % 2])
        if also:
            ostrel.common.logger_factory.get_logger(f"new.{i}.{n}")

for i in range(4):
    threading.Thread(target=loads, args=(i,), daemon=True).start()
time.sleep(0.5)
"""


@pytest.mark.parametrize("also", [False, True], ids=["loads", "loads and new loggers"])
def test_loads_on_daemon_threads_while_logging_shuts_down_at_exit(run_python, also):
    # Each run ends, and ends well: a hang ends the child through its time limit (a stack dump), and a
    # thread unwound through the package's frames would crash it.
    for _ in range(4):
        r = run_python(f"also = {also}\n" + LOADS_AT_EXIT, timeout=90)
        assert "Traceback" not in r.stderr, r.stderr


# A daemon thread owns logging's module lock when the exit's last step begins: logging.getLogger makes its
# logger, of a class of its own, under that lock, once every other exit handler ran (the last one waits for
# it). The thread then waits for the last step (every exit handler ran, and the main thread runs no Python:
# the step waits without the GIL) and, as `how` says, returns, calls the package there, or is waiting without
# the GIL (inside the package, for a pipe that another thread writes to at the step). A handler left in a
# cycle is released by the finaliser's collection, whose clean-up of it takes logging's module lock.
OWNS_LOGGING_LOCK_AT_EXIT = """
import atexit, gc, os, sys, threading, time
handlers_done, owning = threading.Event(), threading.Event()
def last_exit_handler():  # registered before logging's own: runs after it
    handlers_done.set()
    owning.wait(60)
atexit.register(last_exit_handler)
import logging
from ostrel.common import logger_factory, utils

gc.set_threshold(10**9)  # the cycle is garbage at the finaliser's collection only
released = logging.StreamHandler()
released.cycle = released
del released

def wait_for_last_step():
    while not (handlers_done.is_set() and threading.main_thread().ident not in sys._current_frames()):
        time.sleep(0.001)

def write_at_last_step(fd):
    wait_for_last_step()
    os.write(fd, b"written at the last step\\n")
    os.close(fd)

class MadeUnderLoggingsLock(logging.Logger):
    def __init__(self, name):
        super().__init__(name)
        owning.set()
        if how == "comes back without the GIL":
            r, w = os.pipe()
            threading.Thread(target=write_at_last_step, args=(w,), daemon=True).start()
            utils.PipePrinter(r).run()
            return
        wait_for_last_step()
        if how == "comes to the gate":
            manager._handler_name_from_logger_name(name)

def make_logger(**_):
    handlers_done.wait()
    logging.setLoggerClass(MadeUnderLoggingsLock)
    return logging.getLogger("made.at.exit")

# Inside a call of the package (ILogger asks the manager of its module at each call) the last step waits
# for the thread; outside any, it does not.
manager = logger_factory.LoggerManager
logger_factory.LoggerManager = type("InCall", (), {"get_and_update_logger": staticmethod(make_logger)})
threading.Thread(target=make_logger if how == "ends owning it" else logger_factory.ILogger, daemon=True).start()
"""


@pytest.mark.parametrize("how", ["ends owning it", "comes to the gate", "comes back without the GIL"])
def test_a_thread_owning_loggings_lock_at_the_exits_last_step(run_python, how):
    # The process exits, cleanly: the thread is never held while it owns the lock, nor ended owning it, and
    # the step keeps the lock for the finaliser once the thread has released it.
    r = run_python(f"how = {how!r}\n" + OWNS_LOGGING_LOCK_AT_EXIT, timeout=90)
    assert not [word for word in ("Traceback", "still", "Fatal", "terminate") if word in r.stderr], r.stderr
    assert ("written at the last step" in r.stdout) == (how == "comes back without the GIL"), r.stdout


def test_a_log_file_that_cannot_be_written_beside_loads(tmp_path):
    # A full disk (RLIMIT_FSIZE here, SIGXFSZ ignored) fails every write of the log files while one thread
    # logs and another loads models that re-apply the record: neither waits for the other for good, a
    # failed file gives warning lines instead of a traceback per record, and once the files can be
    # written again the next call brings them back.
    out = run(
        tmp_path,
        MODEL + textwrap.dedent("""
        import io, resource, signal, threading, time
        writer = get_logger("writer", "DEBUG")
        ostrel.load(model, framework_type="onnx", logging_verbosity="WARNING")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, limits[1]))
        errors, sys.stderr = sys.stderr, io.StringIO()
        stop = time.monotonic() + 3
        done = {"records": 0, "loads": 0}

        def log():
            while time.monotonic() < stop:
                writer.debug("a record that cannot be written")
                done["records"] += 1

        def load():
            while time.monotonic() < stop:
                verbosity = ("WARNING", "ERROR")[done["loads"] % 2]
                ostrel.load(model, framework_type="onnx", logging_verbosity=verbosity)
                done["loads"] += 1

        threads = [threading.Thread(target=log), threading.Thread(target=load)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        errors, sys.stderr = sys.stderr.getvalue(), errors
        assert errors == "", errors
        assert done["records"] > 100 and done["loads"] > 3, done
        get_logger("writer").debug("written again")
        logging.shutdown()
        with open(os.path.join(log_dir, "writer.log")) as f:
            assert f.read().rstrip().endswith(" - writer - DEBUG - written again")
        print("<<done>>")
        """),
    )
    lines = out.splitlines()
    assert lines[-1] == "<<done>>"
    log_file = tmp_path / "home" / "tamsor_logs" / "writer.log"
    assert {line for line in lines[:-1]} == {f"{FILE_WARNING}[Errno 27] File too large: '{log_file}'"}


@pytest.mark.parametrize("hook", ["propagate", "stream"])
def test_a_load_made_from_inside_the_logger_check(tmp_path, hook):
    # The check reads what other code may have replaced (a logger's `propagate`, a handler's stream) and
    # so runs that code; when it loads a model, that load's logger update is left out (it runs while the
    # outer update is in progress), the outer update walks what it began with and completes, and its level
    # stands: both loads print their lines at INFO.
    out = run(
        tmp_path,
        MODEL + textwrap.dedent(f"""
        ostrel.load(model, framework_type="onnx")
        package = logging.getLogger("Ostrel")
        inner = []

        def load_once():
            if not inner:
                inner.append("loading")  # the load logs, and logging reads `propagate` again
                ostrel.load(model, framework_type="onnx", logging_verbosity="WARNING")

        class Loads:
            def __bool__(self):
                load_once()
                return False

        class Stream:
            def __init__(self, stream):
                self.stream = stream

            def fileno(self):
                load_once()
                return self.stream.fileno()

            def __getattr__(self, name):
                return getattr(self.stream, name)

        if {hook!r} == "propagate":
            package.propagate = Loads()
        else:
            package.handlers[1].stream = Stream(package.handlers[1].stream)
        print("<<hooked>>", flush=True)
        ostrel.load(model, framework_type="onnx")
        assert inner and package.level == logging.INFO
        """),
    )
    assert out.partition("<<hooked>>\n")[2] == 2 * LOADING.format(tmp_path / "m.onnx")


def test_an_os_error_made_by_a_records_text_is_not_a_file_failure(tmp_path):
    # A value whose text cannot be made fails the record, as logging reports any such record, and leaves
    # the file handler working: no warning line, and the next record reaches the file.
    out = run(
        tmp_path,
        """
        import io
        class Unprintable:
            def __str__(self):
                raise ConnectionResetError(104, "Connection reset by peer")
        log = get_logger("A")
        errors, sys.stderr = sys.stderr, io.StringIO()
        log.info("%s", Unprintable())
        errors, sys.stderr = sys.stderr.getvalue(), errors
        assert "--- Logging error ---" in errors and "ConnectionResetError" in errors, errors
        log.info("after")
        logging.shutdown()
        with open(os.path.join(log_dir, "A.log")) as f:
            assert f.read().rstrip().endswith(" - A - INFO - after")
        """,
    )
    assert "[WARNING]" not in out
    assert out.endswith("<string> -INFO- after\n")
