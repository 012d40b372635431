// StatwellAgent: the service watch's agent. "/INSTALL" and "/UNINSTALL" register it with systemd;
// without a switch it runs as the service.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/AgentHost.h"
#include "common/SmtpMailTransport.h"
#include "platform/Executable.h"
#include "platform/linux/JournalSystemLog.h"
#include "platform/linux/MonotonicClock.h"
#include "platform/linux/SdEventServiceLoop.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/SystemdServiceRegistry.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceWatchAgent.h"

int main(int argc, char** argv) {
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto exe = qm::platform::executablePath();
    qm::platform::JournalSystemLog systemLog;
    qm::platform::SystemdServiceRegistry registry;
    qm::platform::SdEventServiceLoop loop;
    qm::platform::MonotonicClock clock;
    qm::platform::SystemdServiceControl services(std::chrono::seconds(10),
                                                 {qm::platform::defaultControlFolder()});
    qm::SmtpMailTransport mail;
    // A stop must not wait for a server that keeps the agent waiting.
    mail.abandonWhenReadable(loop.stopRequestDescriptor());
    services.abandonWhenReadable(loop.stopRequestDescriptor());
    statwell::agent::SettingsFile settingsFile;
    statwell::ServiceWatchAgent service(
        {settingsFile, services, mail, systemLog, clock, exe.parent_path()});
    if (isatty(STDERR_FILENO))
      service.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const int code =
        qm::runAgent(args, {statwell::kServiceName, statwell::kServiceDisplayName}, exe.string(),
                     {systemLog, registry, loop, std::cout, std::cerr}, service);
    // Run by hand, no cgroup ends what the agent started: it does so itself.
    services.endAll();
    return code;
  } catch (const std::exception& e) {
    std::cerr << "StatwellAgent: " << e.what() << "\n";
    return 1;
  }
}
