#pragma once

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/PollTimer.h"
#include "platform/ServiceLoop.h"
#include "platform/ServiceRegistry.h"
#include "platform/SystemLog.h"

namespace qm {

enum class AgentCommand { Run, Install, Uninstall };

struct AgentSwitches {
  AgentCommand command = AgentCommand::Run;
  bool silent = false;
};

// "INSTALL", "UNINSTALL" and "SILENT" after "/" or "-", in any letter case; other arguments are
// ignored, and INSTALL wins over UNINSTALL.
AgentSwitches parseSwitches(const std::vector<std::string>& args);

// Thrown by a start handler that refuses the start and has already reported why: the host ends the
// process without an entry of its own.
class StartRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an agent's service object offers its host.
class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual PollTimer& timer() = 0;
};

struct AgentHostParts {
  platform::SystemLog& systemLog;
  platform::ServiceRegistry& registry;
  platform::ServiceLoop& loop;
  std::ostream& out;
  std::ostream& err;
};

// Runs an agent program: installs or uninstalls it, or runs it as the service until it is asked
// to stop. Returns the process's exit code. `executablePath` is the absolute path of the running
// executable; an install creates an empty "Log.txt" beside it when none exists. Errors that escape
// a tick are reported with the executable's file name as source.
int runAgent(const std::vector<std::string>& args, const platform::ServiceDefinition& service,
             const std::string& executablePath, AgentHostParts parts, AgentService& agent);

}  // namespace qm
