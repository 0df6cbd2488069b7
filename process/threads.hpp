// The threads of this process that run no Python code, seen from /proc: a thread no interpreter has a
// thread state for at the moment (a framework's worker threads, among others), the calling one excluded.
// The gate (process/gate.hpp) looks at them before a fork; docs/architecture.md gives the measurements.
#pragma once

#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <vector>

namespace ostrel {

class NativeThreads {
 public:
  // One such thread asleep, with the context switches it has made so far: where two looks find the same
  // number, it has not run between them.
  struct Asleep {
    long tid;
    unsigned long switches;
    auto operator<=>(const Asleep&) const = default;
  };
  enum Look { kAsleep, kAwake, kUnseen };

  // With the GIL: kAsleep with every such thread in `asleep` (sorted) where each is asleep (state S: in a
  // wait of its own, not runnable), kAwake where one is not, kUnseen where /proc cannot tell.
  static Look look(std::vector<Asleep>& asleep) {
    asleep.clear();
    const std::vector<long> python = python_threads();
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return kUnseen;
    Look look = kAsleep;
    while (const dirent* entry = readdir(tasks)) {
      const long tid = strtol(entry->d_name, nullptr, 10);  // 0 for "." and ".."
      if (tid <= 0 || tid == gettid() || std::ranges::find(python, tid) != python.end()) continue;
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
    return look;
  }

 private:
  // The threads an interpreter has a thread state for (with the GIL, none is freed meanwhile).
  static std::vector<long> python_threads() {
    std::vector<long> python;
    for (PyInterpreterState* i = PyInterpreterState_Head(); i != nullptr; i = PyInterpreterState_Next(i))
      for (PyThreadState* t = PyInterpreterState_ThreadHead(i); t != nullptr; t = PyThreadState_Next(t))
        python.push_back(static_cast<long>(t->native_thread_id));
    return python;
  }
  // The thread's state letter ('\0' where it is gone or ending, '?' where its file says not all) and its
  // context switches, from its status file.
  static unsigned long status(long tid, char& state) {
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
