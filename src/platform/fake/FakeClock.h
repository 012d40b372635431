#pragma once

#include <atomic>

#include "platform/Clock.h"

namespace qm::fake {

// A clock that moves only when a test says so; a test may move it from another thread.
class FakeClock : public platform::Clock {
 public:
  Duration now() const override { return Duration(now_.load()); }
  void advance(Duration d) { now_ += d.count(); }
  void set(Duration t) { now_ = t.count(); }

 private:
  std::atomic<Duration::rep> now_{0};
};

}  // namespace qm::fake
