// Each agent's mail server carries the login and CA file of its settings and the password of its
// own password file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ScratchFolder.h"
#include "common/SmtpCredentials.h"
#include "logwell/agent/EventAlert.h"
#include "statwell/agent/AlertMail.h"

namespace qm {
namespace {

using ::testing::HasSubstr;

// The second value, "monitor01", is the name the composed servers greet with. The login and CA
// file are what every composed server must carry.
Settings loginSettings() {
  Settings settings{"smtp.example.org", "monitor01", "alerts@example.org", 587, 30};
  settings.smtpLogin = "relay@example.org";
  settings.smtpCaFile = "/etc/ssl/relay-ca.pem";
  return settings;
}

class SmtpLoginWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files side by side: each agent must take its own.
    writeSmtpPassword(smtpPasswordPath(folder_.path(), "Statwell"), "statwell pass");
    writeSmtpPassword(smtpPasswordPath(folder_.path(), "Logwell"), "logwell pass");
  }
  ScratchFolder folder_;
};

TEST_F(SmtpLoginWiringTest, TheServiceWatchTakesItsOwnPasswordFile) {
  // The last argument is the folder searched for the agent's password file; only the composed
  // mail's server is checked.
  const auto mail =
      statwell::composeAlert({}, "STOPPED", loginSettings(), {}, folder_.path()).server;
  EXPECT_EQ(mail.login, "relay@example.org");
  EXPECT_EQ(mail.password, "statwell pass");
  EXPECT_EQ(mail.caFile, "/etc/ssl/relay-ca.pem");
  EXPECT_EQ(mail.heloName, "monitor01");  // the user ID stays the greeting's name
}

TEST_F(SmtpLoginWiringTest, TheEventWatchTakesItsOwnPasswordFile) {
  const auto mail =
      logwell::composeEventAlert({}, loginSettings(), "watcher01", folder_.path()).server;
  EXPECT_EQ(mail.login, "relay@example.org");
  EXPECT_EQ(mail.password, "logwell pass");
  EXPECT_EQ(mail.caFile, "/etc/ssl/relay-ca.pem");
}

// Writing an empty password removes Logwell's file while Statwell's stays. The failure can
// therefore only come from the Logwell agent looking for its own file.
TEST_F(SmtpLoginWiringTest, ALoginWithoutItsPasswordFileFailsTheComposition) {
  writeSmtpPassword(smtpPasswordPath(folder_.path(), "Logwell"), "");
  try {
    logwell::composeEventAlert({}, loginSettings(), "watcher01", folder_.path());
    ADD_FAILURE() << "composed a mail with a login and no password";
  } catch (const platform::MailError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Logwell.smtp-password\" does not exist"));
    EXPECT_FALSE(error.mayPass());
  }
}

TEST_F(SmtpLoginWiringTest, WithoutALoginNothingIsRead) {
  Settings settings = loginSettings();
  settings.smtpLogin.clear();
  const ScratchFolder empty;
  // The empty folder holds no password file at all, so any read would fail. With the login
  // cleared, composition succeeds and carries neither login nor password.
  const auto mail = statwell::composeAlert({}, "STOPPED", settings, {}, empty.path()).server;
  EXPECT_EQ(mail.login, "");
  EXPECT_EQ(mail.password, "");
}

}  // namespace
}  // namespace qm
