/*
 * Tests for the ICMP echo probe and its three methods: datagram socket, raw socket and an external
 * ping tool. Method-specific tests build a probe with one method and skip when this machine lacks
 * it. Tests that need a controlled network fork a child into its own network namespace, and tests
 * that need an unprivileged user fork a child that becomes nobody. Children report through exit
 * codes, with kSkip meaning the setup failed, so gtest assertions run only in the parent. The
 * tests expect status 0 after a reply, 1 after a timeout and 2 after a failed name lookup.
 */
#include "console/IcmpProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace qm::console {
namespace {

using Method = IcmpProbe::Method;
using std::chrono::milliseconds;

constexpr int kSkip = 77;

// The probe with only `method`, or nullopt when this machine does not offer it.
std::optional<IcmpProbe> probeWith(Method method) {
  try {
    // The options list only the requested method plus the tool name, so construction throws
    // IcmpUnavailable when that one method cannot be used.
    return IcmpProbe(IcmpProbe::Options{{method}, "ping"});
  } catch (const IcmpUnavailable&) {
    return std::nullopt;
  }
}

const char* nameOf(Method m) {
  switch (m) {
    case Method::DatagramSocket:
      return "DatagramSocket";
    case Method::RawSocket:
      return "RawSocket";
    case Method::PingTool:
      return "PingTool";
  }
  return "?";
}

class EachMethod : public testing::TestWithParam<Method> {};

INSTANTIATE_TEST_SUITE_P(IcmpProbe, EachMethod,
                         testing::Values(Method::DatagramSocket, Method::RawSocket,
                                         Method::PingTool),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(EachMethod, LoopbackAnswersUnderItsOfficialName) {
  auto probe = probeWith(GetParam());
  if (!probe) GTEST_SKIP() << nameOf(GetParam()) << " is not available here";
  probe->setHostName("127.0.0.1");
  std::optional<EchoReply> reply = probe->ping();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(probe->hostIp(), "127.0.0.1");
  EXPECT_EQ(probe->hostName(), "localhost");
  EXPECT_EQ(probe->status(), 0);

  // A second ping of the same host answers as well.
  EXPECT_TRUE(probe->ping());
}

bool writeProc(const char* path, const char* text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  close(fd);
  return ok;
}

// Runs `body` in a child process inside a network namespace of its own with only a loopback
// device, where datagram ICMP sockets are allowed to every group, and whose echo answers are
// switched off when `silent`; returns the child's exit code (kSkip when such a namespace cannot
// be made here).
int inOwnNetwork(bool silent, const std::function<int()>& body) {
  // Flushing before fork keeps buffered output from being written by both processes, and the child
  // ends with _exit so its copied stdio buffers are not flushed a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(kSkip);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(kSkip);
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(kSkip);
    close(s);
    if (!writeProc("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) _exit(kSkip);
    if (silent && !writeProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) _exit(kSkip);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal yields 128 plus the signal number, which is above kSkip and above
  // every code the test bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int inSilentNetwork(const std::function<int()>& body) { return inOwnNetwork(true, body); }

TEST(IcmpProbe, DatagramSocketWhereThePingGroupAllowsIt) {
  int code = inOwnNetwork(false, [] {
    IcmpProbe probe;
    // Every group may use datagram sockets in this namespace, so a default probe is expected to
    // pick them.
    if (probe.method() != Method::DatagramSocket) return 1;
    probe.setHostName("127.0.0.1");
    std::optional<EchoReply> reply = probe.ping();
    if (!reply || reply->address != htonl(INADDR_LOOPBACK)) return 2;
    return 0;
  });
  if (code == kSkip) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(code, 0);
}

TEST_P(EachMethod, NoReplyWithinTheTimeOutSetsStatusOne) {
  const Method method = GetParam();
  // Echo replies are switched off in this namespace, so with a 300 ms time-out each method must
  // report no reply and status 1 and still keep the resolved address.
  int code = inSilentNetwork([method] {
    std::optional<IcmpProbe> made = probeWith(method);
    if (!made) return kSkip;
    IcmpProbe& probe = *made;
    probe.setTimeOut(milliseconds(300));
    probe.setHostName("127.0.0.1");
    if (probe.ping()) return 1;
    if (probe.status() != 1) return 2;
    if (probe.hostIp() != "127.0.0.1") return 3;
    return 0;
  });
  if (code == kSkip) GTEST_SKIP() << "no network namespace of our own, or no " << nameOf(method);
  EXPECT_EQ(code, 0);
}

// Runs `body` in a child process as the unprivileged account nobody; kSkip when we cannot become
// it (not root).
int asNobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Supplementary groups and the group id are dropped before the user id, since after setuid the
    // process could no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(kSkip);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IcmpProbe, AUserWithoutIcmpRightsStillPings) {
  int code = asNobody([] {
    try {
      IcmpProbe probe;
      // Without the ping group or CAP_NET_RAW only the ping tool is left, unless this machine's
      // ping_group_range lets everybody use datagram sockets.
      if (probe.method() == Method::RawSocket) return 1;
      probe.setHostName("127.0.0.1");
      return probe.ping() ? 0 : 2;
    } catch (const IcmpUnavailable&) {
      return 3;
    }
  });
  if (code == kSkip) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(code, 0);
}

TEST(IcmpProbe, NameResolvesToTheResolversOfficialName) {
  IcmpProbe probe;
  probe.setHostName("localhost");
  ASSERT_TRUE(probe.resolveHost());
  EXPECT_EQ(probe.hostName(), "localhost");
  EXPECT_EQ(probe.hostIp(), "127.0.0.1");
  EXPECT_EQ(probe.address(), htonl(INADDR_LOOPBACK));
}

TEST(IcmpProbe, SettingTheAddressGivesItsDottedForm) {
  IcmpProbe probe;
  probe.setAddress(htonl(INADDR_LOOPBACK));
  // A bare address has no name of its own, so hostName shows the dotted form. Setting a new name
  // clears the address and the dotted text until it is resolved again.
  EXPECT_EQ(probe.hostName(), "127.0.0.1");
  EXPECT_EQ(probe.hostIp(), "127.0.0.1");
  probe.setHostName("somewhere");
  EXPECT_EQ(probe.hostIp(), "");
  EXPECT_EQ(probe.address(), IcmpProbe::kNoAddress);
}

TEST(IcmpProbe, EmptyHostDoesNotResolve) {
  IcmpProbe probe;
  probe.setHostName("");
  EXPECT_FALSE(probe.ping());
  EXPECT_EQ(probe.status(), 2);
}

TEST(IcmpProbe, UnknownNameAndNumberWithoutReverseName) {
  // The namespace has no outside network, so the reserved .invalid name fails with status 2, and
  // the private address gets no reverse name, which gives the fixed "Name unavailable" text.
  int code = inSilentNetwork([] {
    IcmpProbe probe;
    probe.setTimeOut(milliseconds(200));
    probe.setHostName("no-such-host.invalid");
    if (probe.ping()) return 1;
    if (probe.status() != 2) return 2;
    if (probe.address() != IcmpProbe::kNoAddress) return 3;

    // A number without a reverse name resolves all the same.
    probe.setHostName("10.255.255.1");
    if (!probe.resolveHost()) return 4;
    if (probe.hostName() != "Name unavailable") return 5;
    if (probe.hostIp() != "10.255.255.1") return 6;
    return 0;
  });
  if (code == kSkip) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(code, 0);
}

// A later success does not reset the status: the 2 left by the empty host name remains after the
// reply.
TEST(IcmpProbe, AReplyAfterAFailureKeepsTheFailuresStatus) {
  IcmpProbe probe;
  probe.setHostName("");
  probe.ping();
  probe.setHostName("127.0.0.1");
  EXPECT_TRUE(probe.ping());
  EXPECT_EQ(probe.status(), 2);
}

TEST(IcmpProbe, NoMethodAtAllIsTheStartUpError) {
  try {
    IcmpProbe probe(IcmpProbe::Options{{Method::PingTool}, "/nonexistent/ping"});
    FAIL() << "a probe without any method was made";
  } catch (const IcmpUnavailable& e) {
    // When the only method cannot be used, construction fails with this exact message text.
    EXPECT_STREQ(e.what(), "ICMPCreateFile failure: INVALID_HANDLE_VALUE");
  }
}

}  // namespace
}  // namespace qm::console
