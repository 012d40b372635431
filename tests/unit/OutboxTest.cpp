/*
 * Tests Outbox, which delivers alert mail through a transport and keeps in a folder any mail whose
 * failure may pass, to retry on later flushes and report in a system log. Each test builds the
 * Outbox from a scratch folder, a fake transport, a fake log and two clocks, wall time and time
 * since boot, that advance() moves together. Tests switch the fake server down and up, call send
 * and flush, and then check the delivered subjects, the queue files on disk and the log entries.
 * Building a second Outbox over the same folder acts as a restart. The last tests check that
 * encodeQueuedMail and decodeQueuedMail round-trip every field and refuse cut or padded input.
 */
#include "common/Outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "platform/fake/FakeMailTransport.h"
#include "platform/fake/FakeSystemLog.h"

namespace qm {
namespace {

using platform::LogEntryType;
using platform::MailError;
using platform::MailMessage;
using platform::MailServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test sends to this one server. Its host and port appear in the failure text that
// serverDown sets.
const MailServer kServer{"mail.example.org", 25, "monitor01"};

// The second recipient carries a display name, yet the expected log lines list only bare
// addresses. The body holds a CRLF break and a line that begins with a dot.
MailMessage alert(const std::string& subject) {
  MailMessage message;
  message.fromAddress = "statwell@example.org";
  message.fromName = "Quorvex Monitor - Statwell";
  message.recipients = {"ops@example.org", "On Call <oncall@example.org>"};
  message.subject = subject;
  message.body = "The service stopped.\r\n.dot line";
  return message;
}

// Only mails the fake accepted are listed, in delivery order. A mail refused or not yet tried is
// absent, as the refusal and age tests rely on.
std::vector<std::string> subjects(const fake::FakeMailTransport& transport) {
  std::vector<std::string> result;
  for (const auto& sent : transport.sent) result.push_back(sent.message.subject);
  return result;
}

// A missing folder yields an empty list rather than throwing. The names are sorted so that
// ElementsAre checks do not depend on directory iteration order.
std::vector<std::string> queueFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OutboxTest : public ::testing::Test {
 protected:
  // Each call builds a fresh Outbox over the same folder, so a second call reloads whatever the
  // first one kept. The clock lambdas capture this, so later advance() calls are seen by an Outbox
  // that already exists.
  std::unique_ptr<Outbox> makeOutbox(OutboxLimits limits = {}) {
    return std::make_unique<Outbox>(Outbox::Parts{folder_ / "Statwell.outbox", transport_, log_,
                                                  "Statwell", [this] { return now_; }, limits,
                                                  [this] { return boot_; }});
  }

  // Time passes: both clocks move.
  void advance(std::chrono::seconds d) {
    now_ += d;
    boot_.sinceBoot += d;
  }

  // The MailError that `send` throws; fails the test when it returns.
  MailError failureOf(Outbox& outbox, const std::string& subject) {
    try {
      outbox.send(kServer, alert(subject));
    } catch (const MailError& e) {
      return e;
    }
    ADD_FAILURE() << "the send of " << subject << " did not fail";
    // This return is reached only after the failure is recorded, so the test can go on.
    return MailError("");
  }

  void serverDown() {
    transport_.failWith = "Failed to connect to mail.example.org port 25: Connection refused";
    // With this set, the fake's failures report mayPass() as true. The rejected-recipient test
    // leaves it unset and gets false.
    transport_.failureMayPass = true;
  }
  // Only the failure text is cleared. failureMayPass stays set but has no effect while nothing
  // fails.
  void serverUp() { transport_.failWith.reset(); }

  std::filesystem::path outboxFolder() const { return folder_ / "Statwell.outbox"; }

  ScratchFolder folder_;
  fake::FakeMailTransport transport_;
  fake::FakeSystemLog log_;
  // The "queued" time in the expected log texts is this instant, formatted in UTC.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1714557600);
  // advance() moves sinceBoot as well, so age checks agree whichever clock the outbox reads.
  platform::BootInstant boot_{"8d1f0a6ac5f04b0e9a9c3c0f1e2d3c4b", std::chrono::hours(3)};
};

TEST_F(OutboxTest, AMailDeliveredAtOnceLeavesNothingBehindAndSaysNothing) {
  auto outbox = makeOutbox();
  outbox->send(kServer, alert("Cron (cron.service)"));
  EXPECT_THAT(subjects(transport_), ElementsAre("Cron (cron.service)"));
  // The transport receives the composed text, not only the fields of the message.
  EXPECT_THAT(transport_.sent[0].text, HasSubstr("Subject: Cron (cron.service)\r\n"));
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
  EXPECT_THAT(log_.entries, IsEmpty());
  EXPECT_TRUE(outbox->empty());
}

TEST_F(OutboxTest, AFailureThatMayPassKeepsTheMailUntilALaterFlushDeliversIt) {
  auto outbox = makeOutbox();
  serverDown();
  const MailError failure = failureOf(*outbox, "Cron (cron.service)");
  EXPECT_TRUE(failure.mayPass());
  EXPECT_THAT(failure.what(), HasSubstr("Connection refused"));
  // The send throws, and the outbox adds no entry of its own for that first failure.
  EXPECT_THAT(log_.entries, IsEmpty()) << "the caller reports the first failure";

  // Kept where only the agent's account can read it.
  const auto files = queueFiles(outboxFolder());
  ASSERT_THAT(files, SizeIs(1));
  struct stat info {};
  // lstat is used so that a link would not be followed and the modes read are those of the file
  // and folder themselves.
  ASSERT_EQ(::lstat((outboxFolder() / files[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(outboxFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  outbox->flush(kServer);  // still down: no second report
  EXPECT_THAT(log_.entries, IsEmpty());
  serverUp();
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("Cron (cron.service)"));
  // The three deliveries are the failed send, the failed first flush and the successful second
  // flush, which is why the entry says 3 attempts. No time passed between queueing and delivery,
  // hence 0 seconds.
  EXPECT_EQ(transport_.deliveries, 3);
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Information);
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"Cron (cron.service)\" to ops@example.org, oncall@example.org (queued "
            "2024-05-01 10:00:00 UTC) delivered after 3 attempts, kept for 0 seconds");
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
}

TEST_F(OutboxTest, NewAlertsWaitBehindOlderOnesAndGoOutInOrderOverOneConnection) {
  auto outbox = makeOutbox();
  serverDown();
  for (const char* subject : {"first", "second", "third"})
    EXPECT_TRUE(failureOf(*outbox, subject).mayPass());
  // After the first failure the server is left alone until the next flush.
  EXPECT_EQ(transport_.deliveries, 1);
  EXPECT_EQ(outbox->size(), 3u);

  serverUp();
  std::vector<bool> keptWhileDelivering;
  // Recording keepingConnection at each delivery shows that all three mails share one open
  // connection.
  transport_.onDeliver = [&](const platform::PreparedMail&) {
    keptWhileDelivering.push_back(transport_.keepingConnection);
  };
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("first", "second", "third"));
  EXPECT_THAT(keptWhileDelivering, ElementsAre(true, true, true));
  EXPECT_FALSE(transport_.keepingConnection) << "closed after the round";
  ASSERT_THAT(log_.entries, SizeIs(3));
  EXPECT_THAT(log_.entries[0].text, HasSubstr("\"first\""));
  // "first" counts its failed send plus the flush, while "third" was only ever tried by the flush.
  EXPECT_THAT(log_.entries[0].text, HasSubstr("delivered after 2 attempts"));
  EXPECT_THAT(log_.entries[2].text, HasSubstr("\"third\""));
  EXPECT_THAT(log_.entries[2].text, HasSubstr("delivered after 1 attempt"));
  EXPECT_TRUE(outbox->empty());
}

TEST_F(OutboxTest, ANewAlertGoesOutBehindTheOlderOnesWhenTheServerIsBack) {
  auto outbox = makeOutbox();
  serverDown();
  failureOf(*outbox, "older");
  serverUp();
  outbox->flush(kServer);
  serverDown();
  failureOf(*outbox, "old");
  // The server is back before the next pass: the send itself takes the older mail along first.
  serverUp();
  outbox->flush(kServer);
  outbox->send(kServer, alert("new"));
  // The subjects list accumulates across rounds, so this order shows every kept mail going out
  // before the later one.
  EXPECT_THAT(subjects(transport_), ElementsAre("older", "old", "new"));
}

TEST_F(OutboxTest, AFailureThatWillNotPassIsNotKept) {
  auto outbox = makeOutbox();
  transport_.failWith = "550 5.1.1 <ops@example.org>: Recipient address rejected";
  const MailError failure = failureOf(*outbox, "refused");
  EXPECT_FALSE(failure.mayPass());
  EXPECT_STREQ(failure.what(), "550 5.1.1 <ops@example.org>: Recipient address rejected");
  EXPECT_TRUE(outbox->empty());
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
  // A permanent failure is thrown to the caller and leaves neither a file nor a log entry.
  EXPECT_THAT(log_.entries, IsEmpty()) << "the caller reports it, as before";
}

TEST_F(OutboxTest, AMessageThatCannotBeComposedFailsForGoodWithoutTouchingTheServer) {
  auto outbox = makeOutbox();
  MailMessage message = alert("no recipient");
  message.recipients.clear();
  try {
    outbox->send(kServer, message);
    ADD_FAILURE() << "no failure";
  } catch (const MailError& e) {
    EXPECT_STREQ(e.what(), "Incomplete Header");
    EXPECT_FALSE(e.mayPass());
  }
  // Composing fails before the transport is called, and that failure is marked as one that will
  // not pass.
  EXPECT_EQ(transport_.deliveries, 0);
}

TEST_F(OutboxTest, AQueuedMailThatTheServerRefusesLaterIsDroppedWithOneEntryAndTheRestGoOn) {
  auto outbox = makeOutbox();
  serverDown();
  failureOf(*outbox, "refused later");
  failureOf(*outbox, "accepted");
  serverUp();
  transport_.onDeliver = [](const platform::PreparedMail& mail) {
    // Only "refused later" is refused, and permanently, because this MailError is built without
    // the may-pass flag.
    if (mail.message.subject == "refused later") throw MailError("554 5.7.1 Relay access denied");
  };
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("accepted"));
  ASSERT_THAT(log_.entries, SizeIs(2));
  // The dropped mail gets an Error entry counting both its tries. The flush then goes on, and
  // "accepted" gets the Information entry.
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Error);
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"refused later\" to ops@example.org, oncall@example.org (queued 2024-05-01 "
            "10:00:00 UTC) not delivered after 2 attempts, dropped: 554 5.7.1 Relay access denied");
  EXPECT_EQ(log_.entries[1].type, LogEntryType::Information);
  EXPECT_TRUE(outbox->empty());
}

TEST_F(OutboxTest, AFlushStopsAtTheFirstFailureThatMayPass) {
  auto outbox = makeOutbox();
  serverDown();
  for (const char* subject : {"a", "b", "c"}) failureOf(*outbox, subject);
  serverUp();
  transport_.onDeliver = [](const platform::PreparedMail& mail) {
    // This error is marked as one that may pass, so the round stops here and "b" and "c" stay
    // queued.
    if (mail.message.subject == "b") throw MailError("451 4.3.0 Try again later", true);
  };
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("a"));
  EXPECT_EQ(outbox->size(), 2u);
  EXPECT_EQ(transport_.deliveries, 3);  // the first failed try, "a", "b"; "c" is not tried
}

// waited is the time advanced between queueing and the flush, and dropped is whether the flush
// should discard the mail.
struct AgeCase {
  const char* name;
  std::chrono::seconds waited;
  bool dropped;
};

class OutboxAgeTest : public OutboxTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(OutboxAgeTest, AMailOlderThanADayIsDroppedWithOneEntryThatNamesIt) {
  auto outbox = makeOutbox();
  serverDown();
  failureOf(*outbox, "Cron (cron.service)");
  advance(GetParam().waited);
  outbox->flush(kServer);
  if (!GetParam().dropped) {
    EXPECT_EQ(outbox->size(), 1u);
    EXPECT_THAT(log_.entries, IsEmpty());
    return;
  }
  // An expired mail is discarded without another delivery. Its entry still carries the attempt
  // count and the last error kept from the first failure.
  EXPECT_EQ(transport_.deliveries, 1) << "not tried again";
  EXPECT_TRUE(outbox->empty());
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Error);
  EXPECT_EQ(log_.entries[0].text,
            "Mail \"Cron (cron.service)\" to ops@example.org, oncall@example.org (queued "
            "2024-05-01 10:00:00 UTC) dropped: not delivered within 24 hours, 1 attempt; last "
            "error: Failed to connect to mail.example.org port 25: Connection refused");
}

// ExactlyADay is kept and ADayAndASecond is dropped, so only a mail older than the limit is
// dropped, not one exactly at it.
INSTANTIATE_TEST_SUITE_P(Ages, OutboxAgeTest,
                         ::testing::Values(AgeCase{"AnHour", 1h, false},
                                           AgeCase{"ExactlyADay", 24h, false},
                                           AgeCase{"ADayAndASecond", 24h + 1s, true},
                                           AgeCase{"AWeek", 24h * 7, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kept is how many mails fill the outbox under limits before one more arrives.
struct LimitCase {
  const char* name;
  OutboxLimits limits;
  int kept;
};

class OutboxLimitTest : public OutboxTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(OutboxLimitTest, AFullOutboxDropsTheNewAlertWithOneEntryAndKeepsTheOlderOnes) {
  auto outbox = makeOutbox(GetParam().limits);
  serverDown();
  for (int i = 0; i < GetParam().kept; ++i) failureOf(*outbox, "kept " + std::to_string(i));
  // Clearing the log leaves only entries caused by the over-limit send for the checks below.
  log_.entries.clear();
  // A full outbox logs the drop itself and returns normally, so the caller does not report it a
  // second time.
  EXPECT_NO_THROW(outbox->send(kServer, alert("one too many")))
      << "its entry is the outbox's, not a second one from the caller";
  EXPECT_EQ(outbox->size(), static_cast<std::size_t>(GetParam().kept));
  ASSERT_THAT(log_.entries, SizeIs(1));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Error);
  EXPECT_THAT(log_.entries[0].text,
              StartsWith("Mail \"one too many\" to ops@example.org, oncall@example.org dropped: "
                         "the outbox is full"));

  serverUp();
  outbox->flush(kServer);
  // The older mails were left intact by the refused one and all go out once the server is back.
  EXPECT_THAT(subjects(transport_), SizeIs(GetParam().kept));
}

// The aggregate order is maxMails, maxBytes, maxAge, so ByCount allows 3 mails and BySize allows
// 1500 bytes with 1000 mails.
INSTANTIATE_TEST_SUITE_P(
    Limits, OutboxLimitTest,
    ::testing::Values(LimitCase{"ByCount", {3, 10 * 1024 * 1024, 24h}, 3},
                      // One queued alert takes well under 1,000 bytes and two well over.
                      LimitCase{"BySize", {1000, 1500, 24h}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboxTest, TheDefaultLimitsAreAThousandMailsTenMebibytesAndADay) {
  const OutboxLimits limits;
  EXPECT_EQ(limits.maxMails, 1000u);
  EXPECT_EQ(limits.maxBytes, 10u * 1024 * 1024);
  EXPECT_EQ(limits.maxAge, 24h);
}

TEST_F(OutboxTest, MailsKeptBeforeARestartGoOutAfterItAsTheyWereComposed) {
  std::string keptText;
  {
    auto outbox = makeOutbox();
    serverDown();
    // Only the first send reaches the transport, because the second is queued untried, so keptText
    // ends up holding the text composed for "before".
    transport_.onDeliver = [&](const platform::PreparedMail& mail) { keptText = mail.text; };
    failureOf(*outbox, "before");
    failureOf(*outbox, "the restart");
  }
  // The callback is removed because it captures keptText, which must keep the text from before the
  // restart.
  transport_.onDeliver = nullptr;
  serverUp();
  // One hour stays well inside the 24-hour limit, so nothing is dropped on reload.
  advance(1h);
  auto outbox = makeOutbox();
  EXPECT_EQ(outbox->size(), 2u);
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("before", "the restart"));
  // Same Date and Message-ID: a copy that did arrive before a crash can be told for one.
  EXPECT_EQ(transport_.sent[0].text, keptText);
  EXPECT_EQ(transport_.sent[0].message.recipients,
            (std::vector<std::string>{"ops@example.org", "On Call <oncall@example.org>"}));
  ASSERT_THAT(log_.entries, SizeIs(2));
  // The two attempts for "before" are its failed send before the restart and this flush.
  EXPECT_THAT(log_.entries[0].text, HasSubstr("delivered after 2 attempts"));

  // New mails after the restart come after the kept ones.
  serverDown();
  failureOf(*outbox, "later");
  // "later" was queued by the first Outbox, and a second Outbox over the same folder finds and
  // delivers it.
  auto again = makeOutbox();
  serverUp();
  again->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("before", "the restart", "later"));
}

TEST_F(OutboxTest, ADamagedFileIsSetAsideWithOneEntryAndTheOthersStillGo) {
  {
    auto outbox = makeOutbox();
    serverDown();
    failureOf(*outbox, "whole");
  }
  {
    std::ofstream damaged(outboxFolder() / "00000000000000000000.mail", std::ios::binary);
    // A header with no complete body makes decoding fail, so this file counts as damaged.
    damaged << "qm-outbox 1\ncreated 3\n12";
  }
  // Left by a write that never finished.
  { std::ofstream(outboxFolder() / ".tmp-00000000000000000009.mail") << "half"; }
  // Not a name the outbox gives: left alone, and no reason to stop using the folder.
  { std::ofstream(outboxFolder() / "999999999999999999999999.mail") << "whatever"; }
  serverUp();
  auto outbox = makeOutbox();
  outbox->flush(kServer);
  EXPECT_THAT(subjects(transport_), ElementsAre("whole"));
  EXPECT_THAT(queueFiles(outboxFolder()),
              ElementsAre("00000000000000000000.mail.bad", "999999999999999999999999.mail"));
  // One entry is the Error for the damaged file and the other is the Information entry for
  // "whole".
  ASSERT_THAT(log_.entries, SizeIs(2));
  EXPECT_EQ(log_.entries[0].type, LogEntryType::Error);
  EXPECT_THAT(log_.entries[0].text, HasSubstr("00000000000000000000.mail\" could not be read"));
}

TEST_F(OutboxTest, AFileSetAsideIsNeverOverwrittenByALaterOne) {
  const auto damage = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(outboxFolder() / name, std::ios::binary) << bytes;
  };
  {
    auto outbox = makeOutbox();
    serverDown();
    failureOf(*outbox, "first");
  }
  // "first" was stored as number 1, so overwriting that file damages the kept mail itself, and the
  // reload below finds nothing usable.
  damage("00000000000000000001.mail", "first damage");
  {
    auto outbox = makeOutbox();
    EXPECT_EQ(outbox->size(), 0u);
    // After the restart the number of the file set aside is not given again.
    failureOf(*outbox, "second");
  }
  EXPECT_THAT(queueFiles(outboxFolder()),
              ElementsAre("00000000000000000001.mail.bad", "00000000000000000002.mail"));
  damage("00000000000000000002.mail", "second damage");
  // A file someone put under the next set-aside name is left alone too.
  damage("00000000000000000002.mail.bad", "put there by hand");
  auto outbox = makeOutbox();
  EXPECT_EQ(outbox->size(), 0u);
  EXPECT_THAT(queueFiles(outboxFolder()),
              ElementsAre("00000000000000000001.mail.bad", "00000000000000000002.mail.2.bad",
                          "00000000000000000002.mail.bad"));
  std::ifstream first(outboxFolder() / "00000000000000000001.mail.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first damage");
  failureOf(*outbox, "third");
  // Numbering continues past every number already used, set-aside files included.
  EXPECT_THAT(queueFiles(outboxFolder()), Contains("00000000000000000003.mail"));
}

TEST_F(OutboxTest, AFolderThatIsASymbolicLinkIsNotUsedAndTheMailIsTriedOnceAsBefore) {
  const auto elsewhere = folder_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, outboxFolder());
  auto outbox = makeOutbox();
  serverDown();
  // The failure is still thrown as one that may pass, just as it would be without an outbox.
  EXPECT_TRUE(failureOf(*outbox, "unkept").mayPass());
  EXPECT_THAT(queueFiles(elsewhere), IsEmpty());
  ASSERT_THAT(log_.entries, SizeIs(1));
  // The outbox writes nothing into the linked folder and reports, once, that it cannot keep mail.
  EXPECT_THAT(log_.entries[0].text, StartsWith("Could not keep undelivered mail in the outbox"));
  failureOf(*outbox, "unkept too");
  // A second unkept mail adds no new entry.
  EXPECT_THAT(log_.entries, SizeIs(1)) << "said once";
}

TEST_F(OutboxTest, NoFolderIsCreatedUntilAMailIsSent) {
  auto outbox = makeOutbox();
  outbox->flush(kServer);
  EXPECT_TRUE(outbox->empty());
  // A flush with nothing queued leaves the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(outboxFolder()));
}

TEST(QueuedMailFile, EveryByteOfEveryFieldSurvivesTheRoundTrip) {
  QueuedMail queued;
  queued.created = 1714557600;
  queued.attempts = 7;
  queued.reported = true;
  queued.lastError = "451 4.3.0\r\nline two";
  queued.mail.envelopeFrom = "a@example.org";
  queued.mail.envelopeRecipients = {"b@example.org", "c@example.org"};
  // The explicit length of 32 keeps the embedded NUL and everything after it, which a plain
  // C-string constructor would cut off.
  queued.mail.text = std::string("Subject: x\r\n\r\nbody\0with NUL\r\n.\r\n", 32);
  queued.mail.message = {
      "a@example.org", "Name\n", {"b@example.org", "C <c@example.org>"}, "subject 12\n34", "body"};
  const QueuedMail back = decodeQueuedMail(encodeQueuedMail(queued));
  EXPECT_EQ(back.created, queued.created);
  EXPECT_EQ(back.attempts, 7);
  EXPECT_TRUE(back.reported);
  EXPECT_EQ(back.lastError, queued.lastError);
  EXPECT_EQ(back.mail.envelopeFrom, queued.mail.envelopeFrom);
  EXPECT_EQ(back.mail.envelopeRecipients, queued.mail.envelopeRecipients);
  EXPECT_EQ(back.mail.text, queued.mail.text);
  EXPECT_EQ(back.mail.message.fromName, "Name\n");
  EXPECT_EQ(back.mail.message.recipients, queued.mail.message.recipients);
  // Newlines inside header fields and digits inside the subject come back unchanged, so field
  // boundaries cannot be confused with content.
  EXPECT_EQ(back.mail.message.subject, "subject 12\n34");
}

TEST(QueuedMailFile, AFileCutAnywhereIsRefused) {
  QueuedMail queued;
  queued.mail.envelopeFrom = "a@example.org";
  queued.mail.envelopeRecipients = {"b@example.org"};
  queued.mail.text = "Subject: x\r\n\r\nbody\r\n";
  const std::string whole = encodeQueuedMail(queued);
  // Every proper prefix, the empty string included, must throw std::runtime_error. The length is
  // streamed so a failing prefix can be identified.
  for (std::size_t length = 0; length < whole.size(); ++length)
    EXPECT_THROW(decodeQueuedMail(whole.substr(0, length)), std::runtime_error) << length;
  // Data after a complete record is refused as well.
  EXPECT_THROW(decodeQueuedMail(whole + "x 0\n\n"), std::runtime_error);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A delivery given up for a stop leaves the kept mail as it was before the attempt (nothing is
// written, so the stop waits for no disk) and fails the send as one that may pass; the mail goes
// out, as never tried, with the next flush.
TEST_F(OutboxTest, ADeliveryAbandonedForAStopLeavesTheKeptMailUntouched) {
  auto outbox = makeOutbox();
  std::string keptBefore;
  // A file already exists during the very first delivery, so the send writes the mail before
  // trying it. Its contents are captured here as they were before the outcome.
  transport_.onDeliver = [&](const platform::PreparedMail&) {
    const auto files = queueFiles(outboxFolder());
    ASSERT_THAT(files, SizeIs(1));
    std::ifstream in(outboxFolder() / files[0], std::ios::binary);
    keptBefore.assign(std::istreambuf_iterator<char>(in), {});
    // failureOf catches this as a MailError, and the checks below expect it to report that the
    // failure may pass.
    throw platform::MailAbandoned("Sending abandoned: the service is stopping");
  };
  const MailError failure = failureOf(*outbox, "Cron (cron.service)");
  EXPECT_TRUE(failure.mayPass());
  EXPECT_STREQ(failure.what(), "Sending abandoned: the service is stopping");
  const auto files = queueFiles(outboxFolder());
  ASSERT_THAT(files, SizeIs(1));
  std::ifstream in(outboxFolder() / files[0], std::ios::binary);
  // The kept file is byte for byte what it was during delivery, so neither an attempt count nor an
  // error was written for the abandoned try.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), keptBefore);

  transport_.onDeliver = nullptr;
  outbox->flush(kServer);
  // With the callback removed, the next flush delivers the mail and removes its file.
  EXPECT_THAT(subjects(transport_), ElementsAre("Cron (cron.service)"));
  EXPECT_THAT(queueFiles(outboxFolder()), IsEmpty());
}

}  // namespace
}  // namespace qm
