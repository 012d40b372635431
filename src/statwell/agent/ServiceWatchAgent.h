#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/AgentHost.h"
#include "common/Outbox.h"
#include "common/PollTimer.h"
#include "platform/Clock.h"
#include "platform/MailTransport.h"
#include "platform/ServiceControl.h"
#include "platform/SystemLog.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceNames.h"

namespace statwell {

// The change rule: true when the entry has a recorded status, the new one differs from it, and
// the new one is among the states chosen for the entry.
bool shouldAlert(const WatchedService& entry, const std::string& status);

// Check interval (seconds) to timer milliseconds; throws for an interval that is negative or
// whose milliseconds do not fit the timer.
std::uint32_t checkIntervalMilliseconds(std::int32_t seconds);

// The service watch's service object: start and stop handlers and the polling pass.
class ServiceWatchAgent : public qm::AgentService {
 public:
  struct Parts {
    agent::SettingsFile& settingsFile;
    qm::platform::ServiceControl& services;
    qm::platform::MailTransport& mail;
    qm::platform::SystemLog& systemLog;
    const qm::platform::Clock& clock;
    std::filesystem::path folder;  // the executable's folder: Statwell.xml and Log.txt live here
  };

  explicit ServiceWatchAgent(Parts parts);

  void start() override;
  void stop() override;
  void checkServices();
  qm::PollTimer& timer() override { return timer_; }

  // Sends the alert for one entry; mail failures end in the system log, never in an exception.
  void sendAlert(const WatchedService& entry, const std::string& status);

  // When set, each pass reports every entry's status through it, and an unreachable service
  // manager what the system log gets (for a run in a terminal).
  std::function<void(const std::string&)> trace;

 private:
  // Says once in the journal that the settings file is missing (see takeAbsenceNotice).
  void reportAbsence();
  void writeLogLine(const char* message);
  // State numbers of entries[from..]; the entries before `from` are left at -1.
  std::vector<int> queryStates(const std::vector<WatchedService>& entries, size_t from);
  // Says once why a computer's service manager cannot be reached, and again only after it
  // answered in between.
  void reportReach(const std::string& computer);

  // Sends what waits in the outbox through the server the settings name now.
  void flushOutbox(const qm::Settings& settings);

  Parts parts_;
  qm::PollTimer timer_;
  qm::Outbox outbox_;
  std::set<std::string> unreachableReported_;  // computers, as the settings file spells them
};

}  // namespace statwell
