#pragma once

#include <filesystem>
#include <string>

#include "platform/ServiceRegistry.h"

namespace qm::platform {

// Registers an agent as a systemd service: a unit file in `unitDirectory`, then daemon-reload and
// enable (disable, removal and daemon-reload to undo it).
class SystemdServiceRegistry : public ServiceRegistry {
 public:
  explicit SystemdServiceRegistry(std::filesystem::path unitDirectory = "/etc/systemd/system");

  void install(const ServiceDefinition& service, const std::string& executablePath) override;
  void uninstall(const ServiceDefinition& service) override;

 private:
  std::filesystem::path unitDirectory_;
};

// The unit file's text for an agent. Throws std::invalid_argument for a name or path that a unit
// file cannot carry (line breaks, control characters).
std::string agentUnitFile(const ServiceDefinition& service, const std::string& executablePath);

}  // namespace qm::platform
