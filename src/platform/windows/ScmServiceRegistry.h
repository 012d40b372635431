#pragma once

#include <filesystem>
#include <string>

#include "platform/ServiceRegistry.h"

namespace qm::platform {

// Registers an agent with the Service Control Manager: a service of its own process that starts
// with the computer, running the executable in place, and an event source of the same name. A
// service of that name whose executable lies in another folder is another installation: neither
// replaced nor removed from here.
class ScmServiceRegistry : public ServiceRegistry {
 public:
  void install(const ServiceDefinition& service, const std::string& executablePath) override;
  // Stops the service (waiting a bounded time), removes it and its event source.
  void uninstall(const ServiceDefinition& service, const std::string& executablePath) override;
};

// The executable a service's command line starts: the quoted first word, or the first word.
std::wstring commandExecutable(const std::wstring& commandLine);

}  // namespace qm::platform
