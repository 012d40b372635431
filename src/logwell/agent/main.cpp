// LogwellAgent: the event watch's agent. "/INSTALL" and "/UNINSTALL" register it with systemd;
// without a switch it runs as the service.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <clocale>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/AgentHost.h"
#include "common/SmtpMailTransport.h"
#include "logwell/agent/EventWatchAgent.h"
#include "logwell/agent/ServiceNames.h"
#include "platform/Executable.h"
#include "platform/linux/ComputerJournalReader.h"
#include "platform/linux/JournalSystemLog.h"
#include "platform/linux/MonotonicClock.h"
#include "platform/linux/SdEventServiceLoop.h"
#include "platform/linux/SecureShell.h"
#include "platform/linux/Spawn.h"
#include "platform/linux/SystemdServiceRegistry.h"

namespace {

bool readable(int descriptor) {
  pollfd watched{descriptor, POLLIN, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

std::string hostName() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  return name.data();
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto exe = qm::platform::executablePath();
    qm::platform::JournalSystemLog systemLog;
    qm::platform::SystemdServiceRegistry registry;
    qm::platform::SdEventServiceLoop loop;
    qm::platform::MonotonicClock clock;
    // The computers reached over SSH, whose shared connections end with the agent.
    std::mutex hostsMutex;
    std::set<std::string> hosts;
    qm::platform::SshSettings ssh;
    ssh.controlFolder = qm::platform::defaultControlFolder();
    const auto hostSeen = [&](const std::string& host) {
      const std::lock_guard lock(hostsMutex);
      hosts.insert(host);
    };
    qm::SmtpMailTransport mail;
    // A stop must not wait for a server that keeps the agent waiting, nor for the rest of a check.
    mail.abandonWhenReadable(loop.stopRequestDescriptor());
    // This machine's journal directly, other computers' over SSH.
    const auto newJournalReader = [&](std::stop_token stop) {
      return std::make_unique<qm::platform::ComputerJournalReader>(ssh, std::move(stop), hostSeen);
    };
    logwell::EventWatchAgent agent({newJournalReader,
                                    mail,
                                    systemLog,
                                    clock,
                                    exe.parent_path(),
                                    exe.filename().string(),
                                    hostName(),
                                    [&loop] { return readable(loop.stopRequestDescriptor()); },
                                    {}});
    qm::platform::ServiceDefinition service{logwell::kServiceName, logwell::kServiceDisplayName};
    service.readsEventLogs = true;
    service.replacesSettingsFile = true;
    const int code = qm::runAgent(args, service, exe.string(),
                                  {systemLog, registry, loop, std::cout, std::cerr}, agent);
    // Run by hand, no cgroup ends what the agent started: it does so itself.
    qm::platform::endChildGroups();
    {
      // All at once, so that many computers do not add up to a slow stop.
      std::vector<std::jthread> ending;
      for (const std::string& host : hosts)
        ending.emplace_back([&ssh, &host] {
          qm::platform::endSharedConnection(ssh, host, std::chrono::milliseconds(500));
        });
    }
    return code;
  } catch (const std::exception& e) {
    std::cerr << "LogwellAgent: " << e.what() << "\n";
    return 1;
  }
}
