#include "native/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

namespace {

using ostrel::native::MappedFile;

// A mapping of two pages of a file that then loses them: a read of either raises SIGBUS.
class CutMapping {
 public:
  CutMapping() {
    std::string path = (std::filesystem::temp_directory_path() / "mapped_file_XXXXXX").string();
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) std::abort();
    ::unlink(path.c_str());
    const auto size = static_cast<std::size_t>(2 * ::sysconf(_SC_PAGESIZE));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
    map_.emplace(fd_, size);
    if (!map_->mapped() || ::ftruncate(fd_, 0) != 0) std::abort();
  }
  ~CutMapping() { ::close(fd_); }
  // A guarded read: false when it ended at the cut.
  bool guarded_read() const {
    char byte;
    return map_->copy(&byte, map_->data() + map_->size() - 1, 1);
  }
  // A read outside every guard: the SIGBUS is not ours.
  void unguarded_read() const {
    const char byte = *reinterpret_cast<const volatile char*>(map_->data());
    (void)byte;
  }

 private:
  int fd_;
  std::optional<MappedFile> map_;
};

void say(const char* text) {
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) std::abort();
}

// Another library's handlers. Each says what it does; one entered more often than any case here needs
// ends the process, so a SIGBUS passed round in a loop fails its case instead of running for ever.
volatile sig_atomic_t g_entries = 0;
struct sigaction g_replaced;  // what the last handler put in place replaced

void enter(const char* text) {
  g_entries = g_entries + 1;
  if (g_entries > 2) {
    say("again\n");
    ::_exit(1);
  }
  say(text);
}

void put_in_place(void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action{};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &g_replaced) != 0) std::abort();
}

void put_in_place(void (*handler)(int), int flags) {
  struct sigaction action{};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &g_replaced) != 0) std::abort();
}

void default_action() {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &action, nullptr);
}

// A crash reporter's: reports, then lets the fault end the process by the default action.
void report_and_default(int) {
  enter("reported\n");
  default_action();
}
void report_and_default_siginfo(int, siginfo_t*, void*) {
  enter("reported\n");
  default_action();
}
// A one-shot one (SA_RESETHAND) that only reports.
void report(int) { enter("reported\n"); }
// Python's faulthandler's way: dumps, puts back the action it replaced and raises the signal again.
void dump_and_raise(int signal, siginfo_t*, void*) {
  enter("dumped\n");
  ::sigaction(SIGBUS, &g_replaced, nullptr);
  ::raise(signal);
}
// A handler that passes every signal on to the one it replaced.
void chain(int signal, siginfo_t* info, void* context) {
  enter("chained\n");
  if ((g_replaced.sa_flags & SA_SIGINFO) != 0) g_replaced.sa_sigaction(signal, info, context);
}

struct Case {
  const char* name;
  void (*before)();  // in place before the library loads, or nullptr
  void (*run)();     // ends the process
  int signal;        // what ends it
  const char* err;
};

// A read of our own that ends at the cut, then one outside every guard.
void both_reads() {
  CutMapping cut;
  say(cut.guarded_read() ? "read past the cut\n" : "read ended\n");
  cut.unguarded_read();
}

// Each case runs in a fresh process, so that a handler can be put in place before ours.
const Case kCases[] = {
    {"default action, fault", nullptr, both_reads, SIGBUS, "read ended\n"},
    {"default action, sent", nullptr, [] { ::raise(SIGBUS); }, SIGBUS, ""},
    {"ignored before ours: a sent SIGBUS is ignored, a fault ends the process",
     [] { ::signal(SIGBUS, SIG_IGN); },
     [] {
       ::raise(SIGBUS);
       say("ignored\n");
       both_reads();
     },
     SIGBUS, "ignored\nread ended\n"},
    {"plain handler before ours", [] { put_in_place(report_and_default, 0); }, both_reads, SIGBUS,
     "read ended\nreported\n"},
    {"SA_SIGINFO handler before ours", [] { put_in_place(report_and_default_siginfo, 0); }, both_reads,
     SIGBUS, "read ended\nreported\n"},
    {"one-shot handler before ours: the default action after it", [] { put_in_place(report, SA_RESETHAND); },
     both_reads, SIGBUS, "read ended\nreported\n"},
    {"faulthandler's way before ours", [] { put_in_place(dump_and_raise, SA_NODEFER); }, both_reads, SIGBUS,
     "read ended\ndumped\n"},
    {"faulthandler's way after ours", nullptr,
     [] {
       CutMapping cut;
       put_in_place(dump_and_raise, SA_NODEFER);
       cut.unguarded_read();
     },
     SIGBUS, "dumped\n"},
    {"faulthandler's way after ours: its dump, then our read ends; it put ours back", nullptr,
     [] {
       put_in_place(dump_and_raise, SA_NODEFER);
       both_reads();
     },
     SIGBUS, "dumped\nread ended\n"},
    {"chaining handler after ours", nullptr,
     [] {
       put_in_place(chain, 0);
       both_reads();
     },
     SIGBUS, "chained\nread ended\nchained\n"},
};

// A death test's process names its case here: that case's handler goes in place before the library loads
// and puts ours in place.
constexpr char kBeforeOurs[] = "MAPPED_FILE_TEST_CASE";

__attribute__((constructor(101))) void put_case_handler_in_place() {
  const char* index = std::getenv(kBeforeOurs);
  if (index == nullptr) return;
  const Case& c = kCases[std::atoi(index)];
  if (c.before != nullptr) c.before();
}

TEST(SigbusHandlerTest, WhatIsNotOursReachesWhatWouldHaveRunOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process for each case
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    ::setenv(kBeforeOurs, std::to_string(i).c_str(), 1);
    // A process that never ends fails its case when the alarm ends it.
    EXPECT_EXIT(
        {
          ::alarm(60);
          c.run();
          ::_exit(0);
        },
        testing::KilledBySignal(c.signal), testing::Matcher<const std::string&>(std::string(c.err)))
        << c.name;
  }
  ::unsetenv(kBeforeOurs);
}

}  // namespace
