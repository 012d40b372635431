#include <QApplication>
#include <QMessageBox>
#include <optional>

#include "common/SmtpMailTransport.h"
#include "console/ConsoleMain.h"
#include "console/IcmpProbe.h"
#include "platform/Executable.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/SystemdServiceEnumerator.h"
#include "statwell/console/MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvex Monitor - Statwell"));

  std::optional<qm::console::IcmpProbe> probe;
  try {
    probe.emplace();
  } catch (const qm::console::IcmpUnavailable& e) {
    QMessageBox::critical(nullptr, QStringLiteral("ICMP ERROR"), QString::fromStdString(e.what()),
                          QMessageBox::Ok | QMessageBox::Cancel);
    return 1;
  }

  const std::filesystem::path folder = qm::platform::executablePath().parent_path();
  statwell::console::SettingsFile settingsFile;
  qm::platform::SystemdServiceControl serviceControl;
  qm::platform::SystemdServiceEnumerator serviceEnumerator(
      std::chrono::seconds(10), qm::platform::SshSettings{qm::platform::defaultControlFolder()});

  statwell::ConsoleParts parts;
  parts.settingsFile = &settingsFile;
  parts.settingsWrite = statwell::lockedWrites(settingsFile);
  parts.serviceControl = &serviceControl;
  parts.serviceEnumerator = &serviceEnumerator;
  parts.ping = [&probe](const std::string& address) -> std::optional<statwell::PingAnswer> {
    probe->setHostName(address);
    if (!probe->ping()) return std::nullopt;
    return statwell::PingAnswer{probe->hostName(), probe->hostIp()};
  };
  parts.runCommand = qm::console::runAndWait;
  parts.makeMailTransport = qm::console::makeSmtpTransport;
  parts.showBox = qm::console::showModalBox;
  parts.agentFolder = folder.string();

  statwell::MainWindow window(parts);
  return qm::console::showConsole(app, window, parts.showBox, [&] {
    settingsFile.setPath(folder / statwell::kSettingsFileName);
  });
}
