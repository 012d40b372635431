/*
 * Drives EventWatchAgent against fakes: a journal reader, a mail transport, a system log and a
 * clock, with the settings file and Log.txt in a scratch folder. At each check the agent reads the
 * settings, reads the new journal records of every watched log, stores an alert for each record
 * that matches an event's name, and writes each event's last seen time back to the file. The alert
 * sender then delivers what was stored. The tests cover start and stop, the check interval,
 * baselines and lost positions, recovery from each kind of failure, computers read side by side,
 * and backlogs.
 */
#include "logwell/agent/EventWatchAgent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "common/AlertHistory.h"
#include "common/SettingsFileLock.h"
#include "common/TimeFormat.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeJournalReader.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"

namespace logwell {
namespace {

using qm::platform::JournalEntry;
using qm::platform::LogEntryType;
using Entry = qm::fake::FakeSystemLog::Entry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kT0 = 1700000000;  // 11/14/23 22:13:20 UTC

// A syslog record: facility and priority numbers as the journal stores them.
JournalEntry syslog(std::int64_t seconds, int facility, int priority, std::string identifier,
                    std::string message, std::optional<int> uid = std::nullopt,
                    std::uint64_t microseconds = 0) {
  // The realtime is in microseconds, so the seconds are scaled and any extra microseconds added.
  // That lets several records share one second in a known order.
  JournalEntry entry{static_cast<std::uint64_t>(seconds) * 1000000U + microseconds,
                     {{"_TRANSPORT", "syslog"},
                      {"SYSLOG_FACILITY", std::to_string(facility)},
                      {"PRIORITY", std::to_string(priority)},
                      {"SYSLOG_IDENTIFIER", std::move(identifier)},
                      {"MESSAGE", std::move(message)}}};
  // _UID is added only when given, so records made without it have no user; the agent's mails then
  // show "N/A".
  if (uid) entry.fields.emplace_back("_UID", std::to_string(*uid));
  return entry;
}

// Facility 4 is the "auth" log and priority 3 gives category 3 and the type Error, so each such
// record has the name kSshdError.
JournalEntry sshdError(std::int64_t seconds, std::string message = "Failed password",
                       std::uint64_t microseconds = 0) {
  return syslog(seconds, 4, 3, "sshd", std::move(message), std::nullopt, microseconds);
}

// The name of category 3, source "sshd" and type Error, in eventName's form with two blanks before
// the type.
constexpr char kSshdError[] = "3: sshd  (Error)";

// Every event gets the same templates, so a mail's body is "<message> at <record time>", which
// at() below rebuilds. An empty time leaves the timegenerated attribute out altogether.
std::string eventXml(const std::string& name, const std::string& time = "",
                     const std::string& mail = "ops@example.org") {
  return "<event name=\"" + name + "\" mailaddress=\"" + mail +
         "\" subject=\"[eventtype] on [computername]\" body=\"[text] at [timegenerated]\"" +
         (time.empty() ? "" : " timegenerated=\"" + time + "\"") + "/>";
}

// The interval and port go in as raw text, so tests can write values that are missing, not numbers
// or out of range.
std::string document(const std::string& computers, const std::string& interval = "30",
                     const std::string& port = "25") {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><eventdetect>" + computers +
         "</eventdetect><settings checkinterval=\"" + interval +
         "\"><smtpserver address=\"mail.example.org\" userID=\"agent\" "
         "fromemail=\"logwell@example.org\" Port=\"" +
         port + "\"/></settings></detect>\r\n";
}

std::string computer(const std::string& address, const std::string& logs) {
  return "<computer address=\"" + address + "\">" + logs + "</computer>";
}

std::string log(const std::string& name, const std::string& events) {
  return "<eventlog name=\"" + name + "\">" + events + "</eventlog>";
}

class EventWatchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    // start reports a missing Log.txt (as AMissingLogFileAtStartIsReportedAndCheckingGoesOn
    // shows), so each test begins with an empty one.
    writeInPlace(folder_ / "Log.txt", "");
  }

  void writeSettings(const std::string& text) { writeInPlace(settingsPath_, text); }

  // The watched events' recorded times, in document order.
  std::vector<std::string> recordedTimes() {
    // The times are read through a SettingsFile of its own, so they show what was saved to disk,
    // not what the agent holds in memory.
    SettingsFile file;
    file.bind(settingsPath_);
    SettingsDocument doc = file.load();
    std::vector<std::string> times;
    for (const auto& c : doc.detect().eventDetect().items())
      for (const auto& l : c.items())
        for (const auto& e : l.items()) times.push_back(e.timeGenerated());
    return times;
  }

  // Changes the file as the console would, keeping the recorded times.
  void editInPlace(const std::function<void(DetectElement)>& change) {
    SettingsFile file;
    file.bind(settingsPath_);
    // The change goes through update, so it keeps every attribute it does not touch, the recorded
    // times among them.
    file.update([&](DetectElement detect) {
      change(detect);
      return true;
    });
  }

  void setPort(const char* port) {
    editInPlace([&](DetectElement detect) {
      // The attribute is set as raw text, so a port that is no number, such as "2x", can be
      // written.
      detect.settings().smtpServer().node().attribute("Port").set_value(port);
    });
  }

  // A folder where the settings lock file goes: no writer can take the lock.
  void blockSettingsLock(bool blocked) {
    // Whatever is at the lock path is removed first so the call works in either direction. A
    // directory left in the lock file's place stops any writer from creating the lock.
    const auto lock = qm::settingsLockPath(settingsPath_);
    std::filesystem::remove(lock);
    if (blocked) std::filesystem::create_directory(lock);
  }

  std::vector<std::string> mailedSubjects() const {
    std::vector<std::string> subjects;
    for (const auto& sent : mail_.sent) subjects.push_back(sent.message.subject);
    return subjects;
  }

  std::vector<std::string> mailedBodies() const {
    std::vector<std::string> bodies;
    for (const auto& sent : mail_.sent) bodies.push_back(sent.message.body);
    return bodies;
  }

  // Starts the agent on a document watching sshd errors in "auth" of the local computer.
  void startWatchingSshd(const std::vector<JournalEntry>& journal) {
    // The empty address is the local computer; the fake keys each journal by the address it is
    // opened for.
    journal_.journals[""] = journal;
    writeSettings(document(computer("", log("auth", eventXml(kSshdError)))));
    agent_.start();
    // Clearing the entries drops "Service started", so the checks that follow see only their own
    // entries.
    systemLog_.entries.clear();
  }

  ScratchFolder folder_;
  std::filesystem::path settingsPath_ = folder_ / "Logwell.xml";
  qm::fake::FakeJournalReader journal_;
  qm::fake::FakeMailTransport mail_;
  // The agent's own entries; the history lines of delivered alerts are set aside.
  qm::fake::FakeSystemLog systemLog_ = [] {
    qm::fake::FakeSystemLog log;
    log.setAsideMessageId = qm::history::kDelivered;
    return log;
  }();
  qm::fake::FakeClock clock_;
  ReadLimits limits_;
  // Each read gets the check's stop token, so a stop can end a journal wait. limits_ is read when
  // parts() runs, so a test that changes it must build its own agent, as
  // ABacklogDrainsOverTheFollowingChecks does.
  EventWatchParts parts(std::function<bool()> stopPending = [] { return false; }) {
    return {[this](std::stop_token stop) { return journal_.sharing(std::move(stop)); },
            mail_,
            systemLog_,
            clock_,
            folder_.path(),
            "LogwellAgent",
            "watcher01",
            std::move(stopPending),
            limits_,
            false};
  }
  // agent_ is declared after every member that parts() uses, so they are all constructed before
  // it.
  EventWatchAgent agent_{parts()};

  // One check, and the deliveries of what it stored.
  void check() { check(agent_); }
  // checkEvents only stores alerts; mail_.sent stays empty until deliverPending sends them.
  static void check(EventWatchAgent& agent) {
    agent.checkEvents();
    agent.alertSender().deliverPending();
  }
};

// --- start and stop ----------------------------------------------------------------------------

TEST_F(EventWatchAgentTest, StartWithoutTheFileIsRefusedWithTheFullPath) {
  // The refusal comes before anything else: nothing goes to Log.txt and the timer stays off.
  EXPECT_THROW(agent_.start(), qm::StartRefused);
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Error,
                                "The file: \"" + settingsPath_.string() + "\" does not exist!"},
                          Entry{"Logwell", LogEntryType::Error,
                                "Create it with LogwellConsole (started from the same folder, it "
                                "writes an empty one to add events and mail settings to), or copy "
                                "the example Logwell.xml of the README there"}));
  EXPECT_FALSE(agent_.timer().enabled());
  EXPECT_EQ(readBytes(folder_ / "Log.txt"), "");
}

TEST_F(EventWatchAgentTest, StartWithADocumentThatCannotBeReadFails) {
  // The unclosed elements make the parse fail, and start passes that error on.
  writeSettings("<detect><eventdetect>");
  EXPECT_THROW(agent_.start(), qm::XmlParseError);
  EXPECT_FALSE(agent_.timer().enabled());
}

// One event already has a time and the other has none. After start both are empty on disk and the
// attribute is gone, so every event takes a new baseline. The start is written to the system log
// and to Log.txt with a time before it; the 30-second interval becomes 30000 ms.
TEST_F(EventWatchAgentTest, StartClearsTheRecordedTimesAndReportsTwice) {
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, "11/14/23 22:13:20") +
                                                      eventXml("6: cron  (Information)")))));
  agent_.start();
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(readBytes(settingsPath_).find("timegenerated="), std::string::npos);
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Information, "Service started"}));
  EXPECT_TRUE(
      std::regex_match(readBytes(folder_ / "Log.txt"), std::regex("[0-9:]+: Service started\r\n")));
  EXPECT_TRUE(agent_.timer().enabled());
  EXPECT_EQ(agent_.timer().interval(), 30000U);

  agent_.stop();
  EXPECT_FALSE(agent_.timer().enabled());
  EXPECT_EQ(systemLog_.entries.back(),
            (Entry{"Logwell", LogEntryType::Information, "Service stopped"}));
  EXPECT_TRUE(
      std::regex_match(readBytes(folder_ / "Log.txt"),
                       std::regex("[0-9:]+: Service started\r\n[0-9:]+: Service stopped\r\n")));
}

TEST_F(EventWatchAgentTest, AMissingLogFileAtStartIsReportedAndCheckingGoesOn) {
  // Without Log.txt the start still goes on and the timer runs. Two error entries tell why, and
  // the file is not created again.
  std::filesystem::remove(folder_ / "Log.txt");
  writeSettings(document(""));
  EXPECT_NO_THROW(agent_.start());
  EXPECT_THAT(
      systemLog_.entries,
      ElementsAre(Entry{"Logwell", LogEntryType::Information, "Service started"},
                  Entry{"Logwell", LogEntryType::Error, "ErrorFile not found"},
                  Entry{"Logwell", LogEntryType::Error,
                        "File " + (folder_ / "Log.txt").string() + ": No such file or directory"}));
  EXPECT_TRUE(agent_.timer().enabled());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Log.txt"));
}

// A broken file is said once for each version of it, not at every check.
TEST_F(EventWatchAgentTest, AnUnparsableFileIsSaidOncePerChangeOfTheFile) {
  writeSettings(document(""));
  agent_.start();
  // The bad text throws only at the first check that sees it. The next bad text throws again, as
  // does a repeat of an earlier bad text once a good one has come between them.
  writeSettings("<detect><eventdetect>");
  EXPECT_THROW(agent_.checkEvents(), qm::XmlParseError);
  EXPECT_NO_THROW(agent_.checkEvents());
  EXPECT_NO_THROW(agent_.checkEvents());
  writeSettings("<detect><eventdetect><computer>");
  EXPECT_THROW(agent_.checkEvents(), qm::XmlParseError);
  EXPECT_NO_THROW(agent_.checkEvents());
  writeSettings(document(""));
  EXPECT_NO_THROW(agent_.checkEvents());
  writeSettings("<detect><eventdetect>");
  EXPECT_THROW(agent_.checkEvents(), qm::XmlParseError);
}

TEST_F(EventWatchAgentTest, ADocumentThatCannotBeReadEndsTheCheckWithTheTimerOnAgain) {
  writeSettings(document(""));
  agent_.start();
  // Even when the check throws, the timer is left on, so the next check still comes.
  writeSettings("<detect>");
  EXPECT_THROW(agent_.checkEvents(), qm::XmlParseError);
  EXPECT_TRUE(agent_.timer().enabled());
}

struct IntervalCase {
  const char* name;
  std::optional<std::string> interval;  // nullopt: no "checkinterval" attribute
  std::uint32_t milliseconds;           // 0: the start is refused
  std::string error;                    // the text after "Error"
};

class EventWatchIntervalTest : public EventWatchAgentTest,
                               public ::testing::WithParamInterface<IntervalCase> {};

// An interval that is missing or not a number is the settings reader's 30 seconds; one that can
// never run refuses the start with the reason, rather than leave an agent that never checks.
TEST_P(EventWatchIntervalTest, StartsWithTheIntervalOrIsRefused) {
  // The document always writes the attribute, so for the missing case its 19 characters, `
  // checkinterval="30"`, are cut out again.
  std::string text = document("", GetParam().interval.value_or("30"));
  if (!GetParam().interval) text.replace(text.find(" checkinterval=\"30\""), 19, "");
  writeSettings(text);
  if (GetParam().milliseconds != 0) {
    EXPECT_NO_THROW(agent_.start());
    EXPECT_EQ(agent_.timer().interval(), GetParam().milliseconds);
    EXPECT_TRUE(agent_.timer().deadline().has_value());
    EXPECT_EQ(systemLog_.entries.back().text, "Service started");
  } else {
    EXPECT_THROW(agent_.start(), qm::StartRefused);
    EXPECT_THAT(systemLog_.entries,
                ElementsAre(Entry{"Logwell", LogEntryType::Error, "Error" + GetParam().error}));
    EXPECT_EQ(readBytes(folder_ / "Log.txt"), "");
    EXPECT_FALSE(agent_.timer().deadline().has_value());
  }
}

// 2147483 seconds is 2147483000 ms, which fits under 2147483647, the largest signed 32-bit value;
// one second more would not. "1O" ends in the letter O, so it is no number and gives the default,
// like an empty or missing value. Zero, a negative value and an overflow each refuse the start
// with the range.
INSTANTIATE_TEST_SUITE_P(
    Intervals, EventWatchIntervalTest,
    ::testing::Values(IntervalCase{"Usual", "30", 30000, ""},
                      IntervalCase{"LargestThatFits", "2147483", 2147483000U, ""},
                      IntervalCase{"Missing", std::nullopt, 30000, ""},
                      IntervalCase{"Empty", "", 30000, ""},
                      IntervalCase{"NotANumber", "1O", 30000, ""},
                      IntervalCase{"ZeroWouldNeverCheck", "0", 0,
                                   "Invalid check interval: 0 seconds (allowed: 1 to 2147483)"},
                      IntervalCase{
                          "Overflow", "2147484", 0,
                          "Invalid check interval: 2147484 seconds (allowed: 1 to 2147483)"},
                      IntervalCase{"Negative", "-1", 0,
                                   "Invalid check interval: -1 seconds (allowed: 1 to 2147483)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the check -----------------------------------------------------------------------------------

TEST_F(EventWatchAgentTest, ABaselineMailsNothingAndRecordsTheLogsLastRecord) {
  // The auth log's last record is the Information one at kT0 + 5, so that is the recorded time,
  // although the event only matches the error at kT0. The record at kT0 + 9 has another facility
  // and lies outside the log. The journal is closed again after the check.
  startWatchingSshd({sshdError(kT0), syslog(kT0 + 5, 4, 6, "sshd", "Accepted"),
                     syslog(kT0 + 9, 3, 3, "cron", "other facility")});
  check();
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 5)});
  EXPECT_TRUE(systemLog_.entries.empty());
  EXPECT_FALSE(journal_.isOpen());
}

// One check of a sequence: what happens to the journal (and the agent) before it, and the bodies
// of the mails it sends.
struct SequenceStep {
  std::vector<JournalEntry> append;
  std::size_t dropOldest = 0;  // rotated or vacuumed away before the check
  bool restart = false;
  std::vector<std::string> mailed;
  std::size_t notes = 0;  // information entries saying that a position was lost
};

struct SequenceCase {
  const char* name;
  std::vector<JournalEntry> before;  // the journal at the start; the first check is the baseline
  std::vector<SequenceStep> steps;
};

// Rebuilds a body as eventXml's template "[text] at [timegenerated]" fills it.
std::string at(const char* text, std::int64_t seconds) {
  return std::string(text) + " at " + qm::dateTimeText(seconds);
}

// Records of the auth log that are Information, not Error, so they never match kSshdError; 100 of
// them share each second.
std::vector<JournalEntry> noise(std::int64_t seconds, int count) {
  std::vector<JournalEntry> records;
  for (int i = 0; i < count; ++i)
    records.push_back(syslog(seconds + i / 100, 4, 6, "sshd", "Accepted publickey"));
  return records;
}

// The fold expression appends each part in turn, keeping their order.
template <typename... Parts>
std::vector<JournalEntry> joined(Parts... parts) {
  std::vector<JournalEntry> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

class EventWatchSequenceTest : public EventWatchAgentTest,
                               public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(EventWatchSequenceTest, EveryMatchingRecordIsMailedExactlyOnce) {
  startWatchingSshd(GetParam().before);
  check();
  EXPECT_TRUE(mail_.sent.empty()) << "the baseline mails nothing";
  for (std::size_t n = 0; n < GetParam().steps.size(); ++n) {
    const SequenceStep& step = GetParam().steps[n];
    // A restart comes before the journal changes, so the records appended in this step arrive
    // after the new start.
    if (step.restart) agent_.start();
    // The oldest records are removed first, to stand in for rotation or vacuuming.
    journal_.dropOldest("", step.dropOldest);
    auto& journal = journal_.journals[""];
    journal.insert(journal.end(), step.append.begin(), step.append.end());
    mail_.sent.clear();
    systemLog_.entries.clear();
    check();
    EXPECT_EQ(mailedBodies(), step.mailed) << "check " << n + 1;
    std::size_t notes = 0;
    // Apart from the notes on lost positions, any entry is a failure. The exception is a restart
    // step, where "Service started" and the like are expected.
    for (const Entry& entry : systemLog_.entries) {
      if (entry.type == LogEntryType::Information &&
          entry.text.starts_with("The journal no longer"))
        ++notes;
      else if (!step.restart)
        ADD_FAILURE() << "check " << n + 1 << ": " << entry.text;
    }
    EXPECT_EQ(notes, step.notes) << "check " << n + 1;
  }
}

// RecordsOfTheLastSecond shows the position is finer than the recorded second: a record half a
// second after the baseline in the same second is still mailed, once. ClockSteppedBack shows
// records are read in journal order, so older times are mailed too. EmptyLogMailsItsFirstRecords
// takes a baseline of a log with no records, and its first record is then mailed.
INSTANTIATE_TEST_SUITE_P(
    Sequences, EventWatchSequenceTest,
    ::testing::Values(
        SequenceCase{"RecordsOfTheLastSecond",
                     {sshdError(kT0)},
                     {{{sshdError(kT0, "same second", 500000)}, 0, false, {at("same second", kT0)}},
                      {{}, 0, false, {}}}},
        SequenceCase{"TwoInOneSecond",
                     {sshdError(kT0)},
                     {{{sshdError(kT0 + 1, "first", 100), sshdError(kT0 + 1, "second", 900000)},
                       0,
                       false,
                       {at("first", kT0 + 1), at("second", kT0 + 1)}}}},
        SequenceCase{"EmptyLogMailsItsFirstRecords",
                     {syslog(kT0, 3, 3, "cron", "other facility")},
                     {{{}, 0, false, {}},
                      {{sshdError(kT0 + 1, "first ever")}, 0, false, {at("first ever", kT0 + 1)}},
                      {{}, 0, false, {}}}},
        SequenceCase{"ClockSteppedBack",
                     {sshdError(kT0 + 100)},
                     {{{sshdError(kT0 + 50, "back"), sshdError(kT0 + 50, "again"),
                        sshdError(kT0 + 51, "later")},
                       0,
                       false,
                       {at("back", kT0 + 50), at("again", kT0 + 50), at("later", kT0 + 51)}},
                      {{}, 0, false, {}}}},
        SequenceCase{"RotatedAwayReadsFromTheRecordedTimeAndSaysSoOnce",
                     {sshdError(kT0), syslog(kT0, 3, 3, "cron", "other facility")},
                     {{{sshdError(kT0 + 5, "a")}, 0, false, {at("a", kT0 + 5)}},
                      {{sshdError(kT0 + 5, "of the recorded second"), sshdError(kT0 + 6, "b")},
                       3,
                       false,
                       {at("b", kT0 + 6)},
                       1},
                      {{sshdError(kT0 + 7, "c")}, 0, false, {at("c", kT0 + 7)}},
                      {{}, 3, false, {}, 1},
                      {{}, 0, false, {}}}},
        SequenceCase{"NoiseThenMatch",
                     {sshdError(kT0)},
                     {{noise(kT0 + 1, 1000), 0, false, {}},
                      {joined(noise(kT0 + 20, 10), std::vector{sshdError(kT0 + 21, "match")}),
                       0,
                       false,
                       {at("match", kT0 + 21)}}}},
        SequenceCase{"RestartTakesANewBaseline",
                     {sshdError(kT0)},
                     {{{sshdError(kT0 + 1, "a")}, 0, false, {at("a", kT0 + 1)}},
                      {{sshdError(kT0 + 2, "while stopped")}, 0, true, {}},
                      {{sshdError(kT0 + 3, "b")}, 0, false, {at("b", kT0 + 3)}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventWatchAgentTest, ThreeNewMatchesGiveThreeMailsInOrderAndNoneOnTheNextCheck) {
  startWatchingSshd({sshdError(kT0)});
  check();
  auto& journal = journal_.journals[""];
  journal.push_back(sshdError(kT0 + 1, "one"));
  // A warning of sshd and the source "SSHD" have other names, so only the three Error records of
  // "sshd" are mailed.
  journal.push_back(syslog(kT0 + 2, 4, 4, "sshd", "a warning is another event"));
  journal.push_back(syslog(kT0 + 2, 4, 3, "SSHD", "another source by letter case"));
  journal.push_back(sshdError(kT0 + 3, "two"));
  journal.push_back(sshdError(kT0 + 4, "three"));
  check();
  EXPECT_THAT(mailedBodies(), ElementsAre("one at " + qm::dateTimeText(kT0 + 1),
                                          "two at " + qm::dateTimeText(kT0 + 3),
                                          "three at " + qm::dateTimeText(kT0 + 4)));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 4)});
  // With no new records the next check mails nothing more.
  check();
  EXPECT_EQ(mail_.sent.size(), 3U);
}

// No start here, so the times written in the document are kept. A missing attribute and an empty
// one both take a baseline at the log's last record, kT0 + 1, whichever record each event matches.
TEST_F(EventWatchAgentTest, AnEmptyTimeAndNoTimeBothTakeTheBaseline) {
  journal_.journals[""] = {sshdError(kT0), syslog(kT0 + 1, 4, 6, "sshd", "x")};
  writeSettings(document(computer(
      "", log("auth", eventXml(kSshdError) +
                          "<event name=\"6: sshd  (Information)\" timegenerated=\"\"/>"))));
  check();
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(),
            (std::vector<std::string>{qm::dateTimeText(kT0 + 1), qm::dateTimeText(kT0 + 1)}));
}

// The watched name holds no message id, so records with different MESSAGE_IDs both match. A
// trailing blank or another letter case in the source does not.
TEST_F(EventWatchAgentTest, OnlyTheExactNameMatchesWhateverTheIdentifier) {
  startWatchingSshd({sshdError(kT0)});
  check();
  auto& journal = journal_.journals[""];
  JournalEntry withId = sshdError(kT0 + 1, "identifier one");
  withId.fields.emplace_back("MESSAGE_ID", "00000001000000000000000000000000");
  JournalEntry otherId = sshdError(kT0 + 2, "identifier two");
  otherId.fields.emplace_back("MESSAGE_ID", "00000002000000000000000000000000");
  journal.push_back(withId);
  journal.push_back(syslog(kT0 + 3, 4, 3, "sshd ", "a blank more in the source"));
  journal.push_back(syslog(kT0 + 4, 4, 3, "Sshd", "another letter case"));
  journal.push_back(otherId);
  check();
  EXPECT_THAT(mailedBodies(), ElementsAre("identifier one at " + qm::dateTimeText(kT0 + 1),
                                          "identifier two at " + qm::dateTimeText(kT0 + 2)));
}

// Each record is examined once: records that do not match are not read again by later checks.
TEST_F(EventWatchAgentTest, ACheckReadsOnlyWhatIsNew) {
  // The 1000 records are spread ten to a second. A check with nothing new reads no entry; 500 new
  // records are read once each, and a later check does not read them again.
  std::vector<JournalEntry> old;
  for (int i = 0; i < 1000; ++i) old.push_back(sshdError(kT0 + i / 10));
  startWatchingSshd(old);
  check();
  journal_.entriesRead = 0;
  check();
  EXPECT_EQ(journal_.entriesRead, 0U);
  auto& journal = journal_.journals[""];
  const auto unmatched = noise(kT0 + 200, 500);
  journal.insert(journal.end(), unmatched.begin(), unmatched.end());
  check();
  EXPECT_EQ(journal_.entriesRead, 500U);
  journal_.entriesRead = 0;
  check();
  EXPECT_EQ(journal_.entriesRead, 0U);
  journal.push_back(sshdError(kT0 + 300));
  check();
  EXPECT_EQ(journal_.entriesRead, 1U);
  EXPECT_EQ(mail_.sent.size(), 1U);
}

TEST_F(EventWatchAgentTest, TheAlertMailCarriesTheRecordAndTheEntry) {
  // accounts maps uids to account names in the fake journal.
  journal_.accounts[1000] = "alice";
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(
      computer("", log("auth", eventXml(kSshdError, "", "a@example.org, b@example.org")))));
  agent_.start();
  check();
  journal_.journals[""].push_back(syslog(kT0 + 1, 4, 3, "sshd", "m1", 1000));
  journal_.journals[""].push_back(syslog(kT0 + 2, 4, 3, "sshd", "m2", 4242));
  journal_.journals[""].push_back(syslog(kT0 + 3, 4, 3, "sshd", "m3"));
  check();
  ASSERT_EQ(mail_.sent.size(), 3U);
  const auto& first = mail_.sent[0];
  EXPECT_EQ(first.server.host, "mail.example.org");
  EXPECT_EQ(first.server.port, 25);
  EXPECT_EQ(first.server.heloName, "watcher01");
  EXPECT_TRUE(first.server.failOnRefusedRecipient);
  EXPECT_EQ(first.message.fromAddress, "logwell@example.org");
  EXPECT_THAT(first.message.recipients, ElementsAre("a@example.org", "b@example.org"));
  // The local computer's address is the empty string, and [computername] is the address, so the
  // subject ends in a blank.
  EXPECT_EQ(first.message.subject, "Error on ");
}

TEST_F(EventWatchAgentTest, TheUserNameIsTheAccountTheUidOrNA) {
  journal_.accounts[1000] = "alice";
  writeSettings(
      document(computer("srv01", log("auth",
                                     "<event name=\"3: sshd  (Error)\" mailaddress=\"x@y\" "
                                     "subject=\"[username]\" body=\"\"/>"))));
  auto& journal = journal_.journals["srv01"];
  journal = {sshdError(kT0)};
  agent_.start();
  check();
  journal.insert(journal.end(),
                 {syslog(kT0 + 1, 4, 3, "sshd", "m1", 1000),
                  syslog(kT0 + 2, 4, 3, "sshd", "m2", 4242), syslog(kT0 + 3, 4, 3, "sshd", "m3")});
  check();
  // Uid 1000 has an account, 4242 has none and shows as the number, and a record without _UID
  // gives "N/A".
  EXPECT_THAT(mailedSubjects(), ElementsAre("alice", "4242", "N/A"));
}

// srv-off fails to open and srv02's "Application" is not a log name, and both are reported under
// the agent's name. srv02's auth log is still read and mailed.
TEST_F(EventWatchAgentTest, AFailingComputerOrLogDoesNotStopTheNextOne) {
  journal_.journals["srv02"] = {sshdError(kT0)};
  writeSettings(document(computer("srv-off", log("auth", eventXml(kSshdError))) +
                         computer("srv02", log("Application", eventXml(kSshdError)) +
                                               log("auth", eventXml(kSshdError)))));
  agent_.start();
  check();
  journal_.failing["srv-off"] = "113: No route to host";
  journal_.journals["srv02"].push_back(sshdError(kT0 + 1));
  systemLog_.entries.clear();
  check();
  // The computers are read at the same time: their entries come in the order they are done.
  EXPECT_THAT(
      systemLog_.entries,
      UnorderedElementsAre(Entry{"LogwellAgent", LogEntryType::Error, "113: No route to host"},
                           Entry{"LogwellAgent", LogEntryType::Error,
                                 "The event log \"Application\" does not exist on the computer "
                                 "\"srv02\""}));
  EXPECT_THAT(mailedSubjects(), ElementsAre("Error on srv02"));
  // The failing computer is tried again at the next check.
  journal_.opens = 0;
  check();
  // Two opens means both computers are opened at this check: srv-off is tried again, not dropped.
  EXPECT_EQ(journal_.opens, 2U);
  EXPECT_TRUE(agent_.timer().enabled());
}

TEST_F(EventWatchAgentTest, AReadErrorIsReportedAndTheCheckGoesOn) {
  // A read error on srv01 leaves its time empty, with no baseline, while srv02 takes its own.
  journal_.failOnRead["srv01"] = "74: Bad message";
  journal_.journals["srv02"] = {sshdError(kT0)};
  writeSettings(document(computer("srv01", log("auth", eventXml(kSshdError))) +
                         computer("srv02", log("auth", eventXml(kSshdError)))));
  check();
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"LogwellAgent", LogEntryType::Error, "74: Bad message"}));
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{"", qm::dateTimeText(kT0)}));
}

// A recorded time that the agent did not write (the console replaced the entry, or the file was
// edited by hand) starts the event anew: a baseline, whatever the text.
TEST_F(EventWatchAgentTest, ARecordedTimeTheAgentDidNotWriteTakesANewBaseline) {
  // Each text runs the whole scenario again. startWatchingSshd restarts the agent, so every round
  // begins from a fresh baseline.
  for (const std::string& time :
       std::vector<std::string>{"yesterday", "", qm::dateTimeText(kT0 - 100)}) {
    startWatchingSshd({sshdError(kT0)});
    check();
    journal_.journals[""].push_back(sshdError(kT0 + 1, "before the edit"));
    writeSettings(document(computer("", log("auth", eventXml(kSshdError, time)))));
    mail_.sent.clear();
    check();
    EXPECT_TRUE(mail_.sent.empty()) << time;
    EXPECT_TRUE(systemLog_.entries.empty()) << time;
    // The record that came before the edit is taken into the new baseline without a mail or an
    // entry.
    EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 1)}) << time;
    journal_.journals[""].push_back(sshdError(kT0 + 2, "after"));
    check();
    EXPECT_THAT(mailedBodies(), ElementsAre(at("after", kT0 + 2))) << time;
  }
}

// A mail server that does not answer: the alerts wait in the outbox, the positions and times
// move on, and the mails go out once, when the server is back.
TEST_F(EventWatchAgentTest, AlertsKeptForAServerThatIsDownGoOutOnceWhenItIsBack) {
  // With the server down the alerts stay stored and the time moves on to kT0 + 2. Once the failure
  // is cleared, the next delivery sends both, and a further check sends nothing again.
  startWatchingSshd({sshdError(kT0)});
  check();
  journal_.journals[""].push_back(sshdError(kT0 + 1, "one"));
  journal_.journals[""].push_back(sshdError(kT0 + 2, "two"));
  mail_.failWith = "Connection refused";
  mail_.failureMayPass = true;
  check();
  ASSERT_FALSE(systemLog_.entries.empty());
  const Entry& failure = systemLog_.entries.front();
  EXPECT_EQ(failure.source, "Logwell");
  // A summary line first, then the agent's own text.
  EXPECT_THAT(failure.text,
              ::testing::EndsWith("\nSMTP Client Could not send mail: Connection refused"));
  // It names the entry and the record.
  EXPECT_THAT(failure.fields,
              ::testing::IsSupersetOf({qm::platform::LogField{"QM_COMPUTER", ""},
                                       qm::platform::LogField{"QM_LOG", "auth"},
                                       qm::platform::LogField{"QM_EVENT", kSshdError}}));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 2)});
  EXPECT_TRUE(mail_.sent.empty());
  mail_.failWith.reset();
  check();
  EXPECT_THAT(mailedBodies(), ElementsAre(at("one", kT0 + 1), at("two", kT0 + 2)));
  check();
  EXPECT_EQ(mail_.sent.size(), 2U);
}

// The console's new server settings, written between two checks, apply to the very next mail. The
// first mail keeps the old host.
TEST_F(EventWatchAgentTest, MailSettingsAreReadAtEveryCheck) {
  startWatchingSshd({sshdError(kT0)});
  check();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  check();
  SettingsFile console;
  console.bind(settingsPath_);
  // Fields in order: host, user, from address, port and interval.
  console.setSettings({"mx2.example.org", "", "new@example.org", 26, 30});
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  check();
  ASSERT_EQ(mail_.sent.size(), 2U);
  EXPECT_EQ(mail_.sent[0].server.host, "mail.example.org");
  EXPECT_EQ(mail_.sent[1].server.host, "mx2.example.org");
  EXPECT_EQ(mail_.sent[1].server.port, 26);
  EXPECT_EQ(mail_.sent[1].message.fromAddress, "new@example.org");
}

// The console adds an event while the agent is between its read of the file and its save: both
// changes survive.
TEST_F(EventWatchAgentTest, AnEventTheConsoleAddsDuringACheckSurvivesTheAgentsSave) {
  startWatchingSshd({sshdError(kT0)});
  check();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  SettingsFile console;
  console.bind(settingsPath_);
  const WatchedEvent added{"srv09", "cron", "6: CRON  (Information)", "x@y", "s", "b"};
  // The console adds its event from inside the first send, while the check is running. Afterwards
  // the file holds both the agent's time and the new event, whose time is still empty.
  mail_.onSend = [&] {
    if (mail_.sent.empty()) console.addEvent(added);
  };
  check();
  EXPECT_EQ(mail_.sent.size(), 2U);
  const auto events = console.watchedEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1], added);
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{qm::dateTimeText(kT0 + 2), ""}));
}

TEST_F(EventWatchAgentTest, AnEventTheConsoleDeletesDuringACheckStaysDeleted) {
  startWatchingSshd({sshdError(kT0)});
  check();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  SettingsFile console;
  console.bind(settingsPath_);
  // The deletion happens during the check; the agent's save must not bring the event back.
  mail_.onSend = [&] { console.deleteEvent({"", "auth", kSshdError, "", "", ""}); };
  check();
  EXPECT_TRUE(console.watchedEvents().empty());
}

TEST_F(EventWatchAgentTest, ATimerTickRunsACheckAndTheNextComesAnIntervalAfterIt) {
  startWatchingSshd({sshdError(kT0)});
  // Advancing the clock by one interval makes the first tick due. The baseline it takes shows a
  // check ran, and the next deadline is one interval after the tick.
  clock_.advance(std::chrono::seconds(30));
  agent_.timer().fireIfDue();
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0)});
  EXPECT_EQ(agent_.timer().deadline(), clock_.now() + std::chrono::seconds(30));
}

// A computer that does not answer holds up only itself: the one after it in the file is read and
// mailed meanwhile. The slow computer answers only once the fast one has been read, which it could
// never be if the computers were read one after another.
TEST_F(EventWatchAgentTest, ASlowComputerListedFirstHoldsUpOnlyItself) {
  journal_.journals["slow"] = {sshdError(kT0)};
  journal_.journals["fast"] = {sshdError(kT0)};
  writeSettings(document(computer("slow", log("auth", eventXml(kSshdError))) +
                         computer("fast", log("auth", eventXml(kSshdError)))));
  agent_.start();
  check();
  journal_.journals["slow"].push_back(sshdError(kT0 + 1, "slow"));
  journal_.journals["fast"].push_back(sshdError(kT0 + 2, "fast"));
  std::mutex mutex;
  std::condition_variable fastRead;
  bool fastOpened = false;
  bool slowWaitedInVain = false;
  journal_.onOpen["fast"] = [&](std::stop_token) {
    const std::lock_guard lock(mutex);
    fastOpened = true;
    fastRead.notify_all();
  };
  // slow's open waits up to 30 seconds for fast to be opened. If the computers were read one after
  // another, with slow first, the wait would always run out.
  journal_.onOpen["slow"] = [&](std::stop_token) {
    std::unique_lock lock(mutex);
    slowWaitedInVain =
        !fastRead.wait_for(lock, std::chrono::seconds(30), [&] { return fastOpened; });
  };
  check();
  EXPECT_FALSE(slowWaitedInVain);
  // Each computer's alerts go out as soon as it is read.
  EXPECT_THAT(mailedBodies(), UnorderedElementsAre(at("fast", kT0 + 2), at("slow", kT0 + 1)));
  EXPECT_EQ(recordedTimes(),
            (std::vector<std::string>{qm::dateTimeText(kT0 + 1), qm::dateTimeText(kT0 + 2)}));
}

// A stop request while a computer keeps the check waiting ends that wait at once: nothing is
// reported or mailed for the check, and it returns.
TEST_F(EventWatchAgentTest, AStopDuringTheReadOfASilentComputerEndsTheCheck) {
  std::atomic<bool> waiting = false;
  bool stoppedInTime = false;
  // stopPending reports a stop as pending once silent's open has begun to wait, so the check
  // returns without waiting for that read.
  EventWatchAgent agent(parts([&] { return waiting.load(); }));
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(computer("silent", log("auth", eventXml(kSshdError))) +
                         computer("", log("auth", eventXml(kSshdError)))));
  journal_.onOpen["silent"] = [&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    waiting = true;
    // The wait ends only on the stop token or after 60 seconds; the predicate never ends it.
    stopped.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
    stoppedInTime = stop.stop_requested();
    throw qm::platform::JournalError("stopped");
  };
  agent.checkEvents();
  // The stop that the check returned for ends the read.
  agent.stop();
  EXPECT_TRUE(stoppedInTime);
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Information, "Service stopped"}));
  EXPECT_TRUE(mail_.sent.empty());
}

// --- trouble: every matching record is mailed once, whatever fails on the way -------------------

enum class Trouble {
  PortUnusable,          // the settings cannot carry a mail
  MailCannotBeComposed,  // the entry names no recipient
  ServerDown,            // the mails wait in the outbox
  ComputerCannotBeOpened,
  ReadFails,
  TimesCannotBeWritten,  // the settings lock cannot be had
};

struct TroubleCase {
  const char* name;
  Trouble trouble;
};

class EventWatchTroubleTest : public EventWatchAgentTest,
                              public ::testing::WithParamInterface<TroubleCase> {
 protected:
  // on causes the trouble and off mends it; each case changes only the setting or fake it names.
  void cause(bool on) {
    switch (GetParam().trouble) {
      case Trouble::PortUnusable:
        setPort(on ? "2x" : "25");
        break;
      case Trouble::MailCannotBeComposed:
        editInPlace([&](DetectElement detect) {
          detect.eventDetect()
              .find("")
              .find("auth")
              .find(kSshdError)
              .setMailAddress(on ? "" : "ops@example.org");
        });
        break;
      case Trouble::ServerDown:
        mail_.failureMayPass = true;
        if (on)
          mail_.failWith = "Connection refused";
        else
          mail_.failWith.reset();
        break;
      case Trouble::ComputerCannotBeOpened:
        if (on)
          journal_.failing[""] = "113: No route to host";
        else
          journal_.failing.clear();
        break;
      case Trouble::ReadFails:
        if (on)
          journal_.failOnRead[""] = "74: Bad message";
        else
          journal_.failOnRead.clear();
        break;
      case Trouble::TimesCannotBeWritten:
        blockSettingsLock(on);
        break;
    }
  }
};

TEST_P(EventWatchTroubleTest, EveryMatchingRecordIsMailedOnceWhenTheTroubleIsMended) {
  startWatchingSshd({sshdError(kT0)});
  check();
  auto& journal = journal_.journals[""];
  journal.push_back(sshdError(kT0 + 1, "a"));
  journal.push_back(sshdError(kT0 + 2, "b"));
  // "a" and "b" arrive while the trouble holds, and "c" only after it is mended. All three must go
  // out once, in journal order, and the recorded time must reach kT0 + 3.
  cause(true);
  check();
  EXPECT_FALSE(systemLog_.entries.empty()) << "the trouble is reported";
  journal.push_back(sshdError(kT0 + 3, "c"));
  cause(false);
  check();
  check();
  EXPECT_THAT(mailedBodies(), ElementsAre(at("a", kT0 + 1), at("b", kT0 + 2), at("c", kT0 + 3)));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 3)});
  // A failure that holds a log up is no backlog.
  for (const Entry& entry : systemLog_.entries)
    EXPECT_THAT(entry.text, ::testing::Not(::testing::HasSubstr("catching up")));
}

INSTANTIATE_TEST_SUITE_P(
    Troubles, EventWatchTroubleTest,
    ::testing::Values(TroubleCase{"PortUnusable", Trouble::PortUnusable},
                      TroubleCase{"MailCannotBeComposed", Trouble::MailCannotBeComposed},
                      TroubleCase{"ServerDown", Trouble::ServerDown},
                      TroubleCase{"ComputerCannotBeOpened", Trouble::ComputerCannotBeOpened},
                      TroubleCase{"ReadFails", Trouble::ReadFails},
                      TroubleCase{"TimesCannotBeWritten", Trouble::TimesCannotBeWritten}),
    [](const auto& info) { return std::string(info.param.name); });

// A baseline whose time cannot be written is kept all the same: the next check reads on from it
// rather than take a new baseline that would skip what came in between.
TEST_F(EventWatchAgentTest, ABaselineWhoseTimeCannotBeWrittenIsKept) {
  startWatchingSshd({sshdError(kT0)});
  // With the lock blocked the baseline time cannot be saved; one entry reports it and the file
  // keeps "".
  blockSettingsLock(true);
  check();
  EXPECT_EQ(systemLog_.entries.size(), 1U);
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{""});
  blockSettingsLock(false);
  journal_.journals[""].push_back(sshdError(kT0 + 1, "in between"));
  check();
  // "in between" is mailed, so the baseline held in memory was read on from rather than taken
  // again.
  EXPECT_THAT(mailedBodies(), ElementsAre(at("in between", kT0 + 1)));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 1)});
}

// A record whose alert cannot be stored comes again; the alerts of other events stored after it
// in the same batch are not sent twice.
TEST_F(EventWatchAgentTest, AnAlertThatCannotBeStoredDoesNotRepeatTheOnesAfterIt) {
  // The error event has no recipient, so its alert cannot be made; the information event can be
  // sent. Its alert is stored after the failed one in the same batch.
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(computer(
      "", log("auth", eventXml(kSshdError, "", "") + eventXml("6: sshd  (Information)")))));
  agent_.start();
  check();
  auto& journal = journal_.journals[""];
  journal.push_back(sshdError(kT0 + 1, "no recipient yet"));
  journal.push_back(syslog(kT0 + 2, 4, 6, "sshd", "info"));
  check();
  EXPECT_THAT(mailedBodies(), ElementsAre(at("info", kT0 + 2)));
  editInPlace([](DetectElement detect) {
    detect.eventDetect().find("").find("auth").find(kSshdError).setMailAddress("x@example.org");
  });
  check();
  check();
  // Once a recipient is set, the failed record is mailed, and "info" is not mailed a second time.
  EXPECT_THAT(mailedBodies(), ElementsAre(at("info", kT0 + 2), at("no recipient yet", kT0 + 1)));
  EXPECT_EQ(recordedTimes(),
            (std::vector<std::string>{qm::dateTimeText(kT0 + 1), qm::dateTimeText(kT0 + 2)}));
}

// 1000 records, ten per second, from kT0 + 1. The last has i = 999, so the time is kT0 + 1 + 99 =
// kT0 + 100. One open and no entry show that they fit into one check.
TEST_F(EventWatchAgentTest, AThousandMatchingRecordsInOneCheckAreAllMailedInOrder) {
  startWatchingSshd({sshdError(kT0)});
  check();
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    journal_.journals[""].push_back(sshdError(kT0 + 1 + i / 10, "burst " + std::to_string(i)));
    expected.push_back(at(("burst " + std::to_string(i)).c_str(), kT0 + 1 + i / 10));
  }
  journal_.opens = 0;
  check();
  EXPECT_EQ(mailedBodies(), expected);
  EXPECT_EQ(journal_.opens, 1U);
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 100)});
  EXPECT_TRUE(systemLog_.entries.empty());
}

// Two events of one log: one read serves both, and their alerts come in the file's order.
TEST_F(EventWatchAgentTest, OneReadOfALogServesEveryEventOfIt) {
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(
      computer("", log("auth", eventXml(kSshdError) + eventXml("6: sshd  (Information)")))));
  agent_.start();
  check();
  for (int i = 0; i < 50; ++i) {
    journal_.journals[""].push_back(syslog(kT0 + 1, 4, 6, "sshd", "info"));
    journal_.journals[""].push_back(sshdError(kT0 + 1, "error"));
  }
  journal_.entriesRead = 0;
  check();
  // The log is read once, 100 records for both events. The mails follow the file's order of
  // events, so indices 0 to 49 are errors and 50 onwards information.
  EXPECT_EQ(journal_.entriesRead, 100U);
  ASSERT_EQ(mail_.sent.size(), 100U);
  EXPECT_EQ(mail_.sent[0].message.body, at("error", kT0 + 1));
  EXPECT_EQ(mail_.sent[49].message.body, at("error", kT0 + 1));
  EXPECT_EQ(mail_.sent[50].message.body, at("info", kT0 + 1));
}

// A backlog larger than a check reads drains over the next checks, said once when it begins and
// once when it has caught up.
TEST_F(EventWatchAgentTest, ABacklogDrainsOverTheFollowingChecks) {
  // Smaller read limits, so 45 new records are more than one check reads. Since agent_ was built
  // with the old limits, the test builds its own agent.
  limits_ = {10, 1024 * 1024, 2};
  EventWatchAgent agent(parts());
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(computer("srv01", log("auth", eventXml(kSshdError)))));
  journal_.journals["srv01"] = {sshdError(kT0)};
  agent.start();
  check(agent);
  auto& journal = journal_.journals["srv01"];
  auto more = noise(kT0 + 1, 15);
  journal.insert(journal.end(), more.begin(), more.end());
  journal.push_back(sshdError(kT0 + 2, "first"));
  more = noise(kT0 + 3, 28);
  journal.insert(journal.end(), more.begin(), more.end());
  journal.push_back(sshdError(kT0 + 4, "last"));
  const Entry catchingUp{"Logwell", LogEntryType::Information,
                         "The journal of the computer \"srv01\" holds more new records than one "
                         "check reads: it is catching up over the next checks"};
  const Entry caughtUp{"Logwell", LogEntryType::Information,
                       "The journal of the computer \"srv01\" has caught up"};
  systemLog_.entries.clear();
  // The first check reaches "first" and says the backlog began; the second mails nothing and adds
  // no entry. The third reaches "last" and says it has caught up, and a fourth check adds neither
  // mail nor entry.
  check(agent);
  EXPECT_THAT(mailedBodies(), ElementsAre(at("first", kT0 + 2)));
  EXPECT_THAT(systemLog_.entries, ElementsAre(catchingUp));
  check(agent);
  EXPECT_EQ(mail_.sent.size(), 1U);
  EXPECT_THAT(systemLog_.entries, ElementsAre(catchingUp));
  check(agent);
  EXPECT_THAT(mailedBodies(), ElementsAre(at("first", kT0 + 2), at("last", kT0 + 4)));
  EXPECT_THAT(systemLog_.entries, ElementsAre(catchingUp, caughtUp));
  check(agent);
  EXPECT_EQ(mail_.sent.size(), 2U);
  EXPECT_EQ(systemLog_.entries.size(), 2U);
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 4)});
}

// A computer that accepts and never answers, listed first: the local alert is stored while it
// still waits.
TEST_F(EventWatchAgentTest, ASilentComputerListedFirstDoesNotHoldUpTheLocalAlert) {
  journal_.journals[""] = {sshdError(kT0)};
  journal_.journals["silent"] = {sshdError(kT0)};
  writeSettings(document(computer("silent", log("auth", eventXml(kSshdError))) +
                         computer("", log("auth", eventXml(kSshdError)))));
  agent_.start();
  check();
  journal_.journals[""].push_back(sshdError(kT0 + 1, "local"));
  std::atomic<bool> sent = false;
  mail_.onSend = [&] { sent = true; };
  bool waitedInVain = true;
  journal_.onOpen["silent"] = [&](std::stop_token) {
    // silent's open polls for up to 3000 × 10 ms, 30 seconds. It stops waiting as soon as the
    // local alert is sent or stored, then fails.
    for (int i = 0; i < 3000 && waitedInVain; ++i) {
      if (sent || agent_.alertSender().waiting() > 0)
        waitedInVain = false;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw qm::platform::JournalError("No answer from \"silent\" in time (read the journal)");
  };
  check();
  EXPECT_FALSE(waitedInVain);
  EXPECT_THAT(mailedBodies(), ElementsAre(at("local", kT0 + 1)));
}

// The next check comes while a computer is still being read: that computer is not read again
// until its read is done, and its records are mailed once.
TEST_F(EventWatchAgentTest, AComputerStillBeingReadIsNotReadTwiceAtOnce) {
  journal_.journals[""] = {sshdError(kT0)};
  journal_.journals["slow"] = {sshdError(kT0)};
  writeSettings(document(computer("slow", log("auth", eventXml(kSshdError))) +
                         computer("", log("auth", eventXml(kSshdError)))));
  agent_.start();
  check();
  journal_.journals["slow"].push_back(sshdError(kT0 + 1, "slow"));
  journal_.journals[""].push_back(sshdError(kT0 + 2, "local"));
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> slowOpens = 0;
  journal_.onOpen["slow"] = [&](std::stop_token) {
    // Only the first open of slow blocks. Advancing the clock 31 seconds inside that read makes
    // the next check due while slow is still being read.
    if (slowOpens++ > 0) return;
    // The next check is due while this computer is read.
    clock_.advance(std::chrono::seconds(31));
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  check();
  // This second check starts while slow's first read is still going on, and must not open slow
  // again.
  check();
  EXPECT_EQ(slowOpens, 1);
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // Read again once its first read is done, its record mailed once.
  for (int i = 0; i < 30 && slowOpens < 2; ++i) {
    check();
    // The check returns at once (the next one is due); a read it started opens soon.
    for (int k = 0; k < 100 && slowOpens < 2; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stop ends any read still going on, so the counts and mails can be checked.
  agent_.stop();
  EXPECT_EQ(slowOpens, 2);
  EXPECT_THAT(mailedBodies(), UnorderedElementsAre(at("local", kT0 + 2), at("slow", kT0 + 1)));
}

// The interval counts from the start of a check: a long check is followed by the next one at
// once, a short one after the rest of the interval.
TEST_F(EventWatchAgentTest, TheIntervalCountsFromTheStartOfACheck) {
  journal_.journals["srv01"] = {sshdError(kT0)};
  writeSettings(document(computer("srv01", log("auth", eventXml(kSshdError)))));
  agent_.start();
  for (const int seconds : {10, 45}) {
    // Each round starts its check exactly at the deadline. The open then moves the clock on by the
    // check's length, 10 or 45 seconds.
    const auto started = clock_.now() + std::chrono::seconds(30);
    clock_.set(started);
    journal_.onOpen["srv01"] = [&](std::stop_token) {
      clock_.advance(std::chrono::seconds(seconds));
    };
    agent_.timer().fireIfDue();
    agent_.alertSender().deliverPending();
    // In both rounds the next deadline is 30 seconds after the check began, not after it ended.
    EXPECT_EQ(agent_.timer().deadline(), started + std::chrono::seconds(30)) << seconds;
  }
  // The 45-second check is over: the next one is due now.
  EXPECT_LE(*agent_.timer().deadline(), clock_.now());
}

// [hostname] is the name the watched computer writes into its records (the address when its
// records carry none), [time] the record's time in ISO 8601 with its offset from UTC.
TEST_F(EventWatchAgentTest, TheHostNameAndTimePlaceholdersNameTheRecordsComputerAndTime) {
  // TZ is UTC, so [time] gives +00:00. kT0 + 1 is 22:13:21 on the date the kT0 comment shows.
  setenv("TZ", "UTC", 1);
  tzset();
  journal_.journals["10.0.0.7"] = {sshdError(kT0)};
  writeSettings(
      document(computer("10.0.0.7", log("auth",
                                        "<event name=\"3: sshd  (Error)\" mailaddress=\"x@y\" "
                                        "subject=\"[hostname] [time]\" body=\"[TIME]\"/>"))));
  agent_.start();
  check();
  JournalEntry named = sshdError(kT0 + 1);
  named.fields.emplace_back("_HOSTNAME", "web01");
  journal_.journals["10.0.0.7"].push_back(named);
  journal_.journals["10.0.0.7"].push_back(sshdError(kT0 + 2));
  check();
  // The first record names its host in _HOSTNAME; the second has none, so the address stands in.
  // The [TIME] body shows the placeholders match in any letter case.
  EXPECT_THAT(mailedSubjects(),
              ElementsAre("web01 2023-11-14 22:13:21+00:00", "10.0.0.7 2023-11-14 22:13:22+00:00"));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace logwell
