// The unit file an agent installs, run by a real systemd in the sandbox: a stand-in agent (a
// shell script) tries what the agents do and what they must not, under each kind of unit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "SandboxCommands.h"
#include "platform/linux/SystemdServiceRegistry.h"

namespace qm::platform {
namespace {

using qm::test::inSandbox;
using qm::test::inSandboxPath;
using qm::test::readSandboxFile;
using qm::test::writeSandboxFile;

constexpr char kFolder[] = "/opt/qmit agent";
constexpr char kNobody[] = "65534";

// Each step leaves its exit code in a file of the folder (the only place it may write).
constexpr char kStandIn[] = R"sh(#!/bin/sh
cd "$(dirname "$0")" || exit 1
journalctl -q -o cat SYSLOG_IDENTIFIER=qmit-mark >journal.txt 2>&1
echo $? >journal.rc
# The consoles' way of saving, which the event watch shares: a new file, then a rename.
cp settings.xml settings.new && chown --reference=settings.xml settings.new &&
  chmod --reference=settings.xml settings.new && mv settings.new settings.xml
echo $? >replace.rc
touch /etc/qmit-escaped 2>/dev/null
echo $? >outside.rc
exec systemd-notify --ready
)sh";

struct AgentUnitSystemd : ::testing::Test {
  static void SetUpTestSuite() {
    ASSERT_EQ(inSandbox({"systemd-cat", "-t", "qmit-mark", "echo", "the mark"}), 0);
    // journald takes the line in on its own time.
    ASSERT_EQ(inSandbox({"sh", "-c",
                         "for i in $(seq 500); do journalctl -q -o cat SYSLOG_IDENTIFIER=qmit-mark "
                         "| grep -q mark && exit 0; sleep 0.01; done; exit 1"}),
              0);
  }

  void install(const ServiceDefinition& service) {
    const std::string folder = kFolder;
    writeSandboxFile(folder + "/agent", kStandIn);
    ASSERT_EQ(inSandbox({"chmod", "755", folder + "/agent"}), 0);
    writeSandboxFile(folder + "/settings.xml", "<detect/>\n");
    ASSERT_EQ(inSandbox({"chown", std::string(kNobody) + ":" + kNobody, folder + "/settings.xml"}),
              0);
    for (const char* result : {"journal.txt", "journal.rc", "replace.rc", "outside.rc"})
      std::filesystem::remove(inSandboxPath(folder + "/" + result));
    writeSandboxFile("/etc/systemd/system/" + service.name + ".service",
                     agentUnitFile(service, folder + "/agent"));
    ASSERT_EQ(inSandbox({"systemctl", "daemon-reload"}), 0);
  }

  // Starts the unit; the stand-in has done everything when the start returns.
  void run(const std::string& name) {
    inSandbox({"systemctl", "start", name + ".service"});
    inSandbox({"systemctl", "stop", name + ".service"});
  }

  static std::string result(const char* file) {
    return readSandboxFile(std::string(kFolder) + "/" + file);
  }
};

TEST_F(AgentUnitSystemd, EachAgentMayDoWhatItNeedsAndNoMore) {
  struct Case {
    std::string what;
    ServiceDefinition service;
    std::string replaced;  // exit code of the replacement that keeps the owner
  };
  const std::vector<Case> cases = {
      {"service watch", {"QmitWatch", "Qmit service watch"}, "1\n"},
      {"event watch", {"QmitEvents", "Qmit event watch", true, true}, "0\n"},
  };
  for (const auto& [what, service, replaced] : cases) {
    SCOPED_TRACE(what);
    install(service);
    run(service.name);
    EXPECT_EQ(result("journal.rc"), "0\n");
    EXPECT_EQ(result("journal.txt"), "the mark\n");
    EXPECT_EQ(result("replace.rc"), replaced);
    struct stat settings {};
    ASSERT_EQ(stat(inSandboxPath(std::string(kFolder) + "/settings.xml").c_str(), &settings), 0);
    EXPECT_EQ(settings.st_uid, 65534u) << "the console's file keeps its owner";
    EXPECT_EQ(result("outside.rc"), "1\n") << "nothing outside its folder is writable";
    EXPECT_FALSE(std::filesystem::exists(inSandboxPath("/etc/qmit-escaped")));
  }
}

}  // namespace
}  // namespace qm::platform
