// The text of an agent's unit file; that systemd reads it as meant is tested against a real
// systemd in tests/integration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "platform/linux/SystemdServiceRegistry.h"

namespace qm::platform {
namespace {

// Built from a name and a display name only, unlike the event-watch definition below, whose two
// trailing flags add journal access.
const ServiceDefinition kWatch{"Statwell", "Quorvex Monitor - Statwell"};

// Prefixing a newline lets the first line match, and the wanted line must be followed by a
// newline, so a longer line that merely starts with it does not count.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(AgentUnitFile, StartsTheExecutableAsSystemdReadsIt) {
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  // A plain path is quoted after ":", with every % doubled and $ kept as it is. A folder with a
  // quote or a backslash becomes WorkingDirectory, still with % doubled, and the program is then
  // started as "./name" through /usr/bin/env, with inner quotes escaped.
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

// The program a unit starts reads back from every form the unit file takes.
TEST(AgentUnitFile, TheProgramItStartsReadsBack) {
  // Every path, including a %% in the program name and a folder in UTF-8, must come back exactly
  // from the unit file made for it.
  for (const std::string path :
       {"/opt/quorvex/StatwellAgent", "/opt/a b/StatwellAgent", "/opt/100%/Stat%%well",
        "/opt/say \"hi\"/StatwellAgent", "/opt/a\\b%/StatwellAgent", "/opt/it's/Agent\"1",
        "/opt/caf\xc3\xa9/StatwellAgent"})
    EXPECT_EQ(agentUnitProgram(agentUnitFile(kWatch, path)), path) << path;
  // Nothing is read back from a file that has no ExecStart, a program path without ":", two
  // ExecStart lines, the env form with no WorkingDirectory, or a stray quote.
  for (const std::string text :
       {"[Unit]\n", "[Service]\nExecStart=/usr/bin/other\n",
        "[Service]\nExecStart=:\"/a\"\nExecStart=:\"/b\"\n",
        "[Service]\nExecStart=:/usr/bin/env \"./x\"\n", "[Service]\nExecStart=:\"/a\"b\"\n"})
    EXPECT_EQ(agentUnitProgram(text), std::nullopt) << text;
}

// systemd takes no unit line that is not UTF-8: such a folder is refused in plain words.
TEST(AgentUnitFile, AFolderThatIsNotUtf8IsRefusedPlainly) {
  for (const std::string path : {"/opt/caf\xe9/StatwellAgent", "/opt/\xc0\xaf/StatwellAgent",
                                 "/opt/\xed\xa0\x80/StatwellAgent", "/opt/\xf4\x90\x80\x80/A"}) {
    try {
      agentUnitFile(kWatch, path);
      ADD_FAILURE() << path << " accepted";
    } catch (const std::invalid_argument& e) {
      // Each folder holds bytes that are not valid UTF-8; the message shows the folder with every
      // byte from 0x80 up replaced by "?".
      const std::string folder = std::filesystem::path(path).parent_path().string();
      std::string shown = folder;
      for (char& c : shown)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      EXPECT_EQ(std::string(e.what()),
                "The folder " + shown +
                    " has a name that is not valid UTF-8, which systemd cannot take; move the "
                    "agent to a folder whose name is");
    }
  }
}

TEST(AgentUnitFile, RefusesWhatAUnitFileCannotCarry) {
  // Newlines, tabs and these placements of quotes in a path are refused, and so is a newline in
  // the display name.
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
    // The folder holds a space, so ReadWritePaths must quote it. Every agent gets these lines and
    // a RuntimeDirectory named after the service, and the two flags decide the group, the call
    // filter and the capabilities.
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
  // Writes the script as an executable named systemctl and puts its folder first on PATH, so it is
  // found before any other systemctl.
  explicit FakeSystemctl(const std::string& script) {
    const auto program = folder_ / "systemctl";
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    chmod(program.c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (folder_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  // Puts the earlier PATH back before the scratch folder is removed; copying is deleted so this
  // happens once for each fake.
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
  // NoSystemd fails every call, and EnableFails fails every call except daemon-reload; in both,
  // the fake's stderr text must become the exception's message.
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
    // The registry writes units into the scratch folder instead of the system's unit folder.
    SystemdServiceRegistry registry(units.path());
    try {
      registry.install(kWatch, "/opt/quorvex/StatwellAgent");
      ADD_FAILURE() << "the install succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // With no earlier unit present, a failed install must remove the file it wrote.
    EXPECT_FALSE(std::filesystem::exists(units / "Statwell.service"));
  }
}

// An agent never takes over nor removes the unit of another folder's agent: that one would switch
// settings and outbox at its next restart, or stop watching.
TEST(AgentInstall, AnotherFoldersUnitIsNeitherTakenOverNorRemoved) {
  ScratchFolder units;
  const std::string first = "/opt/first/StatwellAgent";
  const std::string unitText = agentUnitFile(kWatch, first);
  std::ofstream(units / "Statwell.service") << unitText;
  ScratchFolder log;
  // The fake appends each call's arguments to a file, so that file exists only if systemctl was
  // run at all.
  FakeSystemctl systemctl("echo \"$@\" >>" + (log / "calls").string());
  SystemdServiceRegistry registry(units.path());
  // Returns the error text, or "done" when the action throws nothing.
  const auto refused = [&](auto action) -> std::string {
    try {
      action();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "done";
  };
  EXPECT_EQ(refused([&] { registry.install(kWatch, "/srv/second/StatwellAgent"); }),
            "The unit Statwell.service starts the agent of another folder, /opt/first (this one "
            "is in /srv/second); uninstall that one first with \"/opt/first/StatwellAgent "
            "/UNINSTALL\"");
  EXPECT_EQ(refused([&] { registry.uninstall(kWatch, "/srv/second/StatwellAgent"); }),
            "The unit Statwell.service starts the agent of another folder, /opt/first (this one "
            "is in /srv/second); uninstall it from its own folder with \"/opt/first/StatwellAgent "
            "/UNINSTALL\"");
  std::ifstream kept(units / "Statwell.service");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), unitText);
  EXPECT_FALSE(std::filesystem::exists(log / "calls")) << "systemd was asked nothing";

  // Its own folder's agent installs over it again and removes it.
  EXPECT_EQ(refused([&] { registry.install(kWatch, first); }), "done");
  EXPECT_EQ(refused([&] { registry.uninstall(kWatch, first); }), "done");
  EXPECT_FALSE(std::filesystem::exists(units / "Statwell.service"));
}

TEST(AgentInstall, AnInstallOverAnEarlierUnitKeepsTheUnitWhenSystemdFails) {
  ScratchFolder units;
  std::ofstream(units / "Statwell.service") << agentUnitFile(kWatch, "/opt/quorvex/StatwellAgent");
  // Every systemctl call fails here, yet the earlier unit from the same folder stays in place,
  // unlike the case above where no earlier unit existed and the file was removed.
  FakeSystemctl systemctl("exit 1");
  SystemdServiceRegistry registry(units.path());
  EXPECT_THROW(registry.install(kWatch, "/opt/quorvex/StatwellAgent"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(units / "Statwell.service"));
}

}  // namespace
}  // namespace qm::platform
