#include "logwell/agent/EventWatchAgent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <string>
#include <vector>

#include "ScratchFolder.h"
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

constexpr std::int64_t kT0 = 1700000000;  // 11/14/23 22:13:20 UTC

// A syslog record: facility and priority numbers as the journal stores them.
JournalEntry syslog(std::int64_t seconds, int facility, int priority, std::string identifier,
                    std::string message, std::optional<int> uid = std::nullopt,
                    std::uint64_t microseconds = 0) {
  JournalEntry entry{static_cast<std::uint64_t>(seconds) * 1000000U + microseconds,
                     {{"_TRANSPORT", "syslog"},
                      {"SYSLOG_FACILITY", std::to_string(facility)},
                      {"PRIORITY", std::to_string(priority)},
                      {"SYSLOG_IDENTIFIER", std::move(identifier)},
                      {"MESSAGE", std::move(message)}}};
  if (uid) entry.fields.emplace_back("_UID", std::to_string(*uid));
  return entry;
}

JournalEntry sshdError(std::int64_t seconds, std::string message = "Failed password",
                       std::uint64_t microseconds = 0) {
  return syslog(seconds, 4, 3, "sshd", std::move(message), std::nullopt, microseconds);
}

constexpr char kSshdError[] = "3: sshd  (Error)";

std::string eventXml(const std::string& name, const std::string& time = "",
                     const std::string& mail = "ops@example.org") {
  return "<event name=\"" + name + "\" mailaddress=\"" + mail +
         "\" subject=\"[eventtype] on [computername]\" body=\"[text] at [timegenerated]\"" +
         (time.empty() ? "" : " timegenerated=\"" + time + "\"") + "/>";
}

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
    writeInPlace(folder_ / "Log.txt", "");
  }

  void writeSettings(const std::string& text) { writeInPlace(settingsPath_, text); }

  // The watched events' recorded times, in document order.
  std::vector<std::string> recordedTimes() {
    SettingsFile file;
    file.bind(settingsPath_);
    SettingsDocument doc = file.load();
    std::vector<std::string> times;
    for (const auto& c : doc.detect().eventDetect().items())
      for (const auto& l : c.items())
        for (const auto& e : l.items()) times.push_back(e.timeGenerated());
    return times;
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
    journal_.journals[""] = journal;
    writeSettings(document(computer("", log("auth", eventXml(kSshdError)))));
    agent_.start();
    systemLog_.entries.clear();
  }

  ScratchFolder folder_;
  std::filesystem::path settingsPath_ = folder_ / "Logwell.xml";
  qm::fake::FakeJournalReader journal_;
  qm::fake::FakeMailTransport mail_;
  qm::fake::FakeSystemLog systemLog_;
  qm::fake::FakeClock clock_;
  EventWatchAgent agent_{
      {journal_, mail_, systemLog_, clock_, folder_.path(), "LogwellAgent", "watcher01"}};
};

// --- start and stop ----------------------------------------------------------------------------

TEST_F(EventWatchAgentTest, StartWithoutTheFileIsRefusedWithTheFullPath) {
  EXPECT_THROW(agent_.start(), qm::StartRefused);
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Error,
                                "The file: \"" + settingsPath_.string() + "\" does not exist!"}));
  EXPECT_FALSE(agent_.timer().enabled());
  EXPECT_EQ(readBytes(folder_ / "Log.txt"), "");
}

TEST_F(EventWatchAgentTest, StartWithADocumentThatCannotBeReadFails) {
  writeSettings("<detect><eventdetect>");
  EXPECT_THROW(agent_.start(), qm::XmlParseError);
  EXPECT_FALSE(agent_.timer().enabled());
}

TEST_F(EventWatchAgentTest, StartClearsTheRecordedTimesAndReportsTwice) {
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, "11/14/23 22:13:20") +
                                                      eventXml("6: cron  (Information)")))));
  agent_.start();
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(readBytes(settingsPath_).find("timegenerated="), std::string::npos);
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Information, "Service started: "}));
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
  std::filesystem::remove(folder_ / "Log.txt");
  writeSettings(document(""));
  EXPECT_NO_THROW(agent_.start());
  EXPECT_THAT(
      systemLog_.entries,
      ElementsAre(Entry{"Logwell", LogEntryType::Information, "Service started: "},
                  Entry{"Logwell", LogEntryType::Error, "ErrorFile not found"},
                  Entry{"Logwell", LogEntryType::Error,
                        "File " + (folder_ / "Log.txt").string() + ": No such file or directory"}));
  EXPECT_TRUE(agent_.timer().enabled());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Log.txt"));
}

TEST_F(EventWatchAgentTest, ADocumentThatCannotBeReadEndsTheCheckWithTheTimerOnAgain) {
  writeSettings(document(""));
  agent_.start();
  writeSettings("<detect>");
  EXPECT_THROW(agent_.checkEvents(), qm::XmlParseError);
  EXPECT_TRUE(agent_.timer().enabled());
}

struct IntervalCase {
  const char* name;
  std::string interval;
  bool runs;
  std::uint32_t milliseconds;
  std::string error;        // the text after "Error"
  std::string detail = {};  // the entry that follows it, if any
};

class EventWatchIntervalTest : public EventWatchAgentTest,
                               public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(EventWatchIntervalTest, StartsWithTheIntervalOrReportsAndIdles) {
  writeSettings(document("", GetParam().interval));
  EXPECT_NO_THROW(agent_.start());
  if (GetParam().error.empty()) {
    EXPECT_EQ(agent_.timer().interval(), GetParam().milliseconds);
    EXPECT_EQ(systemLog_.entries.back().text, "Service started: ");
  } else {
    std::vector<Entry> expected{{"Logwell", LogEntryType::Error, "Error" + GetParam().error}};
    if (!GetParam().detail.empty())
      expected.push_back({"Logwell", LogEntryType::Error, GetParam().detail});
    EXPECT_EQ(systemLog_.entries, expected);
    EXPECT_EQ(readBytes(folder_ / "Log.txt"), "");
  }
  EXPECT_EQ(agent_.timer().deadline().has_value(), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, EventWatchIntervalTest,
    ::testing::Values(
        IntervalCase{"Usual", "30", true, 30000, ""},
        IntervalCase{"ZeroNeverChecks", "0", false, 0, ""},
        IntervalCase{"LargestThatFits", "2147483", true, 2147483000U, ""},
        IntervalCase{"Overflow", "2147484", false, 0,
                     "Invalid check interval: 2147484 seconds (allowed: 0 to 2147483)"},
        IntervalCase{"Negative", "-1", false, 0,
                     "Invalid check interval: -1 seconds (allowed: 0 to 2147483)"},
        IntervalCase{"Empty", "", false, 0, "'' is not a valid integer value",
                     "Attribute \"checkinterval\" of element \"settings\""},
        IntervalCase{"NotANumber", "1O", false, 0, "'1O' is not a valid integer value",
                     "Attribute \"checkinterval\" of element \"settings\""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the check -----------------------------------------------------------------------------------

TEST_F(EventWatchAgentTest, ABaselineMailsNothingAndRecordsTheLogsLastRecord) {
  startWatchingSshd({sshdError(kT0), syslog(kT0 + 5, 4, 6, "sshd", "Accepted"),
                     syslog(kT0 + 9, 3, 3, "cron", "other facility")});
  agent_.checkEvents();
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 5)});
  EXPECT_TRUE(systemLog_.entries.empty());
  EXPECT_FALSE(journal_.isOpen());
}

TEST_F(EventWatchAgentTest, AnEmptyLogLeavesTheTimeEmptyAndTheNextCheckTakesTheBaseline) {
  startWatchingSshd({syslog(kT0, 3, 3, "cron", "other facility")});
  agent_.checkEvents();
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{""});
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  agent_.checkEvents();
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 1)});
}

TEST_F(EventWatchAgentTest, ARecordOfTheRecordedSecondIsNotMailed) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0, "same second", 500000));
  agent_.checkEvents();
  agent_.checkEvents();
  EXPECT_TRUE(mail_.sent.empty());
}

TEST_F(EventWatchAgentTest, TwoMatchesInOneSecondGiveOneMail) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 1, "first", 100));
  journal_.journals[""].push_back(sshdError(kT0 + 1, "second", 900000));
  agent_.checkEvents();
  EXPECT_THAT(mailedBodies(), ElementsAre("first at " + qm::dateTimeText(kT0 + 1)));
}

TEST_F(EventWatchAgentTest, ThreeNewMatchesGiveThreeMailsInOrderAndNoneOnTheNextCheck) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  auto& journal = journal_.journals[""];
  journal.push_back(sshdError(kT0 + 1, "one"));
  journal.push_back(syslog(kT0 + 2, 4, 4, "sshd", "a warning is another event"));
  journal.push_back(syslog(kT0 + 2, 4, 3, "SSHD", "another source by letter case"));
  journal.push_back(sshdError(kT0 + 3, "two"));
  journal.push_back(sshdError(kT0 + 4, "three"));
  agent_.checkEvents();
  EXPECT_THAT(mailedBodies(), ElementsAre("one at " + qm::dateTimeText(kT0 + 1),
                                          "two at " + qm::dateTimeText(kT0 + 3),
                                          "three at " + qm::dateTimeText(kT0 + 4)));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 4)});
  agent_.checkEvents();
  EXPECT_EQ(mail_.sent.size(), 3U);
}

TEST_F(EventWatchAgentTest, AnEmptyTimeAndNoTimeBothTakeTheBaseline) {
  journal_.journals[""] = {sshdError(kT0), syslog(kT0 + 1, 4, 6, "sshd", "x")};
  writeSettings(document(computer(
      "", log("auth", eventXml(kSshdError) +
                          "<event name=\"6: sshd  (Information)\" timegenerated=\"\"/>"))));
  agent_.checkEvents();
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(),
            (std::vector<std::string>{qm::dateTimeText(kT0 + 1), qm::dateTimeText(kT0 + 1)}));
}

TEST_F(EventWatchAgentTest, OnlyTheExactNameMatchesWhateverTheIdentifier) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  auto& journal = journal_.journals[""];
  JournalEntry withId = sshdError(kT0 + 1, "identifier one");
  withId.fields.emplace_back("MESSAGE_ID", "00000001000000000000000000000000");
  JournalEntry otherId = sshdError(kT0 + 2, "identifier two");
  otherId.fields.emplace_back("MESSAGE_ID", "00000002000000000000000000000000");
  journal.push_back(withId);
  journal.push_back(syslog(kT0 + 3, 4, 3, "sshd ", "a blank more in the source"));
  journal.push_back(syslog(kT0 + 4, 4, 3, "Sshd", "another letter case"));
  journal.push_back(otherId);
  agent_.checkEvents();
  EXPECT_THAT(mailedBodies(), ElementsAre("identifier one at " + qm::dateTimeText(kT0 + 1),
                                          "identifier two at " + qm::dateTimeText(kT0 + 2)));
}

TEST_F(EventWatchAgentTest, ACheckReadsOnlyWhatIsNew) {
  std::vector<JournalEntry> old;
  for (int i = 0; i < 1000; ++i) old.push_back(sshdError(kT0 + i / 10));
  startWatchingSshd(old);
  agent_.checkEvents();
  journal_.entriesRead = 0;
  agent_.checkEvents();
  EXPECT_EQ(journal_.entriesRead, 0U);
  journal_.journals[""].push_back(sshdError(kT0 + 200));
  agent_.checkEvents();
  EXPECT_EQ(journal_.entriesRead, 1U);
  EXPECT_EQ(mail_.sent.size(), 1U);
}

TEST_F(EventWatchAgentTest, TheTimeIsStoredBeforeTheMailGoesOut) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 7));
  std::vector<std::string> timesDuringSend;
  mail_.onSend = [&] { timesDuringSend = recordedTimes(); };
  agent_.checkEvents();
  EXPECT_EQ(timesDuringSend, std::vector<std::string>{qm::dateTimeText(kT0 + 7)});
}

TEST_F(EventWatchAgentTest, TheAlertMailCarriesTheRecordAndTheEntry) {
  journal_.accounts[1000] = "alice";
  startWatchingSshd({sshdError(kT0)});
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, qm::dateTimeText(kT0),
                                                           "a@example.org, b@example.org")))));
  journal_.journals[""].push_back(syslog(kT0 + 1, 4, 3, "sshd", "m1", 1000));
  journal_.journals[""].push_back(syslog(kT0 + 2, 4, 3, "sshd", "m2", 4242));
  journal_.journals[""].push_back(syslog(kT0 + 3, 4, 3, "sshd", "m3"));
  agent_.checkEvents();
  ASSERT_EQ(mail_.sent.size(), 3U);
  const auto& first = mail_.sent[0];
  EXPECT_EQ(first.server.host, "mail.example.org");
  EXPECT_EQ(first.server.port, 25);
  EXPECT_EQ(first.server.heloName, "watcher01");
  EXPECT_TRUE(first.server.failOnRefusedRecipient);
  EXPECT_EQ(first.message.fromAddress, "logwell@example.org");
  EXPECT_THAT(first.message.recipients, ElementsAre("a@example.org", "b@example.org"));
  EXPECT_EQ(first.message.subject, "Error on ");
}

TEST_F(EventWatchAgentTest, TheUserNameIsTheAccountTheUidOrNA) {
  journal_.accounts[1000] = "alice";
  startWatchingSshd({sshdError(kT0)});
  writeSettings(
      document(computer("srv01", log("auth",
                                     "<event name=\"3: sshd  (Error)\" mailaddress=\"x@y\" "
                                     "subject=\"[username]\" body=\"\" timegenerated=\"" +
                                         qm::dateTimeText(kT0) + "\"/>"))));
  auto& journal = journal_.journals["srv01"];
  journal = {syslog(kT0 + 1, 4, 3, "sshd", "m1", 1000), syslog(kT0 + 2, 4, 3, "sshd", "m2", 4242),
             syslog(kT0 + 3, 4, 3, "sshd", "m3")};
  agent_.checkEvents();
  EXPECT_THAT(mailedSubjects(), ElementsAre("alice", "4242", "N/A"));
}

TEST_F(EventWatchAgentTest, AFailingComputerOrLogDoesNotStopTheNextOne) {
  journal_.failing["srv-off"] = "113: No route to host";
  journal_.journals["srv02"] = {sshdError(kT0 + 1)};
  const std::string time = qm::dateTimeText(kT0);
  writeSettings(document(computer("srv-off", log("auth", eventXml(kSshdError, time))) +
                         computer("srv02", log("Application", eventXml(kSshdError, time)) +
                                               log("auth", eventXml(kSshdError, time)))));
  agent_.checkEvents();
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"LogwellAgent", LogEntryType::Error, "113: No route to host"},
                          Entry{"LogwellAgent", LogEntryType::Error,
                                "The event log \"Application\" does not exist on the computer "
                                "\"srv02\""}));
  EXPECT_THAT(mailedSubjects(), ElementsAre("Error on srv02"));
  // The failing computer is tried again at the next check.
  journal_.opens = 0;
  agent_.checkEvents();
  EXPECT_EQ(journal_.opens, 2U);
  EXPECT_TRUE(agent_.timer().enabled());
}

TEST_F(EventWatchAgentTest, AReadErrorIsReportedAndTheCheckGoesOn) {
  journal_.failOnRead["srv01"] = "74: Bad message";
  journal_.journals["srv02"] = {sshdError(kT0)};
  writeSettings(document(computer("srv01", log("auth", eventXml(kSshdError))) +
                         computer("srv02", log("auth", eventXml(kSshdError)))));
  agent_.checkEvents();
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"LogwellAgent", LogEntryType::Error, "74: Bad message"}));
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{"", qm::dateTimeText(kT0)}));
}

TEST_F(EventWatchAgentTest, ARecordedTimeThatCannotBeReadIsReported) {
  journal_.journals[""] = {sshdError(kT0)};
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, "yesterday")))));
  agent_.checkEvents();
  EXPECT_THAT(systemLog_.entries, ElementsAre(Entry{"LogwellAgent", LogEntryType::Error,
                                                    "'yesterday' is not a valid date and time"}));
}

TEST_F(EventWatchAgentTest, AFailedMailIsReportedAndCheckingGoesOn) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  mail_.failWith = "Connection refused";
  agent_.checkEvents();
  EXPECT_THAT(systemLog_.entries,
              ElementsAre(Entry{"Logwell", LogEntryType::Error,
                                "SMTP Client Could not send mail: Connection refused"},
                          Entry{"Logwell", LogEntryType::Error,
                                "SMTP Client Could not send mail: Connection refused"}));
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 2)});
  EXPECT_TRUE(agent_.timer().enabled());
  mail_.failWith.reset();
  agent_.checkEvents();
  EXPECT_TRUE(mail_.sent.empty());
}

TEST_F(EventWatchAgentTest, AnUnusablePortIsReportedAndNoMailIsTried) {
  journal_.journals[""] = {sshdError(kT0 + 1)};
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, qm::dateTimeText(kT0)))),
                         "30", "smtp"));
  agent_.checkEvents();
  EXPECT_THAT(systemLog_.entries, ElementsAre(Entry{"LogwellAgent", LogEntryType::Error,
                                                    "'smtp' is not a valid integer value"}));
  EXPECT_TRUE(mail_.sent.empty());
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0 + 1)});
}

TEST_F(EventWatchAgentTest, MailSettingsAreReadAtEveryMail) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  SettingsFile console;
  console.bind(settingsPath_);
  mail_.onSend = [&] {
    if (mail_.sent.empty()) console.setSettings({"mx2.example.org", "", "new@example.org", 26, 30});
  };
  agent_.checkEvents();
  ASSERT_EQ(mail_.sent.size(), 2U);
  EXPECT_EQ(mail_.sent[0].server.host, "mail.example.org");
  EXPECT_EQ(mail_.sent[1].server.host, "mx2.example.org");
  EXPECT_EQ(mail_.sent[1].server.port, 26);
}

// The console adds an event while the agent is between its read of the file and its save: both
// changes survive.
TEST_F(EventWatchAgentTest, AnEventTheConsoleAddsDuringACheckSurvivesTheAgentsSave) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  SettingsFile console;
  console.bind(settingsPath_);
  const WatchedEvent added{"srv09", "cron", "6: CRON  (Information)", "x@y", "s", "b"};
  mail_.onSend = [&] {
    if (mail_.sent.empty()) console.addEvent(added);
  };
  agent_.checkEvents();
  EXPECT_EQ(mail_.sent.size(), 2U);
  const auto events = console.watchedEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1], added);
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{qm::dateTimeText(kT0 + 2), ""}));
}

TEST_F(EventWatchAgentTest, AnEventTheConsoleDeletesDuringACheckStaysDeleted) {
  startWatchingSshd({sshdError(kT0)});
  agent_.checkEvents();
  journal_.journals[""].push_back(sshdError(kT0 + 1));
  journal_.journals[""].push_back(sshdError(kT0 + 2));
  SettingsFile console;
  console.bind(settingsPath_);
  mail_.onSend = [&] { console.deleteEvent({"", "auth", kSshdError, "", "", ""}); };
  agent_.checkEvents();
  EXPECT_TRUE(console.watchedEvents().empty());
}

TEST_F(EventWatchAgentTest, ATimerTickRunsACheckAndTheNextComesAnIntervalAfterIt) {
  startWatchingSshd({sshdError(kT0)});
  clock_.advance(std::chrono::seconds(30));
  agent_.timer().fireIfDue();
  EXPECT_EQ(recordedTimes(), std::vector<std::string>{qm::dateTimeText(kT0)});
  EXPECT_EQ(agent_.timer().deadline(), clock_.now() + std::chrono::seconds(30));
}

TEST_F(EventWatchAgentTest, AStopRequestDuringACheckEndsItAfterTheCurrentAlert) {
  bool stopRequested = false;
  EventWatchAgent agent({journal_, mail_, systemLog_, clock_, folder_.path(), "LogwellAgent",
                         "watcher01", [&] { return stopRequested; }});
  journal_.journals[""] = {sshdError(kT0 + 1, "one"), sshdError(kT0 + 2, "two")};
  writeSettings(document(computer("", log("auth", eventXml(kSshdError, qm::dateTimeText(kT0)))) +
                         computer("srv02", log("auth", eventXml(kSshdError)))));
  mail_.onSend = [&] { stopRequested = true; };
  agent.checkEvents();
  EXPECT_EQ(mail_.sent.size(), 1U);
  EXPECT_EQ(journal_.opens, 1U);
  EXPECT_EQ(recordedTimes(), (std::vector<std::string>{qm::dateTimeText(kT0 + 1), ""}));
}

}  // namespace
}  // namespace logwell
