#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/MailTransport.h"

namespace qm::fake {

// Records every message handed to it; fails with `failWith` when that is set.
class FakeMailTransport : public platform::MailTransport {
 public:
  struct Sent {
    platform::MailServer server;
    platform::MailMessage message;
  };

  void send(const platform::MailServer& server, const platform::MailMessage& message) override {
    if (onSend) onSend();
    if (failWith) throw platform::MailError(*failWith);
    sent.push_back({server, message});
  }

  std::vector<Sent> sent;
  std::optional<std::string> failWith;
  std::function<void()> onSend;  // lets a test look at the world while a send is in progress
};

}  // namespace qm::fake
