#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <string>

#include "console/CommandRunner.h"
#include "console/MessageBoxes.h"
#include "platform/ServiceControl.h"

class QLabel;
class QPushButton;
class QWidget;

namespace qm::console {

// Which agent a console looks after, and where the consoles differ in telling about it.
struct AgentNames {
  std::string service;     // its unit's name without ".service", e.g. "Statwell"
  std::string program;     // the agent's program beside the console, e.g. "StatwellAgent"
  QString notStartedText;  // the error box's text when the agent is not running after a start
  bool showsQueryError;    // a failing state query after a start shows "Error" and its text
};

// The agent's state in the status bar every few seconds, the install button shown while the agent
// is missing or stopped, and the installing and starting behind that button.
class AgentController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kStateInterval = 5000;  // milliseconds

  // `window` is the boxes' parent; the label and button belong to it.
  AgentController(AgentNames names, platform::ServiceControl* serviceControl,
                  CommandRunner::Run runCommand, ShowBox showBox, std::string agentFolder,
                  QLabel* statusText, QPushButton* installButton, QWidget* window);
  ~AgentController() override;

  // Installs the agent when it is not installed, and starts the state timer.
  void start();
  int agentState() const;

  QTimer* stateTimer() { return &stateTimer_; }
  CommandRunner* commandRunner() const { return runner_; }
  // How long the install button waits after starting the installer before it asks again.
  void setInstallWait(std::chrono::milliseconds wait) { installWait_ = wait; }

 public slots:
  void refreshState();
  void installOrStart();
  void onCommandsFinished(const QString& jobName, int resultCode);

 private:
  void startInstaller();
  void startAgent();

  AgentNames names_;
  platform::ServiceControl* serviceControl_;
  ShowBox showBox_;
  std::string agentFolder_;
  QLabel* statusText_;
  QPushButton* install_;
  QWidget* window_;
  std::chrono::milliseconds installWait_{5000};
  QTimer stateTimer_;
  CommandRunner* runner_;
};

}  // namespace qm::console
