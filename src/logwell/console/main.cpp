// LogwellConsole: the event watch's console.
#include <QApplication>
#include <filesystem>
#include <memory>

#include "console/ConsoleMain.h"
#include "console/TestMail.h"
#include "logwell/console/MainWindow.h"
#include "platform/Executable.h"
#include "platform/linux/ComputerJournalReader.h"
#include "platform/linux/SdJournalReader.h"
#include "platform/linux/SecureShell.h"
#include "platform/linux/SystemdServiceControl.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvex Monitor - Logwell"));

  const std::filesystem::path folder = qm::platform::executablePath().parent_path();
  if (!qm::console::checkFolderRights(folder, qm::platform::executablePath(),
                                      qm::console::showModalBox))
    return 1;
  // Not freed: a question or write abandoned when the window closes may still use them while
  // the program ends.
  auto* settingsFile = new logwell::SettingsFile;
  auto* serviceControl = new qm::platform::SystemdServiceControl;

  logwell::ConsoleParts parts;
  parts.settingsFile = settingsFile;
  // This machine's journal directly, other computers' over SSH, as the agent reads them.
  parts.makeJournalReader = [] {
    return std::make_unique<qm::platform::ComputerJournalReader>(
        qm::platform::SshSettings{qm::platform::defaultControlFolder()});
  };
  parts.makeHistoryReader = [] { return std::make_unique<qm::platform::SdJournalReader>(); };
  parts.serviceControl = serviceControl;
  parts.runCommand = qm::console::runAndWait;
  parts.makeMailTransport = qm::console::makeSmtpTransport;
  parts.showBox = qm::console::showModalBox;
  parts.agentFolder = folder.string();

  logwell::MainWindow window(parts);
  return qm::console::showConsole(app, window, parts.showBox, [&] {
    settingsFile->setPath(folder / logwell::kSettingsFileName);
  });
}
