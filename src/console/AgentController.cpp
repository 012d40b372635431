/*
 * Drives the agent's service from a console window. It asks the service manager for the state
 * through BackgroundCalls and shows it in a status label on a timer. When the install button is
 * pressed, it runs the installer or `systemctl start` through a CommandRunner. start must be
 * called to begin the timer. CommandRunner results return to onCommandsFinished keyed by job name
 * ("Install", "InstallThenStart", "Start"). From a press, the button stays disabled until that
 * outcome is shown, which keeps the button's jobs one at a time.
 */
#include "console/AgentController.h"

#include <pwd.h>
#include <unistd.h>
#include <QLabel>
#include <QPushButton>

#include <exception>

#include "common/ServiceStatus.h"
#include "console/OffThreadWork.h"

namespace qm::console {

// mayInstallUnits_ is fixed here from the effective user id being 0. runner_ and queries_ are
// children of this object. The timer is only configured; start starts it.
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
      mayInstallUnits_(geteuid() == 0),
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
  // The work captures the control pointer and a copy of the service name instead of this. It
  // returns a closure that hands the state and any exception to `then`. On error, state stays
  // kStateUnknown.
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
  // The error is ignored: a failed query leaves kStateUnknown, so it also triggers an
  // installation, one that is not followed by a start.
  queryState([this](int state, std::exception_ptr) {
    if (state == kStateUnknown) startInstaller(false);
  });
  stateTimer_.start();
}

void AgentController::refreshState() {
  // A tick while the last question is still unanswered asks nothing more.
  if (refreshing_) return;
  // Cleared only in the answer, so a query that never answers stops all later refreshes.
  refreshing_ = true;
  queryState([this](int state, std::exception_ptr error) {
    refreshing_ = false;
    if (error) {
      // The service manager could not be asked: whether the agent is installed is not known.
      QString why;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        why = QString::fromStdString(e.what());
      }
      statusText_->setText(QStringLiteral("Service status: UNKNOWN"));
      statusText_->setToolTip(why);
      install_->setVisible(false);
      return;
    }
    statusText_->setToolTip(QString());
    statusText_->setText(state == kStateUnknown ? QStringLiteral("Service not installed!")
                                                : QStringLiteral("Service status: ") +
                                                      QString::fromStdString(stateName(state)));
    // Offered only when the agent is missing or stopped; a running or other state hides it.
    install_->setVisible(state == kStateUnknown || state == kStateStopped);
  });
}

void AgentController::startInstaller(bool startAfterwards) {
  std::string agent = agentFolder_;
  // E.g. folder "/opt/a" and program "p" give "/opt/a/p"; an empty folder leaves the bare program
  // name.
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
    // Already running: no command and no box, just the button back.
    if (state == kStateRunning) {
      install_->setEnabled(true);
      return;
    }
    runner_->start({QStringLiteral("Start"),
                    {"systemctl", "start", names_.service + ".service"},
                    std::chrono::milliseconds(10000),
                    0,
                    true});
  });
}

void AgentController::installOrStart() {
  // One installation or start at a time: the button waits until its outcome has been shown.
  if (!install_->isEnabled()) return;
  install_->setEnabled(false);
  // beforeStart_ is an optional hook that can veto the press; the button is then usable again at
  // once.
  if (beforeStart_ && !beforeStart_()) {
    install_->setEnabled(true);
    return;
  }
  queryState([this](int state, std::exception_ptr) {
    // A failed query counts as "not installed" here as well and leads to the installer.
    if (state != kStateUnknown)
      startAgent();
    else
      startInstaller(true);
  });
}

void AgentController::onCommandsFinished(const QString& jobName, int resultCode,
                                         const QString& errorOutput) {
  // Every job other than "Start" is an installer run.
  if (jobName != QLatin1String("Start")) {
    if (resultCode != 0) {
      // The installer's own words, or its exit status when it said nothing.
      QString why = errorOutput;
      // kStillActive marks the runner's timeout rather than a real exit status.
      if (why.isEmpty())
        why = resultCode == kStillActive
                  ? QStringLiteral("The installer did not finish within 10 seconds.")
                  : QStringLiteral("The installer ended with exit status %1.").arg(resultCode);
      Box box = errorBox(QString::fromLatin1(kInstallFailed) + QStringLiteral("\r\n") + why);
      box.detail = privilegeNote();
      install_->setEnabled(true);
      showBox_(window_, box);
      return;
    }
    // After InstallThenStart, the button stays disabled through the start, so the user sees a
    // single outcome.
    if (jobName == QLatin1String("InstallThenStart"))
      startAgent();
    else
      install_->setEnabled(true);
    return;
  }
  // What systemctl did, for the box's details when the agent is not running afterwards.
  const QString command =
      QStringLiteral("systemctl start %1.service").arg(QString::fromStdString(names_.service));
  QString startDetail;
  // Built for every start but shown only if the agent is not running afterwards.
  if (resultCode == kStillActive)
    startDetail = command + QStringLiteral(" did not finish within 10 seconds.");
  else if (resultCode != 0)
    startDetail = command + QStringLiteral(" ended with exit status %1.").arg(resultCode);
  else
    startDetail = command + QStringLiteral(
                                " succeeded, but the service stopped again; its reason is in "
                                "the journal: journalctl -u %1.service")
                                .arg(QString::fromStdString(names_.service));
  if (!errorOutput.isEmpty()) startDetail += QStringLiteral("\n") + errorOutput;
  const QString note = privilegeNote();
  if (!note.isEmpty()) startDetail += QStringLiteral("\n") + note;
  // A zero exit code is not trusted on its own: the state is asked again. The answer uses this,
  // which relies on the destructor deleting queries_.
  queries_->start([this, control = serviceControl_, service = names_.service,
                   startDetail]() -> std::function<void()> {
    bool running = false;
    std::exception_ptr error;
    try {
      running = isRunning(*control, "", service);
    } catch (...) {
      error = std::current_exception();
    }
    return [this, running, error, startDetail] {
      install_->setEnabled(true);
      // names_.showsQueryError selects a box of its own, with the error's detail. Otherwise the
      // exception is rethrown inside runGuarded with showBox_ and window_.
      if (error && names_.showsQueryError) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          Box box = errorBox(QStringLiteral("Error") + QString::fromStdString(e.what()));
          box.detail = errorBox(e).detail;
          showBox_(window_, box);
        }
        return;
      }
      if (error) {
        runGuarded(showBox_, window_, [&] { std::rethrow_exception(error); });
        return;
      }
      if (running)
        showBox_(window_, informationBox(QStringLiteral("Service started.")));
      else {
        Box box = errorBox(names_.notStartedText);
        box.detail = startDetail;
        showBox_(window_, box);
      }
    };
  });
}

QString AgentController::privilegeNote() const {
  // Running as root gives an empty note, so callers append nothing.
  if (mayInstallUnits_) return {};
  QString user = QString::number(geteuid());
  // Without a password entry, the numeric user id stands in for the name.
  if (const passwd* entry = getpwuid(geteuid())) user = QString::fromLocal8Bit(entry->pw_name);
  return QStringLiteral(
             "This console runs as %1, not as root: installing and starting the agent's unit "
             "needs root. Start the console as root (for example with sudo) and try again.")
      .arg(user);
}

}  // namespace qm::console
