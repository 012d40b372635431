// StatwellAgent.exe: the service watch's agent on Windows. "/INSTALL" and "/UNINSTALL" register it
// with the Service Control Manager; without a switch it runs as the service (or, started from a
// console, in that console until Ctrl+C).
#include <io.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/AgentHost.h"
#include "common/SmtpMailTransport.h"
#include "platform/Executable.h"
#include "platform/windows/EventLogSystemLog.h"
#include "platform/windows/ScmServiceControl.h"
#include "platform/windows/ScmServiceLoop.h"
#include "platform/windows/ScmServiceRegistry.h"
#include "platform/windows/TickClock.h"
#include "statwell/SettingsFile.h"
#include "statwell/agent/ServiceWatchAgent.h"

int main(int argc, char** argv) {
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto exe = qm::platform::executablePath();
    // In a console the agent's entries are shown there too.
    const bool interactive = _isatty(_fileno(stderr)) != 0;
    qm::platform::EventLogSystemLog systemLog(interactive);
    qm::platform::ScmServiceRegistry registry;
    qm::platform::ScmServiceLoop loop(statwell::kServiceName);
    qm::platform::TickClock clock;
    qm::platform::ScmServiceControl services;
    qm::SmtpMailTransport mail;
    // A stop must not wait for a server that keeps the agent waiting.
    mail.abandonWhenReadable(loop.stopRequestSocket());
    services.abandonWhenSet(loop.stopRequestEvent());
    statwell::agent::SettingsFile settingsFile;
    statwell::ServiceWatchAgent service(
        {settingsFile, services, mail, systemLog, clock, exe.parent_path()});
    if (interactive)
      service.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return qm::runAgent(args, {statwell::kServiceName, statwell::kServiceDisplayName}, exe.string(),
                        {systemLog, registry, loop, std::cout, std::cerr}, service);
  } catch (const std::exception& e) {
    std::cerr << "StatwellAgent: " << e.what() << "\n";
    return 1;
  }
}
