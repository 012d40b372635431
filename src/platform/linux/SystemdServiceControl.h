#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "platform/ServiceControl.h"
#include "platform/linux/CHandle.h"
#include "platform/linux/SecureShell.h"

namespace qm::platform {

// The service manager is systemd, asked over D-Bus. The local computer is reached on the system
// bus (which honours DBUS_SYSTEM_BUS_ADDRESS), once per pass until endPass(). Any other computer is
// reached over SSH, as `systemctl -H` does: its systemd-stdio-bridge connects to its system bus.
// Such a connection is kept across passes and opened again after a failure.
class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(std::chrono::microseconds callTimeout = std::chrono::seconds(10),
                                 SshSettings ssh = {});
  ~SystemdServiceControl() override;

  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override;
  std::vector<std::optional<UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) override;
  // Other computers are asked at the same time, each on a thread of its own.
  std::vector<std::vector<std::optional<UnitProperties>>> unitPropertiesOfComputers(
      const std::vector<ComputerUnits>& requests) override;
  std::optional<std::string> unreachableReason(const std::string& computer) const override;
  void endPass() override;

  // Whether `computer` names this machine: empty, "127.0.0.1", "::1", "localhost" or its own
  // host name, with or without two leading backslashes.
  static bool isLocalComputer(const std::string& computer);

 private:
  using BusPtr = CHandle<sd_bus, sd_bus_close_unref>;

  struct Remote {
    BusPtr bus;
    std::optional<std::string> unreachable;
  };

  sd_bus* busFor(const std::string& computer);
  sd_bus* remoteBusFor(const std::string& computer, Remote& remote);
  std::vector<std::optional<UnitProperties>> queryRemote(const std::string& computer,
                                                         Remote& remote,
                                                         const std::vector<std::string>& units);

  std::chrono::microseconds callTimeout_;
  SshSettings ssh_;
  BusPtr localBus_;  // every spelling of this machine shares it
  std::optional<std::string> localUnreachable_;
  std::map<std::string, Remote> remotes_;  // by the address as written
};

}  // namespace qm::platform
