/*
 * Turns pipe output into whole lines or into bounded tails. LineSplitter carries an unfinished
 * line and a held carriage return from one feed call to the next. LineDrain's constructor starts a
 * thread that reads its descriptor through a splitter and moves completed lines into a
 * mutex-guarded deque, signalling the condition variable. wait_lines then empties that deque in
 * one go. read_tails instead polls several descriptors on the calling thread and hands each chunk
 * to the matching BoundedTail, which keeps the newest bytes and counts the rest.
 */
#include "native/pipe_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <iterator>
#include <utility>

namespace ostrel::native {

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& lines) {
  std::size_t i = 0;
  // A held "\r" ends its line as soon as any further byte arrives; an empty chunk leaves it held.
  if (pending_cr_ && !chunk.empty()) {
    pending_cr_ = false;
    partial_.push_back('\n');
    lines.push_back(std::move(partial_));
    partial_.clear();
    if (chunk[0] == '\n') i = 1;  // the second half of a "\r\n" split between two chunks
  }
  while (i < chunk.size()) {
    // Example: the chunk "a\r\nb" yields "a\n" and leaves "b" in partial_ until a later line end
    // or finish.
    const std::size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      partial_.append(chunk.substr(i));
      return;
    }
    partial_.append(chunk.substr(i, end - i));
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) {
        pending_cr_ = true;  // decided by the next chunk
        return;
      }
      // Skipping both bytes of "\r\n" yields one line, not an extra empty one.
      i = end + (chunk[end + 1] == '\n' ? 2 : 1);
    } else {
      i = end + 1;
    }
    partial_.push_back('\n');
    lines.push_back(std::move(partial_));
    // The clear matters because a moved-from string's contents are unspecified.
    partial_.clear();
  }
}

void LineSplitter::finish(std::vector<std::string>& lines) {
  if (pending_cr_) {
    pending_cr_ = false;
    partial_.push_back('\n');
  }
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
}

LineDrain::LineDrain(UniqueFd fd) : pid_(::getpid()), fd_(std::move(fd)) {
  // thread_ is declared last, so pid_, fd_ and the queue state are all constructed before
  // read_loop can run.
  thread_ = std::thread([this] { read_loop(); });
}

LineDrain::~LineDrain() {
  if (!thread_.joinable()) return;
  if (!in_child()) {
    thread_.join();
    return;
  }
  // The thread is the parent's: a join would wait for good, and a detach would touch what the child's
  // own threads may reuse. Its handle is kept instead, for the life of the process.
  static_cast<void>(new std::thread(std::move(thread_)));
}

bool LineDrain::in_child() const { return ::getpid() != pid_; }

void LineDrain::read_loop() {
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::string buffer(64 * 1024, '\0');
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    // EINTR retries the read; any other error or end of file (n == 0) ends the loop, keeping errno
    // for error().
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), lines);
    // The lock is taken and the consumer notified only when the chunk completed at least one line.
    if (lines.empty()) continue;
    {
      std::lock_guard lock(mu_);
      std::move(lines.begin(), lines.end(), std::back_inserter(queue_));
    }
    lines.clear();
    cv_.notify_one();
  }
  fd_.reset();
  splitter.finish(lines);
  {
    std::lock_guard lock(mu_);
    std::move(lines.begin(), lines.end(), std::back_inserter(queue_));
    // error_ and ended_ are set under the same lock as the last lines, so a waiter sees all three
    // together.
    error_ = error;
    ended_ = true;
  }
  cv_.notify_one();
}

bool LineDrain::wait_lines(std::vector<std::string>& out) {
  if (in_child()) return false;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
  // Woken with an empty queue can only mean ended_ is set.
  if (queue_.empty()) return false;
  std::move(queue_.begin(), queue_.end(), std::back_inserter(out));
  queue_.clear();
  return true;
}

int LineDrain::error() const {
  if (in_child()) return 0;
  std::lock_guard lock(mu_);
  return error_;
}

void BoundedTail::feed(std::string_view chunk) {
  if (chunk.size() >= capacity_) {
    // Example: with capacity 4, buffer "ab" and chunk "cdefg", left_out_ grows by 2+5-4=3 and the
    // buffer becomes "defg".
    left_out_ += buffer_.size() + chunk.size() - capacity_;
    buffer_.assign(chunk.substr(chunk.size() - capacity_));
    return;
  }
  buffer_.append(chunk);
  // Trimming back to capacity only once the buffer passes twice the capacity keeps erases rare.
  if (buffer_.size() > 2 * capacity_) {
    const std::size_t drop = buffer_.size() - capacity_;
    left_out_ += drop;
    buffer_.erase(0, drop);
  }
}

std::string BoundedTail::text() const {
  if (buffer_.size() <= capacity_) return buffer_;
  return buffer_.substr(buffer_.size() - capacity_);
}

std::uint64_t BoundedTail::left_out() const {
  // Bytes still in the buffer beyond capacity are counted as left out too.
  return left_out_ + (buffer_.size() > capacity_ ? buffer_.size() - capacity_ : 0);
}

void read_tails(const std::vector<int>& fds, const std::vector<BoundedTail*>& tails,
                const std::function<bool()>& interrupted) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
  std::string buffer(64 * 1024, '\0');
  std::size_t open = polls.size();
  while (open > 0) {
    const int ready = ::poll(polls.data(), polls.size(), 100);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    // This runs after every poll, data or not, so while idle the check comes about every 100 ms.
    if (interrupted && interrupted()) throw ReadInterrupted();
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buffer.data(), buffer.size());
      // EAGAIN skips a non-blocking descriptor that turned out to have nothing to read.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
      if (n == 0) {
        polls[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      // tails is indexed like fds, so each chunk goes to the tail of the same position.
      tails[i]->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace ostrel::native
