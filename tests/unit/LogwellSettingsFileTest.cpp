/*
 * Exercises SettingsFile on a real file in a scratch folder, reading the bytes back to compare the
 * exact serialization. setPath creates the default document when the file is missing, and bind
 * attaches to an existing one; settings() and watchedEvents() then read the file, while
 * setSettings, addEvent, updateEvent and deleteEvent rewrite it. The tests cover attribute
 * escaping, the keeping of the declaration and encoding, substitution of characters XML 1.0 cannot
 * carry, parse and conversion errors, and waiting on the lock file that another writer holds.
 */
#include "logwell/SettingsFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "common/SettingsFileLock.h"

namespace logwell {
namespace {

// Declaration of a newly created document; its Latin-1 encoding is why, later on, é is stored as
// the single byte \xE9 while € must be written as a numeric reference.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Fields in order: computer address, log name, event name, mail address, subject and body, as the
// member names used in later tests match these values. The CR LF in the body checks that line
// breaks survive a save.
WatchedEvent sshdEvent() {
  return {"srv01",
          "auth",
          "3: sshd  (Error)",
          "ops@example.org",
          "[eventtype] on [computername]",
          "Line one\r\nLine two"};
}

class LogwellSettingsFileTest : public ::testing::Test {
 protected:
  // Replaces the file's bytes behind SettingsFile's back; text() returns the bytes as stored, so
  // expectations compare the exact serialization rather than a parsed form.
  void write(const std::string& text) { writeInPlace(path_, text); }
  std::string text() const { return readBytes(path_); }

  ScratchFolder folder_;
  // Declared after folder_ so that the folder exists when the path is formed from it; file_ is not
  // attached to it until a test calls setPath or bind.
  std::filesystem::path path_ = folder_ / "Logwell.xml";
  SettingsFile file_;
};

// A missing file is created by setPath with kDefaultDocument, which holds no events and yields
// default settings.
TEST_F(LogwellSettingsFileTest, AFreshDefaultDocumentHasNoEventsAndDefaultSettings) {
  file_.setPath(path_);
  EXPECT_EQ(text(), std::string(kDefaultDocument));
  EXPECT_TRUE(file_.watchedEvents().empty());
  EXPECT_EQ(file_.settings(), qm::Settings{});
}

// setPath leaves an existing file as it is, even one without a declaration.
TEST_F(LogwellSettingsFileTest, SetPathKeepsAnExistingFile) {
  write("<detect/>");
  file_.setPath(path_);
  EXPECT_EQ(text(), "<detect/>");
}

// A second save replaces the settings element instead of adding one. The expected text also shows
// the element placed after eventdetect, the attributes escaped as numeric references (&#34;,
// &#60;, &#38;) and a CR LF after the root.
TEST_F(LogwellSettingsFileTest, SettingsSavedTwiceGiveOneElementAfterEventdetect) {
  file_.setPath(path_);
  file_.setSettings({"mail.example.org", "agent", "logwell@example.org", 2525, 60});
  file_.setSettings({"mx", "u\"<&", "f@x", 26, 15});
  EXPECT_EQ(text(), std::string(kDeclaration) +
                        "<detect><eventdetect></eventdetect><settings checkinterval=\"15\">"
                        "<smtpserver address=\"mx\" userID=\"u&#34;&#60;&#38;\" fromemail=\"f@x\" "
                        "Port=\"26\"></smtpserver></settings></detect>\r\n");
  // The values read back are the unescaped ones, so the escaping round-trips.
  EXPECT_EQ(file_.settings(), (qm::Settings{"mx", "u\"<&", "f@x", 26, 15}));
}

// The login and CA file are written only when set, after the attributes an older agent reads; a
// save without them gives the file exactly as before (the element above).
TEST_F(LogwellSettingsFileTest, ALoginAndCaFileAreWrittenWhenSetAndDropWhenCleared) {
  // The last two members are the login and the CA file; the first five map to address, userID,
  // fromemail, Port and checkinterval.
  const qm::Settings withLogin{
      "smtp.example.org", "agent", "f@x", 587, 30, "relay \"user\" & co", "/etc/ssl/relay ca.pem"};
  file_.setPath(path_);
  file_.setSettings(withLogin);
  EXPECT_EQ(text(), std::string(kDeclaration) +
                        "<detect><eventdetect></eventdetect><settings checkinterval=\"30\">"
                        "<smtpserver address=\"smtp.example.org\" userID=\"agent\" "
                        "fromemail=\"f@x\" Port=\"587\" login=\"relay &#34;user&#34; &#38; co\" "
                        "cafile=\"/etc/ssl/relay ca.pem\"></smtpserver></settings></detect>\r\n");
  EXPECT_EQ(file_.settings(), withLogin);

  // Settings built without the last two members clear them, so neither attribute remains in the
  // file.
  file_.setSettings({"smtp.example.org", "agent", "f@x", 25, 30});
  EXPECT_EQ(text().find("login"), std::string::npos);
  EXPECT_EQ(text().find("cafile"), std::string::npos);
  EXPECT_EQ(file_.settings(), (qm::Settings{"smtp.example.org", "agent", "f@x", 25, 30}));
}

// Written by hand with two "settings": the reader takes the first, so the save replaces both.
TEST_F(LogwellSettingsFileTest, SavedSettingsAreTheOnesReadAlsoWhenTheFileHadTwo) {
  write(std::string(kDeclaration) +
        "<detect><eventdetect></eventdetect><settings checkinterval=\"5\"></settings>"
        "<settings checkinterval=\"7\"></settings></detect>\r\n");
  file_.setPath(path_);
  file_.setSettings({"mx", "u", "f@x", 26, 15});
  EXPECT_EQ(file_.settings(), (qm::Settings{"mx", "u", "f@x", 26, 15}));
  // The hand-written second element is gone as well, not only the first one the reader used.
  EXPECT_EQ(text().find("checkinterval=\"7\""), std::string::npos);
}

// name labels the generated test, settingsXml is placed between <eventdetect/> and </detect>, and
// expected is what settings() must return for it.
struct SettingsCase {
  const char* name;
  std::string settingsXml;
  qm::Settings expected;
};

class LogwellSettingsReadTest : public LogwellSettingsFileTest,
                                public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(LogwellSettingsReadTest, ReadsWithDefaults) {
  // No CR LF after the root here, so a file written by other tools is read without it.
  write(std::string(kDeclaration) + "<detect><eventdetect/>" + GetParam().settingsXml +
        "</detect>");
  file_.bind(path_);
  EXPECT_EQ(file_.settings(), GetParam().expected);
}

// Missing or unusable values fall back to Port 25 and checkinterval 30. An interval of "x" and a
// Port too large for an int give those defaults, attribute names match by case only, and
// whitespace text between elements is ignored.
INSTANTIATE_TEST_SUITE_P(
    Documents, LogwellSettingsReadTest,
    ::testing::Values(
        SettingsCase{"NoSettings", "", {}},
        SettingsCase{"AllValues",
                     "<settings checkinterval=\"45\"><smtpserver address=\"a\" userID=\"u\" "
                     "fromemail=\"f\" Port=\"587\"/></settings>",
                     {"a", "u", "f", 587, 45}},
        SettingsCase{"LoginAndCaFile",
                     "<settings checkinterval=\"45\"><smtpserver address=\"a\" Port=\"587\" "
                     "login=\"relay@example.org\" cafile=\"/etc/ca.pem\"/></settings>",
                     {"a", "", "", 587, 45, "relay@example.org", "/etc/ca.pem"}},
        SettingsCase{"LowerCasePortIsNotThePort",
                     "<settings checkinterval=\"45\"><smtpserver port=\"587\"/></settings>",
                     {"", "", "", 25, 45}},
        SettingsCase{"UnusableNumbers",
                     "<settings checkinterval=\"x\"><smtpserver Port=\"99999999999\"/></settings>",
                     {"", "", "", 25, 30}},
        SettingsCase{"WhitespaceBetweenElements",
                     "\n  <settings checkinterval=\"5\">\n    <smtpserver address=\"a\"/>\n  "
                     "</settings>\n",
                     {"a", "", "", 25, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// CR, LF and TAB in attributes are saved as numeric references, so XML attribute normalisation on
// read cannot turn them into spaces. é fits the Latin-1 declaration as one byte, while € does not
// and becomes &#8364;.
TEST_F(LogwellSettingsFileTest, AddedEventsReadBackWithSpecialCharactersAndLineBreaks) {
  file_.setPath(path_);
  WatchedEvent odd = sshdEvent();
  odd.subject = "<\"quoted\" & 'single'>";
  odd.body = "a\r\nb\nc\td \xC3\xA9 \xE2\x82\xAC";
  file_.addEvent(odd);
  EXPECT_EQ(file_.watchedEvents(), std::vector<WatchedEvent>{odd});
  EXPECT_NE(text().find("body=\"a&#13;&#10;b&#10;c&#9;d \xE9 &#8364;\""), std::string::npos);
}

// The matching event, found by computer, log and name, is removed and the new one is appended at
// the end of its log. The other event therefore moves to index 0, and the replacement carries no
// timegenerated attribute.
TEST_F(LogwellSettingsFileTest, AddingAnExistingNameReplacesItLastInItsLogWithoutATime) {
  write(std::string(kDeclaration) +
        "<detect><eventdetect><computer address=\"srv01\"><eventlog name=\"auth\">"
        "<event name=\"3: sshd  (Error)\" mailaddress=\"old\" timegenerated=\"x\"/>"
        "<event name=\"4: sshd  (Warning)\"/></eventlog></computer></eventdetect></detect>");
  file_.bind(path_);
  file_.addEvent(sshdEvent());
  const auto events = file_.watchedEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].eventName, "4: sshd  (Warning)");
  EXPECT_EQ(events[1], sshdEvent());
  EXPECT_EQ(text().find("timegenerated"), std::string::npos);
}

// A change keeps the event where it stands with its recorded time; no change writes nothing.
TEST_F(LogwellSettingsFileTest, AnUpdateChangesTheEventWhereItStandsAndNothingForNoChange) {
  write(std::string(kDeclaration) +
        "<detect><eventdetect><computer address=\"srv01\"><eventlog name=\"auth\">"
        "<event name=\"3: sshd  (Error)\" mailaddress=\"old\" timegenerated=\"x\"/>"
        "<event name=\"4: sshd  (Warning)\"/></eventlog></computer></eventdetect></detect>");
  file_.bind(path_);
  const std::string before = text();
  // An update function that returns the event unchanged still reports true, but the file's bytes
  // stay exactly as they were.
  EXPECT_TRUE(file_.updateEvent(sshdEvent(), [](const WatchedEvent& current) { return current; }));
  EXPECT_EQ(text(), before);
  // A real change rewrites the event in place, so it stays first in its log and keeps its
  // timegenerated value.
  EXPECT_TRUE(file_.updateEvent(sshdEvent(), [](WatchedEvent current) {
    current.mailAddress = "new";
    return current;
  }));
  const auto events = file_.watchedEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].eventName, "3: sshd  (Error)");
  EXPECT_EQ(events[0].mailAddress, "new");
  EXPECT_NE(text().find("timegenerated=\"x\""), std::string::npos);
}

// Keys compare case-sensitively, so four entries result. Events read back grouped by computer,
// then log: srv01/auth holds a and d, srv01/Auth holds c, and SRV01, the computer added second,
// comes last with b.
TEST_F(LogwellSettingsFileTest, NamesDifferingInCaseAreDifferentEntries) {
  file_.setPath(path_);
  WatchedEvent a = sshdEvent();
  WatchedEvent b = a;
  b.computerAddress = "SRV01";
  WatchedEvent c = a;
  c.logName = "Auth";
  WatchedEvent d = a;
  d.eventName = "3: SSHD  (Error)";
  for (const auto& e : {a, b, c, d}) file_.addEvent(e);
  const auto events = file_.watchedEvents();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0], a);
  EXPECT_EQ(events[1], d);
  EXPECT_EQ(events[2], c);
  EXPECT_EQ(events[3], b);
}

// Removing the last event of srv01 removes its eventlog and computer elements too, so the name
// disappears from the text.
TEST_F(LogwellSettingsFileTest, DeletingTheOnlyEventRemovesItsLogAndComputer) {
  file_.setPath(path_);
  file_.addEvent(sshdEvent());
  WatchedEvent other = sshdEvent();
  other.computerAddress = "srv02";
  file_.addEvent(other);
  file_.deleteEvent(sshdEvent());
  EXPECT_EQ(file_.watchedEvents(), std::vector<WatchedEvent>{other});
  EXPECT_EQ(text().find("srv01"), std::string::npos);
  const std::string before = text();
  // A delete that finds no entry leaves the file's bytes unchanged.
  file_.deleteEvent(sshdEvent());  // no such entry any more
  EXPECT_EQ(text(), before);
}

// Only event elements are counted in a log and only eventlog elements in a computer. The <other/>
// element, the comment and the whitespace text are skipped both when listing events and in count()
// and item().
TEST_F(LogwellSettingsFileTest, CollectionsCountOnlyTheirItemElements) {
  write(std::string(kDeclaration) +
        "<detect>\n <eventdetect>\n  <computer address=\"a\">\n   <other/>\n"
        "   <eventlog name=\"auth\">\n    <event name=\"e1\"/>\n    <!-- note -->\n"
        "    <event name=\"e2\"/>\n   </eventlog>\n  </computer>\n </eventdetect>\n</detect>\n");
  file_.bind(path_);
  const auto events = file_.watchedEvents();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].eventName, "e2");
  SettingsDocument document = file_.load();
  EXPECT_EQ(document.detect().eventDetect().count(), 1U);
  EXPECT_EQ(document.detect().eventDetect().item(0).count(), 1U);
}

// The single-quoted UTF-8 declaration is written back verbatim, so non-ASCII text is stored as raw
// UTF-8 bytes and the LF after the root is kept instead of a CR LF. Empty elements come out with
// separate end tags.
TEST_F(LogwellSettingsFileTest, KeepsTheDeclarationAndEncodingItWasReadWith) {
  write("<?xml version='1.0' encoding='UTF-8'?><detect><eventdetect></eventdetect></detect>\n");
  file_.bind(path_);
  WatchedEvent event = sshdEvent();
  event.body = "\xC3\xA9\xE2\x82\xAC";
  file_.addEvent(event);
  EXPECT_EQ(
      text(),
      "<?xml version='1.0' encoding='UTF-8'?><detect><eventdetect><computer "
      "address=\"srv01\"><eventlog name=\"auth\"><event name=\"3: sshd  (Error)\" "
      "mailaddress=\"ops@example.org\" subject=\"[eventtype] on [computername]\" "
      "body=\"\xC3\xA9\xE2\x82\xAC\"></event></eventlog></computer></eventdetect></detect>\n");
  EXPECT_EQ(file_.watchedEvents()[0].body, event.body);
}

TEST_F(LogwellSettingsFileTest, AByteOrderMarkAndItsDeclarationAreKept) {
  // The byte order mark comes before the declaration and must stay ahead of it when the file is
  // rewritten.
  const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  write(head + "<detect><eventdetect></eventdetect></detect>");
  file_.bind(path_);
  file_.addEvent(sshdEvent());
  EXPECT_TRUE(text().starts_with(head + "<detect><eventdetect><computer")) << text();
  EXPECT_EQ(file_.watchedEvents(), std::vector<WatchedEvent>{sshdEvent()});
}

// A Latin-1 byte in the file is converted on read, so callers always get UTF-8, here C3 A9 for the
// single byte E9.
TEST_F(LogwellSettingsFileTest, ALatin1FileReadsAsLatin1) {
  write(std::string(kDeclaration) +
        "<detect><eventdetect><computer address=\"caf\xE9\"><eventlog name=\"l\"><event "
        "name=\"n\"/></eventlog></computer></eventdetect></detect>");
  file_.bind(path_);
  EXPECT_EQ(file_.watchedEvents()[0].computerAddress, "caf\xC3\xA9");
}

// A control character that XML 1.0 cannot carry is written as the reference for U+FFFD.
TEST_F(LogwellSettingsFileTest, ControlCharactersAreWrittenAsTheSubstitute) {
  file_.setPath(path_);
  WatchedEvent event = sshdEvent();
  event.body = "a\x01z";
  file_.addEvent(event);
  EXPECT_NE(text().find("body=\"a&#65533;z\""), std::string::npos);
}

// Keys the file cannot store as typed: what XML 1.0 cannot carry is saved as U+FFFD.
struct UnstorableKeyCase {
  const char* name;
  std::string typed;
  std::string stored;
};

// Prints only the case name, so test output does not carry the raw bytes of typed.
void PrintTo(const UnstorableKeyCase& c, std::ostream* os) { *os << c.name; }

class LogwellUnstorableKeyTest : public LogwellSettingsFileTest,
                                 public ::testing::WithParamInterface<UnstorableKeyCase> {};

// Appends the same part to all three keys, so that every key lookup has to map the part the same
// way the file stores it.
WatchedEvent eventWithKeys(const std::string& part) {
  WatchedEvent event = sshdEvent();
  event.computerAddress += part;
  event.logName += part;
  event.eventName += part;
  return event;
}

// Adding again replaces the saved event, and deleting and changing find it, whether the key comes
// as typed or as the file gives it back.
TEST_P(LogwellUnstorableKeyTest, AddChangeAndDeleteFindTheEventTheFileStores) {
  // Each typed key holds a sequence the file stores as U+FFFD. Adding twice must therefore find
  // the first event, leaving one event whose keys read back in their stored form.
  const auto& [name, typed, stored] = GetParam();
  file_.setPath(path_);
  // The default document right after setPath; deleting the only event must return the file to
  // exactly this text.
  const std::string empty = text();
  WatchedEvent first = eventWithKeys(typed);
  first.subject = "first";
  file_.addEvent(first);
  file_.addEvent(eventWithKeys(typed));
  EXPECT_EQ(file_.watchedEvents(), std::vector<WatchedEvent>{eventWithKeys(stored)});
  EXPECT_TRUE(file_.updateEvent(eventWithKeys(typed), [](WatchedEvent current) {
    current.subject = "changed";
    return current;
  }));
  ASSERT_EQ(file_.watchedEvents().size(), 1U);
  EXPECT_EQ(file_.watchedEvents()[0].subject, "changed");
  file_.deleteEvent(eventWithKeys(typed));
  EXPECT_EQ(text(), empty);
  file_.addEvent(eventWithKeys(typed));
  // Here the event is found from its stored keys, the form in which watchedEvents hands it back.
  file_.deleteEvent(eventWithKeys(stored));
  EXPECT_EQ(text(), empty);
}

// Every case stores as the same three-byte substitute, so two typed keys differing only in such a
// byte would map to one entry in the file.
INSTANTIATE_TEST_SUITE_P(
    LogwellSettingsFile, LogwellUnstorableKeyTest,
    ::testing::Values(UnstorableKeyCase{"ControlCharacter", "a\x01z", "a\xEF\xBF\xBDz"},
                      UnstorableKeyCase{"Nul", std::string("a\0z", 3), "a\xEF\xBF\xBDz"},
                      UnstorableKeyCase{"InvalidUtf8", "a\xACz", "a\xEF\xBF\xBDz"},
                      UnstorableKeyCase{"NonCharacter", "a\xEF\xBF\xBEz", "a\xEF\xBF\xBDz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogwellSettingsFileTest, ADocumentThatIsNotWellFormedRaisesTheParseError) {
  write("<detect>\r\n<eventdetect>");
  file_.bind(path_);
  try {
    file_.watchedEvents();
    ADD_FAILURE() << "no parse error";
  } catch (const qm::XmlParseError& e) {
    EXPECT_STREQ(e.what(), "Parser error.");
    EXPECT_EQ(e.detail(),
              "file " + path_.string() + ", line 2, column 13: Start-end tags mismatch");
  }
  // file_ stays bound while its bytes change, so this call reads the new text; a well-formed
  // document with another root gives SettingsFileError instead of a parse error.
  write("<other/>");
  EXPECT_THROW(file_.watchedEvents(), SettingsFileError);
}

// Unlike settings(), which falls back to defaults, the typed accessors throw ConversionError with
// the raw text and name the attribute and element; an empty value fails as well.
TEST_F(LogwellSettingsFileTest, IntegerGettersFailWithAConversionError) {
  write(std::string(kDeclaration) +
        "<detect><settings checkinterval=\"\"><smtpserver Port=\"2x\"/></settings></detect>");
  file_.bind(path_);
  SettingsDocument document = file_.load();
  try {
    document.detect().settings().smtpServer().port();
    FAIL() << "no conversion error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "'2x' is not a valid integer value");
    EXPECT_EQ(e.detail(), "attribute \"Port\" of element \"smtpserver\"");
  }
  try {
    document.detect().settings().checkInterval();
    FAIL() << "no conversion error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "'' is not a valid integer value");
    EXPECT_EQ(e.detail(), "attribute \"checkinterval\" of element \"settings\"");
  }
}

// How many descriptors of this process are open on `path`.
std::size_t descriptorsOn(const std::filesystem::path& path) {
  // Counts descriptors by reading each /proc/self/fd link. An entry that cannot be read, such as
  // the descriptor of the directory iteration itself once it closes, leaves an empty path that
  // matches nothing, and the error is ignored.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST_F(LogwellSettingsFileTest, AWriterWaitsForTheLockThatAnotherHolds) {
  file_.setPath(path_);
  // What another writer saves while it holds the lock: the file with an event of its own.
  const WatchedEvent theirs{"srv02", "kern", "4: kernel  (Warning)", "ops@example.org", "s", "b"};
  // A second SettingsFile writes another file to produce the exact text a concurrent writer would
  // have saved, so it can be put in place while the lock is held.
  SettingsFile other;
  other.setPath(folder_ / "Other.xml");
  other.addEvent(theirs);
  const std::string theirText = readBytes(folder_ / "Other.xml");

  const std::filesystem::path lockFile = qm::settingsLockPath(path_);
  // Held in an optional so that reset() releases the lock at a chosen moment, letting the writer
  // thread go on.
  std::optional<qm::platform::FileLock> held(qm::lockSettingsFile(path_));
  try {
    // With a zero wait a held lock fails at once with timed_out instead of blocking.
    qm::lockSettingsFile(path_, std::chrono::milliseconds(0));
    FAIL() << "took a held lock";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  // Exactly one descriptor, the held lock's: the failed attempt above must have closed its own.
  ASSERT_EQ(descriptorsOn(lockFile), 1u);

  std::exception_ptr failure;
  std::thread writer([&] {
    try {
      file_.addEvent(sshdEvent());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The writer has opened the lock file: from here on it waits for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until the writer's descriptor appears; yield keeps the loop from
  // starving the writer thread.
  while (descriptorsOn(lockFile) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(descriptorsOn(lockFile), 2u) << "SettingsFile::update did not ask for the lock";
  // Written while the lock is still held, as the other writer would; if addEvent had read the file
  // before taking the lock, its save would drop this event.
  writeInPlace(path_, theirText);
  held.reset();
  // join comes before the check of failure, since the thread writes failure without other
  // synchronisation.
  writer.join();
  ASSERT_FALSE(failure);
  // The writer read the file only once it had the lock, so the other writer's event stays.
  EXPECT_EQ(file_.watchedEvents(), (std::vector<WatchedEvent>{theirs, sshdEvent()})) << text();
}

// A save must not leave temporary files beside the settings file; only the lock file persists with
// it.
TEST_F(LogwellSettingsFileTest, ASaveLeavesOnlyTheFileAndItsLockFile) {
  file_.setPath(path_);
  file_.addEvent(sshdEvent());
  EXPECT_EQ(folder_.names(), (std::set<std::string>{"Logwell.xml", "Logwell.xml.lock"}));
}

}  // namespace
}  // namespace logwell
