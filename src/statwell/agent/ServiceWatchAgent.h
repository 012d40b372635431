#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/AgentHost.h"
#include "common/AlertSender.h"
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

// Check interval (seconds) to timer milliseconds; throws, naming the value, for an interval that
// cannot run: 0 or less (which would stop every pass for good), or one whose milliseconds do not
// fit the timer.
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
    // The time of day, for "[time]" and the outbox.
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
  };

  explicit ServiceWatchAgent(Parts parts);

  // Starts the mail sender beside the watch too, which delivers what was kept from before.
  void start() override;
  // Stops the sender as well, within a second.
  void stop() override;
  // Reads the settings file again, changed or not.
  void reload() override;
  // One pass: every entry is asked once (a computer at most twice: its states, then what the
  // alerts tell of the units that changed), the pass's alerts are stored together, and then the
  // statuses recorded. Mail is delivered beside the pass.
  void checkServices();
  qm::PollTimer& timer() override { return timer_; }

  // The outbox and its sender: what the passes stored.
  qm::AlertSender& sender() { return sender_; }

  // When set, each pass reports every entry's status through it, and an unreachable service
  // manager what the system log gets (for a run in a terminal).
  std::function<void(const std::string&)> trace;

 private:
  // The server of `settings` with the login's password; without a usable password file it says
  // why once and gives the server without the password, so that the alerts are kept meanwhile.
  qm::platform::MailServer mailServer(const qm::Settings& settings);
  std::string passwordProblem_;
  qm::platform::MailServer passServer_;  // the pass's server, as mailServer gave it
  // What the agent keeps of one entry between passes, besides its recorded status.
  struct EntryMemory {
    std::string invocationId;  // of the run seen last; a new one means it stopped in between
    bool notFoundReported = false;
    std::string errorReported;  // the manager's error for the unit, said once
  };
  // One entry's answer: nothing while its computer is still being asked (it answers later).
  struct Answer {
    bool pending = false;
    std::optional<qm::platform::UnitProperties> unit;
  };
  using States = std::vector<Answer>;
  // What a pass found for one entry and is to alert and record.
  struct Finding {
    std::size_t index;  // in the file's order
    std::optional<qm::platform::UnitProperties> unit;
    std::string status;
    bool runChanged = false;    // another run than the one seen last: it stopped in between
    std::string endedRun = {};  // then the invocation of the run seen last
    bool alertStop = false;     // that stop is alerted
    bool alertStatus = false;
  };

  // Says once in the journal that the settings file is missing (see takeAbsenceNotice).
  void reportAbsence();
  void writeLogLine(const char* message);
  // Takes the check interval of the working copy, unless it cannot run: then says so once and
  // keeps the interval the timer has.
  void applyInterval();
  // Asks, alerts and records the entries at `indexes` (in file order).
  // `thisMachine`: the entries are this machine's, whose reasons are asked in a second round.
  void checkEntries(const std::vector<WatchedService>& entries,
                    const std::vector<std::size_t>& indexes, const std::vector<std::string>& keys,
                    const qm::Settings& settings, bool thisMachine);
  Finding findChange(const WatchedService& entry, std::size_t index, const std::string& key,
                     const std::optional<qm::platform::UnitProperties>& unit);
  // The alerts of `findings`, in their order; a finding whose computer did not tell why in time
  // is dropped from `findings` (it is looked at again at the next pass).
  std::vector<qm::Alert> composeAlerts(const std::vector<WatchedService>& entries,
                                       std::vector<Finding>& findings, const qm::Settings& settings,
                                       bool thisMachine);
  // States of entries[indexes[k]] for every k, in that order; with `reasons`, also how they came
  // to them. Other computers are waited for until the next pass is due at most.
  States queryStates(const std::vector<WatchedService>& entries,
                     const std::vector<std::size_t>& indexes, bool reasons);
  // Says once why a computer's service manager cannot be reached, and again only after it
  // answered in between.
  void reportReach(const std::string& computer);
  // Says once that an entry's service is not known to its computer or that its manager answered
  // with an error for it, and again only after it was fine in between.
  void reportUnit(const WatchedService& entry, EntryMemory& memory,
                  const std::optional<qm::platform::UnitProperties>& unit);
  void log(qm::platform::LogEntryType type, const std::string& text);

  Parts parts_;
  qm::PollTimer timer_;
  qm::AlertSender sender_;
  std::set<std::string> unreachableReported_;  // computers, as the settings file spells them
  std::map<std::string, EntryMemory> memory_;  // by computer, service name and occurrence
  std::optional<std::int32_t> refusedInterval_;
};

}  // namespace statwell
