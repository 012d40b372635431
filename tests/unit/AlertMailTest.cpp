/*
 * Checks how an alert mail for a watched service is put together. fillServiceTemplate replaces
 * bracketed placeholders, in any letter case, with the entry's fields, the new status and optional
 * ChangeFacts. serverDescription renders the SMTP settings, and composeAlert joins these with the
 * recipient list into an AlertMail. Placeholders are replaced in fixed steps one after another, so
 * text brought in by one step is expanded only by the steps that come after it. Bracket groups
 * that do not spell a placeholder exactly stay as written.
 */
#include "statwell/agent/AlertMail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace statwell {
namespace {

using ::testing::ElementsAre;

// Fills every field the templates read. lastStatus is the previous state, so each case shows a
// change from RUNNING to the status passed in.
WatchedService cronEntry() {
  WatchedService entry;
  entry.computerAddress = "srv01";
  entry.serviceName = "cron.service";
  entry.displayName = "Regular background program processing daemon";
  entry.lastStatus = "RUNNING";
  return entry;
}

// An empty displayName keeps the one from cronEntry, so no case here can test an empty display
// name.
struct TemplateCase {
  const char* name;
  std::string templ;
  std::string displayName;
  std::string expected;
};

class FillServiceTemplateTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(FillServiceTemplateTest, FillsThePlaceholders) {
  WatchedService entry = cronEntry();
  if (!GetParam().displayName.empty()) entry.displayName = GetParam().displayName;
  EXPECT_EQ(fillServiceTemplate(GetParam().templ, entry, "STOPPED"), GetParam().expected);
}

// Ordering cases: a display name holding [status] is expanded because [status] is replaced after
// [servicedisplay], while one holding [computername] stays because that step has already run.
// BrokenBrackets shows that only a complete bracketed name matches, and [Status ] with a space is
// no placeholder.
INSTANTIATE_TEST_SUITE_P(
    Templates, FillServiceTemplateTest,
    ::testing::Values(
        TemplateCase{"DefaultSubject", "[servicedisplay] ([servicename])", "",
                     "Regular background program processing daemon (cron.service)"},
        TemplateCase{
            "DefaultMessage",
            "The service \"[servicedisplay]\" on \"[computername]\" has changed it's status "
            "from [laststatus] to [status]!",
            "",
            "The service \"Regular background program processing daemon\" on \"srv01\" has "
            "changed it's status from RUNNING to STOPPED!"},
        TemplateCase{"Capitals", "[COMPUTERNAME] [SERVICENAME] [LASTSTATUS] [STATUS]", "",
                     "srv01 cron.service RUNNING STOPPED"},
        TemplateCase{"MixedCase", "[ComputerName]/[serviceName]: [lastStatus]->[Status]", "",
                     "srv01/cron.service: RUNNING->STOPPED"},
        TemplateCase{"EveryOccurrence", "[status] [status][STATUS]", "", "STOPPED STOPPEDSTOPPED"},
        TemplateCase{"LaterPlaceholderInsideAValue", "[servicedisplay]", "Cron is [status]",
                     "Cron is STOPPED"},
        TemplateCase{"EarlierPlaceholderInsideAValueStays", "[servicedisplay]",
                     "Cron on [computername]", "Cron on [computername]"},
        TemplateCase{"UnknownPlaceholdersStay", "[eventid] [status] [Status ] [text]", "",
                     "[eventid] STOPPED [Status ] [text]"},
        TemplateCase{"NoPlaceholders", "plain text\r\nsecond line", "",
                     "plain text\r\nsecond line"},
        TemplateCase{"Empty", "", "", ""},
        TemplateCase{"BrokenBrackets", "[status [status] status]", "", "[status STOPPED status]"}),
    [](const auto& info) { return std::string(info.param.name); });

// "[reason]" comes last: a crash can be told from a stop in one short message.
TEST(FillServiceTemplateTest, ReasonTellsHowTheStatusCameAbout) {
  const WatchedService entry = cronEntry();
  struct Case {
    const char* templ;
    const char* reason;
    const char* expected;
  };
  const Case cases[] = {
      {"[servicename] [status]: [reason]", "failed: signal KILL",
       "cron.service STOPPED: failed: signal KILL"},
      {"[REASON]/[Reason]", "exited with status 1", "exited with status 1/exited with status 1"},
      {"[status] ([reason])", "", "STOPPED ()"},
      {"[reason]", "is [status]", "is [status]"},  // replaced after [status]: stays as told
  };
  // The braced reason initialises only the first member of ChangeFacts, so the host name and time
  // stay empty.
  for (const Case& c : cases)
    EXPECT_EQ(fillServiceTemplate(c.templ, entry, "STOPPED", {c.reason}), c.expected) << c.templ;
  // Without a reason, the placeholder is emptied; existing templates read as before.
  EXPECT_EQ(fillServiceTemplate("[status][reason]", entry, "RUNNING"), "RUNNING");
}

// "[hostname]" and "[time]" say where and when, after every other placeholder.
TEST(FillServiceTemplateTest, HostNameAndTimeSayWhereAndWhen) {
  const WatchedService entry = cronEntry();
  // Members in order: the reason, the host name and the time.
  const ChangeFacts facts{"exited with status 1", "db1.example.test", "2026-12-13 10:11:08+00:00"};
  struct Case {
    const char* templ;
    const char* expected;
  };
  // [computername] comes from the watched entry and [hostname] from the facts. In the nested case
  // [hostname] never appears whole but [time] does, so only the time is filled in.
  const Case cases[] = {
      {"[HostName] [servicename] [status] at [TIME]",
       "db1.example.test cron.service STOPPED at 2026-12-13 10:11:08+00:00"},
      {"[computername]/[hostname]", "srv01/db1.example.test"},
      {"[hostname[time]]", "[hostname2026-12-13 10:11:08+00:00]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fillServiceTemplate(c.templ, entry, "STOPPED", facts), c.expected) << c.templ;
  // A reason that reads like a placeholder is replaced too: the steps follow one another.
  EXPECT_EQ(fillServiceTemplate("[reason]", entry, "STOPPED", {"[time]", "", "now"}), "now");
}

// An empty previous status is inserted as nothing; the placeholder does not survive.
TEST(FillServiceTemplateTest, EmptyLastStatusLeavesNothing) {
  WatchedService entry = cronEntry();
  entry.lastStatus.clear();
  EXPECT_EQ(fillServiceTemplate("from [laststatus] to [status]", entry, "RUNNING"),
            "from  to RUNNING");
}

// Each line ends with CRLF, the labels are padded to line up, and the user id is printed as given.
TEST(ServerDescription, NamesHostPortAndUserId) {
  qm::Settings settings;
  settings.smtpAddress = "mail.example.org";
  settings.smtpUserId = "monitor01";
  settings.smtpPort = 2525;
  EXPECT_EQ(serverDescription(settings),
            "Host :mail.example.org\r\nPort :2525\r\nUserID:monitor01\r\n");
}

TEST(ComposeAlert, TakesServerSenderRecipientsAndFilledTemplates) {
  WatchedService entry = cronEntry();
  // Blank lines, a bare LF and a line of only spaces are all skipped, and a name-and-address entry
  // is kept whole as one recipient.
  entry.mailAddress = "ops@example.org\r\n\r\nOn Call <oncall@example.org>\n  \nsms@gw.example";
  entry.subject = "[servicedisplay] ([servicename])";
  entry.body = "[computername]: [laststatus] -> [status]\r\nsecond line";
  qm::Settings settings;
  settings.smtpAddress = "mail.example.org";
  settings.smtpUserId = "monitor01";
  settings.fromEmail = "statwell@example.org";
  settings.smtpPort = 587;

  const AlertMail mail = composeAlert(entry, "STOPPED", settings);

  EXPECT_EQ(mail.server.host, "mail.example.org");
  EXPECT_EQ(mail.server.port, 587);
  // The HELO name is taken from the SMTP user id setting.
  EXPECT_EQ(mail.server.heloName, "monitor01");
  EXPECT_EQ(mail.message.fromAddress, "statwell@example.org");
  EXPECT_EQ(mail.message.fromName, "Quorvex Monitor - Statwell");
  EXPECT_THAT(mail.message.recipients,
              ElementsAre("ops@example.org", "On Call <oncall@example.org>", "sms@gw.example"));
  EXPECT_EQ(mail.message.subject, "Regular background program processing daemon (cron.service)");
  // The body keeps its own CRLF line break after the placeholders are filled.
  EXPECT_EQ(mail.message.body, "srv01: RUNNING -> STOPPED\r\nsecond line");
}

}  // namespace
}  // namespace statwell
