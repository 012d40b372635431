/*
 * Opens a D-Bus connection to another computer's system bus by running systemd-stdio-bridge over
 * SSH. A plain "true" login runs first, bounded by the connect time plus the keep-alive allowance,
 * so a refused or silent host fails with an SSH message. Only then is the bridge started as the
 * bus's transport. Each failure sets `error` and returns nullptr.
 */
#include "platform/linux/RemoteBus.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/Spawn.h"

namespace qm::platform {

BusHandle openRemoteSystemBus(const SshSettings& ssh, const std::string& computer,
                              std::chrono::microseconds callTimeout, std::string& error) {
  std::vector<std::string> login;
  std::vector<std::string> bridge;
  try {
    login = sshCommand(ssh, computer, {"true"});
    bridge = sshCommand(ssh, computer, {"systemd-stdio-bridge"});
  } catch (const RemoteAddressError& refused) {
    error = refused.what();
    return nullptr;
  }
  // Worst case for the test login: with a 10 s connect timeout and keep-alives every 15 s allowed
  // to fail 3 times, 10 + 45 = 55 s.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      ssh.connectTimeout + ssh.aliveInterval * ssh.aliveCountMax);
  const SpawnResult tried = spawnAndWait(login, bound);
  if (tried.exitCode != 0) {
    error = tried.exitCode ? sshFailureText(computer, tried.errorOutput)
                           : "No answer from \"" + computer + "\" over SSH in time";
    return nullptr;
  }
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusHandle bus(raw);
  std::vector<char*> argv;
  // argv points into `bridge`'s strings and ends with the null pointer that exec expects; the
  // first word is the program to run.
  for (std::string& word : bridge) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (r >= 0) r = sd_bus_set_exec(bus.get(), bridge.front().c_str(), argv.data());
  // Client mode makes the connection greet the remote bus as a client before calls are sent.
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
  if (r >= 0)
    r = sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(callTimeout.count()));
  if (r >= 0) r = sd_bus_start(bus.get());
  // sd-bus calls return a negative errno, hence strerror(-r); the chain stops at the first failing
  // step.
  if (r < 0) {
    error = "cannot start the bus bridge on \"" + computer + "\": " + std::strerror(-r);
    return nullptr;
  }
  return bus;
}

}  // namespace qm::platform
