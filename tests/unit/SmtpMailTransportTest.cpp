/*
 * Drives SmtpMailTransport, which talks SMTP through curl, against ScriptedSmtpServer. That local
 * server answers each command from a script and records the commands, data and sessions it saw.
 * The tests check the command sequence and message bytes, and which server reply becomes the
 * MailError text. They also cover the reply, whole-mail and abandon bounds, and the input checks
 * that fail before any connection. SmtpDialogue is tested on its own, by feeding it the server
 * lines, commands and data events curl reports. The last tests check which failures may pass, that
 * a kept connection carries several mails, and how STARTTLS is used without a login.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ScriptedSmtpServer.h"
#include "common/Mail.h"
#include "common/SmtpMailTransport.h"
#include "console/TestMail.h"

namespace qm {
namespace {

using platform::MailError;
using platform::MailMessage;
using platform::MailServer;
using test::ScriptedSmtpServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The body has lines starting with ".", a lone "." among them, and bare "\n" line ends, to
// exercise dot-stuffing. The second recipient has a display name, which RCPT TO must drop and the
// To header must keep.
MailMessage alertMessage() {
  MailMessage message;
  message.fromAddress = "statwell@example.org";
  message.fromName = "Quorvex Monitor - Statwell";
  message.recipients = {"ops@example.org", "On Call <oncall@example.org>"};
  message.subject = "Cron (cron.service)";
  message.body = "Cron stopped.\n.hidden\n.\n..two\nend";
  return message;
}

// A target on IPv4 loopback at `port`, greeting as "monitor01".
MailServer serverAt(int port) { return MailServer{"127.0.0.1", port, "monitor01"}; }

// The text of the MailError that `send` throws; fails the test when it does not throw.
std::string failureOf(platform::MailTransport& transport, const MailServer& server,
                      const MailMessage& message) {
  try {
    transport.send(server, message);
  } catch (const MailError& error) {
    return error.what();
  }
  ADD_FAILURE() << "the send did not fail";
  return {};
}

class SmtpMailTransportTest : public ::testing::Test {
 protected:
  // Small bounds: a test that hangs is a failure, not a wait.
  SmtpMailTransport transport_{std::chrono::seconds(5), std::chrono::seconds(5),
                               std::chrono::seconds(20)};
};

TEST_F(SmtpMailTransportTest, DeliversWithTheWholeDialogue) {
  ScriptedSmtpServer server({});
  transport_.send(serverAt(server.port()), alertMessage());
  // Waits until the session has ended, so commands() and data() hold the whole exchange.
  ASSERT_TRUE(server.waitForSessions(1));

  EXPECT_THAT(server.commands(), ElementsAre("EHLO monitor01", "MAIL FROM:<statwell@example.org>",
                                             "RCPT TO:<ops@example.org>",
                                             "RCPT TO:<oncall@example.org>", "DATA", "QUIT"));
  // Body lines are sent with CRLF and stuffed: ".hidden" becomes "..hidden", "." becomes "..", and
  // "..two" becomes "...two". "end", which had no line end, gets a final CRLF. Each header is
  // checked as a whole line between CRLFs, and the data must begin with the Date header.
  const auto data = server.data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_THAT(data[0], StartsWith("Date: "));
  EXPECT_THAT(data[0],
              HasSubstr("\r\nFrom: Quorvex Monitor - Statwell <statwell@example.org>\r\n"));
  EXPECT_THAT(data[0], HasSubstr("\r\nTo: ops@example.org, On Call <oncall@example.org>\r\n"));
  EXPECT_THAT(data[0], HasSubstr("\r\nSubject: Cron (cron.service)\r\n"));
  EXPECT_THAT(data[0], HasSubstr("\r\nMessage-ID: <"));
  EXPECT_THAT(data[0], HasSubstr("\r\nMIME-Version: 1.0\r\n"));
  EXPECT_THAT(data[0], HasSubstr("\r\nContent-Type: text/plain; charset=us-ascii\r\n"));
  // Lines starting with "." carry exactly one transparency dot on the wire.
  EXPECT_THAT(data[0], EndsWith("\r\n\r\nCron stopped.\r\n..hidden\r\n..\r\n...two\r\nend\r\n"));
}

TEST_F(SmtpMailTransportTest, EncodesTheHeloNameThroughTheUrl) {
  ScriptedSmtpServer server({});
  MailServer target = serverAt(server.port());
  // A name with a blank, '/', '?', '#', "%20" and a non-ASCII letter. It arrives in the EHLO
  // unchanged, so none of it was read as URL syntax or percent-decoded on the way.
  target.heloName = "host name/x?y#z%20ü";
  transport_.send(target, alertMessage());
  EXPECT_THAT(server.commands(), Contains("EHLO host name/x?y#z%20ü"));
}

TEST_F(SmtpMailTransportTest, FallsBackToHeloWhenEhloIsRefused) {
  // After a 502 to EHLO the client sends HELO with the same name, and the mail still reaches DATA.
  ScriptedSmtpServer server({.replies = {{"EHLO", "502 5.5.1 EHLO not implemented"}}});
  transport_.send(serverAt(server.port()), alertMessage());
  const auto commands = server.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "EHLO monitor01");
  EXPECT_EQ(commands[1], "HELO monitor01");
  EXPECT_THAT(commands, Contains("DATA"));
}

TEST_F(SmtpMailTransportTest, SkipsARefusedRecipient) {
  // One of two recipients is refused. The RCPT for the other is still sent and the mail delivered,
  // since failOnRefusedRecipient is not set here.
  ScriptedSmtpServer server(
      {.replies = {{"RCPT TO:<ops@example.org>", "550 5.1.1 <ops@example.org>: unknown"}}});
  transport_.send(serverAt(server.port()), alertMessage());
  EXPECT_THAT(server.commands(), ElementsAre("EHLO monitor01", "MAIL FROM:<statwell@example.org>",
                                             "RCPT TO:<ops@example.org>",
                                             "RCPT TO:<oncall@example.org>", "DATA", "QUIT"));
  EXPECT_EQ(server.data().size(), 1u);
}

TEST_F(SmtpMailTransportTest, ARefusedRecipientFailsTheMailWhenEveryOneIsRequired) {
  ScriptedSmtpServer server(
      {.replies = {{"RCPT TO:<ops@example.org>", "550 5.1.1 <ops@example.org>: unknown"}}});
  MailServer strict = serverAt(server.port());
  // With this set, a single refused recipient ends the send before DATA, and the refusal line is
  // the error text.
  strict.failOnRefusedRecipient = true;
  EXPECT_EQ(failureOf(transport_, strict, alertMessage()), "550 5.1.1 <ops@example.org>: unknown");
  EXPECT_THAT(server.commands(), Not(Contains("DATA")));
  EXPECT_THAT(server.data(), IsEmpty());
}

TEST_F(SmtpMailTransportTest, OpensOneConnectionPerMail) {
  ScriptedSmtpServer server({});
  transport_.send(serverAt(server.port()), alertMessage());
  transport_.send(serverAt(server.port()), alertMessage());
  // Two sends without keepConnection give two sessions, each with its own data.
  ASSERT_TRUE(server.waitForSessions(2));
  EXPECT_EQ(server.data().size(), 2u);
}

struct RefusalCase {
  const char* name;
  // The greeting and the replies keyed by command. What is not scripted lets the mail go on, as
  // the delivery with an empty script shows.
  ScriptedSmtpServer::Script script;
  // The exact failure text expected.
  std::string error;
  // Whether DATA was sent before the failure.
  bool dataStarted;
  bool quits;  // curl says goodbye once the introduction is done
};

class SmtpRefusalTest : public SmtpMailTransportTest,
                        public ::testing::WithParamInterface<RefusalCase> {};

// After the failure, DATA must appear once or not at all, and QUIT must or must not be the last
// command, as the case says.
TEST_P(SmtpRefusalTest, FailsWithTheServersReplyLine) {
  ScriptedSmtpServer server(GetParam().script);
  EXPECT_EQ(failureOf(transport_, serverAt(server.port()), alertMessage()), GetParam().error);
  ASSERT_TRUE(server.waitForSessions(1));
  const auto commands = server.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), GetParam().dataStarted ? 1 : 0);
  EXPECT_EQ(!commands.empty() && commands.back() == "QUIT", GetParam().quits);
}

// A multi-line reply gives only its last line. When both EHLO and HELO are refused, the text is
// "Authentication failed" rather than either reply. With all recipients refused, the reply to the
// last RCPT is given. In the unprintable case, length 27 keeps the NUL and everything after it.
// Control bytes, \xFF and the backslash come out as \xNN or "\\", while '[', ']' and ';' stay.
// QUIT follows only failures after EHLO or HELO was accepted.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpRefusalTest,
    ::testing::Values(
        RefusalCase{"Greeting", {.greeting = "554 go away"}, "554 go away", false, false},
        RefusalCase{"MultiLineGreeting",
                    {.greeting = "554-scripted.test\r\n554 no service for you"},
                    "554 no service for you",
                    false,
                    false},
        RefusalCase{"Helo",
                    {.replies = {{"EHLO", "500 unknown"}, {"HELO", "550 who are you"}}},
                    "Authentication failed",
                    false,
                    false},
        RefusalCase{"Sender",
                    {.replies = {{"MAIL", "553 5.7.1 sender rejected"}}},
                    "553 5.7.1 sender rejected",
                    false,
                    true},
        RefusalCase{"AllRecipients",
                    {.replies = {{"RCPT TO:<ops@example.org>", "550 5.1.1 ops unknown"},
                                 {"RCPT TO:<oncall@example.org>", "550 5.1.1 oncall unknown"}}},
                    "550 5.1.1 oncall unknown",
                    false,
                    true},
        RefusalCase{"DataTemporarily",
                    {.replies = {{"DATA", "451 4.3.0 try again later"}}},
                    "451 4.3.0 try again later",
                    true,
                    true},
        RefusalCase{"EndOfData",
                    {.replies = {{".", "554 5.7.1 looks like spam"}}},
                    "554 5.7.1 looks like spam",
                    true,
                    true},
        // Escape sequences, a bare CR and what follows a NUL reach the journal escaped, all of it.
        RefusalCase{
            "UnprintableReply",
            {.replies = {{"MAIL", std::string("553 \x1B[2J\x1B]0;x\x07 a\rb\0tail \\ \xFF", 27)}}},
            "553 \\x1B[2J\\x1B]0;x\\x07 a\\x0Db\\x00tail \\\\ \\xFF",
            false,
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpMailTransportBounds, ASilentServerEndsAtTheReplyBound) {
  // Curl counts the reply bound in whole seconds; one is the smallest.
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(1),
                              std::chrono::seconds(30));
  // Silence at the greeting, and silence after the closing ".", each end at the 1-second reply
  // bound with "timeout" in the text.
  for (const auto& script :
       {ScriptedSmtpServer::Script{.greeting = ScriptedSmtpServer::kSilent},
        ScriptedSmtpServer::Script{.replies = {{".", ScriptedSmtpServer::kSilent}}}}) {
    ScriptedSmtpServer server(script);
    EXPECT_THAT(failureOf(transport, serverAt(server.port()), alertMessage()),
                HasSubstr("timeout"));
  }
}

TEST(SmtpMailTransportBounds, ASilentServerEndsAtTheWholeMailBound) {
  // The 60-second reply bound cannot end the wait at DATA within the test, so only the 300 ms
  // whole-mail bound can; its text says "timed out after".
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(60),
                              std::chrono::milliseconds(300));
  ScriptedSmtpServer server({.replies = {{"DATA", ScriptedSmtpServer::kSilent}}});
  EXPECT_THAT(failureOf(transport, serverAt(server.port()), alertMessage()),
              HasSubstr("timed out after"));
}

// A stop request while the server keeps the client waiting: the exchange ends at once with its
// own text, not at the reply bound a minute later.
TEST(SmtpMailTransportBounds, AReadableAbortDescriptorAbandonsTheExchangeInProgress) {
  // Every bound is a minute or more, so only the abort descriptor can end the exchange in time.
  SmtpMailTransport transport(std::chrono::seconds(60), std::chrono::seconds(60),
                              std::chrono::seconds(120));
  int pipeFds[2];
  // O_CLOEXEC keeps both ends from being inherited across exec.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::Fd readEnd(pipeFds[0]);
  test::Fd writeEnd(pipeFds[1]);
  // The transport watches the read end; one byte written to the other end makes it readable.
  transport.abandonWhenReadable(readEnd.get());
  // Silent from the greeting on: curl's farewell (QUIT) must not wait for an answer either.
  ScriptedSmtpServer server({.greeting = ScriptedSmtpServer::kSilent,
                             .replies = {{"QUIT", ScriptedSmtpServer::kSilent}}});
  // The byte is written only once the server holds a connection, so the stop falls in the middle
  // of the exchange, not before connecting.
  std::thread stopper([&] {
    server.waitForConnection();
    (void)!::write(writeEnd.get(), "x", 1);
  });
  EXPECT_EQ(failureOf(transport, serverAt(server.port()), alertMessage()),
            SmtpMailTransport::kAbandonedText);
  // A std::thread destroyed while still joinable calls std::terminate. Joining here also makes
  // sure the byte was written before the checks that follow.
  stopper.join();
  EXPECT_TRUE(server.waitForSessions(1));  // the connection was closed, not left open
}

TEST(SmtpMailTransportBounds, AnAbortDescriptorThatStaysQuietChangesNothing) {
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(5),
                              std::chrono::seconds(20));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  test::Fd readEnd(pipeFds[0]);
  test::Fd writeEnd(pipeFds[1]);
  // The descriptor is set but never written to. A delivery still succeeds, and a refusal still
  // reports the server's line, not kAbandonedText.
  transport.abandonWhenReadable(readEnd.get());
  ScriptedSmtpServer server({});
  transport.send(serverAt(server.port()), alertMessage());
  ASSERT_EQ(server.data().size(), 1u);
  ScriptedSmtpServer refusing({.replies = {{"MAIL", "550 5.7.1 sender rejected"}}});
  EXPECT_EQ(failureOf(transport, serverAt(refusing.port()), alertMessage()),
            "550 5.7.1 sender rejected");
}

// A port on which nothing listens: a connection attempt is refused at once.
class ClosedPortTest : public SmtpMailTransportTest {
 protected:
  // Declared before socket_, so it exists when boundLoopbackSocket, which takes it by reference,
  // fills in the bound port. The tests expect that number in curl's text, and the socket keeps the
  // port taken while the fixture lives.
  int port_ = 0;
  test::Fd socket_ = test::boundLoopbackSocket(false, port_);
};

// The text names the host and port tried. For "::1" the host appears bare, so its colons were not
// read as a port separator.
TEST_F(ClosedPortTest, RefusedConnectionGivesTheNetworkError) {
  EXPECT_THAT(failureOf(transport_, serverAt(port_), alertMessage()),
              HasSubstr("Failed to connect to 127.0.0.1 port " + std::to_string(port_)));
  // A bare IPv6 address is a host too, not the start of a port.
  EXPECT_THAT(failureOf(transport_, {"::1", port_, "monitor01"}, alertMessage()),
              StartsWith("Failed to connect to ::1 port " + std::to_string(port_)));
}

// Any of these would read "Failed to connect ..." had the transport tried to connect.
TEST_F(ClosedPortTest, IncompleteHeaderWithoutConnecting) {
  // An address of only blanks counts as missing, and so does a recipient list of only blank
  // entries. Each of the four messages gives "Incomplete Header".
  MailMessage noSender = alertMessage();
  noSender.fromAddress = "";
  MailMessage blankSender = alertMessage();
  blankSender.fromAddress = "  ";
  MailMessage noRecipients = alertMessage();
  noRecipients.recipients = {};
  MailMessage blankRecipients = alertMessage();
  blankRecipients.recipients = {"", " \t"};
  for (const auto& message : {noSender, blankSender, noRecipients, blankRecipients}) {
    EXPECT_EQ(failureOf(transport_, serverAt(port_), message), "Incomplete Header");
  }
}

TEST_F(ClosedPortTest, UnusableServerOrAddressesWithoutConnecting) {
  // Each target gives its exact text. Ports 0, 65536 and -25 are refused. A host containing '/',
  // '@', or CR and LF is refused, and so is a HELO name with control characters or \x7F. The
  // refused value is shown with those characters written as \xNN.
  const std::vector<std::pair<MailServer, std::string>> servers = {
      {{"", port_, "monitor01"}, "No SMTP server address"},
      {{"127.0.0.1", 0, "monitor01"}, "SMTP port out of range: 0"},
      {{"127.0.0.1", 65536, "monitor01"}, "SMTP port out of range: 65536"},
      {{"127.0.0.1", -25, "monitor01"}, "SMTP port out of range: -25"},
      {{"127.0.0.1/evil", port_, "monitor01"}, "Invalid SMTP server address: 127.0.0.1/evil"},
      {{"mail\r\n.example", port_, "monitor01"},
       "Invalid SMTP server address: mail\\x0D\\x0A.example"},
      {{"user@127.0.0.1", port_, "monitor01"}, "Invalid SMTP server address: user@127.0.0.1"},
      {{"127.0.0.1", port_, "monitor\r\nRSET"}, "Invalid HELO name: monitor\\x0D\\x0ARSET"},
      {{"127.0.0.1", port_, "mon\x1B[1mitor"}, "Invalid HELO name: mon\\x1B[1mitor"},
      {{"127.0.0.1", port_, "mon\titor\x7F"}, "Invalid HELO name: mon\\x09itor\\x7F"},
  };
  // The host is printed with a failed expectation, to tell the entries apart.
  for (const auto& [target, error] : servers) {
    EXPECT_EQ(failureOf(transport_, target, alertMessage()), error) << target.host;
  }
}

// Addresses that could add ESMTP parameters or commands to the envelope, or that servers read
// differently: control characters, 8-bit octets, blanks, angle brackets, overlong.
const std::vector<std::pair<std::string, std::string>> kUnusableAddresses = {
    {"x@example.org>\r\nRCPT TO:<victim@example.net", "x@example.org>\\x0D\\x0ARCPT"},
    {"a@example.org> RET=FULL", "a@example.org> RET=FULL"},
    {"Name <a@example.org RET=FULL>", "a@example.org RET=FULL"},
    {"agent\x01@example.org", "agent\\x01@example.org"},
    {"ops\x7F@example.org", "ops\\x7F@example.org"},
    {"m\xC3\xBCller@example.org", "m\\xC3\\xBCller@example.org"},
    {"a<b@example.org", "a<b@example.org"},
    {std::string(250, 'a') + "@x.org", std::string(250, 'a') + "@x.org"},
};

TEST_F(ClosedPortTest, AnUnusableSenderFailsTheMailWithoutConnecting) {
  for (const auto& [address, shown] : kUnusableAddresses) {
    MailMessage message = alertMessage();
    message.fromAddress = address;
    EXPECT_THAT(failureOf(transport_, serverAt(port_), message),
                StartsWith("Invalid sender address: " + shown.substr(0, 20)))
        << address;
  }
}

// With an unusable address as the only recipient nothing is left to send to, so the mail fails
// with the recipient text.
TEST_F(ClosedPortTest, OnlyUnusableRecipientsFailTheMailWithoutConnecting) {
  for (const auto& [address, shown] : kUnusableAddresses) {
    MailMessage message = alertMessage();
    message.recipients = {address};
    EXPECT_THAT(failureOf(transport_, serverAt(port_), message),
                StartsWith("Invalid recipient address: " + shown.substr(0, 20)))
        << address;
  }
}

TEST_F(SmtpMailTransportTest, SkipsUnusableRecipientsAndMailsTheOthers) {
  ScriptedSmtpServer server({});
  MailMessage message = alertMessage();
  // Every unusable address is added after the two good ones. They get no RCPT and stay out of the
  // To header, whose line ends right after the second good recipient.
  for (const auto& unusable : kUnusableAddresses) message.recipients.push_back(unusable.first);
  transport_.send(serverAt(server.port()), message);
  EXPECT_THAT(server.commands(), ElementsAre("EHLO monitor01", "MAIL FROM:<statwell@example.org>",
                                             "RCPT TO:<ops@example.org>",
                                             "RCPT TO:<oncall@example.org>", "DATA", "QUIT"));
  ASSERT_EQ(server.data().size(), 1u);
  EXPECT_THAT(server.data()[0],
              HasSubstr("To: ops@example.org, On Call <oncall@example.org>\r\nSubject:"));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The dialogue as curl reports it: server lines ("S"), commands ("C") and data ("D").
struct DialogueCase {
  const char* name;
  // Each event is a kind and its text: 'S' a server line, 'C' a command sent, 'D' data sent. Texts
  // are given as curl reports them, with their line end.
  std::vector<std::pair<char, std::string>> events;
  // The network error curl gave; it stands whenever the dialogue itself supplies no reply.
  std::string networkError;
  std::string expected;
};

class SmtpDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

// Replays the events in order, then asks failureText for the text of the failure.
TEST_P(SmtpDialogueTest, TellsWhatWentWrong) {
  SmtpDialogue dialogue;
  for (const auto& [kind, text] : GetParam().events) {
    if (kind == 'S') dialogue.serverLine(text);
    if (kind == 'C') dialogue.clientCommand(text);
    if (kind == 'D') dialogue.clientData();
  }
  EXPECT_EQ(dialogue.failureText(GetParam().networkError), GetParam().expected);
}

// The last complete reply counts. Of "550-first" and "550 second" only the line that ends the
// reply is given, while a lone "550-only" is no reply and the network error stands. If the client
// spoke last, as with data after a 354, the network error stands too. QUIT and its reply are left
// out. The 334 challenges of a login give way to the final 535, and a login cut off after its last
// line gives the network error. A refused HELO after a refused EHLO gives "Authentication failed".
// The final line end is dropped; other control bytes and the backslash are escaped, in the network
// error too.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, SmtpDialogueTest,
    ::testing::Values(
        DialogueCase{"NothingSaid", {}, "Failed to connect", "Failed to connect"},
        DialogueCase{"Greeting", {{'S', "554 go away\r\n"}}, "x", "554 go away"},
        DialogueCase{"MultiLineReplyEndsAtItsLastLine",
                     {{'S', "220 hi\r\n"},
                      {'C', "EHLO a\r\n"},
                      {'S', "550-first\r\n"},
                      {'S', "550 second\r\n"}},
                     "x",
                     "550 second"},
        DialogueCase{"ContinuationAloneIsNoReply",
                     {{'S', "220 hi\r\n"}, {'C', "MAIL FROM:<a>\r\n"}, {'S', "550-only\r\n"}},
                     "timeout",
                     "timeout"},
        DialogueCase{
            "HeloRefused",
            {{'C', "EHLO a\r\n"}, {'S', "500 no\r\n"}, {'C', "HELO a\r\n"}, {'S', "550 who\r\n"}},
            "x",
            "Authentication failed"},
        DialogueCase{"ClientSpokeLast",
                     {{'S', "250 ok\r\n"}, {'C', "DATA\r\n"}, {'S', "354 go\r\n"}, {'D', ""}},
                     "Connection reset",
                     "Connection reset"},
        DialogueCase{"QuitIsNotPartOfTheStory",
                     {{'C', "RCPT TO:<a>\r\n"},
                      {'S', "550 unknown\r\n"},
                      {'C', "QUIT\r\n"},
                      {'S', "221 bye\r\n"}},
                     "x",
                     "550 unknown"},
        DialogueCase{"UnprintableReplyIsEscapedWhole",
                     {{'C', "MAIL FROM:<a>\r\n"}, {'S', std::string("553 \x1B[2Ja\rb\0c\\\n", 15)}},
                     "x",
                     "553 \\x1B[2Ja\\x0Db\\x00c\\\\"},
        DialogueCase{"UnprintableNetworkError", {}, "bad\x01", "bad\\x01"},
        DialogueCase{"RefusedLoginGivesTheReplyAfterTheChallenges",
                     {{'C', "AUTH LOGIN\r\n"},
                      {'S', "334 VXNlcm5hbWU6\r\n"},
                      {'C', "cmVsYXk=\r\n"},
                      {'S', "334 UGFzc3dvcmQ6\r\n"},
                      {'C', "czNjcmV0\r\n"},
                      {'S', "535 5.7.8 Authentication credentials invalid\r\n"}},
                     "Login denied",
                     "535 5.7.8 Authentication credentials invalid"},
        DialogueCase{
            "LoginCutOffAfterThePasswordGivesTheNetworkError",
            {{'C', "AUTH PLAIN\r\n"}, {'S', "334 \r\n"}, {'C', "AHJlbGF5AHMzY3JldA==\r\n"}},
            "Connection reset",
            "Connection reset"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the send failed without reaching any server; fails the test when it does not throw.
bool failedBeforeReachingAServer(platform::MailTransport& transport,
                                 const platform::MailServer& server,
                                 const platform::MailMessage& message) {
  // The first matching handler is taken. If MailConnectError is a kind of MailError, this order is
  // what tells the two apart.
  try {
    transport.send(server, message);
  } catch (const platform::MailConnectError&) {
    return true;
  } catch (const platform::MailError&) {
    return false;
  }
  ADD_FAILURE() << "the send did not fail";
  return false;
}

TEST_F(ClosedPortTest, FailuresBeforeAnyServerIsReachedAreConnectErrors) {
  // A refused connection, plus three targets the input checks refuse: each counts as a failure
  // before any server was reached.
  const std::vector<MailServer> unreachable = {serverAt(port_),
                                               {"", port_, "monitor01"},
                                               {"127.0.0.1", 0, "monitor01"},
                                               {"127.0.0.1/evil", port_, "monitor01"}};
  for (const auto& target : unreachable)
    EXPECT_TRUE(failedBeforeReachingAServer(transport_, target, alertMessage())) << target.host;
}

TEST(SmtpMailTransportConnectErrors, FailuresAfterConnectingAreNot) {
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(1),
                              std::chrono::seconds(30));
  // A silent greeting, a refusing greeting and a refused sender all come after the connection is
  // made, so none is a connect error.
  for (const auto& script :
       {test::ScriptedSmtpServer::Script{.greeting = test::ScriptedSmtpServer::kSilent},
        test::ScriptedSmtpServer::Script{.greeting = "554 go away"},
        test::ScriptedSmtpServer::Script{.replies = {{"MAIL", "550 5.7.1 sender rejected"}}}}) {
    test::ScriptedSmtpServer server(script);
    EXPECT_FALSE(failedBeforeReachingAServer(transport, serverAt(server.port()), alertMessage()));
  }
}

struct PassingCase {
  const char* name;
  ScriptedSmtpServer::Script script;
  bool mayPass;
};

class SmtpFailureKindTest : public ::testing::TestWithParam<PassingCase> {};

// What may pass is kept and sent again by the agents; what will not is reported and dropped.
TEST_P(SmtpFailureKindTest, TellsAFailureThatMayPassFromOneThatWillNot) {
  // A 1-second reply bound keeps the silent-greeting case short.
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(1),
                              std::chrono::seconds(20));
  ScriptedSmtpServer server(GetParam().script);
  try {
    transport.send(serverAt(server.port()), alertMessage());
    ADD_FAILURE() << "the send did not fail";
  } catch (const MailError& e) {
    EXPECT_EQ(e.mayPass(), GetParam().mayPass) << e.what();
  }
}

// Here each 4xx reply, and a silent greeting, gives a failure that may pass; each 5xx reply gives
// one that will not. "HeloNotNow" answers a refused EHLO's HELO with 421. A single refused
// recipient does not fail a mail, so the failing "RecipientsUnknown" case shows that a key of
// "RCPT" answers every RCPT.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpFailureKindTest,
    ::testing::Values(
        PassingCase{"GreetingNotNow", {.greeting = "421 4.3.2 shutting down"}, true},
        PassingCase{"GreetingNever", {.greeting = "554 go away"}, false},
        PassingCase{"SilentGreeting", {.greeting = ScriptedSmtpServer::kSilent}, true},
        PassingCase{
            "HeloNotNow", {.replies = {{"EHLO", "500 unknown"}, {"HELO", "421 busy"}}}, true},
        PassingCase{"SenderNever", {.replies = {{"MAIL", "553 5.7.1 sender rejected"}}}, false},
        PassingCase{
            "Greylisted", {.replies = {{"RCPT", "450 4.7.1 Greylisted, try again later"}}}, true},
        PassingCase{"RecipientsUnknown", {.replies = {{"RCPT", "550 5.1.1 unknown"}}}, false},
        PassingCase{"DataNotNow", {.replies = {{"DATA", "451 4.3.0 try again later"}}}, true},
        PassingCase{"StorageFull", {.replies = {{".", "452 4.3.1 insufficient storage"}}}, true},
        PassingCase{"Spam", {.replies = {{".", "554 5.7.1 looks like spam"}}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClosedPortTest, NoConnectionIsAFailureThatMayPass) {
  try {
    transport_.send(serverAt(port_), alertMessage());
    ADD_FAILURE() << "the send did not fail";
  } catch (const MailError& e) {
    EXPECT_TRUE(e.mayPass());
  }
}

TEST(SmtpMailTransportAbandon, AnAbandonedSendMayPass) {
  test::ScriptedSmtpServer server({.greeting = test::ScriptedSmtpServer::kSilent});
  SmtpMailTransport transport(std::chrono::seconds(5), std::chrono::seconds(30),
                              std::chrono::seconds(60));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // The byte is written before the send, so the descriptor is readable from the start. Without it,
  // the silent greeting would hold the send until the 30-second reply bound.
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  transport.abandonWhenReadable(pipeFds[0]);
  try {
    transport.send(serverAt(server.port()), alertMessage());
    ADD_FAILURE() << "the send did not fail";
  } catch (const MailError& e) {
    EXPECT_EQ(e.what(), SmtpMailTransport::kAbandonedText);
    EXPECT_TRUE(e.mayPass());
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(SmtpMailTransportTest, KeepsOneConnectionForSeveralMailsWhileAskedTo) {
  ScriptedSmtpServer server({});
  const auto now = std::chrono::system_clock::now();
  // While keepConnection is true, deliver leaves the session open after each mail; one EHLO serves
  // all three MAIL FROMs. keepConnection(false) then ends the session, which is why exactly one
  // session has ended and QUIT is the last command.
  transport_.keepConnection(true);
  for (int i = 0; i < 3; ++i) {
    MailMessage message = alertMessage();
    message.subject = "mail " + std::to_string(i);
    transport_.deliver(serverAt(server.port()), prepareMail(message, now));
  }
  transport_.keepConnection(false);
  ASSERT_TRUE(server.waitForSessions(1));
  EXPECT_EQ(server.sessionsEnded(), 1);
  const auto commands = server.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "EHLO monitor01"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "MAIL FROM:<statwell@example.org>"), 3);
  EXPECT_EQ(commands.back(), "QUIT");
  const auto data = server.data();
  ASSERT_EQ(data.size(), 3u);
  // The third data holds the third subject, so the mails kept their order on the one connection.
  EXPECT_THAT(data[2], HasSubstr("Subject: mail 2\r\n"));

  // Once cleared, every mail has its own connection again.
  transport_.deliver(serverAt(server.port()), prepareMail(alertMessage(), now));
  // This passes only if the last mail opened, and closed, a second session.
  ASSERT_TRUE(server.waitForSessions(2));
}

// Without a login, a 454 refusal of STARTTLS does not stop the mail; it goes on in plain text
// after STARTTLS. With a login, the same reply ends the send with no password sent.
TEST_F(SmtpMailTransportTest, ARefusedStartTlsLeavesTheMailInPlainText) {
  ScriptedSmtpServer server({.replies = {{"EHLO", "250-scripted.test\r\n250 STARTTLS"},
                                         {"STARTTLS", "454 4.7.0 TLS not available"}}});
  transport_.send(serverAt(server.port()), alertMessage());
  ASSERT_TRUE(server.waitForSessions(1));
  EXPECT_THAT(
      server.commands(),
      ElementsAre("EHLO monitor01", "STARTTLS", "MAIL FROM:<statwell@example.org>",
                  "RCPT TO:<ops@example.org>", "RCPT TO:<oncall@example.org>", "DATA", "QUIT"));
}

TEST_F(SmtpMailTransportTest, AServerThatOffersNoStartTlsGetsThePlainDialogue) {
  // The empty script's EHLO reply draws no STARTTLS from the client, and the mail goes through in
  // plain text.
  ScriptedSmtpServer server({});
  transport_.send(serverAt(server.port()), alertMessage());
  ASSERT_TRUE(server.waitForSessions(1));
  EXPECT_THAT(server.commands(), Not(Contains("STARTTLS")));
  EXPECT_EQ(server.data().size(), 1u);
}

TEST_F(SmtpMailTransportTest, NeverGoesOnInPlainTextOnceStartTlsHasBegun) {
  // The server says yes to STARTTLS and then goes on in plain text: the handshake fails.
  ScriptedSmtpServer server({.replies = {{"EHLO", "250-scripted.test\r\n250 STARTTLS"},
                                         {"STARTTLS", "220 2.0.0 Ready to start TLS"}}});
  // The failure may pass. The checks below show that no envelope command and no message data
  // followed in plain text.
  try {
    transport_.send(serverAt(server.port()), alertMessage());
    ADD_FAILURE() << "the send did not fail";
  } catch (const MailError& e) {
    EXPECT_TRUE(e.mayPass()) << e.what();
  }
  ASSERT_TRUE(server.waitForSessions(1));
  for (const auto& command : server.commands()) {
    EXPECT_THAT(command, Not(StartsWith("MAIL FROM")));
    EXPECT_THAT(command, Not(StartsWith("RCPT TO")));
  }
  EXPECT_THAT(server.data(), IsEmpty());
}

TEST(ConsoleTestMail, AsksForStartTlsWhereOfferedAsTheAgentsDo) {
  ScriptedSmtpServer server({.replies = {{"EHLO", "250-scripted.test\r\n250 STARTTLS"},
                                         {"STARTTLS", "454 4.7.0 TLS not available"}}});
  // The console builds its own transport. Like the agents' transport, it asks for STARTTLS when
  // offered and still delivers after a 454.
  console::makeSmtpTransport()->send(serverAt(server.port()), alertMessage());
  ASSERT_TRUE(server.waitForSessions(1));
  EXPECT_THAT(server.commands(), Contains("STARTTLS"));
  EXPECT_EQ(server.data().size(), 1u);
}

}  // namespace
}  // namespace qm
