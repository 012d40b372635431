#pragma once

#include "platform/Clock.h"

namespace qm::platform {

// GetTickCount64 in milliseconds: monotonic, unaffected by changes of the wall clock.
class TickClock : public Clock {
 public:
  Duration now() const override;
};

}  // namespace qm::platform
