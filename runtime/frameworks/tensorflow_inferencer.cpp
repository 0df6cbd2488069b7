// The TensorFlow 2 back-end: TF2Inferencer loads a SavedModel directory, or a ".zip" / ".tar.gz"
// archive of one, reads input shapes and types from its "serving_default" signature and predicts by
// calling the loaded object where the inputs fit its own call, and its "serving_default" signature where
// they fit that signature (a Keras text model's call takes token ids, its signature text: both answer).
// Both forms are described once, at the load; each call is matched against them by the number, names
// and element types of its inputs. Inputs that fit neither go where the load chose: the signature for
// an object that cannot be called (a Keras 3 model written with `model.export` or
// `tf.saved_model.save`) or whose call has no function for the signature's inputs, else the object.
// allow_tf_memory_growth is shared with the Keras back-end.
//
// Inputs have one order everywhere: the order in which the loaded object takes them by position
// (its traced call, or the "serve" endpoint of a Keras export), else the signature's own order (sorted
// by name). Dimensions, types, dummy inputs and positional predict all follow it.
//
// An archive is unpacked through FilesDataInterface into a folder of its own; that folder belongs to
// the inferencer and is removed when the inferencer is disposed of, when its construction fails, or at
// the latest when the interpreter exits (by the last step of the framework gate's exit, once the loads
// in flight have ended; it runs before signal handling ends, so a Ctrl-C during a long exit cannot leave
// it). A SavedModel folder holding a FIFO, a device or a socket is refused before TensorFlow opens
// anything in it.
//
// TF2Inferencer is a real Python subclass of BaseInferencer whose members are C++ functions; TensorFlow
// is called through its Python API. Module attributes are read at each use, so tests may replace them.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/logging.hpp"
#include "bindings/names.hpp"
#include "bindings/signals.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "runtime/backend_support.hpp"
#include "runtime/checkpoint_files.hpp"
#include "runtime/keyword_calls.hpp"
#include "runtime/load_errors.hpp"

namespace py = pybind11;
using namespace ostrel::literals;
using ostrel::raise;
using ostrel::truthy;

namespace {

constexpr const char* kFile = "ostrel/frameworks/tensorflow_inferencer.py";
constexpr const char* kNoSignature =
    "Failed to get the input signature of the saved model - please specify a \"serving_default\" key during "
    "export. https://www.tensorflow.org/guide/saved_model#specifying_signatures_during_export";
constexpr const char* kMemoryGrowthDoc = "Set tensorflow to not use all the GPU memory.";

ostrel::ModuleAttributes mod_attr;  // this module

void log(py::handle self, int level, const std::string& message) {
  ostrel::log(self.attr("_logger"), level, message, kFile);
}

// ---- memory growth --------------------------------------------------------------------------------

// Devices already initialised make TensorFlow refuse the setting with a RuntimeError; like a
// ValueError it only costs the accuracy of the memory figures, so both are reported and tolerated.
void allow_tf_memory_growth(py::object logger) {
  try {
    py::object config = mod_attr("tf").attr("config");
    py::object set_growth = config.attr("experimental").attr("set_memory_growth");
    for (py::handle device : config.attr("list_physical_devices")("GPU")) set_growth(device, true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
    std::string message = "Unable to set device to allow memory grow (this could effect memory analysis): " +
                          ostrel::str(e.value());
    if (py::hasattr(logger, "makeRecord"))
      ostrel::log(logger, ostrel::kWarning, message, kFile);
    else
      logger.attr("warning")(message);
  }
}

// ---- loading --------------------------------------------------------------------------------------

py::object call_plan(PyObject* self, PyObject* model);

// The extraction folders of the inferencers alive (as the system names them), removed at exit when
// still there. The removal at exit is native: no Python code runs, so a pending Ctrl-C cannot cut it
// short. A forked child leaves its parent's folders alone, at exit and when it disposes of an inherited
// model.
struct LiveFolders {
  std::mutex mutex;
  std::set<std::string> folders;
  unsigned owner = 0;  // the process whose inferencers the folders belong to, by its count of forks
};
LiveFolders& live_folders() {
  static auto* live = new LiveFolders();  // process lifetime: used at exit
  return *live;
}

void remove_live_folders_at_exit() {
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(live_folders().mutex);
    if (live_folders().owner != ostrel::FrameworkGate::forks()) return;
    folders.swap(live_folders().folders);
  }
  const ostrel::NativeWork work;
  for (const std::string& folder : folders) {
    try {
      ostrel::native::remove_tree(folder);
    } catch (const std::exception&) {  // what could not be removed stays; the exit goes on
    }
  }
}

void keep_until_exit(py::handle folder) {
  const std::string name = ostrel::fs_encoded(folder);
  std::lock_guard<std::mutex> lock(live_folders().mutex);
  // A forked child's own list.
  if (live_folders().owner != ostrel::FrameworkGate::forks()) live_folders().folders.clear();
  live_folders().owner = ostrel::FrameworkGate::forks();
  live_folders().folders.insert(name);
}

void remove_extraction_folder(py::object self) {
  if (!py::hasattr(self, "_extracted_checkpoint_dir")) return;
  py::object folder = self.attr("_extracted_checkpoint_dir");
  if (folder.is_none()) return;
  self.attr("_extracted_checkpoint_dir") = py::none();
  {
    std::lock_guard<std::mutex> lock(live_folders().mutex);
    // A forked child: the folder is its parent's.
    if (live_folders().owner != ostrel::FrameworkGate::forks()) return;
  }
  ostrel::remove_folder_to_the_end(
      folder, [&] { mod_attr("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true); });
  std::lock_guard<std::mutex> lock(live_folders().mutex);
  live_folders().folders.erase(ostrel::fs_encoded(folder));
}

// The output names of the serving signature in its own output order, or None (no such signature, or
// an output that is not a mapping of named tensors). The signature flattens its outputs in the order of
// their sorted names (the order of `signature.outputs`); the mapping it reports has no fixed order.
py::object output_keys(py::object self) {
  py::object signatures = self.attr("model").attr("signatures");
  if (!signatures.contains("serving_default")) return py::none();
  py::object outputs = signatures[py::str("serving_default")].attr("structured_outputs");
  if (!py::isinstance<py::dict>(outputs)) return py::none();
  return py::tuple(ostrel::builtin("sorted")(outputs));
}

// An OSError while TensorFlow reads the folder is a bad archive; anything the rows do not take keeps
// the caught text.
ostrel::LoadErrorTable load_errors() {
  auto rules = ostrel::tensorflow_load_rules(mod_attr("tf"), "Tensorflow raised an error while loading th model: ",
                                             "Tensorflow received an invalid value/argument while loading th model: ");
  rules.insert(rules.begin(), {ostrel::classes({PyExc_OSError}), "BadSavedModelZipError",
                               "Failed to load saved model from provided zip file.", /*with_text=*/false});
  return {mod_attr.module(), std::move(rules), ostrel::OtherLoadErrors::kFailedToLoadCheckpoint};
}

void load_model(py::object self) {
  mod_attr("allow_tf_memory_growth")(self.attr("_logger"));
  py::object path = mod_attr("os").attr("path");
  py::object name = ostrel::fs_path(self.attr("_checkpoint_file"));
  if (truthy(path.attr("isfile")(name))) {
    py::object folder = mod_attr("FilesDataInterface")
                            .attr("extract_and_ensure_folder_structure")(py::arg("source_path") = name);
    self.attr("_extracted_checkpoint_dir") = folder;
    keep_until_exit(folder);
    self.attr("_checkpoint_file") = folder;
    name = ostrel::fs_path(folder);
  }
  if (!truthy(path.attr("isdir")(name)))
    raise(mod_attr("BadSavedModelZipError"), "Failed to load the saved model. The path doesn't exist.");
  // TensorFlow takes UTF-8 text paths only: a folder whose name is not UTF-8 is read through a link to it.
  ostrel::Utf8Name folder(name);
  ostrel::refuse_non_regular_tree(folder.text());  // saved_model.pb as a FIFO would block
  ostrel::translating_load_errors(
      [&] { self.attr("model") = mod_attr("tf").attr("saved_model").attr("load")(folder.text()); }, load_errors);
  folder.keep_open_on(self, "_checkpoint_folder_link");  // the model reads its assets through it
  self.attr("_output_keys") = output_keys(self);
  call_plan(self.ptr(), self.attr("model").ptr());
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object logging_verbosity) {
  self.attr("model") = py::none();
  self.attr("_extracted_checkpoint_dir") = py::none();
  self.attr("_output_keys") = py::none();
  // A SIGTERM while an archive is unpacked and loaded ends the load like Ctrl-C, so the folder goes.
  const ostrel::TerminationAsInterrupt termination;
  try {
    ostrel::init_base(mod_attr("TF2Inferencer"), self, checkpoint_file, inference_hardware, input_dims,
                      static_batch_size, logging_verbosity);
    termination.check();
  } catch (py::error_already_set& e) {
    try {
      remove_extraction_folder(self);
    } catch (py::error_already_set&) {  // the construction error is the one to report
    }
    throw;
  }
}

// ---- signature ------------------------------------------------------------------------------------

py::object default_signature(py::object self) {
  py::object signatures = self.attr("model").attr("signatures");
  if (!signatures.contains("serving_default")) raise(mod_attr("ModelFrameworkRuntimeError"), kNoSignature);
  return signatures[py::str("serving_default")];
}

// An input whose number of dimensions is unknown gives no shape to build arrays for. A scalar input
// (no dimensions) is kept: its shape is () in the dimensions and in the dummy inputs.
bool should_ignore_input_tensor(py::object input_tensor) {
  return input_tensor.attr("shape").attr("dims").is_none();
}

// The names under which the serving signature takes its inputs, in the signature's own order: the
// signature flattens its keyword inputs in the sorted order of their names, and `inputs` lists them so,
// followed by captured resources.
py::list signature_names(py::object signature) {
  py::object keywords = signature.attr("structured_input_signature")[py::int_(1)];
  return ostrel::builtin("sorted")(keywords);
}

// The names of the tensors that `function` (a traced function of the loaded object) takes by position,
// in order, or an empty list when they are not all named.
py::list positional_names(py::object function) {
  py::list names;
  if (!py::hasattr(function, "concrete_functions")) return names;
  py::list traced(function.attr("concrete_functions"));
  if (traced.empty()) return names;
  py::object args = traced[0].attr("structured_input_signature")[py::int_(0)];
  py::object spec_type = mod_attr("tf").attr("TensorSpec");
  for (py::handle spec : mod_attr("tf").attr("nest").attr("flatten")(args)) {
    if (!py::isinstance(spec, spec_type) || spec.attr("name").is_none()) return py::list();
    names.append(spec.attr("name"));
  }
  return names;
}

// The serving signature's input names in the order the loaded object takes its inputs by position:
// the order of its traced call when it is callable, of a Keras export's "serve" endpoint when it is
// not, provided that order names exactly the signature's inputs; the signature's own order otherwise.
py::list input_order(py::object model, py::object signature) {
  py::list names = signature_names(signature);
  try {
    py::object function = py::none();
    if (PyCallable_Check(model.ptr()))
      function = model.attr("__call__");
    else if (py::hasattr(model, "serve"))
      function = model.attr("serve");
    if (function.is_none()) return names;
    py::list call = positional_names(function);
    py::set wanted(names);
    py::set given(call);
    if (call.size() == names.size() && given.size() == names.size() && wanted.equal(given)) return call;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an object without a readable call keeps the signature order
  }
  return names;
}

// The serving signature's input tensors in input order. The tensors after the named inputs are the
// model's captured variables, which no caller gives: they are left out.
py::list ordered_inputs(py::object self) {
  py::object signature = self.attr("_TF2Inferencer__get_default_input_signature")();
  py::list tensors(signature.attr("inputs"));
  py::list names = signature_names(signature);
  if (tensors.size() < names.size()) return tensors;
  py::dict by_name;
  for (size_t i = 0; i < names.size(); ++i) by_name[names[i]] = tensors[i];
  py::list out;
  for (py::handle name : input_order(self.attr("model"), signature)) out.append(by_name[name]);
  return out;
}

py::list dimensions_with_batch(py::object self) {
  py::object ignore = self.attr("_should_ignore_input_tensor");
  py::list shapes;
  for (py::handle tensor : ordered_inputs(self)) {
    if (truthy(ignore(tensor))) continue;
    shapes.append(py::tuple(tensor.attr("shape")));
  }
  return shapes;
}

// Each usable input's shape without the axis that takes its batch (the whole shape of an input that
// takes none, a scalar's among them).
py::object fetch_model_input_dimensions(py::object self) {
  return self.attr("_without_batch_axes")(self.attr("_get_dimensions_from_graph_with_bs")());
}

// The usable inputs as the signature declares them: name and full shape, None for a dynamic size.
py::list declared_inputs(py::object self) {
  py::object ignore = self.attr("_should_ignore_input_tensor");
  py::list out;
  for (py::handle tensor : ordered_inputs(self)) {
    if (truthy(ignore(tensor))) continue;
    std::string name = py::str(tensor.attr("name"));
    std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) name.erase(colon);  // "x:0" is the tensor "x"
    out.append(py::make_tuple(py::str(name), py::tuple(tensor.attr("shape"))));
  }
  return out;
}

// The NumPy element type of a TensorFlow dtype. A string tensor holds byte strings, which TensorFlow gives
// as NumPy objects; it is reported as NumPy's byte-string type (as the TFLite interpreter reports its
// string tensors), so the inputs generated for it are text: random values cast to it read b"0.4685...".
py::object numpy_element_type(py::handle dtype) {
  if (ostrel::is_tensorflow_string(dtype)) return mod_attr("np").attr("bytes_");
  return dtype.attr("as_numpy_dtype");
}

py::list fetch_model_input_dtype(py::object self) {
  py::object ignore = self.attr("_should_ignore_input_tensor");
  py::list types;
  for (py::handle tensor : ordered_inputs(self)) {
    if (truthy(ignore(tensor))) {
      log(self, ostrel::kWarning,
          "Input " + ostrel::str(tensor.attr("name")) + " with shape " + ostrel::str(tensor.attr("shape")) +
              " is invalid. Ignoring.");
      continue;
    }
    types.append(numpy_element_type(tensor.attr("dtype")));
  }
  return types;
}

py::object fetch_model_batch_size(py::object self) {
  py::list shapes;  // scalar inputs have no batch axis
  for (py::handle shape : self.attr("_get_dimensions_from_graph_with_bs")())
    if (py::len(shape) > 0) shapes.append(shape);
  if (shapes.empty()) return py::none();  // no usable input: nothing fixes the batch
  py::object batch = self.attr("_is_batch_size_static")(shapes);
  return truthy(batch) ? batch : py::object(py::none());
}

// ---- prediction -----------------------------------------------------------------------------------

// One array per output: a single tensor gives one; a sequence gives its items in order; a mapping
// gives its values in the serving signature's output order (its own order where that is unknown).
py::object outputs_of(PyObject* self, PyObject* prediction) {
  py::object out = ostrel::steal(PyList_New(0));
  auto append = [&](PyObject* tensor) {
    py::object array = ostrel::steal(PyObject_CallMethodNoArgs(tensor, "numpy"_id.ptr()));
    if (PyList_Append(out.ptr(), array.ptr()) != 0) throw py::error_already_set();
  };
  if (PyDict_Check(prediction)) {
    py::object keys = ostrel::steal(PyObject_GetAttr(self, "_output_keys"_id.ptr()));
    bool ordered = keys.ptr() != Py_None && PyTuple_GET_SIZE(keys.ptr()) == PyDict_GET_SIZE(prediction);
    if (ordered) {
      for (Py_ssize_t i = 0; ordered && i < PyTuple_GET_SIZE(keys.ptr()); ++i)
        ordered = PyDict_Contains(prediction, PyTuple_GET_ITEM(keys.ptr(), i)) == 1;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (ordered) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.ptr()); ++i)
        append(PyDict_GetItem(prediction, PyTuple_GET_ITEM(keys.ptr(), i)));
    } else {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(prediction, &pos, &key, &value)) append(value);
    }
  } else if (PyList_Check(prediction) || PyTuple_Check(prediction)) {
    py::object items = ostrel::steal(PySequence_Fast(prediction, "outputs"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
      append(PySequence_Fast_ITEMS(items.ptr())[i]);
  } else {
    append(prediction);
  }
  return out;
}

// True when the loaded object's own call has a function for the inputs its serving signature describes,
// in input order. TensorFlow's own matching is asked for the signature's input specs, without running
// anything: a call traced for other inputs (a Keras text model's call takes token ids while its serving
// signature takes text) refuses them with the ValueError or TypeError a call with such inputs would raise.
// A call that cannot be asked (no traced function) answers for itself.
bool call_takes_signature_inputs(py::object model, py::object signature, py::handle order) {
  py::object call = model.attr("__call__"_id);
  if (!py::hasattr(call, "get_concrete_function")) return true;
  py::dict specs = signature.attr("structured_input_signature")[py::int_(1)];
  py::list args;
  for (py::handle name : order) args.append(specs[name]);
  try {
    call.attr("get_concrete_function")(*args);
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

// The element type one input takes, in the forms a caller's value shows it: TensorFlow's dtype (of a
// TensorFlow tensor), NumPy's (of an array or a NumPy scalar), or text (a string input takes NumPy byte
// strings, text and objects alike, as TensorFlow converts them).
struct ElementType {
  py::object tensorflow;
  py::object numpy;  // None for a string input
  bool text = false;
};

// One way of feeding the model: the names it takes its inputs under, in the order it takes them by
// position, and the element type of each.
struct InputForm {
  py::tuple names;
  std::vector<ElementType> types;
};

ElementType element_type_of(py::handle spec) {
  ElementType type{spec.attr("dtype"), py::none(), false};
  type.text = ostrel::is_tensorflow_string(type.tensorflow);
  if (!type.text) type.numpy = mod_attr("np").attr("dtype")(type.tensorflow.attr("as_numpy_dtype"));
  return type;
}

// The forms the loaded object's own call takes: one per function traced for it, each its tensor
// parameters by name, in order. None when they cannot all be told: the object is not callable, its call
// keeps no traced functions, or one of them takes a nested structure, another kind of tensor, keywords
// alone or a Python value before a tensor. Python values after the tensors (a `training=False`) are left
// to their defaults, as predict never gives them.
std::optional<std::vector<InputForm>> call_forms(py::handle model) {
  if (!PyCallable_Check(model.ptr())) return std::nullopt;
  py::object call = ostrel::optional_attr(model, "__call__"_id);
  py::object traced = call ? ostrel::optional_attr(call, "concrete_functions"_id) : py::object();
  if (!traced) return std::nullopt;
  py::object tf = mod_attr("tf");
  py::object tensor_spec = tf.attr("TensorSpec"), type_spec = tf.attr("TypeSpec");
  py::object is_nested = tf.attr("nest").attr("is_nested");
  std::vector<InputForm> forms;
  for (py::handle function : traced) {
    py::tuple signature = function.attr("structured_input_signature");
    py::tuple args = signature[0];
    py::list parameters(function.attr("function_type").attr("parameters").attr("values")());
    if (py::len(signature[1]) != 0 || parameters.size() != args.size()) return std::nullopt;
    InputForm form;
    py::list names;
    bool values_only = false;  // past the tensors: Python values alone
    for (size_t i = 0; i < args.size(); ++i) {
      py::handle arg = args[i];
      if (py::isinstance(arg, tensor_spec)) {
        const int kind = py::int_(parameters[i].attr("kind"));  // 0 and 1: it may be given by position
        if (values_only || kind > 1) return std::nullopt;
        names.append(parameters[i].attr("name"));
        form.types.push_back(element_type_of(arg));
      } else if (py::isinstance(arg, type_spec) || truthy(is_nested(arg))) {
        return std::nullopt;
      } else {
        values_only = true;
      }
    }
    form.names = py::tuple(names);
    forms.push_back(std::move(form));
  }
  if (forms.empty()) return std::nullopt;
  return forms;
}

// The form the serving signature takes: its input names in input order, by name only.
InputForm signature_form(py::handle signature, const py::object& order) {
  py::dict specs = signature.attr("structured_input_signature")[py::int_(1)];
  InputForm form{py::tuple(order), {}};
  for (py::handle name : form.names) form.types.push_back(element_type_of(specs[name]));
  return form;
}

// How well inputs fit a form: not in number or names, in number and names but not in element types,
// or wholly.
enum class Fit { kNone, kPartly, kWholly };

// Whether `value` may be of the element type `type`. A value that shows no element type (a Python number
// or list, which TensorFlow converts to what the input takes) may be of any; `dtype_class` is
// TensorFlow's DType.
bool may_be_of(PyObject* value, const ElementType& type, PyObject* dtype_class) {
  py::object dtype;
  if (py::isinstance<py::array>(value)) {
    dtype = py::reinterpret_borrow<py::array>(value).dtype();
  } else if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value) || PyList_Check(value) ||
             PyTuple_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
    return true;  // asked without a lookup that fails
  } else {
    dtype = ostrel::optional_attr(value, "dtype"_id);
    if (!dtype) return true;
  }
  if (py::isinstance<py::dtype>(dtype)) {
    if (type.text) {
      const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
      return kind == 'S' || kind == 'U' || kind == 'O';
    }
    const int same = PyObject_RichCompareBool(dtype.ptr(), type.numpy.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
  }
  const int tensorflow = PyObject_IsInstance(dtype.ptr(), dtype_class);
  if (tensorflow < 0) throw py::error_already_set();
  if (tensorflow == 0) return true;
  const int same = PyObject_RichCompareBool(dtype.ptr(), type.tensorflow.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

// How the values `positional` (a tuple), or else the values by name `named` (a dict), fit `form`.
Fit fit(const InputForm& form, PyObject* positional, PyObject* named, PyObject* dtype_class) {
  const Py_ssize_t count = PyTuple_GET_SIZE(form.names.ptr());
  const Py_ssize_t given = positional != nullptr ? PyTuple_GET_SIZE(positional) : PyDict_GET_SIZE(named);
  if (given != count) return Fit::kNone;
  bool typed = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = positional != nullptr ? PyTuple_GET_ITEM(positional, i)
                                            : PyDict_GetItemWithError(named, PyTuple_GET_ITEM(form.names.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return Fit::kNone;
    }
    typed = typed && may_be_of(value, form.types[i], dtype_class);
  }
  return typed ? Fit::kWholly : Fit::kPartly;
}

// What predict calls for a model, told from the inputs of each call: the loaded object itself where the
// inputs fit its own call, its "serving_default" signature where they fit that signature, judged by
// their number, names and element types against both forms, described once, at the load.
struct CallPlan {
  py::object model;      // the loaded object described
  py::object signature;  // its serving signature, or None
  // Where the inputs settle nothing (they fit neither form, or the call's forms are unknown): the
  // signature when the object cannot be called or has no function for the inputs the signature
  // describes, else the object.
  bool signature_by_default = false;
  // The signature's input names in input order (None without a signature): positional arrays for the
  // signature are named so, and a mapping given as `x` for the object is passed so by position.
  py::object inputs;
  std::optional<std::vector<InputForm>> calls;  // the object's own call
  std::optional<InputForm> served;              // the signature's
  py::object dtype_class;                       // TensorFlow's DType

  enum class Target { kObject, kObjectByFit, kSignature };

  Target target(PyObject* positional, PyObject* named) const {
    const Target fallback = signature_by_default ? Target::kSignature : Target::kObject;
    if (!calls) return fallback;
    Fit call = Fit::kNone;
    for (const InputForm& form : *calls) call = std::max(call, fit(form, positional, named, dtype_class.ptr()));
    const Fit serve = served ? fit(*served, positional, named, dtype_class.ptr()) : Fit::kNone;
    if (call == Fit::kNone && serve == Fit::kNone) return fallback;
    return call >= serve ? Target::kObjectByFit : Target::kSignature;  // the object's own call comes first
  }
};

const CallPlan* plan_in(py::handle holder) {
  const auto* plan = static_cast<const CallPlan*>(PyCapsule_GetPointer(holder.ptr(), nullptr));
  if (plan == nullptr) throw py::error_already_set();
  return plan;
}

// The call plan of `model` in the capsule that owns it, made once per model, at its load (and again
// for a model put in its place), and kept on the instance. A caller holds the capsule while it reads
// the plan.
py::object call_plan(PyObject* self, PyObject* model) {
  py::object cached = ostrel::optional_attr(self, "_call_target"_id);
  if (cached && PyCapsule_CheckExact(cached.ptr()) && plan_in(cached)->model.ptr() == model) return cached;
  auto plan = std::make_unique<CallPlan>();
  py::object loaded = py::reinterpret_borrow<py::object>(model);
  plan->model = loaded;
  plan->signature = plan->inputs = py::none();
  if (py::hasattr(loaded, "signatures"_id)) {
    py::object signatures = loaded.attr("signatures"_id);
    if (signatures.contains("serving_default"_id)) {
      py::object signature = signatures["serving_default"_id];
      plan->signature = signature;
      if (!PyCallable_Check(model)) {
        plan->inputs = py::tuple(input_order(loaded, signature));
        plan->signature_by_default = true;
      } else {
        try {
          plan->inputs = py::tuple(input_order(loaded, signature));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;  // no input order known: a mapping goes by name
        }
        plan->signature_by_default =
            !plan->inputs.is_none() && !call_takes_signature_inputs(loaded, signature, plan->inputs);
      }
      if (!plan->inputs.is_none()) {
        try {
          plan->dtype_class = mod_attr("tf").attr("dtypes").attr("DType");
          plan->served = signature_form(signature, plan->inputs);
          plan->calls = call_forms(loaded);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;  // forms that cannot be told: the inputs settle nothing
          plan->served.reset();
          plan->calls.reset();
        }
      }
    }
  }
  py::capsule holder = ostrel::owned_capsule(std::move(plan));
  if (PyObject_SetAttr(self, "_call_target"_id.ptr(), holder.ptr()) != 0) throw py::error_already_set();
  return holder;
}

// A clear error for positional arrays that do not match the signature's inputs in number.
[[noreturn]] void refuse_input_count(Py_ssize_t given, PyObject* names) {
  PyErr_Format(PyExc_ValueError,
               "The model's \"serving_default\" signature takes %zd input(s) %R, in this order; got %zd array(s).",
               PyTuple_GET_SIZE(names), names, given);
  throw py::error_already_set();
}

// predict(self, x=None, **kwargs): the values of `x` by position (one array counts as a list of one),
// or the mapping `x` or the keyword arguments by name, go to the loaded object where they fit its own
// call, and to its serving signature where they fit that signature (positional arrays named in input
// order); where they fit neither, to the target the model's load chose (see CallPlan).
py::object predict(py::object instance, py::object given, py::kwargs named_inputs) {
  PyObject* self = instance.ptr();
  PyObject* x = given.is_none() ? nullptr : given.ptr();
  ostrel::InputsForm form = ostrel::InputsForm::kMapping;
  if (x != nullptr) form = ostrel::inputs_form(x);
  py::object model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  const py::object holder = call_plan(self, model.ptr());  // held: another model may replace it meanwhile
  const CallPlan& plan = *plan_in(holder);
  // The caller's values, by position or by name, become arrays here, not under TensorFlow's function
  // lock inside the call; their element types are read from the arrays.
  const py::tuple own = py::make_tuple(mod_attr("tf").attr("Tensor"), mod_attr("tf").attr("Variable"));
  const bool by_name = x == nullptr || form == ostrel::InputsForm::kMapping;
  py::dict kwargs = x == nullptr ? py::dict(named_inputs)
                    : by_name    ? ostrel::inputs_by_name(x, form, nullptr)
                                 : py::dict();
  ostrel::convert_inputs(kwargs.ptr(), own.ptr());
  py::tuple positional = by_name ? py::tuple() : py::tuple(ostrel::converted_values(
                                                     ostrel::inputs_in_order(x, form, nullptr), own.ptr()));
  const CallPlan::Target target = plan.target(by_name ? nullptr : positional.ptr(), by_name ? kwargs.ptr() : nullptr);
  PyObject* callee = target == CallPlan::Target::kSignature ? plan.signature.ptr() : plan.model.ptr();
  if (target == CallPlan::Target::kSignature && !by_name) {
    PyObject* names = plan.inputs.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(positional.ptr());
    if (n != PyTuple_GET_SIZE(names)) refuse_input_count(n, names);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(names, i), PyTuple_GET_ITEM(positional.ptr(), i)) != 0)
        throw py::error_already_set();
    positional = py::tuple();
  } else if (target == CallPlan::Target::kObject && x != nullptr && by_name && !plan.inputs.is_none()) {
    // A mapping that fits no form the call is known to take goes to the object by position, in input order.
    positional = ostrel::inputs_in_order(kwargs.ptr(), ostrel::InputsForm::kMapping, plan.inputs.ptr());
    kwargs = py::dict();
  }
  const ostrel::FrameworkGate::Call call(ostrel::runtimes::tensorflow, instance);
  py::object prediction = ostrel::steal(
      PyObject_Call(callee, positional.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
  return outputs_of(self, prediction.ptr());
}

}  // namespace

MODTREE_MODULE("frameworks.tensorflow_inferencer", m) {
  mod_attr.bind(m);
  using modtree::import_from;
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");  // also serves disposals at interpreter exit
  m.attr("typing") = py::module_::import("typing");
  m.attr("np") = py::module_::import("numpy");
  m.attr("tf") = ostrel::import_tensorflow();
  ostrel::runtimes::tensorflow.at_exit = &remove_live_folders_at_exit;
  m.attr("InferenceHardware") = import_from("ostrel", "InferenceHardware");
  m.attr("FilesDataInterface") =
      import_from("ostrel.common.data_interface.files_data_interface", "FilesDataInterface");
  for (const char* name : {"BadSavedModelZipError", "ModelFrameworkRuntimeError", "ModelValueError",
                           "FailedToLoadCheckpointError"})
    m.attr(name) = import_from("ostrel.common.exceptions", name);
  m.attr("BaseInferencer") = import_from("ostrel.frameworks.base_inferencer", "BaseInferencer");
  m.attr("FrameworkType") = import_from("ostrel.common.enums.framework_type", "FrameworkType");

  modtree::def(m, "allow_tf_memory_growth", &allow_tf_memory_growth, py::arg("logger"),
               py::doc(kMemoryGrowthDoc));

  modtree::ClassBuilder cls(m, "TF2Inferencer");
  cls.base(m.attr("BaseInferencer"));
  ostrel::def_checkpoint_init(cls, &init);
  cls.def(
      "_assert_loaded_successfully",
      [](py::object self) {
        ostrel::ComponentCheck{self}(self.attr("model"),
                                                  "The tensorflow model did not load successfully.");
      },
      py::arg("self"));
  ostrel::def_load_model(cls, ostrel::runtimes::tensorflow, &load_model);
  cls.def("_get_dimensions_from_graph_with_bs", &dimensions_with_batch, py::arg("self"));
  cls.def("fetch_model_input_dimensions", &fetch_model_input_dimensions, py::arg("self"));
  cls.def("fetch_model_input_dtype", &fetch_model_input_dtype, py::arg("self"));
  cls.def_static("_should_ignore_input_tensor", &should_ignore_input_tensor, py::arg("input_tensor"));
  cls.def("fetch_model_batch_size", &fetch_model_batch_size, py::arg("self"));
  cls.def("_declared_inputs", &declared_inputs, py::arg("self"));
  cls.def("__get_default_input_signature", &default_signature, py::arg("self"));
  ostrel::def_predict(cls, &predict, ostrel::BothInputKinds::kValueError);
  cls.def(
      "_dispose_all_resources",
      [](py::object self) {
        ostrel::delete_instance_resources(self, {"model", "_call_target"});
        remove_extraction_folder(self);
      },
      py::arg("self"));
  cls.def_property("framework_type",
                   [](py::object) { return mod_attr("FrameworkType").attr("TENSORFLOW2"); });
  cls.def_property("framework_version",
                   [](py::object) { return mod_attr("tf").attr("version").attr("VERSION"); });
  cls.build();
}
