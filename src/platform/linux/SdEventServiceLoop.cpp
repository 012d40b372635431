#include "platform/linux/SdEventServiceLoop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/linux/CHandle.h"

namespace qm::platform {
namespace {

using EventPtr = CHandle<sd_event, sd_event_unref>;
using SourcePtr = CHandle<sd_event_source, sd_event_source_unref>;

void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// Blocks the stop and reload signals for the life of the loop so that sd-event can take them as
// events, and restores the previous mask afterwards.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    check(-pthread_sigmask(SIG_BLOCK, &set, &old_), "pthread_sigmask");
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

struct LoopState {
  const ServiceLoop::Handlers& handlers;
  sd_event* event = nullptr;
  sd_event_source* timer = nullptr;
  std::exception_ptr failure;
};

// Points the timer source at the handlers' current deadline, or switches it off.
int rearm(LoopState& state) {
  auto deadline = state.handlers.nextDeadline ? state.handlers.nextDeadline() : std::nullopt;
  if (!deadline) return sd_event_source_set_enabled(state.timer, SD_EVENT_OFF);
  auto usec = static_cast<uint64_t>(deadline->count()) * 1000;
  int r = sd_event_source_set_time(state.timer, usec);
  if (r < 0) return r;
  return sd_event_source_set_enabled(state.timer, SD_EVENT_ONESHOT);
}

int onTimer(sd_event_source*, uint64_t, void* userdata) {
  auto& state = *static_cast<LoopState*>(userdata);
  if (state.handlers.due) state.handlers.due();
  return rearm(state);
}

int onStopSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
  auto& state = *static_cast<LoopState*>(userdata);
  sd_notify(0, "STOPPING=1");
  try {
    if (state.handlers.stop) state.handlers.stop();
  } catch (...) {
    state.failure = std::current_exception();
  }
  return sd_event_exit(state.event, 0);
}

// SIGHUP: the daemon convention for "read your settings again".
int onReloadSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
  auto& state = *static_cast<LoopState*>(userdata);
  sd_notify(0, "RELOADING=1");
  if (state.handlers.reload) state.handlers.reload();
  sd_notify(0, "READY=1");
  return rearm(state);
}

}  // namespace

SdEventServiceLoop::SdEventServiceLoop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Its own descriptor besides sd-event's: both see a pending signal, only sd-event takes it.
  stopRequests_ = UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!stopRequests_) check(-errno, "signalfd");
}

void SdEventServiceLoop::run(const Handlers& handlers) {
  BlockedSignals blocked;
  sd_event* raw = nullptr;
  check(sd_event_new(&raw), "sd_event_new");
  EventPtr event(raw);
  LoopState state{handlers, event.get(), nullptr, nullptr};

  sd_event_source* src = nullptr;
  check(sd_event_add_signal(event.get(), &src, SIGTERM, onStopSignal, &state), "SIGTERM");
  SourcePtr term(src);
  check(sd_event_add_signal(event.get(), &src, SIGINT, onStopSignal, &state), "SIGINT");
  SourcePtr interrupt(src);
  check(sd_event_add_signal(event.get(), &src, SIGHUP, onReloadSignal, &state), "SIGHUP");
  SourcePtr hangUp(src);
  // One millisecond of accuracy: sd-event's default would let a tick slip by up to 250 ms.
  check(sd_event_add_time(event.get(), &src, CLOCK_MONOTONIC, 0, 1000, onTimer, &state), "timer");
  SourcePtr timer(src);
  state.timer = timer.get();

  if (handlers.start) handlers.start();
  sd_notify(0, "READY=1");
  check(rearm(state), "timer");
  check(sd_event_loop(event.get()), "event loop");
  if (state.failure) std::rethrow_exception(state.failure);
}

}  // namespace qm::platform
