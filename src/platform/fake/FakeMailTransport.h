#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/MailTransport.h"

namespace qm::fake {

// Records every message handed to it; fails with `failWith` when that is set (for good, or as a
// failure that may pass when `failureMayPass` is set).
class FakeMailTransport : public platform::MailTransport {
 public:
  struct Sent {
    platform::MailServer server;
    platform::MailMessage message;
    std::string text;  // the composed text, for a delivered PreparedMail
  };

  void send(const platform::MailServer& server, const platform::MailMessage& message) override {
    if (onSend) onSend();
    if (failWith) throw platform::MailError(*failWith, failureMayPass);
    sent.push_back({server, message, {}});
  }

  void deliver(const platform::MailServer& server, const platform::PreparedMail& mail) override {
    ++deliveries;
    if (onSend) onSend();
    if (onDeliver) onDeliver(mail);
    if (failWith) throw platform::MailError(*failWith, failureMayPass);
    sent.push_back({server, mail.message, mail.text});
  }

  void keepConnection(bool keep) override { keepingConnection = keep; }

  std::vector<Sent> sent;
  std::optional<std::string> failWith;
  bool failureMayPass = false;
  std::function<void()> onSend;  // lets a test look at the world while a send is in progress
  // Runs before a delivery; may throw to fail that one delivery.
  std::function<void(const platform::PreparedMail&)> onDeliver;
  int deliveries = 0;  // attempts, failed ones included
  bool keepingConnection = false;
};

}  // namespace qm::fake
