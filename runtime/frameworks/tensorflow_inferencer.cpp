// The TensorFlow 2 back-end: TF2Inferencer loads a SavedModel directory, or a ".zip" / ".tar.gz"
// archive of one, reads input shapes and types from its "serving_default" signature and predicts by
// calling the loaded object with the inputs, or its "serving_default" signature where TensorFlow refuses
// to bind them to the object before anything runs, for more than their shapes (a Keras text model's call
// takes token ids, its signature text: both answer), and where the object cannot be called at all (a Keras 3
// model written with `model.export` or `tf.saved_model.save`). Each call is decided for itself.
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

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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

// The forms for which `function` (a function of the loaded object) was traced: the structured input
// signature, (positional, keyword), of each of its concrete functions; none where it has none.
py::list traced_forms(py::handle function) {
  py::list forms;
  py::object traced = ostrel::optional_attr(function, "concrete_functions"_id);
  if (!traced) return forms;
  for (py::handle concrete : traced) forms.append(concrete.attr("structured_input_signature"));
  return forms;
}

// The names of the tensors that `function` (a traced function of the loaded object) takes by position,
// in order, or an empty list when they are not all named.
py::list positional_names(py::object function) {
  py::list names;
  py::list forms = traced_forms(function);
  if (forms.empty()) return names;
  py::object args = forms[0][py::int_(0)];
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

// ---- what a call goes to --------------------------------------------------------------------------
//
// Each call is decided for itself. predict offers the caller's inputs to the loaded object itself, as
// TensorFlow binds them (by position or by name, nested structures included, an array converted to the
// element type its parameter takes). Where TensorFlow refuses to bind them to the object before anything
// runs (the TypeError or ValueError of its binding, which `get_concrete_function`, given the very inputs,
// raises again without running anything) for the kind of inputs they are, not for their shapes alone,
// they go to the "serving_default" signature if it takes them as they are: their names (or their number,
// named in input order) and their element types, its own binding then looking at their shapes. The
// refusal is for shapes alone where one of the forms the object's call was traced for takes the inputs
// with shapes left out: their structure, names or number, and element types. Where the refusal is for
// shapes alone, or the signature does not take the inputs, the object's refusal is raised: what calling
// the object alone raises. The object is not asked again for inputs that the signature answered before and
// that are the same in all that TensorFlow's binding looks at (see binding_key): they go to the
// signature at once, without the cost of a refused call.

// Inputs as a call passes them on: by position, or else by name.
struct CallerInputs {
  py::tuple positional;
  py::dict named;
};

// The caller's inputs: the values of `x` by position (one array counts as a list of one), or the mapping
// `x` or the keyword arguments by name. Values that convert to arrays become arrays here, not under
// TensorFlow's function lock inside the call.
CallerInputs caller_inputs(PyObject* x, const py::kwargs& keywords) {
  const py::tuple own = py::make_tuple(mod_attr("tf").attr("Tensor"), mod_attr("tf").attr("Variable"));
  const ostrel::InputsForm form = x == nullptr ? ostrel::InputsForm::kMapping : ostrel::inputs_form(x);
  if (form != ostrel::InputsForm::kMapping) {
    py::list values = ostrel::converted_values(ostrel::inputs_in_order(x, form, nullptr), own.ptr());
    return {py::tuple(values), py::dict()};
  }
  py::dict named = x == nullptr ? py::dict(keywords) : ostrel::inputs_by_name(x, form, nullptr);
  ostrel::convert_inputs(named.ptr(), own.ptr());
  return {py::tuple(), named};
}

// Calls `callee` with the inputs; a new reference, or null with the error set.
PyObject* call_with(PyObject* callee, const CallerInputs& inputs) {
  PyObject* named = PyDict_GET_SIZE(inputs.named.ptr()) ? inputs.named.ptr() : nullptr;
  return PyObject_Call(callee, inputs.positional.ptr(), named);
}

// What predict calls for a model. Made once per model, at its load (and again for a model put in its
// place).
struct CallPlan {
  py::object model;      // the loaded object
  py::object signature;  // its serving signature, or None
  // The signature's input names in input order (None where unknown): positional arrays for the
  // signature are named so.
  py::object inputs;
  // The object's `__call__.get_concrete_function`, or None (no signature to turn to, or a call that
  // cannot be asked): what asks TensorFlow to bind inputs to the object without running it.
  py::object binds;
  // The parameters under which TensorFlow binds inputs to the object's call (its `function_type`), or
  // None, and the forms for which the call was traced (see traced_forms).
  py::object call_type;
  py::list forms;
  py::dict served;  // the binding keys of inputs the signature answered after the object refused them
};

const CallPlan* plan_in(py::handle holder) {
  const auto* plan = static_cast<const CallPlan*>(PyCapsule_GetPointer(holder.ptr(), nullptr));
  if (plan == nullptr) throw py::error_already_set();
  return plan;
}

// The "serving_default" signature of a loaded object, or None.
py::object serving_signature(py::handle loaded) {
  py::object signatures = ostrel::optional_attr(loaded, "signatures"_id);
  if (!signatures || !signatures.contains("serving_default"_id)) return py::none();
  return signatures["serving_default"_id];
}

// The signature's input names in input order, as a tuple, or None where that order cannot be read.
py::object signature_input_order(py::object loaded, py::object signature) {
  try {
    return py::tuple(input_order(loaded, signature));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();  // positional arrays are not named
  }
}

// The object's `__call__.get_concrete_function`, or None where the object or its call has none.
py::object binding_of(py::handle loaded) {
  if (!PyCallable_Check(loaded.ptr())) return py::none();
  py::object call = ostrel::optional_attr(loaded, "__call__"_id);
  py::object binds = call ? ostrel::optional_attr(call, "get_concrete_function"_id) : py::object();
  return binds ? binds : py::none();
}

// What the plan reads of the object's call: its binding, its parameters and its traced forms. A call
// that shows no parameters or forms leaves every refusal to the signature.
void read_call(CallPlan& plan) {
  plan.binds = binding_of(plan.model);
  if (plan.binds.is_none()) return;
  py::object call = plan.model.attr("__call__"_id);
  py::object type = ostrel::optional_attr(call, "function_type"_id);
  if (!type || !py::hasattr(type, "bind")) return;
  plan.call_type = type;
  plan.forms = traced_forms(call);
}

// The call plan of `model` in the capsule that owns it, kept on the instance. A caller holds the capsule
// while it reads the plan.
py::object call_plan(PyObject* self, PyObject* model) {
  py::object cached = ostrel::optional_attr(self, "_call_target"_id);
  if (cached && PyCapsule_CheckExact(cached.ptr()) && plan_in(cached)->model.ptr() == model) return cached;
  auto plan = std::make_unique<CallPlan>();
  plan->model = py::reinterpret_borrow<py::object>(model);
  plan->signature = serving_signature(plan->model);
  plan->inputs = plan->binds = plan->call_type = py::none();
  if (!plan->signature.is_none()) {
    plan->inputs = signature_input_order(plan->model, plan->signature);
    read_call(*plan);
  }
  py::capsule holder = ostrel::owned_capsule(std::move(plan));
  if (PyObject_SetAttr(self, "_call_target"_id.ptr(), holder.ptr()) != 0) throw py::error_already_set();
  return holder;
}

// ---- binding keys ----

py::object binding_key(PyObject* value);

// A Python number, text or None: TensorFlow's binding takes it by its value.
bool is_python_value(PyObject* value) {
  return PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value) || PyUnicode_Check(value) ||
         PyBytes_Check(value) || value == Py_None;
}

// The key of a list, tuple or dict: its type and its items' keys (a dict's names beside them), or null
// where an item has none.
py::object items_key(PyObject* value) {
  if (Py_EnterRecursiveCall(" while reading the inputs") != 0) throw py::error_already_set();
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  py::list parts;
  parts.append(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value))));
  if (PyDict_Check(value)) {
    PyObject *name, *item;
    Py_ssize_t position = 0;
    while (PyDict_Next(value, &position, &name, &item)) {
      py::object key = is_python_value(name) ? binding_key(item) : py::object();
      if (!key) return py::object();
      parts.append(py::handle(name));
      parts.append(key);
    }
  } else {
    py::object items = ostrel::steal(PySequence_Fast(value, "inputs"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
      py::object key = binding_key(PySequence_Fast_ITEMS(items.ptr())[i]);
      if (!key) return py::object();
      parts.append(key);
    }
  }
  return ostrel::steal(PyList_AsTuple(parts.ptr()));
}

// What TensorFlow's binding looks at in `value`, as a hashable key, or null where that is not known: a
// NumPy array's or TensorFlow tensor's type, element type and shape; a Python value's type and value; a
// list's, tuple's or dict's type and items. Inputs of equal keys bind alike.
py::object binding_key(PyObject* value) {
  static py::object* ndarray = nullptr;
  ostrel::kept(ndarray, [] { return new py::object(py::module_::import("numpy").attr("ndarray"_id)); });
  py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  if (is_python_value(value)) return py::make_tuple(type, py::handle(value));
  if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value)) return items_key(value);
  const int tensor = Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(ndarray->ptr()))
                         ? 1
                         : PyObject_IsInstance(value, mod_attr("tf").attr("Tensor").ptr());
  if (tensor < 0) throw py::error_already_set();
  if (tensor == 0) return py::object();  // a variable, a composite tensor, anything else: never kept
  py::object shape = ostrel::steal(PyObject_GetAttr(value, "shape"_id.ptr()));
  return py::make_tuple(type, ostrel::steal(PyObject_GetAttr(value, "dtype"_id.ptr())),
                        ostrel::steal(PySequence_Tuple(shape.ptr())));
}

py::object binding_key(const CallerInputs& inputs) {
  return binding_key(PyTuple_GET_SIZE(inputs.positional.ptr()) ? inputs.positional.ptr()
                                                               : inputs.named.ptr());
}

// At most this many keys are kept per model, then they start afresh: inputs of ever new shapes do not
// grow them without end.
constexpr Py_ssize_t kMaxServedKeys = 256;

// Whether the signature answered inputs of the same binding key before.
bool served_before(const CallPlan& plan, const CallerInputs& inputs) {
  if (PyDict_GET_SIZE(plan.served.ptr()) == 0) return false;
  py::object key = binding_key(inputs);
  if (!key) return false;
  const int found = PyDict_Contains(plan.served.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void remember_served(const CallPlan& plan, const CallerInputs& inputs) {
  py::object key = binding_key(inputs);
  if (!key) return;
  if (PyDict_GET_SIZE(plan.served.ptr()) >= kMaxServedKeys) PyDict_Clear(plan.served.ptr());
  if (PyDict_SetItem(plan.served.ptr(), key.ptr(), Py_True) != 0) throw py::error_already_set();
}

// ---- the call ----

// The inputs for the signature, which takes them by name: as given where they are named (or their
// order is unknown), the positional values named in input order otherwise; nothing where their number is
// not the signature's.
std::optional<CallerInputs> for_signature(const CallPlan& plan, const CallerInputs& inputs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(inputs.positional.ptr());
  if (n == 0 || plan.inputs.is_none()) return inputs;
  PyObject* names = plan.inputs.ptr();
  if (n != PyTuple_GET_SIZE(names)) return std::nullopt;
  py::dict feed;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyDict_SetItem(feed.ptr(), PyTuple_GET_ITEM(names, i),
                       PyTuple_GET_ITEM(inputs.positional.ptr(), i)) != 0)
      throw py::error_already_set();
  return CallerInputs{py::tuple(), feed};
}

// A clear error for positional arrays that do not match the signature's inputs in number.
[[noreturn]] void refuse_input_count(Py_ssize_t given, PyObject* names) {
  PyErr_Format(PyExc_ValueError,
               "The model's \"serving_default\" signature takes %zd input(s) %R, in this order; got %zd array(s).",
               PyTuple_GET_SIZE(names), names, given);
  throw py::error_already_set();
}

// The signature's answer, for a model whose object cannot be called or for inputs it answered before.
py::object call_signature(const CallPlan& plan, const CallerInputs& inputs) {
  const std::optional<CallerInputs> feed = for_signature(plan, inputs);
  if (!feed) refuse_input_count(PyTuple_GET_SIZE(inputs.positional.ptr()), plan.inputs.ptr());
  return ostrel::steal(call_with(plan.signature.ptr(), *feed));
}

// Whether `value` is of the element type of the signature input `spec`, as far as it shows one: a NumPy
// array's or scalar's dtype, or a TensorFlow tensor's, is that type (text, bytes or objects for a string
// input). A value that shows none (a Python number or list) may be of any.
bool of_element_type(PyObject* value, py::handle spec) {
  py::object dtype;
  if (py::isinstance<py::array>(value)) {
    dtype = py::reinterpret_borrow<py::array>(value).dtype();
  } else if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value) || PyList_Check(value) ||
             PyTuple_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value)) {
    return true;
  } else {
    dtype = ostrel::optional_attr(value, "dtype"_id);
    if (!dtype) return true;
  }
  py::object wanted = spec.attr("dtype"_id);
  if (py::isinstance<py::dtype>(dtype)) {
    if (ostrel::is_tensorflow_string(wanted)) {
      const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
      return kind == 'S' || kind == 'U' || kind == 'O';
    }
    return dtype.equal(mod_attr("np").attr("dtype")(wanted.attr("as_numpy_dtype")));
  }
  if (!py::isinstance(dtype, mod_attr("tf").attr("dtypes").attr("DType"))) return true;
  return dtype.equal(wanted);
}

// Whether the signature takes the inputs by name `feed` as they are: each names one of its inputs and
// is of that input's element type.
bool signature_takes(const CallPlan& plan, const py::dict& feed) {
  py::dict specs = plan.signature.attr("structured_input_signature")[py::int_(1)];
  for (auto [name, value] : feed)
    if (!specs.contains(name) || !of_element_type(value.ptr(), specs[name])) return false;
  return true;
}

// Whether `error`, raised by calling the loaded object, is TensorFlow's refusal to bind the inputs to
// it, raised before anything ran: a TypeError or ValueError that asking the binding alone raises again.
bool refused_binding(const CallPlan& plan, const CallerInputs& inputs, const py::error_already_set& error) {
  if (plan.binds.is_none() || !(error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError)))
    return false;
  PyObject* bound = call_with(plan.binds.ptr(), inputs);
  if (bound != nullptr) {
    Py_DECREF(bound);
    return false;  // they bind: the error was raised while the object ran
  }
  const bool refused = PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();  // an interrupt, an exit
  PyErr_Clear();
  return refused;
}

// The inputs as TensorFlow's binding hands them to a traced form: (positional, keyword) as the call's
// parameters take them, defaults filled in; null where the parameters do not take them (other names, or
// another number).
py::object bound_inputs(const CallPlan& plan, const CallerInputs& inputs) {
  py::object bind = plan.call_type.attr("bind"_id);
  PyObject* bound = call_with(bind.ptr(), inputs);
  if (bound == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  py::object arguments = ostrel::steal(bound);
  arguments.attr("apply_defaults")();
  return py::make_tuple(arguments.attr("args"), arguments.attr("kwargs"));
}

// Whether the leaf `spec` of a traced form takes `value`, its shape left out: a tensor spec takes a value
// of its element type (see of_element_type), another type spec what it calls compatible, and a Python
// value an equal one (never an array or a tensor, which TensorFlow matches to it by identity alone).
bool leaf_takes(py::handle value, py::handle spec) {
  py::object tf = mod_attr("tf");
  if (py::isinstance(spec, tf.attr("TensorSpec"))) return of_element_type(value.ptr(), spec);
  if (py::isinstance(spec, tf.attr("TypeSpec"))) return truthy(spec.attr("is_compatible_with")(value));
  if (py::isinstance<py::array>(value) || py::isinstance(value, tf.attr("Tensor"))) return value.is(spec);
  const int equal = PyObject_RichCompareBool(value.ptr(), spec.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

// Whether the traced form takes the bound inputs with shapes left out: the same nesting of lists, tuples
// and dicts (their types and a dict's names included), each leaf taking its value.
bool form_takes(py::handle form, py::handle bound) {
  py::object nest = mod_attr("tf").attr("nest");
  try {
    nest.attr("assert_same_structure")(form, bound, py::arg("check_types") = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return false;
  }
  py::list specs = nest.attr("flatten")(form);
  py::list values = nest.attr("flatten")(bound);
  for (size_t i = 0; i < specs.size(); ++i)
    if (!leaf_takes(values[i], specs[i])) return false;
  return true;
}

// Whether the object refused to bind the inputs for their shapes alone: a form it was traced for takes
// their structure, names or number, and element types. Such a refusal is the object's answer.
bool refused_for_shapes(const CallPlan& plan, const CallerInputs& inputs) {
  if (plan.call_type.is_none()) return false;
  py::object bound = bound_inputs(plan, inputs);
  if (!bound) return false;
  for (py::handle form : plan.forms)
    if (form_takes(form, bound)) return true;
  return false;
}

// The signature's answer to inputs the object refused to bind, where it takes them as they are; the
// object's refusal where it does not (other names, number or element types, or its own binding refuses
// them).
py::object answer_refused(const CallPlan& plan, const CallerInputs& inputs,
                          const py::error_already_set& refused) {
  const std::optional<CallerInputs> feed = for_signature(plan, inputs);
  if (!feed || !signature_takes(plan, feed->named)) throw refused;
  PyObject* answer = call_with(plan.signature.ptr(), *feed);
  if (answer == nullptr) {
    // Bound, and failed while it ran: the signature's own error.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw py::error_already_set();
    PyErr_Clear();
    throw refused;
  }
  py::object prediction = ostrel::steal(answer);
  remember_served(plan, inputs);
  return prediction;
}

// The prediction for the inputs, from the object or its signature as told above.
py::object call_model(const CallPlan& plan, const CallerInputs& inputs) {
  if (plan.signature.is_none()) return ostrel::steal(call_with(plan.model.ptr(), inputs));
  if (!PyCallable_Check(plan.model.ptr())) return call_signature(plan, inputs);  // a Keras export
  if (served_before(plan, inputs)) return call_signature(plan, inputs);
  PyObject* answer = call_with(plan.model.ptr(), inputs);
  if (answer != nullptr) return ostrel::steal(answer);
  const py::error_already_set error;  // the object's own
  if (!refused_binding(plan, inputs, error) || refused_for_shapes(plan, inputs)) throw error;
  return answer_refused(plan, inputs, error);
}

// predict(self, x=None, **kwargs): the caller's inputs go to the loaded object, or to its serving
// signature where TensorFlow refuses to bind them to the object (see above).
py::object predict(py::object instance, py::object given, py::kwargs named_inputs) {
  PyObject* self = instance.ptr();
  const CallerInputs inputs = caller_inputs(given.is_none() ? nullptr : given.ptr(), named_inputs);
  py::object model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  const py::object holder = call_plan(self, model.ptr());  // held: another model may replace it meanwhile
  const ostrel::FrameworkGate::Call call(ostrel::runtimes::tensorflow, instance);
  return outputs_of(self, call_model(*plan_in(holder), inputs).ptr());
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
