// One polling pass over many services of this machine, asked from systemd over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS chooses the bus). bench/service_pass.sh prepares the units and runs it.
//
//   bench_service_pass [--units=N] [--prefix=P] [benchmark options]   time the passes
//   bench_service_pass --rss-passes=K [--units=N] [--prefix=P]        resident memory over K passes
//   bench_service_pass --changed=C [--units=N] [--prefix=P]     the pass in which C units stopped
//
// The services are P0000.service ... P<N-1>.service (prefix "qmb-", N = 1000 by default).
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ServiceStatus.h"
#include "platform/FileIo.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"
#include "platform/linux/SystemdServiceControl.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceWatchAgent.h"

namespace {

std::vector<std::string> gServices;

void checkAllRunning(const std::vector<int>& states) {
  for (int s : states)
    if (s != qm::kStateRunning) throw std::runtime_error("a benchmark unit is not running");
}

// The agent's own pass: settings file with one entry per service, states asked through
// SystemdServiceControl, the change rule and the recording; no state changes, so no mail.
class AgentUnderTest {
 public:
  AgentUnderTest() {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<detect><servicedetect><computer "
        "address=\"\">";
    for (const auto& service : gServices)
      doc +=
          "<service name=\"" + service + "\" display=\"Benchmark " + service +
          "\" mailaddress=\"ops@example.test\" subject=\"[servicedisplay] ([servicename])\" "
          "body=\"[laststatus] to [status]\"><events SERVICE_STOPPED=\"True\"></events></service>";
    doc +=
        "</computer><settings checkinterval=\"30\"><smtpserver address=\"127.0.0.1\" "
        "userID=\"bench\" fromemail=\"agent@example.test\" port=\"25\"></smtpserver>"
        "</settings></servicedetect></detect>\n";
    qm::platform::writeFileAtomically(folder_ / "Statwell.xml", doc);
    qm::platform::writeFileAtomically(folder_ / "Log.txt", "");
    agent_.start();
    // The passes alone are measured: alerts are stored, none delivered beside them.
    agent_.sender().stop();
    agent_.checkServices();  // the first pass records every state
  }
  ~AgentUnderTest() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void pass() {
    agent_.checkServices();
    // Only "Service started" may be in the event log: anything else is a failed pass or mail.
    if (!mail_.sent.empty() || systemLog_.entries.size() != 1)
      throw std::runtime_error("a benchmark unit changed state or the pass failed");
  }
  // A pass in which units may have changed; the alerts it stored (handed over or waiting), and
  // when it began to hand them to the sender (nullopt: it handed over nothing by a delivery).
  std::size_t passStoring(std::optional<std::chrono::steady_clock::time_point>& handing) {
    const std::size_t before = mail_.sent.size() + agent_.sender().waiting();
    mail_.onSend = [&] {
      if (!handing) handing = std::chrono::steady_clock::now();
    };
    agent_.checkServices();
    mail_.onSend = nullptr;
    return mail_.sent.size() + agent_.sender().waiting() - before;
  }
  std::uint64_t propertyReads() const { return control_.propertyReads(); }

 private:
  static std::filesystem::path makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qmbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  std::filesystem::path folder_ = makeFolder();  // before agent_, which keeps its files there
  qm::fake::FakeClock clock_;
  qm::fake::FakeSystemLog systemLog_;
  qm::fake::FakeMailTransport mail_;
  qm::platform::SystemdServiceControl control_;
  statwell::agent::SettingsFile xml_;
  statwell::ServiceWatchAgent agent_{{xml_, control_, mail_, systemLog_, clock_, folder_}};
};

void BM_AgentPass(benchmark::State& state) {
  AgentUnderTest agent;
  const std::uint64_t readsBefore = agent.propertyReads();
  for (auto _ : state) agent.pass();
  state.counters["services"] = static_cast<double>(gServices.size());
  state.counters["reads_per_pass"] = static_cast<double>(agent.propertyReads() - readsBefore) /
                                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// One service after another, one connection for the pass.
void BM_PassOneByOne(benchmark::State& state) {
  qm::platform::SystemdServiceControl control;
  std::vector<int> states(gServices.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < gServices.size(); ++i)
      states[i] = qm::queryServiceState(control, "", gServices[i]);
    control.endPass();
    benchmark::DoNotOptimize(states.data());
  }
  checkAllRunning(states);
  state.counters["services"] = static_cast<double>(gServices.size());
}
BENCHMARK(BM_PassOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with all questions of the computer on the wire together.
void BM_PassAtOnce(benchmark::State& state) {
  qm::platform::SystemdServiceControl control;
  std::vector<int> states;
  for (auto _ : state) {
    states = qm::queryServiceStates(control, "", gServices);
    control.endPass();
    benchmark::DoNotOptimize(states.data());
  }
  checkAllRunning(states);
  state.counters["services"] = static_cast<double>(gServices.size());
}
BENCHMARK(BM_PassAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two ways of asking one unit at a time that were weighed against the three overlapped Get calls
// SystemdServiceControl makes: three Get calls one after another, and one GetAll (whose reply
// carries about a hundred properties).
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct ErrorOwner {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorOwner() { sd_bus_error_free(&error); }
};

std::unique_ptr<sd_bus, BusUnref> openSystemBus() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) throw std::runtime_error("no system bus");
  return std::unique_ptr<sd_bus, BusUnref>(raw);
}

std::vector<std::string> unitPaths() {
  std::vector<std::string> paths;
  for (const auto& s : gServices) {
    char* p = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", qm::unitNameFor(s).c_str(), &p) < 0)
      throw std::runtime_error("bad unit name");
    paths.emplace_back(p);
    std::free(p);
  }
  return paths;
}

void BM_PassThreeGetsInTurn(benchmark::State& state) {
  auto bus = openSystemBus();
  const auto paths = unitPaths();
  for (auto _ : state) {
    for (const auto& path : paths) {
      for (const char* property : {"LoadState", "ActiveState", "FreezerState"}) {
        ErrorOwner error;
        char* value = nullptr;
        if (sd_bus_get_property_string(bus.get(), "org.freedesktop.systemd1", path.c_str(),
                                       "org.freedesktop.systemd1.Unit", property, &error.error,
                                       &value) < 0)
          throw std::runtime_error("Get failed");
        std::free(value);
      }
    }
  }
}
BENCHMARK(BM_PassThreeGetsInTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassGetAll(benchmark::State& state) {
  auto bus = openSystemBus();
  const auto paths = unitPaths();
  for (auto _ : state) {
    for (const auto& path : paths) {
      ErrorOwner error;
      sd_bus_message* raw = nullptr;
      if (sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", path.c_str(),
                             "org.freedesktop.DBus.Properties", "GetAll", &error.error, &raw, "s",
                             "org.freedesktop.systemd1.Unit") < 0)
        throw std::runtime_error("GetAll failed");
      std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
      int found = 0;
      sd_bus_message_enter_container(reply.get(), 'a', "{sv}");
      while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(reply.get(), "s", &name);
        if (!std::strcmp(name, "LoadState") || !std::strcmp(name, "ActiveState") ||
            !std::strcmp(name, "FreezerState")) {
          const char* value = nullptr;
          sd_bus_message_read(reply.get(), "v", "s", &value);
          ++found;
        } else {
          sd_bus_message_skip(reply.get(), "v");
        }
        sd_bus_message_exit_container(reply.get());
      }
      if (found != 3) throw std::runtime_error("GetAll lacks a property");
    }
  }
}
BENCHMARK(BM_PassGetAll)->Unit(benchmark::kMillisecond)->UseRealTime();

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Stops (or starts) the first `count` services with one systemctl call.
void systemctlOn(const char* verb, long count) {
  std::string command = std::string("systemctl ") + verb;
  for (long i = 0; i < count; ++i) command += " " + qm::unitNameFor(gServices[i]);
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
}

// The pass that sees `changed` units stopped together: how many passes it takes until all their
// alerts are stored, the property calls of each, and the time until the alerts are stored.
int runChangedPass(long changed) {
  AgentUnderTest agent;
  agent.pass();
  systemctlOn("stop", changed);
  std::size_t stored = 0;
  int passes = 0;
  while (stored < static_cast<std::size_t>(changed) && passes < 10) {
    const std::uint64_t reads = agent.propertyReads();
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> handing;
    const std::size_t now = agent.passStoring(handing);
    const auto took = std::chrono::steady_clock::now() - start;
    stored += now;
    ++passes;
    const auto ms = [](auto duration) {
      return std::chrono::duration<double, std::milli>(duration).count();
    };
    std::printf(
        "changed: pass %d stored %zu alerts (%zu of %ld) in %.1f ms with %llu property "
        "calls",
        passes, now, stored, changed, ms(took),
        static_cast<unsigned long long>(agent.propertyReads() - reads));
    // A sender that delivers as it stores shows when the pass had asked and composed everything.
    if (handing) std::printf("; asked and composed after %.1f ms", ms(*handing - start));
    std::printf("\n");
  }
  systemctlOn("start", changed);
  return stored == static_cast<std::size_t>(changed) ? 0 : 1;
}

// K passes of the agent, printing the resident set size along the way.
int runRssPasses(long passes) {
  std::printf("rss: before the first pass %ld KiB\n", residentKiB());
  AgentUnderTest agent;
  for (long pass = 1; pass <= passes; ++pass) {
    agent.pass();
    if (pass == 1 || pass == 10 || pass == 100 || pass % 250 == 0 || pass == passes)
      std::printf("rss: after pass %ld %ld KiB\n", pass, residentKiB());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long units = 1000;
  long rssPasses = 0;
  long changed = 0;
  std::string prefix = "qmb-";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--units=", 0) == 0)
      units = std::strtol(arg.c_str() + 8, nullptr, 10);
    else if (arg.rfind("--prefix=", 0) == 0)
      prefix = arg.substr(9);
    else if (arg.rfind("--rss-passes=", 0) == 0)
      rssPasses = std::strtol(arg.c_str() + 13, nullptr, 10);
    else if (arg.rfind("--changed=", 0) == 0)
      changed = std::strtol(arg.c_str() + 10, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  for (long i = 0; i < units; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04ld", prefix.c_str(), i);
    gServices.emplace_back(name);
  }
  if (rssPasses > 0) return runRssPasses(rssPasses);
  if (changed > 0) return runChangedPass(std::min(changed, units));
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
