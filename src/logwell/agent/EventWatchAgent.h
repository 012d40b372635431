#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "common/AgentHost.h"
#include "common/Outbox.h"
#include "common/PollTimer.h"
#include "logwell/SettingsFile.h"
#include "logwell/agent/EventAlert.h"
#include "platform/Clock.h"
#include "platform/JournalReader.h"
#include "platform/MailTransport.h"
#include "platform/SystemLog.h"

namespace logwell {

// Check interval (seconds) to timer milliseconds: 1 to 2147483 seconds, whose milliseconds fit a
// 32-bit signed value; anything else (0 would never check) throws.
std::uint32_t checkIntervalMilliseconds(std::int32_t seconds);

struct EventWatchParts {
  // Makes a journal reader. A check reads every computer on a thread of its own, each with a reader
  // of its own; a stop request (the token) ends a read in progress at once.
  std::function<std::unique_ptr<qm::platform::JournalReader>(std::stop_token)> newJournalReader;
  qm::platform::MailTransport& mail;
  qm::platform::SystemLog& systemLog;
  const qm::platform::Clock& clock;
  std::filesystem::path folder;  // the executable's folder: Logwell.xml and Log.txt live here
  std::string executableName;    // the source of the entries for errors inside a check
  std::string heloName;          // this computer's name, for EHLO
  // True while a stop request waits for the check to end: the check then ends at the next entry or
  // alert, so that a stop is honoured at once. The times recorded so far stay.
  std::function<bool()> stopPending = [] { return false; };
};

// The event watch's service object: start and stop handlers and the check.
class EventWatchAgent : public qm::AgentService {
 public:
  explicit EventWatchAgent(EventWatchParts parts);

  void start() override;
  void stop() override;
  qm::PollTimer& timer() override { return timer_; }

  // One check: every watched event against the records of its log that it has not examined yet.
  // The computers are read at the same time; their alerts are mailed, and their times recorded,
  // in document order. A computer or log that cannot be read is reported and the others go on.
  void checkEvents();

  // Forgets every recorded time and journal position, so the next check takes a new baseline.
  void clearRecordedTimes();

  // Sends the alert's mail; a failed delivery is reported, never thrown. An unusable port in the
  // settings throws ConversionError.
  void sendAlert(const EventAlert& alert);

 private:
  struct WatchedEntry;
  struct Scan;
  // Where an event's reading stands: after the record with this cursor (empty: from the log's
  // head), and the recorded time that the agent last wrote for it.
  struct Position {
    std::string cursor;
    std::string recordedTime;
  };
  using EntryKey = std::tuple<std::string, std::string, std::string>;

  Scan scanEntry(qm::platform::JournalReader& journal, const WatchedEntry& entry,
                 const std::optional<Position>& from, std::stop_token stop) const;
  void recordTime(const WatchedEntry& entry, const std::string& timeText);
  void writeLogLine(const char* message);
  void reportCheckError(const std::string& text);
  // Sends what waits in the outbox through the server the settings file names now.
  void flushOutbox();

  EventWatchParts parts_;
  SettingsFile settingsFile_;
  qm::PollTimer timer_;
  qm::Outbox outbox_;
  // In memory only: a start takes a new baseline.
  std::map<EntryKey, Position> positions_;
};

}  // namespace logwell
