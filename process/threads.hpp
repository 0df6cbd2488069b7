// A runtime's own worker threads, told apart from every other thread of the process by where they are born:
// a thread inherits the name of the thread that starts it, so while a thread runs a call of such a runtime
// it carries the runtime's mark (`Marked`), and every thread that call starts, and every thread those start,
// carries it for good. Threads of other libraries are born in their own loads and calls, and users' threads
// in their code, never inside a marked call. The gate (process/gate.hpp) looks at the marked threads before
// a fork; docs/architecture.md gives the measurements.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <vector>

namespace ostrel {

class NativeThreads {
 public:
  // A thread's name as the kernel keeps it: at most 15 bytes and a NUL.
  struct Name {
    char text[16];
  };
  // Marks the calling thread with `mark` and returns the name it had; `unmark` gives that name back.
  static Name mark(const char* mark) {
    Name had{};
    prctl(PR_GET_NAME, had.text, 0, 0, 0);
    prctl(PR_SET_NAME, mark, 0, 0, 0);
    return had;
  }
  static void unmark(const Name& had) { prctl(PR_SET_NAME, had.text, 0, 0, 0); }

  // Whether two looks in a row find every thread named `mark` but the calling one asleep, and none of them
  // has run between (its context switches unchanged): at a moment between the looks they were all asleep
  // at once. One look is not enough: a worker thread waiting a moment for a lock another holds looks asleep
  // (measured with OpenVINO alone, the docs say how often it hung). `pause()` runs between looks, which end
  // at `deadline`.
  template <class Pause>
  static bool seen_asleep(const char* mark, std::chrono::steady_clock::time_point deadline, Pause pause) {
    std::vector<Asleep> before, now;
    for (bool asleep_before = false;; std::swap(before, now)) {
      const Look seen = look(mark, now);
      if (seen == kUnseen) return false;
      if (seen == kAsleep && (now.empty() || (asleep_before && std::ranges::includes(before, now))))
        return true;
      asleep_before = seen == kAsleep;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pause();
    }
  }

 private:
  // One marked thread asleep, with the context switches it has made so far: where two looks find the same
  // number, it has not run between them.
  struct Asleep {
    long tid;
    unsigned long switches;
    auto operator<=>(const Asleep&) const = default;
  };
  enum Look { kAsleep, kAwake, kUnseen };

  // kAsleep with every thread named `mark` but the calling one in `asleep` (sorted) where each is asleep
  // (state S: in a wait of its own, not runnable), kAwake where one is not, kUnseen where /proc cannot tell.
  static Look look(const char* mark, std::vector<Asleep>& asleep) {
    asleep.clear();
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return kUnseen;
    Look look = kAsleep;
    while (const dirent* entry = readdir(tasks)) {
      const long tid = strtol(entry->d_name, nullptr, 10);  // 0 for "." and ".."
      if (tid <= 0 || tid == gettid()) continue;
      char state = '\0';
      bool marked = false;
      const unsigned long switches = status(tid, mark, marked, state);
      if (!marked) continue;
      if (state == 'S') {
        asleep.push_back({tid, switches});
      } else if (state != '\0') {
        look = kAwake;
        break;
      }
    }
    closedir(tasks);
    std::ranges::sort(asleep);
    return look;
  }

  // Whether the thread is named `mark`, its state letter ('\0' where it is gone or ending, '?' where its
  // file says not all) and its context switches, from its status file.
  static unsigned long status(long tid, const char* mark, bool& marked, char& state) {
    char path[64], text[16384];
    snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t size = 0;
    while (size < sizeof text - 1) {
      const ssize_t got = read(fd, text + size, sizeof text - 1 - size);
      if (got <= 0) break;
      size += got;
    }
    close(fd);
    if (size == 0) return 0;  // it ended since
    text[size] = '\0';
    // The name comes first, on a line of its own ("Name:\t<name>\n"); a mark holds no character the kernel
    // escapes there.
    const size_t length = strlen(mark);
    marked =
        strncmp(text, "Name:\t", 6) == 0 && strncmp(text + 6, mark, length) == 0 && text[6 + length] == '\n';
    if (!marked) return 0;
    const auto after = [&text](const char* key) {
      const char* at = strstr(text, key);
      return at == nullptr ? nullptr : at + strlen(key);
    };
    const char *letter = after("\nState:"), *voluntary = after("\nvoluntary_ctxt_switches:"),
               *other = after("\nnonvoluntary_ctxt_switches:");
    if (letter == nullptr || voluntary == nullptr || other == nullptr) {
      state = '?';
      return 0;
    }
    state = letter[strspn(letter, " \t")];
    if (state == 'Z' || state == 'X') state = '\0';
    return strtoul(voluntary, nullptr, 10) + strtoul(other, nullptr, 10);
  }
};

}  // namespace ostrel
