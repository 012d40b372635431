#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/BootClock.h"
#include "platform/MailTransport.h"
#include "platform/QueueFolder.h"
#include "platform/SystemLog.h"

// The agents' outbox: an alert whose delivery failed for a reason that may pass waits in a folder
// beside the settings file and is sent again later, in the order of the alerts.

namespace qm {

struct OutboxLimits {
  std::size_t maxMails = 1000;
  std::uint64_t maxBytes = 10 * 1024 * 1024;
  std::chrono::seconds maxAge = std::chrono::hours(24);
};

// One queued mail as its file holds it.
struct QueuedMail {
  std::int64_t created = 0;  // seconds since the epoch, when the alert was composed
  int attempts = 0;          // deliveries tried and failed so far
  bool reported = false;     // its first failure has been written to the system log
  std::string lastError;
  platform::PreparedMail mail;
  // The boot it was stored in and the boot clock then: while that boot lasts, its age is measured
  // on the boot clock, which no step of the wall clock moves.
  std::string bootId = {};
  std::int64_t bootMilliseconds = 0;
  // The alert's journal fields, which go with every history entry of the mail.
  std::vector<platform::LogField> fields = {};
};

// The file form of a queued mail, and back; decodeQueuedMail throws std::runtime_error for
// anything that is not a whole file of this form.
std::string encodeQueuedMail(const QueuedMail& queued);
QueuedMail decodeQueuedMail(std::string_view bytes);

class Outbox {
 public:
  struct Parts {
    std::filesystem::path folder;  // created when first needed
    platform::MailTransport& transport;
    platform::SystemLog& systemLog;
    std::string source;  // the source of the outbox's own system-log entries
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    OutboxLimits limits = {};
    std::function<platform::BootInstant()> boot = platform::bootInstant;
  };

  explicit Outbox(Parts parts);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Sends one alert through `server`, behind the mails that wait. The mail is kept on disk before
  // the first attempt, so that a crash or a kill during the send leaves it queued.
  // Returns when it was delivered, or when it was dropped because the outbox is full (the outbox
  // has then written the error entry naming it). Throws MailError when it was not delivered: when
  // mayPass(), it was kept and goes out with a later flush; otherwise it was refused for good (or
  // could not be composed) and is gone. Either way the caller reports this first failure.
  // After a failure that may pass, no further send tries the server before the next flush.
  void send(const platform::MailServer& server, const platform::MailMessage& message);

  // Sends the waiting mails through `server`, oldest first, over one connection where the server
  // allows it, and stops at the first failure that may pass. Mails older than the age limit are
  // dropped, and mails the server refuses for good are dropped; each with one error entry. A
  // delivery gives one information entry "... delivered after N attempts". Never throws for a
  // mail; a folder that cannot be used is reported once.
  void flush(const platform::MailServer& server);

  // Whether mails wait (the folder is read when it exists and was not read yet).
  bool empty();
  std::size_t size();

  // The parts of a sender that delivers beside the watch (AlertSender). None of these talks to
  // a mail server; the caller holds one lock around them.

  // A mail as it is queued now, with the clocks of its creation.
  QueuedMail newMail(platform::PreparedMail mail, std::vector<platform::LogField> fields);

  // Stores the mails, in order, with one flush of the folder for them all. For each, its name in
  // the outbox, or an empty name and why it could not be stored (the outbox is full, or the folder
  // could not be used; a storage problem is reported once, and again after a store succeeded).
  struct Kept {
    std::string name;
    std::string problem;
  };
  std::vector<Kept> keep(std::vector<QueuedMail> mails);

  struct Waiting {
    std::string name;
    QueuedMail queued;
  };
  // The oldest waiting mail, after dropping, each with its entry, the mails that were tried at
  // least once and are older than the age limit.
  std::optional<Waiting> oldest();
  // The waiting mails after `name`, oldest first.
  std::vector<Waiting> after(const std::string& name);
  // Writes a waiting mail's new state (attempts, error, reported).
  void update(const Waiting& waiting);
  // Forgets a mail that was delivered or dropped; the removals reach the disk with syncRemovals.
  void remove(const std::string& name);
  void syncRemovals();

  // A mail's age: on the boot clock while the boot it was stored in lasts, else on the wall
  // clock (never below zero).
  std::chrono::seconds ageOf(const QueuedMail& queued);
  // When the mail will be dropped for age, on the wall clock as it stands now.
  std::chrono::system_clock::time_point keptUntil(const QueuedMail& queued);

 private:
  struct Item {
    std::string name;
    std::uint64_t size = 0;
    QueuedMail queued;
  };

  // Reads the folder once; false when it cannot be used (reported once).
  bool load(bool create);
  void reportStoreProblem(const std::exception& e);
  void dropAged();
  // Stores one mail without flushing the folder; its name, or why it could not be stored.
  Kept keepOne(QueuedMail queued);
  std::string setAsideName(const std::string& name);
  // Tries the items in order. `current` names the item of a send, whose failure the caller
  // reports; throws MailError for it as send describes.
  void deliverItems(const platform::MailServer& server, const std::string* current);
  void rewrite(Item& item);
  void forget(const Item& item);

  Parts parts_;
  std::unique_ptr<platform::QueueFolder> folder_;
  bool loaded_ = false;
  bool storeProblemReported_ = false;
  std::string loadProblem_;  // why the folder could not be used, when it could not
  std::deque<Item> items_;
  std::uint64_t bytes_ = 0;
  std::uint64_t nextSequence_ = 1;
  std::optional<std::string> blockedBy_;  // the failure that may pass, until the next flush
};

}  // namespace qm
