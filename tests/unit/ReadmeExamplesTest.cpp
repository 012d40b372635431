// The settings files that the README's quick start shows are read by the agents as the text
// around them says: a newcomer copies them, so a typo there is a monitor that watches nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "logwell/SettingsFile.h"
#include "statwell/SettingsFile.h"

namespace {

// Returns the body of each fenced xml block of the README at QM_README, in the order they appear;
// the capture stops at the first backtick, so a block body must hold none.
std::vector<std::string> xmlExamples() {
  std::ifstream in(QM_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  std::vector<std::string> examples;
  const std::regex block("```xml\n([^`]*)```");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), block);
       it != std::sregex_iterator(); ++it)
    examples.push_back((*it)[1].str());
  return examples;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode writes the README text unchanged, with no newline translation.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadmeExamplesTest, TheQuickStartsSettingsFilesWatchWhatTheyDescribe) {
  const auto examples = xmlExamples();
  // The order of the blocks matters: examples[0] is read as Statwell.xml and examples[1] as
  // Logwell.xml.
  ASSERT_GE(examples.size(), 2u) << "the quick start shows Statwell.xml and Logwell.xml";
  const ScratchFolder folder;

  writeFile(folder / "Statwell.xml", examples[0]);
  statwell::agent::SettingsFile statwellFile;
  statwellFile.setPath(folder / "Statwell.xml");
  // The Statwell file is read only by reload after setPath, while the Logwell file below is
  // queried right after bind.
  statwellFile.reload();
  const auto services = statwellFile.watchedServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].computerAddress, "localhost");
  EXPECT_EQ(services[0].serviceName, "cron.service");
  EXPECT_TRUE(services[0].onStopped);
  EXPECT_TRUE(services[0].onRunning);
  EXPECT_FALSE(services[0].onPaused);
  // The mail settings come from the same file as the watched service, so a typo in either part
  // fails here.
  const qm::Settings serviceMail = statwellFile.settings();
  EXPECT_EQ(serviceMail.smtpPort, 587);
  EXPECT_EQ(serviceMail.checkInterval, 30);
  EXPECT_EQ(serviceMail.smtpLogin, "statwell@example.com");
  EXPECT_EQ(serviceMail.fromEmail, "statwell@example.com");

  writeFile(folder / "Logwell.xml", examples[1]);
  logwell::SettingsFile logwellFile;
  logwellFile.bind(folder / "Logwell.xml");
  const auto events = logwellFile.watchedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].logName, "auth");
  // The event name must match exactly, including the two blanks before the level.
  EXPECT_EQ(events[0].eventName, "3: sshd  (Error)");
  const qm::Settings eventMail = logwellFile.settings();
  EXPECT_EQ(eventMail.smtpPort, 587);
  EXPECT_EQ(eventMail.smtpLogin, "logwell@example.com");
}

}  // namespace
