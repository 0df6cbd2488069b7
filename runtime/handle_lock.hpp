// One lock per model handle, for the back-ends whose framework object runs one call at a time (an
// OpenVINO compiled model's inference request, a TFLite interpreter's tensors). Threads may share a
// handle: each call takes the handle's lock around everything that touches the framework object, and
// each gets the outputs of its own inputs.
//
// What a call does before taking the lock: everything that can run the caller's code (the conversion
// of its inputs: `__array__`, a mapping's items, a shape attribute). So a call made from that code, on
// any thread, waits for nothing of its own, and the only way a thread meets its own lock is a predict
// made from a Python signal handler while a call of the same thread holds the handle. Such a call is
// refused with a RuntimeError (kInUseHere): the outer call is in the middle of using the framework's
// tensors, so running the inner one there would hand one of them the other's data, and waiting would
// never end. The refusal reaches the handler, which may catch it; the outer call runs on untouched.
//
// Waiting for the lock lets the GIL go. The lock is a word of its own: a waiter sleeps on it (a futex)
// without the GIL and takes it there, counted in its calls again first, so a call that waited is not
// overtaken by one that holds the GIL: a release that leaves waiters asleep keeps the lock for the one it
// wakes, and a call that comes meanwhile (above all the next call of the thread that let it go) sleeps
// behind them. Waiters take the lock in the order they began to sleep. (Taken by whoever comes first, the
// lock would go most often to a call made while the woken waiter is on its way, and that waiter would
// sleep again at the back: its slowest waits would last several rounds of the threads sharing it.) The
// wait comes back for the GIL only when a signal comes or 10 ms passed, to run the Python signal handlers
// (on the main thread): Ctrl-C ends it with KeyboardInterrupt and nothing held. A waiter that came back
// for the GIL keeps its right to a lock kept for the woken, but sleeps again at the back. The wait is idle
// (process/gate.hpp): the interpreter's exit does not wait for it. Releasing runs no Python and never
// throws.
//
// Forks and the interpreter's exit are not this lock's business: the framework gate of the inferencer
// base (process/gate.hpp) refuses calls on a handle inherited through a fork before its lock is asked
// for, and holds daemon threads at exit before they ask for one. A thread holds the lock only while it is
// counted in its runtime's calls (it takes the lock inside the call's gate; a waiter counts itself again
// before it tries to take it), so a child never finds it held by a thread the gate did not count at the
// fork: the gate refuses the calls that would meet it. (A waiter that took it the moment its wait ended,
// before it was counted again, would leave a child that saw no call in flight waiting for good.) A lock
// kept at the fork for a waiter its release woke is kept for a thread the child does not have: the child's
// first call frees it. A thread that holds the lock is never held at a runtime's teardown, whose disposal
// takes the lock: the teardown waits for its call. A thread that takes the lock as its idle wait ends,
// just as the exit's last step begins, is held there with the lock: nothing takes a handle's lock after
// the last step.
//
// The lock lives in a capsule named kCapsuleName, stored on the handle by its constructor; a value put
// in its place that is not such a capsule is refused with a TypeError, never taken for the lock.
#pragma once

#include <Python.h>
#include <linux/futex.h>
#include <pybind11/pybind11.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

#include "bindings/names.hpp"
#include "process/gate.hpp"

namespace ostrel {

namespace py = pybind11;

class HandleLock {
 public:
  static constexpr const char* kCapsuleName = "ostrel.HandleLock";
  static constexpr const char* kAttribute = "_call_lock";  // as "_call_lock"_id below
  static constexpr const char* kInUseHere =
      "The model is in use by a call further up the same thread (a predict made from a signal handler "
      "while another predict runs on the same model): it cannot run until that call is over.";

  HandleLock() = default;
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  // Gives `self` a lock of its own (call from the constructor, before anything predicts).
  static void attach(py::handle self) {
    auto made = std::make_unique<HandleLock>();
    py::capsule capsule(made.get(), kCapsuleName, [](void* p) { delete static_cast<HandleLock*>(p); });
    made.release();
    using namespace literals;
    if (PyObject_SetAttr(self.ptr(), "_call_lock"_id.ptr(), capsule.ptr()) != 0)
      throw py::error_already_set();
  }

  // Holds the lock of `self` for its lifetime: taken by the constructor (waiting as the header says; with
  // `wait_ms` 0 only when it is free at once, with more at most that long: `taken()` tells), given back by
  // the destructor.
  static constexpr long kForever = -1;
  class Held {
   public:
    explicit Held(py::handle self, long wait_ms = kForever) {
      using namespace literals;
      capsule_ = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), "_call_lock"_id.ptr()));
      if (!capsule_) throw py::error_already_set();
      if (!PyCapsule_IsValid(capsule_.ptr(), kCapsuleName)) {
        PyErr_Format(PyExc_TypeError, "%s is not the model's call lock (got a value of type '%s').",
                     kAttribute, Py_TYPE(capsule_.ptr())->tp_name);
        throw py::error_already_set();
      }
      lock_ = static_cast<HandleLock*>(PyCapsule_GetPointer(capsule_.ptr(), kCapsuleName));
      taken_ = lock_->acquire(wait_ms);
      if (taken_) holding_.emplace();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (taken_) lock_->release();
    }
    bool taken() const { return taken_; }

   private:
    py::object capsule_;  // keeps the lock alive while it is held
    HandleLock* lock_ = nullptr;
    bool taken_ = false;
    std::optional<FrameworkGate::HoldsHandleLock> holding_;  // while the lock is taken
  };

 private:
  // The lock's word. Waiters turn kTaken into kTakenWithWaiters before they sleep; a release of that wakes
  // one of them and leaves kKeptForWoken, which only a thread that slept in its wait (the woken one first)
  // takes.
  enum : std::uint32_t { kFree = 0, kTaken = 1, kTakenWithWaiters = 2, kKeptForWoken = 3 };

  // Call with the GIL held; returns true with the lock taken, or throws with nothing taken. A bounded wait
  // is one of the exit's: it returns false where it runs out, where it would refuse, or where Ctrl-C ended
  // the exit's waits (FrameworkGate::exit_wait_ended), and raises nothing.
  bool acquire(long wait_ms) {
    const unsigned long me = PyThread_get_thread_ident();
    if (owner_.load() == me) {  // only this thread ever sets its own ident
      if (wait_ms != kForever) return false;
      PyErr_SetString(PyExc_RuntimeError, kInUseHere);
      throw py::error_already_set();
    }
    if (forks_ != FrameworkGate::forks()) {  // the first call in a child: the woken waiter stayed behind
      forks_ = FrameworkGate::forks();
      std::uint32_t kept = kKeptForWoken;
      state_.compare_exchange_strong(kept, kFree);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool slept = false;
    for (bool taken = take(kFree, kTaken); !taken;) {
      if (wait_ms != kForever &&
          (std::chrono::steady_clock::now() >= deadline || FrameworkGate::exit_wait_ended()))
        return false;
      {
        const NotWork idle(
            NotWork::kReleased);  // waiting for another call is not work in flight of this thread's
        taken = wait_and_take(slept);
      }
      if (!taken && wait_ms == kForever && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    owner_.store(me);
    return true;
  }

  bool take(std::uint32_t from, std::uint32_t as) { return state_.compare_exchange_strong(from, as); }

  // Without the GIL: sleeps until it takes the lock, a signal comes, or 10 ms passed. It takes the lock
  // counted in its calls again first, marked so its release wakes the next waiter. A wake-up that finds the
  // lock taken sleeps on in the same wait (going back for the GIL would take it out of the line). `slept`
  // tells that this call has slept in its wait: it may take a lock kept for the woken.
  bool wait_and_take(bool& slept) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 10'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    for (;;) {
      std::uint32_t seen = state_.load();
      if (seen == kFree || (seen == kKeptForWoken && slept)) {
        FrameworkGate::count_all(+1);
        if (take(seen, kTakenWithWaiters)) return true;
        FrameworkGate::count_all(-1);
        continue;
      }
      if (seen == kTaken) {
        if (!take(kTaken, kTakenWithWaiters)) continue;  // changed: look again
        seen = kTakenWithWaiters;
      }
      // Sleeps while the word is what it saw: taken, or kept for a woken waiter (behind which a call that
      // has not slept yet queues). Woken, or EAGAIN (changed meanwhile): look again. EINTR (a signal, whose
      // handlers run with the GIL) and ETIMEDOUT end the wait.
      if (syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                  &until, nullptr, FUTEX_BITSET_MATCH_ANY) == 0) {
        slept = true;
        continue;
      }
      if (errno == EAGAIN) continue;
      slept = true;
      return false;
    }
  }

  void release() noexcept {  // no Python
    owner_.store(0);
    if (take(kTaken, kFree)) return;  // no waiter marked: free for any call
    // Waiters marked (only the holder changes a taken word but to mark them): kept for the one woken.
    state_.store(kKeptForWoken);
    if (wake() == 0 && take(kKeptForWoken, kFree))
      wake();  // none was asleep, so it is free for any; a call that began to sleep behind the kept lock
               // meanwhile takes it
  }

  long wake() noexcept {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                   nullptr, 0);
  }

  std::atomic<std::uint32_t> state_{kFree};  // had by the call that holds the handle
  std::atomic<unsigned long> owner_{0};      // the thread that holds the handle, 0 when free
  unsigned forks_ = FrameworkGate::forks();  // the process it was last asked for in (with the GIL)
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
};

}  // namespace ostrel
