#pragma once

#ifndef NDEBUG
#include <atomic>
#include <memory>
#include <mutex>
#endif

namespace tarvello {

// One thread's part in a class that several threads share (the input thread's, the timer's, the
// window thread's): each method of the part checks the role, and a debug build asserts that it
// runs on the role's thread. A release build compiles the check away.
//
// The first thread to check a role plays it until that thread ends; the next thread to check it
// then plays it in turn, since a port opened again, a timer restarted or a MIDI system connected
// anew come with threads of their own. An owner that knows the thread binds the role by checking
// it at that moment (the window thread's role, in the owner's constructor). So a test may play
// the input thread's part on its own thread, once no other live thread plays it.
class ThreadRole {
 public:
#ifdef NDEBUG
  void check() const {}
#else
  void check() const;

 private:
  // The thread playing the role, known by its marker's address: its own checks end there,
  // without a lock, which JACK's process thread may not take. A marker's address is taken
  // again only by a thread that starts after the one it marked has ended.
  mutable std::atomic<const void*> playing_{nullptr};
  mutable std::mutex mutex_;  // the role may be checked by a wrong thread at the same time
  mutable std::weak_ptr<const void> thread_;  // expires when the thread playing the role ends
#endif
};

}  // namespace tarvello
