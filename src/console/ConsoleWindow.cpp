#include "console/ConsoleWindow.h"

#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>

#include "console/AboutDialog.h"

namespace qm::console {

ConsoleWindow::ConsoleWindow(ConsoleWindowSetup setup, QWidget* parent)
    : QMainWindow(parent), showBox_(setup.showBox) {
  setWindowTitle(setup.title);
  resize(600, 600);
  setMinimumSize(600, 320);

  auto* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&About"), this, &ConsoleWindow::showAbout);

  pages_ = new QTabWidget(this);
  settingsPage_ = new SettingsPage(std::move(setup.settingsRules),
                                   std::move(setup.makeMailTransport), showBox_, this, pages_);
  setCentralWidget(pages_);

  statusText_ = new QLabel(this);
  statusBar()->addWidget(statusText_, 1);

  agent_ = new AgentController(std::move(setup.agentNames), setup.serviceControl,
                               std::move(setup.runCommand), showBox_, std::move(setup.agentFolder),
                               statusText_, settingsPage_->installButton(), this);
}

void ConsoleWindow::addPages(QWidget* listPage, const QString& listCaption, int current) {
  pages_->addTab(listPage, listCaption);
  pages_->addTab(settingsPage_, QStringLiteral("Settings"));
  pages_->setCurrentIndex(current);
}

void ConsoleWindow::showAbout() {
  AboutDialog about(showBox_, this);
  about.exec();
}

}  // namespace qm::console
