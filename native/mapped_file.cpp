#include "native/mapped_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace ostrel::native {

namespace {

// Static TLS: the handler may run in a thread that never declared a guard, where a dynamic TLS block would
// be allocated on first use, which a signal handler must not do.
// Volatile: the handler reads it, so a store before a plain memcpy must not be dropped as dead.
__attribute__((tls_model("initial-exec"))) thread_local const FaultGuard* volatile t_fault_guard = nullptr;

// What a SIGBUS outside every guard goes to: the handler that was in place when ours was put over it (at
// first, the default action). Each is a record of its own that is never changed or freed, so the handler
// reads a whole one whenever it runs; there is one more only when another library put a handler of its own
// over ours meanwhile. Each keeps the one before it, so all of them stay reachable for the process.
struct PreviousAction {
  struct sigaction action;
  const PreviousAction* before;
};
const PreviousAction kDefaultAction{};
std::atomic<const PreviousAction*> g_previous_sigbus{&kDefaultAction};
static_assert(std::atomic<const PreviousAction*>::is_always_lock_free);

void keep_previous(const struct sigaction& action) {
  auto* record = new PreviousAction{action, g_previous_sigbus.load()};
  while (!g_previous_sigbus.compare_exchange_weak(record->before, record)) {
  }
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const FaultGuard* guard = t_fault_guard;
  if (guard != nullptr && info != nullptr && info->si_code > 0) {
    const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
    if (at >= guard->begin && at < guard->begin + guard->size) siglongjmp(*guard->jump, 1);
  }
  const struct sigaction previous = g_previous_sigbus.load()->action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL && (previous.sa_flags & SA_SIGINFO) == 0) {
    previous.sa_handler(signal);
  } else {
    // The default action: a fault re-executes and terminates; a SIGBUS sent by someone is sent again.
    ::sigaction(SIGBUS, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
  }
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigbus;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_flags == b.sa_flags &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

}  // namespace

void set_fault_guard(const FaultGuard* guard) noexcept { t_fault_guard = guard; }

void ensure_sigbus_handler() {
  struct sigaction current{};
  if (::sigaction(SIGBUS, nullptr, &current) != 0 || is_ours(current)) return;
  // Another handler (or the default action) is in place: ours goes over it and passes it what it does not
  // take. Its record first, so a SIGBUS right after the change finds it; where yet another handler came in
  // between, that one is what ours replaced.
  keep_previous(current);
  struct sigaction ours{};
  ours.sa_sigaction = on_sigbus;
  // On the faulting thread's own stack: a fault of a read has stack to spare, while an alternate stack
  // that another library set up may be too small for the processor's full signal frame, which the
  // kernel then answers with SIGSEGV instead of running the handler.
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  struct sigaction replaced{};
  if (::sigaction(SIGBUS, &ours, &replaced) == 0 && !is_ours(replaced) && !same_action(replaced, current))
    keep_previous(replaced);
}

MappedFile::MappedFile(int fd, std::size_t size) : size_(size) {
  if (size == 0) return;
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (addr == MAP_FAILED) return;
  addr_ = static_cast<const std::uint8_t*>(addr);
  ::madvise(addr, size, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() {
  if (addr_ != nullptr) ::munmap(const_cast<std::uint8_t*>(addr_), size_);
}

void MappedFile::release(std::size_t offset, std::size_t n) const noexcept {
  if (addr_ == nullptr || offset >= size_) return;
  n = std::min(n, size_ - offset);
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(addr_) + offset;
  const std::uintptr_t begin = (at + page - 1) / page * page, end = (at + n) / page * page;
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool MappedFile::copy(void* to, const void* from, std::size_t n) const noexcept {
  return guarded_read([&] { std::memcpy(to, from, n); });
}

std::ptrdiff_t MappedFile::find(const void* from, std::size_t n, char c) const noexcept {
  const void* at = nullptr;
  if (!guarded_read([&] { at = std::memchr(from, c, n); })) return -1;
  return at == nullptr ? static_cast<std::ptrdiff_t>(n)
                       : static_cast<const char*>(at) - static_cast<const char*>(from);
}

}  // namespace ostrel::native
