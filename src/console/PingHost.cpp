#include "console/PingHost.h"

#include <exception>
#include <sstream>

#include "platform/linux/SecureShell.h"
#include "platform/linux/Spawn.h"

namespace qm::console {
namespace {

// ssh -G prints a few kilobytes; more than this is not its configuration.
constexpr std::size_t kMaxConfigOutput = 256 * 1024;

std::string withoutUser(const std::string& address) {
  const std::size_t at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

}  // namespace

std::string hostToPing(const std::string& address, const std::vector<std::string>& sshProgram,
                       std::chrono::milliseconds bound) {
  // Refuses what ssh could read as an option; the "\\" of a Windows-style name is dropped.
  const std::string checked = platform::remoteHost(address);
  const std::string fallback = withoutUser(checked);
  std::vector<std::string> argv = sshProgram;
  argv.insert(argv.end(), {"-G", "--", checked});
  platform::CaptureResult result;
  try {
    result = platform::spawnAndCapture(argv, bound, kMaxConfigOutput);
  } catch (const std::exception&) {
    return fallback;  // no ssh on this machine
  }
  if (!result.exitCode || *result.exitCode != 0) return fallback;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("hostname ")) continue;
    std::string host = line.substr(9);
    // Only a name that could itself have been typed as an address is pinged.
    try {
      platform::remoteHost(host);
    } catch (const platform::RemoteAddressError&) {
      return fallback;
    }
    return host.find('@') == std::string::npos ? host : fallback;
  }
  return fallback;
}

}  // namespace qm::console
