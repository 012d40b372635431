// StatwellAgent: the service watch's agent. "/INSTALL" and "/UNINSTALL" register it with systemd;
// without a switch it runs as the service.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/AgentHost.h"
#include "common/Mail.h"
#include "platform/Executable.h"
#include "platform/linux/JournalEventLog.h"
#include "platform/linux/MonotonicClock.h"
#include "platform/linux/SdEventServiceLoop.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/SystemdServiceRegistry.h"
#include "statwell/agent/udmMain.h"
#include "statwell/agent/udmXmlfile.h"

int main(int argc, char** argv) {
  std::setlocale(LC_TIME, "");
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto exe = qm::platform::executablePath();
    qm::platform::JournalEventLog eventLog;
    qm::platform::SystemdServiceRegistry registry;
    qm::platform::SdEventServiceLoop loop;
    qm::platform::MonotonicClock clock;
    qm::platform::SystemdServiceControl services;
    qm::SmtpMailTransport mail;
    statwell::agent::TdmXmlfile dmXmlfile;
    statwell::TStatwell service({dmXmlfile, services, mail, eventLog, clock, exe.parent_path()});
    if (isatty(STDERR_FILENO))
      service.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return qm::runAgent(args, {statwell::kServiceName, statwell::kServiceDisplayName}, exe.string(),
                        {eventLog, registry, loop, std::cout, std::cerr}, service);
  } catch (const std::exception& e) {
    std::cerr << "StatwellAgent: " << e.what() << "\n";
    return 1;
  }
}
