/*
 * Checks how an event alert becomes a mail. fillEventTemplate replaces the bracketed placeholders
 * of a subject or body with the alert's fields, and composeEventAlert joins the filled templates
 * with the mail server settings and the split recipient list. Every case fills templates from one
 * fixed sshdAlert, so the expected texts can be read off its fields.
 */
#include "logwell/agent/EventAlert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

namespace logwell {
namespace {

using ::testing::ElementsAre;

// The description holds a literal "[computername]", which shows that the text filled in for [text]
// is not filled again. The event id is above the largest signed 32-bit number, so it must print as
// unsigned.
EventAlert sshdAlert() {
  EventAlert alert;
  alert.computerAddress = "srv01";
  alert.logName = "auth";
  alert.eventName = "3: sshd  (Error)";
  alert.typeText = "Error";
  alert.timeGenerated = 1700000000;  // 11/14/23 22:13:20 UTC
  alert.category = 3;
  alert.eventId = 4230881980U;
  alert.userName = "root";
  alert.description = "Failed password for [computername] from 10.0.0.1";
  alert.mailAddress = "ops@example.org";
  return alert;
}

struct FillCase {
  const char* name;
  std::string templ;
  std::string expected;
};

class FillEventTemplateTest : public ::testing::TestWithParam<FillCase> {
 protected:
  // [timegenerated] is written in the C locale's date order, which the expected texts assume.
  void SetUp() override { std::setlocale(LC_TIME, "C"); }
};

TEST_P(FillEventTemplateTest, FillsThePlaceholders) {
  EXPECT_EQ(fillEventTemplate(GetParam().templ, sshdAlert()), GetParam().expected);
}

// Placeholders match in any letter case and at every occurrence. [event] is a placeholder of its
// own, not a prefix of [eventtype]. Unknown names and near misses with a blank inside the brackets
// stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Templates, FillEventTemplateTest,
    ::testing::Values(
        FillCase{"DefaultSubject", "[event] ([computername])", "3: sshd  (Error) (srv01)"},
        FillCase{"DefaultMessage",
                 "The event \"[event]\" has occurred on \"[computername]\"\r\nTimestamp: "
                 "[timegenerated]\r\nSourcename: [eventlog]\r\nEvent category[eventcategory]\r\n"
                 "Event type: [eventtype]\r\nUsername: [username]\r\n\r\n[text]",
                 "The event \"3: sshd  (Error)\" has occurred on \"srv01\"\r\nTimestamp: 11/14/23 "
                 "22:13:20\r\nSourcename: auth\r\nEvent category3\r\nEvent type: Error\r\n"
                 "Username: root\r\n\r\nFailed password for [computername] from 10.0.0.1"},
        FillCase{"CapitalsAndMixedCase", "[EVENTTYPE] on [computername] [EventId] [TEXT]",
                 "Error on srv01 4230881980 Failed password for [computername] from 10.0.0.1"},
        FillCase{"EveryOccurrence", "[eventlog][eventlog] [EVENTLOG]", "authauth auth"},
        FillCase{"EventIsNotEventtype", "[event]/[eventtype]/[eventcategory]",
                 "3: sshd  (Error)/Error/3"},
        FillCase{"NoPlaceholders", "plain\r\ntext", "plain\r\ntext"},
        FillCase{"UnknownPlaceholdersStay", "[status] [eventid ] [servicename]",
                 "[status] [eventid ] [servicename]"},
        FillCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Placeholders are filled in a fixed order. [computername] comes first and brings in "[eventlog]
// [username]". [eventlog] then gives "auth", and [username] brings in "[computername]", which
// stays because its turn is already over.
TEST(FillEventTemplateOrderTest, LaterPlaceholdersInEarlierValuesAreFilled) {
  EventAlert alert = sshdAlert();
  alert.computerAddress = "host [eventlog] [username]";
  alert.userName = "[computername]";
  EXPECT_EQ(fillEventTemplate("[computername]", alert), "host auth [computername]");
}

// 1699920000 is midnight, so the time is left out and only the date remains.
TEST(FillEventTemplateOrderTest, MidnightShowsTheDateOnly) {
  std::setlocale(LC_TIME, "C");
  EventAlert alert = sshdAlert();
  alert.timeGenerated = 1699920000;
  EXPECT_EQ(fillEventTemplate("[timegenerated]", alert), "11/14/23");
}

TEST(ComposeEventAlertTest, CarriesTheSettingsTheRecipientsAndTheFilledTemplates) {
  EventAlert alert = sshdAlert();
  alert.mailAddress = "ops@example.org, Night Desk <night@example.org>,, ";
  alert.subject = "[eventtype] on [computername]";
  alert.body = "[text]";
  const EventAlertMail mail = composeEventAlert(
      alert, {"mail.example.org", "agent", "logwell@example.org", 2525, 30}, "watcher01");
  EXPECT_EQ(mail.server.host, "mail.example.org");
  EXPECT_EQ(mail.server.port, 2525);
  EXPECT_EQ(mail.server.heloName, "watcher01");
  EXPECT_TRUE(mail.server.failOnRefusedRecipient);
  EXPECT_EQ(mail.message.fromAddress, "logwell@example.org");
  EXPECT_THAT(mail.message.recipients,
              ElementsAre("ops@example.org", "Night Desk <night@example.org>"));
  EXPECT_EQ(mail.message.subject, "Error on srv01");
  EXPECT_EQ(mail.message.body, alert.description);
}

}  // namespace
}  // namespace logwell
