// The stop of one parallel retrieval: the caller's ManyOptions::stop, and a
// flag that the first thread to stop or fail raises for the others. Every
// thread looks before each observation and every kMembersPerLook members of
// an ensemble, so that none goes on for long once the call is over.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"

namespace ocean {

// Ensemble members retrieved between two looks: a few milliseconds.
inline constexpr int kMembersPerLook = 256;

// Thrown by a thread that stops because another one did: the call ends with
// that other thread's exception, not with this.
struct Abandoned {};

class StopCheck {
 public:
  // where names the call in the message of Stopped.
  StopCheck(const std::function<bool()>& stop, const char* where) : stop_(stop), where_(where) {}
  StopCheck(const StopCheck&) = delete;
  StopCheck& operator=(const StopCheck&) = delete;

  // Throws Abandoned once another thread has stopped or failed, Stopped when
  // the caller's check says to stop (and whatever the check throws).
  void look() const {
    if (halted_.load(std::memory_order_relaxed)) throw Abandoned{};
    if (stop_ && stop_()) throw Stopped(std::string(where_) + ": stopped");
  }

  // Tells the other threads to stop at their next look.
  void halt() noexcept { halted_.store(true, std::memory_order_relaxed); }

 private:
  const std::function<bool()>& stop_;
  const char* where_;
  std::atomic<bool> halted_{false};
};

}  // namespace ocean
