// The text of an agent's unit file; that systemd reads it as meant is tested against a real
// systemd in tests/integration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "platform/linux/SystemdServiceRegistry.h"

namespace qm::platform {
namespace {

const ServiceDefinition kWatch{"Statwell", "Quorvex Monitor - Statwell"};

bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(AgentUnitFile, StartsTheExecutableAsSystemdReadsIt) {
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"/opt/quorvex/StatwellAgent", {"ExecStart=:\"/opt/quorvex/StatwellAgent\""}},
      {"/opt/a b/StatwellAgent", {"ExecStart=:\"/opt/a b/StatwellAgent\""}},
      {"/opt/a$b/StatwellAgent", {"ExecStart=:\"/opt/a$b/StatwellAgent\""}},
      {"/opt/100%/StatwellAgent", {"ExecStart=:\"/opt/100%%/StatwellAgent\""}},
      // systemd refuses quotes and backslashes in a program path: started from its folder.
      {"/opt/say \"hi\"/StatwellAgent",
       {"WorkingDirectory=/opt/say \"hi\"", "ExecStart=:/usr/bin/env \"./StatwellAgent\""}},
      {"/opt/a\\b%/StatwellAgent",
       {"WorkingDirectory=/opt/a\\b%%", "ExecStart=:/usr/bin/env \"./StatwellAgent\""}},
      {"/opt/it's/Agent\"1",
       {"WorkingDirectory=/opt/it's", "ExecStart=:/usr/bin/env \"./Agent\\\"1\""}},
  };
  for (const auto& [path, lines] : cases) {
    const std::string text = agentUnitFile(kWatch, path);
    for (const auto& line : lines) EXPECT_TRUE(hasLine(text, line)) << path << "\n" << text;
  }
}

TEST(AgentUnitFile, RefusesWhatAUnitFileCannotCarry) {
  for (const std::string path : {"/opt/a\nb/StatwellAgent", "/opt/a\tb/StatwellAgent",
                                 "/opt/\"x\" /StatwellAgent", "/opt/\"x\"/Statwell=Agent"})
    EXPECT_THROW(agentUnitFile(kWatch, path), std::invalid_argument) << path;
  EXPECT_THROW(agentUnitFile({"Statwell", "Quorvex\nMonitor"}, "/opt/q/StatwellAgent"),
               std::invalid_argument);
}

TEST(AgentUnitFile, ConfinesTheAgentToWhatItNeeds) {
  struct Case {
    std::string what;
    ServiceDefinition service;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"service watch",
       kWatch,
       {"CapabilityBoundingSet=CAP_DAC_OVERRIDE"},
       {"SupplementaryGroups=systemd-journal", "SystemCallFilter=@chown"}},
      {"event watch",
       {"Logwell", "Quorvex Monitor - Logwell", true, true},
       {"SupplementaryGroups=systemd-journal", "SystemCallFilter=@chown",
        "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER"},
       {"CapabilityBoundingSet=CAP_DAC_OVERRIDE"}},
  };
  for (const auto& [what, service, present, absent] : cases) {
    const std::string text = agentUnitFile(service, "/opt/q r/Agent");
    for (const std::string line :
         {"ProtectSystem=strict", "ReadWritePaths=\"/opt/q r\"", "NoNewPrivileges=yes",
          "PrivateTmp=yes", "PrivateDevices=yes", "ProtectKernelTunables=yes",
          "ProtectKernelModules=yes", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
          "SystemCallFilter=@system-service", "TimeoutStopSec=15s", "RuntimeDirectoryMode=0700",
          "ExecReload=/bin/kill -HUP $MAINPID"})
      EXPECT_TRUE(hasLine(text, line)) << what << ": " << line;
    EXPECT_TRUE(hasLine(text, "RuntimeDirectory=" + service.name)) << what;
    for (const auto& line : present) EXPECT_TRUE(hasLine(text, line)) << what << ": " << line;
    for (const auto& line : absent) EXPECT_FALSE(hasLine(text, line)) << what << ": " << line;
  }
}

// A systemctl of the test's own, first on PATH, so that no test ever asks this machine's systemd.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::string& script) {
    const auto program = folder_ / "systemctl";
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    chmod(program.c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (folder_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeSystemctl() { setenv("PATH", oldPath_.c_str(), 1); }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

 private:
  ScratchFolder folder_;
  std::string oldPath_;
};

// A unit that systemd never took must not stay behind to be found by a later daemon-reload.
TEST(AgentInstall, AFailedInstallLeavesNoUnitBehind) {
  struct Case {
    const char* name;
    const char* systemctl;
    const char* error;
  };
  const Case cases[] = {
      {"NoSystemd", "echo 'Failed to connect to bus: Host is down' >&2; exit 1",
       "Failed to connect to bus: Host is down"},
      {"EnableFails",
       "[ \"$1\" = daemon-reload ] && exit 0; echo 'Failed to enable unit' >&2; exit 1",
       "Failed to enable unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder units;
    FakeSystemctl systemctl(c.systemctl);
    SystemdServiceRegistry registry(units.path());
    try {
      registry.install(kWatch, "/opt/quorvex/StatwellAgent");
      ADD_FAILURE() << "the install succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(units / "Statwell.service"));
  }
}

TEST(AgentInstall, AnInstallOverAnEarlierUnitKeepsTheUnitWhenSystemdFails) {
  ScratchFolder units;
  std::ofstream(units / "Statwell.service") << "[Unit]\n";
  FakeSystemctl systemctl("exit 1");
  SystemdServiceRegistry registry(units.path());
  EXPECT_THROW(registry.install(kWatch, "/opt/quorvex/StatwellAgent"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(units / "Statwell.service"));
}

}  // namespace
}  // namespace qm::platform
