#include "platform/linux/SystemdServiceControl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/TextCase.h"
#include "platform/linux/CHandle.h"
#include "platform/linux/RemoteBus.h"
#include "platform/linux/Spawn.h"
#include "platform/linux/UniqueFd.h"

namespace qm::platform {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";

enum class Kind { String, Bytes, Int32, UInt32 };

// When a property is asked for after the list call.
enum class Need {
  Listed,   // the list call answers it; asked alone only where that call failed
  Started,  // the restart marker (a stop and start between two passes): not of a stopped unit
  Running,  // FreezerState: only a running unit can be frozen
  Reason,   // how the unit came to its state: only for a unit an alert is composed for
};

struct Property {
  const char* interface;
  const char* name;
  Kind kind;
  bool serviceOnly;  // only service units have it
  bool optional;  // a manager that does not know it answers with an error: the unit is still fine
  Need need;
};

// The first three are what a state needs; ListUnitsByNames answers them for many units at once.
constexpr std::array<Property, 9> kProperties = {{
    {kUnitInterface, "LoadState", Kind::String, false, false, Need::Listed},
    {kUnitInterface, "ActiveState", Kind::String, false, false, Need::Listed},
    {kUnitInterface, "SubState", Kind::String, false, false, Need::Listed},
    {kUnitInterface, "FreezerState", Kind::String, false, true, Need::Running},  // systemd 246+
    {kUnitInterface, "InvocationID", Kind::Bytes, false, true, Need::Started},
    {kServiceInterface, "Result", Kind::String, true, true, Need::Reason},
    {kServiceInterface, "ExecMainCode", Kind::Int32, true, true, Need::Reason},
    {kServiceInterface, "ExecMainStatus", Kind::Int32, true, true, Need::Reason},
    {kServiceInterface, "NRestarts", Kind::UInt32, true, true, Need::Reason},  // systemd 235+
}};
constexpr std::size_t kListed = 3;

// Whether the listed active state is one a frozen unit can have: only an active unit is frozen.
bool mayBeFrozen(const std::string& activeState) {
  return activeState == "active" || activeState == "reloading" || activeState == "refreshing";
}

// Whether a listed unit is stopped, so that no restart of it can matter. Asking a stopped unit is
// dear: systemd unloads it between two calls and loads it again for the next.
bool isStopped(const std::string& loadState, const std::string& activeState) {
  return loadState == "not-found" || activeState == "inactive" || activeState == "failed";
}

// A GetAll call instead of a Get: all properties of one interface in one call (for the reasons,
// which need most of both interfaces).
constexpr std::size_t kAllOfUnit = kProperties.size();
constexpr std::size_t kAllOfService = kProperties.size() + 1;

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
  bool isService = false;
  std::array<std::optional<std::string>, kProperties.size()> values;
  bool failed = false;
  std::string error;  // what the manager answered instead of a property
};

// One outstanding Get call; its address is the reply callback's user data.
struct Call {
  UnitQuery* unit;
  std::size_t property;
  std::size_t* outstanding;
  Reach* reach;
};

std::optional<std::string> readValue(sd_bus_message* reply, Kind kind) {
  switch (kind) {
    case Kind::String: {
      const char* value = nullptr;
      if (sd_bus_message_read(reply, "v", "s", &value) < 0 || value == nullptr) return std::nullopt;
      return std::string(value);
    }
    case Kind::Bytes: {
      if (sd_bus_message_enter_container(reply, 'v', "ay") < 0) return std::nullopt;
      const void* data = nullptr;
      std::size_t size = 0;
      if (sd_bus_message_read_array(reply, 'y', &data, &size) < 0 ||
          sd_bus_message_exit_container(reply) < 0)
        return std::nullopt;
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<const unsigned char*>(data)[i];
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
      }
      return hex;
    }
    case Kind::Int32: {
      int32_t value = 0;
      if (sd_bus_message_read(reply, "v", "i", &value) < 0) return std::nullopt;
      return std::to_string(value);
    }
    case Kind::UInt32: {
      uint32_t value = 0;
      if (sd_bus_message_read(reply, "v", "u", &value) < 0) return std::nullopt;
      return std::to_string(value);
    }
  }
  return std::nullopt;
}

std::string errorText(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error == nullptr) return "an error without a name";
  if (error->message != nullptr && *error->message != '\0') return error->message;
  return error->name != nullptr ? error->name : "an error without a name";
}

// The answer to a GetAll call: each property of the interface that kProperties names.
void readAll(sd_bus_message* reply, UnitQuery& unit, const char* interface) {
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return;
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0 || name == nullptr) return;
    std::size_t found = kProperties.size();
    for (std::size_t k = 0; k < kProperties.size(); ++k)
      if (std::strcmp(kProperties[k].interface, interface) == 0 &&
          std::strcmp(kProperties[k].name, name) == 0)
        found = k;
    if (found == kProperties.size()) {
      if (sd_bus_message_skip(reply, "v") < 0) return;
    } else if (auto value = readValue(reply, kProperties[found].kind)) {
      unit.values[found] = std::move(*value);
    } else {
      return;
    }
    if (sd_bus_message_exit_container(reply) < 0) return;
  }
}

int onAllReply(sd_bus_message* reply, Call& call) {
  const bool ofUnit = call.property == kAllOfUnit;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    call.reach->noteErrorReply(reply);
    if (call.unit->error.empty())
      call.unit->error = std::string(ofUnit ? "Unit" : "Service") + ": " + errorText(reply);
    // What the state needs comes with the unit's own interface; the service's is optional.
    if (ofUnit) call.unit->failed = true;
    return 0;
  }
  call.reach->answered = true;
  readAll(reply, *call.unit, ofUnit ? kUnitInterface : kServiceInterface);
  return 0;
}

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* call = static_cast<Call*>(userdata);
  --*call->outstanding;
  if (call->property >= kProperties.size()) return onAllReply(reply, *call);
  const Property& property = kProperties[call->property];
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    call->reach->noteErrorReply(reply);
    // A property this manager does not have is no fault of the unit's (FreezerState before
    // systemd 246): it is simply not there.
    if (property.optional &&
        (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.UnknownProperty") ||
         sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.InvalidArgs")))
      return 0;
    if (call->unit->error.empty())
      call->unit->error = std::string(property.name) + ": " + errorText(reply);
    if (!property.optional) call->unit->failed = true;
    return 0;
  }
  call->reach->answered = true;
  if (auto value = readValue(reply, property.kind))
    call->unit->values[call->property] = std::move(*value);
  else if (!property.optional)
    call->unit->failed = true;
  return 0;
}

using MessagePtr = CHandle<sd_bus_message, sd_bus_message_unref>;

// Waits until the bus has something to do or its next call times out; false when `abortFd` became
// readable first (the program is asked to stop).
bool waitForBus(sd_bus* bus, int abortFd, int& failure) {
  failure = 0;
  if (abortFd < 0) {
    // Each call carries the bus's method call timeout, which bounds this wait.
    const int r = sd_bus_wait(bus, std::numeric_limits<std::uint64_t>::max());
    if (r < 0 && r != -EINTR) failure = r;
    return true;
  }
  const int fd = sd_bus_get_fd(bus);
  const int events = sd_bus_get_events(bus);
  if (fd < 0 || events < 0) {
    failure = fd < 0 ? fd : events;
    return true;
  }
  std::uint64_t until = 0;
  int timeoutMs = -1;
  if (sd_bus_get_timeout(bus, &until) >= 0 && until != std::numeric_limits<std::uint64_t>::max()) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    timeoutMs =
        until <= nowUs
            ? 0
            : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {abortFd, POLLIN, 0}};
  const int r = ::poll(fds, 2, timeoutMs);
  if (r < 0 && errno != EINTR) failure = -errno;
  return (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0;
}

// The reply to `call` (an error reply included), sent asynchronously and waited for like the
// property calls, so that a stop request is seen meanwhile; null when the call could not be sent
// or the connection broke. Throws QuestionAbandoned when `abortFd` becomes readable meanwhile.
MessagePtr callWatchingStop(sd_bus* bus, sd_bus_message* call, int abortFd) {
  struct Pending {
    MessagePtr reply;
    bool done = false;
  } pending;
  const auto onCallReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    auto* p = static_cast<Pending*>(userdata);
    p->reply.reset(sd_bus_message_ref(reply));
    p->done = true;
    return 0;
  };
  sd_bus_slot* raw = nullptr;
  // The bus's method call timeout bounds the wait; its expiry comes as an error reply.
  if (sd_bus_call_async(bus, &raw, call, onCallReply, &pending, 0) < 0) return {};
  const SlotPtr slot(raw);
  while (!pending.done) {
    int r = sd_bus_process(bus, nullptr);
    if (r == 0 && !waitForBus(bus, abortFd, r)) throw QuestionAbandoned();
    if (r < 0) return {};
  }
  return std::move(pending.reply);
}

// LoadState, ActiveState and SubState of every unit in one ListUnitsByNames call (systemd loads
// the units it has not loaded yet, and answers "not-found" for the ones without a unit file).
// Fills values[0..2]; false when the call itself failed.
bool listUnitStates(sd_bus* bus, const std::vector<std::string>& units,
                    std::vector<UnitQuery>& queries, Reach& reach, int abortFd) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kDestination, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "ListUnitsByNames") < 0)
    return false;
  MessagePtr call(raw);
  if (sd_bus_message_open_container(call.get(), 'a', "s") < 0) return false;
  for (const auto& unit : units)
    if (sd_bus_message_append_basic(call.get(), 's', unit.c_str()) < 0) return false;
  if (sd_bus_message_close_container(call.get()) < 0) return false;

  // On failure the properties are asked one by one, whose replies tell whether the manager is
  // there.
  const MessagePtr reply = callWatchingStop(bus, call.get(), abortFd);
  if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr)) return false;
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
      queries[i].values[2] = sub;
    }
  }
  return true;
}

// Asks for the properties of all `units` on `bus`: LoadState, ActiveState and SubState of all of
// them in one call, then what else a state needs of each (the restart marker; FreezerState of a
// running unit), and with `reasons` everything, keeping up to kMaxInFlight calls on the wire. Where
// the list call fails, each unit's properties are asked for one by one. Every way a unit can fail
// (a name that cannot be a unit, an error reply, a timeout, a broken connection) ends as nullopt
// here, with the manager's own error in `errors`. Throws QuestionAbandoned when `abortFd` becomes
// readable meanwhile. `gets` counts the property calls sent.
std::vector<std::optional<UnitProperties>> queryUnits(sd_bus* bus,
                                                      const std::vector<std::string>& units,
                                                      bool reasons, Reach& reach, int abortFd,
                                                      std::map<std::string, std::string>& errors,
                                                      std::atomic<std::uint64_t>& gets) {
  std::vector<UnitQuery> queries(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char* raw = nullptr;
    if (sd_bus_path_encode(kUnitPathPrefix, units[i].c_str(), &raw) < 0) {
      queries[i].failed = true;
      continue;
    }
    CHandle<char, std::free> path(raw);
    queries[i].path = path.get();
    queries[i].isService = std::string_view(units[i]).ends_with(".service");
  }

  // The Get calls still needed: what the list call does not answer for each unit it answered
  // for; all properties of the others. The list call answers under each unit's real name, so an
  // alias ("sshd.service" for "ssh.service") is not among its answers; its object path leads to
  // the real unit, as it does when the alias is asked alone. For one unit, overlapped Gets are a
  // single round trip; the list call would add one.
  // With the reasons, each unit's two interfaces are asked whole: two calls instead of the list
  // call and six, which counts for stopped units, loaded anew by systemd for every call.
  const bool listed =
      !reasons && units.size() > 1 && listUnitStates(bus, units, queries, reach, abortFd);
  std::size_t outstanding = 0;
  std::vector<Call> calls;  // complete before the first call: callbacks hold pointers into it
  for (UnitQuery& query : queries) {
    if (query.failed) continue;
    if (reasons) {
      calls.push_back({&query, kAllOfUnit, &outstanding, &reach});
      if (query.isService) calls.push_back({&query, kAllOfService, &outstanding, &reach});
      continue;
    }
    const bool fromList = listed && query.values[0];
    for (std::size_t property = 0; property < kProperties.size(); ++property) {
      const Property& p = kProperties[property];
      if (p.serviceOnly && !query.isService) continue;
      bool wanted = false;
      switch (p.need) {
        case Need::Listed:
          wanted = !fromList;
          break;
        case Need::Started:
          wanted = !fromList || !isStopped(*query.values[0], *query.values[1]);
          break;
        case Need::Running:
          wanted = !fromList || mayBeFrozen(*query.values[1]);
          break;
        case Need::Reason:
          break;
      }
      if (wanted) calls.push_back({&query, property, &outstanding, &reach});
    }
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
      const int r =
          call.property >= kProperties.size()
              ? sd_bus_call_method_async(
                    bus, &slot, kDestination, call.unit->path.c_str(),
                    "org.freedesktop.DBus.Properties", "GetAll", onReply, &call, "s",
                    call.property == kAllOfUnit ? kUnitInterface : kServiceInterface)
              : sd_bus_call_method_async(bus, &slot, kDestination, call.unit->path.c_str(),
                                         "org.freedesktop.DBus.Properties", "Get", onReply, &call,
                                         "ss", kProperties[call.property].interface,
                                         kProperties[call.property].name);
      if (r < 0) {
        call.unit->failed = true;
        if (r == -ENOTCONN || r == -ECONNRESET)
          reach.fail(std::string("the connection to the system bus broke: ") + std::strerror(-r));
        continue;
      }
      slots.emplace_back(slot);
      ++outstanding;
      gets.fetch_add(1, std::memory_order_relaxed);
    }
    if (outstanding == 0) break;
    int r = sd_bus_process(bus, nullptr);
    if (r == 0) {
      if (!waitForBus(bus, abortFd, r)) throw QuestionAbandoned();
    }
    if (r < 0) {
      broken = true;
      reach.fail(std::string("the connection to the system bus broke: ") + std::strerror(-r));
    }
  }

  std::vector<std::optional<UnitProperties>> result(units.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const UnitQuery& q = queries[i];
    if (!q.error.empty())
      errors[units[i]] = q.error;
    else
      errors.erase(units[i]);
    if (q.failed || !q.values[0] || !q.values[1] || !q.values[2]) continue;
    const auto number = [&](std::size_t k) {
      return q.values[k] ? std::strtoll(q.values[k]->c_str(), nullptr, 10) : 0;
    };
    UnitProperties unit{*q.values[0], *q.values[1], q.values[3].value_or("")};
    unit.subState = *q.values[2];
    unit.invocationId = q.values[4].value_or("");
    unit.result = q.values[5].value_or("");
    unit.execMainCode = static_cast<int>(number(6));
    unit.execMainStatus = static_cast<int>(number(7));
    unit.restarts = static_cast<std::uint32_t>(number(8));
    result[i] = std::move(unit);
  }
  return result;
}

// The host name a computer gives for itself (systemd-hostnamed's Hostname), or nullopt where it
// does not say. Throws QuestionAbandoned when `abortFd` becomes readable meanwhile.
std::optional<std::string> askHostName(sd_bus* bus, int abortFd) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.hostname1",
                                     "/org/freedesktop/hostname1",
                                     "org.freedesktop.DBus.Properties", "Get") < 0)
    return std::nullopt;
  const MessagePtr call(raw);
  if (sd_bus_message_append(call.get(), "ss", "org.freedesktop.hostname1", "Hostname") < 0)
    return std::nullopt;
  const MessagePtr reply = callWatchingStop(bus, call.get(), abortFd);
  if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr)) return std::nullopt;
  auto name = readValue(reply.get(), Kind::String);
  if (name && name->empty()) return std::nullopt;
  return name;
}

// What a question to another computer brings back besides the units' properties.
struct RemoteFindings {
  std::optional<std::string> unreachable;
  std::map<std::string, std::string> unitErrors;
  std::optional<std::string> hostName;
  std::map<std::string, std::string> lastSeen;  // by unit: its state as last answered
};

// Asks a computer over SSH on the connection `bus` (opened when missing or ended); runs on a worker
// thread of its own. No exception but QuestionAbandoned leaves it: whatever goes wrong (ssh
// missing, a spawn that fails, a broken bridge) is this computer's unreachability. With `reasons`
// its host name is asked as well.
std::vector<std::optional<UnitProperties>> queryRemote(
    const SshSettings& ssh, std::chrono::microseconds callTimeout, const std::string& computer,
    BusHandle& bus, const std::vector<std::string>& units, bool reasons, int abortFd,
    RemoteFindings& findings, std::atomic<std::uint64_t>& gets) {
  std::optional<std::string>& unreachable = findings.unreachable;
  try {
    // A connection kept from an earlier pass may have ended meanwhile (the other side restarted
    // its sshd, say): then one fresh connection is tried before the computer counts as
    // unreachable.
    for (bool kept = bus != nullptr;; kept = false) {
      if (!bus || sd_bus_is_open(bus.get()) <= 0) {
        std::string error;
        bus = openRemoteSystemBus(ssh, computer, callTimeout, error);
        if (!bus) {
          unreachable = error;
          return std::vector<std::optional<UnitProperties>>(units.size());
        }
      }
      Reach reach;
      auto result =
          queryUnits(bus.get(), units, reasons, reach, abortFd, findings.unitErrors, gets);
      if (reach.answered) {
        unreachable.reset();
        // The units that changed since the last answer get their reasons, and the computer's
        // name is asked, on the same connection: a second question over the network would cost
        // the pass a second round trip.
        std::vector<std::string> changed;
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < units.size(); ++i) {
          if (!result[i]) continue;
          const UnitProperties& unit = *result[i];
          const std::string seen = unit.loadState + '/' + unit.activeState + '/' + unit.subState +
                                   '/' + unit.freezerState + '/' + unit.invocationId;
          auto [last, first] = findings.lastSeen.try_emplace(units[i], seen);
          if (first || last->second == seen) continue;
          last->second = seen;
          changed.push_back(units[i]);
          positions.push_back(i);
        }
        if (!reasons && !changed.empty() && sd_bus_is_open(bus.get()) > 0) {
          Reach again;
          auto told =
              queryUnits(bus.get(), changed, true, again, abortFd, findings.unitErrors, gets);
          for (std::size_t n = 0; n < changed.size(); ++n)
            if (told[n]) result[positions[n]] = std::move(told[n]);
        }
        if ((reasons || !changed.empty()) && sd_bus_is_open(bus.get()) > 0)
          findings.hostName = askHostName(bus.get(), abortFd);
        if (sd_bus_is_open(bus.get()) <= 0) bus.reset();
        return result;
      }
      bus.reset();
      if (kept) continue;
      if (!reach.failure.empty()) unreachable = reach.failure;
      return result;
    }
  } catch (const QuestionAbandoned&) {
    bus.reset();
    throw;
  } catch (const std::exception& e) {
    bus.reset();
    unreachable = std::string("cannot ask over SSH: ") + e.what();
  } catch (...) {
    bus.reset();
    unreachable = "cannot ask over SSH: an unknown error";
  }
  return std::vector<std::optional<UnitProperties>>(units.size());
}

}  // namespace

// Readable while a question to another computer has ended since it was last read.
struct SystemdServiceControl::Finished {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd.get(), &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(fd.get(), &count, sizeof count);
  }
};

SystemdServiceControl::SystemdServiceControl(std::chrono::microseconds callTimeout, SshSettings ssh,
                                             ThreadStarter startThread)
    : callTimeout_(callTimeout),
      ssh_(std::move(ssh)),
      startThread_(startThread
                       ? std::move(startThread)
                       : [](std::function<void()> work) { std::thread(std::move(work)).detach(); }),
      finished_(std::make_shared<Finished>()),
      gets_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

SystemdServiceControl::~SystemdServiceControl() = default;

bool SystemdServiceControl::isLocalComputer(const std::string& computer) {
  return platform::isLocalComputer(computer);
}

std::shared_ptr<RemoteComputer> SystemdServiceControl::remoteFor(const std::string& computer) {
  auto& remote = remotes_[computer];
  if (!remote) remote = std::make_shared<RemoteComputer>();
  return remote;
}

bool SystemdServiceControl::takeOrAsk(
    const ComputerUnits& request,
    std::optional<std::vector<std::optional<UnitProperties>>>& answer) {
  const std::string& computer = request.computer;
  const std::shared_ptr<RemoteComputer> remote = remoteFor(computer);
  std::lock_guard lock(remote->mutex);
  if (remote->busy) return false;
  if (remote->answer && remote->askedUnits == request.units &&
      remote->askedReasons == request.reasons) {
    answer = std::move(remote->answer);
    remote->answer.reset();
    return true;
  }
  remote->busy = true;
  remote->askedUnits = request.units;
  remote->askedReasons = request.reasons;
  remote->answer.reset();
  // The thread owns the connection while the computer is busy; it publishes what it found and
  // signals, also when nobody waits any more (a stop gave the question up).
  auto ask = [remote, finished = finished_, ssh = ssh_, timeout = callTimeout_, computer,
              units = request.units, reasons = request.reasons, abortFd = abortFd_, gets = gets_] {
    RemoteFindings findings;
    {
      std::lock_guard lock(remote->mutex);
      findings.unreachable = remote->unreachable;
      findings.unitErrors = remote->unitErrors;
      findings.hostName = remote->hostName;
      findings.lastSeen = remote->lastSeen;
    }
    std::optional<std::vector<std::optional<UnitProperties>>> found;
    try {
      found = queryRemote(ssh, timeout, computer, remote->bus, units, reasons, abortFd, findings,
                          *gets);
    } catch (...) {
      // Given up for a stop: no answer.
    }
    {
      std::lock_guard lock(remote->mutex);
      remote->answer = std::move(found);
      remote->unreachable = std::move(findings.unreachable);
      remote->unitErrors = std::move(findings.unitErrors);
      remote->hostName = std::move(findings.hostName);
      remote->lastSeen = std::move(findings.lastSeen);
      remote->busy = false;
    }
    finished->signal();
  };
  try {
    startThread_(std::move(ask));
  } catch (const std::exception& e) {
    // No thread, no question: the computer does not answer this time, says why, and is asked
    // again at the next question.
    remote->busy = false;
    remote->unreachable = std::string("cannot start a thread to ask it: ") + e.what();
    answer = std::vector<std::optional<UnitProperties>>(request.units.size());
    return true;
  }
  return false;
}

std::vector<std::optional<std::vector<std::optional<UnitProperties>>>>
SystemdServiceControl::unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                                       std::chrono::milliseconds wait) {
  std::vector<std::optional<std::vector<std::optional<UnitProperties>>>> result(requests.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (!isThisComputer(requests[i].computer) && !takeOrAsk(requests[i], result[i]))
      pending.push_back(i);

  // This machine's units are asked at once, while the other computers are being asked: a computer
  // that keeps silent must not hold them up.
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (isThisComputer(requests[i].computer))
      result[i] = askThisComputer(requests[i].units, requests[i].reasons);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!pending.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{finished_->fd.get(), POLLIN, 0}, {abortFd_, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000));
    if (::poll(fds, abortFd_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) break;
    if (abortFd_ >= 0 && fds[1].revents != 0) throw QuestionAbandoned();
    finished_->drain();
    std::erase_if(pending, [&](std::size_t i) { return takeOrAsk(requests[i], result[i]); });
  }
  return result;
}

std::vector<std::vector<std::optional<UnitProperties>>>
SystemdServiceControl::unitPropertiesOfComputers(const std::vector<ComputerUnits>& requests) {
  // Every question over SSH is bounded (connect, keep-alive, call timeouts); this bound is only
  // the last resort.
  auto answers = unitPropertiesOfComputersWithin(requests, std::chrono::hours(1));
  std::vector<std::vector<std::optional<UnitProperties>>> result(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    result[i] = answers[i] ? std::move(*answers[i])
                           : std::vector<std::optional<UnitProperties>>(requests[i].units.size());
  return result;
}

sd_bus* SystemdServiceControl::localBus() {
  // One connection serves every pass; one that broke is replaced at the next question, and so is
  // one to a bus that is no longer the system bus (DBUS_SYSTEM_BUS_ADDRESS changed).
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (localBus_ && sd_bus_is_open(localBus_.get()) > 0 &&
      localBusAddress_ == (address ? address : ""))
    return localBus_.get();
  localBus_.reset();
  localBusAddress_ = address ? address : "";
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
  // One unit alone is asked whole, reasons included.
  if (!isThisComputer(computer)) return unitPropertiesOf(computer, {unit}).front();
  return askThisComputer({unit}, true).front();
}

std::vector<std::optional<UnitProperties>> SystemdServiceControl::unitPropertiesOf(
    const std::string& computer, const std::vector<std::string>& units) {
  if (!isThisComputer(computer)) return unitPropertiesOfComputers({{computer, units}}).front();
  return askThisComputer(units, false);
}

std::vector<std::optional<UnitProperties>> SystemdServiceControl::askThisComputer(
    const std::vector<std::string>& units, bool reasons) {
  sd_bus* bus = localBus();
  if (bus == nullptr) return std::vector<std::optional<UnitProperties>>(units.size());
  Reach reach;
  std::vector<std::optional<UnitProperties>> result;
  try {
    result = queryUnits(bus, units, reasons, reach, abortFd_, localUnitErrors_, *gets_);
  } catch (const QuestionAbandoned&) {
    localBus_.reset();  // replies may still come on it; nobody waits for them
    throw;
  }
  if (reach.answered)
    localUnreachable_.reset();
  else if (!reach.failure.empty())
    localUnreachable_ = reach.failure;
  // A connection that broke or whose manager kept silent is dropped, so that the next question
  // connects anew.
  if (sd_bus_is_open(bus) <= 0 || !reach.answered) localBus_.reset();
  return result;
}

const std::string& SystemdServiceControl::ownHostName() const {
  // Asked again after each pass, and after a second in a program without passes (a console).
  const auto now = std::chrono::steady_clock::now();
  if (ownHostName_ && now - ownHostNameAsked_ > std::chrono::seconds(1)) ownHostName_.reset();
  if (!ownHostName_) {
    ownHostNameAsked_ = now;
    std::array<char, 256> host{};
    ownHostName_ = gethostname(host.data(), host.size() - 1) == 0 ? host.data() : "";
  }
  return *ownHostName_;
}

bool SystemdServiceControl::isThisComputer(const std::string& computer) const {
  return platform::isLocalComputer(computer, ownHostName());
}

std::optional<std::string> SystemdServiceControl::hostName(const std::string& computer) {
  if (isThisComputer(computer)) {
    if (ownHostName().empty()) return std::nullopt;
    return ownHostName();
  }
  const auto found = remotes_.find(computer);
  if (found == remotes_.end()) return std::nullopt;
  std::lock_guard lock(found->second->mutex);
  return found->second->hostName;
}

std::optional<std::string> SystemdServiceControl::unreachableReason(
    const std::string& computer) const {
  if (isThisComputer(computer)) return localUnreachable_;
  const auto found = remotes_.find(computer);
  if (found == remotes_.end()) return std::nullopt;
  std::lock_guard lock(found->second->mutex);
  return found->second->unreachable;
}

std::optional<std::string> SystemdServiceControl::unitError(const std::string& computer,
                                                            const std::string& unit) const {
  if (isThisComputer(computer)) {
    const auto error = localUnitErrors_.find(unit);
    if (error == localUnitErrors_.end()) return std::nullopt;
    return error->second;
  }
  const auto found = remotes_.find(computer);
  if (found == remotes_.end()) return std::nullopt;
  std::lock_guard lock(found->second->mutex);
  const auto error = found->second->unitErrors.find(unit);
  if (error == found->second->unitErrors.end()) return std::nullopt;
  return error->second;
}

void SystemdServiceControl::endPass() {
  // The host name is asked again at the next pass: it may have been changed meanwhile.
  ownHostName_.reset();
}

namespace {

// A field of the journal entry under the cursor, or nullopt.
std::optional<std::string> journalField(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return std::nullopt;
  const std::string_view field(static_cast<const char*>(data), length);
  const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
  if (field.size() < prefix) return std::nullopt;
  return std::string(field.substr(prefix));
}

}  // namespace

std::optional<UnitProperties> SystemdServiceControl::endedRun(const std::string& computer,
                                                              const std::string& unit,
                                                              const std::string& invocationId) {
  if (!isThisComputer(computer) || invocationId.size() != 32) return std::nullopt;
  sd_journal* raw = nullptr;
  if (sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM) < 0) return std::nullopt;
  const CHandle<sd_journal, sd_journal_close> journal(raw);
  // systemd's entries about one run carry its invocation: how its main process ended ("Main
  // process exited, code=killed, status=11/SEGV") and the run's result ("Failed with result").
  const std::string run = "INVOCATION_ID=" + invocationId;
  const std::string named = "UNIT=" + unit;
  if (sd_journal_add_match(journal.get(), run.data(), run.size()) < 0 ||
      sd_journal_add_match(journal.get(), named.data(), named.size()) < 0 ||
      sd_journal_add_match(journal.get(), "_PID=1", 0) < 0 ||
      sd_journal_seek_tail(journal.get()) < 0)
    return std::nullopt;
  UnitProperties ended{"loaded", "inactive", ""};
  ended.subState = "dead";
  bool found = false;
  // A run says little: a bound keeps a journal full of one unit's chatter from costing much.
  for (int looked = 0; looked < 64 && sd_journal_previous(journal.get()) > 0; ++looked) {
    const auto id = journalField(journal.get(), "MESSAGE_ID");
    if (id == "98e322203f7a4ed290d09fe03c09fe15" && ended.execMainCode == 0) {
      // How the main process ended; the last such entry of the run is the one that counts.
      const auto code = journalField(journal.get(), "EXIT_CODE");
      const auto status = journalField(journal.get(), "EXIT_STATUS");
      if (!code || !status) continue;
      ended.execMainCode = *code == "exited"   ? 1
                           : *code == "killed" ? 2
                           : *code == "dumped" ? 3
                                               : 0;
      ended.execMainStatus = std::atoi(status->c_str());
      found = true;
    } else if (id == "d9b373ed55a64feb8242e02dbe79a49c" && ended.result.empty()) {
      if (const auto result = journalField(journal.get(), "UNIT_RESULT")) {
        ended.result = *result;
        ended.activeState = "failed";
        ended.subState = "failed";
        found = true;
      }
    }
  }
  if (!found) return std::nullopt;
  if (ended.result.empty()) ended.result = "success";
  return ended;
}

void SystemdServiceControl::endAll() noexcept {
  // What a question still runs (a login under way) first, so that it opens no new shared
  // connection behind the ends; then the shared connections, which live apart from us.
  endChildGroups();
  for (const auto& [computer, remote] : remotes_)
    endSharedConnection(ssh_, computer, std::chrono::seconds(1));
  endChildGroups();
}

void SystemdServiceControl::keepComputers(const std::set<std::string>& computers) {
  for (auto it = remotes_.begin(); it != remotes_.end();) {
    if (computers.contains(it->first)) {
      ++it;
      continue;
    }
    {
      // A computer still being asked is let go once its thread is done.
      std::lock_guard lock(it->second->mutex);
      if (it->second->busy) {
        ++it;
        continue;
      }
    }
    it->second->bus.reset();
    // The shared SSH connection would otherwise stay open until its idle time ran out.
    endSharedConnection(ssh_, it->first, std::chrono::seconds(5));
    it = remotes_.erase(it);
  }
}

}  // namespace qm::platform
