// Files opened from the binding code of both packages (ostrel and tests): the one scope for an open
// file, and the read of a whole file through it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <system_error>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/names.hpp"
#include "bindings/paths.hpp"
#include "bindings/values.hpp"
#include "modtree/entry.hpp"
#include "native/csv_table.hpp"

namespace ostrel {

namespace py = pybind11;

// A file open for the life of this object: `OpenFile f(path, "rb"); data = f->attr("read")(); f.close();`.
// close() closes at once and lets its error reach the caller; a scope left by an error closes the file
// on the way out and drops an error of that close, so the error that ended the scope is the one
// reported.
class OpenFile {
 public:
  OpenFile(py::handle path, const char* mode) : file_(builtin("open")(path, mode)) {}
  OpenFile(py::handle path, py::handle mode) : file_(builtin("open")(path, mode)) {}
  explicit OpenFile(py::object file) : file_(std::move(file)) {}  // already open (os.fdopen, for one)
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (!file_) return;
    modtree::SavedError in_flight;  // a Python error set when the scope ends stays the one reported
    try {
      file_.attr("close")();
    } catch (py::error_already_set&) {  // the error in flight is the one to report
    }
    in_flight.restore();
  }
  const py::object& operator*() const { return file_; }
  const py::object* operator->() const { return &file_; }
  void close() {
    py::object file = std::move(file_);
    file.attr("close")();
  }

 private:
  py::object file_;
};

// The whole content of the file at `path` read in `mode` ("rb": bytes, "r": text).
inline py::object read_file(py::handle path, const char* mode = "rb") {
  OpenFile f(path, mode);
  py::object data = f->attr("read")();
  f.close();
  return data;
}

// `path` (text, bytes or a path object) opened for appending as a text file (`encoding` and `errors` as
// open() takes them) by the native open, the one rule for every log: a regular file, a FIFO that has a
// reader or a character device is taken, the open never blocks, and another user's link in a sticky
// world-writable folder is refused. A refusal is an OSError whose text is `context` followed by the
// reason, which names the path and what is there. The file object owns the descriptor and carries
// `path` as its name.
inline py::object open_appending(py::handle path, const std::string& context = {}, py::handle encoding = py::none(),
                                 py::handle errors = py::none()) {
  native::UniqueFd fd;
  try {
    fd = native::open_for_appending(fs_encoded(path));
  } catch (const std::system_error& e) {
    raise_os_error(e.code().value(), context + e.what());
  }
  // Handed over before the call: once open() has made its raw file, a later failure closes the descriptor.
  py::object file = builtin("open")(fd.release(), "a", py::arg("encoding") = encoding, py::arg("errors") = errors);
  file.attr("buffer").attr("raw").attr("name") = path;
  return file;
}

}  // namespace ostrel
