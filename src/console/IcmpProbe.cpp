/*
 * Finds a computer's IPv4 address and name and checks whether it answers an ICMP echo. The
 * constructor tries the requested methods in order and keeps the first that works: an ICMP
 * datagram socket, a raw ICMP socket, or a ping program found on PATH. The setters only store the
 * host and mark it for resolving, and resolveHost does the lookup when it is next asked. ping
 * resolves first, then sends one echo by the kept method and waits at most timeOut_ for the
 * matching reply. The socket path builds, checksums and filters packets itself, while the tool
 * path reads only the program's exit code.
 */
#include "console/IcmpProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/linux/CHandle.h"
#include "platform/linux/Spawn.h"

namespace qm::console {
namespace {

// Payload length after the ICMP header. The socket path fills this many bytes, and the tool path
// passes the same count with -s, so both methods send requests of equal size.
constexpr std::size_t kDataSize = 56;
constexpr std::uint8_t kDataByte = 0xAA;
// Set as IP_TTL on a socket, and passed with -t to the tool.
constexpr int kTimeToLive = 64;

using Clock = std::chrono::steady_clock;

std::string dotted(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &a, text.data(), text.size());
  return text.data();
}

// Sums 16-bit big-endian words, padding an odd last byte with a zero low byte. Carries are folded
// back in until 16 bits remain, and the result is complemented. Example: bytes 08 00 00 01 sum to
// 0x0801, whose complement is 0xF7FE. The result is in host order, so echoOnSocket stores it with
// htons.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Whether `name` is an executable file, given as a path or found on PATH.
bool findExecutable(const std::string& name) {
  // A name containing a slash is checked as given and is never searched on PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // With PATH unset, only /usr/bin and /bin are searched.
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    // An empty entry is the current folder. (Assigning "." to an emptied string made GCC 12 at
    // -O3 warn falsely, -Wrestrict.)
    const std::string_view dir = colon == 0 || rest.empty() ? "." : rest.substr(0, colon);
    // Example: PATH "/usr/bin::/opt" checks /usr/bin/ping, then ./ping, then /opt/ping. A trailing
    // colon likewise ends the search with ./ping.
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

IcmpProbe::IcmpProbe() : IcmpProbe(Options{}) {}

IcmpProbe::IcmpProbe(Options options) : pingTool_(std::move(options.pingTool)) {
  // Only the low 16 bits of the process id fit in the echo identifier; the raw path matches
  // replies on it.
  identifier_ = static_cast<std::uint16_t>(getpid());
  bool found = false;
  // Methods are tried in the given order. An empty list, or one in which nothing works, reaches
  // the throw below.
  for (Method m : options.methods) {
    if (m == Method::PingTool) {
      found = findExecutable(pingTool_);
    } else {
      const int type = m == Method::DatagramSocket ? SOCK_DGRAM : SOCK_RAW;
      // Each socket attempt replaces socket_; a socket that cannot be opened just moves on to the
      // next method.
      socket_ = platform::UniqueFd(socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP));
      found = static_cast<bool>(socket_);
      if (found) {
        int ttl = kTimeToLive;
        // A failed setsockopt is ignored, and the socket keeps the system's default TTL.
        setsockopt(socket_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      }
    }
    if (found) {
      method_ = m;
      break;
    }
  }
  if (!found) throw IcmpUnavailable("ICMPCreateFile failure: INVALID_HANDLE_VALUE");
}

void IcmpProbe::setHostName(const std::string& name) {
  hostName_ = name;
  hostIp_.clear();
  address_ = kNoAddress;
  needsResolve_ = true;
}

// The dotted name sends resolveHost down its numeric branch, which swaps the name for the reverse
// lookup's result.
void IcmpProbe::setAddress(std::uint32_t address) {
  address_ = address;
  hostName_ = dotted(address);
  hostIp_ = hostName_;
  needsResolve_ = true;
}

bool IcmpProbe::resolveHost() {
  // The default kNoAddress passes this test, but with an empty name it fails at the empty-name
  // check below.
  if (hostName_.empty() && address_ == 0) return false;
  // A successful resolve is reused until a setter clears it, unless alwaysResolve_ forces a lookup
  // on every ping. A failed resolve keeps needsResolve_ set, so the next call tries again.
  if (!alwaysResolve_ && !needsResolve_) return true;
  in_addr number{};
  // Text that inet_aton accepts as a number is used directly, and only its name is looked up in
  // reverse. NI_NAMEREQD makes getnameinfo fail rather than return the number as the name.
  if (!hostName_.empty() && inet_aton(hostName_.c_str(), &number) != 0) {
    address_ = number.s_addr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = number;
    std::array<char, NI_MAXHOST> name{};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name.data(), name.size(), nullptr,
                    0, NI_NAMEREQD) == 0)
      hostName_ = name.data();
    else
      hostName_ = "Name unavailable";
    hostIp_ = dotted(address_);
    needsResolve_ = false;
    return true;
  }
  if (hostName_.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  // Only the first result is used. SOCK_RAW in the hints keeps getaddrinfo from listing each
  // address once per socket type.
  if (getaddrinfo(hostName_.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
    address_ = kNoAddress;
    return false;
  }
  // Frees the result list on every return from here on.
  platform::CHandle<addrinfo, freeaddrinfo> info(raw);
  address_ = reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_addr.s_addr;
  // Without a canonical name, the name as typed stays.
  if (info->ai_canonname != nullptr) hostName_ = info->ai_canonname;
  hostIp_ = dotted(address_);
  needsResolve_ = false;
  return true;
}

std::optional<EchoReply> IcmpProbe::ping() {
  if (!resolveHost()) {
    status_ = 2;
    return std::nullopt;
  }
  std::optional<EchoReply> reply =
      method_ == Method::PingTool ? echoWithPingTool() : echoOnSocket(method_ == Method::RawSocket);
  if (!reply) status_ = 1;
  return reply;
}

std::optional<EchoReply> IcmpProbe::echoOnSocket(bool raw) {
  // The 16-bit counter wraps from 65535 to 0. A fresh value on each call keeps a late reply to an
  // earlier ping from being taken for this one.
  const std::uint16_t sequence = ++sequence_;
  std::array<std::uint8_t, sizeof(icmphdr) + kDataSize> request{};
  auto* header = reinterpret_cast<icmphdr*>(request.data());
  header->type = ICMP_ECHO;
  header->code = 0;
  header->un.echo.id = htons(identifier_);  // a datagram socket puts its own port here
  header->un.echo.sequence = htons(sequence);
  std::memset(request.data() + sizeof(icmphdr), kDataByte, kDataSize);
  // Covers both header and payload while the checksum field is still zero from the
  // value-initialized array.
  const std::uint16_t sum = checksum(request.data(), request.size());
  header->checksum = htons(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address_;
  // The round trip is timed from before sendto until a matching reply is read, so it includes time
  // spent skipping unrelated packets.
  const Clock::time_point start = Clock::now();
  if (sendto(socket_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to) < 0)
    return std::nullopt;

  // One deadline covers the whole wait, and each pass polls only for the time left. Unrelated
  // packets therefore cannot stretch the wait beyond timeOut_.
  const Clock::time_point end = start + timeOut_;
  std::array<std::uint8_t, 1500> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The cast truncates, so less than one whole millisecond left counts as timed out. A zero
    // time-out still sends, but returns no reply.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{socket_.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // A signal during poll restarts it with the time that remains.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    std::size_t offset = 0;
    if (raw) {
      // A raw socket hands over the IP header too, and every ICMP message of the machine.
      if (static_cast<std::size_t>(got) < sizeof(iphdr)) continue;
      // ihl counts 32-bit words; a value of 5 gives a 20-byte offset.
      offset = static_cast<std::size_t>(reinterpret_cast<iphdr*>(buffer.data())->ihl) * 4;
    }
    if (static_cast<std::size_t>(got) < offset + sizeof(icmphdr)) continue;
    const auto* answer = reinterpret_cast<const icmphdr*>(buffer.data() + offset);
    if (answer->type != ICMP_ECHOREPLY || ntohs(answer->un.echo.sequence) != sequence) continue;
    // A datagram socket has rewritten the identifier, so only raw replies are checked against it.
    if (raw && ntohs(answer->un.echo.id) != identifier_) continue;
    // A matching reply from any other host is skipped.
    if (from.sin_addr.s_addr != address_) continue;
    return EchoReply{from.sin_addr.s_addr,
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }
}

std::optional<EchoReply> IcmpProbe::echoWithPingTool() {
  // ping waits whole seconds: round the time-out up, and let -w end it for sure.
  const long long seconds = std::max<long long>(1, (timeOut_.count() + 999) / 1000);
  const std::string wait = std::to_string(seconds);
  const Clock::time_point start = Clock::now();
  std::optional<int> code;
  try {
    // The dotted hostIp_ goes after --, so ping neither resolves the name again nor reads the
    // address as an option. The process is given two seconds beyond the time-out to end.
    code = platform::spawnAndWaitLeavingRunning(
        {pingTool_, "-n", "-q", "-c", "1", "-s", std::to_string(kDataSize), "-t",
         std::to_string(kTimeToLive), "-W", wait, "-w", wait, "--", hostIp_},
        timeOut_ + std::chrono::seconds(2), {}, true);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A missing exit code, or a nonzero one, counts as no reply, just like a process that could not
  // be started.
  if (!code || *code != 0) return std::nullopt;
  // The address is the resolved one, not read from the tool, and the round trip includes starting
  // the process.
  return EchoReply{address_,
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

}  // namespace qm::console
