#include "platform/linux/SystemdServiceControl.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/TextCase.h"
#include "platform/linux/CHandle.h"
#include "platform/linux/RemoteBus.h"

namespace qm::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr std::array<const char*, 3> kProperties = {"LoadState", "ActiveState", "FreezerState"};

// dbus-daemon allows a connection at most 128 outstanding replies by default; stay well below.
constexpr std::size_t kMaxInFlight = 64;

using SlotPtr = CHandle<sd_bus_slot, sd_bus_slot_unref>;

// Whether the manager answered during a query, and if it did not, why: the first error that
// says the bus or the manager could not be reached.
struct Reach {
  bool answered = false;
  std::string failure;

  void fail(std::string reason) {
    if (failure.empty()) failure = std::move(reason);
  }
  // An error reply from the manager itself (no such unit, a bad name) means it answered. The bus
  // answers in its place when the manager is not on it or may not be asked, and sd-bus when the
  // call timed out or the connection ended.
  void noteErrorReply(sd_bus_message* reply) {
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender != nullptr && !std::string_view(sender).starts_with("org.freedesktop.DBus")) {
      answered = true;
      return;
    }
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const char* text = error == nullptr            ? "an error without a name"
                       : error->message != nullptr ? error->message
                                                   : error->name;
    fail(std::string("systemd does not answer on the system bus: ") + text);
  }
};

// The answers gathered for one unit.
struct UnitQuery {
  std::string path;
  std::array<std::optional<std::string>, kProperties.size()> values;
  bool failed = false;
};

// One outstanding Get call; its address is the reply callback's user data.
struct Call {
  UnitQuery* unit;
  std::size_t property;
  std::size_t* outstanding;
  Reach* reach;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* call = static_cast<Call*>(userdata);
  --*call->outstanding;
  const char* value = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    call->unit->failed = true;
    call->reach->noteErrorReply(reply);
  } else if (sd_bus_message_read(reply, "v", "s", &value) < 0 || value == nullptr) {
    call->unit->failed = true;
    call->reach->answered = true;
  } else {
    call->unit->values[call->property] = value;
    call->reach->answered = true;
  }
  return 0;
}

using MessagePtr = CHandle<sd_bus_message, sd_bus_message_unref>;

// LoadState and ActiveState of every unit in one ListUnitsByNames call (systemd loads the units
// it has not loaded yet, and answers "not-found" for the ones without a unit file). Fills
// values[0] and values[1]; false when the call itself failed.
bool listUnitStates(sd_bus* bus, const std::vector<std::string>& units,
                    std::vector<UnitQuery>& queries, Reach& reach) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kDestination, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "ListUnitsByNames") < 0)
    return false;
  MessagePtr call(raw);
  if (sd_bus_message_open_container(call.get(), 'a', "s") < 0) return false;
  for (const auto& unit : units)
    if (sd_bus_message_append_basic(call.get(), 's', unit.c_str()) < 0) return false;
  if (sd_bus_message_close_container(call.get()) < 0) return false;

  sd_bus_error error = SD_BUS_ERROR_NULL;
  CHandle<sd_bus_error, sd_bus_error_free> errorOwner(&error);
  raw = nullptr;
  // On failure the properties are asked one by one, whose replies tell whether the manager is
  // there.
  if (sd_bus_call(bus, call.get(), 0, &error, &raw) < 0) return false;
  MessagePtr reply(raw);
  reach.answered = true;

  // A unit may be watched more than once; every place gets the answer.
  std::unordered_map<std::string_view, std::vector<std::size_t>> indexesByName;
  for (std::size_t i = 0; i < units.size(); ++i) indexesByName[units[i]].push_back(i);
  if (sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)") < 0) return false;
  for (;;) {
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    uint32_t jobId;
    int r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &load, &active,
                                &sub, &following, &path, &jobId, &jobType, &jobPath);
    if (r < 0) return false;
    if (r == 0) break;
    auto found = indexesByName.find(name);
    if (found == indexesByName.end()) continue;
    for (std::size_t i : found->second) {
      queries[i].values[0] = load;
      queries[i].values[1] = active;
    }
  }
  return true;
}

// Asks for the properties of all `units` on `bus`: LoadState and ActiveState of all of them in
// one call, then FreezerState of each, keeping up to kMaxInFlight calls on the wire. Where the
// list call fails, each unit's three properties are asked for one by one. Every way a unit can
// fail (a name that cannot be a unit, an error reply, a timeout, a broken connection) ends as
// nullopt here.
std::vector<std::optional<UnitProperties>> queryUnits(sd_bus* bus,
                                                      const std::vector<std::string>& units,
                                                      Reach& reach) {
  std::vector<UnitQuery> queries(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char* raw = nullptr;
    if (sd_bus_path_encode(kUnitPathPrefix, units[i].c_str(), &raw) < 0) {
      queries[i].failed = true;
      continue;
    }
    CHandle<char, std::free> path(raw);
    queries[i].path = path.get();
  }

  // The Get calls still needed: FreezerState of each unit the list call answered for; all three
  // properties of the others. The list call answers under each unit's real name, so an alias
  // ("sshd.service" for "ssh.service") is not among its answers; its object path leads to the
  // real unit, as it does when the alias is asked alone. For one unit, three overlapped Gets are
  // a single round trip; the list call would add one.
  const bool listed = units.size() > 1 && listUnitStates(bus, units, queries, reach);
  std::size_t outstanding = 0;
  std::vector<Call> calls;  // complete before the first call: callbacks hold pointers into it
  for (UnitQuery& query : queries) {
    if (query.failed) continue;
    const std::size_t first = listed && query.values[0] ? 2 : 0;
    for (std::size_t property = first; property < kProperties.size(); ++property)
      calls.push_back({&query, property, &outstanding, &reach});
  }
  std::vector<SlotPtr> slots;  // after `calls`: destroyed first, so no callback outlives its Call
  slots.reserve(calls.size());
  std::size_t next = 0;
  bool broken = false;
  while (!broken) {
    while (outstanding < kMaxInFlight && next < calls.size()) {
      Call& call = calls[next++];
      if (call.unit->failed) continue;
      sd_bus_slot* slot = nullptr;
      if (const int r = sd_bus_call_method_async(
              bus, &slot, kDestination, call.unit->path.c_str(), "org.freedesktop.DBus.Properties",
              "Get", onReply, &call, "ss", kUnitInterface, kProperties[call.property]);
          r < 0) {
        call.unit->failed = true;
        if (r == -ENOTCONN || r == -ECONNRESET)
          reach.fail(std::string("the connection to the system bus broke: ") + std::strerror(-r));
        continue;
      }
      slots.emplace_back(slot);
      ++outstanding;
    }
    if (outstanding == 0) break;
    int r = sd_bus_process(bus, nullptr);
    if (r == 0) {
      // Each call carries the bus's method call timeout, which bounds this wait.
      r = sd_bus_wait(bus, std::numeric_limits<std::uint64_t>::max());
      if (r == -EINTR) r = 0;
    }
    if (r < 0) {
      broken = true;
      reach.fail(std::string("the connection to the system bus broke: ") + std::strerror(-r));
    }
  }

  std::vector<std::optional<UnitProperties>> result(units.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const UnitQuery& q = queries[i];
    if (q.failed || !q.values[0] || !q.values[1] || !q.values[2]) continue;
    result[i] = UnitProperties{*q.values[0], *q.values[1], *q.values[2]};
  }
  return result;
}

}  // namespace

SystemdServiceControl::SystemdServiceControl(std::chrono::microseconds callTimeout, SshSettings ssh)
    : callTimeout_(callTimeout), ssh_(std::move(ssh)) {}

SystemdServiceControl::~SystemdServiceControl() = default;

bool SystemdServiceControl::isLocalComputer(const std::string& computer) {
  return platform::isLocalComputer(computer);
}

sd_bus* SystemdServiceControl::remoteBusFor(const std::string& computer, Remote& remote) {
  if (remote.bus && sd_bus_is_open(remote.bus.get()) > 0) return remote.bus.get();
  std::string error;
  remote.bus = openRemoteSystemBus(ssh_, computer, callTimeout_, error);
  if (!remote.bus) remote.unreachable = error;
  return remote.bus.get();
}

std::vector<std::optional<UnitProperties>> SystemdServiceControl::queryRemote(
    const std::string& computer, Remote& remote, const std::vector<std::string>& units) {
  // A connection kept from an earlier pass may have ended meanwhile (the other side restarted
  // its sshd, say): then one fresh connection is tried before the computer counts as unreachable.
  for (bool kept = remote.bus != nullptr;; kept = false) {
    sd_bus* bus = remoteBusFor(computer, remote);
    if (bus == nullptr) return std::vector<std::optional<UnitProperties>>(units.size());
    Reach reach;
    auto result = queryUnits(bus, units, reach);
    if (reach.answered) {
      remote.unreachable.reset();
      if (sd_bus_is_open(bus) <= 0) remote.bus.reset();
      return result;
    }
    remote.bus.reset();
    if (kept) continue;
    if (!reach.failure.empty()) remote.unreachable = reach.failure;
    return result;
  }
}

std::vector<std::vector<std::optional<UnitProperties>>>
SystemdServiceControl::unitPropertiesOfComputers(const std::vector<ComputerUnits>& requests) {
  std::vector<std::vector<std::optional<UnitProperties>>> result(requests.size());
  // Every remote computer's entry exists before the threads start; each thread then touches only
  // its own. Two requests for one computer share a thread.
  std::map<Remote*, std::vector<std::size_t>> byRemote;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (isLocalComputer(requests[i].computer)) continue;
    byRemote[&remotes_[requests[i].computer]].push_back(i);
  }
  // At most this many computers at a time; a slow one occupies one thread, not a whole batch.
  constexpr std::size_t kMaxThreads = 32;
  const std::vector<std::pair<Remote*, std::vector<std::size_t>>> work(byRemote.begin(),
                                                                       byRemote.end());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(work.size(), kMaxThreads); ++t) {
      threads.emplace_back([&] {
        for (std::size_t k = next++; k < work.size(); k = next++)
          for (const std::size_t i : work[k].second)
            result[i] = queryRemote(requests[i].computer, *work[k].first, requests[i].units);
      });
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (isLocalComputer(requests[i].computer))
      result[i] = unitPropertiesOf(requests[i].computer, requests[i].units);
  return result;
}

sd_bus* SystemdServiceControl::busFor(const std::string& computer) {
  if (!isLocalComputer(computer)) return nullptr;
  if (localBus_) return localBus_.get();
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_system(&raw); r < 0) {
    localUnreachable_ = std::string("cannot connect to the system bus: ") + std::strerror(-r);
    return nullptr;
  }
  BusPtr bus(raw);
  if (const int r = sd_bus_set_method_call_timeout(
          bus.get(), static_cast<std::uint64_t>(callTimeout_.count()));
      r < 0) {
    localUnreachable_ = std::string("cannot connect to the system bus: ") + std::strerror(-r);
    return nullptr;
  }
  localBus_ = std::move(bus);
  return localBus_.get();
}

std::optional<UnitProperties> SystemdServiceControl::unitProperties(const std::string& computer,
                                                                    const std::string& unit) {
  return unitPropertiesOf(computer, {unit}).front();
}

std::vector<std::optional<UnitProperties>> SystemdServiceControl::unitPropertiesOf(
    const std::string& computer, const std::vector<std::string>& units) {
  if (!isLocalComputer(computer)) return queryRemote(computer, remotes_[computer], units);
  sd_bus* bus = busFor(computer);
  if (bus == nullptr) return std::vector<std::optional<UnitProperties>>(units.size());
  Reach reach;
  auto result = queryUnits(bus, units, reach);
  if (reach.answered)
    localUnreachable_.reset();
  else if (!reach.failure.empty())
    localUnreachable_ = reach.failure;
  // A connection that broke is dropped, so that the next question of this pass connects anew.
  if (sd_bus_is_open(bus) <= 0) localBus_.reset();
  return result;
}

std::optional<std::string> SystemdServiceControl::unreachableReason(
    const std::string& computer) const {
  if (isLocalComputer(computer)) return localUnreachable_;
  const auto found = remotes_.find(computer);
  return found == remotes_.end() ? std::nullopt : found->second.unreachable;
}

void SystemdServiceControl::endPass() { localBus_.reset(); }

}  // namespace qm::platform
