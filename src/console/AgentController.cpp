#include "console/AgentController.h"

#include <QLabel>
#include <QPushButton>
#include <exception>

#include "common/ServiceStatus.h"
#include "console/OffThreadWork.h"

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
      runner_(new CommandRunner(std::move(runCommand), this)),
      queries_(new BackgroundCalls(this)) {
  connect(runner_, &CommandRunner::finished, this, &AgentController::onCommandsFinished);
  connect(install_, &QPushButton::clicked, this, &AgentController::installOrStart);
  stateTimer_.setInterval(kStateInterval);
  connect(&stateTimer_, &QTimer::timeout, this, &AgentController::refreshState);
}

AgentController::~AgentController() {
  // The runner's outcome must not reach this half-destroyed controller.
  disconnect(runner_, nullptr, this, nullptr);
  // Nor the answers of queries still under way.
  delete queries_;
}

void AgentController::queryState(std::function<void(int, std::exception_ptr)> then) {
  queries_->start([control = serviceControl_, service = names_.service,
                   then = std::move(then)]() -> std::function<void()> {
    int state = kStateUnknown;
    std::exception_ptr error;
    try {
      state = queryServiceState(*control, "", service);
    } catch (...) {
      error = std::current_exception();
    }
    return [then, state, error] { then(state, error); };
  });
}

void AgentController::start() {
  queryState([this](int state, std::exception_ptr) {
    if (state == kStateUnknown) startInstaller(false);
  });
  stateTimer_.start();
}

void AgentController::refreshState() {
  // A tick while the last question is still unanswered asks nothing more.
  if (refreshing_) return;
  refreshing_ = true;
  queryState([this](int state, std::exception_ptr) {
    refreshing_ = false;
    statusText_->setText(state == kStateUnknown ? QStringLiteral("Service not installed!")
                                                : QStringLiteral("Service status: ") +
                                                      QString::fromStdString(stateName(state)));
    install_->setVisible(state == kStateUnknown || state == kStateStopped);
  });
}

void AgentController::startInstaller(bool startAfterwards) {
  std::string agent = agentFolder_;
  if (!agent.empty() && agent.back() != '/') agent += '/';
  agent += names_.program;
  // The button's installation is followed by the start as soon as it has finished; the one at
  // start-up keeps its pause, after which the status tick shows the outcome.
  runner_->start({startAfterwards ? QStringLiteral("InstallThenStart") : QStringLiteral("Install"),
                  {agent, "/INSTALL"},
                  std::chrono::milliseconds(10000),
                  startAfterwards ? -1 : 10,
                  true});
}

void AgentController::startAgent() {
  queryState([this](int state, std::exception_ptr) {
    if (state == kStateRunning) return;
    runner_->start({QStringLiteral("Start"),
                    {"systemctl", "start", names_.service + ".service"},
                    std::chrono::milliseconds(10000),
                    0});
  });
}

void AgentController::installOrStart() {
  if (beforeStart_ && !beforeStart_()) return;
  queryState([this](int state, std::exception_ptr) {
    if (state != kStateUnknown)
      startAgent();
    else
      startInstaller(true);
  });
}

void AgentController::onCommandsFinished(const QString& jobName, int resultCode,
                                         const QString& errorOutput) {
  if (jobName != QLatin1String("Start")) {
    if (resultCode != 0) {
      // The installer's own words, or its exit status when it said nothing.
      QString why = errorOutput;
      if (why.isEmpty())
        why = resultCode == kStillActive
                  ? QStringLiteral("The installer did not finish within 10 seconds.")
                  : QStringLiteral("The installer ended with exit status %1.").arg(resultCode);
      showBox_(window_,
               errorBox(QString::fromLatin1(kInstallFailed) + QStringLiteral("\r\n") + why));
      return;
    }
    if (jobName == QLatin1String("InstallThenStart")) startAgent();
    return;
  }
  queries_->start([this, control = serviceControl_,
                   service = names_.service]() -> std::function<void()> {
    bool running = false;
    std::exception_ptr error;
    try {
      running = isRunning(*control, "", service);
    } catch (...) {
      error = std::current_exception();
    }
    return [this, running, error] {
      if (error && names_.showsQueryError) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          showBox_(window_, errorBox(QStringLiteral("Error") + QString::fromStdString(e.what())));
        }
        return;
      }
      if (error) {
        runGuarded(showBox_, window_, [&] { std::rethrow_exception(error); });
        return;
      }
      if (running)
        showBox_(window_, informationBox(QStringLiteral("Service started.")));
      else
        showBox_(window_, errorBox(names_.notStartedText));
    };
  });
}

}  // namespace qm::console
