// The TensorFlow 2 back-end: TF2Inferencer loads a SavedModel directory, or a ".zip" / ".tar.gz"
// archive of one, reads input shapes and types from its "serving_default" signature and predicts by
// calling the loaded object with the inputs, or its "serving_default" signature where TensorFlow refuses
// to bind them to the object before anything runs (a Keras text model's call takes token ids, its
// signature text: both answer), and where the object cannot be called at all (a Keras 3 model written
// with `model.export` or `tf.saved_model.save`). The choice is made once per form of input.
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

// ---- what a call goes to --------------------------------------------------------------------------
//
// predict offers the caller's inputs to the loaded object itself, as TensorFlow binds them (by position
// or by name, nested structures included, an array converted to the element type its parameter takes).
// Where TensorFlow refuses to bind them to the object, before anything runs, they go to the
// "serving_default" signature: TensorFlow's `get_concrete_function`, given the very inputs, binds them
// and finds or traces the function they would call without running it, and raises the TypeError
// (binding) or ValueError (no function of a restored call takes them) that the call would raise. Where
// the signature refuses them too (a concrete function's call raises TypeError or ValueError for inputs
// it cannot bind, before it runs), the object's own refusal is raised: what calling the object alone
// raises. The choice is made once per form of input, at its first call, and kept with the model.

// The form of one value, as far as TensorFlow's binding tells values apart: a NumPy array by its
// element type number (the width of a text type aside), a list, tuple or dict by its type and the forms
// of its items (and keys), a value with a hashable `dtype` (a TensorFlow tensor) by its type and dtype,
// anything else (a Python number, text) by its type.
py::object form_of(PyObject* value) {
  static py::object* ndarray = nullptr;
  ostrel::kept(ndarray, [] { return new py::object(py::module_::import("numpy").attr("ndarray"_id)); });
  if (Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(ndarray->ptr())))
    return py::int_(py::reinterpret_borrow<py::array>(value).dtype().num());
  py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  const bool sequence = PyList_Check(value) || PyTuple_Check(value);
  if (sequence || PyDict_Check(value)) {
    if (Py_EnterRecursiveCall(" while reading the form of the inputs") != 0) throw py::error_already_set();
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::list parts;
    parts.append(type);
    if (sequence) {
      py::object items = ostrel::steal(PySequence_Fast(value, "inputs"));
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        parts.append(form_of(PySequence_Fast_ITEMS(items.ptr())[i]));
    } else {
      PyObject *key, *item;
      Py_ssize_t position = 0;
      while (PyDict_Next(value, &position, &key, &item)) {
        parts.append(py::handle(key));
        parts.append(form_of(item));
      }
    }
    return ostrel::steal(PyList_AsTuple(parts.ptr()));
  }
  if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value) || PyUnicode_Check(value) ||
      PyBytes_Check(value) || value == Py_None)
    return py::reinterpret_borrow<py::object>(type);
  py::object dtype = ostrel::optional_attr(value, "dtype"_id);
  if (!dtype) return py::reinterpret_borrow<py::object>(type);
  if (PyObject_Hash(dtype.ptr()) == -1) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an unhashable dtype: the type alone
    return py::reinterpret_borrow<py::object>(type);
  }
  return py::make_tuple(type, dtype);
}

// The form of inputs by position (a tuple of the values' forms) or by name (names and forms in turn).
py::object inputs_form_of(PyObject* positional, PyObject* named) {
  if (positional != nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(positional);
    py::object form = ostrel::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(form.ptr(), i, form_of(PyTuple_GET_ITEM(positional, i)).release().ptr());
    return form;
  }
  py::object form = ostrel::steal(PyTuple_New(2 * PyDict_GET_SIZE(named)));
  PyObject *key, *value;
  Py_ssize_t position = 0, i = 0;
  while (PyDict_Next(named, &position, &key, &value)) {
    PyTuple_SET_ITEM(form.ptr(), i++, Py_NewRef(key));
    PyTuple_SET_ITEM(form.ptr(), i++, form_of(value).release().ptr());
  }
  return form;
}

// What predict calls for a model: the loaded object, or its serving signature where TensorFlow refuses
// to bind the inputs to the object. Made once per model, at its load (and again for a model put in its
// place); the choice for each form of input is kept as it is made.
struct CallPlan {
  py::object model;      // the loaded object
  py::object signature;  // its serving signature, or None
  // The signature's input names in input order (None where unknown): positional arrays for the
  // signature are named so.
  py::object inputs;
  // The object's `__call__.get_concrete_function`, or None (no signature to turn to, or a call that
  // cannot be asked): what asks TensorFlow to bind inputs to the object without running it.
  py::object binds;
  py::object parameters;  // the names of the object's call parameters (a set; empty where unknown)
  py::dict by_position;  // form of positional inputs -> True for the signature, False for the object
  py::dict by_name;      // form of named inputs -> the same
};

const CallPlan* plan_in(py::handle holder) {
  const auto* plan = static_cast<const CallPlan*>(PyCapsule_GetPointer(holder.ptr(), nullptr));
  if (plan == nullptr) throw py::error_already_set();
  return plan;
}

// The call plan of `model` in the capsule that owns it, kept on the instance. A caller holds the capsule
// while it reads the plan.
py::object call_plan(PyObject* self, PyObject* model) {
  py::object cached = ostrel::optional_attr(self, "_call_target"_id);
  if (cached && PyCapsule_CheckExact(cached.ptr()) && plan_in(cached)->model.ptr() == model) return cached;
  auto plan = std::make_unique<CallPlan>();
  py::object loaded = py::reinterpret_borrow<py::object>(model);
  plan->model = loaded;
  plan->signature = plan->inputs = plan->binds = py::none();
  plan->parameters = py::set();
  py::object signatures = ostrel::optional_attr(loaded, "signatures"_id);
  if (signatures && signatures.contains("serving_default"_id)) {
    py::object signature = signatures["serving_default"_id];
    plan->signature = signature;
    try {
      plan->inputs = py::tuple(input_order(loaded, signature));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // no input order known: positional arrays are not named
    }
    if (PyCallable_Check(model)) {
      py::object call = ostrel::optional_attr(loaded, "__call__"_id);
      py::object binds = call ? ostrel::optional_attr(call, "get_concrete_function"_id) : py::object();
      if (binds) plan->binds = binds;
      try {
        if (binds) plan->parameters = py::set(call.attr("function_type").attr("parameters"));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // names unknown: none is the call's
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

// Calls `callee` with the inputs; a new reference, or null with the error set.
PyObject* call_with(PyObject* callee, PyObject* positional, PyObject* named) {
  return PyObject_Call(callee, positional, PyDict_GET_SIZE(named) ? named : nullptr);
}

// The inputs for the signature, which takes them by name: `named` as given, or the positional values
// named in input order (passed as they are where that order is unknown).
struct SignatureInputs {
  py::tuple positional;
  py::dict named;
};
SignatureInputs for_signature(const CallPlan& plan, const py::tuple& positional, const py::dict& named) {
  const Py_ssize_t n = PyTuple_GET_SIZE(positional.ptr());
  if (n == 0 || plan.inputs.is_none()) return {positional, named};
  PyObject* names = plan.inputs.ptr();
  if (n != PyTuple_GET_SIZE(names)) refuse_input_count(n, names);
  py::dict feed;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyDict_SetItem(feed.ptr(), PyTuple_GET_ITEM(names, i), PyTuple_GET_ITEM(positional.ptr(), i)) != 0)
      throw py::error_already_set();
  return {py::tuple(), feed};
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

// A clear error for inputs by name of which one names neither a parameter of the object's call nor an
// input of the signature.
void refuse_unknown_names(const CallPlan& plan, const py::dict& named) {
  py::dict specs = plan.signature.attr("structured_input_signature")[py::int_(1)];
  for (auto [name, value] : named) {
    if (specs.contains(name) || plan.parameters.contains(name)) continue;
    py::object inputs = plan.inputs.is_none() ? ostrel::builtin("tuple")(ostrel::builtin("sorted")(specs))
                                               : plan.inputs;
    PyErr_Format(PyExc_KeyError, "The model has no input named %R; its inputs are %R.", name.ptr(), inputs.ptr());
    throw py::error_already_set();
  }
}

// predict(self, x=None, **kwargs): the values of `x` by position (one array counts as a list of one),
// or the mapping `x` or the keyword arguments by name, go to the loaded object, or to its serving
// signature where TensorFlow refuses to bind them to the object (see above).
py::object predict(py::object instance, py::object given, py::kwargs named_inputs) {
  PyObject* self = instance.ptr();
  PyObject* x = given.is_none() ? nullptr : given.ptr();
  ostrel::InputsForm form = ostrel::InputsForm::kMapping;
  if (x != nullptr) form = ostrel::inputs_form(x);
  py::object model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  const py::object holder = call_plan(self, model.ptr());  // held: another model may replace it meanwhile
  const CallPlan& plan = *plan_in(holder);
  // The caller's values, by position or by name, become arrays here, not under TensorFlow's function
  // lock inside the call.
  const py::tuple own = py::make_tuple(mod_attr("tf").attr("Tensor"), mod_attr("tf").attr("Variable"));
  const bool by_name = x == nullptr || form == ostrel::InputsForm::kMapping;
  py::dict kwargs = x == nullptr ? py::dict(named_inputs)
                    : by_name    ? ostrel::inputs_by_name(x, form, nullptr)
                                 : py::dict();
  ostrel::convert_inputs(kwargs.ptr(), own.ptr());
  py::tuple positional = by_name ? py::tuple() : py::tuple(ostrel::converted_values(
                                                     ostrel::inputs_in_order(x, form, nullptr), own.ptr()));
  const ostrel::FrameworkGate::Call call(ostrel::runtimes::tensorflow, instance);
  auto answer = [&](PyObject* callee, PyObject* args, PyObject* named) {
    return outputs_of(self, ostrel::steal(call_with(callee, args, named)).ptr());
  };
  auto answer_by_signature = [&] {
    const SignatureInputs inputs = for_signature(plan, positional, kwargs);
    return answer(plan.signature.ptr(), inputs.positional.ptr(), inputs.named.ptr());
  };
  if (plan.signature.is_none()) return answer(plan.model.ptr(), positional.ptr(), kwargs.ptr());
  if (!PyCallable_Check(plan.model.ptr())) return answer_by_signature();  // a Keras export: only the signature
  if (plan.binds.is_none()) return answer(plan.model.ptr(), positional.ptr(), kwargs.ptr());

  PyObject* choices = by_name ? plan.by_name.ptr() : plan.by_position.ptr();
  const py::object input_form = inputs_form_of(by_name ? nullptr : positional.ptr(), by_name ? kwargs.ptr() : nullptr);
  PyObject* chosen = PyDict_GetItemWithError(choices, input_form.ptr());  // borrowed
  if (chosen == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (chosen == Py_False) return answer(plan.model.ptr(), positional.ptr(), kwargs.ptr());
  if (chosen == Py_True) return answer_by_signature();

  // A form not met before: TensorFlow binds it to the object, or refuses to, without running anything.
  PyObject* bound = call_with(plan.binds.ptr(), positional.ptr(), kwargs.ptr());
  if (bound != nullptr) {
    Py_DECREF(bound);
    if (PyDict_SetItem(choices, input_form.ptr(), Py_False) != 0) throw py::error_already_set();
    return answer(plan.model.ptr(), positional.ptr(), kwargs.ptr());
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
    throw py::error_already_set();
  const py::error_already_set refused;  // the object's refusal, raised where the signature refuses too
  if (by_name) refuse_unknown_names(plan, kwargs);
  const SignatureInputs inputs = for_signature(plan, positional, kwargs);
  if (!signature_takes(plan, inputs.named)) {
    // Inputs the signature does not take as they are (other names, other element types) are the
    // object's, refused as it refuses them.
    if (PyDict_SetItem(choices, input_form.ptr(), Py_False) != 0) throw py::error_already_set();
    throw refused;
  }
  PyObject* prediction = call_with(plan.signature.ptr(), inputs.positional.ptr(), inputs.named.ptr());
  if (prediction == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      throw refused;
    }
    // Bound, and failed while it ran: the form is the signature's.
    py::error_already_set failed;
    if (PyDict_SetItem(choices, input_form.ptr(), Py_True) != 0) throw py::error_already_set();
    throw failed;
  }
  if (PyDict_SetItem(choices, input_form.ptr(), Py_True) != 0) {
    Py_DECREF(prediction);
    throw py::error_already_set();
  }
  return outputs_of(self, ostrel::steal(prediction).ptr());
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
