#pragma once

#include <functional>
#include <memory>
#include <string>

#include "console/CommandRunner.h"
#include "console/LastAlerts.h"
#include "console/MessageBoxes.h"
#include "console/TestMail.h"
#include "logwell/SettingsFile.h"
#include "platform/JournalReader.h"
#include "platform/ServiceControl.h"

namespace logwell {

// A journal reader of its own for one listing; listings run off the window's thread.
using MakeJournalReader = qm::console::MakeJournalReader;

// Everything the console's windows work with; the program gives the real ones, tests fakes.
struct ConsoleParts {
  SettingsFile* settingsFile;  // its writes take the settings-file lock themselves
  MakeJournalReader makeJournalReader;
  // This machine's journal, for the last alert of each entry; none: that column stays empty.
  MakeJournalReader makeHistoryReader = {};
  qm::platform::ServiceControl* serviceControl;  // the agent's state on this machine
  qm::console::CommandRunner::Run runCommand;
  qm::console::TestMailSender::MakeTransport makeMailTransport;
  qm::console::ShowBox showBox;
  std::string agentFolder;  // where LogwellAgent lies
};

}  // namespace logwell
