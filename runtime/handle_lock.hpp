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
// Waiting for the lock lets the GIL go. The handle's own lock is the interpreter's lock type, waited for
// as threading.Lock waits; on the main thread the wait wakes for signals, and every 10 ms, to run the
// Python signal handlers: Ctrl-C ends the wait with KeyboardInterrupt and nothing held. Other threads
// wait until the lock is theirs (signal handlers run on the main thread only). Releasing runs no Python
// and never throws.
//
// Fork: a child forked while a framework call runs, or just after one ended, can find the framework's
// own state held by a worker thread that does not exist in it: OpenVINO's runtime then hangs in the
// child on its next inference, compilation or import (its worker threads go on for a moment after an
// inference returns). So os.fork() waits, before forking, until no other thread holds a handle's lock
// and kSettle has passed since the last call ended, and no call takes one until the fork is done. The
// child starts with no lock held but those of the forking thread itself (a fork made from a signal
// handler), which its calls give back as they end. The bookkeeping and every other lock are made anew in
// the child, so nothing locked by a vanished thread is inherited.
//
// Interpreter exit: an atexit handler waits likewise until no other thread holds a handle's lock, and
// from then on only the main thread takes one. Daemon threads still predicting then wait (without the
// GIL) instead of being stopped inside a framework call when the interpreter finalises, which would
// end the process in std::terminate.
//
// The lock lives in a capsule named kCapsuleName, stored on the handle by its constructor; a value put
// in its place that is not such a capsule is refused with a TypeError, never taken for the lock.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pythread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "bindings/names.hpp"

namespace ostrel {

namespace py = pybind11;

class HandleLock {
 public:
  static constexpr const char* kCapsuleName = "ostrel.HandleLock";
  static constexpr const char* kAttribute = "_call_lock";  // as "_call_lock"_id below
  static constexpr const char* kInUseHere =
      "The model is in use by a call further up the same thread (a predict made from a signal handler "
      "while another predict runs on the same model): it cannot run until that call is over.";

  HandleLock() : lock_(PyThread_allocate_lock()) {
    if (lock_ == nullptr) throw std::bad_alloc();
    Shared& s = *shared();
    std::lock_guard guard(s.mutex);
    s.locks.insert(this);
  }
  ~HandleLock() {
    {
      Shared& s = *shared();
      std::lock_guard guard(s.mutex);
      s.locks.erase(this);
    }
    PyThread_free_lock(lock_);
  }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  // Gives `self` a lock of its own (call from the constructor, before anything predicts).
  static void attach(py::handle self) {
    register_fork_hooks();
    auto made = std::make_unique<HandleLock>();
    py::capsule capsule(made.get(), kCapsuleName, [](void* p) { delete static_cast<HandleLock*>(p); });
    made.release();
    using namespace literals;
    if (PyObject_SetAttr(self.ptr(), "_call_lock"_id.ptr(), capsule.ptr()) != 0) throw py::error_already_set();
  }

  // Holds the lock of `self` for its lifetime: taken by the constructor (waiting as the header says),
  // given back by the destructor.
  class Held {
   public:
    explicit Held(py::handle self) {
      using namespace literals;
      capsule_ = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), "_call_lock"_id.ptr()));
      if (!capsule_) throw py::error_already_set();
      if (!PyCapsule_IsValid(capsule_.ptr(), kCapsuleName)) {
        PyErr_Format(PyExc_TypeError, "%s is not the model's call lock (got a value of type '%s').", kAttribute,
                     Py_TYPE(capsule_.ptr())->tp_name);
        throw py::error_already_set();
      }
      lock_ = static_cast<HandleLock*>(PyCapsule_GetPointer(capsule_.ptr(), kCapsuleName));
      lock_->acquire();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { lock_->release(); }

   private:
    py::object capsule_;  // keeps the lock alive while it is held
    HandleLock* lock_ = nullptr;
  };

 private:
  // The bookkeeping of every handle lock of the process, under one mutex: the locks that exist, which
  // thread holds each (HandleLock::owner_), how many are held, whether a fork waits. Made anew in a
  // forked child.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;  // a lock given back while a fork or the exit waits; a fork over
    std::unordered_set<HandleLock*> locks;
    unsigned long main_thread = 0;  // the interpreter's main thread (in a child, the forking thread)
    std::size_t held = 0;           // locks held, by every thread
    int forks = 0;                  // forks waiting for the locks held by other threads to be given back
    bool exiting = false;           // the interpreter exits: only the main thread takes a lock
    std::chrono::steady_clock::time_point last_release{};
    bool open(bool main) const { return forks == 0 && (!exiting || main); }
  };
  // How long a fork waits after the last call ended, for the framework's worker threads to go idle.
  static constexpr std::chrono::milliseconds kSettle{20};
  static Shared*& shared() {
    static Shared* s = new Shared();  // process lifetime; a child's replaces it, the parent's is left
    return s;
  }
  static std::size_t& held_here() {  // locks the calling thread holds
    static thread_local std::size_t count = 0;
    return count;
  }

  // Call with the GIL held; returns with the lock taken, or throws with nothing taken.
  void acquire() {
    const unsigned long me = PyThread_get_thread_ident();
    bool mine, main;
    {
      Shared& s = *shared();
      std::lock_guard guard(s.mutex);
      mine = owner_ == me;
      main = me == s.main_thread;
    }
    if (mine) {
      PyErr_SetString(PyExc_RuntimeError, kInUseHere);
      throw py::error_already_set();
    }
    if (PyThread_acquire_lock(lock_, NOWAIT_LOCK) != 0) {
      if (enter(me, main)) return;
    }
    for (;;) {
      bool taken;
      Py_BEGIN_ALLOW_THREADS taken = wait_and_enter(me, main);
      Py_END_ALLOW_THREADS
      if (taken) return;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  // With lock_ had: enters the call when no fork or exit keeps calls out, else gives lock_ back.
  bool enter(unsigned long me, bool main) {
    {
      Shared& s = *shared();
      std::lock_guard guard(s.mutex);
      if (s.open(main)) {
        owner_ = me;
        ++s.held;
        ++held_here();
        return true;
      }
    }
    PyThread_release_lock(lock_);
    return false;
  }

  // Without the GIL: waits for lock_ and enters. Returns false on the main thread when signals may be
  // due (a signal, or 10 ms); other threads wait until they enter (for good once the interpreter exits).
  bool wait_and_enter(unsigned long me, bool main) {
    for (;;) {
      if (PyThread_acquire_lock_timed(lock_, main ? 10000 : -1, main ? 1 : 0) != PY_LOCK_ACQUIRED) return false;
      if (enter(me, main)) return true;
      Shared& s = *shared();
      std::unique_lock guard(s.mutex);
      const auto open = [&] { return s.open(main); };
      if (!main) {
        s.changed.wait(guard, open);
      } else if (!s.changed.wait_for(guard, std::chrono::milliseconds(10), open)) {
        return false;
      }
    }
  }

  void release() noexcept {  // no Python
    Shared& s = *shared();
    bool awaited;
    {
      std::lock_guard guard(s.mutex);
      owner_ = 0;
      --s.held;
      --held_here();
      s.last_release = std::chrono::steady_clock::now();
      awaited = s.forks > 0 || s.exiting;
    }
    PyThread_release_lock(lock_);
    if (awaited) s.changed.notify_all();
  }

  // Waits, without the GIL, until no other thread holds a lock; `settle`: and kSettle has passed since
  // the last one was given back. Call with the GIL held, once new calls are kept out.
  static void wait_for_other_threads(bool settle) {
    PyThreadState* state = PyEval_SaveThread();
    {
      Shared& s = *shared();
      std::unique_lock guard(s.mutex);
      for (;;) {
        s.changed.wait(guard, [&] { return s.held == held_here(); });
        const auto settled = s.last_release + kSettle;
        if (!settle || std::chrono::steady_clock::now() >= settled) break;
        s.changed.wait_until(guard, settled);
      }
    }
    PyEval_RestoreThread(state);
  }

  // The os.register_at_fork hooks and the atexit handler, registered once per process (a child keeps
  // its parent's).
  static void register_fork_hooks() {
    static bool done = false;
    if (done) return;
    const auto main = py::module_::import("threading").attr("main_thread")().attr("ident");
    {
      Shared& s = *shared();
      std::lock_guard guard(s.mutex);
      s.main_thread = main.cast<unsigned long>();
    }
    py::cpp_function before([] {
      {
        Shared& s = *shared();
        std::lock_guard guard(s.mutex);
        ++s.forks;
      }
      wait_for_other_threads(/*settle=*/true);
    });
    py::cpp_function after_in_parent([] {
      Shared& s = *shared();
      {
        std::lock_guard guard(s.mutex);
        --s.forks;
      }
      s.changed.notify_all();
    });
    py::cpp_function after_in_child([] {
      // The child has one thread. The parent's bookkeeping may be locked by a thread the child does not
      // have, and so may a handle's lock, had by a thread between its wait and its entry in the books:
      // every lock the forking thread does not hold is made anew (the old one is left to its owner).
      Shared& old = *shared();
      Shared* fresh = new Shared();
      const unsigned long me = PyThread_get_thread_ident();
      for (HandleLock* lock : old.locks) {
        if (lock->owner_ == me) continue;
        lock->owner_ = 0;
        if (PyThread_type_lock made = PyThread_allocate_lock()) lock->lock_ = made;
      }
      fresh->locks = std::move(old.locks);
      fresh->main_thread = me;
      fresh->held = held_here();
      shared() = fresh;
    });
    py::cpp_function at_exit([] {
      {
        Shared& s = *shared();
        std::lock_guard guard(s.mutex);
        s.exiting = true;
      }
      wait_for_other_threads(/*settle=*/false);
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("before") = before,
                                                       py::arg("after_in_parent") = after_in_parent,
                                                       py::arg("after_in_child") = after_in_child);
    py::module_::import("atexit").attr("register")(at_exit);
    done = true;
  }

  PyThread_type_lock lock_;  // had by the call that holds the handle
  unsigned long owner_ = 0;  // the thread that holds the handle (under the shared mutex), 0 when free
};

}  // namespace ostrel
