#pragma once

#include "platform/Clock.h"

namespace qm::platform {

// CLOCK_MONOTONIC in milliseconds: the clock the service loop arms its timer on.
class MonotonicClock : public Clock {
 public:
  Duration now() const override;
};

}  // namespace qm::platform
