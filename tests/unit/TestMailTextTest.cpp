/*
 * Tests the test-mail texts and port parsing from console/TestMail.h. Body lines end in CRLF, and
 * a blank line separates the header block from the closing text. The port cases show which strings
 * parsePortText accepts as a whole number and which make it throw MailError.
 */
#include <optional>

#include <gtest/gtest.h>

#include "console/TestMail.h"

namespace qm::console {
namespace {

TEST(TestMailText, BodyOfTheServiceWatch) {
  // The fields are the server address, port, user id and mail address, in that order; the mail
  // address appears as both From and To.
  TestMailFields f{"mail.example.org", "2525", "console-host", "admin@example.org"};
  EXPECT_EQ(testMailBody("Statwell", "14:03:09", f),
            "This is the test e-mail sent from Quorvex Monitor - Statwell\r\n\r\n"
            "Sent at time: 14:03:09\r\n"
            "From: admin@example.org\r\n"
            "To: admin@example.org\r\n"
            "SMTP - server address: mail.example.org\r\n"
            "SMTP - port: 2525\r\n"
            "SMTP - userid: console-host\r\n\r\n"
            "Recieving this e-mail means that the settings specified in the Statwell, are valid."
            "\r\n\r\nThank you for using Quorvex Monitor");
  EXPECT_EQ(testMailSubject("Statwell"), "Test e-mail from Quorvex Monitor - Statwell");
}

TEST(TestMailText, BodyOfTheEventWatchNamesLogwell) {
  // An empty user id still produces its line, with nothing between the label and the CRLF.
  const std::string body = testMailBody("Logwell", "1:02:03 PM", {"h", "25", "", "a@b"});
  EXPECT_TRUE(body.starts_with("This is the test e-mail sent from Quorvex Monitor - Logwell\r\n"));
  EXPECT_NE(body.find("\r\nSMTP - userid: \r\n\r\n"), std::string::npos);
  EXPECT_NE(body.find("specified in the Logwell, are valid."), std::string::npos);
}

TEST(TestMailText, OutcomeBoxes) {
  EXPECT_EQ(testMailSentText("10:00:00", "a@b.c", "a@b.c"),
            "10:00:00: A test e-mail was successfully sent, \r\n\r\nTo: a@b.c\r\nFrom: a@b.c");
  // An empty recipient leaves the text after "sent to:" blank.
  EXPECT_EQ(testMailFailedText("10:00:00", ""),
            "10:00:00: Test e-mail could not be sent to: \r\n\r\n"
            "Some of the specified settings are not valid, modify settings and try again.");
}

struct PortCase {
  const char* text;
  std::optional<int> port;  // nullopt: not a whole number
};

class PortText : public testing::TestWithParam<PortCase> {};

// Blanks around the number and a leading + are accepted, and -1 shows there is no range check. An
// empty string, trailing letters, a value too big for the type, and an inner blank all throw.
INSTANTIATE_TEST_SUITE_P(TestMailText, PortText,
                         testing::Values(PortCase{"25", 25}, PortCase{" 2525 ", 2525},
                                         PortCase{"+587", 587}, PortCase{"-1", -1},
                                         PortCase{"", std::nullopt}, PortCase{"25a", std::nullopt},
                                         PortCase{"99999999999", std::nullopt},
                                         PortCase{"2 5", std::nullopt}));

TEST_P(PortText, IsReadAsAWholeNumber) {
  const PortCase c = GetParam();
  if (c.port)
    EXPECT_EQ(parsePortText(c.text), *c.port);
  else
    EXPECT_THROW(parsePortText(c.text), platform::MailError) << c.text;
}

}  // namespace
}  // namespace qm::console
