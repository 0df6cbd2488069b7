// Reading a file through a read-only mapping, safe against a file that shrinks meanwhile.
//
// A page of a mapping past the end of its file raises SIGBUS when touched. A SIGBUS handler is put in
// place when the library loads, once, and never again: a handler that another library puts over it later
// stays. A fault inside the range that the faulting thread has declared with set_fault_guard() jumps back
// to that guard's sigsetjmp point, also when a handler put over ours took the fault first and raised it
// again on the thread (as faulthandler does after its dump). Any other SIGBUS goes, once, to the action
// that was in place before ours (Python's faulthandler, a crash reporter, the default action; a fault
// while SIGBUS is ignored ends the process, as it would without ours). Nothing of it takes a lock. The
// code between the jump point and a fault must only read the mapping and write plain values, so the jump
// skips nothing that needs cleaning up.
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

// Whether the SIGBUS handler is in place (sigaction cannot refuse it): a mapping is read only then.
bool sigbus_handler_in_place() noexcept;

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
  // of the range is gone because the file shrank. Requires sigbus_handler_in_place().
  bool copy(void* to, const void* from, std::size_t n) const noexcept;
  // The offset from `from` of the first `c` in the `n` bytes at `from`, n when there is none, or -1 when a
  // page is gone. Requires sigbus_handler_in_place().
  std::ptrdiff_t find(const void* from, std::size_t n, char c) const noexcept;

  // Lets go of the pages wholly inside the `n` bytes at `offset`: they leave this process's mapping (a later
  // read maps them again from the file). A long scan that lets go of what it passed keeps few pages mapped,
  // so unmapping at its end, or when it is interrupted, is quick: an 8 GiB mapping read whole takes a
  // quarter of a second to unmap.
  void release(std::size_t offset, std::size_t n) const noexcept;

  // Runs `read` (which only reads the mapping and writes plain values) with the mapping guarded on this
  // thread; false when a page it touched is gone. Requires sigbus_handler_in_place().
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
