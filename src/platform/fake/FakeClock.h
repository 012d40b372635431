#pragma once

#include "platform/Clock.h"

namespace qm::fake {

// A clock that moves only when a test says so.
class FakeClock : public platform::Clock {
 public:
  Duration now() const override { return now_; }
  void advance(Duration d) { now_ += d; }
  void set(Duration t) { now_ = t; }

 private:
  Duration now_{0};
};

}  // namespace qm::fake
