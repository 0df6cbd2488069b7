/*
 * Measures the files a model is made of on disk, and checks whether the external data files an
 * ONNX model names can be read from its folder. model_files_bytes deduplicates paths before
 * summing entry_bytes for each one. ModelFolder opens the folder and resolves its real path once,
 * at construction. Each check then tries one fstatat for a plain name, and otherwise resolves the
 * name with realpath, falling back to a weakly canonical path when that fails. check_external_data
 * feeds each distinct location of a read tensor through one ModelFolder, stopping at the first
 * that is not a regular file.
 */
#include "native/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <unordered_set>
#include <system_error>

namespace ostrel::native {

namespace fs = std::filesystem;

std::uint64_t entry_bytes(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(status)) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk, so an unreadable subtree returns the total summed up to that
  // point.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

std::uint64_t model_files_bytes(const fs::path& main, const std::vector<fs::path>& companions) {
  std::set<fs::path> seen;
  auto key = [](const fs::path& p) {
    std::error_code ec;
    // The key falls back to the lexical form when resolution fails, so "a/./b" and "a/b" still
    // count once.
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
  };
  // Main is keyed first, so a companion that resolves to the main file adds nothing.
  seen.insert(key(main));
  std::uint64_t total = entry_bytes(main);
  for (const fs::path& companion : companions)
    if (seen.insert(key(companion)).second) total += entry_bytes(companion);
  return total;
}

ModelFolder::ModelFolder(const fs::path& folder) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  fd_.reset(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The errno is kept so that every later check reports kMissing with the cause of the failed
  // open.
  if (!fd_) open_error_ = errno;
  if (char* real = ::realpath(at.c_str(), nullptr)) {
    real_ = real;
    std::free(real);
  } else {
    real_error_ = errno;
  }
}

Companion ModelFolder::check(std::string_view name) const {
  using Kind = CompanionKind;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return {Kind::kOutsideFolder};
  if (!fd_) return {Kind::kMissing, open_error_};
  const std::string text(name);
  // A single component is looked up without following links, so a symlink falls through to full
  // resolution. "." stats the folder itself and is reported as kNotRegularFile.
  if (text.find('/') == std::string::npos && text != "..") {
    // A name of the folder itself that is no link: inside by construction.
    struct stat st{};
    if (::fstatat(fd_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {Kind::kMissing, errno};
    if (!S_ISLNK(st.st_mode)) return {S_ISREG(st.st_mode) ? Kind::kRegularFile : Kind::kNotRegularFile};
  }
  if (real_.empty()) return {Kind::kMissing, real_error_};
  return resolved(text);
}

Companion ModelFolder::resolved(const std::string& name) const {
  using Kind = CompanionKind;
  // For the root folder this avoids a leading "//" in the joined path.
  const std::string joined = (real_ == "/" ? std::string() : real_) + "/" + name;
  char* resolved = ::realpath(joined.c_str(), nullptr);
  if (resolved == nullptr) return unresolved(joined, errno);
  const std::string target = resolved;
  std::free(resolved);
  if (!inside(target)) return {Kind::kOutsideFolder};
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return {Kind::kMissing, errno};
  return {S_ISREG(st.st_mode) ? Kind::kRegularFile : Kind::kNotRegularFile};
}

Companion ModelFolder::unresolved(const std::string& joined, int error) const {
  using Kind = CompanionKind;
  std::error_code ec;
  const fs::path weak = fs::weakly_canonical(joined, ec);
  if (ec) return {Kind::kMissing, error};
  if (!inside(weak.string())) return {Kind::kOutsideFolder};
  // The name is kUnreachable only when its written form names something that exists while the
  // system's walk of it fails.
  if ((error == ENOENT || error == ENOTDIR) && fs::exists(weak, ec)) return {Kind::kUnreachable, error};
  return {Kind::kMissing, error};
}

bool ModelFolder::inside(const std::string& target) const {
  if (real_ == "/") return target.size() > 1;
  // The '/' after the prefix keeps "/m/ab" from counting as inside "/m/a".
  return target.size() > real_.size() && target.starts_with(real_) && target[real_.size()] == '/';
}

ExternalDataCheck check_external_data(const fs::path& model, const ProbeOptions& options) {
  ExternalDataCheck result;
  std::optional<ExternalTensors> found = onnx_external_tensors(model, options);
  if (!found) return result;
  if (!found->unreadable.empty()) {
    result.unreadable = std::move(found->unreadable);
    return result;
  }
  const fs::path folder = model.parent_path();
  const ModelFolder checked(folder);
  std::unordered_set<std::string_view> seen;
  constexpr std::size_t kChecksBetweenInterruptChecks = 256;
  std::size_t checks = 0;
  for (const ExternalTensor& tensor : found->tensors) {
    // Views into found->tensors stay valid for the whole loop, and each location is checked once.
    if (!tensor.read || !seen.insert(tensor.location).second) continue;
    // The interrupt callback runs on every 256th check, not on each one.
    if (options.check_interrupt && ++checks % kChecksBetweenInterruptChecks == 0) options.check_interrupt();
    const Companion state = checked.check(tensor.location);
    if (state.kind != CompanionKind::kRegularFile) {
      result.unusable = UnusableExternalData{tensor, folder / tensor.location, state};
      return result;
    }
  }
  return result;
}

}  // namespace ostrel::native
