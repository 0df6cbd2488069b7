// The names of paths given from Python (str, bytes, pathlib.Path or any os.PathLike) for the binding
// code of both packages (ostrel and tests): a path object asked for its name once per model load, and
// that name as os.fspath, os.fsdecode and os.fsencode give it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace ostrel {

namespace py = pybind11;

// A path object (pathlib.Path, any os.PathLike) is asked for its name, `__fspath__`, once per load. The
// load binds the caller's object to its thread for as long as it runs (ModelPathScope, made by
// ostrel.load and by every inferencer's constructor); the first use asks the object, and every later use
// during the load (detection, the checks, the back-end, what is handed to the framework) takes that same
// name. An object that answers differently later (a regular file's name at first, a FIFO's after) cannot
// make a load check one file and open another, and the caller's object itself never reaches a framework:
// the back-ends hand over the name. Outside a load (log files, the tool's files) nothing is bound, and
// each use asks the object.

namespace detail {

struct BoundPath {
  PyObject* path;  // strong reference: the caller's object
  PyObject* name;  // strong reference once asked, else null
};

// The paths bound on this thread, innermost last. Touched with the GIL held only.
inline std::vector<BoundPath>& bound_paths() {
  thread_local std::vector<BoundPath> paths;
  return paths;
}

}  // namespace detail

// True for what os functions take as a path: text, bytes, or an object with `__fspath__`.
inline bool is_path_like(py::handle path) {
  return PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr()) ||
         PyObject_HasAttrString(path.ptr(), "__fspath__");
}

// Binds `path` to the calling thread while it lives (see above). Text and bytes need no binding; an
// object bound already (the load that constructs the inferencer) stays bound to its first name.
class ModelPathScope {
 public:
  explicit ModelPathScope(py::handle path) {
    if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) return;
    for (const detail::BoundPath& bound : detail::bound_paths())
      if (bound.path == path.ptr()) return;
    detail::bound_paths().push_back({Py_NewRef(path.ptr()), nullptr});
    bound_ = path.ptr();
  }
  ModelPathScope(const ModelPathScope&) = delete;
  ModelPathScope& operator=(const ModelPathScope&) = delete;
  ~ModelPathScope() {
    if (bound_ == nullptr) return;
    // This scope's entry is the last one unless coroutines that share the thread (greenlets) ended
    // their loads out of order: it is found by its object.
    std::vector<detail::BoundPath>& paths = detail::bound_paths();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (it->path != bound_) continue;
      const detail::BoundPath gone = *it;
      paths.erase(std::next(it).base());
      Py_DECREF(gone.path);
      Py_XDECREF(gone.name);
      return;
    }
  }

 private:
  PyObject* bound_ = nullptr;  // the path object this scope bound, if any
};

// The path's name as os.fspath gives it (text or bytes): for a bound object, the name it gave first.
inline py::object fs_name(py::handle path) {
  if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) return py::reinterpret_borrow<py::object>(path);
  auto bound = [&]() -> detail::BoundPath* {
    std::vector<detail::BoundPath>& paths = detail::bound_paths();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
      if (it->path == path.ptr()) return &*it;
    return nullptr;
  };
  if (const detail::BoundPath* b = bound(); b != nullptr && b->name != nullptr)
    return py::reinterpret_borrow<py::object>(b->name);
  // __fspath__ runs Python code, which may bind other paths meanwhile: the entry is looked up again after.
  py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!name) throw py::error_already_set();
  if (detail::BoundPath* b = bound(); b != nullptr) {
    if (b->name != nullptr) return py::reinterpret_borrow<py::object>(b->name);  // asked again from inside
    b->name = Py_NewRef(name.ptr());
  }
  return name;
}

// The path as text, the way os.fsdecode gives it: bytes (and str with undecodable bytes, as os.listdir
// returns them) keep every byte through surrogate escapes.
inline py::object fs_path(py::handle path) {
  py::object given = fs_name(path);
  if (PyUnicode_Check(given.ptr())) return given;
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(given.ptr()), PyBytes_GET_SIZE(given.ptr()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

// The path as bytes, the way os.fsencode gives it: a name that is not UTF-8 is still a name the file
// system knows, and NUL bytes are kept (the open that follows refuses them). The one encoder of path
// names for native code; it converts to std::string where that is what the callee takes.
inline py::bytes fs_encoded(py::handle path) {
  py::object given = fs_name(path);
  if (PyBytes_Check(given.ptr())) return py::reinterpret_steal<py::bytes>(given.release());
  PyObject* encoded = PyUnicode_EncodeFSDefault(given.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(encoded);
}

// The status of what `path` (text, bytes or a path object) leads to, links followed, into `st`; false when
// there is nothing there (missing, unreachable), or the name holds a NUL byte (which names nothing: the
// call would read the name only up to it).
inline bool stat_path(py::handle path, struct stat& st) {
  const py::bytes encoded = fs_encoded(path);
  const std::string_view name(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  return name.find('\0') == std::string_view::npos && ::stat(name.data(), &st) == 0;
}

}  // namespace ostrel
