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

// What a SIGBUS that is not ours goes to: the action that was in place when ours was put in place. The
// record is written before ours is in place and never changed after (the second one only when another
// library changed the action while ours was being put in place), so the handler always reads a whole one.
// A one-shot action (SA_RESETHAND) is followed by the default one, as it would be without ours.
const struct sigaction kDefaultAction{};
struct sigaction g_before[2];
std::atomic<const struct sigaction*> g_previous{&kDefaultAction};
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);

void take_default_action(int signal, bool fault) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // A fault runs again when the handler returns and ends the process; a sent SIGBUS is sent again (held
  // until the handler returns).
  if (!fault) ::raise(signal);
}

// A SIGBUS that is not ours, to what would have run without ours: once, as the kernel would have run it.
void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction& before = *g_previous.load();
  const bool fault = info != nullptr && info->si_code > 0;  // from the kernel, not sent by a process
  if (before.sa_handler == SIG_DFL) return take_default_action(signal, fault);
  if (before.sa_handler == SIG_IGN) {
    // The kernel ignores a sent SIGBUS, never a fault: it ends the process.
    if (fault) take_default_action(signal, fault);
    return;
  }
  if ((before.sa_flags & SA_RESETHAND) != 0) g_previous.store(&kDefaultAction);
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal, info, context);
  } else {
    before.sa_handler(signal);
  }
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const FaultGuard* guard = t_fault_guard;
  if (guard != nullptr && info != nullptr) {
    if (info->si_code > 0) {
      const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
      if (at >= guard->begin && at < guard->begin + guard->size) siglongjmp(*guard->jump, 1);
    } else if (info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
      // Raised by this thread while it reads its guarded range, which raises nothing: the fault of the
      // read, which a handler put over ours took first and raised again for the one it replaced (as
      // faulthandler does after its dump).
      siglongjmp(*guard->jump, 1);
    }
  }
  pass_on(signal, info, context);
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

bool put_in_place() {
  struct sigaction current{};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  g_before[0] = current;
  g_previous.store(&g_before[0]);
  struct sigaction ours{};
  ours.sa_sigaction = on_sigbus;
  // On the faulting thread's own stack: a fault of a read has stack to spare, while an alternate stack
  // that another library set up may be too small for the processor's full signal frame, which the
  // kernel then answers with SIGSEGV instead of running the handler.
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  struct sigaction replaced{};
  if (::sigaction(SIGBUS, &ours, &replaced) != 0) return false;
  if (!same_action(replaced, current)) {  // another library's, put in place in between
    g_before[1] = replaced;
    g_previous.store(&g_before[1]);
  }
  return true;
}

// Put in place when the library loads, once (the import holds the GIL, so no fork comes meanwhile and no
// thread of ours reads a mapping yet), and never again.
const bool g_in_place = put_in_place();

}  // namespace

void set_fault_guard(const FaultGuard* guard) noexcept { t_fault_guard = guard; }

bool sigbus_handler_in_place() noexcept { return g_in_place; }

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
