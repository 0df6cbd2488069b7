#include "native/csv_table.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "native/atomic_file.hpp"
#include "native/unique_fd.hpp"

namespace ostrel::native {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void quote_into(std::string& out, const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One record's cells, quoted where needed and joined by commas, then `line_end`, added to `out`.
void line_into(std::string& out, const std::vector<std::string>& cells, std::string_view line_end) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    quote_into(out, cells[i]);
  }
  out += line_end;
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------------------

CsvReader::CsvReader(std::string_view text) : text_(text), eof_(true) {}

CsvReader::CsvReader(int fd, std::string path, std::size_t chunk)
    : fd_(fd), path_(std::move(path)), chunk_(std::max<std::size_t>(chunk, 1)) {}

bool CsvReader::more() {
  if (pos_ < text_.size()) return true;
  if (eof_) return false;
  // Bytes before pos_ are consumed: the buffer keeps one chunk, whatever the file's size.
  buffer_.clear();
  pos_ = 0;
  buffer_.resize(chunk_);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), chunk_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read " + path_);
    buffer_.resize(static_cast<size_t>(n));
    break;
  }
  text_ = buffer_;
  eof_ = buffer_.empty();
  return !eof_;
}

bool CsvReader::next(std::vector<std::string>& cells, std::string* line_end) {
  cells.clear();
  std::string cell;
  if (at_start_) {
    // The mark may arrive split over reads. Bytes that begin like it but are not all of it start the
    // first cell.
    at_start_ = false;
    while (cell.size() < kBom.size() && more() && text_[pos_] == kBom[cell.size()]) cell += text_[pos_++];
    if (cell == kBom) {
      bom_ = true;
      cell.clear();
    }
  }
  bool quoted = false;  // the record has a quoted cell, so an empty line of it is not blank
  for (;;) {
    if (!more()) {
      if (cells.empty() && cell.empty() && !quoted) return false;
      cells.push_back(std::move(cell));
      if (line_end) line_end->clear();
      return true;
    }
    const char c = text_[pos_];
    if (c == '"' && cell.empty()) {
      quoted = true;
      ++pos_;
      for (;;) {
        if (!more()) throw CsvError("unterminated quoted cell in CSV text");
        const size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos) {
          cell.append(text_.substr(pos_));
          pos_ = text_.size();
          continue;
        }
        cell.append(text_.substr(pos_, quote - pos_));
        pos_ = quote + 1;
        if (more() && text_[pos_] == '"') {  // a doubled quote stands for one
          cell += '"';
          ++pos_;
          continue;
        }
        break;
      }
    } else if (c == ',') {
      cells.push_back(std::move(cell));
      cell.clear();
      ++pos_;
    } else if (c == '\n' || c == '\r') {
      ++pos_;
      const bool crlf = c == '\r' && more() && text_[pos_] == '\n';
      if (crlf) ++pos_;
      if (cells.empty() && cell.empty() && !quoted) continue;  // a blank line
      cells.push_back(std::move(cell));
      if (line_end) *line_end = crlf ? "\r\n" : std::string(1, c);
      return true;
    } else {
      // A run of plain bytes at once.
      size_t end = pos_ + 1;
      while (end < text_.size() && text_[end] != ',' && text_[end] != '"' && text_[end] != '\n' &&
             text_[end] != '\r')
        ++end;
      cell.append(text_.substr(pos_, end - pos_));
      pos_ = end;
    }
  }
}

namespace {

[[noreturn]] void too_many_cells(size_t record, size_t cells, size_t headings) {
  throw CsvError("CSV row " + std::to_string(record) + " has " + std::to_string(cells) +
                 " cells, the heading line " + std::to_string(headings));
}

}  // namespace

CsvTable parse_csv(std::string_view text) {
  CsvReader reader(text);
  CsvTable table;
  if (!reader.next(table.header)) return table;
  std::vector<std::string> row;
  while (reader.next(row)) {
    if (row.size() > table.header.size()) too_many_cells(table.rows.size() + 2, row.size(), table.header.size());
    row.resize(table.header.size());
    table.rows.push_back(std::move(row));
  }
  return table;
}

// ---- writing ------------------------------------------------------------------------------------------

std::string format_csv_line(const std::vector<std::string>& cells, std::string_view line_end) {
  std::string out;
  line_into(out, cells, line_end);
  return out;
}

std::string format_csv(const CsvTable& table) {
  std::string out;
  line_into(out, table.header, "\n");
  for (const auto& row : table.rows) line_into(out, row, "\n");
  return out;
}

namespace {

using Row = std::vector<std::pair<std::string, std::string>>;

// Where rewritten text goes: an in-memory text, or a file written in chunks of about 1 MiB.
class Output {
 public:
  explicit Output(std::string& text) : text_(text) {}
  Output(std::string& buffer, int fd, const std::string& path) : text_(buffer), fd_(fd), path_(&path) {}
  std::string& text() { return text_; }
  void flush_if_full() {
    if (fd_ >= 0 && text_.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (fd_ < 0) return;
    write_all(fd_, text_, *path_);
    text_.clear();
  }

 private:
  std::string& text_;
  int fd_ = -1;
  const std::string* path_ = nullptr;
};

// The table of `reader` (its heading line `heading` already read, or none: a new table) with `row`
// added, written to `out` record by record. Headings the table lacks become trailing columns in sorted
// order; earlier rows keep their cells, padded with empty ones.
void write_with_row(CsvReader& reader, const std::vector<std::string>* heading, std::string_view line_end,
                    const Row& row, Output& out) {
  std::vector<std::string> header = heading ? *heading : std::vector<std::string>{};
  const size_t old_width = header.size();
  std::unordered_map<std::string, size_t> column;
  for (size_t i = 0; i < header.size(); ++i) column.emplace(header[i], i);
  if (!heading) {
    for (const auto& [name, _] : row)
      if (column.emplace(name, header.size()).second) header.push_back(name);
  } else {
    std::vector<std::string> added;
    for (const auto& [name, _] : row)
      if (!column.count(name) && std::find(added.begin(), added.end(), name) == added.end()) added.push_back(name);
    std::sort(added.begin(), added.end());
    for (auto& name : added) {
      column.emplace(name, header.size());
      header.push_back(std::move(name));
    }
  }
  if (reader.bom()) out.text() += kBom;
  line_into(out.text(), header, line_end);
  if (heading) {
    std::vector<std::string> record;
    for (size_t n = 2; reader.next(record); ++n) {
      if (record.size() > old_width) too_many_cells(n, record.size(), old_width);
      record.resize(header.size());
      line_into(out.text(), record, line_end);
      out.flush_if_full();
    }
  }
  std::vector<std::string> cells(header.size());
  for (const auto& [name, value] : row) cells[column.at(name)] = value;
  line_into(out.text(), cells, line_end);
  out.flush();
}

}  // namespace

std::string append_csv_row(std::string_view existing, const Row& row) {
  CsvReader reader(existing);
  std::vector<std::string> heading;
  std::string line_end;
  const bool has_heading = reader.next(heading, &line_end);
  std::string text;
  Output out(text);
  write_with_row(reader, has_heading ? &heading : nullptr, line_end == "\r\n" ? "\r\n" : "\n", row, out);
  return text;
}

// ---- the file -----------------------------------------------------------------------------------------

namespace {

std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether an entry of `folder` that belongs to `owner` is another user's in a shared folder: the folder
// is sticky and world-writable (such as /tmp) and `owner` is neither the caller nor the folder's owner.
// The kernel's fs.protected_symlinks and fs.protected_fifos refuse to follow or open such entries.
bool another_users_in_shared_folder(const std::string& folder, uid_t owner) {
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0) fail(errno, "cannot read the status of " + folder);
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) && owner != ::geteuid() && owner != dir.st_uid;
}

[[noreturn]] void refuse_another_users(const std::string& head, const std::string& folder, uid_t owner) {
  fail(EACCES, head + ": it lies in the sticky world-writable folder " + folder +
                   " and belongs to another user (uid " + std::to_string(owner) +
                   "), neither you nor the folder's owner; remove it or choose another path");
}

// The links of /proc (/proc/self/fd/N, where /dev/stdout and /dev/fd/N lead) are the kernel's own: what
// they read is a description ("pipe:[N]", "/home/me/log (deleted)"), not a path, and only the kernel
// can follow them.
bool on_proc(const std::string& folder) {
  struct statfs fs{};
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

struct Resolved {
  std::string path;
  bool proc_link = false;  // `path` is a link of /proc: open it following it, as the kernel does
};

// The components of `path` between its slashes, empty ones and "." left out.
std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start && path.compare(start, slash - start, ".") != 0) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The file a path names once every symbolic link on it is followed, on its last component and among its
// folders (a dangling link names the file it would create), refusing the links the kernel refuses under
// fs.protected_symlinks: in a sticky world-writable folder, a link is followed only when it belongs to
// the caller or to the folder's owner. The links of /proc, and a link that leads into /proc (/dev/fd),
// are left for the kernel to follow.
Resolved resolve_links(const std::string& path) {
  // The system calls would read the name only up to a NUL byte, another file's name.
  if (path.find('\0') != std::string::npos) fail(EINVAL, "cannot use a path holding a NUL byte");
  std::string done = !path.empty() && path[0] == '/' ? "/" : "";  // resolved so far: no link on it
  std::deque<std::string> rest = components(path);
  auto with_rest = [&rest](std::string head) {
    for (const std::string& part : rest) head = joined(head, part);
    return head;
  };
  for (int hops = 0; !rest.empty();) {
    const std::string current = joined(done, rest.front());
    rest.pop_front();
    struct stat link{};
    if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      done = current;
      continue;
    }
    const std::string folder = done.empty() ? "." : done;
    if (another_users_in_shared_folder(folder, link.st_uid))
      refuse_another_users("refusing to follow the link " + current, folder, link.st_uid);
    if (on_proc(folder) || on_proc(current)) return {with_rest(current), true};
    if (++hops > 40) fail(ELOOP, "cannot follow the links of " + path);
    std::string target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, "cannot read the link " + current);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') done = "/";
    std::deque<std::string> parts = components(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return {done.empty() ? path : done, false};
}

// The descriptor of this process that a /proc link names (/proc/self/fd/N, /dev/fd/N, /proc/<our
// pid>/fd/N), or -1 for any other.
int own_descriptor(const std::string& proc_path) {
  for (const std::string& prefix : {std::string("/proc/self/fd/"), std::string("/dev/fd/"),
                                    std::string("/proc/thread-self/fd/"),
                                    "/proc/" + std::to_string(::getpid()) + "/fd/"}) {
    if (proc_path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = proc_path.substr(prefix.size());
    if (number.empty() || number.size() > 9 || !std::all_of(number.begin(), number.end(), ::isdigit)) return -1;
    return std::stoi(number);
  }
  return -1;
}

// An open file with an exclusive flock(2) lock, let go explicitly before the file is closed. The lock
// belongs to the open file, which a child forked meanwhile shares: let go by the close alone, it would
// last until the child closed its copy too (at its exit), and the child's own append, which opens the file
// anew, would wait for it for good.
class LockedFile {
 public:
  LockedFile() = default;
  // Waits for the lock on `fd`. A signal ends the wait when `interrupted` says so.
  LockedFile(UniqueFd fd, const std::string& path, const std::function<bool()>& interrupted)
      : fd_(std::move(fd)) {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail(errno, "cannot lock " + path);
      if (interrupted && interrupted()) throw LockInterrupted();
    }
    locked_ = true;
  }
  LockedFile(LockedFile&& other) noexcept
      : fd_(std::move(other.fd_)), locked_(std::exchange(other.locked_, false)) {}
  LockedFile& operator=(LockedFile&& other) noexcept {
    if (this != &other) {
      unlock();
      fd_ = std::move(other.fd_);
      locked_ = std::exchange(other.locked_, false);
    }
    return *this;
  }
  ~LockedFile() { unlock(); }

  int get() const noexcept { return fd_.get(); }
  // Lets go of the lock, then closes the file; close()'s errno, or 0.
  int close_checked() noexcept {
    unlock();
    return fd_.close_checked();
  }

 private:
  void unlock() noexcept {
    if (std::exchange(locked_, false)) ::flock(fd_.get(), LOCK_UN);
  }

  UniqueFd fd_;
  bool locked_ = false;
};

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

[[noreturn]] void not_regular(const std::string& what, mode_t mode) {
  fail(S_ISDIR(mode) ? EISDIR : EINVAL, what + ": it is " + kind_of(mode) + ", not a regular file");
}

// Another user's FIFO, socket or device in a sticky world-writable folder is refused, as the kernel
// refuses such FIFOs under fs.protected_fifos: it may stand in for a file of the caller's.
void refuse_another_users_special_file(const std::string& target, const struct stat& st) {
  const std::string folder = parent_folder(target);
  if (another_users_in_shared_folder(folder, st.st_uid))
    refuse_another_users("refusing to append to " + target + " (" + kind_of(st.st_mode) + ")", folder, st.st_uid);
}

// Files are opened with O_NONBLOCK, so that a FIFO or a device under a name never blocks the open; once
// the descriptor is known to be a regular file it writes as usual.
void clear_nonblocking(int fd, const std::string& path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno, "cannot set the flags of " + path);
}

bool is_regular(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The status of `fd`, opened without blocking from `target`: anything but a regular file is refused (with
// `what` as the message's head), and a regular file then blocks as usual.
struct stat regular_file_status(int fd, const std::string& target, const std::string& what) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot read the status of " + target);
  if (!S_ISREG(st.st_mode)) not_regular(what, st.st_mode);
  clear_nonblocking(fd, target);
  return st;
}

// The CSV at `target` opened for appending and locked, created empty when missing (`created`). A file
// replaced while this writer waited for its lock (another writer renamed a rewrite over it) is let go
// and the file now at the path locked instead, so the lock always guards the file the path names.
LockedFile open_locked(const std::string& target, bool& created, const std::function<bool()>& interrupted) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    created = false;
    UniqueFd fd(::open(target.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(target.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
      if (!fd && errno == EEXIST) continue;
      created = static_cast<bool>(fd);
    }
    if (!fd) fail(errno, "cannot open " + target);
    const struct stat held = regular_file_status(fd.get(), target, "cannot add a row to " + target);
    LockedFile locked(std::move(fd), target, interrupted);
    struct stat now{};
    if (::stat(target.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return locked;
  }
}

// Writes `text` at the end of the locked file and syncs it; a text written in part (a full disk) is
// taken back, so the file ends as it did.
void append_in_place(int fd, const std::string& target, const std::string& text, off_t size) {
  try {
    write_all(fd, text, target);
    if (::fsync(fd) != 0) fail(errno, "cannot flush " + target);
  } catch (...) {
    (void)!::ftruncate(fd, size);
    throw;
  }
}

}  // namespace

void append_csv_row_to_file(const std::string& path, const Row& row, const std::function<bool()>& interrupted) {
  const Resolved resolved = resolve_links(path);
  const std::string& target = resolved.path;
  // A rewrite is renamed over the CSV from beside it, which a link of /proc (/dev/stdout) has not.
  if (resolved.proc_link)
    fail(EINVAL, "cannot add a row to " + path + ": " + (target == path ? "" : "it leads to " + target + ", ") +
                     "a link of /proc to an open file of the process, not a file in a folder; the results CSV "
                     "needs a path of its own");
  // A folder is no CSV: refused before a lock file is made beside it.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fail(EISDIR, "cannot open " + target);
  // The lock file beside the CSV, kept (removing it would let two writers lock different files). It is
  // only locked, never written, so reading it suffices; a link there is not followed. Anything but a
  // regular file there (a FIFO another user made, a folder) is let go: the CSV's own lock serves.
  const std::string lock_path = target + ".lock";
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  LockedFile lock_file;
  if (lock_fd && is_regular(lock_fd.get()))
    lock_file = LockedFile(std::move(lock_fd), lock_path, interrupted);
  lock_fd.reset();  // anything else there is let go
  bool created = false;
  LockedFile fd = open_locked(target, created, interrupted);
  try {
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) fail(errno, "cannot seek in " + target);

    // Only the heading line is read, unless the row brings new headings.
    CsvReader reader(fd.get(), target);
    std::vector<std::string> heading;
    std::string terminator;
    const bool has_heading = reader.next(heading, &terminator);
    const std::string_view line_end = terminator == "\r\n" ? "\r\n" : "\n";

    if (!has_heading && size == 0) {  // a new (or empty) file: the heading line and the row
      std::string text;
      Output out(text);
      write_with_row(reader, nullptr, line_end, row, out);
      append_in_place(fd.get(), target, text, size);
    } else {
      std::unordered_map<std::string, size_t> column;
      for (size_t i = 0; i < heading.size(); ++i) column.emplace(heading[i], i);
      bool in_place = has_heading;
      for (const auto& [name, _] : row) in_place = in_place && column.count(name) != 0;
      if (in_place) {
        std::vector<std::string> cells(heading.size());
        for (const auto& [name, value] : row) cells[column.at(name)] = value;
        std::string line = format_csv_line(cells, line_end);
        char last = '\n';
        if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) != 1) fail(errno, "cannot read " + target);
        if (last != '\n' && last != '\r') line.insert(0, line_end);
        append_in_place(fd.get(), target, line, size);
      } else {
        replace_file_atomically(target, [&](int out_fd, const std::string& temp_path) {
          std::string buffer;
          Output out(buffer, out_fd, temp_path);
          write_with_row(reader, has_heading ? &heading : nullptr, line_end, row, out);
        });
      }
    }
  } catch (...) {
    // A file this writer made and could not fill goes again (it still holds the lock, so no other
    // writer has used it).
    if (created) ::unlink(target.c_str());
    throw;
  }
  if (int err = fd.close_checked(); err != 0) fail(err, "cannot close " + target);
}

namespace {

// A regular file open in this process (what /dev/stdout, /dev/stderr and /dev/fd/N name when the shell
// sent them to a file) is appended to through a duplicate of its descriptor, which shares the open
// file and its offset: what is written through either ends up in one sequence, as writes to one stream
// do. A file reopened through the kernel would have an offset of its own, and write over what the
// other wrote to a file the shell opened with ">". Pipes and terminals have no offset, and are reopened
// as before (and so is a file the process holds open for reading only); -1 here for those.
int own_regular_file(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? fd : -1;
}

}  // namespace

UniqueFd open_for_appending(const std::string& path) {
  const Resolved resolved = resolve_links(path);
  const std::string& target = resolved.path;
  if (const int own = resolved.proc_link ? own_regular_file(own_descriptor(target)) : -1; own >= 0) {
    UniqueFd copy(::fcntl(own, F_DUPFD_CLOEXEC, 0));
    if (!copy) fail(errno, "cannot open " + target);
    return copy;
  }
  const std::string what = "cannot append to " + target;
  const auto refuse_kind = [&what](int err, mode_t mode) {
    fail(err, what + ": it is " + kind_of(mode) + ", not a regular file, a FIFO or a character device");
  };
  // A link of /proc is followed by the kernel; any other link on the way was resolved above, so one
  // put in place meanwhile is not followed.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | (resolved.proc_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(target.c_str(), flags, 0666));
  struct stat st{};
  if (!fd) {
    const int err = errno;
    const bool found = (resolved.proc_link ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) == 0;
    if (found && S_ISDIR(st.st_mode)) refuse_kind(EISDIR, st.st_mode);
    const bool special = found && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (special) refuse_another_users_special_file(target, st);
    // A FIFO without a reader, a socket, or a device without its hardware answers ENXIO.
    if (err != ENXIO || !special) fail(err, "cannot open " + target);
    if (S_ISFIFO(st.st_mode))
      fail(ENXIO, what + ": it is a FIFO without a reader; start the program that reads it first");
    if (S_ISSOCK(st.st_mode)) fail(ENXIO, what + ": it is a socket, which cannot be opened as a file");
    fail(err, "cannot open " + target);
  }
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read the status of " + target);
  if (!S_ISREG(st.st_mode)) {
    refuse_another_users_special_file(target, st);
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) refuse_kind(EINVAL, st.st_mode);
  }
  // Opened without blocking; from here on it writes as usual (a full pipe waits for its reader).
  clear_nonblocking(fd.get(), target);
  return fd;
}

bool is_process_relative(const std::string& path) { return resolve_links(path).proc_link; }

}  // namespace ostrel::native
