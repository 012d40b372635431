/*
 * Starts the console. It checks the rights on the program's folder, opens the ICMP probe, builds
 * the systemd and journal platform objects, wires them into ConsoleParts and shows the main window
 * through showConsole. If the folder check or the probe fails, the program returns 1 before any
 * window is made. The settings file gets its path inside the callback passed to showConsole, next
 * to the executable.
 */
#include <QApplication>
#include <QMessageBox>
#include <optional>

#include "common/SmtpMailTransport.h"
#include "console/ConsoleMain.h"
#include "console/IcmpProbe.h"
#include "platform/Executable.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/SystemdServiceEnumerator.h"
#include "statwell/console/MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvex Monitor - Statwell"));

  const std::filesystem::path folder = qm::platform::executablePath().parent_path();
  if (!qm::console::checkFolderRights(folder, qm::platform::executablePath(),
                                      qm::console::showModalBox))
    return 1;

  // Not freed, like the platform objects below.
  auto* probeHolder = new std::optional<qm::console::IcmpProbe>;
  try {
    probeHolder->emplace();
  } catch (const qm::console::IcmpUnavailable& e) {
    QMessageBox::critical(nullptr, QStringLiteral("ICMP ERROR"), QString::fromStdString(e.what()),
                          QMessageBox::Ok | QMessageBox::Cancel);
    return 1;
  }

  // Not freed: a question abandoned when the window closes may still use them while the program
  // ends.
  auto* settingsFile = new statwell::console::SettingsFile;
  auto* serviceControl = new qm::platform::SystemdServiceControl;
  // A second control object, apart from the one serviceControl holds, for the grid's state
  // queries.
  auto* gridControl = new qm::platform::SystemdServiceControl;
  auto* serviceEnumerator = new qm::platform::SystemdServiceEnumerator(
      std::chrono::seconds(10), qm::platform::SshSettings{qm::platform::defaultControlFolder()});

  statwell::ConsoleParts parts;
  parts.settingsFile = settingsFile;
  parts.settingsWrite = statwell::lockedWrites(*settingsFile);
  parts.serviceControl = serviceControl;
  parts.gridControl = gridControl;
  parts.makeHistoryReader = [] { return std::make_unique<qm::platform::SdJournalReader>(); };
  parts.serviceEnumerator = serviceEnumerator;
  // Each call points the one probe at the address and returns the resolved host name and IP, or
  // nullopt when no echo comes back.
  parts.ping = [probeHolder](const std::string& address) -> std::optional<statwell::PingAnswer> {
    auto& probe = *probeHolder;
    probe->setHostName(address);
    if (!probe->ping()) return std::nullopt;
    return statwell::PingAnswer{probe->hostName(), probe->hostIp()};
  };
  parts.runCommand = qm::console::runAndWait;
  parts.makeMailTransport = qm::console::makeSmtpTransport;
  parts.showBox = qm::console::showModalBox;
  parts.agentFolder = folder.string();

  statwell::MainWindow window(parts);
  // The callback points the settings file at kSettingsFileName in the program's folder.
  return qm::console::showConsole(app, window, parts.showBox, [&] {
    settingsFile->setPath(folder / statwell::kSettingsFileName);
  });
}
