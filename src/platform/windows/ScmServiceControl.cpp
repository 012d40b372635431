/*
 * Asks the Windows service control manager, on this computer or another one, for the state of
 * named services, and remembers per computer and per service the last error it met. askScm does
 * one round of questions; take folds its errors into unreachable_ and unitErrors_, which
 * unreachableReason and unitError then report. When several computers are asked at once, each
 * other computer gets a detached thread that shares a Question with the caller, while this
 * computer is asked inline. The caller waits until one shared deadline. A question that is not
 * answered in time stays in asking_ and is collected by a later call with the same services.
 */
#include "platform/windows/ScmServiceControl.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/ScmStatus.h"

namespace qm::platform {
namespace {

std::string unitKey(const std::string& computer, const std::string& unit) {
  // The NUL separator keeps apart pairs that plain joining would merge: ("ab","c") and ("a","bc")
  // give different keys.
  return computer + '\0' + unit;
}

// How often a wait for other computers looks at the stop request.
constexpr std::chrono::milliseconds kStopCheck(20);

}  // namespace

ScmAnswers askScm(const std::string& computer, const std::vector<std::string>& units) {
  ScmAnswers answers;
  // An empty name means this computer; any other name gets two leading backslashes, so "host" is
  // opened as \\host.
  const std::wstring machine = computer.empty() ? std::wstring() : L"\\\\" + wideText(computer);
  ServiceHandle scm(
      ::OpenSCManagerW(computer.empty() ? nullptr : machine.c_str(), nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    // When the manager itself cannot be reached, each requested unit gets an empty entry and only
    // the computer-wide reason is set.
    answers.unreachable = windowsErrorText(::GetLastError());
    answers.units.resize(units.size());
    return answers;
  }
  for (const std::string& unit : units) {
    // An entry is added before anything can fail, so answers.units always lines up with units by
    // position.
    std::optional<UnitProperties>& answer = answers.units.emplace_back();
    ServiceHandle service(
        ::OpenServiceW(scm.get(), wideText(scmServiceName(unit)).c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
      const DWORD error = ::GetLastError();
      // A missing service is an answer in its own right; any other failure leaves the entry empty
      // and records its text under the unit's name.
      if (error == ERROR_SERVICE_DOES_NOT_EXIST)
        answer = missingService();
      else
        answers.unitErrors[unit] = windowsErrorText(error);
      continue;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      answers.unitErrors[unit] = windowsErrorText(::GetLastError());
      continue;
    }
    answer = scmUnitProperties({status.dwCurrentState, status.dwProcessId, status.dwWin32ExitCode,
                                status.dwServiceSpecificExitCode});
  }
  return answers;
}

// Shared by the thread that asks and the control: a question that is abandoned (a stop, a
// control destroyed) finishes on its own and is dropped.
struct ScmServiceControl::Question {
  std::vector<std::string> units;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<ScmAnswers> answers;
};

ScmServiceControl::ScmServiceControl() = default;
ScmServiceControl::~ScmServiceControl() = default;

void ScmServiceControl::take(const std::string& computer, const std::vector<std::string>& units,
                             const ScmAnswers& answers) {
  // Each call overwrites what was remembered for this computer and these units, so a success
  // clears an earlier error.
  if (answers.unreachable)
    unreachable_[computer] = *answers.unreachable;
  else
    unreachable_.erase(computer);
  for (const std::string& unit : units) {
    const auto error = answers.unitErrors.find(unit);
    if (error != answers.unitErrors.end())
      unitErrors_[unitKey(computer, unit)] = error->second;
    else
      unitErrors_.erase(unitKey(computer, unit));
  }
}

std::optional<UnitProperties> ScmServiceControl::unitProperties(const std::string& computer,
                                                                const std::string& unit) {
  // askScm returns one entry per unit, so asking for one unit gives exactly one entry.
  return unitPropertiesOf(computer, {unit}).front();
}

std::vector<std::optional<UnitProperties>> ScmServiceControl::unitPropertiesOf(
    const std::string& computer, const std::vector<std::string>& units) {
  ScmAnswers answers = askScm(computer, units);
  take(computer, units, answers);
  return std::move(answers.units);
}

std::vector<std::optional<std::vector<std::optional<UnitProperties>>>>
ScmServiceControl::unitPropertiesOfComputersWithin(const std::vector<ComputerUnits>& requests,
                                                   std::chrono::milliseconds wait) {
  // Other computers first, each on a thread of its own (one already asked for the same services
  // goes on with that question); this computer meanwhile, here.
  std::vector<std::shared_ptr<Question>> questions(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The SCM tells how a service ended in the same answer as its state: no question for reasons.
    const std::string& computer = requests[i].computer;
    const std::vector<std::string>& units = requests[i].units;
    if (isThisComputer(computer)) continue;
    // asking_ holds at most one question per computer. A new thread starts only when none is
    // pending or the pending one was for a different list of units; the replaced question's thread
    // still runs to its end.
    auto& asking = asking_[computer];
    if (!asking || asking->units != units) {
      asking = std::make_shared<Question>();
      asking->units = units;
      // The thread holds its own shared_ptr to the Question, so the Question outlives an abandoned
      // wait or the control itself.
      std::thread([question = asking, computer] {
        ScmAnswers answers = askScm(computer, question->units);
        const std::lock_guard lock(question->mutex);
        question->answers = std::move(answers);
        question->answered.notify_all();
      }).detach();
    }
    questions[i] = asking;
  }
  std::vector<std::optional<std::vector<std::optional<UnitProperties>>>> result(requests.size());
  // Requests without a question are for this computer and are answered here while the threads run.
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (!questions[i]) result[i] = unitPropertiesOf(requests[i].computer, requests[i].units);

  const auto stopRequested = [&] {
    // A null event means no stop can be requested; otherwise the event is polled without waiting.
    return abandonEvent_ != nullptr && ::WaitForSingleObject(abandonEvent_, 0) == WAIT_OBJECT_0;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!questions[i]) continue;
    Question& question = *questions[i];
    std::unique_lock lock(question.mutex);
    for (;;) {
      if (stopRequested()) throw QuestionAbandoned();
      if (question.answers) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // The wait comes in slices of at most kStopCheck, so a stop is seen within about 20 ms. For
      // example, with 50 ms left the waits are 20, 20 and 10 ms.
      question.answered.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(kStopCheck, deadline - now));
    }
    if (!question.answers) continue;  // not yet: asked on, answered with a later call
    take(requests[i].computer, requests[i].units, *question.answers);
    result[i] = std::move(question.answers->units);
    // The question is dropped only once its answer has been used, so an unanswered one stays
    // pending for the next call.
    asking_.erase(requests[i].computer);
  }
  // This second check catches a stop that arrived during the last wait or while this computer was
  // being asked.
  if (stopRequested()) throw QuestionAbandoned();
  return result;
}

std::optional<std::string> ScmServiceControl::hostName(const std::string& computer) {
  // Another computer's SCM does not name its host: the agent goes on with the name it was given.
  if (!isThisComputer(computer)) return std::nullopt;
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  // On success size holds the length without the terminator, which the view uses; any failure
  // gives no name.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return std::nullopt;
  return utf8Text(std::wstring_view(name, size));
}

std::optional<std::string> ScmServiceControl::unreachableReason(const std::string& computer) const {
  if (auto found = unreachable_.find(computer); found != unreachable_.end()) return found->second;
  return std::nullopt;
}

std::optional<std::string> ScmServiceControl::unitError(const std::string& computer,
                                                        const std::string& unit) const {
  if (auto found = unitErrors_.find(unitKey(computer, unit)); found != unitErrors_.end())
    return found->second;
  return std::nullopt;
}

}  // namespace qm::platform
