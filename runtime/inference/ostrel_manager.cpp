// The public entry: `load`, the `Ostrel` class behind it, the loaded-model handle and the
// package logger.
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/logging.hpp"
#include "bindings/names.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "process/gate.hpp"
#include "runtime/backend_support.hpp"
#include "runtime/checkpoint_files.hpp"
#include "runtime/common/logger_factory.hpp"
#include "runtime/enum_members.hpp"
#include "runtime/keyword_calls.hpp"

namespace py = pybind11;
using namespace ostrel::literals;
using ostrel::raise;

namespace {

// Bound to this module in the module body below. Every name the functions here look up with it
// must be assigned there first, so the binding and those assignments have to run before any call.
ostrel::ModuleAttributes mod_attr;  // this module
// The source path given with each log record this module writes.
constexpr const char* kFile = "ostrel/inference/ostrel_manager.py";

using ostrel::truthy;

// Imports os on the first call only. The lambda heap-allocates a module object that the static
// pointer holds for the rest of the process; it is never freed, so later calls skip the import.
const py::module_& os_module() {
  static py::module_* os = nullptr;  // process lifetime
  return ostrel::kept(os, [] { return new py::module_(py::module_::import("os")); });
}

// Python's private-name mangling turns `__inferencer` inside class LoadedModel into this attribute
// name. Every LoadedModel method reaches the back-end inferencer through the attribute that
// loaded_model_init sets.
py::object inferencer(py::handle self) { return self.attr("_LoadedModel__inferencer"_id); }

// ---- LoadedModel ----------------------------------------------------------------------------------

void loaded_model_init(py::object self, py::object inferencer_initializer) {
  try {
    // The initializer is the partial that load gets from create_inferencer_factory. Calling it
    // here imports and constructs the back-end, so a handle exists only once its inferencer does.
    self.attr("_LoadedModel__inferencer"_id) = inferencer_initializer();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass unchanged
    // One shape for every failure, a refusal in a forked child among them (its text names the way out).
    const std::string linesep = ostrel::str(os_module().attr("linesep"_id));
    // For example: "Failed to load the model with arguments: functools.partial(...)", then the
    // line separator, then "Caught Exception: <text of the error>". The original error stays
    // attached as the cause.
    const std::string message = "Failed to load the model with arguments: " +
                                ostrel::str(inferencer_initializer) + linesep + "Caught Exception: " +
                                ostrel::str(e.value());
    ostrel::raise_from(mod_attr("OstrelError"_id)(message), e.value());
  }
}

void open_in_netron(py::object self) {
  try {
    // The handler below covers every step of this block, not only this import.
    py::object netron = py::module_::import("netron");
    netron.attr("start"_id)(inferencer(self).attr("checkpoint_file"_id));
    // Blocks until the user answers the prompt, so the netron server stays up for that long and is
    // stopped afterwards.
    ostrel::builtin("input")("Click any key to stop netron...");
    netron.attr("stop"_id)();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::print("Netron package could not be found. You can install netron using:" +
              ostrel::str(py::module_::import("os").attr("linesep"_id)) + "python3 -m pip install netron");
  }
}

// Serves as both __str__ and __repr__. An ONNX handle reads, for example, "<OnnxInferencer from
// model.onnx>".
py::str loaded_model_text(py::object self) {
  py::object inf = inferencer(self);
  return py::str("<" + ostrel::str(py::type::of(inf).attr("__name__"_id)) + " from " +
                 ostrel::str(inf.attr("_checkpoint_file"_id)) + ">");
}

// predict and safe_predict(self, x=None, x_preprocess_function=None, x_postprocess_function=None,
// **kwargs): inferencer.<method>(x=x, **kwargs); the two function parameters are accepted and not used.
// Made over vectorcall (modtree::vectorcall_function): the call is handed on as it came, with no dict of
// keyword values built for it, since its cost adds to every predict.
template <const char* kMethod>
py::object forward_predict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The four positional slots (handle, x and the two functions) come first in args. The values of
  // the nkwnames keywords follow at args[nargs] onward.
  if (nargs != 4) raise(PyExc_TypeError, std::string(kMethod) + " takes the handle, x and the two functions");
  const py::object inf = inferencer(args[0]);
  const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // The handle's inferencer, then x, then the keyword values, as the inferencer's method takes them: x by
  // name first.
  std::vector<PyObject*> call(static_cast<size_t>(3 + named));
  // Slot 0 stays unset: the call below passes call.data() + 1 with PY_VECTORCALL_ARGUMENTS_OFFSET,
  // which lets the callee write into the slot before its arguments.
  call[1] = inf.ptr();
  call[2] = args[1];
  py::tuple names(1 + named);
  names[0] = "x"_id;
  // Example: predict(h, arr, None, None, batch=2) gives nargs 4 and kwnames ("batch",). That
  // builds call [-, inf, arr, 2] and names ("x", "batch"), so the result is inf.predict(x=arr,
  // batch=2).
  for (Py_ssize_t i = 0; i < named; ++i) {
    names[static_cast<size_t>(1 + i)] = PyTuple_GET_ITEM(kwnames, i);
    call[static_cast<size_t>(3 + i)] = args[nargs + i];
  }
  // One positional argument, the inferencer as the method's receiver. Everything after it goes by
  // name. The new reference returned is owned by the result object.
  return ostrel::steal(PyObject_VectorcallMethod(ostrel::interned(kMethod).ptr(), call.data() + 1,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// A string literal cannot be a template argument, so each method name gets a char array with
// static storage to instantiate forward_predict on.
constexpr char kPredict[] = "predict";
constexpr char kSafePredict[] = "safe_predict";

template <const char* kMethod>
void def_forward_predict(modtree::ClassBuilder& cls) {
  using modtree::Parameter;
  const py::none none;
  // The signature declares x and both functions with None defaults. The var-keyword entry collects
  // any other names, which reach forward_predict as kwnames.
  cls.def_vectorcall<&forward_predict<kMethod>>(kMethod,
                                                {{"self", Parameter::kPositional, {}},
                                                 {"x", Parameter::kPositional, none},
                                                 {"x_preprocess_function", Parameter::kPositional, none},
                                                 {"x_postprocess_function", Parameter::kPositional, none},
                                                 {"kwargs", Parameter::kVarKeyword, {}}});
}

// ---- Ostrel ---------------------------------------------------------------------------------------

py::list enum_values(py::handle enum_name) {
  // The members' values, listed in the error texts of verify_arguments.
  py::list values;
  for (py::handle member : mod_attr(enum_name)) values.append(member.attr("value"_id));
  return values;
}

bool equals_a_member(py::handle value, py::handle enum_name) {
  py::object members = mod_attr(enum_name);
  // A member, or a text (the members are text: it equals one exactly when it is one of their values).
  if (std::optional<py::object> member = ostrel::member_by_value(members, value)) return !member->is_none();
  // Reached only when member_by_value gives no answer. The value is then compared with each member
  // by ==.
  for (py::handle member : members)
    if (value.equal(member)) return true;
  return false;
}

// kNotAPath marks an argument that is not text, bytes or a path object; verify_arguments leaves
// that case to os.path.exists. kOther covers entries such as FIFOs, sockets and devices.
enum class PathEntry { kNotAPath, kMissing, kRegular, kFolder, kOther };

// What `path` names, as os.path.exists and a stat see it (links followed; a path holding a NUL byte
// names nothing).
PathEntry path_entry(py::handle path) {
  if (!ostrel::is_path_like(path)) return PathEntry::kNotAPath;
  struct stat st{};
  try {
    if (!ostrel::stat_path(path, st)) return PathEntry::kMissing;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return PathEntry::kMissing;  // not encodable: no such file
    throw;
  }
  // The stat follows links, so a link to a regular file counts as kRegular.
  return S_ISREG(st.st_mode) ? PathEntry::kRegular : S_ISDIR(st.st_mode) ? PathEntry::kFolder : PathEntry::kOther;
}

// The checks run in a fixed order and the first failure raises. Required values come first, then
// existence and kind of the path, framework, input dims, batch size, hardware, GPU availability
// and verbosity.
void verify_arguments(py::object framework_type, py::object inference_hardware, py::object model_path,
                      py::object input_dims, py::object static_batch_size, py::object logging_verbosity) {
  py::list falsy_names;
  // Both names are collected before raising, so one error reports both. Example: model_path "" and
  // framework_type None give "The following values are None: ['model_path', 'framework_type']".
  if (!truthy(model_path)) falsy_names.append("model_path");
  if (!truthy(framework_type)) falsy_names.append("framework_type");
  try {
    if (!falsy_names.empty())
      raise(mod_attr("EmptyInputValue"_id),
            "The following values are None: " + ostrel::str(falsy_names) + ". Please specify valid values.");
    // One stat answers both questions for a path given as text, bytes or a path object; anything else is
    // left to os.path.exists as given.
    const PathEntry entry = path_entry(model_path);
    // A stat that found nothing is final. A value that is not a path is only missing if
    // os.path.exists says so.
    if (entry == PathEntry::kMissing ||
        (entry == PathEntry::kNotAPath && !truthy(os_module().attr("path"_id).attr("exists"_id)(model_path))))
      raise(mod_attr("CheckpointFileDoesNotExistError"_id),
            "The model file does not exist at " + ostrel::text(model_path));
    // Only kOther and an existing non-path value reach here. The OSError that refuse_non_regular
    // raises becomes FailedToLoadCheckpointError, with the OSError kept as its cause.
    if (entry != PathEntry::kRegular && entry != PathEntry::kFolder) {
      try {
        ostrel::refuse_non_regular(model_path, /*directory_ok=*/true);  // a FIFO would block the load
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        ostrel::raise_from(mod_attr("FailedToLoadCheckpointError"_id)("The model at " + ostrel::text(model_path) +
                                                                   " is not a regular file or folder"),
                           e.value());
      }
    }
    // Either a FrameworkType member or a text equal to a member's value passes.
    if (truthy(framework_type) && !equals_a_member(framework_type, "FrameworkType"_id))
      raise(mod_attr("FrameworkNotSupportedError"_id), "The specified framework: '" +
                                                        ostrel::text(framework_type) +
                                                        "' is not supported. The supported frameworks are: " +
                                                        ostrel::str(enum_values("FrameworkType"_id)));
    // Example: None, (1, 3, 224, 224) and [1, 3, 224, 224] pass; () or an array of any length
    // fails.
    if (!input_dims.is_none() &&
        ((!py::isinstance<py::tuple>(input_dims) && !py::isinstance<py::list>(input_dims)) ||
         py::len(input_dims) == 0))
      raise(mod_attr("InvalidInputDimensions"_id),
            "The input dimensions should be either a tuple or None, received: " +
                ostrel::str(py::type::of(input_dims)));
    // Example: 4 passes; 0, -3 and 4.0 fail.
    if (!static_batch_size.is_none() &&
        (!PyLong_Check(static_batch_size.ptr()) || static_batch_size < py::int_(1)))
      raise(mod_attr("InvalidStaticBatchSize"_id),
            "The batch size of a model should be a positive number or None (for dynamic), received: " +
                ostrel::text(static_batch_size));
    // No None is allowed here, because load always fills in the hardware before calling this.
    if (!equals_a_member(inference_hardware, "InferenceHardware"_id))
      raise(mod_attr("InvalidInferenceHardware"_id), "Inference Hardware " + ostrel::text(inference_hardware) +
                                                      " is not supported. The supported hardware are " +
                                                      ostrel::str(enum_values("InferenceHardware"_id)));
    // A GPU request on a machine where the config probe found no GPU.
    if (inference_hardware.equal(mod_attr("InferenceHardware"_id).attr("GPU"_id)) &&
        !truthy(mod_attr("GPU_PRESENT"_id)))
      raise(mod_attr("InvalidInferenceHardware"_id),
            "Trying to initialize model for GPU execution, but GPU isn't available on this machine");
    py::object valid = mod_attr("VALID_LOGGING_VERBOSITY_INPUTS"_id);
    // None keeps the default level. Any other value must be a string that appears in
    // VALID_LOGGING_VERBOSITY_INPUTS.
    if (!logging_verbosity.is_none() &&
        !(py::isinstance<py::str>(logging_verbosity) && ostrel::contains(valid, logging_verbosity)))
      raise(mod_attr("InvalidLoggingLevel"_id),
            "Logging verbosity must be a string corresponding to standard logging levels from logging "
            "package: " +
                ostrel::str(valid));
  } catch (py::error_already_set& e) {
    // Only Exception-derived errors are logged. Every error, logged or not, is re-raised
    // unchanged.
    if (e.matches(PyExc_Exception))
      ostrel::log(mod_attr("ostrel_logger"_id), ostrel::kError,
                  "Failed to register the model: " + ostrel::str(e.value()), kFile);
    throw;
  }
}

// Resets the "Ostrel" logger's level. None restores the manager's default and returns None.
py::object update_logger_level(py::object logging_verbosity) {
  py::object LoggerManager = mod_attr("LoggerManager"_id);
  if (logging_verbosity.is_none()) {
    ostrel::update_logger(LoggerManager, "Ostrel"_id, LoggerManager.attr("DEFAULT_LOGGING_LEVEL"_id));
    return py::none();
  }
  // Given a registered level name, logging.getLevelName returns its number: "INFO" gives 20. load
  // passes that number to the back-end as its logging_verbosity.
  py::object level = mod_attr("logging"_id).attr("getLevelName"_id)(logging_verbosity);
  ostrel::update_logger(LoggerManager, "Ostrel"_id, level);
  return level;
}

py::object load(py::object model_path, py::object framework_type, py::object inference_hardware,
                py::object static_batch_size, py::object input_dims, py::object inference_dtype,
                py::object logging_verbosity, py::kwargs kwargs) {
  py::object FrameworkType = mod_attr("FrameworkType"_id);
  py::object InferenceHardware = mod_attr("InferenceHardware"_id);
  // A path given as bytes is a path, as os functions take it, never model content.
  if (PyBytes_Check(model_path.ptr())) model_path = ostrel::fs_path(model_path);
  // A path object is asked for its name once: detection, the checks and the back-end all take that name.
  const ostrel::ModelPathScope named(model_path);
  // Detection runs only when no framework is given. Its result then takes part in the same
  // verification as a given one.
  if (framework_type.is_none()) {
    py::print("Detecting framework...");
    py::object detected;
    try {
      detected = mod_attr("FrameworkDetector"_id).attr("detect_framework"_id)(model_path);
    } catch (const py::error_already_set& e) {
      // Only OSError is rewrapped. Any other failure of detection reaches the caller as it was
      // raised.
      if (!e.matches(PyExc_OSError)) throw;
      // The file exists but cannot be read: the detection error names the reason and keeps it as its cause.
      py::object error = mod_attr("ModelFrameworkDetectionError"_id)();
      // The default message of the detection error is kept and the read failure is appended to it,
      // so str(error) shows both.
      error.attr("args"_id) = py::make_tuple(py::str(error) + py::str(" The model file could not be read: ") +
                                          py::str(e.value()));
      ostrel::raise_from(error, e.value());
    }
    if (!truthy(detected))
      raise(mod_attr("ModelFrameworkDetectionError"_id));  // its constructor supplies the message
    framework_type = detected;
  }
  // Example: on a machine with a GPU, ONNX defaults to GPU and OPENVINO to CPU. Without a GPU,
  // every framework defaults to CPU.
  if (inference_hardware.is_none())
    inference_hardware =
        truthy(mod_attr("GPU_PRESENT"_id)) && !framework_type.equal(FrameworkType.attr("OPENVINO"_id))
            ? InferenceHardware.attr("GPU"_id)
            : InferenceHardware.attr("CPU"_id);
  py::object Ostrel = mod_attr("Ostrel"_id);
  // Verification comes before the logger update below, so an invalid verbosity raises before the
  // logger's level is changed.
  Ostrel.attr("_Ostrel__verify_arguments_for_model_loading"_id)(
      py::arg("model_path") = model_path, py::arg("framework_type") = framework_type,
      py::arg("inference_hardware") = inference_hardware, py::arg("static_batch_size") = static_batch_size,
      py::arg("input_dims") = input_dims, py::arg("logging_verbosity") = logging_verbosity);
  py::object level = Ostrel.attr("_update_ostrel_logger_and_get_logging_level_int"_id)(logging_verbosity);
  // Converted to the InferenceHardware member, so `.value` can be read when the log text is built.
  inference_hardware = ostrel::enum_member(InferenceHardware, inference_hardware);
  // "<path> to the <HARDWARE>", made only for a logger that takes the info records.
  auto where = [&] {
    return ostrel::text(model_path) + " to the " +
           py::str(inference_hardware.attr("value"_id)).attr("upper"_id)().cast<std::string>();
  };
  py::object logger = mod_attr("ostrel_logger"_id);
  // Checking the level first means the where() text is built only when info records are taken.
  if (ostrel::log_enabled(logger, ostrel::kInfo))
    ostrel::log_unchecked(logger, ostrel::kInfo, "Loading model " + where(), kFile);
  py::dict call = ostrel::keywords({{"framework"_id, framework_type},
                                    {"model_checkpoint_file_path"_id, model_path},
                                    {"logging_verbosity"_id, level},
                                    {"input_dims"_id, input_dims},
                                    {"static_batch_size"_id, static_batch_size},
                                    {"inference_hardware"_id, inference_hardware},
                                    {"inference_dtype"_id, inference_dtype}});
  // Returns a partial: nothing is imported or constructed yet.
  py::object deferred =
      ostrel::call_with(mod_attr("InferencerFactory"_id).attr("create_inferencer_factory"_id), call, kwargs);
  // Constructing the handle calls the partial. Back-end import and construction happen here, and
  // any failure surfaces as OstrelError before the success record is logged.
  py::object handle = mod_attr("LoadedModel"_id)(py::arg("inferencer_initializer") = deferred);
  if (ostrel::log_enabled(logger, ostrel::kInfo))
    ostrel::log_unchecked(logger, ostrel::kInfo, "Successfully loaded " + where() + ".", kFile);
  return handle;
}

}  // namespace

MODTREE_MODULE("inference.ostrel_manager", m) {
  // Must come first, since every mod_attr lookup goes through this module.
  mod_attr.bind(m);
  using modtree::import_from;
  m.attr("os"_id) = py::module_::import("os");
  m.attr("logging"_id) = py::module_::import("logging");
  m.attr("np"_id) = py::module_::import("numpy");
  // Importing the config module runs its hardware probe once per process. Later imports reuse the
  // module constants it published.
  m.attr("GPU_PRESENT"_id) = import_from("ostrel.inference.config", "GPU_PRESENT");
  m.attr("FrameworkType"_id) = import_from("ostrel.common.enums.framework_type", "FrameworkType");
  m.attr("InferenceHardware"_id) = import_from("ostrel.common.enums.inference_hardware", "InferenceHardware");
  // Each exception class becomes a module attribute so that mod_attr can find it by name.
  for (const char* name : {"OstrelError", "EmptyInputValue", "CheckpointFileDoesNotExistError",
                           "FrameworkNotSupportedError", "InvalidInputDimensions", "InvalidStaticBatchSize",
                           "InvalidInferenceHardware", "InvalidLoggingLevel", "ModelFrameworkDetectionError",
                           "FailedToLoadCheckpointError"})
    m.attr(name) = import_from("ostrel.common.exceptions", name);
  m.attr("LoggerManager"_id) = import_from("ostrel.common.logger_factory", "LoggerManager");
  m.attr("VALID_LOGGING_VERBOSITY_INPUTS"_id) =
      import_from("ostrel.common.logger_factory", "VALID_LOGGING_VERBOSITY_INPUTS");
  m.attr("FrameworkDetector"_id) = import_from("ostrel.common.framework_detection", "FrameworkDetector");
  m.attr("InferencerFactory"_id) = import_from("ostrel.inference.inferencer_factory", "InferencerFactory");
  py::object base = py::module_::import("ostrel.frameworks.base_inferencer");
  m.attr("BaseInferencer"_id) = base.attr("BaseInferencer"_id);
  // Read once at import; it becomes the default warmup_calls of benchmark below.
  m.attr("BENCHMARK_WARMUP_CALLS"_id) = base.attr("BENCHMARK_WARMUP_CALLS"_id);

  // Created at DEBUG. Each load then sets the level again through update_logger_level.
  m.attr("ostrel_logger"_id) =
      m.attr("LoggerManager"_id)
          .attr("get_and_update_logger"_id)(py::arg("logger_name") = "Ostrel",
                                         py::arg("log_level") = m.attr("logging"_id).attr("DEBUG"_id));

  py::none none;
  // Kept as a variable because def_forward_predict adds the two predict methods between the
  // chained definitions.
  modtree::ClassBuilder loaded(m, "LoadedModel");
  loaded.def("__init__", &loaded_model_init, py::arg("self"), py::arg("inferencer_initializer"))
      .def(
          "__call__",
          [](py::object self, py::object x, py::kwargs kwargs) {
            // Unlike the predict method, which passes x by name, calling the handle passes x to
            // the inferencer's predict positionally.
            return inferencer(self).attr("predict"_id)(x, **kwargs);
          },
          py::arg("self"), py::arg("x"))
      .def("open_in_netron", &open_in_netron, py::arg("self"))
      .def_property_rw(
          "static_batch_size", [](py::object self) { return inferencer(self).attr("static_batch_size"_id); },
          [](py::object self, py::object value) { inferencer(self).attr("static_batch_size"_id) = value; })
      .def_property_rw(
          "input_dims", [](py::object self) { return inferencer(self).attr("input_dims"_id); },
          [](py::object self, py::object value) { inferencer(self).attr("input_dims"_id) = value; })
      .def_property("example_inputs", [](py::object self) { return inferencer(self).attr("example_inputs"_id); })
      .def_property("legend", [](py::object self) { return inferencer(self).attr("legend"_id); });
  def_forward_predict<kPredict>(loaded);
  def_forward_predict<kSafePredict>(loaded);
  loaded
      .def(
          "benchmark",
          [](py::object self, py::object batch_size, py::object input_dims, py::object duration_sec,
             py::object repetitions, py::object warmup_calls, py::object include_io, py::object dtype,
             py::kwargs kwargs) {
            // The handle's input_dims parameter reaches the inferencer's benchmark under the
            // keyword input_dimensions.
            py::dict call = ostrel::keywords({{"batch_size", batch_size},
                                              {"repetitions", repetitions},
                                              {"duration_sec", duration_sec},
                                              {"input_dimensions", input_dims},
                                              {"warmup_calls", warmup_calls},
                                              {"include_io", include_io},
                                              {"dtype", dtype}});
            return ostrel::call_with(inferencer(self).attr("benchmark"_id), call, kwargs);
          },
          py::arg("self"), py::arg("batch_size"), py::arg("input_dims") = none,
          py::arg("duration_sec") = none, py::arg("repetitions") = none,
          py::arg("warmup_calls") = m.attr("BENCHMARK_WARMUP_CALLS"_id), py::arg("include_io") = true,
          py::arg("dtype") = none)
      .def(
          "get_layers_profile_dataframe",
          [](py::object self) { return inferencer(self).attr("get_layers_profile_dataframe"_id)(); },
          py::arg("self"))
      .def(
          "get_bottlenecks",
          [](py::object self, py::object num_layers) {
            return inferencer(self).attr("get_bottlenecks"_id)(py::arg("num_layers") = num_layers);
          },
          py::arg("self"), py::arg("num_layers"))
      .def("__str__", &loaded_model_text, py::arg("self"))
      .def("__repr__", &loaded_model_text, py::arg("self"))
      .build();

  modtree::ClassBuilder(m, "Ostrel")
      .def_static("__verify_arguments_for_model_loading", &verify_arguments, py::arg("framework_type"),
                  py::arg("inference_hardware"), py::arg("model_path"), py::arg("input_dims"),
                  py::arg("static_batch_size"), py::arg("logging_verbosity"))
      .def_static("load", &load, py::arg("model_path"), py::arg("framework_type") = none,
                  py::arg("inference_hardware") = none, py::arg("static_batch_size") = none,
                  py::arg("input_dims") = none, py::arg("inference_dtype") = none,
                  py::arg("logging_verbosity") = none)
      .def_static("_update_ostrel_logger_and_get_logging_level_int", &update_logger_level,
                  py::arg("logging_verbosity"))
      .build();
  // The module-level load and Ostrel.load are the same callable.
  m.attr("load"_id) = m.attr("Ostrel"_id).attr("load"_id);
}
