// The Keras back-end: KerasInferencer loads a model file with tf.keras.models.load_model (Keras 3
// through TensorFlow: ".keras" and ".h5" files), reads input shapes and types from the model's input
// tensors and predicts with the model's own one-batch prediction (`predict_on_batch`: the arrays of
// `predict`, without building its data pipeline and progress machinery at every call).
//
// The model is loaded for inference only (`compile=False`): a file saved by Keras 2 whose optimizer
// configuration Keras 3 no longer reads still loads. Shapes come from `model.inputs`, which every
// model form has (a Sequential model built by its first call, a model whose inputs are a mapping).
// A model whose inputs are a mapping takes positional arrays in the order of `model.inputs`, fed by
// their keys. Keras 3 gives shapes as tuples and element types as text; the element types are handed
// on as NumPy types, as TensorFlow's own dtypes give them. A single output is split into one array per
// sample; several outputs give one array each, a mapping of outputs its arrays in the mapping's order.
//
// KerasInferencer is a real Python subclass of BaseInferencer whose members are C++ functions.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/errors.hpp"
#include "bindings/logging.hpp"
#include "bindings/names.hpp"
#include "bindings/values.hpp"
#include "modtree/classes.hpp"
#include "modtree/modtree.hpp"
#include "runtime/backend_support.hpp"
#include "runtime/checkpoint_files.hpp"
#include "runtime/load_errors.hpp"

namespace py = pybind11;
using namespace ostrel::literals;
using ostrel::raise;
using ostrel::truthy;

namespace {

constexpr const char* kFile = "ostrel/frameworks/keras_inferencer.py";

ostrel::ModuleAttributes mod_attr;  // this module

// The keys of a model whose inputs are a mapping, in the order of `model.inputs`; None otherwise.
py::object input_keys(py::object model) {
  py::object input;
  try {
    input = model.attr("input"_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
  if (!py::isinstance<py::dict>(input)) return py::none();
  py::dict mapping = input;
  py::list keys;
  for (py::handle tensor : model.attr("inputs"_id))
    for (auto item : mapping)
      if (item.second.is(tensor)) keys.append(item.first);
  if (keys.size() != mapping.size()) return py::none();
  return py::tuple(keys);
}

// Anything the rows do not take (a missing or unreadable file among them) keeps the caught text.
ostrel::LoadErrorTable load_errors() {
  return {mod_attr.module(),
          ostrel::tensorflow_load_rules(mod_attr("tf"_id), "Keras ran into error while loading the model: ",
                                        "Keras raised an value error while loading the model: "),
          ostrel::OtherLoadErrors::kFailedToLoadCheckpoint};
}

// Keras cannot predict once its own exit handlers have run (optree's clears the registry of the
// structures its predict walks: a list is then one leaf).
constexpr const char* kKerasAfterItsExit =
    "Keras cannot predict any more: the interpreter is exiting and Keras's own exit handlers have run. An exit "
    "handler that predicts must be registered after the model is loaded, so that it runs before them.";
constexpr const char* kKerasLoadAfterItsExit =
    "Keras cannot load a model any more: the interpreter is exiting and Keras's own exit handlers have run.";

bool keras_torn_down() {
  py::list pair;
  pair.append(0);
  pair.append(0);
  return py::len(py::module_::import("optree").attr("tree_leaves"_id)(pair)) != 2;
}

void load_model(py::object self) {
  // A load begun after Keras's own exit handlers cannot succeed, and says so.
  if (ostrel::FrameworkGate::exit_begun(ostrel::runtimes::tensorflow) && keras_torn_down())
    raise(PyExc_RuntimeError, kKerasLoadAfterItsExit);
  ostrel::translating_load_errors(
      [&] {
        py::object allow_growth =
            modtree::import_from("ostrel.frameworks.tensorflow_inferencer", "allow_tf_memory_growth");
        allow_growth(self.attr("_logger"_id));
        // Keras takes text paths only; it opens a name that is not UTF-8 (surrogate escapes) through os
        // functions, which keep its bytes.
        const py::object name = ostrel::fs_path(self.attr("_checkpoint_file"_id));
        ostrel::refuse_non_regular_tree(name);
        self.attr("model"_id) = mod_attr("tf"_id).attr("keras"_id).attr("models"_id).attr("load_model"_id)(
            name, py::arg("compile") = false);
      },
      load_errors);
  py::object model = self.attr("model"_id);
  self.attr("_input_keys"_id) = truthy(model) ? input_keys(model) : py::none();
}

void init(py::object self, py::object checkpoint_file, py::object inference_hardware, py::object input_dims,
          py::object static_batch_size, py::object logging_verbosity) {
  self.attr("model"_id) = py::none();
  self.attr("_input_keys"_id) = py::none();
  ostrel::init_base(mod_attr("KerasInferencer"_id), self, checkpoint_file, inference_hardware, input_dims,
                    static_batch_size, logging_verbosity);
}

// The input shape with its batch axis; for a model of several inputs, a tuple of one shape per input in
// the order of `model.inputs`.
py::object dimensions_from_graph(py::object self) {
  py::object model = self.attr("model"_id);
  if (!truthy(model)) return py::none();
  try {
    py::list inputs(model.attr("inputs"_id));
    if (inputs.size() == 1) return inputs[0].attr("shape"_id);
    py::list shapes;
    for (py::handle tensor : inputs) shapes.append(py::tuple(tensor.attr("shape"_id)));
    return py::tuple(shapes);
  } catch (py::error_already_set& e) {
    // A ValueError, or a model that has never been built and so has no inputs.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    ostrel::log(self.attr("_logger"_id), ostrel::kWarning,
                "Unable to get dimensions from graph: " + ostrel::str(e.value()), kFile);
    return py::none();
  }
}

// Each input's shape with its first axis dynamic: a Keras model takes any batch on the first axis of
// every input, whatever size its inputs were built with. An empty list when the shapes are unknown.
py::list batched_shapes(py::object self) {
  py::list shapes;
  py::object dims = self.attr("_get_dimensions_from_graph"_id)();
  if (dims.is_none()) return shapes;
  const size_t n = py::len(self.attr("model"_id).attr("inputs"_id));
  for (size_t i = 0; i < n; ++i) {
    py::list sizes(n == 1 ? dims : py::object(dims[py::int_(i)]));
    if (!sizes.empty()) sizes[0] = py::none();
    shapes.append(py::tuple(sizes));
  }
  return shapes;
}

py::object fetch_model_input_dimensions(py::object self) {
  py::list shapes = batched_shapes(self);
  if (shapes.empty()) return py::none();
  return self.attr("_without_batch_axes"_id)(shapes);
}

// The inputs as the model declares them: name and full shape, the batch axis first and dynamic.
py::object declared_inputs(py::object self) {
  py::list shapes = batched_shapes(self);
  if (shapes.empty()) return py::none();
  py::list inputs(self.attr("model"_id).attr("inputs"_id));
  py::list out;
  for (size_t i = 0; i < inputs.size(); ++i) out.append(py::make_tuple(inputs[i].attr("name"_id), shapes[i]));
  return out;
}

py::object fetch_model_input_dtype(py::object self) {
  py::object model = self.attr("model"_id);
  if (!truthy(model)) return py::none();
  py::object np_dtype = mod_attr("np"_id).attr("dtype"_id);
  py::list types;
  for (py::handle tensor : model.attr("inputs"_id)) {
    py::object dtype = tensor.attr("dtype"_id);
    // A string input takes byte strings, reported as NumPy's byte-string type as the TensorFlow back-end
    // reports them (NumPy knows no type named "string", and TensorFlow's own type is "object").
    if (ostrel::is_tensorflow_string(dtype))
      types.append(mod_attr("np"_id).attr("bytes_"_id));
    else if (py::hasattr(dtype, "as_numpy_dtype"_id))
      types.append(dtype.attr("as_numpy_dtype"_id));
    else
      types.append(np_dtype(dtype).attr("type"_id));  // Keras 3: the type's name, e.g. "float32"
  }
  return types;
}

py::object fetch_model_batch_size(py::object self) {
  py::object batch = self.attr("_is_batch_size_static"_id)(self.attr("_get_dimensions_from_graph"_id)());
  return truthy(batch) ? batch : py::object(py::none());
}

// ---- prediction -----------------------------------------------------------------------------------

// For a model of one input, a list of one array (as the benchmark passes its batch) or a mapping of the
// input's name to one array: Keras 3 takes either but warns at every call that the structure differs
// from the model's, so the array goes alone. Anything else goes as given.
// A model that cannot tell its inputs yet (a Sequential model not built) takes `x` as given.
py::object single_input(py::handle model, py::handle x) {
  const py::object given = py::reinterpret_borrow<py::object>(x);
  bool sequence = (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) && PySequence_Fast_GET_SIZE(x.ptr()) == 1;
  bool mapping = PyDict_Check(x.ptr()) && PyDict_GET_SIZE(x.ptr()) == 1;
  if (!sequence && !mapping) return given;
  py::object inputs, name;
  try {
    inputs = model.attr("inputs"_id);
    if (!PyList_Check(inputs.ptr()) || PyList_GET_SIZE(inputs.ptr()) != 1) return given;
    if (sequence) return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(x.ptr(), 0));
    name = py::handle(PyList_GET_ITEM(inputs.ptr(), 0)).attr("name"_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return given;
  }
  PyObject* value = PyDict_GetItemWithError(x.ptr(), name.ptr());  // borrowed
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value != nullptr ? py::reinterpret_borrow<py::object>(value) : given;
}

// For a model whose inputs are a mapping: an array, or a list of one array per input in the order of
// `model.inputs`, becomes the mapping of the model's keys; anything else is returned as given.
py::object keyed_input(PyObject* keys, PyObject* x) {
  Py_ssize_t n = PyTuple_GET_SIZE(keys);
  bool sequence = (PyList_Check(x) || PyTuple_Check(x)) && PySequence_Fast_GET_SIZE(x) == n;
  bool single = n == 1 && !PyDict_Check(x) && !PyList_Check(x) && !PyTuple_Check(x);
  if (!sequence && !single) return py::reinterpret_borrow<py::object>(x);
  py::object mapping = ostrel::steal(PyDict_New());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyDict_SetItem(mapping.ptr(), PyTuple_GET_ITEM(keys, i), single ? x : PySequence_Fast_GET_ITEM(x, i)) != 0)
      throw py::error_already_set();
  return mapping;
}

// `feed` with the caller's objects made arrays (converted_input), the caller's own containers untouched.
py::object converted_feed(PyObject* feed) {
  const py::tuple own =
      py::make_tuple(mod_attr("tf"_id).attr("Tensor"_id), mod_attr("tf"_id).attr("Variable"_id));
  if (PyDict_Check(feed)) {
    py::object copy = ostrel::steal(PyDict_Copy(feed));
    ostrel::convert_inputs(copy.ptr(), own.ptr());
    return copy;
  }
  if (PyList_CheckExact(feed)) return ostrel::converted_values(feed, own.ptr());
  return ostrel::converted_input(feed, own.ptr());
}

// `model.predict_on_batch(x)` as a list: a single output splits into one array per sample, several
// outputs give one array each, a mapping of outputs gives its arrays in its order.
py::object run_predict(PyObject* self, PyObject* x) {
  py::object model = ostrel::steal(PyObject_GetAttr(self, "model"_id.ptr()));
  py::object keys = ostrel::steal(PyObject_GetAttr(self, "_input_keys"_id.ptr()));
  py::object feed = PyTuple_Check(keys.ptr()) ? keyed_input(keys.ptr(), x) : single_input(model, x);
  feed = converted_feed(feed.ptr());
  PyObject* answer;
  {
    const ostrel::FrameworkGate::Call call(ostrel::runtimes::tensorflow, self);
    PyObject* call_args[3] = {nullptr, model.ptr(), feed.ptr()};
    answer = PyObject_VectorcallMethod("predict_on_batch"_id.ptr(), call_args + 1,
                                       2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  if (answer == nullptr && ostrel::FrameworkGate::exit_begun(ostrel::runtimes::tensorflow) &&
      PyErr_ExceptionMatches(PyExc_Exception)) {
    py::error_already_set failure;
    bool torn_down = true;  // when even that cannot be asked
    try {
      torn_down = keras_torn_down();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    if (!torn_down) throw failure;
    ostrel::raise_from(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(kKerasAfterItsExit), failure.value());
  }
  py::object result = ostrel::steal(answer);
  return ostrel::steal(PyDict_Check(result.ptr()) ? PyDict_Values(result.ptr()) : PySequence_List(result.ptr()));
}

// predict(self, x=None, **kwargs): keyword inputs go to the framework as one mapping by input name.
py::object predict(py::object self, py::object x, py::kwargs inputs) {
  if (x.is_none()) return run_predict(self.ptr(), inputs.ptr());
  const ostrel::InputsForm form = ostrel::inputs_form(x.ptr());
  if (form == ostrel::InputsForm::kMapping && !PyDict_Check(x.ptr())) {
    // Keras reads plain dicts by name.
    py::dict named = ostrel::inputs_by_name(x.ptr(), form, nullptr);
    return run_predict(self.ptr(), named.ptr());
  }
  if (!PyTuple_Check(x.ptr())) return run_predict(self.ptr(), x.ptr());
  // A tuple is the inputs in order, as a list is: Keras reads a tuple as a structure of its own.
  py::object values = ostrel::steal(PySequence_List(x.ptr()));
  return run_predict(self.ptr(), values.ptr());
}

// The version of the Keras that TensorFlow serves as tf.keras.
py::object keras_version() {
  py::object keras = mod_attr("tf"_id).attr("keras"_id);
  if (py::hasattr(keras, "__version__"_id)) return keras.attr("__version__"_id);
  return py::module_::import("keras").attr("__version__"_id);
}

}  // namespace

MODTREE_MODULE("frameworks.keras_inferencer", m) {
  mod_attr.bind(m);
  using modtree::import_from;
  m.attr("typing"_id) = py::module_::import("typing");
  m.attr("np"_id) = py::module_::import("numpy");
  m.attr("tf"_id) = ostrel::import_tensorflow();
  m.attr("InferenceHardware"_id) = import_from("ostrel", "InferenceHardware");
  for (const char* name : {"ModelFrameworkRuntimeError", "ModelValueError", "FailedToLoadCheckpointError"})
    m.attr(name) = import_from("ostrel.common.exceptions", name);
  m.attr("BaseInferencer"_id) = import_from("ostrel.frameworks.base_inferencer", "BaseInferencer");
  m.attr("FrameworkType"_id) = import_from("ostrel.common.enums.framework_type", "FrameworkType");

  modtree::ClassBuilder cls(m, "KerasInferencer");
  cls.base(m.attr("BaseInferencer"_id));
  ostrel::def_load_model(cls, ostrel::runtimes::tensorflow, &load_model);
  cls.def(
      "_assert_loaded_successfully",
      [](py::object self) {
        ostrel::ComponentCheck{self}(self.attr("model"_id),
                                                  "The keras model did not initialize successfully.");
      },
      py::arg("self"));
  ostrel::def_checkpoint_init(cls, &init);
  cls.def("_get_dimensions_from_graph", &dimensions_from_graph, py::arg("self"));
  cls.def("fetch_model_input_dimensions", &fetch_model_input_dimensions, py::arg("self"));
  cls.def("fetch_model_input_dtype", &fetch_model_input_dtype, py::arg("self"));
  cls.def("fetch_model_batch_size", &fetch_model_batch_size, py::arg("self"));
  cls.def("_declared_inputs", &declared_inputs, py::arg("self"));
  ostrel::def_predict(cls, &predict, ostrel::BothInputKinds::kValueError);
  cls.def(
      "_dispose_all_resources", [](py::object self) { ostrel::delete_instance_resources(self, {"model"}); },
      py::arg("self"));
  cls.def_property("framework_type",
                   [](py::object) { return mod_attr("FrameworkType"_id).attr("KERAS"_id); });
  cls.def_property("framework_version", [](py::object) { return keras_version(); });
  cls.build();
}
