#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "platform/ServiceControl.h"
#include "platform/linux/CHandle.h"

namespace qm::platform {

// The service manager is systemd, asked over D-Bus. The local computer is reached on the system
// bus (which honours DBUS_SYSTEM_BUS_ADDRESS); other computers are not supported yet and cannot
// be asked. A pass keeps one connection per computer until endPass(); nothing else is kept.
class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(std::chrono::microseconds callTimeout = std::chrono::seconds(10));
  ~SystemdServiceControl() override;

  std::optional<UnitProperties> unitProperties(const std::string& computer,
                                               const std::string& unit) override;
  std::vector<std::optional<UnitProperties>> unitPropertiesOf(
      const std::string& computer, const std::vector<std::string>& units) override;
  std::optional<std::string> unreachableReason(const std::string& computer) const override;
  void endPass() override;

  // Whether `computer` names this machine: empty, "127.0.0.1", "::1", "localhost" or its own
  // host name, with or without two leading backslashes.
  static bool isLocalComputer(const std::string& computer);

 private:
  using BusPtr = CHandle<sd_bus, sd_bus_close_unref>;

  sd_bus* busFor(const std::string& computer);

  std::chrono::microseconds callTimeout_;
  BusPtr localBus_;  // every spelling of this machine shares it
  std::optional<std::string> localUnreachable_;
};

}  // namespace qm::platform
