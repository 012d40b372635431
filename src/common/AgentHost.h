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

enum class AgentCommand { Run, Install, Uninstall, Help, Version };

struct AgentSwitches {
  AgentCommand command = AgentCommand::Run;
  bool silent = false;
  std::vector<std::string> unknown;      // arguments that are none of the switches
  std::vector<std::string> conflicting;  // commands given together, as written (empty: none)
};

// "INSTALL", "UNINSTALL" and "SILENT" after "/" or "-", in any letter case; "--help" or "-h" and
// "--version". Two different commands together are collected in `conflicting`. Any other argument
// is collected in `unknown`.
AgentSwitches parseSwitches(const std::vector<std::string>& args);

// What an agent prints for an argument it does not know: its switches and the files beside it.
std::string agentUsage(const std::string& program, const platform::ServiceDefinition& service);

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
  // Takes the settings file in again (SIGHUP); an agent that reads it at every pass needs nothing.
  virtual void reload() {}
  virtual PollTimer& timer() = 0;
};

struct AgentHostParts {
  platform::SystemLog& systemLog;
  platform::ServiceRegistry& registry;
  platform::ServiceLoop& loop;
  std::ostream& out;
  std::ostream& err;
};

// Runs an agent program: installs or uninstalls it, prints its usage or version, or runs it as the
// service until it is asked to stop. Returns the process's exit code: 2 (after the usage on `err`)
// for an argument that is not a switch or commands that conflict, 1 for a failure. `executablePath`
// is the absolute path of the running executable; an install creates an empty "Log.txt" beside it
// when none exists. Only one agent of a kind runs in a folder: it holds a lock file beside the
// executable for its whole life, and a second one says which process holds it and ends. A reload
// request (SIGHUP) is logged and handed to the agent. Everything the host reports goes to the
// system log under the service's name.
int runAgent(const std::vector<std::string>& args, const platform::ServiceDefinition& service,
             const std::string& executablePath, AgentHostParts parts, AgentService& agent);

}  // namespace qm
