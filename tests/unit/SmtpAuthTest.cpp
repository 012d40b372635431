// Authenticated submission against a real SMTP server (aiosmtpd) that offers STARTTLS and AUTH.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "AuthSmtpPeer.h"
#include "ScriptedSmtpServer.h"
#include "common/SmtpMailTransport.h"

namespace qm {
namespace {

using platform::MailError;
using platform::MailMessage;
using platform::MailServer;
using test::AuthSmtpPeer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The credentials the peer accepts, and the ones loginServer sends by default. The password holds
// a blank, and each refusal case checks that the failure text never contains it.
constexpr char kLogin[] = "relay@example.org";
constexpr char kPassword[] = "s3cret pass";

// A message with one sender and one recipient. The tests look at whether and how it arrived, not
// at its text.
MailMessage alertMessage() {
  MailMessage message;
  message.fromAddress = "statwell@example.org";
  message.recipients = {"ops@example.org"};
  message.subject = "Cron (cron.service)";
  message.body = "Cron stopped.";
  return message;
}

// Points at the peer's own address and port, greets as "monitor01" and logs in as kLogin. The
// password defaults to the one the peer accepts, so a test passes another only to have it refused.
MailServer loginServer(const AuthSmtpPeer& peer, std::string caFile,
                       std::string password = kPassword) {
  MailServer server{peer.address(), peer.port(), "monitor01"};
  server.login = kLogin;
  server.password = std::move(password);
  server.caFile = std::move(caFile);
  return server;
}

// What a caught MailError said, and whether it may pass. mayPass defaults to true, so the empty
// Failure returned for a send that did not throw also fails every EXPECT_FALSE(failure.mayPass)
// and every text check.
struct Failure {
  std::string text;
  bool mayPass = true;
};

// Sends the standard alert and returns the error's text and kind. A send that succeeds is recorded
// with ADD_FAILURE, which still lets the caller's own checks run against the empty result.
Failure failureOf(platform::MailTransport& transport, const MailServer& server) {
  try {
    transport.send(server, alertMessage());
  } catch (const MailError& error) {
    return {error.what(), error.mayPass()};
  }
  ADD_FAILURE() << "the send did not fail";
  return {};
}

// gtest builds a new fixture for each test, so no transport setting carries over from one test to
// the next.
class SmtpAuthTest : public ::testing::Test {
 protected:
  // Small bounds: a test that hangs is a failure, not a wait.
  SmtpMailTransport transport_{std::chrono::seconds(5), std::chrono::seconds(5),
                               std::chrono::seconds(20)};
};

TEST_F(SmtpAuthTest, ALoginGoesOverTlsToAVerifiedServerAndTheMailArrives) {
  AuthSmtpPeer peer("starttls", kLogin, kPassword);
  transport_.send(loginServer(peer, peer.caFile()), alertMessage());
  EXPECT_THAT(peer.mails(), ElementsAre(std::string("MAIL tls=yes login=") + kLogin)) << peer.log();
  // IsSupersetOf ignores order and any other commands such as EHLO; it asks only that all three
  // steps of a TLS login and submission happened.
  EXPECT_THAT(peer.commands(), testing::IsSupersetOf({"STARTTLS", "AUTH", "DATA"}));
}

// A wrong password: the server's 535 line becomes the failure text unchanged and is marked as one
// that will not pass. No MAIL follows the refused AUTH.
TEST_F(SmtpAuthTest, ARefusedLoginFailsWithTheServersReply) {
  AuthSmtpPeer peer("starttls", kLogin, kPassword);
  const Failure failure = failureOf(transport_, loginServer(peer, peer.caFile(), "wrong one"));
  EXPECT_EQ(failure.text, "535 5.7.8 Authentication credentials invalid");
  EXPECT_FALSE(failure.mayPass);
  EXPECT_THAT(peer.mails(), IsEmpty());
  EXPECT_THAT(peer.commands(), Not(Contains("MAIL")));
}

// Where TLS cannot be had, or the server cannot prove who it is, the password is never sent.
struct RefusalCase {
  const char* name;
  const char* mode;
  // The CA file to give, from the peer's own CA file ("" for the system's trust store).
  std::function<std::string(const AuthSmtpPeer&)> caFile;
  // The failure text must begin with this.
  std::string textStart;
  // The failure text must also contain this anywhere. An empty value matches every text, as in the
  // NoTlsOffered case, where textStart is already the whole text.
  std::string textPart;
  // Whether the client sent STARTTLS. It is true when the refusal came from the certificate or the
  // CA file after TLS was asked for, and false when no TLS was offered.
  bool reachesStartTls;
};

// Prints only the case name, so gtest's output shows no byte dump of a struct that holds a
// std::function.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SmtpAuthRefusalTest : public SmtpAuthTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SmtpAuthRefusalTest, NoPasswordIsSentAndTheFailureSaysWhy) {
  const RefusalCase& c = GetParam();
  AuthSmtpPeer peer(c.mode, kLogin, kPassword);
  const Failure failure = failureOf(transport_, loginServer(peer, c.caFile(peer)));
  // Puts the actual wording in the test report; the prefix and substring checks below do not show
  // it when they pass.
  RecordProperty("failure", failure.text);
  EXPECT_THAT(failure.text, StartsWith(c.textStart));
  EXPECT_THAT(failure.text, HasSubstr(c.textPart));
  EXPECT_THAT(failure.text, EndsWith(": the password was not sent"));
  EXPECT_THAT(failure.text, Not(HasSubstr(kPassword)));
  EXPECT_FALSE(failure.mayPass) << "a server without TLS or a proof of who it is stays so";
  // The server's every command line was seen before curl had its last reply.
  const auto commands = peer.commands();
  EXPECT_THAT(commands, Not(Contains("AUTH")));
  EXPECT_THAT(commands, Not(Contains("MAIL")));
  // A peer in "plain" mode never receives STARTTLS. In the other modes STARTTLS arrives once, and
  // neither AUTH nor MAIL follows it.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STARTTLS"), c.reachesStartTls ? 1 : 0);
  EXPECT_THAT(peer.mails(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpAuthRefusalTest,
    ::testing::Values(
        // The server offers AUTH in plain text, and no STARTTLS.
        RefusalCase{"NoTlsOffered", "plain", [](const AuthSmtpPeer& p) { return p.caFile(); },
                    "The mail server offers no TLS: the password was not sent", "", false},
        RefusalCase{"ACertificateFromACaOutsideTheTrustStore", "starttls",
                    [](const AuthSmtpPeer&) { return std::string(); },
                    "The mail server's certificate could not be verified (",
                    "SSL certificate problem", true},
        RefusalCase{"ACertificateForAnotherName", "starttls-other",
                    [](const AuthSmtpPeer& p) { return p.caFile(); },
                    "The mail server's certificate could not be verified (", "127.0.0.1", true},
        RefusalCase{"ACaFileThatIsMissing", "starttls",
                    [](const AuthSmtpPeer& p) { return p.caFile().string() + ".missing"; },
                    "The CA file \"", ".missing\" could not be used (", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A login is set, and the server offers AUTH and STARTTLS but refuses STARTTLS. The transport
// stops with "The mail server refused TLS (<reply>)" and never sends AUTH. The 454 reply gives a
// failure that may pass; the 554 reply gives one that will not. Each reply runs against its own
// fresh server.
TEST_F(SmtpAuthTest, ARefusedStartTlsGetsNoPasswordAndMayPassWhenTheReplySaysSo) {
  for (const auto& [reply, mayPass] : {std::pair{"454 4.7.0 TLS not available", true},
                                       std::pair{"554 5.7.0 TLS not supported", false}}) {
    test::ScriptedSmtpServer server(
        {.replies = {{"EHLO", "250-scripted.test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS"},
                     {"STARTTLS", reply}}});
    // No CA file is set: the failure comes at STARTTLS, before any certificate would be checked.
    MailServer target{"127.0.0.1", server.port(), "monitor01"};
    target.login = kLogin;
    target.password = kPassword;
    const Failure failure = failureOf(transport_, target);
    EXPECT_EQ(failure.text, std::string("The mail server refused TLS (") + reply +
                                "): the password was not sent");
    EXPECT_EQ(failure.mayPass, mayPass) << reply;
    // Waits for the scripted session to end, so the command list read next is complete. Nothing
    // after STARTTLS, not even QUIT, reached the server.
    ASSERT_TRUE(server.waitForSessions(1));
    EXPECT_THAT(server.commands(), ElementsAre("EHLO monitor01", "STARTTLS"));
  }
}

TEST_F(SmtpAuthTest, WithoutALoginTlsStaysOpportunisticAndUnverified) {
  AuthSmtpPeer peer("starttls", kLogin, kPassword);
  MailServer server{peer.address(), peer.port(), "monitor01"};
  server.caFile = "/nonexistent/ca.pem";  // only a login asks for a verified server
  transport_.send(server, alertMessage());
  // "login=-" marks a mail sent with no login. "tls=yes" shows STARTTLS was still used, although
  // the CA file given does not exist.
  EXPECT_THAT(peer.mails(), ElementsAre("MAIL tls=yes login=-")) << peer.log();
  EXPECT_THAT(peer.commands(), Not(Contains("AUTH")));
}

TEST_F(SmtpAuthTest, Port465SpeaksTlsFromTheStartAndVerifiesTheServer) {
  // On Linux only root may bind a port below 1024, and the peer listens on 465 itself.
  if (::geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
  // A loopback address of its own, so that runs at the same time do not meet on the port.
  const std::string address = "127.25." + std::to_string(1 + ::getpid() % 250) + "." +
                              std::to_string(1 + (::getpid() / 250) % 250);
  AuthSmtpPeer peer("smtps", kLogin, kPassword, address, 465);
  transport_.send(loginServer(peer, peer.caFile()), alertMessage());
  EXPECT_THAT(peer.mails(), ElementsAre(std::string("MAIL tls=yes login=") + kLogin)) << peer.log();
  // On port 465 TLS starts with the connection, so no STARTTLS is sent, yet the login still
  // arrives inside TLS.
  EXPECT_THAT(peer.commands(), Not(Contains("STARTTLS")));
}

}  // namespace
}  // namespace qm
