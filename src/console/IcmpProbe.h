#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/UniqueFd.h"

namespace qm::console {

// No way to send an echo request exists on this system; what() is the text of the box titled
// "ICMP ERROR" with which the console ends.
class IcmpUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One echo reply.
struct EchoReply {
  std::uint32_t address;  // the replying IPv4 address, network byte order
  std::chrono::milliseconds roundTrip;
};

// Resolves a computer address to its IPv4 number and official host name, and asks whether the
// computer answers an ICMP echo request. The echo goes out on an ICMP datagram socket (allowed
// for the groups of net.ipv4.ping_group_range), else on a raw ICMP socket (CAP_NET_RAW), else
// through the system's ping tool, which carries its own right to send echoes; the first of these
// that works when the probe is created is kept for its life.
class IcmpProbe {
 public:
  enum class Method { DatagramSocket, RawSocket, PingTool };

  static constexpr std::uint32_t kNoAddress = 0xFFFFFFFF;

  struct Options {
    std::vector<Method> methods{Method::DatagramSocket, Method::RawSocket, Method::PingTool};
    std::string pingTool = "ping";  // a name found on PATH, or a path
  };

  // Throws IcmpUnavailable when none of the methods works here.
  IcmpProbe();
  explicit IcmpProbe(Options options);

  Method method() const { return method_; }

  // Stores the text and forgets the earlier resolve.
  void setHostName(const std::string& name);
  // Stores the number (network byte order); the host name and IP text become its dotted form.
  void setAddress(std::uint32_t address);

  const std::string& hostName() const { return hostName_; }
  const std::string& hostIp() const { return hostIp_; }
  std::uint32_t address() const { return address_; }

  std::chrono::milliseconds timeOut() const { return timeOut_; }
  void setTimeOut(std::chrono::milliseconds timeOut) { timeOut_ = timeOut; }

  // 1: the last ping got no reply; 2: the last ping could not resolve the host; a ping that got a
  // reply leaves it unchanged.
  int status() const { return status_; }

  bool alwaysResolve() const { return alwaysResolve_; }
  void setAlwaysResolve(bool always) { alwaysResolve_ = always; }

  // True when address(), hostName() and hostIp() describe a known host. A dotted number without
  // a reverse name gets the host name "Name unavailable".
  bool resolveHost();

  // The reply, when one arrived within timeOut().
  std::optional<EchoReply> ping();

 private:
  std::optional<EchoReply> echoOnSocket(bool raw);
  std::optional<EchoReply> echoWithPingTool();

  Method method_ = Method::DatagramSocket;
  platform::UniqueFd socket_;
  std::string pingTool_;
  std::uint16_t identifier_ = 0;
  std::uint16_t sequence_ = 0;

  std::uint32_t address_ = kNoAddress;
  std::string hostName_;
  std::string hostIp_;
  std::chrono::milliseconds timeOut_{3000};
  int status_ = 0;
  bool alwaysResolve_ = false;
  bool needsResolve_ = true;
};

}  // namespace qm::console
