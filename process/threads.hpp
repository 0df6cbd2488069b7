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
#include <cstddef>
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
  // has run between (its context switches unchanged): each was asleep from its first look to its second, so
  // all were at once between the two looks, however close. One look is not enough: a worker thread waiting
  // a moment for a lock another holds looks asleep (measured with OpenVINO alone, the docs say how often it
  // hung). A look that finds them asleep is checked at once; otherwise `pause()` runs before the next look.
  // The looks end at `deadline`. While they last no thread takes the name (the caller holds back whatever
  // would), so a thread found without it is not read again.
  template <class Pause>
  static bool seen_asleep(const char* mark, std::chrono::steady_clock::time_point deadline, Pause pause) {
    std::vector<Asleep> before, now;
    std::vector<long> others;
    for (bool asleep_before = false;; std::swap(before, now)) {
      const Look seen = look(mark, now, others);
      if (seen == kUnseen) return false;
      if (seen == kAsleep && (now.empty() || (asleep_before && std::ranges::includes(before, now))))
        return true;
      const bool check_at_once = seen == kAsleep && !asleep_before;
      asleep_before = seen == kAsleep;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!check_at_once) pause();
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
  // The threads in `others` (sorted) are not named so; those found so are added.
  static Look look(const char* mark, std::vector<Asleep>& asleep, std::vector<long>& others) {
    asleep.clear();
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return kUnseen;
    Look look = kAsleep;
    const std::size_t known = others.size();
    while (const dirent* entry = readdir(tasks)) {
      const long tid = strtol(entry->d_name, nullptr, 10);  // 0 for "." and ".."
      if (tid <= 0 || tid == gettid() || std::binary_search(others.begin(), others.begin() + known, tid))
        continue;
      if (!named(tid, mark)) {
        others.push_back(tid);
        continue;
      }
      char state = '\0';
      const unsigned long switches = status(tid, state);
      if (state == 'S') {
        asleep.push_back({tid, switches});
      } else if (state != '\0') {
        look = kAwake;
        break;
      }
    }
    closedir(tasks);
    std::ranges::sort(asleep);
    std::ranges::sort(others);
    return look;
  }

  // The first bytes of the thread's file `what`, NUL-terminated; 0 where it is gone.
  static size_t read_task_file(long tid, const char* what, char* text, size_t capacity) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/%s", tid, what);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t size = 0;
    while (size < capacity - 1) {
      const ssize_t got = read(fd, text + size, capacity - 1 - size);
      if (got <= 0) break;
      size += got;
    }
    close(fd);
    text[size] = '\0';
    return size;
  }

  // Whether the thread is named `mark`, from its small name file (most threads are not, and their larger
  // status file is never made).
  static bool named(long tid, const char* mark) {
    char name[32];
    const size_t length = strlen(mark);
    return read_task_file(tid, "comm", name, sizeof name) == length + 1 && strncmp(name, mark, length) == 0;
  }

  // The thread's state letter ('\0' where it is gone or ending, '?' where its file says not all) and its
  // context switches, from its status file.
  static unsigned long status(long tid, char& state) {
    char text[16384];
    if (read_task_file(tid, "status", text, sizeof text) == 0) return 0;  // it ended since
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
