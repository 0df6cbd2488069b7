// Declarative creation of real Python classes whose methods are C++ functions.
//
// Where the required behaviour is Python class behaviour (abstract bases with an exact abstract
// set, text-valued enums, exception trees, pydantic records, subclasses of framework classes,
// plain deletable attributes), the class is made exactly as a `class` statement would make it:
// the metaclass prepares the namespace, the builder fills it in declaration order, and the
// metaclass is called with (name, bases, namespace).
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "modtree/entry.hpp"

namespace modtree {

namespace py = pybind11;

// How a made function is known: its Python name, its qualified name (default: the name), its module (a
// module or a module's name; default: none) and whether it is a method (a first parameter without a
// name in the declaration is then called `self`).
struct Where {
  Where(const char* name, std::string qualname = {}, py::handle module = {}, bool method = false)
      : name(name), qualname(std::move(qualname)), module(module), method(method) {}
  const char* name;
  std::string qualname;
  py::handle module;
  bool method;
};

namespace detail {

// One parameter of a made function, as a `def` line writes it.
struct Parameter {
  enum Kind { kPositionalOnly, kPositional, kVarPositional, kKeywordOnly, kVarKeyword };
  std::string name;
  Kind kind;
  py::object default_value;  // null: none
};

// What the declaration of a C++ function tells of its Python parameters: the kind of each C++ parameter
// and the annotations given with it (py::arg, py::arg_v with its default value, py::kw_only,
// py::pos_only), in order, and its docstring.
struct Declaration {
  enum CppKind { kValue, kArgs, kKwargs };
  struct Note {
    enum Kind { kArg, kKeywordOnlyFrom, kPositionalOnlyUpTo };
    Kind kind;
    const char* name;
    py::object default_value;  // null: none
  };
  std::vector<CppKind> cpp;
  std::vector<Note> notes;
  const char* doc = nullptr;
};

template <class T>
constexpr Declaration::CppKind cpp_kind() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_base_of_v<py::kwargs, U>)
    return Declaration::kKwargs;
  else if constexpr (std::is_base_of_v<py::args, U>)
    return Declaration::kArgs;
  else
    return Declaration::kValue;
}

template <class... A>
struct CppParameters {
  static std::vector<Declaration::CppKind> kinds() { return {cpp_kind<A>()...}; }
};

// The parameter types of a callable: a function, a function pointer, or an object with one call
// operator (a lambda).
template <class F, class = void>
struct Callable;
template <class R, class... A>
struct Callable<R (*)(A...)> : CppParameters<A...> {};
template <class R, class... A>
struct Callable<R (*)(A...) noexcept> : CppParameters<A...> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...)> : CppParameters<A...> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const> : CppParameters<A...> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) noexcept> : CppParameters<A...> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const noexcept> : CppParameters<A...> {};
template <class F>
struct Callable<F, std::void_t<decltype(&F::operator())>> : Callable<decltype(&F::operator())> {};

template <class E>
void note(Declaration& d, const E& e) {
  if constexpr (std::is_base_of_v<py::arg_v, E>)
    d.notes.push_back({Declaration::Note::kArg, e.name, e.value});
  else if constexpr (std::is_base_of_v<py::arg, E>)
    d.notes.push_back({Declaration::Note::kArg, e.name, {}});
  else if constexpr (std::is_same_v<E, py::kw_only>)
    d.notes.push_back({Declaration::Note::kKeywordOnlyFrom, nullptr, {}});
  else if constexpr (std::is_same_v<E, py::pos_only>)
    d.notes.push_back({Declaration::Note::kPositionalOnlyUpTo, nullptr, {}});
  else if constexpr (std::is_same_v<E, py::doc>)
    d.doc = e.value;
  else if constexpr (std::is_convertible_v<E, const char*>)
    d.doc = e;  // pybind11 takes a plain text among the extras for the docstring
}

template <class F, class... Extra>
Declaration declaration(const Extra&... extra) {
  Declaration d;
  d.cpp = Callable<std::decay_t<F>>::kinds();
  (note(d, extra), ...);
  return d;
}

// The parameters pybind11 gives a function so declared: positional up to py::args or py::kw_only,
// keyword-only after, positional-only up to py::pos_only; without annotations, positional-only ones.
std::vector<Parameter> parameters(const Declaration& d, bool method);

// The generated function over `target` (a pybind11 function, or a vectorcall function) with these
// parameters.
py::object generated(const Where& where, py::object target, const std::vector<Parameter>& parameters,
                     const char* doc);

// The name of the pybind11 function behind a made one: pybind11 takes functions named __init__ or
// __setstate__ for constructors of its own classes, so those carry their qualified name instead.
std::string target_name(const Where& where);

}  // namespace detail

// What a package runs around the C++ body of every function it makes (its count of calls in flight):
// set by the package's entry before its first function is called; nothing where it is not set.
struct CallGuard {
  static inline void (*enter)() = nullptr;
  static inline void (*leave)() = nullptr;
  // Run instead when the package's finder is asked for a module that is not the package's.
  static inline void (*importing)() = nullptr;
  CallGuard() {
    if (enter != nullptr) enter();
  }
  ~CallGuard() {
    if (leave != nullptr) leave();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// A pybind11 function over `f` whose body runs under the package's CallGuard: every function a package
// makes is made so.
template <typename F, typename... Extra>
py::cpp_function guarded_function(F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), extra..., py::call_guard<CallGuard>());
}

// A Python function made from a C++ function `f` declared with pybind11's annotations `extra`: a small
// generated `def` with the parameters pybind11 gives `f` (names, kinds and default values) whose body
// hands every value on to a pybind11 function over `f`, by position for every positional parameter. It
// binds like any function when stored on a class, `inspect.signature` reads its real parameters, the
// interpreter refuses a call that does not fit them with its own TypeError texts (under the qualified
// name), and pybind11 converts the values to f's parameter types.
template <typename F, typename... Extra>
py::object python_function(const Where& where, F&& f, const Extra&... extra) {
  detail::Declaration d = detail::declaration<F>(extra...);
  const std::string name = detail::target_name(where);
  py::cpp_function target = guarded_function(std::forward<F>(f), py::name(name.c_str()), extra...);
  return detail::generated(where, std::move(target), detail::parameters(d, where.method), d.doc);
}

// The body of a function made over CPython's vectorcall convention: the values the generated function hands
// on (`args`, `nargs` of them by position, then one for each name of `kwnames`, a tuple or null), the result
// a new reference.
using VectorcallBody = py::object (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A parameter of a made function, as a `def` line writes it: name, kind and default value.
using Parameter = detail::Parameter;

namespace detail {
template <VectorcallBody body>
PyObject* guarded_vectorcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    const CallGuard guard;
    return body(args, nargs, kwnames).release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_in_flight();
    return nullptr;
  }
}
}  // namespace detail

// A Python function as python_function makes it, with the parameters `parameters`, whose generated `def`
// hands its values on to `body` through a vectorcall function instead of a pybind11 function: no conversion
// of the values, no dict of keyword values of its own, no walk over overloads. For the few calls whose own
// cost shows beside the framework call they make (a back-end's predict). `body` runs under the package's
// CallGuard, its C++ exceptions become Python errors as pybind11 makes them.
template <VectorcallBody body>
py::object vectorcall_function(const Where& where, const std::vector<Parameter>& parameters,
                               const char* doc = nullptr) {
  static PyMethodDef def = {
      where.name,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::guarded_vectorcall<body>)),
      METH_FASTCALL | METH_KEYWORDS, nullptr};
  auto target = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, nullptr, nullptr));
  if (!target) throw py::error_already_set();
  return detail::generated(where, std::move(target), parameters, doc);
}

// Defines the module function `name` of `m` as a python_function.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  m.attr(name) = python_function(Where(name, {}, m), std::forward<F>(f), extra...);
}

// Marks a function abstract (`__isabstractmethod__` true, as abc.abstractmethod does), so ABCMeta counts
// it in `__abstractmethods__` and concrete subclasses replace it; returns it.
py::object abstract_member(py::object f);

// What a function declares by parameter name, in declaration order ("return" names its result).
using Declared = std::vector<std::pair<std::string, py::object>>;

// `typing.Optional[t]`, `typing.Union[...]`, `typing.Tuple[...]`, `typing.Set[...]` and friends.
py::object typing_subscript(const char* generic, py::object args);

class ClassBuilder {
 public:
  ClassBuilder(py::handle module, std::string name);

  ClassBuilder& qualname(std::string q);
  ClassBuilder& base(py::handle b);
  ClassBuilder& metaclass(py::handle meta);
  ClassBuilder& doc(const char* text);
  ClassBuilder& kwarg(const char* name, py::object value);  // class keywords (e.g. metaclass options)

  // Raw namespace entry: enum members, class constants, descriptors. As in a class statement, a private
  // name (`__x`, not ending in `__`) is stored under the class's mangled name (`_Class__x`); this holds
  // for every entry (methods, properties, fields), whose function keeps the name as written.
  ClassBuilder& attr(const char* name, py::object value);

  // An annotated field, with or without a default (pydantic records).
  ClassBuilder& field(const char* name, py::object annotation);
  ClassBuilder& field(const char* name, py::object annotation, py::object default_value);

  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    return attr(name, function(name, std::forward<F>(f), extra...));
  }
  // A method made with vectorcall_function (`self` first among `parameters`).
  template <VectorcallBody body>
  ClassBuilder& def_vectorcall(const char* name, const std::vector<Parameter>& parameters) {
    return attr(name, vectorcall_function<body>(member(name, true), parameters));
  }
  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    py::object fn = python_function(member(name, false), std::forward<F>(f), extra...);
    return attr(name, builtin("staticmethod")(fn));
  }
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::object fn = python_function(member(name, false), std::forward<F>(f), extra...);
    return attr(name, builtin("classmethod")(fn));
  }
  // Properties: the getter is made as `def name(self)`, the setter as `def name(self, value)`, both named
  // as members of the class, as `@property` over Python functions makes them.
  template <typename G, typename... Extra>
  ClassBuilder& def_property(const char* name, G&& getter, const Extra&... extra) {
    return attr(name, builtin("property")(function(name, std::forward<G>(getter), py::arg("self"), extra...)));
  }
  template <typename G, typename S>
  ClassBuilder& def_property_rw(const char* name, G&& getter, S&& setter) {
    py::object g = function(name, std::forward<G>(getter), py::arg("self"));
    py::object s = function(name, std::forward<S>(setter), py::arg("self"), py::arg("value"));
    return attr(name, builtin("property")(g, s));
  }
  template <typename F, typename... Extra>
  ClassBuilder& def_abstract(const char* name, F&& f, const Extra&... extra) {
    return attr(name, abstract_member(function(name, std::forward<F>(f), extra...)));
  }
  template <typename G>
  ClassBuilder& def_abstract_property(const char* name, G&& getter) {
    py::object fn = abstract_member(function(name, std::forward<G>(getter), py::arg("self")));
    return attr(name, builtin("property")(fn));
  }

  // The method `name` of this class as a python_function (its qualified name and module), not stored:
  // for a member that a decorator wraps, `attr(name, decorator(cls.function(name, f, ...)))`.
  template <typename F, typename... Extra>
  py::object function(const char* name, F&& f, const Extra&... extra) const {
    return python_function(member(name, true), std::forward<F>(f), extra...);
  }

  // Gives the method `name`, defined before, the declared types of a Python function (`__annotations__`,
  // which `typing.get_type_hints` and `inspect.signature` read).
  ClassBuilder& annotate(const char* name, const Declared& annotations);

  // Creates the class; binds it in the module under its name unless `bind` is false.
  py::object build(bool bind = true);

  static py::object builtin(const char* name);

 private:
  Where member(const char* name, bool method) const {
    return Where(name, qualname_ + "." + name, module_, method);
  }
  // The name an entry `name` of the class body is stored under (private names mangled).
  std::string stored_name(const char* name) const;

  py::handle module_;
  std::string name_;
  std::string qualname_;
  std::vector<py::object> bases_;
  py::object meta_;
  std::vector<std::pair<std::string, py::object>> entries_;
  std::vector<std::pair<std::string, py::object>> annotations_;
  std::vector<std::pair<std::string, py::object>> class_kwargs_;
  const char* doc_ = nullptr;
};

}  // namespace modtree
