/*
 * Tests the store for an agent's SMTP password: a one-line file beside the settings, named after
 * the agent. The file is read only if it is a private regular file of the current account, and it
 * is written with mode 0600 whatever the umask. PasswordFileTest runs one table of files through
 * readSmtpPassword; each case places something at the path and gives either the value read or
 * words the error must contain. The WriteSmtpPassword tests check the mode, content and refusals
 * of writeSmtpPassword. The ApplySmtpLogin tests check how settings and the file fill a
 * MailServer, and that every failure there is a MailError that will not pass.
 */
#include "common/SmtpCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "ScratchFolder.h"

namespace qm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An account that is not ours, for a file that belongs to someone else.
constexpr uid_t kOtherAccount = 65534;

struct PasswordFileCase {
  // Besides naming the instance, this name is compared with "AnotherOwner" to skip that case
  // without root. Renaming that case would make it run, and fail at chown, without root.
  const char* name;
  // Places whatever is to be found at `file` (nothing, for a missing file).
  std::function<void(const ScratchFolder&, const std::filesystem::path& file)> place;
  std::optional<std::string> password;  // what is read; nullopt with `refusal` empty: no file
  std::string refusal;                  // a part of the error's text; empty: no error
};

// Prints only the case name instead of a byte dump of a struct holding a std::function.
void PrintTo(const PasswordFileCase& c, std::ostream* os) { *os << c.name; }

// Writes the bytes, then sets the mode with chmod, so the result does not depend on the process
// umask. ASSERT_EQ in a void helper ends only this helper, not the test that called it.
void placeFile(const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
  writeInPlace(file, bytes);
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// `bytes` in a file of mode `mode`, owned by us.
auto fileWith(std::string bytes, mode_t mode = 0600) {
  // Captures bytes and mode by value, since the lambda is stored in the case table and called long
  // after fileWith has returned.
  return [bytes, mode](const ScratchFolder&, const std::filesystem::path& file) {
    placeFile(file, bytes, mode);
  };
}

// gtest builds a new fixture for each case, so every case starts in an empty scratch folder.
class PasswordFileTest : public ::testing::TestWithParam<PasswordFileCase> {
 protected:
  ScratchFolder folder_;
  // Declared after folder_ because members are initialised in declaration order and this one needs
  // folder_'s path. It is the Statwell agent's password file in that folder.
  std::filesystem::path file_ = smtpPasswordPath(folder_.path(), "Statwell");
};

// Places the case's file, then compares the value read: std::nullopt for a missing file, "" for an
// empty one. For a refusal case it instead expects a std::runtime_error whose text quotes the file
// and gives the case's reason.
TEST_P(PasswordFileTest, ReadsOnlyAPrivateRegularFileOfTheAgentsAccount) {
  const PasswordFileCase& c = GetParam();
  if (std::string(c.name) == "AnotherOwner" && ::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another account needs root";
  c.place(folder_, file_);
  if (c.refusal.empty()) {
    EXPECT_EQ(readSmtpPassword(file_), c.password);
    return;
  }
  try {
    const auto read = readSmtpPassword(file_);
    // Says whether a value or nothing was read, so a missing refusal is told apart from a wrong
    // one.
    ADD_FAILURE() << "read " << (read ? "a password" : "nothing") << " instead of refusing";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("The SMTP password file \"" + file_.string() + "\" "));
    EXPECT_THAT(error.what(), HasSubstr(c.refusal));
    // The text names the file and why, never what it holds.
    EXPECT_THAT(error.what(), Not(HasSubstr("s3cret")));
  }
}

// Exactly one final "\n" or "\r\n" is dropped. "s3cret \n\n" loses only its last "\n", which
// leaves a line break and so two lines. The NUL string is built with length 7, so the NUL and
// "ret" stay in it. An empty file reads as "", unlike a missing one. Modes 0600 and 0400 are read;
// each tested mode with any other bit, 0700 included, is refused. 5000 bytes is over the 4096-byte
// limit named in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordFileTest,
    ::testing::Values(
        PasswordFileCase{"Missing", [](auto&, auto&) {}, std::nullopt, ""},
        PasswordFileCase{"OneLine", fileWith("s3cret pass"), "s3cret pass", ""},
        PasswordFileCase{"TrailingNewlineDropped", fileWith("s3cret\n"), "s3cret", ""},
        PasswordFileCase{"TrailingCrLfDropped", fileWith("s3cret\r\n"), "s3cret", ""},
        PasswordFileCase{"OnlyOneLineEndDropped", fileWith("s3cret \n\n"), std::nullopt,
                         "more than one line"},
        PasswordFileCase{"TwoLines", fileWith("s3cret\nother\n"), std::nullopt,
                         "more than one line"},
        PasswordFileCase{"ANulCharacter", fileWith(std::string("s3c\0ret", 7)), std::nullopt,
                         "NUL character"},
        PasswordFileCase{"Empty", fileWith(""), "", ""},
        PasswordFileCase{"ReadOnlyForTheOwner", fileWith("s3cret\n", 0400), "s3cret", ""},
        PasswordFileCase{"ReadableByAll", fileWith("s3cret\n", 0644), std::nullopt,
                         "has mode 0644, which lets others than its owner use it: it is not used "
                         "(chmod 600 "},
        PasswordFileCase{"ReadableByTheGroup", fileWith("s3cret\n", 0640), std::nullopt,
                         "has mode 0640"},
        PasswordFileCase{"WritableByOthers", fileWith("s3cret\n", 0602), std::nullopt,
                         "has mode 0602"},
        PasswordFileCase{"ExecutableByTheOwner", fileWith("s3cret\n", 0700), std::nullopt,
                         "has mode 0700"},
        PasswordFileCase{"SymbolicLinkToAPrivateFile",
                         [](const ScratchFolder& folder, const std::filesystem::path& file) {
                           // The link's target is a private file of ours, so the link alone
                           // accounts for the refusal.
                           placeFile(folder / "real", "s3cret\n", 0600);
                           std::filesystem::create_symlink(folder / "real", file);
                         },
                         std::nullopt, "is a symbolic link, which is never followed"},
        PasswordFileCase{"Directory",
                         [](auto&, const std::filesystem::path& file) {
                           std::filesystem::create_directory(file);
                           // Mode 0700 would be refused for a file as well; the expected text
                           // shows the type is what gets reported here.
                           std::filesystem::permissions(file, std::filesystem::perms::owner_all);
                         },
                         std::nullopt, "is not a regular file"},
        // Opening it must not wait for a writer.
        PasswordFileCase{"Fifo",
                         [](auto&, const std::filesystem::path& file) {
                           ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                         },
                         std::nullopt, "is not a regular file"},
        PasswordFileCase{"AnotherOwner",
                         [](auto&, const std::filesystem::path& file) {
                           // A gid of -1 leaves the group as it is and the mode stays 0600, so the
                           // owner alone causes the refusal.
                           placeFile(file, "s3cret\n", 0600);
                           ASSERT_EQ(::chown(file.c_str(), kOtherAccount, static_cast<gid_t>(-1)),
                                     0);
                         },
                         std::nullopt, "belongs to "},
        PasswordFileCase{"TooLarge", fileWith(std::string(5000, 'x')), std::nullopt,
                         "is larger than 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpPasswordPath, LiesBesideTheSettingsFile) {
  // The path is the given folder plus the agent name with ".smtp-password" appended.
  EXPECT_EQ(smtpPasswordPath("/opt/quorvex", "Logwell"), "/opt/quorvex/Logwell.smtp-password");
}

// Restores the umask of the process when the test ends.
struct Umask {
  mode_t old;
  // umask returns the mask it replaces, and the destructor puts it back. Later tests then run with
  // the usual umask, even when this one returns early.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
};

// Uses lstat, not stat, so a symbolic link reports itself rather than its target. A failed call
// yields 0, which no test expects as a mode. Masking with 07777 drops the file-type bits and keeps
// the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(WriteSmtpPassword, WritesAPrivateFileWhateverTheUmaskAndLeavesNothingElse) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  // Under umask 0277, a file created with mode 0600 would keep only owner read; under 022 it would
  // stay 0600. Getting 0600 in every round shows the mode is set whatever the mask. Each Umask is
  // restored at the end of its round.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    const Umask umask(mask);
    writeSmtpPassword(file, "s3cret " + std::to_string(mask));
    EXPECT_EQ(modeOf(file), 0600u) << "umask " << mask;
    // The file holds the password plus one "\n", which readSmtpPassword drops again. For mask 022,
    // decimal 18, the file is "s3cret 18\n".
    EXPECT_EQ(readBytes(file), "s3cret " + std::to_string(mask) + "\n");
    EXPECT_EQ(readSmtpPassword(file), "s3cret " + std::to_string(mask));
    EXPECT_TRUE(smtpPasswordStored(file));
  }
  // After three writes to the same path the folder holds only that file, so no temporary or backup
  // file is left behind.
  EXPECT_EQ(folder.names(), (std::set<std::string>{"Statwell.smtp-password"}));
}

TEST(WriteSmtpPassword, ReplacesAFileThatOthersCouldReadByAPrivateOne) {
  ScratchFolder folder;
  const auto file = folder / "Logwell.smtp-password";
  // The old file is readable by all; the new one comes out 0600, not with the mode of the file it
  // replaced.
  placeFile(file, "old\n", 0644);
  writeSmtpPassword(file, "new");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readSmtpPassword(file), "new");
}

TEST(WriteSmtpPassword, NeverWritesThroughASymbolicLink) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  placeFile(folder / "target", "untouched", 0644);
  std::filesystem::create_symlink(folder / "target", file);
  try {
    writeSmtpPassword(file, "s3cret");
    ADD_FAILURE() << "wrote through the link";
  } catch (const std::runtime_error& error) {
    // The exact text: the path in quotes, then the reason. Afterwards the target keeps its bytes
    // and the path is still a link, so the write neither followed the link nor removed it.
    EXPECT_EQ(std::string(error.what()), "Could not store the SMTP password in \"" + file.string() +
                                             "\": it is a symbolic link, which is never followed");
  }
  EXPECT_EQ(readBytes(folder / "target"), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST(WriteSmtpPassword, AnEmptyPasswordRemovesTheFile) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  writeSmtpPassword(file, "s3cret");
  // Writing "" deletes the file; afterwards it reads as absent (std::nullopt), not as an empty
  // password.
  writeSmtpPassword(file, "");
  EXPECT_FALSE(smtpPasswordStored(file));
  EXPECT_EQ(readSmtpPassword(file), std::nullopt);
  writeSmtpPassword(file, "");  // nothing to remove is no error
}

TEST(WriteSmtpPassword, RefusesWhatOneLineCannotHold) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  // The NUL string is built with length 8, so the NUL and "here" are part of it. Every password
  // contains "here", which the error must not repeat. No file is left after the three refusals.
  for (const std::string& password :
       {std::string("two\nlines"), std::string("cr\rhere"), std::string("nul\0here", 8)}) {
    try {
      writeSmtpPassword(file, password);
      ADD_FAILURE() << "stored a password with a line break or NUL";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("cannot hold a line break or a NUL character"));
      EXPECT_THAT(error.what(), Not(HasSubstr("here")));
    }
  }
  EXPECT_FALSE(smtpPasswordStored(file));
}

// The parent folder does not exist. The reason after the colon is the system's text for the failed
// call.
TEST(WriteSmtpPassword, AFolderThatCannotBeWrittenGivesTheReason) {
  ScratchFolder folder;
  const auto file = folder / "missing" / "Statwell.smtp-password";
  try {
    writeSmtpPassword(file, "s3cret");
    ADD_FAILURE() << "stored a password in a folder that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Could not store the SMTP password in \"" + file.string() +
                                             "\": No such file or directory");
  }
}

// --- the mail server of an agent --------------------------------------------------------------

std::string applyError(platform::MailServer& server, const Settings& settings,
                       const std::filesystem::path& file) {
  // Returns the MailError's text, or "no error", so an unexpected success shows up as a mismatch
  // in the caller's EXPECT_EQ. Each error caught must also be one that will not pass.
  try {
    applySmtpLogin(server, settings, file);
  } catch (const platform::MailError& error) {
    EXPECT_FALSE(error.mayPass()) << "a missing or refused password does not pass by itself";
    return error.what();
  }
  return "no error";
}

// Sets only the login and the CA file, which defaults to empty; the rest of Settings keeps its
// defaults.
Settings withLogin(std::string login, std::string caFile = {}) {
  Settings settings;
  settings.smtpLogin = std::move(login);
  settings.smtpCaFile = std::move(caFile);
  return settings;
}

// With no login, a stale password on the server is cleared, and the CA file from the settings is
// copied all the same.
TEST(ApplySmtpLogin, WithoutALoginNoPasswordIsReadOrSent) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  placeFile(file, "s3cret\n", 0644);  // would be refused, if it were read
  platform::MailServer server{"mail.example.org", 25, "monitor01"};
  server.password = "left over";
  applySmtpLogin(server, withLogin("", "/etc/ca.pem"), file);
  EXPECT_EQ(server.login, "");
  EXPECT_EQ(server.password, "");
  EXPECT_EQ(server.caFile, "/etc/ca.pem");
}

// The file is written by writeSmtpPassword, so this also shows the writer and the reader agree on
// its format. The HELO name given at construction is left alone.
TEST(ApplySmtpLogin, ALoginTakesThePasswordFromTheFile) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  writeSmtpPassword(file, "s3cret");
  platform::MailServer server{"mail.example.org", 587, "monitor01"};
  applySmtpLogin(server, withLogin("relay@example.org", "/etc/ca.pem"), file);
  EXPECT_EQ(server.login, "relay@example.org");
  EXPECT_EQ(server.password, "s3cret");
  EXPECT_EQ(server.caFile, "/etc/ca.pem");
  EXPECT_EQ(server.heloName, "monitor01");
}

// One path is tried in three states in turn: missing, empty, and readable by all. An empty file
// reads as "" without error, but a login needs a password, so it is refused here. The server's
// password is still empty after all three.
TEST(ApplySmtpLogin, ALoginWithoutAUsablePasswordFailsTheMailAndSaysWhy) {
  ScratchFolder folder;
  const auto file = folder / "Statwell.smtp-password";
  platform::MailServer server{"mail.example.org", 587, "monitor01"};
  EXPECT_EQ(applyError(server, withLogin("relay"), file),
            "The SMTP login \"relay\" has no password: the file \"" + file.string() +
                "\" does not exist");
  placeFile(file, "", 0600);
  EXPECT_EQ(applyError(server, withLogin("relay"), file),
            "The SMTP password file \"" + file.string() + "\" is empty");
  placeFile(file, "s3cret\n", 0644);
  EXPECT_EQ(applyError(server, withLogin("relay"), file),
            "The SMTP password file \"" + file.string() +
                "\" has mode 0644, which lets others than its owner use it: it is not used "
                "(chmod 600 " +
                file.string() + ")");
  EXPECT_EQ(server.password, "");
}

}  // namespace
}  // namespace qm
