#include "common/AlertSender.h"

#include <mutex>
#include <optional>

// First form: the outbox's synchronous send behind the sender's interface, so that both watches
// can move to it; the sender's own thread takes its place.

namespace qm {

struct AlertSender::State {
  explicit State(Parts p)
      : parts(std::move(p)),
        outbox({parts.folder, parts.transport, parts.systemLog, parts.source, parts.now,
                parts.limits}) {}
  Parts parts;
  Outbox outbox;
  std::mutex mutex;
  std::optional<platform::MailServer> server;
};

AlertSender::AlertSender(Parts parts) : state_(std::make_unique<State>(std::move(parts))) {}

AlertSender::~AlertSender() { stop(); }

void AlertSender::useServer(const platform::MailServer& server) {
  const std::lock_guard lock(state_->mutex);
  state_->server = server;
}

std::vector<StoreOutcome> AlertSender::store(const platform::MailServer& server,
                                             std::vector<Alert> alerts, IfNotStored) {
  const std::lock_guard lock(state_->mutex);
  state_->server = server;
  std::vector<StoreOutcome> outcomes;
  for (auto& alert : alerts) {
    try {
      state_->outbox.send(server, alert.message);
      outcomes.push_back(StoreOutcome::Delivered);
    } catch (const platform::MailError& e) {
      state_->parts.systemLog.write(state_->parts.source, platform::LogEntryType::Error,
                                    state_->parts.failureText(server, e.what()), alert.fields);
      outcomes.push_back(e.mayPass() ? StoreOutcome::Stored : StoreOutcome::NotStored);
    } catch (const std::exception& e) {
      state_->parts.systemLog.write(state_->parts.source, platform::LogEntryType::Error,
                                    state_->parts.failureText(server, e.what()), alert.fields);
      outcomes.push_back(StoreOutcome::NotStored);
    }
  }
  return outcomes;
}

void AlertSender::start() {}

void AlertSender::stop() {}

void AlertSender::deliverPending() {
  const std::lock_guard lock(state_->mutex);
  if (state_->server) state_->outbox.flush(*state_->server);
}

std::size_t AlertSender::waiting() {
  const std::lock_guard lock(state_->mutex);
  return state_->outbox.size();
}

}  // namespace qm
