/*
 * Tests the settings file that the agent and the console share, through an agent::SettingsFile and
 * a console::SettingsFile placed on one path in a scratch folder. The helpers build WatchedService
 * records and the exact bytes the programs write, so most tests compare whole files or whole
 * working copies byte for byte. Each object has to be placed with setPath before use. The agent
 * reads only its in-memory working copy, which reloadIfChanged replaces when the file's stamp
 * changes and which alone holds recorded last statuses. The console reads the file on demand and
 * saves each edit back to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "common/XmlWriter.h"
#include "platform/FileIo.h"
#include "statwell/SettingsFile.h"

namespace statwell {

// Lets gtest print a record in failure messages: the seven flags come out as 0/1 digits in the
// same order as the mask that service() takes, and the body goes through PrintToString so that its
// line breaks show as escapes.
void PrintTo(const WatchedService& r, std::ostream* os) {
  *os << "{" << r.computerAddress << ", " << r.serviceName << ", " << r.displayName << ", "
      << r.mailAddress << ", " << r.subject << ", " << ::testing::PrintToString(r.body)
      << ", flags " << r.onStopped << r.onRunning << r.onPaused << r.onStartPending
      << r.onStopPending << r.onContinuePending << r.onPausePending << ", last " << r.lastStatus
      << "}";
}

// Lets gtest print settings in field order, the same order in which a seven-value initializer such
// as the one in SettingsWithALoginAndACaFile fills them.
void PrintTo(const qm::Settings& s, std::ostream* os) {
  *os << "{" << s.smtpAddress << ", " << s.smtpUserId << ", " << s.fromEmail << ", " << s.smtpPort
      << ", " << s.checkInterval << ", " << s.smtpLogin << ", " << s.smtpCaFile << "}";
}

namespace {

// Every document starts with this declaration. Because it names ISO-8859-1, the expected bytes
// below hold Latin-1 values wherever a character fits in one byte.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
// The bytes that the agent's setPath writes when no file exists. It ends in CRLF, which sets it
// apart from fileForm's LF form used by saves and by the working copy.
const std::string kAgentDefault =
    kDeclaration +
    "<detect><servicedetect></servicedetect><eventdetect></eventdetect></detect>\r\n";
// The console's default document has no eventdetect, which is how the creation test tells the two
// defaults apart.
const std::string kConsoleDefault =
    kDeclaration + "<detect><servicedetect></servicedetect></detect>\r\n";

// The form in which the programs write a document.
std::string fileForm(const std::string& root) { return kDeclaration + "\n" + root + "\n"; }

// A document whose servicedetect holds `inside`, in the programs' form.
std::string watchList(const std::string& inside) {
  // Wraps the contents of servicedetect in a detect root with no eventdetect. The result matches
  // what a console save produces from kConsoleDefault.
  return fileForm("<detect><servicedetect>" + inside + "</servicedetect></detect>");
}

// The flags in record order, as a mask like "1000100" (stopped, stop pending).
WatchedService service(std::string computer, std::string name, const char* flags = "0000000",
                       std::string lastStatus = "") {
  // displayName is name plus " display", and the mail, subject and body texts are fixed.
  // serviceElement writes the same values, so a record and its element always agree.
  WatchedService r;
  r.computerAddress = std::move(computer);
  r.serviceName = name;
  r.displayName = name + " display";
  r.mailAddress = "ops@example.org";
  r.subject = "%s is %status%";
  r.body = "Computer %c";
  // Pointers in mask order, so mask digit i sets the flag that eventsElement writes as names[i].
  // For example, "1000100" sets onStopped and onStopPending. The mask must have at least seven
  // characters.
  bool* target[] = {&r.onStopped,     &r.onRunning,         &r.onPaused,      &r.onStartPending,
                    &r.onStopPending, &r.onContinuePending, &r.onPausePending};
  // Only the character '1' sets a flag. Any other character leaves it false.
  for (int i = 0; i < 7; ++i) *target[i] = flags[i] == '1';
  r.lastStatus = std::move(lastStatus);
  return r;
}

// Writes all seven attributes, True or False, in the order the writer uses. The order matters
// because the tests compare bytes.
std::string eventsElement(const char* flags) {
  const char* names[] = {"SERVICE_STOPPED",      "SERVICE_RUNNING",
                         "SERVICE_PAUSED",       "SERVICE_START_PENDING",
                         "SERVICE_STOP_PENDING", "SERVICE_CONTINUE_PENDING",
                         "SERVICE_PAUSE_PENDING"};
  std::string out = "<events";
  for (int i = 0; i < 7; ++i)
    out += std::string(" ") + names[i] + "=\"" + (flags[i] == '1' ? "True" : "False") + "\"";
  return out + "></events>";
}

// The element that service(computer, name, flags) is written as, optionally with a laststatus.
std::string serviceElement(const std::string& name, const char* flags = "0000000",
                           const std::string& lastStatus = "-") {
  // The default "-" means "no laststatus attribute", so an empty lastStatus still writes
  // laststatus="".
  std::string out = "<service name=\"" + name + "\" display=\"" + name +
                    " display\" mailaddress=\"ops@example.org\" subject=\"%s is %status%\" "
                    "body=\"Computer %c\"";
  // Written after body, which is where the agent's working copy places the attribute.
  if (lastStatus != "-") out += " laststatus=\"" + lastStatus + "\"";
  return out + ">" + eventsElement(flags) + "</service>";
}

std::string computerElement(const std::string& address, const std::string& services) {
  return "<computer address=\"" + address + "\">" + services + "</computer>";
}

// Takes the numbers as text, so a test can put any string, such as "abc" or "2147483648", into the
// port and checkinterval attributes.
std::string settingsElement(const std::string& port = "25", const std::string& interval = "30") {
  return "<settings checkinterval=\"" + interval +
         "\"><smtpserver address=\"mail.example.org\" userID=\"statwell\" "
         "fromemail=\"alerts@example.org\" port=\"" +
         port + "\"></smtpserver></settings>";
}

// Fills the first five fields; the login and the CA file stay empty, matching settingsElement,
// which writes neither attribute.
qm::Settings settingsRecord(std::int32_t port = 25, std::int32_t interval = 30) {
  return {"mail.example.org", "statwell", "alerts@example.org", port, interval};
}

// The console does not read laststatus, so its expected records are the agent's records with every
// status emptied.
std::vector<WatchedService> withoutLastStatus(std::vector<WatchedService> records) {
  for (WatchedService& r : records) r.lastStatus.clear();
  return records;
}

// Returns the message of a std::exception thrown by action, or "no error", so a single EXPECT_EQ
// checks both that a throw happened and its exact text. Exceptions of other types propagate.
std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Counts matches, overlapping ones included, because each search restarts one character after the
// last match.
int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets a fresh folder. The file path is only a name until setPath creates or finds the
// file, and both objects start unplaced.
struct SettingsFileTest : ::testing::Test {
  ScratchFolder folder;
  std::filesystem::path file = folder / "Statwell.xml";
  agent::SettingsFile agentFile;
  console::SettingsFile consoleFile;
  // Raised by each touch, so successive versions get distinct times: 1600000001, then 1600000002,
  // and so on.
  int version = 0;

  // Gives the file a write time of its own, as a later save has.
  void touch() { setModifiedTime(file, 1'600'000'000 + ++version, 0); }

  // Writes a new file in place of the old one and then sets a new time, so both the inode and the
  // time differ from the previous version.
  void rewrite(const std::string& bytes) {
    qm::platform::writeFileAtomically(file, bytes);
    touch();
  }

  // As at agent start: place the file and load it.
  void startAgent() {
    agentFile.setPath(file);
    // setPath clears the agent's stamp, as PlacingTheFileAgainForcesAReload shows, so this reload
    // always loads the file.
    agentFile.reloadIfChanged();
  }

  // Accessors return copies, so a test can compare them with expected vectors and values.
  std::vector<WatchedService> agentRecords() const { return agentFile.watchedServices(); }
  std::vector<WatchedService> consoleRecords() const { return consoleFile.watchedServices(); }
  qm::Settings agentSettings() const { return agentFile.settings(); }
  qm::Settings consoleSettings() const { return consoleFile.settings(); }
};

// --- creation -----------------------------------------------------------------------------------

TEST_F(SettingsFileTest, EachProgramWritesItsDefaultDocumentWhenNoFileExists) {
  // A missing file is created with the agent's default. Creating it does not load it, which is why
  // the stamp stays zero.
  agentFile.setPath(file);
  EXPECT_EQ(readBytes(file), kAgentDefault);
  EXPECT_EQ(agentFile.path(), file);
  EXPECT_TRUE(agentFile.fileStamp().isZero());

  // Removed so that the console creates the file with its own, shorter default.
  std::filesystem::remove(file);
  consoleFile.setPath(file);
  EXPECT_EQ(readBytes(file), kConsoleDefault);
  EXPECT_EQ(consoleFile.path(), file);
  // Only the settings file is in the folder, so creation leaves no temporary file behind.
  EXPECT_EQ(folder.names(), std::set<std::string>{"Statwell.xml"});
}

TEST_F(SettingsFileTest, AnExistingFileIsLeftUntouchedWhateverItHolds) {
  // setPath neither parses nor rewrites an existing file, even one that is not XML.
  writeInPlace(file, "not xml at all");
  agentFile.setPath(file);
  consoleFile.setPath(file);
  EXPECT_EQ(readBytes(file), "not xml at all");
}

TEST_F(SettingsFileTest, AFileThatCannotBeCreatedRaisesTheFileError) {
  // The parent folder does not exist, so creating the file fails. The message quotes the path
  // followed by the system's text for that error, and both programs give the same message.
  const std::filesystem::path nowhere = folder / "missing" / "Statwell.xml";
  const std::string expected =
      "Cannot create file \"" + nowhere.string() + "\": No such file or directory";
  EXPECT_EQ(errorText([&] { agentFile.setPath(nowhere); }), expected);
  EXPECT_EQ(errorText([&] { consoleFile.setPath(nowhere); }), expected);
}

TEST_F(SettingsFileTest, AFreshAgentWorksOnItsDefaultDocument) {
  // Before any placement the agent already holds its default document, in the LF form, with a zero
  // stamp and no records.
  EXPECT_EQ(
      agentFile.xmlText(),
      fileForm("<detect><servicedetect></servicedetect><eventdetect></eventdetect></detect>"));
  EXPECT_TRUE(agentFile.fileStamp().isZero());
  EXPECT_EQ(agentSettings(), qm::Settings{});
  EXPECT_TRUE(agentRecords().empty());
}

TEST_F(SettingsFileTest, TheDefaultDocumentGivesNoServicesAndDefaultSettings) {
  consoleFile.setPath(file);
  // The default document has no settings element, which reads as empty strings, port 25 and
  // interval 30.
  EXPECT_EQ(consoleSettings(), (qm::Settings{"", "", "", 25, 30}));
  EXPECT_TRUE(consoleRecords().empty());
  std::filesystem::remove(file);
  // The file was removed, so the agent's setPath writes its default document and the reload loads
  // it.
  startAgent();
  EXPECT_EQ(agentSettings(), (qm::Settings{"", "", "", 25, 30}));
  EXPECT_TRUE(agentRecords().empty());
  // Nonzero because the agent has now loaded the file it created.
  EXPECT_FALSE(agentFile.fileStamp().isZero());
}

// --- the file form of the console's writes ------------------------------------------------------

struct WriteCase {
  // Shown as the test name by the name generator at the end of the instantiation.
  const char* name;
  // Written in place before setPath, so setPath leaves these bytes as they are.
  std::string before;
  std::function<void(console::SettingsFile&)> action;
  std::string after;
};

// Runs WritesTheDocumentByteForByte once for each WriteCase below.
class ConsoleWriteTest : public SettingsFileTest,
                         public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ConsoleWriteTest, WritesTheDocumentByteForByte) {
  // writeInPlace keeps the given bytes exactly, including CRLF forms that a save never produces.
  writeInPlace(file, GetParam().before);
  consoleFile.setPath(file);
  GetParam().action(consoleFile);
  EXPECT_EQ(readBytes(file), GetParam().after);
}

// Puts into every text field characters that need escaping: an ampersand, quotes, apostrophes,
// angle brackets, multi-byte characters, CR, LF and tab.
WatchedService specialService() {
  WatchedService r = service("host & co", "svc\"1");
  r.displayName = "Caf\xC3\xA9 <daemon>";
  r.mailAddress = "'ops'@example.org";
  r.subject = "\xE2\x82\xAC \xC5\x82 \xF0\x9F\x98\x80";
  r.body = "Line 1\r\nLine 2\nTab\there";
  return r;
}

// The cases cover these rules. A new settings element goes to the end of servicedetect, and an old
// one is removed. A new computer goes after everything already there. addService replaces a
// matching entry and drops its laststatus. replaceService keeps the entry's place and its
// laststatus. Deleting a computer's last service removes the computer. Even a delete that finds
// nothing rewrites the whole document in the LF file form: self-closing elements are expanded and
// the indentation is dropped. In ServiceWithCharactersToEscape, a character that fits in Latin-1
// is stored as one byte, and everything else is written as a decimal reference.
INSTANTIATE_TEST_SUITE_P(
    Forms, ConsoleWriteTest,
    ::testing::Values(
        WriteCase{"SettingsIntoTheDefaultDocument", kConsoleDefault,
                  [](auto& f) { f.setSettings(settingsRecord(2525, 45)); },
                  watchList(settingsElement("2525", "45"))},
        WriteCase{"SettingsWithNegativeNumbers", kConsoleDefault,
                  [](auto& f) {
                    // Numbers are written as signed decimal, so INT_MIN comes out as -2147483648
                    // and reads back as the same value.
                    f.setSettings({"", "", "", -1, INT_MIN});
                  },
                  watchList("<settings checkinterval=\"-2147483648\"><smtpserver address=\"\" "
                            "userID=\"\" fromemail=\"\" port=\"-1\"></smtpserver></settings>")},
        // After the attributes an older agent reads; without them the element is as above.
        WriteCase{"SettingsWithALoginAndACaFile", kConsoleDefault,
                  [](auto& f) {
                    // A seven-value initializer that also sets the login and the CA file. Each of
                    // these is written only when it is not empty.
                    f.setSettings({"smtp.example.org", "statwell", "alerts@example.org", 587, 30,
                                   "relay@example.org", "/etc/ssl/relay-ca.pem"});
                  },
                  watchList("<settings checkinterval=\"30\"><smtpserver "
                            "address=\"smtp.example.org\" userID=\"statwell\" "
                            "fromemail=\"alerts@example.org\" port=\"587\" "
                            "login=\"relay@example.org\" cafile=\"/etc/ssl/relay-ca.pem\">"
                            "</smtpserver></settings>")},
        WriteCase{"ServiceIntoTheAgentsDefaultDocument", kAgentDefault,
                  [](auto& f) { f.addService(service("server1", "cron.service", "1000100")); },
                  fileForm("<detect><servicedetect>" +
                           computerElement("server1", serviceElement("cron.service", "1000100")) +
                           "</servicedetect><eventdetect></eventdetect></detect>")},
        WriteCase{"ServiceWithCharactersToEscape", kConsoleDefault,
                  [](auto& f) { f.addService(specialService()); },
                  watchList("<computer address=\"host &#38; co\"><service name=\"svc&#34;1\" "
                            "display=\"Caf\xE9 &#60;daemon&#62;\" "
                            "mailaddress=\"&#39;ops&#39;@example.org\" "
                            "subject=\"&#8364; &#322; &#128512;\" "
                            "body=\"Line 1&#13;&#10;Line 2&#10;Tab&#9;here\">" +
                            eventsElement("0000000") + "</service></computer>")},
        WriteCase{
            "SettingsMoveToTheEnd",
            watchList(settingsElement() + computerElement("a", serviceElement("s"))),
            [](auto& f) { f.setSettings(settingsRecord(25, 60)); },
            watchList(computerElement("a", serviceElement("s")) + settingsElement("25", "60"))},
        WriteCase{"NewComputerGoesToTheEnd",
                  watchList(computerElement("a", serviceElement("s")) + settingsElement()),
                  [](auto& f) { f.addService(service("b", "t", "0100000")); },
                  watchList(computerElement("a", serviceElement("s")) + settingsElement() +
                            computerElement("b", serviceElement("t", "0100000")))},
        WriteCase{"ReplacedServiceLosesItsLastStatus",
                  watchList(computerElement("a", serviceElement("s", "0000000", "RUNNING"))),
                  [](auto& f) { f.addService(service("a", "s", "0000001", "STOPPED")); },
                  watchList(computerElement("a", serviceElement("s", "0000001")))},
        WriteCase{"AReplacedServiceStaysWhereItStandsWithItsLastStatus",
                  watchList(computerElement("a", serviceElement("s", "0000000", "RUNNING") +
                                                     serviceElement("t"))),
                  [](auto& f) { EXPECT_TRUE(f.replaceService(service("a", "s", "1000001"))); },
                  watchList(computerElement("a", serviceElement("s", "1000001", "RUNNING") +
                                                     serviceElement("t")))},
        WriteCase{"DeletingTheLastServiceRemovesTheComputer",
                  watchList(computerElement("a", serviceElement("s")) +
                            computerElement("b", serviceElement("t"))),
                  [](auto& f) { f.deleteService("a", "s"); },
                  watchList(computerElement("b", serviceElement("t")))},
        WriteCase{"DeletingAMissingEntryRewritesTheDocumentInTheFileForm",
                  kDeclaration + "\r\n<detect>\r\n  <servicedetect>\r\n    <computer address=\"a\">"
                                 "\r\n      <service name=\"s\"/>\r\n    </computer>\r\n"
                                 "  </servicedetect>\r\n  <eventdetect/>\r\n</detect>\r\n",
                  [](auto& f) { f.deleteService("a", "other"); },
                  fileForm("<detect><servicedetect><computer address=\"a\"><service name=\"s\">"
                           "</service></computer></servicedetect><eventdetect></eventdetect>"
                           "</detect>")}),
    [](const auto& info) { return info.param.name; });

// Replacing an entry with what it already holds, or one the file does not have, writes nothing:
// the file keeps its bytes and its inode.
TEST_F(SettingsFileTest, AReplacementThatChangesNothingWritesNothing) {
  // Indented CRLF bytes that a save would reformat, so any write at all would change them.
  const std::string before = kDeclaration + "\r\n<detect>\r\n  <servicedetect>" +
                             computerElement("a", serviceElement("s", "0100000")) +
                             "</servicedetect>\r\n</detect>\r\n";
  writeInPlace(file, before);
  consoleFile.setPath(file);
  // The inode is recorded before the calls. A save replaces the file, so an unchanged inode later
  // shows that nothing was saved.
  struct stat info {};
  ASSERT_EQ(::stat(file.string().c_str(), &info), 0);
  // Returns true because the entry exists, even though the new record equals the stored one and
  // nothing is written.
  EXPECT_TRUE(consoleFile.replaceService(service("a", "s", "0100000")));
  // A name that is not under the computer, and below a computer that is not in the file, both
  // return false without writing.
  EXPECT_FALSE(consoleFile.replaceService(service("a", "other")));
  EXPECT_FALSE(consoleFile.replaceService(service("b", "s")));
  EXPECT_EQ(readBytes(file), before);
  struct stat after {};
  ASSERT_EQ(::stat(file.string().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, info.st_ino);
}

// --- round trips --------------------------------------------------------------------------------

TEST_F(SettingsFileTest, TextsSurviveASaveAndAReadInBothPrograms) {
  // Covers escapes, text that merely looks like an entity, every form of line break including a
  // lone CR, a tab with trailing blanks, Latin-1 letters, and characters beyond Latin-1.
  const std::vector<std::string> texts = {
      "a & b",
      "\"quoted\" and 'single'",
      "<tag> & </tag>",
      "&amp; is not an escape here",
      "Line 1\r\nLine 2\r\n",
      "Line 1\nLine 2\n\nLine 4",
      "bare\rcarriage return",
      "tab\tand  two blanks ",
      "caf\xC3\xA9 \xC3\xA0 \xC3\xBF",
      "\xE2\x82\xAC 100",
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA",
      "emoji \xF0\x9F\x98\x80 end",
  };
  consoleFile.setPath(file);
  std::vector<WatchedService> expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The text goes into the computer and the name too, so each add creates a new entry and the
    // records keep the order in which they were added.
    WatchedService r = service("computer " + texts[i], "name " + texts[i], "1010101");
    r.displayName = texts[i];
    r.mailAddress = texts[i];
    r.subject = texts[i];
    r.body = texts[i];
    consoleFile.addService(r);
    expected.push_back(r);
  }
  const std::string bytes = readBytes(file);
  // The search starts after the declaration, which itself contains '?'. This shows that no
  // character outside Latin-1 was turned into a question mark.
  EXPECT_EQ(bytes.find('?', kDeclaration.size()), std::string::npos);
  // Characters outside Latin-1 are stored as decimal references.
  EXPECT_NE(bytes.find("&#8364;"), std::string::npos);
  EXPECT_NE(bytes.find("&#128512;"), std::string::npos);

  // The console reads back exactly what it saved, a lone CR and CRLF included, because references
  // keep line breaks that a literal value would lose to normalization.
  EXPECT_EQ(consoleRecords(), expected);
  // A new time for the console's save. startAgent then places and loads the file.
  touch();
  startAgent();
  EXPECT_EQ(agentRecords(), expected);
}

TEST_F(SettingsFileTest, SettingsSurviveASaveAndAReadInBothPrograms) {
  // A user ID with quotes, an ampersand and angle brackets, and a sender holding a multi-byte
  // character, so that both attribute escaping and Latin-1 conversion are tested for settings.
  const qm::Settings saved{"smtp.example.org", "agent \"1\" & <co>",
                           "J\xC3\xBCrgen \xE2\x82\xAC <alerts@example.org>", 587, 9000};
  consoleFile.setPath(file);
  consoleFile.setSettings(saved);
  EXPECT_EQ(consoleSettings(), saved);
  touch();
  startAgent();
  EXPECT_EQ(agentSettings(), saved);
}

TEST_F(SettingsFileTest, ALoginAndCaFileSurviveASaveAndAReadAndGoWhenCleared) {
  qm::Settings saved{"smtp.example.org",
                     "statwell",
                     "alerts@example.org",
                     587,
                     30,
                     "relay \"user\" & <co> J\xC3\xBCrgen",
                     "/etc/ssl/caf\xC3\xA9 ca.pem"};
  consoleFile.setPath(file);
  consoleFile.setSettings(saved);
  EXPECT_EQ(consoleSettings(), saved);
  touch();
  startAgent();
  EXPECT_EQ(agentSettings(), saved);

  // Clearing the two fields must remove their attributes, not leave them empty, as the two find
  // checks confirm.
  saved.smtpLogin.clear();
  saved.smtpCaFile.clear();
  consoleFile.setSettings(saved);
  EXPECT_EQ(readBytes(file).find("login="), std::string::npos);
  EXPECT_EQ(readBytes(file).find("cafile="), std::string::npos);
  // Gives the save a new time, so the agent's reload notices it and reads the cleared settings.
  touch();
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentSettings(), saved);
}

// --- reading rules ------------------------------------------------------------------------------

struct ListCase {
  const char* name;
  // Written as raw bytes, so any byte above 0x7F is a Latin-1 character.
  std::string inside;  // content of servicedetect, ISO-8859-1
  std::vector<WatchedService> expected;
};

// Runs BothProgramsReadTheWatchList once for each ListCase below.
class ReadListTest : public SettingsFileTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ReadListTest, BothProgramsReadTheWatchList) {
  writeInPlace(file, watchList(GetParam().inside));
  consoleFile.setPath(file);
  // The console sees the same entries as the agent, only without statuses.
  EXPECT_EQ(consoleRecords(), withoutLastStatus(GetParam().expected));
  startAgent();
  EXPECT_EQ(agentRecords(), GetParam().expected);
}

// Every string is empty and every flag false, which is what a bare service element reads as.
WatchedService emptyService() { return WatchedService{}; }

// Attributes that are missing read as empty. A service without events chooses no flags, and only
// the exact text "True" sets a flag. When a service has several events elements, only the last one
// counts. Entries come in document order, even when a computer address appears twice, and
// settings, stray elements, text and computers without services add nothing. laststatus reaches
// the agent only. Latin-1 bytes and references are converted to UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadListTest,
    ::testing::Values(
        ListCase{"Empty", "", {}},
        ListCase{"MissingAttributesAreEmpty",
                 "<computer><service><events></events></service></computer>",
                 {emptyService()}},
        ListCase{"NoEventsChoosesNothing",
                 "<computer address=\"a\"><service name=\"s\" display=\"s display\" "
                 "mailaddress=\"ops@example.org\" subject=\"%s is %status%\" "
                 "body=\"Computer %c\"></service></computer>",
                 {service("a", "s")}},
        ListCase{"StopPendingOnly",
                 computerElement("a", serviceElement("s", "0000100")),
                 {service("a", "s", "0000100")}},
        ListCase{
            "OnlyTrueExactlyIsChosen",
            "<computer address=\"a\"><service name=\"s\" display=\"s display\" "
            "mailaddress=\"ops@example.org\" subject=\"%s is %status%\" body=\"Computer %c\">"
            "<events SERVICE_STOPPED=\"true\" SERVICE_RUNNING=\"TRUE\" SERVICE_PAUSED=\" True\""
            " SERVICE_START_PENDING=\"True \" SERVICE_STOP_PENDING=\"1\" "
            "SERVICE_CONTINUE_PENDING=\"yes\" SERVICE_PAUSE_PENDING=\"True\"></events>"
            "</service></computer>",
            {service("a", "s", "0000001")}},
        ListCase{"TheLastEventsCounts",
                 "<computer address=\"a\"><service name=\"s\" display=\"s display\" "
                 "mailaddress=\"ops@example.org\" subject=\"%s is %status%\" body=\"Computer %c\">"
                 "<events SERVICE_STOPPED=\"True\" SERVICE_PAUSED=\"True\"></events>"
                 "<events SERVICE_RUNNING=\"True\"></events></service></computer>",
                 {service("a", "s", "0100000")}},
        ListCase{
            "DocumentOrder",
            computerElement("c1", serviceElement("s1") + serviceElement("s2")) + settingsElement() +
                computerElement("c2", serviceElement("s3")) +
                computerElement("c1", serviceElement("s4")),
            {service("c1", "s1"), service("c1", "s2"), service("c2", "s3"), service("c1", "s4")}},
        ListCase{"ComputersWithoutServicesAndOtherElementsContributeNothing",
                 "<computer address=\"empty\"></computer><note></note>" +
                     computerElement("a", "<events></events>" + serviceElement("s") +
                                              "<services></services>"),
                 {service("a", "s")}},
        ListCase{"TextAndWhitespaceAreIgnored",
                 "\r\n  <computer address=\"a\">text\r\n  " + serviceElement("s") +
                     " more\r\n  </computer>\r\n",
                 {service("a", "s")}},
        ListCase{"LastStatusIsReadByTheAgentOnly",
                 computerElement("a", serviceElement("s", "1000000", "RUNNING")),
                 {service("a", "s", "1000000", "RUNNING")}},
        ListCase{"Latin1BytesAndReferences",
                 "<computer address=\"h\xF6st\"><service name=\"&#8364;&#10;x\">"
                 "</service></computer>",
                 {[] {
                   // The Latin-1 byte in the address becomes its two-byte UTF-8 form. In the name,
                   // the first reference becomes a three-byte sequence and &#10; becomes a
                   // newline.
                   WatchedService r;
                   r.computerAddress = "h\xC3\xB6st";
                   r.serviceName = "\xE2\x82\xAC\nx";
                   return r;
                 }()}},
        ListCase{"LiteralLineBreaksInAttributesAreKept",
                 "<computer address=\"a\"><service body=\"1\r\n2\n3\"></service></computer>",
                 {[] {
                   // The literal CRLF in the attribute reaches the record as a single LF, while
                   // the bare LF stays as it is.
                   WatchedService r;
                   r.computerAddress = "a";
                   r.body = "1\n2\n3";
                   return r;
                 }()}}),
    [](const auto& info) { return info.param.name; });

// Reading stops at the first servicedetect, so the second one's computer and settings are ignored,
// and the settings read as if none were present.
TEST_F(SettingsFileTest, OnlyTheFirstServicedetectIsRead) {
  writeInPlace(
      file, fileForm("<detect><servicedetect>" + computerElement("a", serviceElement("s")) +
                     "</servicedetect><servicedetect>" + computerElement("b", serviceElement("t")) +
                     settingsElement("1") + "</servicedetect></detect>"));
  consoleFile.setPath(file);
  EXPECT_EQ(consoleRecords(), std::vector<WatchedService>{service("a", "s")});
  EXPECT_EQ(consoleSettings(), qm::Settings{});
}

struct SettingsCase {
  const char* name;
  std::string inside;
  // Compared whole, so a field that is read wrongly fails the case whichever one it is.
  qm::Settings expected;
};

class ReadSettingsTest : public SettingsFileTest,
                         public ::testing::WithParamInterface<SettingsCase> {};

// Both programs must read the same settings from the same document.
TEST_P(ReadSettingsTest, BothProgramsReadTheSettings) {
  writeInPlace(file, watchList(GetParam().inside));
  consoleFile.setPath(file);
  EXPECT_EQ(consoleSettings(), GetParam().expected);
  startAgent();
  EXPECT_EQ(agentSettings(), GetParam().expected);
}

// One computer with one service, placed before, between and after settings elements to show that
// their position does not matter.
const std::string kServices = computerElement("a", serviceElement("s"));

// Settings are found among the children of servicedetect wherever they stand, and the first
// settings element wins. checkinterval comes from the settings element and everything else from
// its first smtpserver. Attributes that are missing read as empty strings, port 25 and interval
// 30.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadSettingsTest,
    ::testing::Values(
        SettingsCase{"Missing", kServices, qm::Settings{}},
        SettingsCase{"Before", settingsElement("587", "60") + kServices + kServices,
                     settingsRecord(587, 60)},
        SettingsCase{"Between", kServices + settingsElement("587", "60") + kServices,
                     settingsRecord(587, 60)},
        SettingsCase{"After", kServices + kServices + settingsElement("587", "60"),
                     settingsRecord(587, 60)},
        SettingsCase{"TheFirstOfTwoCounts", settingsElement("1", "2") + settingsElement("3", "4"),
                     settingsRecord(1, 2)},
        SettingsCase{"LoginAndCaFile",
                     "<settings><smtpserver address=\"a\" port=\"587\" login=\"relay@example.org\" "
                     "cafile=\"/etc/ca.pem\"></smtpserver></settings>",
                     qm::Settings{"a", "", "", 587, 30, "relay@example.org", "/etc/ca.pem"}},
        SettingsCase{"MissingAttributes", "<settings><smtpserver></smtpserver></settings>",
                     qm::Settings{"", "", "", 25, 30}},
        SettingsCase{"TheFirstSmtpserverCounts",
                     "<settings checkinterval=\"5\"><smtpserver address=\"one\" port=\"1\">"
                     "</smtpserver><smtpserver address=\"two\" port=\"2\"></smtpserver></settings>",
                     qm::Settings{"one", "", "", 1, 5}}),
    [](const auto& info) { return info.param.name; });

// A number is read only if it is an optional sign followed by decimal digits within the signed
// 32-bit range, leading zeros allowed. Anything else is replaced by the default, 25 for the port
// and 30 for the interval, so "2147483648" reads as 25 and 30.
TEST_F(SettingsFileTest, NumbersThatAreNotDecimal32BitIntegersReadAsTheDefaults) {
  // The expected port and interval for each text, which is written into both attributes.
  struct {
    const char* text;
    std::int32_t port;
    std::int32_t interval;
  } const cases[] = {
      {"587", 587, 587},
      {"0", 0, 0},
      {"+80", 80, 80},
      {"-5", -5, -5},
      {"007", 7, 7},
      {"2147483647", INT_MAX, INT_MAX},
      {"-2147483648", INT_MIN, INT_MIN},
      {"2147483648", 25, 30},
      {"-2147483649", 25, 30},
      {"99999999999999999999", 25, 30},
      {"", 25, 30},
      {"abc", 25, 30},
      {"12abc", 25, 30},
      {" 80", 25, 30},
      {"80 ", 25, 30},
      {"0x19", 25, 30},
      {"1e3", 25, 30},
      {"8.5", 25, 30},
      {"+-5", 25, 30},
      {"+", 25, 30},
      {"-", 25, 30},
      {"\xD9", 25, 30},
  };
  // Each case writes a new version and places both programs again, so no value carries over from
  // the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes into port and into checkinterval, so one table row tests both numbers.
    rewrite(watchList(settingsElement(c.text, c.text)));
    consoleFile.setPath(file);
    EXPECT_EQ(consoleSettings(), settingsRecord(c.port, c.interval));
    startAgent();
    EXPECT_EQ(agentSettings(), settingsRecord(c.port, c.interval));
  }
  // The console was last placed during the loop. It still returns the values of this new version
  // without setPath being called again.
  rewrite(watchList("<settings><smtpserver></smtpserver></settings>"));
  EXPECT_EQ(consoleSettings(), (qm::Settings{"", "", "", 25, 30}));
}

// --- documents the programs cannot work with ----------------------------------------------------

struct InvalidCase {
  const char* name;
  // A document that at least one program cannot work with.
  std::string document;
  // The exact text of the message expected from what().
  std::string error;
};

// Runs two tests for each InvalidCase below: one for the agent's reload and one for the console's
// read.
class InvalidDocumentTest : public SettingsFileTest,
                            public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidDocumentTest, TheAgentReportsItAndKeepsItsWorkingCopy) {
  // A valid version with one service and port 587, so that the later checks can tell the kept
  // working copy from the defaults.
  rewrite(watchList(computerElement("a", serviceElement("s")) + settingsElement("587")));
  startAgent();
  // A status exists only in the working copy, so it shows whether the failed reload replaced that
  // copy.
  agentFile.setLastStatus("a", "s", "RUNNING");
  const std::string before = agentFile.xmlText();

  rewrite(GetParam().document);
  // The reload raises the case's error instead of loading anything.
  EXPECT_EQ(errorText([&] { agentFile.reloadIfChanged(); }), GetParam().error);
  // The working copy, the records and the settings all stay exactly as they were before.
  EXPECT_EQ(agentFile.xmlText(), before);
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("a", "s", "0000000", "RUNNING")});
  EXPECT_EQ(agentSettings(), settingsRecord(587));
  // The broken version's time is remembered: it is not tried again.
  EXPECT_EQ(agentFile.fileStamp(), *qm::platform::fileStamp(file));
  // The stamp now matches the broken file, so the next reload sees no change and does not throw.
  EXPECT_NO_THROW(agentFile.reloadIfChanged());
}

TEST_F(SettingsFileTest, AParseErrorNamesTheFileAndThePlaceBesideItsText) {
  rewrite(kDeclaration + "\r\n<detect>\r\n  <servicedetect></detect>\r\n");
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { startAgent(); }, [&] { consoleFile.setPath(file), consoleFile.settings(); }}) {
    try {
      read();
      ADD_FAILURE() << "no parse error";
    } catch (const qm::XmlParseError& e) {
      // what() stays short and the same for every parse error, and detail() carries the path, the
      // place and the parser's text.
      EXPECT_STREQ(e.what(), "Parser error.");
      EXPECT_EQ(e.detail(),
                "file " + file.string() + ", line 3, column 20: Start-end tags mismatch");
    }
  }
}

TEST_P(InvalidDocumentTest, TheConsoleReportsItOnReadingTheSettings) {
  // setPath succeeds on any existing file. The error waits for the first read.
  writeInPlace(file, GetParam().document);
  consoleFile.setPath(file);
  // The console's message is the same one the agent reports for this document.
  EXPECT_EQ(errorText([&] { consoleSettings(); }), GetParam().error);
}

// Raised when the root element is not detect.
const std::string kNoDetect = "Invalid settings file: element \"detect\" is missing";
// Raised when detect has no servicedetect directly under it. A servicedetect nested one level
// deeper does not count.
const std::string kNoServicedetect = "Invalid settings file: element \"servicedetect\" is missing";

// An empty or unparsable file gives the parser error. A wrong root, a servicedetect that is not a
// child of detect, and a first settings element without smtpserver each give their own message.
// The last case fails even though a complete settings element follows, because only the first one
// is read.
INSTANTIATE_TEST_SUITE_P(
    Documents, InvalidDocumentTest,
    ::testing::Values(
        InvalidCase{"Unparsable", kDeclaration + "<detect><servicedetect></detect>",
                    "Parser error."},
        InvalidCase{"Empty", "", "Parser error."},
        InvalidCase{"RootIsNotDetect",
                    fileForm("<settingsfile><servicedetect></servicedetect></settingsfile>"),
                    kNoDetect},
        InvalidCase{"NoServicedetect", fileForm("<detect><eventdetect></eventdetect></detect>"),
                    kNoServicedetect},
        InvalidCase{"ServicedetectTooDeep",
                    fileForm("<detect><x><servicedetect></servicedetect></x></detect>"),
                    kNoServicedetect},
        InvalidCase{"SettingsWithoutSmtpserver",
                    watchList("<settings checkinterval=\"10\"></settings>" + settingsElement()),
                    "Invalid settings file: element \"smtpserver\" is missing"}),
    [](const auto& info) { return info.param.name; });

// Every console call, reading or editing, fails with the same error, and the file keeps its bytes.
TEST_F(SettingsFileTest, TheConsoleChangesNothingInAFileWithoutAWatchList) {
  for (const std::string& document : {kDeclaration + "<detect><servicedetect></detect>",
                                      fileForm("<detect><eventdetect></eventdetect></detect>")}) {
    SCOPED_TRACE(document);
    writeInPlace(file, document);
    consoleFile.setPath(file);
    // The first document contains servicedetect but does not parse. The second parses but has no
    // servicedetect.
    const std::string error =
        document.find("<servicedetect>") != std::string::npos ? "Parser error." : kNoServicedetect;
    // Reading the records fails with the same error as the edits do.
    EXPECT_EQ(errorText([&] { consoleRecords(); }), error);
    EXPECT_EQ(errorText([&] { consoleFile.setSettings(settingsRecord()); }), error);
    EXPECT_EQ(errorText([&] { consoleFile.addService(service("a", "s")); }), error);
    EXPECT_EQ(errorText([&] { consoleFile.deleteService("a", "s"); }), error);
    EXPECT_EQ(readBytes(file), document);
  }
}

// A settings element without smtpserver does not stop the records from being read, and saving
// settings replaces it.
TEST_F(SettingsFileTest, TheConsoleReplacesSettingsThatLackTheirSmtpserver) {
  writeInPlace(file, watchList(kServices + "<settings checkinterval=\"10\"></settings>"));
  consoleFile.setPath(file);
  EXPECT_EQ(consoleRecords(), std::vector<WatchedService>{service("a", "s")});
  // The old settings element is removed and a complete one goes at the end, so the settings read
  // back cleanly.
  consoleFile.setSettings(settingsRecord(26));
  EXPECT_EQ(consoleSettings(), settingsRecord(26));
}

// --- the agent's reload -------------------------------------------------------------------------

TEST_F(SettingsFileTest, ReloadCarriesLastStatusesOverByComputerAndExactName) {
  // Two services under c1, so that each one's status can be checked after the reload.
  rewrite(watchList(computerElement("c1", serviceElement("a") + serviceElement("b"))));
  startAgent();
  agentFile.setLastStatus("c1", "a", "RUNNING");
  agentFile.setLastStatus("c1", "b", "STOPPED");

  consoleFile.setPath(file);
  consoleFile.addService(service("c1", "c"));
  // The name "B" differs only in case from a name that has a status, and it is under another
  // computer, so it must get no status.
  consoleFile.addService(service("c2", "B"));
  touch();
  // The console's saves changed the file, and touch gave it a new time, so this reload loads the
  // new version.
  agentFile.reloadIfChanged();

  EXPECT_EQ(agentRecords(), (std::vector<WatchedService>{
                                service("c1", "a", "0000000", "RUNNING"),
                                service("c1", "b", "0000000", "STOPPED"),
                                service("c1", "c"),
                                service("c2", "B"),
                            }));
  // Carried-over statuses appear as laststatus attributes in the working copy.
  EXPECT_EQ(agentFile.xmlText(),
            watchList(computerElement("c1", serviceElement("a", "0000000", "RUNNING") +
                                                serviceElement("b", "0000000", "STOPPED") +
                                                serviceElement("c")) +
                      computerElement("c2", serviceElement("B"))));
  // The file has no statuses: they live only in the agent's memory, which is never written to the
  // file here.
  EXPECT_EQ(readBytes(file),
            watchList(computerElement(
                          "c1", serviceElement("a") + serviceElement("b") + serviceElement("c")) +
                      computerElement("c2", serviceElement("B"))));
}

// A reload must not move a status to another entry: "web.service" on two computers, or one entry
// listed twice, would otherwise mail changes that did not happen and miss ones that did.
TEST_F(SettingsFileTest, EachEntryKeepsItsOwnStatusAcrossAReload) {
  const std::string document =
      watchList(computerElement("c1", serviceElement("cron") + serviceElement("cron")) +
                computerElement("c2", serviceElement("cron") + serviceElement("Cron")));
  rewrite(document);
  startAgent();
  // The index counts services in document order across all computers, 0 to 3 here.
  agentFile.setLastStatus(0, "RUNNING");
  agentFile.setLastStatus(1, "PAUSED");
  agentFile.setLastStatus(2, "STOPPED");
  agentFile.setLastStatus(3, "START/PENDING");
  agentFile.setLastStatus(4, "UNKNOWN");  // past the end: nothing
  const std::vector<WatchedService> recorded{
      service("c1", "cron", "0000000", "RUNNING"),
      service("c1", "cron", "0000000", "PAUSED"),
      service("c2", "cron", "0000000", "STOPPED"),
      service("c2", "Cron", "0000000", "START/PENDING"),
  };
  EXPECT_EQ(agentRecords(), recorded);
  // The same bytes with a new stamp. After the reload, each duplicate keeps the status it had by
  // its position among entries with the same computer and name.
  rewrite(document);
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), recorded);

  // The second computer goes first and one duplicate goes: each status stays with its entry.
  rewrite(watchList(computerElement("c2", serviceElement("Cron") + serviceElement("cron")) +
                    computerElement("c1", serviceElement("cron"))));
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), (std::vector<WatchedService>{
                                service("c2", "Cron", "0000000", "START/PENDING"),
                                service("c2", "cron", "0000000", "STOPPED"),
                                service("c1", "cron", "0000000", "RUNNING"),
                            }));
}

// The first version has no statuses. The second one carries laststatus="PAUSED" for a and for the
// new name n.
TEST_F(SettingsFileTest, AKnownNameWithoutStatusOverridesAStatusWrittenInTheFile) {
  rewrite(watchList(computerElement("c", serviceElement("a") + serviceElement("b"))));
  startAgent();
  rewrite(watchList(computerElement(
      "c", serviceElement("a", "0000000", "PAUSED") + serviceElement("n", "0000000", "PAUSED"))));
  // a was known and had no status, so its empty status overrides the file's PAUSED. n was not
  // known, so it keeps the value from the file.
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), (std::vector<WatchedService>{
                                service("c", "a", "0000000", ""),
                                service("c", "n", "0000000", "PAUSED"),
                            }));
  // The empty status is written as an empty attribute, not left out.
  EXPECT_NE(agentFile.xmlText().find("body=\"Computer %c\" laststatus=\"\">"), std::string::npos);
}

TEST_F(SettingsFileTest, AnUnchangedFileIsNotReloaded) {
  writeInPlace(file, watchList(computerElement("c", serviceElement("aaaa"))));
  // A time with a nanosecond part, so the next check can change that part alone.
  setModifiedTime(file, 1'700'000'000, 5);
  startAgent();
  const qm::platform::FileStamp loaded = agentFile.fileStamp();

  // Rewritten in place with the same size and given back its time: not noticed.
  writeInPlace(file, watchList(computerElement("c", serviceElement("bbbb"))));
  setModifiedTime(file, 1'700'000'000, 5);
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("c", "aaaa")});
  EXPECT_EQ(agentFile.fileStamp(), loaded);

  // A time one nanosecond later is a new version.
  setModifiedTime(file, 1'700'000'000, 6);
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("c", "bbbb")});
}

TEST_F(SettingsFileTest, AFileReplacedWithinTheSameTimeIsReloaded) {
  writeInPlace(file, watchList(computerElement("c", serviceElement("aaaa"))));
  setModifiedTime(file, 1'700'000'000, 5);
  startAgent();
  // An atomic write creates a new file, so the stamp differs by inode even though the time is set
  // back to the same value.
  qm::platform::writeFileAtomically(file, watchList(computerElement("c", serviceElement("bbbb"))));
  setModifiedTime(file, 1'700'000'000, 5);
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("c", "bbbb")});
}

TEST_F(SettingsFileTest, ABrokenFileIsTriedAgainOnlyOnceItChanges) {
  // A valid version, loaded so that it holds a status.
  rewrite(watchList(computerElement("c", serviceElement("a"))));
  startAgent();
  agentFile.setLastStatus("c", "a", "RUNNING");

  // An unclosed document. The first reload throws and the second sees no change.
  rewrite(kDeclaration + "<detect><servicedetect>");
  EXPECT_EQ(errorText([&] { agentFile.reloadIfChanged(); }), "Parser error.");
  EXPECT_NO_THROW(agentFile.reloadIfChanged());

  rewrite(watchList(computerElement("c", serviceElement("a") + serviceElement("b"))));
  // A valid new version loads, and the status recorded before the broken version still reaches
  // service a.
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentRecords(), (std::vector<WatchedService>{service("c", "a", "0000000", "RUNNING"),
                                                         service("c", "b")}));
}

#ifndef _WIN32  // FIFOs are POSIX
// Someone puts a FIFO or a folder where the file was: the pass fails at once with a clear error
// (it never waits for a writer) and the agent goes on with what it had.
TEST_F(SettingsFileTest, SomethingThatIsNotARegularFileKeepsTheWorkingCopy) {
  rewrite(watchList(computerElement("c", serviceElement("a"))));
  startAgent();
  agentFile.setLastStatus("c", "a", "RUNNING");
  const std::string before = agentFile.xmlText();
  // The first pass places a FIFO and the second a folder. Both get the same message and leave the
  // working copy as it was.
  for (const bool fifo : {true, false}) {
    std::filesystem::remove_all(file);
    if (fifo)
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else
      std::filesystem::create_directory(file);
    // The check fails at once and names the path, instead of blocking on the FIFO.
    EXPECT_EQ(errorText([&] { agentFile.reloadIfChanged(); }),
              "Cannot read file \"" + file.string() + "\": not a regular file");
    EXPECT_EQ(agentFile.xmlText(), before);
  }
}
#endif

// Placing the file again zeroes the stamp, so the next reload loads the file even though it has
// not changed.
TEST_F(SettingsFileTest, PlacingTheFileAgainForcesAReload) {
  rewrite(watchList(computerElement("c", serviceElement("a"))));
  startAgent();
  agentFile.setLastStatus("c", "a", "RUNNING");
  EXPECT_FALSE(agentFile.fileStamp().isZero());
  agentFile.setPath(file);
  EXPECT_TRUE(agentFile.fileStamp().isZero());
  agentFile.reloadIfChanged();
  EXPECT_EQ(agentFile.fileStamp(), *qm::platform::fileStamp(file));
  // A forced reload still carries the recorded status over.
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("c", "a", "0000000", "RUNNING")});
}

TEST_F(SettingsFileTest, AMissingFileLeavesTheWorkingCopyAlone) {
  // setPath creates the file, and the reload loads it. The file is then removed, created again by
  // setPath, and removed once more.
  startAgent();
  std::filesystem::remove(file);
  agentFile.setPath(file);
  std::filesystem::remove(file);
  // A reload that finds no file neither throws nor changes the stamp or the working copy.
  EXPECT_NO_THROW(agentFile.reloadIfChanged());
  EXPECT_TRUE(agentFile.fileStamp().isZero());
  EXPECT_EQ(
      agentFile.xmlText(),
      fileForm("<detect><servicedetect></servicedetect><eventdetect></eventdetect></detect>"));
}

// A comment and the contents of eventdetect, which neither program reads, come through a load
// unchanged.
TEST_F(SettingsFileTest, TheWorkingCopyKeepsWhatItDoesNotRead) {
  const std::string document =
      fileForm("<detect><!-- note --><servicedetect>" + computerElement("c", serviceElement("a")) +
               settingsElement() +
               "</servicedetect><eventdetect><eventlog name=\"x\"></eventlog>"
               "</eventdetect></detect>");
  rewrite(document);
  startAgent();
  EXPECT_EQ(agentFile.xmlText(), document);
}

// Without a reload, both the records and the settings come from the copy loaded at start.
TEST_F(SettingsFileTest, TheAgentReadsItsWorkingCopyNotTheFile) {
  rewrite(watchList(computerElement("c", serviceElement("a")) + settingsElement("1")));
  startAgent();
  rewrite(watchList(computerElement("c", serviceElement("b")) + settingsElement("2")));
  EXPECT_EQ(agentRecords(), std::vector<WatchedService>{service("c", "a")});
  EXPECT_EQ(agentSettings(), settingsRecord(1));
}

// --- recording last statuses --------------------------------------------------------------------

TEST_F(SettingsFileTest, SetLastStatusChangesTheFirstExactMatchInTheWorkingCopyOnly) {
  // Two entries for c1 and a, a c2 holding a, and a second c1 element holding b, so that matching
  // by first entry and by exact text can each be seen.
  const std::string document = watchList(
      computerElement("c1", serviceElement("a") + serviceElement("a")) +
      computerElement("c2", serviceElement("a")) + computerElement("c1", serviceElement("b")));
  rewrite(document);
  startAgent();

  // The second call overwrites the first at the first matching entry. The second c1/a entry stays
  // without a status.
  agentFile.setLastStatus("c1", "a", "START/PENDING");
  agentFile.setLastStatus("c1", "a", "RUNNING");
  agentFile.setLastStatus("c1", "b", "PAUSED");
  // Matches are exact: the wrong case in the address or the name, an unknown computer, or a name
  // under another computer changes nothing.
  agentFile.setLastStatus("C1", "a", "STOPPED");
  agentFile.setLastStatus("c1", "A", "STOPPED");
  agentFile.setLastStatus("c9", "a", "STOPPED");
  agentFile.setLastStatus("c2", "b", "STOPPED");

  EXPECT_EQ(agentFile.xmlText(),
            watchList(computerElement(
                          "c1", serviceElement("a", "0000000", "RUNNING") + serviceElement("a")) +
                      computerElement("c2", serviceElement("a")) +
                      computerElement("c1", serviceElement("b", "0000000", "PAUSED"))));
  // Recording a status never writes to the file.
  EXPECT_EQ(readBytes(file), document);
}

// A status recorded before a reload carries over to the matching entry in the new copy.
TEST_F(SettingsFileTest, StatusesAfterAReloadGoIntoTheReloadedCopy) {
  rewrite(watchList(computerElement("c", serviceElement("a"))));
  startAgent();
  agentFile.setLastStatus("c", "a", "RUNNING");
  rewrite(watchList(computerElement("d", serviceElement("b")) +
                    computerElement("c", serviceElement("x") + serviceElement("a"))));
  agentFile.reloadIfChanged();
  // Statuses recorded after the reload go to the entries at their new positions.
  agentFile.setLastStatus("c", "a", "STOPPED");
  agentFile.setLastStatus("d", "b", "PAUSED");
  EXPECT_EQ(agentRecords(), (std::vector<WatchedService>{
                                service("d", "b", "0000000", "PAUSED"),
                                service("c", "x"),
                                service("c", "a", "0000000", "STOPPED"),
                            }));
}

// A thousand entries under one computer, with a status recorded for each one by computer and name.
TEST_F(SettingsFileTest, ManyStatusesAreRecordedInOnePass) {
  std::string services;
  for (int i = 0; i < 1000; ++i) services += serviceElement("unit" + std::to_string(i));
  rewrite(watchList(computerElement("c", services)));
  startAgent();
  for (int i = 0; i < 1000; ++i)
    agentFile.setLastStatus("c", "unit" + std::to_string(i), i % 2 ? "RUNNING" : "STOPPED");
  const std::vector<WatchedService> records = agentRecords();
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records[0].lastStatus, "STOPPED");
  EXPECT_EQ(records[999].lastStatus, "RUNNING");
}

// --- the console's changes ----------------------------------------------------------------------

TEST_F(SettingsFileTest, SavingTheSettingsTwiceLeavesOneSettingsElement) {
  // Settings are saved once before a service is added and again after it.
  consoleFile.setPath(file);
  consoleFile.setSettings(settingsRecord(25, 30));
  consoleFile.addService(service("c", "a"));
  consoleFile.setSettings(settingsRecord(2525, 60));
  const std::string bytes = readBytes(file);
  // The second save removed the first settings element instead of adding a second one.
  EXPECT_EQ(occurrences(bytes, "<settings "), 1);
  EXPECT_EQ(bytes,
            watchList(computerElement("c", serviceElement("a")) + settingsElement("2525", "60")));
  EXPECT_EQ(consoleSettings(), settingsRecord(2525, 60));
}

// A file written by hand with two "settings": the reader takes the first, so a save that left the
// second behind would be ignored. Every old one goes; the new one goes last.
TEST_F(SettingsFileTest, SavedSettingsAreTheOnesReadAlsoWhenTheFileHadTwo) {
  // Two settings elements around a computer, written by hand.
  rewrite(watchList(settingsElement("25", "30") + computerElement("c", serviceElement("a")) +
                    settingsElement("26", "40")));
  consoleFile.setPath(file);
  consoleFile.setSettings(settingsRecord(2525, 60));
  EXPECT_EQ(consoleSettings(), settingsRecord(2525, 60));
  // Both old elements are gone, and the new one stands last.
  EXPECT_EQ(readBytes(file),
            watchList(computerElement("c", serviceElement("a")) + settingsElement("2525", "60")));
}

// Three entries under c1 and one under c2, then c1's first entry is added again with different
// content.
TEST_F(SettingsFileTest, AnEditedEntryMovesToTheEndOfItsComputer) {
  consoleFile.setPath(file);
  for (const char* name : {"a", "b", "c"}) consoleFile.addService(service("c1", name));
  consoleFile.addService(service("c2", "a"));
  WatchedService edited = service("c1", "a", "0100000");
  edited.subject = "changed";
  // Adding c1/a again replaces that entry and places it after b and c, still under c1 and ahead of
  // c2.
  consoleFile.addService(edited);
  EXPECT_EQ(consoleRecords(), (std::vector<WatchedService>{service("c1", "b"), service("c1", "c"),
                                                           edited, service("c2", "a")}));
}

// Three adds that differ only in the case of the address or of the name.
TEST_F(SettingsFileTest, NamesAndAddressesAreMatchedExactlyWhenAdding) {
  consoleFile.setPath(file);
  consoleFile.addService(service("host", "a"));
  consoleFile.addService(service("HOST", "a"));
  consoleFile.addService(service("host", "A"));
  // "HOST" is a different address, so it gets its own computer after host's, and "A" joins host as
  // a second entry.
  EXPECT_EQ(consoleRecords(),
            (std::vector<WatchedService>{service("host", "a"), service("host", "A"),
                                         service("HOST", "a")}));
}

// Two services under c1 and one under c2, then deleted one by one.
TEST_F(SettingsFileTest, DeletingRemovesTheEntryAndAnEmptiedComputer) {
  consoleFile.setPath(file);
  consoleFile.addService(service("c1", "a"));
  consoleFile.addService(service("c1", "b"));
  consoleFile.addService(service("c2", "a"));
  // c1 still holds b, so the computer stays.
  consoleFile.deleteService("c1", "a");
  EXPECT_EQ(consoleRecords(),
            (std::vector<WatchedService>{service("c1", "b"), service("c2", "a")}));
  consoleFile.deleteService("c2", "a");
  // c2's only service is gone, so its computer is removed too.
  EXPECT_EQ(readBytes(file), watchList(computerElement("c1", serviceElement("b"))));
  consoleFile.deleteService("c1", "b");
  // With nothing left, servicedetect is empty but still present.
  EXPECT_EQ(readBytes(file), watchList(""));
}

// Keys the file cannot store as typed: what XML 1.0 cannot carry is saved as U+FFFD.
struct UnstorableKeyCase {
  const char* name;
  std::string typed;
  std::string stored;
};

// Prints only the case name, which keeps the parameter readable in failure messages.
void PrintTo(const UnstorableKeyCase& c, std::ostream* os) { *os << c.name; }

// A control character, a NUL, a byte that is not valid UTF-8, and a noncharacter. Each is stored
// as the replacement character.
const UnstorableKeyCase kUnstorableKeys[] = {
    {"ControlCharacter", "a\x01z", "a\xEF\xBF\xBDz"},
    {"Nul", std::string("a\0z", 3), "a\xEF\xBF\xBDz"},
    {"InvalidUtf8", "a\xACz", "a\xEF\xBF\xBDz"},
    {"NonCharacter", "a\xEF\xBF\xBEz", "a\xEF\xBF\xBDz"},
};

class UnstorableKeyTest : public SettingsFileTest,
                          public ::testing::WithParamInterface<UnstorableKeyCase> {};

// Adding again replaces the saved entry, and deleting finds it, whether the key comes as typed or
// as the file gives it back.
TEST_P(UnstorableKeyTest, AddAndDeleteFindTheEntryTheFileStores) {
  // Each case has its name, the key as typed and the key as the file stores it.
  const auto& [name, typed, stored] = GetParam();
  consoleFile.setPath(file);
  consoleFile.addService(service("host " + typed, "svc " + typed, "1000000"));
  // The typed key matches the entry the first add stored, so this add replaces it instead of
  // adding a second entry.
  consoleFile.addService(service("host " + typed, "svc " + typed, "0100000"));
  EXPECT_EQ(consoleRecords(),
            std::vector<WatchedService>{service("host " + stored, "svc " + stored, "0100000")});
  // Deleting with the typed key finds the stored entry.
  consoleFile.deleteService("host " + typed, "svc " + typed);
  EXPECT_EQ(readBytes(file), watchList(""));
  consoleFile.addService(service("host " + typed, "svc " + typed));
  // Deleting with the key as read back from the file finds the entry too.
  consoleFile.deleteService("host " + stored, "svc " + stored);
  EXPECT_EQ(readBytes(file), watchList(""));
}

// The name generator uses each case's name, so test names stay readable.
INSTANTIATE_TEST_SUITE_P(SettingsFile, UnstorableKeyTest, ::testing::ValuesIn(kUnstorableKeys),
                         [](const auto& info) { return std::string(info.param.name); });

// A computer that still holds a comment is kept when its last service goes, and the comment stays.
TEST_F(SettingsFileTest, AComputerWithOtherContentIsNotRemoved) {
  writeInPlace(file, watchList("<computer address=\"c\"><!-- keep -->" + serviceElement("a") +
                               "</computer>"));
  consoleFile.setPath(file);
  consoleFile.deleteService("c", "a");
  EXPECT_EQ(readBytes(file), watchList("<computer address=\"c\"><!-- keep --></computer>"));
}

TEST_F(SettingsFileTest, DeletingAMissingEntryRewritesTheFileUnchanged) {
  const std::string document =
      watchList(computerElement("c1", serviceElement("a")) + settingsElement());
  writeInPlace(file, document);
  consoleFile.setPath(file);
  // The inode before the delete, to show that the delete saves even though it finds nothing.
  const std::uint64_t inode = qm::platform::fileStamp(file)->inode;
  consoleFile.deleteService("c1", "b");
  EXPECT_EQ(readBytes(file), document);
  // Rewritten: a new file took the old one's place.
  EXPECT_NE(qm::platform::fileStamp(file)->inode, inode);
  // Another computer, and addresses or names that differ only in case, are not matches either, so
  // each of these deletes leaves the bytes as they were.
  for (const auto& [address, name] :
       {std::pair{"c2", "a"}, std::pair{"C1", "a"}, std::pair{"c1", "A"}}) {
    consoleFile.deleteService(address, name);
    EXPECT_EQ(readBytes(file), document);
  }
}

#ifndef _WIN32  // mode bits are POSIX
TEST_F(SettingsFileTest, ConsoleSavesKeepTheFilesPermissionsAndLeaveNoTemporaryFile) {
  consoleFile.setPath(file);
  // Set after setPath has created the file, so later saves have to carry these mode bits over.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  consoleFile.addService(service("c", "a"));
  consoleFile.setSettings(settingsRecord());
  consoleFile.deleteService("c", "a");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Three kinds of save kept the mode bits, and the folder shows that no temporary file was left.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Statwell.xml"});
}
#endif

TEST_F(SettingsFileTest, SaveWritesAnyDocumentInTheFileForm) {
  consoleFile.setPath(file);
  // A document built in memory with a UTF-8 declaration and no eventdetect.
  pugi::xml_document document;
  document.append_child(pugi::node_declaration).append_attribute("encoding").set_value("UTF-8");
  document.append_child("detect").append_child("servicedetect");
  // save writes any document in the file form, with the ISO-8859-1 declaration and LF line ends,
  // so the result equals an empty watch list.
  consoleFile.save(document);
  EXPECT_EQ(readBytes(file), watchList(""));
}

}  // namespace
}  // namespace statwell
