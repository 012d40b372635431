/*
 * Exercises AlertSender, which keeps alert mails as files in an outbox folder and hands them to a
 * mail transport oldest first, writing one history entry to the system log for each outcome. store
 * only writes files; when a file cannot be written, it tries that mail at once. deliverPending
 * runs one delivery pass over a single connection, useServer sets the server that every later pass
 * uses, and start and stop run the passes on the sender's own thread. The fixture drives a fake
 * transport, a fake log and two hand-set clocks, and builds several senders over one folder to
 * stand for restarts.
 */
#include "common/AlertSender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "ScriptedSmtpServer.h"
#include "common/AlertHistory.h"
#include "common/SmtpMailTransport.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"

namespace qm {
namespace {

using platform::LogEntryType;
using platform::LogField;
using platform::MailError;
using platform::MailMessage;
using platform::MailServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Host, port and user match kAgentText, so texts built by the fixture's formatter can be compared
// literally.
const MailServer kServer{"mail.example.org", 25, "monitor01"};
const std::string kRefused = "Failed to connect to mail.example.org port 25: Connection refused";
// The service watch's entry for a failed mail, as the agent gives it.
const std::string kAgentText =
    "Could not send mail: Host :mail.example.org\r\nPort :25\r\nUserID:monitor01\r\nError message:";

// Every mail has the same two recipients; the second, in name-and-address form, appears in log
// texts by its bare address only. The three QM_ fields are what the history entries copy from the
// alert.
Alert alert(const std::string& subject) {
  MailMessage message;
  message.fromAddress = "statwell@example.org";
  message.fromName = "Quorvex Monitor - Statwell";
  message.recipients = {"ops@example.org", "On Call <oncall@example.org>"};
  message.subject = subject;
  message.body = "The service stopped.";
  return {message,
          {{"QM_COMPUTER", "db01"}, {"QM_SERVICE", "cron.service"}, {"QM_STATE", "STOPPED"}}};
}

// The fake lists only deliveries that did not throw, while its deliveries counter also counts
// failed tries; the tests check both.
std::vector<std::string> subjects(const fake::FakeMailTransport& transport) {
  std::vector<std::string> result;
  for (const auto& sent : transport.sent) result.push_back(sent.message.subject);
  return result;
}

std::vector<std::string> texts(const fake::FakeSystemLog& log) {
  std::vector<std::string> result;
  for (const auto& entry : log.entries) result.push_back(entry.text);
  return result;
}

std::string field(const fake::FakeSystemLog::Entry& entry, std::string_view name) {
  for (const auto& f : entry.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

// Sorted so the comparison does not depend on directory order; a folder not yet created counts as
// empty.
std::vector<std::string> queueFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AlertSenderTest : public ::testing::Test {
 protected:
  // Every sender built here shares the fixture's folder, log and clocks, so a second sender over
  // the same outbox stands for a restart. The formatter yields the agent's failure text quoted
  // after each failure entry. The clock lambdas read now_ and boot_ through this, so advance
  // changes what the sender sees.
  std::unique_ptr<AlertSender> makeSender(platform::MailTransport* transport = nullptr) {
    return std::make_unique<AlertSender>(AlertSender::Parts{
        outboxFolder(), transport ? *transport : transport_, log_, "Statwell",
        [](const MailServer& server, std::string_view error) {
          return "Could not send mail: Host :" + server.host +
                 "\r\nPort :" + std::to_string(server.port) + "\r\nUserID:" + server.heloName +
                 "\r\nError message:" + std::string(error);
        },
        [this] { return now_; }, OutboxLimits{}, [this] { return boot_; }});
  }

  // Each name becomes one alert whose subject is that name, stored in the given order.
  std::vector<StoreOutcome> store(AlertSender& sender, std::vector<std::string> names,
                                  IfNotStored ifNotStored = IfNotStored::ReportLost) {
    std::vector<Alert> alerts;
    for (const auto& name : names) alerts.push_back(alert(name));
    return sender.store(kServer, std::move(alerts), ifNotStored);
  }

  // The refusal is marked as one that may pass, so the sender keeps the mail and tries it again on
  // later passes.
  void serverDown() {
    transport_.failWith = kRefused;
    transport_.failureMayPass = true;
  }
  void serverUp() { transport_.failWith.reset(); }

  // Time passes: both clocks move.
  void advance(std::chrono::seconds d) {
    now_ += d;
    boot_.sinceBoot += d;
  }

  std::filesystem::path outboxFolder() const { return folder_ / "Statwell.outbox"; }

  ScratchFolder folder_;
  fake::FakeMailTransport transport_;
  fake::FakeSystemLog log_;
  // The wall clock's start; the creation and kept-until times in the expected texts follow from
  // it.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1714557600);
  // A boot identity and the time since that boot; within one boot, a mail's age is measured on
  // this clock.
  platform::BootInstant boot_{"8d1f0a6ac5f04b0e9a9c3c0f1e2d3c4b", 3h};
};

// store writes files but neither connects nor logs. The pass then sends all three in storage order
// over one held connection, removes their files and logs one entry each.
TEST_F(AlertSenderTest, AStoreKeepsThePassesAlertsWithoutTryingAnyServer) {
  auto sender = makeSender();
  EXPECT_THAT(store(*sender, {"first", "second", "third"}),
              ElementsAre(StoreOutcome::Stored, StoreOutcome::Stored, StoreOutcome::Stored));
  EXPECT_EQ(transport_.deliveries, 0);
  EXPECT_THAT(log_.entries, IsEmpty());
  EXPECT_EQ(sender->waiting(), 3u);
  EXPECT_THAT(queueFiles(outboxFolder()), SizeIs(3));

  std::vector<bool> keptWhileDelivering;
  // Records, for each mail, whether the fake's connection was held open while that mail was
  // delivered.
  transport_.onDeliver = [&](const platform::PreparedMail&) {
    keptWhileDelivering.push_back(transport_.keepingConnection);
  };
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("first", "second", "third"));
  EXPECT_THAT(keptWhileDelivering, ElementsAre(true, true, true)) << "one connection";
  EXPECT_FALSE(transport_.keepingConnection) << "closed after the round";
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
  EXPECT_THAT(texts(log_),
              ElementsAre("Mail \"first\" to ops@example.org, oncall@example.org delivered",
                          "Mail \"second\" to ops@example.org, oncall@example.org delivered",
                          "Mail \"third\" to ops@example.org, oncall@example.org delivered"));
}

TEST_F(AlertSenderTest, EveryHistoryEntryCarriesItsKindTheAlertsFieldsAndTheMails) {
  auto sender = makeSender();
  store(*sender, {"Cron (cron.service)"});
  sender->deliverPending();
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Information);
  // Field order: MESSAGE_ID, then the alert's own fields in their order, then subject,
  // bare-address recipients, attempts and the creation time in UTC.
  EXPECT_THAT(log_.entries[0].fields, ElementsAreArray(std::vector<LogField>{
                                          {"MESSAGE_ID", std::string(history::kDelivered)},
                                          {"QM_COMPUTER", "db01"},
                                          {"QM_SERVICE", "cron.service"},
                                          {"QM_STATE", "STOPPED"},
                                          {"QM_SUBJECT", "Cron (cron.service)"},
                                          {"QM_RECIPIENTS", "ops@example.org, oncall@example.org"},
                                          {"QM_ATTEMPTS", "1"},
                                          {"QM_CREATED", "2024-05-01T10:00:00Z"}}));
}

// A temporary failure logs one Error entry with the kept-until time, one day after creation,
// followed by the agent's text. Later failed tries of the same mail log nothing.
TEST_F(AlertSenderTest, AFirstFailureSaysWhatFailedAndUntilWhenItIsKeptThenTheAgentsText) {
  auto sender = makeSender();
  serverDown();
  EXPECT_THAT(store(*sender, {"Cron (cron.service)"}), ElementsAre(StoreOutcome::Stored));
  sender->deliverPending();
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Error);
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"Cron (cron.service)\" to ops@example.org, oncall@example.org not delivered, "
            "kept until 2024-05-02 10:00:00 UTC: " +
                kRefused + "\n" + kAgentText + kRefused);
  EXPECT_EQ(field(log_.entries[0], "MESSAGE_ID"), history::kKept);
  EXPECT_EQ(field(log_.entries[0], "QM_ATTEMPTS"), "1");

  // Tries at 0 and 30 minutes fail and the try at 60 minutes succeeds: 3 attempts, kept for the
  // hour since creation.
  advance(30min);
  sender->deliverPending();
  EXPECT_THAT(log_.entries, SizeIs(1)) << "one failure entry per alert";
  serverUp();
  advance(30min);
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("Cron (cron.service)"));
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_EQ(log_.entries[1].text,
            "Mail \"Cron (cron.service)\" to ops@example.org, oncall@example.org (queued "
            "2024-05-01 10:00:00 UTC) delivered after 3 attempts, kept for 1 hour");
  EXPECT_EQ(field(log_.entries[1], "QM_ATTEMPTS"), "3");
  EXPECT_EQ(sender->waiting(), 0u);
}

TEST_F(AlertSenderTest, AMailThatFailedOnceAndWentOutNextIsDeliveredAfterTwoAttempts) {
  auto sender = makeSender();
  // The fake counts a try before calling onDeliver, so deliveries is 1 on the first try. The
  // temporary 451 fails it, and the next pass delivers it on attempt 2.
  transport_.onDeliver = [&](const platform::PreparedMail&) {
    if (transport_.deliveries == 1) throw MailError("451 4.3.0 Try again later", true);
  };
  store(*sender, {"greylisted"});
  sender->deliverPending();
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("greylisted"));
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_THAT(log_.entries[0].text, HasSubstr("Error message:451 4.3.0 Try again later"));
  EXPECT_THAT(log_.entries[1].text, HasSubstr("delivered after 2 attempts"));
}

// While the oldest mail fails, newer ones are not tried. Each newer mail gets one entry saying so,
// with QM_ATTEMPTS 0. Its kept-until time comes from its own creation, which here is the same
// instant as the older mail's.
TEST_F(AlertSenderTest, AlertsBehindAFailedOneAreToldOnceWithoutAnAttemptCounted) {
  auto sender = makeSender();
  serverDown();
  store(*sender, {"older"});
  sender->deliverPending();
  store(*sender, {"newer"});
  sender->deliverPending();
  EXPECT_EQ(transport_.deliveries, 2) << "only the oldest is tried";
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_EQ(log_.entries[1].text,
            "Mail \"newer\" to ops@example.org, oncall@example.org not sent yet: an earlier mail "
            "could not be delivered; kept until 2024-05-02 10:00:00 UTC: " +
                kRefused + "\n" + kAgentText + kRefused);
  EXPECT_EQ(field(log_.entries[1], "QM_ATTEMPTS"), "0");

  // Once the server is back, one pass sends both in order: the older mail after two failed tries
  // plus this one, the newer mail on its first try.
  serverUp();
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("older", "newer"));
  ASSERT_THAT(log_.entries, SizeIs(4));
  EXPECT_THAT(log_.entries[2].text, HasSubstr("\"older\""));
  EXPECT_THAT(log_.entries[2].text, HasSubstr("delivered after 3 attempts"));
  EXPECT_THAT(log_.entries[3].text, HasSubstr("\"newer\""));
  EXPECT_THAT(log_.entries[3].text, HasSubstr("delivered after 1 attempt,"));
}

TEST_F(AlertSenderTest, AMailRefusedForGoodIsDroppedWithOneEntryAndTheRestGoOn) {
  auto sender = makeSender();
  // A MailError built without the second argument is permanent. The mail is dropped with a
  // kDropped entry, and the same pass goes on to the next mail.
  transport_.onDeliver = [](const platform::PreparedMail& mail) {
    if (mail.message.subject == "refused") throw MailError("554 5.7.1 Relay access denied");
  };
  store(*sender, {"refused", "accepted"});
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("accepted"));
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"refused\" to ops@example.org, oncall@example.org not delivered, dropped: 554 "
            "5.7.1 Relay access denied\n" +
                kAgentText + "554 5.7.1 Relay access denied");
  EXPECT_EQ(field(log_.entries[0], "MESSAGE_ID"), history::kDropped);
  EXPECT_EQ(sender->waiting(), 0u);
}

// A mail with no recipients fails to compose and returns NotStored. It is logged as dropped with
// the alert's fields, and its entry names no recipients. The other alert of the same call is still
// stored.
TEST_F(AlertSenderTest, AMessageThatCannotBeComposedIsNotStoredAndSaysWhy) {
  auto sender = makeSender();
  Alert broken = alert("no recipient");
  broken.message.recipients.clear();
  const auto outcomes = sender->store(kServer, {alert("fine"), broken}, IfNotStored::CallerRetries);
  EXPECT_THAT(outcomes, ElementsAre(StoreOutcome::Stored, StoreOutcome::NotStored));
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"no recipient\" without recipients could not be composed and is dropped: "
            "Incomplete Header\n" +
                kAgentText + "Incomplete Header");
  EXPECT_EQ(field(log_.entries[0], "MESSAGE_ID"), history::kDropped);
  EXPECT_EQ(field(log_.entries[0], "QM_SERVICE"), "cron.service");
  EXPECT_EQ(sender->waiting(), 1u);
}

// The outbox cannot store the next mail: a directory stands where its temporary file goes.
void breakStorageOf(const std::filesystem::path& outbox, int sequence) {
  char name[48];
  std::snprintf(name, sizeof name, ".tmp-%020d.mail", sequence);
  std::filesystem::create_directories(outbox / name);
}

// serverBack says whether the immediate try can succeed; entryStart and messageId are what the
// second log entry must show.
struct UnstorableCase {
  const char* name;
  IfNotStored ifNotStored;
  bool serverBack;
  StoreOutcome outcome;
  std::string entryStart;
  std::string_view messageId;
};

class AlertSenderUnstorableTest : public AlertSenderTest,
                                  public ::testing::WithParamInterface<UnstorableCase> {};

// Sequence 1 went to the older mail, so the next store's file is the broken one. The mail that
// cannot be kept is tried at once although the queue is blocked, bringing deliveries to 2. The log
// first reports the storage problem, then what became of the mail.
TEST_P(AlertSenderUnstorableTest, AnAlertThatCannotBeStoredIsTriedAtOnceBehindABlockedQueue) {
  auto sender = makeSender();
  serverDown();
  store(*sender, {"older"});
  sender->deliverPending();  // the queue is blocked now
  breakStorageOf(outboxFolder(), 2);
  if (GetParam().serverBack) serverUp();
  log_.entries.clear();
  EXPECT_THAT(store(*sender, {"unstorable"}, GetParam().ifNotStored),
              ElementsAre(GetParam().outcome));
  EXPECT_EQ(transport_.deliveries, 2) << "tried at once, beside the queue";
  EXPECT_EQ(subjects(transport_), GetParam().serverBack ? std::vector<std::string>{"unstorable"}
                                                        : std::vector<std::string>{});
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_THAT(log_.entries[0].text, StartsWith("Could not keep undelivered mail in the outbox \"" +
                                               outboxFolder().string() + "\": Cannot create file"));
  EXPECT_THAT(log_.entries[1].text, StartsWith(GetParam().entryStart));
  EXPECT_THAT(log_.entries[1].text, HasSubstr("Cannot create file"));
  EXPECT_EQ(field(log_.entries[1], "MESSAGE_ID"), GetParam().messageId);
  EXPECT_EQ(sender->waiting(), 1u) << "the older mail is still kept";
}

// With ReportLost the mail is either delivered at once or reported lost as dropped. With
// CallerRetries it is logged under kKept and NotStored is returned, leaving the mail with the
// caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertSenderUnstorableTest,
    ::testing::Values(
        UnstorableCase{"DeliveredAtOnce", IfNotStored::ReportLost, true, StoreOutcome::Delivered,
                       "Mail \"unstorable\" to ops@example.org, oncall@example.org delivered at "
                       "once, as it could not be kept (",
                       history::kDelivered},
        UnstorableCase{"Lost", IfNotStored::ReportLost, false, StoreOutcome::NotStored,
                       "Mail \"unstorable\" to ops@example.org, oncall@example.org is lost: it "
                       "could not be kept (",
                       history::kDropped},
        UnstorableCase{"LeftToTheCaller", IfNotStored::CallerRetries, false,
                       StoreOutcome::NotStored,
                       "Mail \"unstorable\" to ops@example.org, oncall@example.org not delivered "
                       "and not kept (",
                       history::kKept}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the second file fails, so that mail goes out at once while the first and third are stored
// under sequence numbers 1 and 3. The broken temporary name stays in the folder and sorts first. A
// later pass sends the two kept mails in order.
TEST_F(AlertSenderTest, OneAlertOfAPassThatCannotBeStoredLeavesTheOthersKept) {
  auto sender = makeSender();
  breakStorageOf(outboxFolder(), 2);
  EXPECT_THAT(store(*sender, {"first", "second", "third"}),
              ElementsAre(StoreOutcome::Stored, StoreOutcome::Delivered, StoreOutcome::Stored));
  EXPECT_THAT(subjects(transport_), ElementsAre("second"));
  EXPECT_THAT(queueFiles(outboxFolder()),
              ElementsAre(".tmp-00000000000000000002.mail", "00000000000000000001.mail",
                          "00000000000000000003.mail"));
  sender->deliverPending();
  EXPECT_THAT(subjects(transport_), ElementsAre("second", "first", "third"));
}

// The storage problem is logged once while it lasts. After the directory is removed and a store
// succeeds, the next failure is logged again.
TEST_F(AlertSenderTest, AStorageProblemIsReportedAgainAfterAStoreSucceeded) {
  auto sender = makeSender();
  const auto problems = [&] {
    int count = 0;
    for (const auto& text : texts(log_)) count += text.starts_with("Could not keep");
    return count;
  };
  breakStorageOf(outboxFolder(), 1);
  store(*sender, {"a"});
  store(*sender, {"b"});
  EXPECT_EQ(problems(), 1) << "said once while it lasts";
  std::filesystem::remove(outboxFolder() / ".tmp-00000000000000000001.mail");
  EXPECT_THAT(store(*sender, {"c"}), ElementsAre(StoreOutcome::Stored));
  breakStorageOf(outboxFolder(), 2);
  store(*sender, {"d"});
  EXPECT_EQ(problems(), 2) << "a new problem after a success is news";
}

struct ClockCase {
  const char* name;
  std::chrono::seconds wallStep;  // the wall clock's step after the first failure
  std::chrono::seconds bootStep;  // the time that really passed
  // newBoot replaces the boot identity and builds a new sender over the same outbox; dropped says
  // whether the mail should have passed the 24-hour limit.
  bool newBoot;
  bool dropped;
};

class AlertSenderClockTest : public AlertSenderTest,
                             public ::testing::WithParamInterface<ClockCase> {};

// Within one boot, age follows the time since boot, so a 25-hour step forward or a 48-hour step
// back on the wall clock changes nothing. After a new boot, the time since boot cannot span the
// reboot and the wall clock decides: one hour keeps the mail, two days drop it without a try.
TEST_P(AlertSenderClockTest, OnlyTheTimeThatPassedAgesAMail) {
  auto sender = makeSender();
  serverDown();
  store(*sender, {"Cron (cron.service)"});
  sender->deliverPending();
  now_ += GetParam().wallStep;
  boot_.sinceBoot += GetParam().bootStep;
  if (GetParam().newBoot) {
    boot_ = {"0c4b4c1f0a2e4ad1b4f3e2d1c0b9a8f7", 1min};
    sender = makeSender();
    // A new sender knows no server until useServer is called, so without this call the pass would
    // not try at all.
    sender->useServer(kServer);
  }
  sender->deliverPending();
  if (GetParam().dropped) {
    EXPECT_EQ(transport_.deliveries, 1);
    EXPECT_EQ(sender->waiting(), 0u);
    ASSERT_THAT(log_.entries, SizeIs(2));
    EXPECT_THAT(log_.entries[1].text, HasSubstr("dropped: not delivered within 24 hours"));
    EXPECT_EQ(field(log_.entries[1], "MESSAGE_ID"), history::kDropped);
  } else {
    EXPECT_EQ(transport_.deliveries, 2) << "tried again";
    EXPECT_EQ(sender->waiting(), 1u);
    EXPECT_THAT(log_.entries, SizeIs(1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AlertSenderClockTest,
    ::testing::Values(ClockCase{"WallClockStepsForward25Hours", 25h, 1min, false, false},
                      ClockCase{"WallClockStepsBackAndADayPasses", -48h, 24h + 1min, false, true},
                      ClockCase{"ADayPasses", 24h + 1min, 24h + 1min, false, true},
                      ClockCase{"ANewBootAnHourLater", 1h, 0s, true, false},
                      ClockCase{"ANewBootTwoDaysLater", 48h, 0s, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The mail was never tried, so despite its apparent age the first pass tries it once; only the
// pass after that drops it.
TEST_F(AlertSenderTest, AMailNeverTriedIsTriedBeforeItMayBeDroppedForAge) {
  {
    auto sender = makeSender();
    store(*sender, {"stored before the reboot"});
  }
  // The next boot's wall clock is a day and more ahead (set by NTP after a boot without a clock).
  now_ += 25h;
  boot_ = {"0c4b4c1f0a2e4ad1b4f3e2d1c0b9a8f7", 1min};
  serverDown();
  auto sender = makeSender();
  sender->useServer(kServer);
  sender->deliverPending();
  EXPECT_EQ(transport_.deliveries, 1) << "tried first";
  EXPECT_EQ(sender->waiting(), 1u);
  sender->deliverPending();
  EXPECT_EQ(sender->waiting(), 0u) << "dropped once it was tried";
  EXPECT_EQ(transport_.deliveries, 1);
}

// Tries at 0 and 23 hours fail. At 25 hours the 24-hour limit, counted from creation, has passed,
// so the mail is dropped without a third try. The entry gives the number of attempts and the last
// error.
TEST_F(AlertSenderTest, AMailRetriedEveryPassIsDroppedAtItsCreationAge) {
  auto sender = makeSender();
  serverDown();
  store(*sender, {"Cron (cron.service)"});
  sender->deliverPending();
  advance(23h);
  sender->deliverPending();
  EXPECT_EQ(sender->waiting(), 1u);
  advance(2h);
  sender->deliverPending();
  EXPECT_EQ(sender->waiting(), 0u);
  EXPECT_EQ(transport_.deliveries, 2);
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_EQ(log_.entries[1].text,
            "Mail \"Cron (cron.service)\" to ops@example.org, oncall@example.org (queued "
            "2024-05-01 10:00:00 UTC) dropped: not delivered within 24 hours, 2 attempts; last "
            "error: " +
                kRefused);
}

// Twelve mails kept across a restart go out in storage order once the new sender is given a
// server. A mail stored after the restart is sent after them.
TEST_F(AlertSenderTest, TwelveKeptMailsGoOutOldestFirstAfterARestart) {
  std::vector<std::string> names;
  {
    auto sender = makeSender();
    serverDown();
    for (int i = 1; i <= 12; ++i) {
      names.push_back("alert " + std::to_string(i));
      store(*sender, {names.back()});
      sender->deliverPending();
      advance(1min);
    }
    EXPECT_EQ(sender->waiting(), 12u);
  }
  serverUp();
  auto sender = makeSender();
  sender->deliverPending();
  EXPECT_THAT(transport_.sent, IsEmpty()) << "no server is known before the watch's first pass";
  sender->useServer(kServer);
  sender->deliverPending();
  EXPECT_EQ(subjects(transport_), names);
  // And a new alert after the restart comes after them.
  store(*sender, {"after the restart"});
  sender->deliverPending();
  EXPECT_EQ(subjects(transport_).back(), "after the restart");
}

// Kept mails go to the server set last by useServer, not to the one they were stored with.
TEST_F(AlertSenderTest, TheServerIsTheOneTheWatchGaveLast) {
  auto sender = makeSender();
  serverDown();
  store(*sender, {"kept"});
  sender->deliverPending();
  serverUp();
  MailServer mended = kServer;
  mended.host = "relay.example.org";
  sender->useServer(mended);
  sender->deliverPending();
  ASSERT_THAT(transport_.sent, SizeIs(1));
  EXPECT_EQ(transport_.sent[0].server.host, "relay.example.org");
}

// From zero the pause is 30 seconds and then doubles up to a 600-second cap: 30, 60, 120, 240,
// 480, 600, 600.
TEST(AlertSenderPause, GrowsFromHalfAMinuteToTenMinutes) {
  std::vector<long long> pauses;
  std::chrono::seconds pause{0};
  for (int i = 0; i < 7; ++i) pauses.push_back((pause = AlertSender::nextPause(pause)).count());
  EXPECT_THAT(pauses, ElementsAre(30, 60, 120, 240, 480, 600, 600));
}

// Tries that new alerts woke during an outage leave the pause where it was.
TEST(AlertSenderPause, ATryWokenByANewAlertKeepsThePause) {
  using std::chrono::seconds;
  // A woken try from zero still gives the first 30 seconds. From 60, a woken try keeps 60, while
  // an ordinary failure doubles it to 120.
  EXPECT_EQ(AlertSender::nextPause(seconds(0), true), seconds(30));
  EXPECT_EQ(AlertSender::nextPause(seconds(60), true), seconds(60));
  EXPECT_EQ(AlertSender::nextPause(seconds(60), false), seconds(120));
}

// The sender's own thread, with a bound on every wait.
class AlertSenderThreadTest : public AlertSenderTest {
 protected:
  // Waits at most 20 seconds for the condition under mutex_, returning false on timeout so the
  // ASSERT fails instead of hanging.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, condition);
  }
  // The callbacks run on the sender's thread, so the counters and the failing_ switch are touched
  // only under mutex_, and every change wakes waitFor. onSend counts every try; onDeliver fails
  // temporarily while failing_ is set and otherwise records the subject.
  void watchDeliveries() {
    transport_.onSend = [this] {
      const std::lock_guard lock(mutex_);
      ++attempts_;
      changed_.notify_all();
    };
    transport_.onDeliver = [this](const platform::PreparedMail& mail) {
      const std::lock_guard lock(mutex_);
      if (failing_) throw MailError(kRefused, true);
      delivered_.push_back(mail.message.subject);
      changed_.notify_all();
    };
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int attempts_ = 0;
  bool failing_ = false;
  std::vector<std::string> delivered_;
};

// After the first try fails the sender pauses 30 seconds. Both mails arriving within the 20-second
// wait shows that the second store woke it early, and the kept first mail still goes out before
// the second.
TEST_F(AlertSenderThreadTest, AStoreWakesTheSenderEvenDuringItsPause) {
  watchDeliveries();
  auto sender = makeSender();
  failing_ = true;
  sender->start();
  store(*sender, {"first"});
  ASSERT_TRUE(waitFor([&] { return attempts_ >= 1; }));
  {
    const std::lock_guard lock(mutex_);
    failing_ = false;
  }
  // The sender now pauses for half a minute; the new alert does not wait for it.
  store(*sender, {"second"});
  ASSERT_TRUE(waitFor([&] { return delivered_.size() >= 2; }));
  sender->stop();
  EXPECT_THAT(delivered_, ElementsAre("first", "second"));
  EXPECT_EQ(sender->waiting(), 0u);
}

// The mail kept by an earlier sender waits until useServer is called after start, then goes out on
// the sender's thread.
TEST_F(AlertSenderThreadTest, KeptMailsGoOutOnceTheServerIsKnownAfterAStart) {
  {
    auto sender = makeSender();
    serverDown();
    store(*sender, {"kept"});
    sender->deliverPending();
  }
  serverUp();
  watchDeliveries();
  auto sender = makeSender();
  sender->start();
  sender->useServer(kServer);
  ASSERT_TRUE(waitFor([&] { return delivered_.size() >= 1; }));
  sender->stop();
  EXPECT_THAT(delivered_, ElementsAre("kept"));
}

TEST_F(AlertSenderThreadTest, AStopEndsADeliveryToASilentServerAndTheMailStaysKept) {
  // The scripted server accepts the connection but never greets and never answers QUIT, so the
  // SMTP transport would sit in its waits.
  test::ScriptedSmtpServer server({.greeting = test::ScriptedSmtpServer::kSilent,
                                   .replies = {{"QUIT", test::ScriptedSmtpServer::kSilent}}});
  // Bounds of one and two minutes, far beyond the test's 20-second waits.
  SmtpMailTransport smtp(60s, 60s, 120s);
  auto sender = makeSender(&smtp);
  sender->start();
  MailServer silent{"127.0.0.1", server.port(), "monitor01"};
  EXPECT_THAT(sender->store(silent, {alert("waits")}, IfNotStored::ReportLost),
              ElementsAre(StoreOutcome::Stored));
  ASSERT_TRUE(server.waitForConnection());
  sender->stop();  // without the cut-off this would wait for the bounds (minutes)
  EXPECT_EQ(sender->waiting(), 1u);
  EXPECT_THAT(log_.entries, IsEmpty()) << "an abandoned delivery is no failure to report";
  // Started again, it goes on with the same mail.
  EXPECT_THAT(queueFiles(outboxFolder()), SizeIs(1));
}

}  // namespace
}  // namespace qm
