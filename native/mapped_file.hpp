// Reading a file through a read-only mapping, safe against a file that shrinks meanwhile.
//
// A page of a mapping past the end of its file raises SIGBUS when touched. ensure_sigbus_handler() puts a
// SIGBUS handler in place, over whatever handler is there unless it is ours already: a fault inside the
// range that the faulting thread has declared with set_fault_guard() jumps back to that guard's sigsetjmp
// point; any other SIGBUS goes to the handler that was there before ours (Python's faulthandler, or the
// default action). The handler stays for the life of the process: it takes no lock, so a child forked
// while another thread puts it in place finds nothing held. The code between the jump point and a fault
// must only read the mapping and write plain values, so the jump skips nothing that needs cleaning up.
#pragma once

#include <setjmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ostrel::native {

struct FaultGuard {
  const std::uint8_t* begin;
  std::size_t size;
  sigjmp_buf* jump;
};

// Declares (or, with nullptr, clears) the guarded range of the calling thread.
void set_fault_guard(const FaultGuard* guard) noexcept;

// Puts the SIGBUS handler in place unless it is there (another library may have put its own over it since
// the last call). Call it before reading a mapping. Throws std::bad_alloc only.
void ensure_sigbus_handler();

// A read-only private mapping of the first `size` bytes of `fd`; mapped() is false when the file cannot be
// mapped (or `size` is 0).
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool mapped() const { return addr_ != nullptr; }
  const std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }

  // Copies `n` bytes at `from` (inside the mapping) to `to`; false, with `to` partly written, when a page
  // of the range is gone because the file shrank. Requires ensure_sigbus_handler().
  bool copy(void* to, const void* from, std::size_t n) const noexcept;
  // The offset from `from` of the first `c` in the `n` bytes at `from`, n when there is none, or -1 when a
  // page is gone. Requires ensure_sigbus_handler().
  std::ptrdiff_t find(const void* from, std::size_t n, char c) const noexcept;

  // Lets go of the pages wholly inside the `n` bytes at `offset`: they leave this process's mapping (a later
  // read maps them again from the file). A long scan that lets go of what it passed keeps few pages mapped,
  // so unmapping at its end, or when it is interrupted, is quick: an 8 GiB mapping read whole takes a
  // quarter of a second to unmap.
  void release(std::size_t offset, std::size_t n) const noexcept;

  // Runs `read` (which only reads the mapping and writes plain values) with the mapping guarded on this
  // thread; false when a page it touched is gone. Requires ensure_sigbus_handler().
  template <class Read>
  bool guarded_read(Read&& read) const {
    sigjmp_buf jump;
    const FaultGuard guard{addr_, size_, &jump};
    struct Unset {
      ~Unset() { set_fault_guard(nullptr); }  // also when `read` throws
    } unset;
    if (sigsetjmp(jump, 1) != 0) return false;
    set_fault_guard(&guard);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the guard is in place before the first read
    read();
    return true;
  }

 private:
  const std::uint8_t* addr_ = nullptr;
  std::size_t size_;
};

}  // namespace ostrel::native
