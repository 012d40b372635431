/*
 * Tests the Linux SSH helpers. remoteHost turns a computer address into the host argument for ssh,
 * or throws RemoteAddressError. sshCommand builds the full ssh argument vector around that host.
 * shellQuoted wraps a word so the remote shell reads it back unchanged. sshFailureText turns ssh's
 * error output into a message that names the computer. Each function is tested on its own; the
 * only link checked here is that sshCommand refuses the same addresses that remoteHost refuses.
 */
#include "platform/linux/SecureShell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qm::platform {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds either the host that remoteHost should return or the tail its error text should end with.
// The loop only learns which applies by whether the call throws.
struct AddressCase {
  std::string address;
  std::string hostOrError;  // the host, or the end of the error text
};

TEST(SecureShellTest, OnlyPlainHostNamesReachSsh) {
  // A leading pair of backslashes is stripped before checking, so "\\\\db01" gives db01 and the
  // pair alone counts as empty.
  const AddressCase cases[] = {
      {"db01", "db01"},
      {"root@db01.example.test", "root@db01.example.test"},
      {"\\\\db01", "db01"},
      {"10.231.0.1", "10.231.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      // ssh would read these as options, or split or mangle them
      {"-oProxyCommand=touch /tmp/x", "it must not begin with \"-\""},
      {"\\\\-oProxyCommand=x", "it must not begin with \"-\""},
      {"db01 -oProxyCommand=x", "it must not hold blanks or control characters"},
      {"db01\t", "it must not hold blanks or control characters"},
      {"db01\nx", "it must not hold blanks or control characters"},
      {std::string("db\0x", 4), "it must not hold blanks or control characters"},
      {"db\x7f", "it must not hold blanks or control characters"},
      {"db01;touch", "it holds characters that a host name cannot have"},
      {"db01$(id)", "it holds characters that a host name cannot have"},
      {"db01|x", "it holds characters that a host name cannot have"},
      {"db01/x", "it holds characters that a host name cannot have"},
      {"db%h01", "it holds characters that a host name cannot have"},
      {"a@b@c", "it holds characters that a host name cannot have"},
      {"@db01", "it holds characters that a host name cannot have"},
      {"root@", "it holds characters that a host name cannot have"},
      {"[::1]", "it holds characters that a host name cannot have"},
      {"", "it is empty"},
      {"\\\\", "it is empty"},
  };
  // A call that returns is compared with the whole field, so an error case that does not throw
  // still fails, because no host equals its error text.
  for (const AddressCase& c : cases) {
    try {
      EXPECT_EQ(remoteHost(c.address), c.hostOrError) << c.address;
    } catch (const RemoteAddressError& error) {
      EXPECT_THAT(error.what(), ::testing::EndsWith(c.hostOrError)) << c.address;
      EXPECT_THAT(error.what(), ::testing::StartsWith("Invalid computer address \""));
      // The message quotes the address, so it is searched for newline, tab, DEL and NUL. The
      // length 4 is needed because a string built from a C literal would stop at the embedded NUL.
      EXPECT_EQ(std::string(error.what()).find_first_of(std::string("\n\t\x7f\0", 4)),
                std::string::npos)
          << "control characters are not echoed";
    }
  }
}

TEST(SecureShellTest, TheCommandNeverPromptsAndSharesConnections) {
  SshSettings settings;
  settings.controlFolder = "/run/Statwell";
  const std::vector<std::string> argv = sshCommand(settings, "root@db01", {"systemd-stdio-bridge"});
  EXPECT_EQ(argv.front(), "ssh");
  for (const char* option :
       {"-oBatchMode=yes", "-oStrictHostKeyChecking=yes", "-oUpdateHostKeys=no",
        "-oConnectTimeout=10", "-oServerAliveInterval=5", "-oServerAliveCountMax=2",
        "-oControlMaster=auto", "-oControlPath=/run/Statwell/%C", "-oControlPersist=600", "-T"})
    EXPECT_THAT(argv, Contains(std::string(option)));
  // The host comes after "--", so nothing after it can be taken for an option.
  ASSERT_GE(argv.size(), 3u);
  // The last three arguments are "--", the host and the remote command. The command word arrives
  // already in single quotes, because ssh joins the words into one line for the remote shell.
  EXPECT_THAT(std::vector<std::string>(argv.end() - 3, argv.end()),
              ElementsAre("--", "root@db01", "'systemd-stdio-bridge'"));

  // An empty control folder turns connection sharing off and gives ControlPath=none instead of a
  // path ending in %C.
  settings.controlFolder.clear();
  const auto unshared = sshCommand(settings, "db01", {"true"});
  EXPECT_THAT(unshared, Contains(std::string("-oControlPath=none")));
  // sshCommand checks the host by the same rules as remoteHost, so an address that looks like an
  // option throws instead of reaching ssh.
  EXPECT_THROW(sshCommand(settings, "-oProxyCommand=x", {"true"}), RemoteAddressError);
}

// What the other side's shell makes of a quoted word: run it through a real sh here.
TEST(SecureShellTest, QuotedWordsReachTheOtherSideUnchanged) {
  for (const std::string word : {"plain", "a b", "it's", "$(touch x)", "`x`", "a;b|c&d", "''", "\\",
                                 "\"", "", "MESSAGE=x\ny"}) {
    // printf %s prints its argument without a trailing newline and without reading backslashes, so
    // the output must equal the word byte for byte, including the empty word and the embedded
    // newline.
    const std::string command = "printf %s " + shellQuoted(word);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    // A zero status from pclose means sh ran the line without error, so a quoting that breaks the
    // command line fails here even if some output came back.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, word);
  }
}

// Known ssh messages are replaced by fixed explanations. Any other output follows "Cannot reach
// ... over SSH: " with its trailing CR LF removed, and empty output leaves the prefix alone, with
// no colon.
TEST(SecureShellTest, FailureTextsNameTheComputer) {
  EXPECT_EQ(sshFailureText("db01",
                           "No ED25519 host key is known for db01 and you have requested "
                           "strict checking.\r\nHost key verification failed.\r\n"),
            "The host key of \"db01\" is not known or has changed: add the right key to the known "
            "hosts of the account the program runs as");
  EXPECT_EQ(sshFailureText("db01", "root@db01: Permission denied (publickey).\r\n"),
            "\"db01\" refused the login of the account the program runs as");
  EXPECT_EQ(
      sshFailureText("db01", "ssh: connect to host db01 port 22: Connection refused\r\n"),
      "Cannot reach \"db01\" over SSH: ssh: connect to host db01 port 22: Connection refused");
  EXPECT_EQ(sshFailureText("db01", ""), "Cannot reach \"db01\" over SSH");
  // The escape byte is replaced by '?', so terminal control sequences in ssh's output are not
  // copied into the message.
  EXPECT_THAT(sshFailureText("db01", "a\x1b[31mb\n"), HasSubstr("a?[31mb"));
}

}  // namespace
}  // namespace qm::platform
