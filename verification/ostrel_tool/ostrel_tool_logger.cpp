// The benchmark log (SUCCESS blocks, ERROR lines and ERROR blocks) and the results CSV.
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "bindings/open_file.hpp"
#include "bindings/paths.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "native/csv_table.hpp"
#include "process/gate.hpp"
#include "verification/ostrel_tool/tool_support.hpp"

namespace py = pybind11;

namespace {

const std::string kSuccessHeader = "--------------------- SUCCESS ---------------------\n\n";
const std::string kErrorHeader = "--------------------- ERROR ---------------------\n\n";
const std::string kClosing = std::string(51, '-') + "\n\n\n\n";

// Writes `text` to the log and flushes it: the one way every block and line reaches the log. The log is
// the readable account beside the results CSV, so a write it cannot take (a full disk, a file over the
// size limit, an I/O error) never stops the results: the first such error is kept in `_log_write_error`
// for the runner to report, and later writes try again. A pipe whose reader went away raises its
// BrokenPipeError: nobody reads the log any more, and the next process could not even open it.
void write(py::object self, const std::string& text) {
  try {
    py::object file = self.attr("logfile_fp");
    file.attr("write")(text);
    file.attr("flush")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) || e.matches(PyExc_BrokenPipeError)) throw;
    if (!self.attr("_log_write_error").is_none()) return;
    py::object error = e.value();
    error.attr("__traceback__") = py::none();  // kept for its text only: no frames held with it
    self.attr("_log_write_error") = error;
  }
}

// The log goes wherever a shell redirection or tee would send it: a file, /dev/null, a terminal, a
// pipe (/dev/stderr, /dev/fd/N, a process substitution) or a FIFO that has a reader. The open never
// blocks (a FIFO without a reader is an error at once), and another user's link, FIFO or socket in a
// shared temporary folder is refused, as for the CSV.
void init(py::object self, py::object logfile_path, py::object csvfile_path) {
  self.attr("log_path") = logfile_path;
  self.attr("logfile_fp") = ostrel::open_appending(logfile_path, ostrel_tool::kLogOpenFailure);
  self.attr("csv_path") = csvfile_path;
  self.attr("_error_buffer") = py::list();
  self.attr("_log_write_error") = py::none();
}

// Closing flushes what is left; a log whose reader has gone (a pipe, a FIFO) cannot take it, and the
// descriptor is let go all the same.
void del(py::object self) {
  if (!py::hasattr(self, "logfile_fp")) return;
  try {
    self.attr("logfile_fp").attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

void log_success_to_logfile(py::object self, py::object results) {
  std::string block = kSuccessHeader;
  for (py::handle pair : results.attr("items")()) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    std::string heading = ostrel::str(item[0]);
    if (heading.size() < 30) heading.resize(30, ' ');
    block += "--- " + heading + ostrel::str(item[1]) + "\n";
  }
  block += kClosing;
  write(self, block);
}

// A value's cell text: what pandas writes for it (none and NaN empty, numbers in their shortest form
// that reads back as the same number, whatever their type: a numpy float64 is a float subclass whose
// repr would be "np.float64(...)", and int subclasses may name themselves).
std::string cell_text(py::handle value) {
  PyObject* v = value.ptr();
  if (value.is_none()) return {};
  if (PyBool_Check(v)) return v == Py_True ? "True" : "False";
  if (PyFloat_Check(v)) {
    double d = PyFloat_AsDouble(v);
    if (d != d) return {};
    char* repr = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (repr == nullptr) throw py::error_already_set();
    std::string text(repr);
    PyMem_Free(repr);
    return text;
  }
  if (PyLong_Check(v)) {
    py::object digits = py::reinterpret_steal<py::object>(PyNumber_ToBase(v, 10));
    if (!digits) throw py::error_already_set();
    return ostrel::str(digits);
  }
  std::string text = ostrel::str(value);
  // Other numbers (numpy's float32, int64, bool_) write themselves in that form; their NaN is empty.
  if (text == "nan" && !PyUnicode_Check(v)) return {};
  return text;
}

// Adds the row to the CSV: appended in place while the headings stay the same, else the whole table
// is rewritten, streamed through a temporary file renamed over the old one, so a crash at any moment
// leaves the earlier rows intact. Earlier rows are kept cell for cell; writers sharing the file take
// turns; a link that another user put in a shared temporary folder is refused (PermissionError).
void log_results_to_csv(py::object self, py::object results) {
  py::object path = self.attr("csv_path");
  std::vector<std::pair<std::string, std::string>> row;
  for (py::handle pair : results.attr("items")()) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    row.emplace_back(ostrel::str(item[0]), cell_text(item[1]));
  }
  std::string target = ostrel::fs_encoded(path);
  std::string error;
  int code = 0;
  // Ctrl-C ends the wait for the lock: every signal that interrupts it runs the handlers at once.
  std::optional<py::error_already_set> interrupt;
  auto interrupted = [&interrupt] {
    const ostrel::GilBack gil;
    if (PyErr_CheckSignals() == 0) return false;
    interrupt.emplace();
    return true;
  };
  {
    const ostrel::NativeWork work;
    try {
      ostrel::native::append_csv_row_to_file(target, row, interrupted);
    } catch (const ostrel::native::LockInterrupted&) {
    } catch (const ostrel::native::CsvError& e) {
      error = "Cannot add a row to " + target + ": " + e.what();
    } catch (const std::system_error& e) {
      code = e.code().value();
      error = e.what();
    }
  }
  if (interrupt) throw std::move(*interrupt);
  if (error.empty()) return;
  if (code == 0) ostrel::raise(PyExc_ValueError, error);
  ostrel::raise_os_error(code, error);
}

// The row goes to the CSV first: whatever becomes of the log, the result is kept, and while the CSV
// takes its rows a SUCCESS block stands in the log only for a row the CSV holds. A CSV that refuses the
// row (a folder in its place, a malformed file it cannot rewrite) still lets the values reach the log:
// the SUCCESS block is written, and the CSV's error is raised after it, so the run fails and the log
// shows why below the block.
void log_benchmark_success(py::object self, py::object results) {
  try {
    self.attr("_ToolLogger__log_results_to_csv")(results);
  } catch (py::error_already_set& csv_error) {
    if (!csv_error.matches(PyExc_Exception)) throw;  // Ctrl-C while waiting for the lock: stop here
    try {
      self.attr("_ToolLogger__log_success_to_logfile")(results);
    } catch (py::error_already_set& log_error) {
      // A log whose reader has gone ends the sweep; the CSV's error stays attached to it (the call
      // takes the reference).
      PyException_SetContext(log_error.value().ptr(), csv_error.value().inc_ref().ptr());
      throw;
    }
    throw;
  }
  self.attr("_ToolLogger__log_success_to_logfile")(results);
}

void add_error_to_logging_buffer(py::object self, py::object error_string) {
  // Flushed at once: it stands before anything the parent or the next child appends, however this process ends.
  write(self, "\nERROR: " + ostrel_tool::display_text(error_string) + "\n");
  self.attr("_error_buffer").attr("append")(error_string);
}

void log_benchmark_error(py::object self, py::object spawn_result) {
  std::string block = kErrorHeader;
  for (auto message : self.attr("_error_buffer"))
    block += "Encountered Error: \n" + ostrel_tool::display_text(message) + "\n";
  block += "\nSTDOUT: \n" + ostrel_tool::display_text(spawn_result.attr("stdout")) + "\n\n";
  block += "STDERR: \n" + ostrel_tool::display_text(spawn_result.attr("stderr")) + "\n\n";
  block += kClosing;
  write(self, block);
}

py::object results_dataframe(py::object self) {
  py::object path = self.attr("csv_path");
  if (!py::bool_(py::module_::import("os.path").attr("exists")(path))) return py::none();
  return ostrel_tool::tool_dependency("pandas").attr("read_csv")(path, py::arg("dtype") = ostrel_tool::text_columns());
}

}  // namespace

MODTREE_MODULE("ostrel_tool.ostrel_tool_logger", m) {
  m.attr("os") = py::module_::import("os");
  modtree::ClassBuilder(m, "ToolLogger")
      .def("__init__", &init, py::arg("self"), py::arg("logfile_path"), py::arg("csvfile_path"))
      .def("__del__", &del, py::arg("self"))
      .def("log_benchmark_success", &log_benchmark_success, py::arg("self"), py::arg("results"))
      .def("add_error_to_logging_buffer", &add_error_to_logging_buffer, py::arg("self"),
           py::arg("error_string"))
      .def("log_benchmark_error", &log_benchmark_error, py::arg("self"), py::arg("spawn_result"))
      .def("results_dataframe", &results_dataframe, py::arg("self"))
      .def("__log_success_to_logfile", &log_success_to_logfile, py::arg("self"), py::arg("benchmark_results"))
      .def("__log_results_to_csv", &log_results_to_csv, py::arg("self"), py::arg("benchmark_results"))
      .build();
}
