#include "platform/linux/SystemdServiceEnumerator.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "platform/linux/CHandle.h"
#include "platform/linux/RemoteBus.h"
#include "platform/linux/SystemdServiceControl.h"

namespace qm::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view kServiceSuffix = ".service";

using BusPtr = CHandle<sd_bus, sd_bus_close_unref>;
using MessagePtr = CHandle<sd_bus_message, sd_bus_message_unref>;

// A service unit, not a template ("name@.service"). Compared in place: building "@.service" as a
// string made GCC 12 at -O3 warn falsely (-Wrestrict) about the copy.
bool isService(std::string_view name) {
  return name.size() > kServiceSuffix.size() && name.ends_with(kServiceSuffix) &&
         name[name.size() - kServiceSuffix.size() - 1] != '@';
}

// Calls a manager method, with `fillArguments` appending its arguments; nullptr on failure.
template <typename Fill>
MessagePtr callManager(sd_bus* bus, const char* method, Fill fillArguments) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kDestination, kManagerPath, kManagerInterface,
                                     method) < 0)
    return nullptr;
  MessagePtr call(raw);
  if (!fillArguments(call.get())) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  CHandle<sd_bus_error, sd_bus_error_free> errorOwner(&error);
  raw = nullptr;
  if (sd_bus_call(bus, call.get(), 0, &error, &raw) < 0) return nullptr;
  return MessagePtr(raw);
}

// Appends the service units of a ListUnits or ListUnitsByNames reply that systemd found; false
// when the reply cannot be read.
bool readUnits(sd_bus_message* reply, std::vector<ListedUnit>& units,
               std::unordered_set<std::string>& seen) {
  if (sd_bus_message_enter_container(reply, 'a', "(ssssssouso)") < 0) return false;
  for (;;) {
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    uint32_t jobId;
    int r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub,
                                &following, &path, &jobId, &jobType, &jobPath);
    if (r < 0) return false;
    if (r == 0) break;
    if (!isService(name) || std::string_view(load) == "not-found") continue;
    if (!seen.insert(name).second) continue;
    units.push_back({name, description, active});
  }
  return true;
}

}  // namespace

SystemdServiceEnumerator::SystemdServiceEnumerator(std::chrono::microseconds callTimeout,
                                                   SshSettings ssh)
    : callTimeout_(callTimeout), ssh_(std::move(ssh)) {}

std::vector<ListedUnit> SystemdServiceEnumerator::serviceUnits(const std::string& computer) {
  BusPtr bus;
  if (SystemdServiceControl::isLocalComputer(computer)) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return {};
    bus.reset(raw);
    if (sd_bus_set_method_call_timeout(bus.get(),
                                       static_cast<std::uint64_t>(callTimeout_.count())) < 0)
      return {};
  } else {
    std::string error;  // an unreachable computer lists nothing; the dialog says no more
    bus = openRemoteSystemBus(ssh_, computer, callTimeout_, error);
    if (!bus) return {};
  }

  std::vector<ListedUnit> units;
  std::unordered_set<std::string> seen;
  MessagePtr loaded = callManager(bus.get(), "ListUnits", [](sd_bus_message*) { return true; });
  if (!loaded || !readUnits(loaded.get(), units, seen)) return {};

  // Installed service units that are not loaded; systemd loads them for ListUnitsByNames.
  std::vector<std::string> notLoaded;
  MessagePtr files = callManager(bus.get(), "ListUnitFiles", [](sd_bus_message*) { return true; });
  if (files && sd_bus_message_enter_container(files.get(), 'a', "(ss)") >= 0) {
    std::unordered_set<std::string> asked;
    for (;;) {
      const char *path, *state;
      int r = sd_bus_message_read(files.get(), "(ss)", &path, &state);
      if (r <= 0) break;
      std::string_view p = path;
      std::string name(p.substr(p.rfind('/') + 1));
      if (isService(name) && !seen.contains(name) && asked.insert(name).second)
        notLoaded.push_back(std::move(name));
    }
  }
  if (notLoaded.empty()) return units;
  MessagePtr byNames = callManager(bus.get(), "ListUnitsByNames", [&](sd_bus_message* call) {
    if (sd_bus_message_open_container(call, 'a', "s") < 0) return false;
    for (const auto& name : notLoaded)
      if (sd_bus_message_append_basic(call, 's', name.c_str()) < 0) return false;
    return sd_bus_message_close_container(call) >= 0;
  });
  if (byNames && readUnits(byNames.get(), units, seen)) return units;
  // A unit that is not loaded is inactive; without its Description, its name stands for it.
  for (const auto& name : notLoaded)
    if (seen.insert(name).second) units.push_back({name, name, "inactive"});
  return units;
}

}  // namespace qm::platform
