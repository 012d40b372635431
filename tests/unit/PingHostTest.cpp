#include "console/PingHost.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ScratchFolder.h"
#include "platform/linux/SecureShell.h"

namespace {

// A scratch ssh configuration, so that the machine's own never plays a part.
class PingHostTest : public ::testing::Test {
 protected:
  PingHostTest() {
    std::ofstream(config) << "Host db01-alias\n"
                             "  HostName db01.example.org\n"
                             "  User admin\n"
                             "Host *.lan\n"
                             "  HostName %h.example.net\n"
                             "Host odd-alias\n"
                             "  HostName -oProxyCommand=x\n";
  }
  std::string resolve(const std::string& address) {
    return qm::console::hostToPing(address, {"ssh", "-F", config.string()});
  }

  ScratchFolder folder;
  std::filesystem::path config = folder / "ssh_config";
};

TEST_F(PingHostTest, HostThatSshWouldConnectTo) {
  const struct {
    const char* address;
    const char* host;
  } cases[] = {
      {"db01", "db01"},                            // no Host entry: the name itself
      {"root@db01", "db01"},                       // the user logs in; the host answers
      {"db01-alias", "db01.example.org"},          // an alias whose HostName differs
      {"root@db01-alias", "db01.example.org"},     // the same with a user of its own
      {"printer.lan", "printer.lan.example.net"},  // a pattern with the typed name in it
      {"192.0.2.7", "192.0.2.7"},                  // a number stays a number
      {"\\\\db01", "db01"},                        // a Windows-style computer name
      {"odd-alias", "odd-alias"},                  // a HostName that would be an option
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.address), c.host) << c.address;
}

TEST_F(PingHostTest, AddressesThatMustNotReachSshAreRefused) {
  // A marker that a ProxyCommand or LocalCommand reaching ssh would create.
  const std::filesystem::path marker = folder / "ran";
  for (const std::string& address :
       {"-oProxyCommand=touch " + marker.string(), std::string("-G"), std::string("db 01"),
        std::string("db01\n-oProxyCommand=x"), std::string("")})
    EXPECT_THROW(resolve(address), qm::platform::RemoteAddressError) << address;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PingHostTest, WithoutWorkingSshTheAddressAsItStands) {
  const struct {
    std::vector<std::string> ssh;
    const char* why;
  } cases[] = {
      {{(folder / "no-such-ssh").string()}, "ssh missing"},
      {{"ssh", "-F", (folder / "no-such-config").string()}, "ssh fails"},
      {{"false"}, "ssh ends with an error"},
      {{"true"}, "ssh prints nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::console::hostToPing("root@db01-alias", c.ssh), "db01-alias") << c.why;
    EXPECT_EQ(qm::console::hostToPing("db01", c.ssh), "db01") << c.why;
  }
}

TEST_F(PingHostTest, SshThatHangsIsGivenUpAtTheBound) {
  // Stands for an ssh whose configuration runs a program that never ends ("Match exec").
  const std::filesystem::path started = folder / "started";
  const std::vector<std::string> ssh = {"sh", "-c", "touch \"$0\"; exec sleep 600",
                                        started.string()};
  EXPECT_EQ(qm::console::hostToPing("root@db01", ssh, std::chrono::milliseconds(200)), "db01");
  EXPECT_TRUE(std::filesystem::exists(started));
}

}  // namespace
