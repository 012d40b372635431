#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Outbox.h"
#include "platform/MailTransport.h"
#include "platform/SystemLog.h"

// How both agents hand their alerts to the mail: a pass or check stores what it found in the
// outbox and goes on; a sender beside the watch delivers the outbox in order over one kept
// connection. The watch never waits for a mail server.

namespace qm {

// One alert as a watch hands it over: the message, and the journal fields that name the watched
// entry it is about (for example {"QM_COMPUTER", "srv1"}, {"QM_SERVICE", "cron.service"},
// {"QM_STATE", "STOPPED"}), which go with every history entry of the alert.
struct Alert {
  platform::MailMessage message;
  std::vector<platform::LogField> fields;
};

enum class StoreOutcome {
  Stored,     // kept in the outbox; the sender delivers it
  Delivered,  // could not be stored, but a delivery tried at once went through
  NotStored,  // could not be stored nor delivered (or could not be composed): it is not kept
};

// What a watch does about an alert that ends NotStored: the service watch has no second chance
// (its entry says the alert is lost), the event watch reads the record again at its next check.
enum class IfNotStored { ReportLost, CallerRetries };

class AlertSender {
 public:
  struct Parts {
    std::filesystem::path folder;  // the outbox folder, created when first needed
    platform::MailTransport& transport;
    platform::SystemLog& systemLog;
    std::string source;  // the source of the sender's own system-log entries
    // The error entry for the first failed attempt of an alert, from the server it was sent
    // through and the failure's text.
    std::function<std::string(const platform::MailServer&, std::string_view error)> failureText;
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    OutboxLimits limits = {};
    std::function<platform::BootInstant()> boot = platform::bootInstant;
  };

  explicit AlertSender(Parts parts);
  ~AlertSender();  // stops the sender
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // The server every waiting and later alert goes through: the settings as the watch read them
  // last. A watch calls it at every pass or check, so that mended settings reach kept mails.
  void useServer(const platform::MailServer& server);

  // Composes and stores the alerts, in their order, together (one flush of the folder), through
  // `server` (as useServer), and wakes the sender. One outcome for each alert, in the same order;
  // never throws and never waits for the mail server, except to try at once an alert that could
  // not be stored.
  std::vector<StoreOutcome> store(const platform::MailServer& server, std::vector<Alert> alerts,
                                  IfNotStored ifNotStored);

  // Starts the sender's thread; without it nothing is delivered but by deliverPending. Its first
  // round starts when a server is known (useServer or store). A store, or a change of the
  // server, starts a round at once, even during the pause after a failure.
  void start();
  // Ends the sender's thread within a second, abandoning a delivery in progress (the mail stays
  // kept; an SmtpMailTransport is cut off through abandonWhenReadable, which the sender sets to
  // its own descriptor). Idempotent; start() may follow.
  void stop();

  // One round of delivery on the calling thread: the waiting mails, oldest first, until the
  // outbox is empty or a failure that may pass. For tests, and for the sender's thread.
  void deliverPending();

  // Mails waiting in the outbox.
  std::size_t waiting();

  // The sender's pause before it tries again after a failure that may pass, the pause before
  // being `previous` (zero after a success): 30 s, then twice the last, up to 10 minutes. A try
  // that a new alert woke early keeps the pause as it was: a burst of alerts during an outage
  // must not push the next try of the kept ones out to ten minutes.
  static std::chrono::seconds nextPause(std::chrono::seconds previous, bool wokenByAlert = false);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
