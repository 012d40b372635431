#pragma once

#include <chrono>
#include <string>

#include <systemd/sd-bus.h>

#include "platform/linux/CHandle.h"
#include "platform/linux/SecureShell.h"

namespace qm::platform {

using BusHandle = CHandle<sd_bus, sd_bus_close_unref>;

// The system bus of another computer over SSH, as `systemctl -H` reaches it: its
// systemd-stdio-bridge, run through ssh. A login of its own comes first: it opens the shared
// connection, and what ssh says when it cannot log in (an unknown host key, a refused key) becomes
// `error` rather than lines on the program's stderr. Null with `error` set when it cannot be had.
BusHandle openRemoteSystemBus(const SshSettings& ssh, const std::string& computer,
                              std::chrono::microseconds callTimeout, std::string& error);

}  // namespace qm::platform
