#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

// Check interval (seconds) to timer milliseconds: 0 to 2147483 seconds, whose milliseconds fit a
// 32-bit signed value; anything else throws.
std::uint32_t checkIntervalMilliseconds(std::int32_t seconds);

struct EventWatchParts {
  qm::platform::JournalReader& journal;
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

  // One check: every watched event, in document order, against the new records of its log. A
  // computer or log that cannot be read is reported and the check goes on with the next.
  void checkEvents();

  // Forgets every recorded time, so the next check takes a new baseline.
  void clearRecordedTimes();

  // Sends the alert's mail; a failed delivery is reported, never thrown. An unusable port in the
  // settings throws ConversionError.
  void sendAlert(const EventAlert& alert);

 private:
  struct WatchedEntry;
  void checkEntry(const WatchedEntry& entry);
  void recordTime(const WatchedEntry& entry, const std::string& timeText);
  void writeLogLine(const char* message);
  void reportCheckError(const std::string& text);
  // Sends what waits in the outbox through the server the settings file names now.
  void flushOutbox();

  EventWatchParts parts_;
  SettingsFile settingsFile_;
  qm::PollTimer timer_;
  qm::Outbox outbox_;
};

}  // namespace logwell
