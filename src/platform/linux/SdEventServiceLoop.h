#pragma once

#include "platform/ServiceLoop.h"

namespace qm::platform {

// The service loop on sd-event: SIGTERM and SIGINT are stop requests, the deadline is a
// CLOCK_MONOTONIC timer source, readiness and stopping are reported through sd_notify.
class SdEventServiceLoop : public ServiceLoop {
 public:
  void run(const Handlers& handlers) override;
};

}  // namespace qm::platform
