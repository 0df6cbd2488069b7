// Reading checkpoint files, shared by the back-ends: model paths as the operating system takes them
// (str, bytes or path-like, undecodable bytes included; their names come from bindings/paths.hpp, once
// per load), the refusal of files that are not regular before they are opened, and pickled records read
// through the native restricted reader (native/pickle_reader), which builds plain data only.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "bindings/open_file.hpp"
#include "bindings/paths.hpp"
#include "bindings/values.hpp"
#include "modtree/entry.hpp"
#include "native/archive.hpp"
#include "native/model_files.hpp"
#include "native/pickle_reader.hpp"
#include "native/unique_fd.hpp"
#include "process/gate.hpp"

namespace ostrel {

namespace py = pybind11;

// The path for native code (os.fsencode's bytes).
inline std::filesystem::path native_path(py::handle path) { return std::filesystem::path(std::string(fs_encoded(path))); }

// The footprint of a model in MiB: its checkpoint entry (a file, or every file under a folder) and the
// `companions` it reads beside it (weights, external data), each counted once. A checkpoint that no
// longer exists is a FileNotFoundError.
inline py::object model_size_mib(py::handle checkpoint, const std::vector<std::filesystem::path>& companions = {}) {
  const py::object name = fs_name(checkpoint);
  py::module_::import("os").attr("stat")(name);  // FileNotFoundError for a path gone since the load
  const std::uint64_t bytes = native::model_files_bytes(native_path(name), companions);
  return py::float_(static_cast<double>(bytes) / 1048576.0);
}

// A new folder in `directory` (a name of it, as tempfile.gettempdir() gives it) named `prefix` and random
// characters, open to its owner only; its name as the file system's bytes. The folder is made by mkdtemp(3)
// and its name reaches the caller without any Python code run in between: a pending interrupt (Ctrl-C, or
// a SIGTERM under TerminationAsInterrupt, which Python code raises at its next line) cannot come between
// the folder's making and the caller holding it, to be removed.
inline std::string make_temporary_folder(py::handle directory, const char* prefix) {
  const std::string parent = fs_encoded(directory);
  std::string name = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path(directory).ptr());
    throw py::error_already_set();
  }
  return name;
}

// Removes a folder made by make_temporary_folder (`made`, its name as the file system's bytes; nothing when
// empty) after a failure, natively: no Python code runs, so a further interrupt cannot cut it short. A
// failure to remove it is not reported over the original error, which stays as it was.
inline void remove_made_folder(const std::string& made) {
  if (made.empty()) return;
  modtree::SavedError in_flight;
  try {
    const NativeWork work;
    native::remove_tree(made);
  } catch (const std::exception&) {
  }
  in_flight.restore();
}

// True when `path` (as fs_path gives it) cannot be handed to a library that takes UTF-8 text.
inline bool undecodable_path(py::handle path) {
  py::object encoded = py::reinterpret_steal<py::object>(
      PyUnicode_AsUTF8String(PyUnicode_Check(path.ptr()) ? path.ptr() : fs_path(path).ptr()));
  if (encoded) return false;
  PyErr_Clear();  // the answer: not UTF-8
  return true;
}

// Raises OSError(EINVAL) naming the path when it exists and is neither a regular file nor (when
// `directory_ok`) a directory: a FIFO, a device or a socket, which could block or never end when opened.
// The path is turned into a name once and opened without blocking and without being read (O_PATH: no
// device is opened for reading, a FIFO opens at once); what `fstat` says of that descriptor decides. A
// name the open fails on is looked at with `stat` (a socket cannot be opened); a path that names nothing
// is left to the caller's open.
inline void refuse_non_regular(py::handle path, bool directory_ok = false) {
  const py::bytes encoded = fs_encoded(path);
  const char* name = PyBytes_AS_STRING(encoded.ptr());
  if (std::strlen(name) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))) return;  // open refuses it
  struct stat st{};
  if (const int fd = ::open(name, O_PATH | O_CLOEXEC); fd >= 0) {
    const int looked = ::fstat(fd, &st);
    ::close(fd);
    if (looked != 0) return;
  } else if (::stat(name, &st) != 0) {
    return;  // left to the caller's open
  }
  if (S_ISREG(st.st_mode) || (directory_ok && S_ISDIR(st.st_mode))) return;
  raise_os_error(EINVAL, "Not a regular file: a model is read only from a regular file", fs_path(encoded));
}

// refuse_non_regular for a path that may name a folder the framework reads files from (a SavedModel, an
// unpacked package, an .mlpackage): every entry beneath the folder must be a folder or a regular file
// (links followed, folders reached through a link not entered). Nothing is opened but the folders. The
// walk ends after kMaxCheckedEntries entries (a model folder holds far fewer): a path such as "/" given by
// mistake is not walked whole.
inline constexpr std::size_t kMaxCheckedEntries = 100000;
inline void refuse_non_regular_tree(py::handle path) {
  const py::bytes encoded = fs_encoded(path);
  struct stat st{};
  if (!stat_path(encoded, st) || !S_ISDIR(st.st_mode)) return refuse_non_regular(encoded);
  std::vector<std::string> folders{std::string(PyBytes_AS_STRING(encoded.ptr()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())))};
  std::string refused;
  std::size_t seen = 0;
  {
    const ostrel::NativeWork work;
    while (!folders.empty() && refused.empty() && seen < kMaxCheckedEntries) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      DIR* listing = ::opendir(folder.c_str());
      if (listing == nullptr) continue;  // left to the framework's own open
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++seen > kMaxCheckedEntries) break;
        const std::string child = folder + "/" + std::string(name);
        struct stat own{}, target{};
        if (::lstat(child.c_str(), &own) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
          folders.push_back(child);
          continue;
        }
        if (::stat(child.c_str(), &target) != 0) continue;  // a dangling link: the framework's open fails
        if (!S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
          refused = child;
          break;
        }
      }
      ::closedir(listing);
    }
  }
  if (!refused.empty()) refuse_non_regular(py::bytes(refused));
}

// Calls `remove()`, a Python removal of `folder` (shutil.rmtree, read from a module so tests may replace
// it). When an interrupt cuts it short, the rest of the folder is removed natively (no Python code runs
// there, so no further signal stops it) before the interrupt goes on; other errors pass unchanged.
template <typename F>
void remove_folder_to_the_end(py::handle folder, F&& remove) {
  try {
    remove();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) throw;
    remove_made_folder(fs_encoded(folder));  // the interrupt is the one to report
    throw;
  }
}

// open(path, "rb") of a regular file; other files are refused (refuse_non_regular) before the open. The
// path is turned into a name once (a path object's __fspath__ is called once), and the open takes the
// name that was checked.
inline OpenFile open_regular(py::handle path) {
  py::object name = fs_path(path);
  refuse_non_regular(name);
  return OpenFile(name, "rb");
}

// `read(source)` for a framework whose readers take a text path or a file object, not bytes: `source` is
// the path's name as text when it is UTF-8 (or names no regular file: the framework reports that), else
// the file, opened for reading and closed when `read` returns. The caller's path object is not handed on.
template <typename F>
py::object read_path_or_file(py::handle path, F&& read) {
  const py::object name = fs_path(path);
  struct stat st{};
  if (!undecodable_path(name) || !stat_path(name, st) || !S_ISREG(st.st_mode)) return read(name);
  OpenFile file = open_regular(name);
  py::object result = read(*file);
  file.close();
  return result;
}

// A name for the file or folder at `path` that a framework reading UTF-8 text paths only can open: the
// path's own text when it is UTF-8, else /proc/self/fd/N, the link to a descriptor of that entry opened
// here (O_PATH: nothing is read, a FIFO opens at once), which leads to that very entry, and beneath it
// for a folder, while this object lives. Nothing is made on disk. A path that names nothing keeps its
// text: the framework reports it.
class Utf8Name {
 public:
  explicit Utf8Name(py::handle path) : text_(fs_path(path)) {
    if (!undecodable_path(text_)) return;
    const py::bytes encoded = fs_encoded(text_);
    const char* name = PyBytes_AS_STRING(encoded.ptr());
    if (std::strlen(name) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr()))) return;
    fd_.reset(::open(name, O_PATH | O_CLOEXEC));
    if (fd_) text_ = py::str("/proc/self/fd/" + std::to_string(fd_.get()));
  }
  const py::object& text() const { return text_; }

  // Keeps the link valid for as long as `owner` lives, for a framework that keeps the path it was given
  // and reads beneath it later (a SavedModel's assets): the descriptor moves into a capsule stored as
  // `owner.<attribute>`, which closes it when it goes.
  void keep_open_on(py::handle owner, const char* attribute) {
    if (fd_) owner.attr(attribute) = owned_capsule(std::make_unique<native::UniqueFd>(std::move(fd_)));
  }

 private:
  py::object text_;
  native::UniqueFd fd_;
};

// Consecutive pickled records of an open file, each turned into Python objects. Errors:
//   EOFError("Ran out of input")      no record left
//   `refused(message)`                a record the reader will not build: one that names a global or a
//                                     call it may not run, goes beyond the reader's bounds (depth, hashing)
//                                     or holds text that is not UTF-8
//   pickle.UnpicklingError(message)   a damaged or truncated record (also a file that shrank meanwhile)
// No message quotes what a record holds as it stands: a global's name shows escaped (ASCII only) and cut
// short.
class CheckpointRecords {
 public:
  CheckpointRecords(py::handle file, py::object refused) : refused_(std::move(refused)) {
    const int fd = file.attr("fileno")().cast<int>();
    try {
      file_.emplace(fd);
    } catch (const std::system_error& e) {
      raise_os_error(e.code().value());
    }
  }

  py::object next() {
    try {
      return objects(file_->next());
    } catch (const native::PickleReadError& e) {
      using Cause = native::PickleReadError::Cause;
      if (e.cause() == Cause::kEndOfInput) raise(PyExc_EOFError, e.what());
      if (e.cause() == Cause::kForbidden || e.cause() == Cause::kLimit) raise(refused_, e.what());
      raise(py::module_::import("pickle").attr("UnpicklingError"), e.what());
    }
  }

 private:
  using Kind = native::PickleNode::Kind;

  // Payloads are copied out of the file without the interpreter's lock when they are large.
  void copy(std::string_view payload, char* to) const {
    if (payload.size() < (std::size_t{1} << 20)) return file_->copy(payload, to);
    const ostrel::NativeWork work;
    file_->copy(payload, to);
  }
  std::string text_of(std::string_view payload) const {
    std::string out(payload.size(), '\0');
    copy(payload, out.data());
    return out;
  }

  static bool mutable_container(Kind kind) {
    return kind == Kind::kList || kind == Kind::kDict || kind == Kind::kSet;
  }

  // The objects of the nodes reachable from the root, made without recursion, so no thread's stack
  // bounds the depth a record may have. Lists, dicts and sets are made empty first; then the other
  // objects in node order (a tuple or frozenset is made from items that exist before it, so its items
  // are made by then, the mutable ones still empty); then the mutable containers are filled. A
  // container that holds itself through the memo comes out as such, as from the standard unpickler.
  py::object objects(const native::PickleRecord& record) {
    const std::vector<native::PickleNode>& nodes = record.nodes;
    std::vector<bool> reachable(nodes.size(), false);
    std::vector<std::size_t> todo{record.root};
    reachable[record.root] = true;
    while (!todo.empty()) {
      const std::size_t node = todo.back();
      todo.pop_back();
      for (std::size_t item : nodes[node].items)
        if (!reachable[item]) {
          reachable[item] = true;
          todo.push_back(item);
        }
    }
    std::vector<py::object> made(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (reachable[i] && mutable_container(nodes[i].kind)) made[i] = empty_container(nodes[i].kind);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (reachable[i] && !mutable_container(nodes[i].kind)) made[i] = object(nodes[i], made);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (reachable[i] && mutable_container(nodes[i].kind)) fill(nodes[i], made[i], made);
    return made[record.root];
  }

  static py::object empty_container(Kind kind) {
    if (kind == Kind::kList) return py::list();
    if (kind == Kind::kDict) return py::dict();
    return py::set();
  }

  void fill(const native::PickleNode& n, py::handle out, const std::vector<py::object>& made) const {
    if (n.kind == Kind::kList) {
      for (std::size_t item : n.items)
        if (PyList_Append(out.ptr(), made[item].ptr()) != 0) throw py::error_already_set();
    } else if (n.kind == Kind::kDict) {
      for (std::size_t i = 0; i + 1 < n.items.size(); i += 2)
        if (PyDict_SetItem(out.ptr(), made[n.items[i]].ptr(), made[n.items[i + 1]].ptr()) != 0)
          throw py::error_already_set();
    } else {
      for (std::size_t item : n.items)
        if (PySet_Add(out.ptr(), made[item].ptr()) != 0) throw py::error_already_set();
    }
  }

  // The object of an item of a tuple or frozenset: made before it, as the reader builds them.
  static const py::object& earlier(const std::vector<py::object>& made, std::size_t item) {
    if (!made[item]) raise(PyExc_RuntimeError, "pickle record refers to an object made after it");
    return made[item];
  }

  // A scalar, a tuple or a frozenset, whose items are in `made` already.
  py::object object(const native::PickleNode& n, const std::vector<py::object>& made) const {
    switch (n.kind) {
      case Kind::kNone:
        return py::none();
      case Kind::kBool:
        return py::bool_(n.flag);
      case Kind::kInt:
        return py::int_(n.integer);
      case Kind::kFloat:
        return py::float_(n.real);
      case Kind::kBigInt: {
        if (n.data.empty()) return py::int_(0);
        const std::string bytes = text_of(n.data);
        return builtin("int").attr("from_bytes")(py::bytes(bytes), "little", py::arg("signed") = true);
      }
      case Kind::kBytes:
      case Kind::kByteArray: {
        // Made at its size and filled once, from the file.
        const bool mutable_bytes = n.kind == Kind::kByteArray;
        const auto size = static_cast<Py_ssize_t>(n.data.size());
        PyObject* b = mutable_bytes ? PyByteArray_FromStringAndSize(nullptr, size)
                                    : PyBytes_FromStringAndSize(nullptr, size);
        if (b == nullptr) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(b);
        copy(n.data, mutable_bytes ? PyByteArray_AS_STRING(b) : PyBytes_AS_STRING(b));
        return out;
      }
      case Kind::kText: {
        const std::string utf8 = text_of(n.data);
        PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
        if (s == nullptr) {
          if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
          PyErr_Clear();
          raise(refused_, "pickle record holds text that is not valid UTF-8");
        }
        return py::reinterpret_steal<py::object>(s);
      }
      case Kind::kTuple: {
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n.items.size()));
        if (t == nullptr) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(t);
        for (std::size_t i = 0; i < n.items.size(); ++i)
          PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), earlier(made, n.items[i]).inc_ref().ptr());
        return out;
      }
      case Kind::kFrozenSet: {
        py::list items;
        for (std::size_t item : n.items) items.append(earlier(made, item));
        PyObject* f = PyFrozenSet_New(items.ptr());
        if (f == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(f);
      }
      case Kind::kList:
      case Kind::kDict:
      case Kind::kSet:
      case Kind::kGlobal:
        break;
    }
    raise(PyExc_RuntimeError, "unknown pickle node");
  }

  std::optional<native::PickleFile> file_;
  py::object refused_;
};

}  // namespace ostrel
