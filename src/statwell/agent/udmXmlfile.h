#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The service watch's settings file "Statwell.xml" and the records through which the agent and
// the console see it.

namespace statwell {

struct TSettingsRecord {
  std::string SmtpAddress;
  std::string SmtpUserID;
  std::string FromEmail;
  std::int32_t SmtpPort = 25;
  std::int32_t CheckInterval = 30;  // seconds
};

struct TServiceRecord {
  std::string ComputerAddress;
  std::string ServiceName;
  std::string ServiceDisplayName;
  std::string MailAddress;
  std::string Subject;
  std::string Body;
  bool OnStopped = false;
  bool OnRunning = false;
  bool OnPaused = false;
  bool OnStartPending = false;
  bool OnStopPending = false;
  bool OnContinuePending = false;
  bool OnPausePending = false;
  std::string LastStatus;  // agent only; empty when none is recorded
};

// Texts are UTF-8 in memory; the file is ISO-8859-1 (see the implementation).

namespace agent {

// The agent's settings module: works on an in-memory working copy of the file.
class TdmXmlfile;

}  // namespace agent

namespace console {

// The console's settings module: every operation reads the file afresh and writes it back.
class TdmXmlfile;

}  // namespace console

}  // namespace statwell
