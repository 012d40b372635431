#pragma once

#include <functional>

#include "platform/ServiceLoop.h"
#include "platform/fake/FakeClock.h"

namespace qm::fake {

// A service loop on a fake clock: runs the start handler, then jumps the clock from deadline to
// deadline for `runTime`, calling `due` at each, then calls the stop handler. `whileRunning`, when
// set, is called after every step so a test can change the world in between.
class FakeServiceLoop : public platform::ServiceLoop {
 public:
  explicit FakeServiceLoop(FakeClock& clock) : clock_(clock) {}

  void run(const Handlers& h) override {
    running = &h;
    h.start();
    started = true;
    const auto end = clock_.now() + runTime;
    for (;;) {
      auto deadline = h.nextDeadline();
      if (!deadline || *deadline > end) break;
      if (*deadline > clock_.now()) clock_.set(*deadline);
      h.due();
      if (whileRunning) whileRunning();
    }
    clock_.set(end);
    h.stop();
    running = nullptr;
  }

  platform::Clock::Duration runTime{0};
  std::function<void()> whileRunning;
  bool started = false;
  const Handlers* running = nullptr;  // while run() runs: for a test to send a reload request

 private:
  FakeClock& clock_;
};

}  // namespace qm::fake
