#pragma once

#include "platform/ServiceLoop.h"
#include "platform/linux/UniqueFd.h"

namespace qm::platform {

// The service loop on sd-event: SIGTERM and SIGINT are stop requests, the deadline is a
// CLOCK_MONOTONIC timer source, readiness and stopping are reported through sd_notify.
class SdEventServiceLoop : public ServiceLoop {
 public:
  SdEventServiceLoop();

  void run(const Handlers& handlers) override;

  // Readable while a stop request waits to be handled by the loop (the loop itself is busy in a
  // handler), so that a long wait inside a handler can watch it and give up. Reading it is the
  // loop's business: watchers only poll.
  int stopRequestDescriptor() const { return stopRequests_.get(); }

 private:
  UniqueFd stopRequests_;
};

}  // namespace qm::platform
