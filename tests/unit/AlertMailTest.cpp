#include "statwell/agent/AlertMail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace statwell {
namespace {

using ::testing::ElementsAre;

TServiceRecord cronEntry() {
  TServiceRecord entry;
  entry.ComputerAddress = "srv01";
  entry.ServiceName = "cron.service";
  entry.ServiceDisplayName = "Regular background program processing daemon";
  entry.LastStatus = "RUNNING";
  return entry;
}

struct DecodeCase {
  const char* name;
  std::string templ;
  std::string displayName;
  std::string expected;
};

class DecodeServiceMsgTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeServiceMsgTest, FillsThePlaceholders) {
  TServiceRecord entry = cronEntry();
  if (!GetParam().displayName.empty()) entry.ServiceDisplayName = GetParam().displayName;
  EXPECT_EQ(decodeServiceMsg(GetParam().templ, entry, "STOPPED"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, DecodeServiceMsgTest,
    ::testing::Values(
        DecodeCase{"DefaultSubject", "[servicedisplay] ([servicename])", "",
                   "Regular background program processing daemon (cron.service)"},
        DecodeCase{"DefaultMessage",
                   "The service \"[servicedisplay]\" on \"[computername]\" has changed it's status "
                   "from [laststatus] to [status]!",
                   "",
                   "The service \"Regular background program processing daemon\" on \"srv01\" has "
                   "changed it's status from RUNNING to STOPPED!"},
        DecodeCase{"Capitals", "[COMPUTERNAME] [SERVICENAME] [LASTSTATUS] [STATUS]", "",
                   "srv01 cron.service RUNNING STOPPED"},
        DecodeCase{"MixedCase", "[ComputerName]/[serviceName]: [LastStatus]->[Status]", "",
                   "srv01/cron.service: RUNNING->STOPPED"},
        DecodeCase{"EveryOccurrence", "[status] [status][STATUS]", "", "STOPPED STOPPEDSTOPPED"},
        DecodeCase{"LaterPlaceholderInsideAValue", "[servicedisplay]", "Cron is [status]",
                   "Cron is STOPPED"},
        DecodeCase{"EarlierPlaceholderInsideAValueStays", "[servicedisplay]",
                   "Cron on [computername]", "Cron on [computername]"},
        DecodeCase{"UnknownPlaceholdersStay", "[eventid] [status] [Status ] [text]", "",
                   "[eventid] STOPPED [Status ] [text]"},
        DecodeCase{"NoPlaceholders", "plain text\r\nsecond line", "", "plain text\r\nsecond line"},
        DecodeCase{"Empty", "", "", ""},
        DecodeCase{"BrokenBrackets", "[status [status] status]", "", "[status STOPPED status]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeServiceMsg, EmptyLastStatusLeavesNothing) {
  TServiceRecord entry = cronEntry();
  entry.LastStatus.clear();
  EXPECT_EQ(decodeServiceMsg("from [laststatus] to [status]", entry, "RUNNING"),
            "from  to RUNNING");
}

TEST(ServerDescription, NamesHostPortAndUserId) {
  TSettingsRecord settings;
  settings.SmtpAddress = "mail.example.org";
  settings.SmtpUserID = "monitor01";
  settings.SmtpPort = 2525;
  EXPECT_EQ(serverDescription(settings),
            "Host :mail.example.org\r\nPort :2525\r\nUserID:monitor01\r\n");
}

TEST(ComposeAlert, TakesServerSenderRecipientsAndFilledTemplates) {
  TServiceRecord entry = cronEntry();
  entry.MailAddress = "ops@example.org\r\n\r\nOn Call <oncall@example.org>\n  \nsms@gw.example";
  entry.Subject = "[servicedisplay] ([servicename])";
  entry.Body = "[computername]: [laststatus] -> [status]\r\nsecond line";
  TSettingsRecord settings;
  settings.SmtpAddress = "mail.example.org";
  settings.SmtpUserID = "monitor01";
  settings.FromEmail = "statwell@example.org";
  settings.SmtpPort = 587;

  const AlertMail mail = composeAlert(entry, "STOPPED", settings);

  EXPECT_EQ(mail.server.host, "mail.example.org");
  EXPECT_EQ(mail.server.port, 587);
  EXPECT_EQ(mail.server.heloName, "monitor01");
  EXPECT_EQ(mail.message.fromAddress, "statwell@example.org");
  EXPECT_EQ(mail.message.fromName, "Quorvex Monitor - Statwell");
  EXPECT_THAT(mail.message.recipients,
              ElementsAre("ops@example.org", "On Call <oncall@example.org>", "sms@gw.example"));
  EXPECT_EQ(mail.message.subject, "Regular background program processing daemon (cron.service)");
  EXPECT_EQ(mail.message.body, "srv01: RUNNING -> STOPPED\r\nsecond line");
}

}  // namespace
}  // namespace statwell
