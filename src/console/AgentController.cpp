#include "console/AgentController.h"

#include <QLabel>
#include <QPushButton>
#include <exception>

#include "common/ServiceStatus.h"

namespace qm::console {

AgentController::AgentController(AgentNames names, platform::ServiceControl* serviceControl,
                                 CommandRunner::Run runCommand, ShowBox showBox,
                                 std::string agentFolder, QLabel* statusText,
                                 QPushButton* installButton, QWidget* window)
    : QObject(window),
      names_(std::move(names)),
      serviceControl_(serviceControl),
      showBox_(std::move(showBox)),
      agentFolder_(std::move(agentFolder)),
      statusText_(statusText),
      install_(installButton),
      window_(window),
      runner_(new CommandRunner(std::move(runCommand), this)) {
  connect(runner_, &CommandRunner::finished, this, &AgentController::onCommandsFinished);
  connect(install_, &QPushButton::clicked, this, &AgentController::installOrStart);
  stateTimer_.setInterval(kStateInterval);
  connect(&stateTimer_, &QTimer::timeout, this, &AgentController::refreshState);
}

AgentController::~AgentController() {
  // The runner's outcome must not reach this half-destroyed controller.
  disconnect(runner_, nullptr, this, nullptr);
}

void AgentController::start() {
  if (agentState() == kStateUnknown) startInstaller();
  stateTimer_.start();
}

int AgentController::agentState() const {
  return queryServiceState(*serviceControl_, "", names_.service);
}

void AgentController::refreshState() {
  const int state = agentState();
  statusText_->setText(state == kStateUnknown ? QStringLiteral("Service not installed!")
                                              : QStringLiteral("Service status: ") +
                                                    QString::fromStdString(stateName(state)));
  install_->setVisible(state == kStateUnknown || state == kStateStopped);
}

void AgentController::startInstaller() {
  std::string agent = agentFolder_;
  if (!agent.empty() && agent.back() != '/') agent += '/';
  agent += names_.program;
  runner_->start(
      {QStringLiteral("Install"), {agent, "/INSTALL"}, std::chrono::milliseconds(10000), 10});
}

void AgentController::startAgent() {
  if (agentState() == kStateRunning) return;
  runner_->start({QStringLiteral("Start"),
                  {"systemctl", "start", names_.service + ".service"},
                  std::chrono::milliseconds(10000),
                  0});
}

void AgentController::installOrStart() {
  if (agentState() != kStateUnknown) {
    startAgent();
    return;
  }
  startInstaller();
  // Ask again once the installer has had its time, whether it has finished or not; the window
  // stays usable meanwhile.
  QTimer::singleShot(installWait_, this, &AgentController::startAgent);
}

void AgentController::onCommandsFinished(const QString& jobName, int /*resultCode*/) {
  if (jobName != QLatin1String("Start")) return;
  const auto tell = [this] {
    if (isRunning(*serviceControl_, "", names_.service))
      showBox_(window_, informationBox(QStringLiteral("Service started.")));
    else
      showBox_(window_, errorBox(names_.notStartedText));
  };
  if (!names_.showsQueryError) return tell();
  try {
    tell();
  } catch (const std::exception& e) {
    showBox_(window_, errorBox(QStringLiteral("Error") + QString::fromStdString(e.what())));
  }
}

}  // namespace qm::console
