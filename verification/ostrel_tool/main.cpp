// Entry of the benchmark and regression tool: parses the command line and runs the chosen sub-command.
#include <string>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "verification/ostrel_tool/tool_support.hpp"

namespace py = pybind11;
using ostrel_tool::tool_import;

namespace {

// "benchmark" as the command line runs it: a log that cannot be opened is a mistake in the command line,
// and a log or standard error whose reader has gone (`-o >(head)`, `| head`) ends the sweep; either is
// one line and status 1, without a traceback. A sweep whose log could not take a write has reported
// that in its one line already and ends with status 1 and nothing more.
void benchmark(py::module_ m, py::object args) {
  try {
    m.attr("ToolBenchmarker")(args, m.attr("__file__")).attr("execute")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object error = e.value();
    py::object reason = error.attr("strerror");
    auto starts_with = [&reason](const char* prefix) {
      return py::isinstance<py::str>(reason) && py::bool_(reason.attr("startswith")(prefix));
    };
    std::string line;
    if (starts_with(ostrel_tool::kLogWriteFailure)) {
      ostrel::raise_from(ostrel::builtin("SystemExit")(1), error);
    } else if (e.matches(PyExc_BrokenPipeError)) {
      line = ostrel::str(error);
    } else if (starts_with(ostrel_tool::kLogOpenFailure)) {
      line = ostrel::str(reason);
    } else {
      throw;
    }
    ostrel::raise_from(ostrel::builtin("SystemExit")("ostrel-tool benchmark: " + line), error);
  }
}

void run(py::module_ m) {
  py::object ToolParser = m.attr("ToolParser");
  py::object args = ToolParser().attr("parsed_user_args")();
  py::object sub = args.attr("subcommand");
  if (sub.equal(ToolParser.attr("BENCHMARK_SUBCOMMAND"))) {
    benchmark(m, args);
  } else if (sub.equal(ToolParser.attr("REGRESSION_SUBCOMMAND"))) {
    m.attr("ToolRegressor")(args).attr("execute")();
  } else if (sub.equal(ToolParser.attr("PLOTTING_SUBCOMMAND"))) {
    m.attr("ToolPlotter")(args).attr("execute")();
  } else if (sub.equal(ToolParser.attr("SLACK_SUBCOMMAND"))) {
    m.attr("ToolSlacker")(args).attr("execute")();
  }
}

}  // namespace

MODTREE_MODULE("ostrel_tool.main", m) {
  m.attr("ToolRegressor") = tool_import("ostrel_tool_regressor", "ToolRegressor");
  m.attr("ToolParser") = tool_import("ostrel_tool_parser", "ToolParser");
  m.attr("ToolBenchmarker") = tool_import("ostrel_tool_benchmarker", "ToolBenchmarker");
  m.attr("ToolPlotter") = tool_import("ostrel_tool_plotter", "ToolPlotter");
  m.attr("ToolSlacker") = tool_import("ostrel_tool_slacker", "ToolSlacker");
  // Looked up at call time: run as a program, `m` is __main__ and only lives while it runs.
  std::string name = ostrel_tool::tool_module("main");
  auto entry = [name]() { run(py::reinterpret_borrow<py::module_>(py::module_::import(name.c_str()))); };
  modtree::def(m, "main", entry, "Entry of the benchmark and regression tool.");
  if (modtree::running_as_main(m)) run(m);
}
