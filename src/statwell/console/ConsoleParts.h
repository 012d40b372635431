#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/SettingsFileLock.h"
#include "console/CommandRunner.h"
#include "console/LastAlerts.h"
#include "console/MessageBoxes.h"
#include "console/TestMail.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceEnumerator.h"
#include "statwell/SettingsFile.h"

namespace statwell {

// What an echo request told about a computer address: its official host name ("Name
// unavailable" for a number without one) and its IP number.
struct PingAnswer {
  std::string hostName;
  std::string hostIp;
};

// Pings a computer address; nullopt when it cannot be resolved or does not answer in time.
using Ping = std::function<std::optional<PingAnswer>(const std::string& address)>;

// Runs a change of the settings file, holding whatever the writers of the file agree to hold.
using SettingsWrite = std::function<void(const std::function<void()>& change)>;

// Changes under the settings-file lock beside `file`, waiting for it at most `bound`; a lock that
// stays taken gives the lock's error, and the change is not made.
SettingsWrite lockedWrites(const console::SettingsFile& file,
                           std::chrono::milliseconds bound = qm::kSettingsLockBound);

// Everything the console's windows work with; the program gives the real ones, tests fakes.
struct ConsoleParts {
  console::SettingsFile* settingsFile;
  SettingsWrite settingsWrite;
  qm::platform::ServiceControl* serviceControl;  // the agent's state on this machine
  // The watched services' states for the grid (a control of its own: its questions run on a
  // thread of their own); none: the state column stays empty.
  qm::platform::ServiceControl* gridControl = nullptr;
  // This machine's journal, for the last alert of each entry; none: that column stays empty.
  qm::console::MakeJournalReader makeHistoryReader = {};
  qm::platform::ServiceEnumerator* serviceEnumerator;
  Ping ping;
  // The ssh program (and options) that says which host an address or alias stands for; tests
  // give a configuration file of their own.
  std::vector<std::string> sshProgram{"ssh"};
  qm::console::CommandRunner::Run runCommand;
  qm::console::TestMailSender::MakeTransport makeMailTransport;
  qm::console::ShowBox showBox;
  std::string agentFolder;  // where StatwellAgent lies
};

}  // namespace statwell
