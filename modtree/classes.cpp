/*
 * Builds Python functions and classes for pybind11 bindings. parameters turns a declaration's C++
 * argument kinds and argument notes into a Python parameter list. maker_source writes the source
 * of a wrapper with that signature, and maker compiles it once per source and module and executes
 * it into fresh globals. generated calls the resulting maker on the target and then fills in the
 * defaults, qualname, module and doc. ClassBuilder collects bases, metaclass, class keywords,
 * annotations and entries in call order, and build() creates the class the way a class statement
 * does: it resolves the metaclass, calls __prepare__, fills the namespace and calls the metaclass.
 */
#include "modtree/classes.hpp"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace modtree {

namespace detail {

std::vector<Parameter> parameters(const Declaration& d, bool method) {
  // Where pybind11 puts *args and **kwargs, and how many of its argument records are positional.
  std::size_t values = 0, args_at = 0;
  bool has_args = false, has_kwargs = false;
  for (Declaration::CppKind kind : d.cpp) {
    if (kind == Declaration::kArgs) {
      has_args = true;
      args_at = values;
    } else if (kind == Declaration::kKwargs) {
      has_kwargs = true;
    } else {
      ++values;
    }
  }
  // positional starts as the count before *args, or all values when there is no *args. A
  // keyword-only marker moves it to the number of named records seen so far, and any other note
  // kind marks that many records as positional-only.
  std::size_t positional = has_args ? args_at : values, positional_only = 0;
  std::vector<const Declaration::Note*> records;
  for (const Declaration::Note& note : d.notes) {
    if (note.kind == Declaration::Note::kArg)
      records.push_back(&note);
    else if (note.kind == Declaration::Note::kKeywordOnlyFrom)
      positional = records.size();
    else
      positional_only = records.size();
  }
  std::vector<Parameter> out;
  if (records.empty()) {  // no names given: positional-only parameters, as pybind11 takes them
    for (std::size_t i = 0; i < positional; ++i)
      out.push_back({method && i == 0 ? "self" : "arg" + std::to_string(i), Parameter::kPositionalOnly, {}});
    if (has_args) out.push_back({"args", Parameter::kVarPositional, {}});
    if (has_kwargs) out.push_back({"kwargs", Parameter::kVarKeyword, {}});
    return out;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // *args goes just before the record at index positional, so every record after it becomes
    // keyword-only. With the example above and records a, b, c, the result is a, b, *args, c
    // (keyword-only), **kwargs.
    if (has_args && i == positional) out.push_back({"args", Parameter::kVarPositional, {}});
    const Declaration::Note& a = *records[i];
    std::string name = a.name != nullptr && a.name[0] != '\0' ? a.name : "arg" + std::to_string(i);
    const Parameter::Kind kind = i < positional_only ? Parameter::kPositionalOnly
                                 : i < positional    ? Parameter::kPositional
                                                     : Parameter::kKeywordOnly;
    out.push_back({std::move(name), kind, a.default_value});
  }
  // When *args comes after every named record, the loop never reached index positional, so *args
  // is appended here.
  if (has_args && positional >= records.size()) out.push_back({"args", Parameter::kVarPositional, {}});
  if (has_kwargs) out.push_back({"kwargs", Parameter::kVarKeyword, {}});
  return out;
}

std::string target_name(const Where& where) {
  const std::string_view name = where.name;
  // Only __init__ and __setstate__ use the qualified name. Without one, they get a leading
  // underscore, giving ___init__.
  if (name != "__init__" && name != "__setstate__") return where.name;
  return where.qualname.empty() ? "_" + std::string(name) : where.qualname;
}

}  // namespace detail

namespace {

using detail::Parameter;

// The source of a maker of the function: `def __make(target): def name(parameters): return
// target(values); return name`. Defaults are written as None and replaced by the real values after.
std::string maker_source(const std::string& name, const std::vector<Parameter>& parameters,
                         const std::string& where) {
  // The wrapper's parameter for the target gets a trailing underscore whenever the loop meets a
  // parameter that already has its current name.
  std::string target = "__target";
  for (const Parameter& p : parameters)
    if (p.name == target) target += "_";
  std::string params, values;
  auto add = [](std::string& list, const std::string& part) { list += (list.empty() ? "" : ", ") + part; };
  bool has_var_positional = false, defaults_started = false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    switch (p.kind) {
      case Parameter::kPositionalOnly:
      case Parameter::kPositional:
        // Python rejects a positional parameter without a default after one with a default. The
        // declaration is refused here with a logic_error that names `where`.
        if (!p.default_value && defaults_started)
          throw std::logic_error(where + ": parameter '" + p.name + "' without a default follows one with a default");
        defaults_started = defaults_started || p.default_value;
        add(params, p.name + (p.default_value ? "=None" : ""));
        add(values, p.name);
        // A "/" closes a run of positional-only parameters. For example, self (positional-only)
        // followed by x with a default gives params "self, /, x=None" and values "self, x".
        if (p.kind == Parameter::kPositionalOnly &&
            (i + 1 == parameters.size() || parameters[i + 1].kind != Parameter::kPositionalOnly))
          add(params, "/");
        break;
      case Parameter::kVarPositional:
        has_var_positional = true;
        add(params, "*" + p.name);
        add(values, "*" + p.name);
        break;
      case Parameter::kKeywordOnly:
        // A bare * is needed before the first keyword-only parameter unless *args already stands
        // there. Keyword-only values are passed on by name.
        if (!has_var_positional) add(params, "*");
        has_var_positional = true;  // one bare `*` at most
        add(params, p.name + (p.default_value ? "=None" : ""));
        add(values, p.name + "=" + p.name);
        break;
      case Parameter::kVarKeyword:
        add(params, "**" + p.name);
        add(values, "**" + p.name);
        break;
    }
  }
  return "def __make(" + target + "):\n    def " + name + "(" + params + "):\n        return " + target + "(" +
         values + ")\n    return " + name + "\n";
}

// The maker of a source for a module, compiled once per process and module (the same signature and name
// share it there): the code carries the module's name as its file name, which tracebacks show.
py::object maker(const std::string& source, const std::string& module_name) {
  // Compiled code objects are cached by source and module name and never released. Only the exec
  // below runs on every call, so each call returns a new __make function.
  static auto* compiled = new std::map<std::pair<std::string, std::string>, py::object>();  // process lifetime
  auto key = std::make_pair(source, module_name);
  auto found = compiled->find(key);
  if (found == compiled->end()) {
    py::object builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(source, "<" + module_name + ">", "exec");
    found = compiled->emplace(std::move(key), code).first;
  }
  py::dict globals;
  // __name__ in these globals becomes the wrapper's __module__ until generated overwrites it, and
  // __builtins__ lets the executed code find the builtins.
  globals["__name__"] = module_name;
  globals["__builtins__"] = py::module_::import("builtins");
  py::module_::import("builtins").attr("exec")(found->second, globals);
  return globals["__make"];
}

}  // namespace

namespace detail {

py::object generated(const Where& where, py::object target, const std::vector<Parameter>& parameters,
                     const char* doc) {
  // The module name comes from the target's __module__ when no module is given, or from a module
  // object's __name__. Otherwise it is where.module itself. A None name falls back to the text
  // builtins for the code's file name.
  py::object module_name = !where.module ? py::getattr(target, "__module__", py::none())
                           : py::isinstance<py::module_>(where.module)
                               ? py::object(where.module.attr("__name__"))
                               : py::reinterpret_borrow<py::object>(where.module);
  const std::string qualname = where.qualname.empty() ? where.name : where.qualname;
  const std::string text_name = module_name.is_none() ? std::string("builtins") : py::str(module_name).cast<std::string>();
  // The maker is called with the target, so the wrapper closes over it and forwards every argument
  // to it.
  py::object made = maker(maker_source(where.name, parameters, qualname), text_name)(target);
  py::list defaults;
  py::dict keyword_defaults;
  // These values replace the None placeholders written in the source. Positional defaults are
  // appended in parameter order; maker_source made sure they are trailing, which is where
  // __defaults__ applies them. Keyword-only defaults go by name into __kwdefaults__.
  for (const Parameter& p : parameters) {
    if (!p.default_value) continue;
    if (p.kind == Parameter::kKeywordOnly)
      keyword_defaults[py::str(p.name)] = p.default_value;
    else
      defaults.append(p.default_value);
  }
  if (!defaults.empty()) made.attr("__defaults__") = py::tuple(defaults);
  if (!keyword_defaults.empty()) made.attr("__kwdefaults__") = keyword_defaults;
  made.attr("__qualname__") = qualname;
  made.attr("__module__") = module_name;
  // An empty doc string is stored as None.
  made.attr("__doc__") = doc != nullptr && doc[0] != '\0' ? py::object(py::str(doc)) : py::none();
  return made;
}

}  // namespace detail

py::object abstract_member(py::object f) {
  // Marks f the way abc.abstractmethod does, by setting __isabstractmethod__ on it.
  f.attr("__isabstractmethod__") = true;
  return f;
}

py::object typing_subscript(const char* generic, py::object args) {
  // The result is typing.<generic>[args]; for example, Optional with a type gives Optional of that
  // type.
  py::object g = py::module_::import("typing").attr(generic);
  return g[args];
}

// qualname starts as the plain name until qualname() replaces it.
ClassBuilder::ClassBuilder(py::handle module, std::string name)
    : module_(module), name_(std::move(name)), qualname_(name_) {}

ClassBuilder& ClassBuilder::qualname(std::string q) {
  qualname_ = std::move(q);
  return *this;
}
ClassBuilder& ClassBuilder::base(py::handle b) {
  bases_.push_back(py::reinterpret_borrow<py::object>(b));
  return *this;
}
ClassBuilder& ClassBuilder::metaclass(py::handle meta) {
  meta_ = py::reinterpret_borrow<py::object>(meta);
  return *this;
}
ClassBuilder& ClassBuilder::doc(const char* text) {
  doc_ = text;
  return *this;
}
ClassBuilder& ClassBuilder::kwarg(const char* name, py::object value) {
  class_kwargs_.emplace_back(name, std::move(value));
  return *this;
}
std::string ClassBuilder::stored_name(const char* name) const {
  // The interpreter's rule: `__x` in the body of class `_C` is `_C__x`, unless the name ends in `__` or
  // holds a dot, or the class name is all underscores.
  const std::string_view n = name;
  // With class _Model, "__x" is stored as "_Model__x". Names such as "__x__", "a.__b", "_x" and
  // "__" stay as given.
  if (n.size() < 3 || n.substr(0, 2) != "__" || n.substr(n.size() - 2) == "__" || n.find('.') != n.npos)
    return name;
  const std::size_t start = name_.find_first_not_of('_');
  if (start == std::string::npos) return name;
  return "_" + name_.substr(start) + name;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  entries_.emplace_back(stored_name(name), std::move(value));
  return *this;
}
ClassBuilder& ClassBuilder::field(const char* name, py::object annotation) {
  annotations_.emplace_back(stored_name(name), std::move(annotation));
  return *this;
}
ClassBuilder& ClassBuilder::field(const char* name, py::object annotation, py::object default_value) {
  annotations_.emplace_back(stored_name(name), std::move(annotation));
  // The default becomes a class attribute and the annotation an entry of __annotations__, both
  // under the mangled name.
  entries_.emplace_back(stored_name(name), std::move(default_value));
  return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, const Declared& annotations) {
  const std::string stored = stored_name(name);
  // The latest entry stored under the mangled name gets the annotations dict, so a name added
  // twice is annotated on its last value. A value that refuses attribute assignment raises here.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first != stored) continue;
    py::dict declared;
    for (const auto& [k, v] : annotations) declared[py::str(k)] = v;
    it->second.attr("__annotations__") = declared;
    return *this;
  }
  throw std::logic_error(std::string("ClassBuilder::annotate: no member ") + name + " on " + qualname_);
}

py::object ClassBuilder::builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object ClassBuilder::build(bool bind) {
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
  py::object meta = meta_;
  if (!meta) {
    // Like a class statement: the most derived metaclass of the bases, else `type`.
    py::object types = py::module_::import("types");
    // prepare_class gets no class keywords and picks the metaclass from the bases alone. The
    // keywords go to __prepare__ and to the metaclass call below.
    py::tuple resolved = types.attr("prepare_class")(name_, bases);
    meta = resolved[0];
  }
  py::dict kw;
  for (auto& [k, v] : class_kwargs_) kw[py::str(k)] = v;
  // The namespace comes from the metaclass's __prepare__, as in a class statement, and every entry
  // below is stored through its item assignment.
  py::object ns = meta.attr("__prepare__")(name_, bases, **kw);
  ns["__module__"] = module_.attr("__name__");
  ns["__qualname__"] = qualname_;
  if (doc_ != nullptr) ns["__doc__"] = doc_;
  if (!annotations_.empty()) {
    py::dict ann;
    for (auto& [k, v] : annotations_) ann[py::str(k)] = v;
    ns["__annotations__"] = ann;
  }
  // pydantic takes every plain attribute of a model's body for a field unless it is a Python
  // function; our C++ methods are set on the class once it exists.
  bool pydantic_model = py::str(meta.attr("__module__")).cast<std::string>().rfind("pydantic", 0) == 0;
  std::vector<std::pair<std::string, py::object>> late;
  // For a metaclass from a pydantic module, entries that are Python functions and whose names do
  // not start with "__" are kept out of the namespace and set with setattr once the class exists.
  // Every other entry goes into the namespace in the order it was added.
  for (auto& [k, v] : entries_) {
    if (pydantic_model && k.rfind("__", 0) != 0 && PyFunction_Check(v.ptr()))
      late.emplace_back(k, v);
    else
      ns[py::str(k)] = v;
  }
  py::object cls = meta(name_, bases, ns, **kw);
  for (auto& [k, v] : late) py::setattr(cls, k.c_str(), v);
  // With bind, the class is also stored on the module under its plain name.
  if (bind) module_.attr(name_.c_str()) = cls;
  return cls;
}

}  // namespace modtree
