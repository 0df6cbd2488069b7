// The one logging configuration of the process.
//
// Every logger of the package writes to a shared console handler on standard output and to a size-rotating
// file of its own in the per-user directory "tamsor_logs". The whole configuration lives in one mapping
// (`LoggerManager._config_dict`, the same object as `DEFAULT_LOGGING_CONFIGURATION`) that every call
// changes in place and applies with `logging.config.dictConfig` when the application would change
// something: a call that repeats the last applied record, while everything that application set up (the
// loggers' levels, handlers and `propagate`, the handlers' levels, formatters and filters, the
// console handler's standard stream, the log files) is still in place, applies nothing (a model load
// re-levels the package logger on every call, and closing and reopening every handler each time costs
// more than creating a small model's session). A call that changes only levels or file sizes, with all of
// that in place, sets them on the loggers and handlers it made, which stay (apply_levels_in_place).
//
// Log files are opened once per application, by the update, by the rule of every log (open_log_file): a
// regular file, a FIFO that has a reader or a character device, without blocking and without following
// another user's link in a shared sticky folder; that open file is the one its handler writes to, the
// handler reopens its file after a rollover by the same rule, and only a regular file is rolled over.
// Logging's module lock is taken only by the update (never from inside a handler), and the update takes
// no handler's lock while it holds it (handlers it replaces are closed after), so a thread that logs, one
// that loads and logging's shutdown at exit never wait for each other's lock.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "bindings/open_file.hpp"
#include "bindings/paths.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "native/csv_table.hpp"
#include "runtime/common/logger_factory.hpp"
#include "process/gate.hpp"

namespace py = pybind11;
using namespace ostrel::literals;

namespace {

// Docstrings are stored as a class body's triple-quoted text would store them.
#define DOC(text) "\n    " text "\n    "

constexpr const char* kLogDirName = "tamsor_logs";
constexpr const char* kConsoleHandler = "console";
constexpr const char* kFileHandlerClass = "logging.handlers.RotatingFileHandler";
constexpr const char* kMissingLogDirWarning =
    "[WARNING] - tamsor_logs folder was not found and couldn't be created from the code - All of the Log "
    "output "
    "will be sent to console!";
// The log folder's place holds something that is no usable log folder: these say what is there.
constexpr const char* kConsoleOnly = " - All of the Log output will be sent to console!";
constexpr const char* kForeignLogDirWarning = "[WARNING] - tamsor_logs folder belongs to another user and isn't used";
constexpr const char* kReadOnlyLogDirWarning = "[WARNING] - tamsor_logs folder can't be written in";
// A log file refused by the open, or one that failed a write: the error that follows names the file.
constexpr const char* kLogFileWarning =
    "[WARNING] - a log file couldn't be used - The output of its logger will be sent to console only: ";

constexpr int kDefaultLoggingLevel = 20;  // logging.INFO
constexpr long kDefaultMaxBytes = 10L * 1024 * 1024;
constexpr int kDefaultBackupLogCount = 20;

using ostrel::truthy;

// The standard modules every call uses, bound once (their functions are still looked up at each call).
struct Modules {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::module_ sys = py::module_::import("sys");
  py::module_ logging = py::module_::import("logging");
  py::module_ logging_config = py::module_::import("logging.config");
  py::module_ logging_handlers = py::module_::import("logging.handlers");
};
const Modules& modules() {
  static Modules* m = nullptr;  // process lifetime
  return ostrel::kept(m, [] { return new Modules(); });
}

// logging's own module lock (a reentrant lock), held for a whole update. The logging calls of other
// threads that change loggers (setLevel, addHandler, removeHandler, dictConfig) wait for it, and two
// updates never interleave: an update never sees the record or the loggers half changed.
//
// Under it an update takes no handler's lock. Logging's shutdown (an exit handler, and dictConfig's own
// first step) takes each handler's lock and then, in `close`, the module lock: an update that closed a
// handler while holding the module lock would wait for that handler's lock in the other order, and a
// thread loading a model at the interpreter's exit would deadlock with the shutdown for good. So a level
// or size change is set on the handlers in place, and the handlers an application replaces are closed
// only once the module lock is released (LoggingUpdate).
// The call guard of a function that logging calls under one of its locks: the package's own, entered
// with the thread marked as holding that lock.
using UnderLoggingLock = py::call_guard<ostrel::FrameworkGate::HoldsLoggingLock, modtree::CallGuard>;
ostrel::HeldLock logging_lock() { return ostrel::HeldLock(modules().logging.attr("_lock")); }


// How many LoggingUpdate scopes the calling thread is in; the outermost closes what they displaced.
thread_local int t_update_depth = 0;

// Handlers an application took out of use, waiting to be closed once logging's lock is released.
// Touched with the GIL held.
py::list& displaced_handlers() {
  static py::list* list = nullptr;  // process lifetime
  return ostrel::kept(list, [] { return new py::list(); });
}

// Closes the displaced handlers as logging's shutdown closes a handler (its lock, flush, close; OS and
// value errors ignored), which is what dictConfig would have done with them. Each is unnamed first: a
// handler's close deletes its name from logging's table of names, which by now names its replacement.
void close_displaced_handlers() {
  py::list& waiting = displaced_handlers();
  if (waiting.empty()) return;
  py::list refs;
  py::object ref = py::module_::import("weakref").attr("ref");
  for (py::handle handler : waiting) {
    handler.attr("_name") = py::none();
    refs.append(ref(handler));
  }
  py::list handlers = waiting;  // held until the shutdown returns: the weak references stay alive
  waiting = py::list();
  modules().logging.attr("shutdown")(refs);
}

// Logging's module lock held for a configuration call; when the thread's outermost such call has
// released it, the handlers displaced meanwhile are closed, outside the lock.
class LoggingUpdate {
 public:
  LoggingUpdate() : lock_(logging_lock()) { ++t_update_depth; }
  LoggingUpdate(const LoggingUpdate&) = delete;
  LoggingUpdate& operator=(const LoggingUpdate&) = delete;
  ~LoggingUpdate() { --t_update_depth; }  // the lock is released after this, as members are destroyed

  // True when the calling thread is in no LoggingUpdate any more (the outermost one ended): it no longer
  // holds logging's lock on this account, and may close the displaced handlers.
  static bool outermost_released() { return t_update_depth == 0; }

 private:
  ostrel::HeldLock lock_;
  const ostrel::FrameworkGate::HoldsLoggingLock holding_;  // while lock_ is held
};

// Runs `body` in a LoggingUpdate, then closes the handlers it displaced once the lock is released. A
// failure of the closing is not reported over a failure of `body`.
template <typename F>
auto with_logging_update(F&& body) {
  try {
    auto result = [&] {
      const LoggingUpdate update;
      return body();
    }();
    if (LoggingUpdate::outermost_released()) close_displaced_handlers();
    return result;
  } catch (...) {
    if (LoggingUpdate::outermost_released()) {
      try {
        close_displaced_handlers();
      } catch (...) {
      }
    }
    throw;
  }
}

py::object deepcopy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

py::dict make_default_configuration() {
  const char* datefmt = "[%Y-%m-%d %H:%M:%S]";
  py::dict file_formatter;
  file_formatter["format"] = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";
  file_formatter["datefmt"] = datefmt;
  py::dict console_formatter;
  console_formatter["format"] = "%(module)s -%(levelname)s- %(message)s";
  console_formatter["datefmt"] = datefmt;
  py::dict formatters;
  formatters["fileFormatter"] = file_formatter;
  formatters["consoleFormatter"] = console_formatter;

  py::dict console;
  console["class"] = "logging.StreamHandler";
  console["level"] = "INFO";
  console["formatter"] = "consoleFormatter";
  console["stream"] = "ext://sys.stdout";
  py::dict handlers;
  handlers[kConsoleHandler] = console;

  py::list root_handlers;
  root_handlers.append(kConsoleHandler);
  py::dict root;
  root["level"] = "WARNING";
  root["handlers"] = root_handlers;

  py::dict config;
  config["version"] = 1;
  config["disable_existing_loggers"] = false;
  config["formatters"] = formatters;
  config["handlers"] = handlers;
  config["loggers"] = py::dict();
  config["root"] = root;
  return config;
}

// The log file at `path` opened for appending, as a text file of `encoding` and `errors` (as open() takes
// them), by the rule of every log (the benchmark tool's too): a regular file (created when missing), a
// FIFO that has a reader or a character device (/dev/null) is taken; the open never blocks, and another
// user's link in a sticky world-writable folder is refused. A refusal is an OSError whose text names the
// path and what is there.
py::object open_log_file(py::object path, py::object encoding, py::object errors) {
  return ostrel::open_appending(path, {}, encoding, errors);
}

// `open_log_file` in the place of the builtin open() a file handler opens its file with: called as
// `(path, mode, encoding=..., errors=...)`; a log is always appended to.
const py::object& handler_open() {
  static py::object* f = nullptr;  // process lifetime
  return ostrel::kept(f, [] {
    return new py::object(
        modtree::guarded_function([](py::object path, py::object /*mode*/, py::object encoding,
                                     py::object errors) { return open_log_file(path, encoding, errors); },
                                  py::name("open_log_file"), py::arg("file"), py::arg("mode") = "a",
                                  py::arg("encoding") = py::none(), py::arg("errors") = py::none()));
  });
}

// What is wrong with a folder place whose look found something there: the warning that says so and the
// OSError naming the path. No head (and no error) is a usable folder.
struct Unusable {
  std::string head;  // the warning, up to the error's text
  py::object error;  // None when usable
};

// The name of what is at a place where a folder was looked for, for messages.
const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// Why `path`, whose look `st` found, is no log folder, or no error when it is one: a folder (links
// followed) of this process's user, which this process can create and write files in (as os.access
// answers). A folder that another user owns is theirs: what they put in it (links to files of this
// user's) is not used.
Unusable unusable_dir_at(py::handle path, const struct stat& st) {
  const py::module_& os = modules().os;
  auto error = [&](int number, const std::string& text) { return ostrel::builtin("OSError")(number, text, path); };
  if (!S_ISDIR(st.st_mode))
    return {std::string("[WARNING] - tamsor_logs is ") + kind_of(st.st_mode) + ", not a folder" + kConsoleOnly,
            error(ENOTDIR, std::strerror(ENOTDIR))};
  if (st.st_uid != ::geteuid())
    return {std::string(kForeignLogDirWarning) + kConsoleOnly,
            error(EACCES, "owned by uid " + std::to_string(st.st_uid) + ", not by this process's user (uid " +
                              std::to_string(::geteuid()) + "); remove it or choose another HOME")};
  if (!truthy(os.attr("access"_id)(path, py::int_(os.attr("W_OK"_id)) | py::int_(os.attr("X_OK"_id)))))
    return {std::string(kReadOnlyLogDirWarning) + kConsoleOnly, error(EACCES, std::strerror(EACCES))};
  return {std::string(), py::none()};
}

bool usable_dir(py::handle path) {
  struct stat st{};
  return ostrel::stat_path(path, st) && unusable_dir_at(path, st).error.is_none();
}

// The warning and its line end in one write, so that another thread's record cannot land between them.
void print_warning(const char* head, py::handle error) {
  py::print(py::str(head) + py::str(error) + py::str("\n"), py::arg("end") = "");
}

// The last warning printed about a log folder that is there but unusable; empty once the folder was found
// usable, made, or missing. A load configures several loggers, each of which looks at the folder: what
// stands there is told once, and again only when it changes. Touched with the GIL held.
std::string& last_unusable_dir_warning() {
  static std::string* text = new std::string();  // process lifetime
  return *text;
}

// The warning of a log folder that is missing and cannot be made, given at every look.
void warn_console_only(py::handle error) {
  last_unusable_dir_warning().clear();
  print_warning(kMissingLogDirWarning, error);
}

// A log file's warning: `error` names the file and what is wrong with it.
void warn_log_file(py::handle error) { print_warning(kLogFileWarning, error); }

// `log_dir` when what `st` found there is a usable log folder; else None, with the warning that says what
// is there, unless that same warning was the last one printed.
py::object checked_log_dir(py::object log_dir, const struct stat& st) {
  Unusable unusable = unusable_dir_at(log_dir, st);
  std::string& last = last_unusable_dir_warning();
  if (unusable.error.is_none()) {
    last.clear();
    return log_dir;
  }
  std::string line = unusable.head + ostrel::str(unusable.error);
  if (line != last) {
    last = line;
    print_warning(unusable.head.c_str(), unusable.error);
  }
  return py::none();
}

// The log directory: made when missing; None, with a warning, when it cannot be made (at every call) or
// is there but unusable (a file in its place, a folder that another user owns or this process cannot
// write in; told once, see checked_log_dir). A folder that another thread or process made between the
// look and the mkdir is used when it is usable.
py::object get_existing_log_dir_path() {
  const py::module_& os = modules().os;
  // The folder under the home directory: expanding "~/tamsor_logs" gives what joining the name to the
  // expanded "~" gives, in one call.
  py::object log_dir = modules().os_path.attr("expanduser"_id)(std::string("~/") + kLogDirName);
  // One look at the folder answers whether it is there and whether it is usable.
  struct stat st{};
  if (ostrel::stat_path(log_dir, st)) return checked_log_dir(log_dir, st);
  try {
    os.attr("mkdir")(log_dir);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (e.matches(PyExc_FileExistsError) && ostrel::stat_path(log_dir, st)) return checked_log_dir(log_dir, st);
    warn_console_only(e.value());
    return py::none();
  }
  last_unusable_dir_warning().clear();
  return log_dir;
}

// The name of a logger's file in the log folder, before ".log": the logger's name with "%", "/" and NUL
// written as "%25", "%2F" and "%00". It holds no separator, so it is one entry of the folder whatever
// the logger's name ("../x" gives "..%2Fx", and ".." gives "...log"); names without those characters,
// "Ostrel" and module names with dots, are kept as they are, and no two names give one file.
py::str log_file_name(py::handle logger_name) {
  py::object name = py::str(logger_name);
  name = name.attr("replace"_id)("%", "%25");  // first: the "%" of the other two is not written again
  name = name.attr("replace"_id)("/", "%2F");
  name = name.attr("replace"_id)(py::str("\0", 1), "%00");
  return name;
}

py::str handler_name_from_logger_name(py::object logger_name) {
  return py::str(logger_name) + py::str("_file_handler");
}

bool logger_exists(py::object cls, py::object logger_name) {
  py::object loggers = cls.attr("_config_dict")["loggers"];
  return loggers.contains(logger_name);
}

// Takes the file handlers named in `stale` out of the record: their entries, and their names from root's
// list and from every logger's list (those loggers keep the console).
void drop_file_handlers(py::dict config, py::list stale) {
  if (stale.empty()) return;
  auto remove_from = [&](py::object lst) {
    if (!py::isinstance<py::list>(lst)) return;
    for (auto name : stale)
      while (lst.contains(name)) lst.attr("remove")(name);
  };
  py::dict handlers = config["handlers"];
  for (auto name : stale) handlers.attr("pop")(name, py::none());
  remove_from(config["root"]["handlers"]);
  py::list entries = py::dict(config["loggers"]).attr("values")();  // held: removing may run code
  for (py::handle entry : entries)
    if (py::isinstance<py::dict>(entry) && entry.contains("handlers")) remove_from(entry["handlers"]);
}

// dictConfig shuts down every handler of the process before it builds its own, and some handlers close
// the stream they were given (one a test runner or another library still owns). It is given a handler
// list of its own for the call (logging's module attribute, which dictConfig and every handler's
// constructor read under the module lock this update holds), empty at first: it shuts down none of the
// handlers in place, ours included, which are queued and closed once the lock is released
// (close_displaced_handlers), and the handlers it makes are listed there. Logging's shutdown at exit walks
// the list it was defined with, without the module lock, from another thread: that list keeps every handler
// in place, whole, for the whole call, and is given the new handlers only once dictConfig has made them
// (a constructor lists its handler before it gives it a lock). Ours then leave it.
void dict_config_own_handlers(py::dict config, py::dict before) {
  const py::module_& logging = modules().logging;
  py::object dict_config = modules().logging_config.attr("dictConfig");
  py::dict named = logging.attr("_handlers");
  py::set ours;
  for (py::dict record : {before, config}) {
    if (!record.contains("handlers")) continue;
    for (py::handle name : py::list(record["handlers"])) {
      py::object h = named.attr("get")(name);
      if (!h.is_none()) ours.attr("add")(h);
    }
  }
  py::list kept = logging.attr("_handlerList");
  py::list made;
  logging.attr("_handlerList") = made;
  auto put_back = [&] {
    logging.attr("_handlerList") = kept;
    // What the new configuration uses (every handler it made is named) is no longer ours to close.
    py::set in_use = ostrel::builtin("set")(py::dict(logging.attr("_handlers")).attr("values")());
    py::set displaced;
    for (py::handle h : ours)
      if (!in_use.contains(h)) displaced.add(h);
    py::list snapshot = ostrel::builtin("list")(kept);  // a copy: kept changes below
    for (py::handle ref : snapshot) {
      py::object h = ref();
      // A handler collected meanwhile could not take its own out (its list was set aside).
      if ((h.is_none() || displaced.contains(h)) && kept.contains(ref)) kept.attr("remove")(ref);
    }
    for (py::handle ref : made) kept.append(ref);
    py::list& waiting = displaced_handlers();
    for (py::handle h : displaced) waiting.append(h);
  };
  try {
    dict_config(config);
  } catch (py::error_already_set&) {
    put_back();
    throw;
  }
  put_back();
}

bool is_file_handler(py::handle entry) {
  if (!py::isinstance<py::dict>(entry)) return false;
  py::dict h = py::reinterpret_borrow<py::dict>(entry);
  return h.contains("class") && py::object(h["class"]).equal(py::str(kFileHandlerClass)) && h.contains("filename");
}

// Calls `visit(name, entry)` for each rotating-file handler entry of the record that names a file. The
// entries are walked from a copy: a visit may run code that changes the record.
template <typename F>
void for_each_file_handler(py::dict config, F&& visit) {
  py::list items = py::dict(config["handlers"]).attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (is_file_handler(pair[1])) visit(py::object(pair[0]), py::dict(pair[1]));
  }
}

// File handlers whose directory is gone or unusable cannot be opened, and one of them would make every
// application of the record fail. Called only when the log directory is unavailable: such handlers are
// taken out of the record (their loggers keep the console).
void drop_unopenable_file_handlers(py::dict config) {
  py::list stale;
  for_each_file_handler(config, [&](py::object name, py::dict h) {
    if (!usable_dir(modules().os_path.attr("dirname")(h["filename"]))) stale.append(name);
  });
  drop_file_handlers(config, stale);
}

// Opens the log file of every file handler of the record, once (a mapping of file name to open file).
// With a usable log directory a log file may still refuse to open (a folder or a file this process may
// not write in under its name, a FIFO without a reader, a socket or a block device in its place, another
// user's link in a shared sticky folder); those handlers are taken out of the record, with one warning
// line for the call naming the first file refused and why, and their loggers keep the console.
py::dict open_log_files(py::dict config) {
  py::dict opened;
  py::list stale;
  py::object first_error;
  for_each_file_handler(config, [&](py::object name, py::dict h) {
    py::object filename = h["filename"];
    if (opened.contains(filename)) return;
    try {
      opened[filename] = open_log_file(filename, h.attr("get")("encoding"), py::none());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      if (!first_error) first_error = e.value();
      stale.append(name);
    }
  });
  if (!stale.empty()) {
    warn_log_file(first_error);
    drop_file_handlers(config, stale);
  }
  return opened;
}

// What the last successful application left: a copy of the record as applied, and what it set up on
// the loggers it names (root and every configured logger) and on the handlers it made. A call whose record
// equals the copy while all of this still holds has nothing to apply; any difference (a level, a size, a
// logger added, a handler replaced, closed or given another level, formatter or filter, `propagate`
// changed, a log file removed or replaced, sys.stdout replaced) applies the whole record again. A
// logger's own filters are not the record's: its application leaves them as they are.
// A file handler whose write failed is marked (`failed`) and counts as changed. Readers take a copy of the
// whole state (`Applied a = applied();`): code run while they walk it (a stream's fileno(), a
// `propagate` object's truth) cannot free what they hold.
struct Applied {
  py::object record;  // deep copy of the record, or None before the first application
  py::list loggers;   // (logger, tuple of its handlers, level, propagate)
  py::list handlers;  // (handler, level, formatter, tuple of its filters)
  py::list streams;   // (handler, name of the sys attribute its stream was taken from)
  py::list files;     // (file handler, path of its log file)
  py::set failed;     // file handlers whose file could not be written
  py::dict named_loggers;   // name of each configured logger (root not among them): its logger
  py::dict named_handlers;  // name of each handler the record configured: its handler
};

Applied& applied() {
  static Applied* state = nullptr;  // process lifetime
  return ostrel::kept(state, [] {
    return new Applied{py::none(), py::list(), py::list(), py::list(),
                       py::list(), py::set(),  py::dict(), py::dict()};
  });
}

// A file handler whose file cannot be written (a full disk, a file-size limit, its folder removed while
// the process runs, so that a rollover cannot reopen the file) would print a "--- Logging error ---"
// traceback for every record. Its first OS error instead prints one warning line and marks it; the
// console handler beside it keeps logging, and the next configuration call, seeing the mark, applies
// the record again, which detaches the handler and opens the files anew. Until then the handler's level
// is raised above every record's, so no record makes it try its file again. This runs inside
// Handler.handle, under the handler's own lock, and takes no other lock: a handler is no place to wait
// for an update, which holds logging's module lock for its whole length. Any other error, and an OSError raised
// while formatting the record (a value whose text cannot be made), is reported as logging reports it.
void file_write_failed(py::handle handler, py::handle record) {
  py::object error = modules().sys.attr("exc_info")()[py::int_(1)];
  bool record_fault = !PyObject_IsInstance(error.ptr(), PyExc_OSError);
  if (!record_fault) {
    try {
      handler.attr("format"_id)(record);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      record_fault = true;
    }
  }
  if (record_fault) {
    py::type::of(handler).attr("handleError")(handler, record);
    return;
  }
  py::set failed = applied().failed;
  if (failed.contains(handler)) return;
  failed.add(handler);
  handler.attr("level"_id) = py::object(modules().logging.attr("CRITICAL"_id)) + py::int_(1);
  try {
    // A failed reopen (no stream left) names its file; a failed write is told with the file's name.
    if (error.attr("filename").is_none() && !error.attr("errno").is_none() && !handler.attr("stream").is_none())
      error = ostrel::builtin("OSError")(error.attr("errno"), error.attr("strerror"), handler.attr("baseFilename"));
    warn_log_file(error);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // no console to warn on (standard output closed): the record is lost
  }
}

// True when the size check of `handler` (a RotatingFileHandler) asks for a rollover: only a regular file
// is rolled over, told by the file the handler holds open, not by what its path names now. A device
// (/dev/null) or a pipe is written to as it is: rotating would rename the link that leads to it and
// start a regular file in its place, and a pipe has no size (its seek fails).
bool should_roll_over(py::handle handler, py::handle record) {
  py::object stream = handler.attr("stream"_id);
  if (!stream.is_none()) {
    struct stat st{};
    const int fd = stream.attr("fileno"_id)().cast<int>();
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  }
  return truthy(py::type::of(handler).attr("shouldRollover"_id)(handler, record));
}

// The file handler of a record entry (dictConfig calls it with the entry's fields): a
// RotatingFileHandler that writes to the file the update opened for it (`opened`, by file name), reopens
// its file after a rollover as `open_log_file` does, rolls over a regular file only, and reports a failed
// write as above.
py::object make_file_handler(py::dict opened, py::kwargs fields) {
  py::object file = opened.attr("pop")(fields["filename"], py::none());
  fields["delay"] = true;  // not opened by name here
  py::object handler = modules().logging_handlers.attr("RotatingFileHandler")(**fields);
  handler.attr("_builtin_open") = handler_open();
  handler.attr("delay") = false;
  // A record naming one file twice: the second handler opens it by the same rule.
  handler.attr("stream") = file.is_none() ? py::object(handler.attr("_open")()) : file;
  py::weakref watched(handler);
  // Logging calls these under the handler's lock, and dictConfig the factory under its module lock.
  handler.attr("shouldRollover") = py::cpp_function(
      [watched](py::object record) {
        py::object h = watched();
        return !h.is_none() && should_roll_over(h, record);
      },
      py::name("shouldRollover"), py::arg("record"), UnderLoggingLock());
  handler.attr("handleError") = py::cpp_function(
      [watched](py::object record) {
        py::object h = watched();
        if (!h.is_none()) file_write_failed(h, record);
      },
      py::name("handleError"), py::arg("record"), UnderLoggingLock());
  return handler;
}

// What dictConfig applies for `config`: the same record, but each file handler is made by
// make_file_handler over the files in `opened`.
py::dict with_opened_files(py::dict config, py::dict opened) {
  py::object factory = py::cpp_function([opened](py::kwargs fields) { return make_file_handler(opened, fields); },
                                        py::name("file_handler"), UnderLoggingLock());
  py::dict record = config.attr("copy")();
  py::dict handlers;
  py::list items = py::dict(config["handlers"]).attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object entry = pair[1];
    if (is_file_handler(entry)) {
      entry = entry.attr("copy")();
      entry.attr("pop")("class");
      entry["()"] = factory;
    }
    handlers[py::object(pair[0])] = entry;
  }
  record["handlers"] = handlers;
  return record;
}

void remember_application(py::dict config) {
  Applied& a = applied();
  const py::module_& logging = modules().logging;
  py::object get_logger = logging.attr("getLogger");
  py::object named = logging.attr("_handlers");
  py::list loggers, handlers, streams, files;
  py::dict named_loggers, named_handlers;
  auto remember = [&](py::object logger) {
    loggers.append(
        py::make_tuple(logger, py::tuple(logger.attr("handlers")), logger.attr("level"), logger.attr("propagate")));
  };
  remember(get_logger());
  for (py::handle name : py::list(config["loggers"])) {
    py::object logger = get_logger(name);
    remember(logger);
    named_loggers[name] = logger;
  }
  py::list items = py::dict(config["handlers"]).attr("items")();
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object handler = named.attr("get")(pair[0]);
    if (handler.is_none()) continue;
    named_handlers[pair[0]] = handler;
    handlers.append(py::make_tuple(handler, handler.attr("level"), handler.attr("formatter"),
                                   py::tuple(handler.attr("filters"))));
    py::object entry = pair[1];
    if (!py::isinstance<py::dict>(entry) || !entry.contains("stream")) continue;
    py::object stream = entry["stream"];
    for (const char* which : {"stdout", "stderr"})
      if (stream.equal(py::str(std::string("ext://sys.") + which))) streams.append(py::make_tuple(handler, which));
  }
  for_each_file_handler(config, [&](py::object name, py::dict h) {
    py::object handler = named.attr("get")(name);
    if (!handler.is_none()) files.append(py::make_tuple(handler, h["filename"]));
  });
  // A file handler of this application whose write failed while it was being applied (another thread
  // logs through it once it is installed, before it is remembered) keeps its mark: its raised level is
  // what was read above, and only the mark tells the next call to apply the record again. The marks of
  // handlers no longer in use are dropped. The set is changed in place, never replaced: a failure marked
  // meanwhile lands in the set that stays.
  py::set in_use;
  for (py::handle item : files) in_use.add(py::reinterpret_borrow<py::tuple>(item)[0]);
  py::list marked = ostrel::builtin("list")(a.failed);
  for (py::handle handler : marked)
    if (!in_use.contains(handler)) a.failed.attr("discard")(handler);
  a.record = deepcopy(config);
  a.loggers = loggers;
  a.handlers = handlers;
  a.streams = streams;
  a.files = files;
  a.named_loggers = named_loggers;
  a.named_handlers = named_handlers;
}

void forget_application() { applied().record = py::none(); }

// True when `handler` writes to the file at `path`: its open file and what the path leads to are one file
// (a regular file, or the device or pipe a link there leads to). A log file removed, or replaced by a
// FIFO, a folder or a link elsewhere, is not.
bool log_file_in_place(py::handle handler, py::handle path) {
  py::object stream = handler.attr("stream"_id);
  if (stream.is_none()) return false;  // closed
  const int fd = stream.attr("fileno"_id)().cast<int>();
  struct stat opened{}, at_path{};
  if (::fstat(fd, &opened) != 0 || !ostrel::stat_path(path, at_path)) return false;
  return opened.st_dev == at_path.st_dev && opened.st_ino == at_path.st_ino;
}

// True when `now` (a list another thread may change meanwhile: read as a copy) holds the objects of `kept`.
bool same_items(py::object now, py::object kept) {
  py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(now));
  py::tuple before = kept;
  if (items.size() != before.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].is(before[i])) return false;
  return true;
}

// True when everything the last application set up is still in place (see Applied), so a record equal to
// the one it applied has nothing to apply. What cannot be read as set up (an attribute replaced by
// something else) counts as changed, and so does a file handler whose write failed.
bool set_up_unchanged() {
  const Applied a = applied();
  try {
    for (auto item : a.loggers) {
      py::tuple kept = py::reinterpret_borrow<py::tuple>(item);  // (logger, handlers, level, propagate)
      py::object logger = kept[0];
      if (!same_items(logger.attr("handlers"_id), kept[1]) || !py::object(logger.attr("level"_id)).equal(kept[2]) ||
          truthy(logger.attr("propagate"_id)) != truthy(kept[3]) || truthy(logger.attr("disabled"_id)))
        return false;
    }
    for (auto item : a.handlers) {
      py::tuple kept = py::reinterpret_borrow<py::tuple>(item);  // (handler, level, formatter, filters)
      py::object handler = kept[0];
      if (!py::object(handler.attr("level"_id)).equal(kept[1]) ||
          !py::object(handler.attr("formatter"_id)).is(kept[2]) || !same_items(handler.attr("filters"_id), kept[3]))
        return false;
    }
    const py::module_& sys = modules().sys;
    for (auto item : a.streams) {
      py::tuple kept = py::reinterpret_borrow<py::tuple>(item);  // (handler, name of the stream)
      py::object stream = kept[0].attr("stream"_id);
      if (!stream.is(ostrel::attr(sys, kept[1]))) return false;
    }
    for (auto item : a.files) {
      py::tuple kept = py::reinterpret_borrow<py::tuple>(item);  // (handler, path)
      if (a.failed.contains(kept[0]) || !log_file_in_place(kept[0], kept[1])) return false;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  } catch (const py::cast_error&) {  // a stream whose fileno() is no number
    return false;
  }
  return true;
}

// Applies `config` in place when it differs from the record last applied only in loggers' levels and
// file handlers' levels and sizes, while everything that application set up is still in place (a load
// that changes the verbosity): the loggers and handlers are given their levels (setLevel takes no
// handler's lock) and the file handlers their sizes; the handlers and their open files are kept. True
// when that was done; false leaves `config` to a whole application, as does a level that the logging
// library does not know (the application reports it).
bool apply_levels_in_place(const py::dict& config) {
  const Applied a = applied();
  if (a.record.is_none()) return false;
  py::list levels;  // (logger or handler, level)
  py::list sizes;   // (file handler, size)
  try {
    py::dict expected = deepcopy(a.record);  // the last record with the new levels and sizes
    py::dict old_loggers = expected["loggers"];
    for (auto item : py::dict(config["loggers"])) {
      if (!old_loggers.contains(item.first)) return false;
      py::object old_entry = old_loggers[item.first];
      if (!py::isinstance<py::dict>(item.second) || !py::isinstance<py::dict>(old_entry) ||
          !item.second.contains("level") || !old_entry.contains("level"))
        continue;  // compared whole below
      py::object level = item.second["level"];
      if (py::object(old_entry["level"]).equal(level)) continue;
      if (!a.named_loggers.contains(item.first)) return false;
      levels.append(py::make_tuple(a.named_loggers[item.first], level));
      old_entry["level"] = level;
    }
    py::dict old_handlers = expected["handlers"];
    for (auto item : py::dict(config["handlers"])) {
      if (!old_handlers.contains(item.first)) return false;
      py::object old_entry = old_handlers[item.first];
      if (!is_file_handler(item.second) || !is_file_handler(old_entry)) continue;  // compared whole below
      for (const char* key : {"level", "maxBytes"}) {
        if (!item.second.contains(key) || !old_entry.contains(key)) continue;
        py::object value = item.second[key];
        if (py::object(old_entry[key]).equal(value)) continue;
        if (!a.named_handlers.contains(item.first)) return false;
        (std::string(key) == "level" ? levels : sizes).append(py::make_tuple(a.named_handlers[item.first], value));
        old_entry[key] = value;
      }
    }
    if (levels.empty() && sizes.empty()) return false;  // the record differs otherwise, or nothing does
    if (!config.equal(expected) || !set_up_unchanged()) return false;
    for (auto change : levels) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(change);
      pair[0].attr("setLevel"_id)(pair[1]);
    }
    for (auto change : sizes) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(change);
      pair[0].attr("maxBytes") = pair[1];
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  } catch (const py::cast_error&) {  // a record whose parts are no mappings
    return false;
  }
  remember_application(config);
  return true;
}

// Applies `config`: opens its log files (see open_log_files), then dictConfig over a record whose file
// handlers write to the files opened. A file no handler took is closed.
void apply(py::dict config, py::dict before) {
  py::dict opened = open_log_files(config);
  auto close_unused = [&] {
    for (py::handle file : py::list(opened.attr("values")())) file.attr("close")();
  };
  try {
    dict_config_own_handlers(with_opened_files(config, opened), before);
  } catch (...) {
    close_unused();
    throw;
  }
  close_unused();
  remember_application(config);
}

// Applies `config`. When the application fails, the record is put back as it was before the call (in
// place: the module constant and the class attribute stay one mapping) and re-applied, so a bad level
// does not leave the process without working loggers; the error is raised.
void apply_or_roll_back(py::dict config, py::dict before) {
  try {
    apply(config, before);
  } catch (py::error_already_set&) {
    forget_application();
    py::dict restored = deepcopy(before);
    config.clear();
    for (auto item : restored) config[item.first] = item.second;
    try {
      apply(config, before);
    } catch (py::error_already_set&) {
      // The earlier record no longer applies either; the original failure is the one to report.
    }
    throw;
  }
}

// True when the record equals the copy kept from the last application.
bool record_applied(const py::dict& config) {
  const py::object record = applied().record;  // held: the comparison may run code
  return !record.is_none() && config.equal(record);
}

// True while an update runs. Logging's lock is held for the whole update, so only the updating thread
// can see it set: a call made from inside the update (a load run by a stream's fileno() or by a
// `propagate` object's truth, which the check reads) leaves its logger as it is instead of changing
// the record and the loggers under the update that is walking them.
bool g_updating = false;

// The update of one logger's entries, under logging's lock (update_logging_configs).
void update_logging_configs_locked(py::object cls, py::object logger_name, py::object log_level,
                                   py::object max_bytes) {
  if (g_updating) return;
  g_updating = true;
  struct Done {
    ~Done() { g_updating = false; }
  } done;

  py::dict config = cls.attr("_config_dict"_id);
  // The record as it stood: the copy kept from the last application when nobody changed it since.
  py::dict before = record_applied(config) ? py::dict(applied().record) : py::dict(deepcopy(config));
  py::object log_dir = cls.attr("_get_existing_log_dir_path"_id)();
  py::object handler_name = cls.attr("_handler_name_from_logger_name"_id)(logger_name);

  py::list logger_handlers;
  logger_handlers.append(py::str(kConsoleHandler));
  if (!log_dir.is_none()) {
    // In the log folder whatever the name holds: appended, not joined (a join leaves the folder for a name
    // beginning with "/"), and a file name of the folder's own (log_file_name).
    py::dict entry;
    entry["class"_id] = py::str(kFileHandlerClass);
    entry["level"_id] = log_level;
    entry["formatter"_id] = "fileFormatter"_id;
    entry["filename"_id] = log_dir + py::str("/") + log_file_name(logger_name) + py::str(".log");
    entry["maxBytes"_id] = max_bytes;
    entry["backupCount"_id] = py::object(cls.attr("DEFAULT_BACKUP_LOG_COUNT"_id));
    entry["encoding"_id] = "utf8"_id;
    py::object handlers = config["handlers"_id];
    handlers[handler_name] = entry;
    logger_handlers.append(handler_name);
  }
  py::dict logger_entry;
  logger_entry["level"_id] = log_level;
  logger_entry["handlers"_id] = logger_handlers;
  logger_entry["propagate"_id] = false;
  py::object loggers = config["loggers"_id];
  loggers[logger_name] = logger_entry;
  if (!log_dir.is_none()) {
    py::list root_handlers = config["root"_id]["handlers"_id];
    if (!root_handlers.contains(handler_name)) root_handlers.append(handler_name);
  } else {
    drop_unopenable_file_handlers(config);
  }
  if (record_applied(config) && set_up_unchanged()) return;
  if (apply_levels_in_place(config)) return;
  apply_or_roll_back(config, before);
}

void update_logging_configs(py::object cls, py::object logger_name, py::object log_level,
                            py::object max_bytes) {
  with_logging_update([&] {
    update_logging_configs_locked(cls, logger_name, log_level, max_bytes);
    return true;
  });
}

// The level and size a logger gets, and its update, under logging's lock (get_and_update_logger).
py::object get_and_update_logger_locked(py::object cls, py::object logger_name, py::object log_level,
                                        py::object max_bytes) {
  py::object level;
  py::object size;
  if (truthy(cls.attr("_logger_exists"_id)(logger_name))) {
    py::dict config = cls.attr("_config_dict"_id);
    level = truthy(log_level) ? log_level : py::object(config["loggers"_id][logger_name]["level"_id]);
    if (truthy(max_bytes)) {
      size = max_bytes;
    } else {
      // A logger configured while the log directory was unavailable has no file entry to take the size from.
      py::object handler_name = cls.attr("_handler_name_from_logger_name"_id)(logger_name);
      py::dict handlers = config["handlers"_id];
      size = handlers.contains(handler_name) ? py::object(handlers[handler_name]["maxBytes"_id])
                                             : py::object(cls.attr("DEFAULT_MAX_BYTES"_id));
    }
  } else {
    level = truthy(log_level) ? log_level : py::object(cls.attr("DEFAULT_LOGGING_LEVEL"_id));
    size = truthy(max_bytes) ? max_bytes : py::object(cls.attr("DEFAULT_MAX_BYTES"_id));
  }
  cls.attr("_update_logging_configs"_id)(logger_name, level, size);
  return modules().logging.attr("getLogger"_id)(logger_name);
}

py::object get_and_update_logger(py::object cls, py::object logger_name, py::object log_level,
                                 py::object max_bytes) {
  return with_logging_update([&] { return get_and_update_logger_locked(cls, logger_name, log_level, max_bytes); });
}

py::object make_logger_manager(py::module_& m, py::dict config) {
  using modtree::ClassBuilder;
  return ClassBuilder(m, "LoggerManager")
      .doc(DOC(
          "A static class that oversees all of Ostrel's loggers and their configurations.\n"
          "    It has two functions:\n"
          "        1. Creating new loggers with default or passed-in configurations.\n"
          "        2. Updating existing loggers and their configuration, which is done while a new model is "
          "loaded."))
      .attr("_config_dict", config)
      .attr("DEFAULT_LOGGING_LEVEL", py::int_(kDefaultLoggingLevel))
      .attr("DEFAULT_MAX_BYTES", py::int_(kDefaultMaxBytes))
      .attr("DEFAULT_BACKUP_LOG_COUNT", py::int_(kDefaultBackupLogCount))
      .def_classmethod(
          "get_and_update_logger", &get_and_update_logger, py::arg("cls"), py::arg("logger_name"),
          py::arg("log_level") = py::none(), py::arg("max_bytes") = py::none(),
          "Returns the logger named `logger_name` after creating or updating its configuration.\n"
          "`log_level` is the minimal level of records the logger logs, `max_bytes` the size its "
          "log file may reach before a new file is started.")
      .def_classmethod("_update_logging_configs", &update_logging_configs, py::arg("cls"),
                       py::arg("logger_name"), py::arg("log_level"), py::arg("max_bytes"))
      .def_classmethod("_logger_exists", &logger_exists, py::arg("cls"), py::arg("logger_name"))
      .def_static("_get_existing_log_dir_path", &get_existing_log_dir_path)
      .def_static("_handler_name_from_logger_name", &handler_name_from_logger_name, py::arg("logger_name"))
      .build();
}

}  // namespace

py::object ostrel::update_logger(py::handle manager, py::handle name, py::handle level) {
  return manager.attr("get_and_update_logger")(py::arg("logger_name") = name, py::arg("log_level") = level);
}

namespace {

py::handle g_logger_module;  // this module, kept for the life of the process

py::object make_ilogger(py::module_& m, py::object manager) {
  using modtree::ClassBuilder;
  g_logger_module = py::object(m).release();
  return ClassBuilder(m, "ILogger")
      .doc(DOC("Gives the derived class default logging through self._logger."))
      .def(
          "__init__",
          // The manager is looked up in this module at call time, as a global name would be.
          [](py::object self, py::object logger_name, py::object verbosity) {
            py::object name =
                truthy(logger_name) ? logger_name : py::object(py::str(self.attr("__module__")));
            self.attr("_logger") =
                ostrel::update_logger(g_logger_module.attr("LoggerManager"), name, verbosity);
          },
          py::arg("self"), py::arg("logger_name") = py::none(),
          py::arg("verbosity") = manager.attr("DEFAULT_LOGGING_LEVEL"))
      .build();
}

}  // namespace

MODTREE_MODULE("common.logger_factory", m) {
  m.attr("logging") = py::module_::import("logging");
  py::module_::import("logging.config");
  m.attr("os") = py::module_::import("os");

  py::dict config = make_default_configuration();
  m.attr("DEFAULT_LOGGING_CONFIGURATION") = config;
  py::object names = py::module_::import("logging").attr("getLevelNamesMapping")();
  m.attr("VALID_LOGGING_VERBOSITY_INPUTS") = py::set(names);

  py::object manager = make_logger_manager(m, config);
  m.attr("get_logger") = manager.attr("get_and_update_logger");
  make_ilogger(m, manager);
}
