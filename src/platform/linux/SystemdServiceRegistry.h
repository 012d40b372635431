#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ServiceRegistry.h"

namespace qm::platform {

// Registers an agent as a systemd service: a unit file in `unitDirectory`, then daemon-reload and
// enable (disable, removal and daemon-reload to undo it).
class SystemdServiceRegistry : public ServiceRegistry {
 public:
  explicit SystemdServiceRegistry(std::filesystem::path unitDirectory = "/etc/systemd/system");

  void install(const ServiceDefinition& service, const std::string& executablePath) override;
  // Both refuse a unit that starts another folder's agent, naming both folders.
  void uninstall(const ServiceDefinition& service, const std::string& executablePath) override;

 private:
  std::filesystem::path unitDirectory_;
};

// The unit file's text for an agent. Throws std::invalid_argument for a name or path that a unit
// file cannot carry (line breaks, control characters, a folder name that is not UTF-8).
std::string agentUnitFile(const ServiceDefinition& service, const std::string& executablePath);

// The program a unit file of agentUnitFile's starts; nullopt for a unit it did not write.
std::optional<std::string> agentUnitProgram(const std::string& unitText);

}  // namespace qm::platform
