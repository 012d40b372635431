#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "console/CommandRunner.h"
#include "console/MessageBoxes.h"
#include "platform/ServiceControl.h"

class QLabel;
class QPushButton;
class QWidget;

namespace qm::console {

class BackgroundCalls;

// Which agent a console looks after, and where the consoles differ in telling about it.
struct AgentNames {
  std::string service;     // its unit's name without ".service", e.g. "Statwell"
  std::string program;     // the agent's program beside the console, e.g. "StatwellAgent"
  QString notStartedText;  // the error box's text when the agent is not running after a start
  bool showsQueryError;    // a failing state query after a start shows "Error" and its text
};

// The agent's state in the status bar every few seconds, the install button shown while the agent
// is missing or stopped, and the installing and starting behind that button. Every question to
// the service manager runs off the window's thread; the window never waits for the bus.
class AgentController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kStateInterval = 5000;  // milliseconds
  // The start of the error box of an installer that failed; its own error text follows.
  static constexpr const char* kInstallFailed = "Service could not be installed.";

  // `window` is the boxes' parent; the label and button belong to it.
  AgentController(AgentNames names, platform::ServiceControl* serviceControl,
                  CommandRunner::Run runCommand, ShowBox showBox, std::string agentFolder,
                  QLabel* statusText, QPushButton* installButton, QWidget* window);
  ~AgentController() override;

  // Installs the agent when it is not installed, and starts the state timer.
  void start();

  // Runs before the install button's work; returning false stops it (the console saves the
  // settings page there, so that the agent starts with what the user sees).
  void setBeforeStart(std::function<bool()> beforeStart) { beforeStart_ = std::move(beforeStart); }

  QTimer* stateTimer() { return &stateTimer_; }
  CommandRunner* commandRunner() const { return runner_; }

  // Whether this console may install and start units (it runs as root); otherwise the failure
  // boxes say so in their details. Tests set it.
  void setMayInstallUnits(bool may) { mayInstallUnits_ = may; }

 public slots:
  void refreshState();
  void installOrStart();
  void onCommandsFinished(const QString& jobName, int resultCode, const QString& errorOutput);

 private:
  // Asks for the agent's state off the window's thread; `then` gets it on the window's thread
  // (kStateUnknown when the question failed, with the error).
  void queryState(std::function<void(int state, std::exception_ptr error)> then);
  void startInstaller(bool startAfterwards);
  void startAgent();

  AgentNames names_;
  platform::ServiceControl* serviceControl_;
  ShowBox showBox_;
  std::string agentFolder_;
  QLabel* statusText_;
  QPushButton* install_;
  QWidget* window_;
  std::function<bool()> beforeStart_;
  // The words after a failure of the installer or of systemctl for a console that is not root.
  QString privilegeNote() const;

  bool mayInstallUnits_;
  bool refreshing_ = false;
  QTimer stateTimer_;
  CommandRunner* runner_;
  BackgroundCalls* queries_;
};

}  // namespace qm::console
