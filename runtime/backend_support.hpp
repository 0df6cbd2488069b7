// Pieces that the framework back-ends' binding code shares: the module accessor, the predict
// declaration, the forms of predict's inputs, the common constructor and its call of the base one, and
// the release of an instance's resources.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "modtree/classes.hpp"
#include "runtime/framework_gate.hpp"

namespace ostrel {

namespace py = pybind11;
using namespace literals;

// The owner of a new reference that a C-API call returns: `steal(PyObject_GetAttr(o, name))`. A null
// result (the call failed and set the Python error) throws that error, so a method's body reads straight
// on, and the reference goes when the owner does.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The module a back-end's binding code defines, whose attributes are read at each use so that tests may
// replace them: mod_attr("name"). bind() keeps one reference to the module for the life of the process.
class ModuleAttributes {
 public:
  void bind(const py::module_& m) { module_ = m.inc_ref(); }
  py::handle module() const { return module_; }
  py::object operator()(const char* name) const { return attr(module_, name); }
  py::object operator()(py::handle name) const { return attr(module_, name); }  // mod_attr("x"_id)

 private:
  py::handle module_;
};

// The text of the refusal of a predict call that gives `x` together with keyword inputs.
inline constexpr const char* kBothInputKinds =
    "Please specify explicitly: either use 'x' argument OR pass keyword arguments for multiple inputs.";

// How a back-end refuses `x` together with keyword inputs: a ValueError with kBothInputKinds, or (the
// torch engine) an AssertionError whose single argument is that ValueError.
enum class BothInputKinds { kValueError, kAssertionOfValueError };

// Defines predict(self, x=None, **kwargs), the predict of the back-ends that take named inputs:
// `body(self, x, inputs)` gets the keyword inputs as a py::kwargs (a new mapping of the call's own), once
// an `x` other than None given together with keyword inputs has been refused the way `refusal` names.
// The body passes the framework gate (process/gate.hpp) around its framework call only.
template <typename F, typename... Extra>
void def_predict(modtree::ClassBuilder& cls, F body, BothInputKinds refusal, const Extra&... extra) {
  cls.def(
      "predict",
      [body, refusal](py::object self, py::object x, py::kwargs inputs) -> py::object {
        if (!x.is_none() && !inputs.empty()) {
          if (refusal == BothInputKinds::kValueError) raise(PyExc_ValueError, kBothInputKinds);
          py::object value_error = py::handle(PyExc_ValueError)(kBothInputKinds);
          raise(PyExc_AssertionError, py::make_tuple(value_error));  // the ValueError as the single argument
        }
        return body(self, x, std::move(inputs));
      },
      py::arg("self"), py::arg("x") = py::none(), extra...);
}

// Defines `_load_model` from `body(self)`, through the framework gate as a load of `runtime` (refused at
// once in a forked child where the runtime's fork rule says so, and counted as a call in flight).
// `import tensorflow`, with the gate's exit step for TensorFlow around the exit handlers that import
// registers (optree's tears down what Keras's predict walks), where this import is the one that brings
// optree in. The import passes TensorFlow's gate: once the exit's last step began, the importing thread is
// held at its next module.
inline py::object import_tensorflow() {
  const FrameworkGate::Call importing(runtimes::tensorflow, py::none(), FrameworkGate::Use::kImport);
  py::object tf;
  FrameworkGate::around_teardown(runtimes::tensorflow, [&] {
    const bool first = !py::module_::import("sys").attr("modules").contains("optree");
    tf = py::module_::import("tensorflow");
    return first;
  });
  return tf;
}

template <typename Body>
void def_load_model(modtree::ClassBuilder& cls, FrameworkRuntime& runtime, Body body) {
  cls.def("_load_model", FrameworkGate::gated(runtime, body, FrameworkGate::Use::kLoad), py::arg("self"));
}

// Whether `dim`, one size of a declared shape, is a fixed size: an integer from 0 up (bool excluded). A
// name, None or a negative number is a dynamic size, which takes any size.
inline bool fixed_size(PyObject* dim) {
  if (PyBool_Check(dim) || !PyLong_Check(dim)) return false;
  int negative = PyObject_RichCompareBool(dim, py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  return !negative;
}

// Whether an array of shape `shape` fits the declared shape `expected` (a sequence of sizes): the same
// number of dimensions, each equal to the declared one unless that one is dynamic.
inline bool shape_fits(PyObject* shape, PyObject* expected) {
  auto equal = [](PyObject* a, PyObject* b) {
    int same = PyObject_RichCompareBool(a, b, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
  };
  // The common case, at once.
  if (PyTuple_Check(shape) && PyTuple_Check(expected) && equal(shape, expected)) return true;
  py::object got = steal(PySequence_Fast(shape, "a shape"));
  py::object want = steal(PySequence_Fast(expected, "a shape"));
  const Py_ssize_t rank = PySequence_Fast_GET_SIZE(want.ptr());
  if (PySequence_Fast_GET_SIZE(got.ptr()) != rank) return false;
  for (Py_ssize_t d = 0; d < rank; ++d) {
    PyObject* size = PySequence_Fast_ITEMS(want.ptr())[d];
    if (fixed_size(size) && !equal(PySequence_Fast_ITEMS(got.ptr())[d], size)) return false;
  }
  return true;
}

// Raises `type` with a text naming the shape model input `index` (named `name`) takes, for an array of
// a shape it does not take; the declared shape `expected` shows its dynamic sizes as None.
[[noreturn]] inline void refuse_input_shape(PyObject* type, PyObject* name, Py_ssize_t index,
                                            PyObject* expected, PyObject* shape) {
  py::list sizes = py::reinterpret_borrow<py::list>(steal(PySequence_List(expected)));
  for (size_t d = 0; d < sizes.size(); ++d)
    if (!fixed_size(py::object(sizes[d]).ptr())) sizes[d] = py::none();
  py::tuple declared(sizes);
  PyErr_Format(type, "The model's input %R (index %zd) takes arrays of shape %S; got an array of shape %S.", name,
               index, declared.ptr(), shape);
  throw py::error_already_set();
}

// Raises a KeyError for a call that gives values for fewer inputs than the model takes: the inputs left
// out would run on whatever their tensors last held, another call's data. `framework` names the runtime
// in the text, `names` are the model's input names in input order and `given` the names the call gave
// values for; the text names the inputs left out too.
[[noreturn]] inline void refuse_missing_inputs(const char* framework, PyObject* names, PyObject* given) {
  py::list missing;
  for (py::handle name : py::handle(names))
    if (!py::handle(given).contains(name)) missing.append(name);
  PyErr_Format(PyExc_KeyError, "%s's model takes the inputs %S; the call gave values for %S only, none for %S.",
               framework, names, given, missing.ptr());
  throw py::error_already_set();
}

// The forms `x` of a predict call takes on every back-end: one value (an array, or a Python or NumPy
// scalar where an input is a scalar), a list or tuple of values in input order, or a mapping from
// input name to value.
enum class InputsForm { kOne, kSequence, kMapping };

namespace detail {

// Whether `x` is one value: a Python number, anything with the buffer protocol (NumPy arrays and
// scalars), or an object that converts to an array (a framework tensor). An error other than the
// missing attribute propagates.
inline bool is_one_value(PyObject* x) {
  if (PyObject_CheckBuffer(x) || PyLong_Check(x) || PyFloat_Check(x) || PyComplex_Check(x)) return true;
  if (PyUnicode_Check(x)) return false;
  for (const char* protocol : {"__array__", "__array_interface__", "__array_struct__", "__dlpack__"})
    if (optional_attr(x, interned(protocol))) return true;
  return false;
}

// Whether `x` is a collections.abc.Mapping.
inline bool is_mapping(PyObject* x) {
  // Kept for the life of the process; an import that fails is tried again at the next call.
  static py::object* mapping = nullptr;
  kept(mapping,
       [] { return new py::object(attr(steal(PyImport_ImportModule("collections.abc")), "Mapping"_id)); });
  int found = PyObject_IsInstance(x, mapping->ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace detail

// Whether `value` is a scalar: a Python number or a NumPy scalar (not a 0-d array).
inline bool is_scalar(PyObject* value) {
  if (PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value)) return true;
  if (!PyObject_CheckBuffer(value)) return false;
  // numpy.ndarray and numpy.generic, kept for the life of the process; an import that fails is tried
  // again at the next call.
  static py::object *numpy_array = nullptr, *numpy_scalar = nullptr;
  kept(numpy_array, [] { return new py::object(attr(steal(PyImport_ImportModule("numpy")), "ndarray"_id)); });
  kept(numpy_scalar,
       [] { return new py::object(attr(steal(PyImport_ImportModule("numpy")), "generic"_id)); });
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == numpy_array->ptr())
    return false;  // the common case, at once
  return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(numpy_scalar->ptr()));
}

// The form of `x` (not None). Anything that is none of the three forms is a TypeError naming the type
// of what was given.
inline InputsForm inputs_form(PyObject* x) {
  if (PyList_Check(x) || PyTuple_Check(x)) return InputsForm::kSequence;
  if (PyDict_Check(x)) return InputsForm::kMapping;
  if (detail::is_one_value(x)) return InputsForm::kOne;
  if (detail::is_mapping(x)) return InputsForm::kMapping;
  py::object type_name = steal(PyType_GetName(Py_TYPE(x)));
  PyErr_Format(PyExc_TypeError,
               "predict() takes one array, a list or tuple of arrays in input order, or a mapping of input "
               "names to arrays; got a value of type '%U'.",
               type_name.ptr());
  throw py::error_already_set();
}

// The values of `x` in input order: one value as a tuple of one, a list or tuple as its items, a
// mapping as the values of `names` (the model's input names, in input order). A mapping key that names
// no input, or an input the mapping lacks, is a KeyError naming it and the inputs.
inline py::tuple inputs_in_order(PyObject* x, InputsForm form, PyObject* names) {
  if (form == InputsForm::kOne) return py::make_tuple(py::handle(x));
  if (form == InputsForm::kSequence)
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(x)).release());
  py::object keys = steal(PyMapping_Keys(x));
  py::tuple inputs = py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(names)).release());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
    int known = PySequence_Contains(inputs.ptr(), PyList_GET_ITEM(keys.ptr(), i));
    if (known < 0) throw py::error_already_set();
    if (known == 0) {
      PyErr_Format(PyExc_KeyError, "The model has no input named %R; its inputs are %R.",
                   PyList_GET_ITEM(keys.ptr(), i), inputs.ptr());
      throw py::error_already_set();
    }
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(inputs.ptr());
  py::tuple ordered(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = PyObject_GetItem(x, PyTuple_GET_ITEM(inputs.ptr(), i));
    if (value == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();  // replaced by the KeyError that names the inputs
      PyErr_Format(PyExc_KeyError, "No value was given for the model's input %R; its inputs are %R.",
                   PyTuple_GET_ITEM(inputs.ptr(), i), inputs.ptr());
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(ordered.ptr(), i, value);  // takes the new reference
  }
  return ordered;
}

// The feed by input name of `x`: a mapping as a new dict of its items (keys and values as given), one
// value under the first name, a list or tuple item by item under `names` (the model's input names, in
// input order). A sequence of fewer values than inputs is an IndexError; values past the inputs are
// left out.
inline py::dict inputs_by_name(PyObject* x, InputsForm form, PyObject* names) {
  py::dict feed;
  auto set = [&](PyObject* name, PyObject* value) {
    if (PyDict_SetItem(feed.ptr(), name, value) != 0) throw py::error_already_set();
  };
  if (form == InputsForm::kMapping) {
    if (PyDict_Merge(feed.ptr(), x, 1) != 0) throw py::error_already_set();
    return feed;
  }
  if (PyTuple_CheckExact(names) && (form == InputsForm::kOne || PyList_CheckExact(x) || PyTuple_CheckExact(x))) {
    // The hot path: no new references.
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (form == InputsForm::kOne) {
      if (count == 0) raise(PyExc_IndexError, "tuple index out of range");
      set(PyTuple_GET_ITEM(names, 0), x);
      return feed;
    }
    if (PySequence_Fast_GET_SIZE(x) < count) raise(PyExc_IndexError, "list index out of range");
    PyObject** items = PySequence_Fast_ITEMS(x);
    for (Py_ssize_t i = 0; i < count; ++i) set(PyTuple_GET_ITEM(names, i), items[i]);
    return feed;
  }
  const Py_ssize_t count = PySequence_Size(names);
  if (count < 0) throw py::error_already_set();
  if (form == InputsForm::kOne) {
    set(steal(PySequence_GetItem(names, 0)).ptr(), x);
    return feed;
  }
  py::object items = steal(PySequence_Fast(x, "inputs"));
  if (PySequence_Fast_GET_SIZE(items.ptr()) < count) raise(PyExc_IndexError, "list index out of range");
  for (Py_ssize_t i = 0; i < count; ++i)
    set(steal(PySequence_GetItem(names, i)).ptr(), PySequence_Fast_GET_ITEM(items.ptr(), i));
  return feed;
}

// `value` as a framework is given it, converted here when the conversion runs the caller's code: an
// object that converts to an array (`__array__`) and is neither a NumPy array nor an instance of `own`
// (a framework's own tensor types, taken as they are) becomes numpy.asarray(value), which is what the
// framework's own conversion makes of it; anything else is returned as it is. A back-end calls it before
// its framework call passes the gate (process/gate.hpp) and before any handle lock; the
// caller's code never counts as a call in flight.
inline py::object converted_input(PyObject* value, PyObject* own = nullptr) {
  static py::object* ndarray = nullptr;
  kept(ndarray, [] { return new py::object(py::module_::import("numpy").attr("ndarray"_id)); });
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(ndarray->ptr()) ||
      !optional_attr(value, "__array__"_id))
    return py::reinterpret_borrow<py::object>(value);
  if (own != nullptr) {
    const int is_own = PyObject_IsInstance(value, own);
    if (is_own < 0) throw py::error_already_set();
    if (is_own) return py::reinterpret_borrow<py::object>(value);
  }
  const py::object asarray = py::module_::import("numpy").attr("asarray"_id);
  const NotWork callers(NotWork::kKept);
  return asarray(py::handle(value));
}

// The values of `values` (any iterable) through converted_input, as a new list.
inline py::list converted_values(py::handle values, PyObject* own = nullptr) {
  py::list converted;
  for (py::handle value : values) converted.append(converted_input(value.ptr(), own));
  return converted;
}

// Every value of the dict `feed` through converted_input, in place.
inline void convert_inputs(PyObject* feed, PyObject* own = nullptr) {
  PyObject *key, *value;
  Py_ssize_t position = 0;
  py::list changed;  // (key, converted) pairs: the dict is not changed while it is walked
  while (PyDict_Next(feed, &position, &key, &value)) {
    py::object converted = converted_input(value, own);
    if (converted.ptr() != value) changed.append(py::make_tuple(py::handle(key), converted));
  }
  for (py::handle pair : changed)
    if (PyDict_SetItem(feed, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1)) != 0)
      throw py::error_already_set();
}

// Whether `value` is a NumPy array (of any array type) of dtype object. Runs no code of the caller's.
inline bool is_object_array(PyObject* value) {
  return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'O';
}

// Whether `dtype` (anything numpy.dtype takes) is a text element type: bytes, str or object.
inline bool is_text_dtype(py::handle dtype) {
  const std::string kind = py::str(py::module_::import("numpy").attr("dtype"_id)(dtype).attr("kind"_id));
  return kind == "O" || kind == "S" || kind == "U";
}

// Whether `dtype`, the element type of a TensorFlow or Keras input (a tf.DType, or the text Keras 3 gives,
// such as "string"), is TensorFlow's string type. Such an input takes byte strings; the TensorFlow and
// Keras back-ends report it as NumPy's byte-string type.
inline bool is_tensorflow_string(py::handle dtype) {
  py::object name = py::isinstance<py::str>(dtype) ? py::reinterpret_borrow<py::object>(dtype)
                                                   : py::getattr(dtype, "name"_id, py::none());
  return name.equal(py::str("string"));
}

// `value`, an array of dtype object (is_object_array), made safe to hand a framework under a handle's
// lock (runtime/handle_lock.hpp): the framework's conversion would run its elements' own code
// (`__float__`, `__index__`) while the lock is held, so it is converted here to `dtype`, the input's
// element type, as the framework converts it: an element that does not convert raises the conversion's
// own error (a ValueError "could not convert string to float: 'zz'"). For a text input (is_text_dtype)
// its elements must be str or bytes, which the framework reads as they are; any other element is a
// TypeError naming the input.
inline py::object settled_object_array(py::handle value, py::handle dtype, py::handle input_name) {
  if (!is_text_dtype(dtype)) return value.attr("astype"_id)(dtype);
  py::object items = steal(PySequence_Fast(value.attr("ravel"_id)().attr("tolist"_id)().ptr(), "elements"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
    PyObject* item = PySequence_Fast_ITEMS(items.ptr())[i];
    if (PyUnicode_CheckExact(item) || PyBytes_CheckExact(item)) continue;
    py::object type_name = steal(PyType_GetName(Py_TYPE(item)));
    PyErr_Format(
        PyExc_TypeError,
        "The model's input %R takes text; the array of dtype object given for it holds a value of type "
        "'%U', which is not str or bytes.",
        input_name.ptr(), type_name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Defines the constructor the file back-ends share: __init__(self, checkpoint_file,
// inference_hardware=None, input_dims=None, static_batch_size=None, logging_verbosity=None).
template <typename F>
void def_checkpoint_init(modtree::ClassBuilder& cls, F&& init) {
  py::none none;
  cls.def("__init__", std::forward<F>(init), py::arg("self"), py::arg("checkpoint_file"),
          py::arg("inference_hardware") = none, py::arg("input_dims") = none,
          py::arg("static_batch_size") = none, py::arg("logging_verbosity") = none);
}

// super(cls, self).__init__(...) with the settings of the base constructor, by keyword in the order of
// its parameters: how every back-end constructor ends. `inference_dtype` is passed only by a back-end
// that takes an element type (ONNX Runtime, TensorRT); left out (a null handle), the keyword is not given
// and the base fetches the type from the model.
inline void init_base(py::handle cls, py::handle self, py::handle checkpoint_file,
                      py::handle inference_hardware, py::handle input_dims, py::handle static_batch_size,
                      py::handle logging_verbosity, py::handle inference_dtype = py::handle()) {
  py::dict settings;
  settings["checkpoint_file"_id] = checkpoint_file;
  settings["inference_hardware"_id] = inference_hardware;
  settings["input_dims"_id] = input_dims;
  settings["static_batch_size"_id] = static_batch_size;
  if (inference_dtype) settings["inference_dtype"_id] = inference_dtype;
  settings["logging_verbosity"_id] = logging_verbosity;
  builtin("super"_id)(cls, self).attr("__init__"_id)(**settings);
}

// `self._assert_checkpoint_component(value, message)` for the components a back-end checks after
// loading: `ComponentCheck check(self); check(self.attr("model"_id), "...");` (the method is read once,
// through the instance, so a subclass's own check runs).
class ComponentCheck {
 public:
  explicit ComponentCheck(py::handle self);
  void operator()(py::handle value, const char* message) const;

 private:
  py::object check_;  // the bound method
};

// `self._delete_instance_resource(name)` for each name, in order (defined with the base inferencer).
void delete_instance_resources(py::handle self, std::initializer_list<const char*> names);


}  // namespace ostrel
