// The files a model is made of: their size on disk, and whether the files a model names beside it can be
// read from its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/format_probe.hpp"
#include "native/unique_fd.hpp"

namespace ostrel::native {

// The bytes of a file-system entry: a file's size, or for a folder the sizes of all files under it
// (symbolic links to folders are not followed, so nothing is counted twice through them). Entries that
// cannot be read count nothing.
std::uint64_t entry_bytes(const std::filesystem::path& path);

// The bytes of a model made of `main` and its `companions` (files beside it that it reads: weights, external
// data): each distinct entry counted once, companions that do not exist counted as nothing.
std::uint64_t model_files_bytes(const std::filesystem::path& main, const std::vector<std::filesystem::path>& companions);

// What a file that a model names relative to its folder is.
enum class CompanionKind {
  kRegularFile,     // a regular file inside the folder: it can be read
  kMissing,         // nothing there, or the way to it cannot be followed (`error` tells which)
  kNotRegularFile,  // a folder, a FIFO, a device or a socket
  kOutsideFolder,   // an absolute path, a NUL byte, or a name that leads out of the folder once every link
                    // and ".." on its way is resolved ("sub/../d" stays inside, "../d" does not)
  // The way to it cannot be followed (`error`: ENOENT, ENOTDIR), where the name, what exists of its way
  // resolved and the rest (its ".." among it) taken as written, leads to an entry of the folder: "nosub/../d"
  // with no folder "nosub", "d/../d" with "d" a file. ONNX Runtime checks a location that way, so its check
  // passes and its read then fails.
  kUnreachable,
};

struct Companion {
  CompanionKind kind = CompanionKind::kRegularFile;
  int error = 0;  // for kMissing and kUnreachable: the errno value (ENOENT, ENOTDIR, EACCES, ELOOP, ...)
};

// The folder of a model, against which the files it names are checked. Links and ".." are followed: a name
// counts as inside when the file it leads to, every link and ".." resolved, lies under the folder (itself
// resolved), the way ONNX Runtime checks the external data of a model. Where nothing is there, the part of
// the way that exists is resolved and the rest taken as written: a name leading out is told as such before
// it is told missing, as the runtime tells it. A check costs one stat() for a plain name of a file in the
// folder itself, a path resolution for names with folders, ".." or links in them.
class ModelFolder {
 public:
  // `folder` "" is the working folder.
  explicit ModelFolder(const std::filesystem::path& folder);
  Companion check(std::string_view name) const;

 private:
  // A name with folders, ".." or links on its way: where it leads, every link and ".." resolved.
  Companion resolved(const std::string& name) const;
  // Where nothing is there (`error` from the resolution of the folder joined with the name): the name
  // still leads out of the folder when the part of its way that exists, resolved, and the rest, taken as
  // written, do, and that is told first; taken that way it may also lead to an entry of the folder, and
  // only the way as the system follows it fails (kUnreachable).
  Companion unresolved(const std::string& joined, int error) const;
  bool inside(const std::string& target) const;  // under the folder, resolved

  UniqueFd fd_;
  int open_error_ = 0;
  std::string real_;  // the folder with every link resolved; empty when that failed
  int real_error_ = 0;
};

// The external data files that ONNX Runtime reads as it loads an ONNX model, checked in the order its tensors
// name them up to the first one that cannot be read from the model's folder. Files that only tensors the
// runtime drops unread name (an initializer of the main graph that nothing uses) are not checked, as the
// runtime loads such a model. The model's structure is read whole first (as protobuf reads it, see
// onnx_external_tensors), then the files are checked. `options.check_interrupt` is asked while the model is
// read and between the checks of the files.
struct UnusableExternalData {
  ExternalTensor tensor;
  std::filesystem::path path;  // the location joined to the model's folder
  Companion state;
};
struct ExternalDataCheck {
  // Why the model's structure cannot be read (bytes protobuf would not read as a model); then no file was
  // checked. Empty when the model was read whole, and when the file cannot be opened or is not a regular
  // file (the runtime cannot read it either).
  std::string unreadable;
  std::optional<UnusableExternalData> unusable;  // the first file that cannot be read, with its tensor
};
ExternalDataCheck check_external_data(const std::filesystem::path& model, const ProbeOptions& options = {});

}  // namespace ostrel::native
