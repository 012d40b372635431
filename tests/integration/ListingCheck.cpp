// What the consoles' entry dialogs list for a computer, printed one per line, so that an
// integration test can compare it with the computer itself:
//   qm_listing_check services COMPUTER     the service units ("name<TAB>active state")
//   qm_listing_check logs COMPUTER         the logs (facilities) that hold records
//   qm_listing_check events COMPUTER LOG   the event names of a log
// The same platform pieces as the consoles: the systemd enumerator and the journal reader that
// reach other computers over SSH. Exit code 1 with the error on stderr when listing fails.
#include <cstdio>
#include <exception>
#include <string>

#include "logwell/JournalListing.h"
#include "platform/linux/ComputerJournalReader.h"
#include "platform/linux/SecureShell.h"
#include "platform/linux/SystemdServiceEnumerator.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s services|logs|events COMPUTER [LOG]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const std::string computer = argv[2];
  const qm::platform::SshSettings ssh{qm::platform::defaultControlFolder()};
  try {
    if (what == "services") {
      qm::platform::SystemdServiceEnumerator enumerator(std::chrono::seconds(10), ssh);
      for (const auto& unit : enumerator.serviceUnits(computer))
        std::printf("%s\t%s\n", unit.name.c_str(), unit.activeState.c_str());
      return 0;
    }
    qm::platform::ComputerJournalReader journal(ssh);
    if (what == "logs") {
      for (const auto& log : logwell::listLogs(journal, computer)) std::printf("%s\n", log.c_str());
      return 0;
    }
    if (what == "events" && argc > 3) {
      for (const auto& name : logwell::listEventNames(journal, computer, argv[3]))
        std::printf("%s\n", name.c_str());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 2;
}
