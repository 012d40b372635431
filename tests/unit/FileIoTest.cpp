/*
 * Unit tests for the file helpers: atomic replacement through a new file, create-if-missing,
 * bounded reads, append and file stamps. Each AtomicWriteTest gets a fresh scratch folder and a
 * file path inside it, and most tests end by comparing the folder's names, so a leftover temporary
 * file fails them. Two scoped guards, FileSizeLimit and UnwritableFolder, cause write and create
 * failures that plain permissions cannot, and their destructors restore the process or the folder.
 * errorText turns a thrown exception into its message, so whole error strings can be compared.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <system_error>

#include "ScratchFolder.h"

namespace qm::platform {
namespace {

using Names = std::set<std::string>;

// Keeps only the permission, setuid, setgid and sticky bits, so comparisons ignore the file-type
// bits; a failed stat is reported as a test failure and, with the zero-initialised struct, returns
// 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Returns the what() text of any std::exception the action throws, or "no error" when it returns
// normally, so a wrong message and a missing throw both fail the same string comparison.
// Exceptions not derived from std::exception propagate.
std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// Lets writes of this process fail with EFBIG beyond `bytes`, which even root cannot bypass.
class FileSizeLimit {
 public:
  // Saves the current limit and SIGXFSZ handler first so the destructor can put both back.
  // Ignoring SIGXFSZ turns an oversize write into an EFBIG error instead of a signal that would
  // end the process. Only the soft limit is lowered; the hard limit is kept, so the old soft value
  // can be restored.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Not copyable: a copy's destructor would restore the saved limit and handler a second time.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // The limit is restored while SIGXFSZ is still ignored, so no write under the lowered limit can
  // raise the signal with its default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = nullptr;
};

// Each test gets a new scratch folder, and file names a path inside it.
struct AtomicWriteTest : ::testing::Test {
  ScratchFolder folder;
  std::filesystem::path file = folder / "Statwell.xml";
};

// Whatever the umask, a new file gets the bits asked for: under umask 000 a file created with the
// usual 0666 would be world-writable, and a unit file that is runs code as root for anyone.
TEST_F(AtomicWriteTest, NewFilesGetTheirModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned bits;
  };
  // Each case pairs a umask with the requested bits. For example, umask 077 with 0640 would give
  // 0600 if the umask applied, so getting 0640 back shows it had no effect.
  const Case cases[] = {{000, 0640}, {022, 0640}, {077, 0640}, {000, 0644}, {077, 0600}};
  for (const Case& c : cases) {
    const std::filesystem::path written = folder / "written";
    const std::filesystem::path created = folder / "created";
    // The umask belongs to the whole process, so it is put back before any check runs and later
    // tests see the old value.
    const mode_t old = ::umask(c.umask);
    writeFileAtomically(written, "new\r\n", {c.bits, true});
    const bool made = createFileIfMissing(created, "", c.bits);
    ::umask(old);
    EXPECT_TRUE(made);
    EXPECT_EQ(readBytes(written), "new\r\n");
    EXPECT_EQ(modeOf(written), c.bits) << std::oct << c.umask;
    EXPECT_EQ(modeOf(created), c.bits) << std::oct << c.umask;
    std::filesystem::remove(written);
    std::filesystem::remove(created);
  }
  // With no options, a new file gets 0640. The removals in the loop leave this file as the only
  // name in the folder.
  writeFileAtomically(file, "default mode");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

// An existing 0666 file replaced with an explicit mode ends up 0644, so the given bits override
// the old file's permissions.
TEST_F(AtomicWriteTest, AReplacedFileCanBeGivenAFixedMode) {
  writeInPlace(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  writeFileAtomically(file, "new", {0644, false});
  EXPECT_EQ(readBytes(file), "new");
  EXPECT_EQ(modeOf(file), 0644u);
}

// The new inode shows the content arrives as a new file put in place rather than being rewritten,
// while the old 0640 mode carries over. The shorter content shows that no old bytes remain past
// its end.
TEST_F(AtomicWriteTest, ReplacesTheContentAsANewFileKeepingThePermissions) {
  writeInPlace(file, "a much longer old content");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::uint64_t oldInode = fileStamp(file)->inode;
  writeFileAtomically(file, "short");
  EXPECT_EQ(readBytes(file), "short");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_NE(fileStamp(file)->inode, oldInode);
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

TEST_F(AtomicWriteTest, KeepsTheOwnerWhenRunAsRoot) {
  // The ids given to the file are not root's, so finding them after the replacement shows
  // ownership is copied from the old file.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  writeInPlace(file, "old");
  ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  writeFileAtomically(file, "new");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

// A link in the file's place (a masked unit is a link to /dev/null) is refused, whatever it leads
// to: neither the link nor what it points at changes, and no temporary file is left.
TEST_F(AtomicWriteTest, NeverWritesThroughASymbolicLink) {
  const std::filesystem::path real = folder / "real.xml";
  writeInPlace(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  const std::filesystem::path dangling = folder / "dangling.xml";
  std::filesystem::create_symlink("real.xml", file);
  std::filesystem::create_symlink("nowhere.xml", dangling);
  // A link to an existing file and a dangling link are both tried; the dangling one shows the
  // refusal holds even when following the link would only create a new file.
  for (const auto& link : {file, dangling}) {
    EXPECT_EQ(errorText([&] { writeFileAtomically(link, "new"); }),
              "Cannot create file \"" + link.string() +
                  "\": it is a symbolic link, which is never followed");
    EXPECT_FALSE(createFileIfMissing(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  EXPECT_EQ(readBytes(real), "old");
  EXPECT_EQ(modeOf(real), 0604u);
  EXPECT_EQ(folder.names(), (Names{"Statwell.xml", "dangling.xml", "real.xml"}));
}

TEST_F(AtomicWriteTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  writeInPlace(file, "old content");
  const std::string big(4096, 'x');
  std::string error;
  {
    // A 100-byte size limit makes the 4096-byte write fail with EFBIG. The limit is scoped to this
    // block, so the reads and the folder check afterwards run without it.
    FileSizeLimit limit(100);
    error = errorText([&] { writeFileAtomically(file, big); });
  }
  EXPECT_EQ(error, "Cannot write file \"" + file.string() + "\": File too large");
  EXPECT_EQ(readBytes(file), "old content");
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

// The test expects the create-file message with the directory error text, and the folder and its
// content must remain untouched.
TEST_F(AtomicWriteTest, AFailedRenameRemovesTheTemporaryFile) {
  // A folder in the file's place cannot be replaced by a file.
  std::filesystem::create_directory(file);
  writeInPlace(file / "inside", "kept");
  EXPECT_EQ(errorText([&] { writeFileAtomically(file, "new"); }),
            "Cannot create file \"" + file.string() + "\": Is a directory");
  EXPECT_EQ(readBytes(file / "inside"), "kept");
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

TEST_F(AtomicWriteTest, AMissingFolderIsReportedWithThePath) {
  const std::filesystem::path nowhere = folder / "missing" / "Statwell.xml";
  // The message names the requested path, not a temporary name.
  EXPECT_EQ(errorText([&] { writeFileAtomically(nowhere, "x"); }),
            "Cannot create file \"" + nowhere.string() + "\": No such file or directory");
}

// Makes a folder unwritable for the duration: through its mode bits for an ordinary user, through
// the immutable flag for root, whom mode bits do not stop.
class UnwritableFolder {
 public:
  // For a non-root user, mode 0555 removes write permission. For root, the immutable flag is set
  // through the directory's descriptor, which stays open so the destructor can clear the flag.
  // engaged_ records whether either route worked; a file system without the flag leaves it false.
  explicit UnwritableFolder(const std::filesystem::path& path) : path_(path) {
    if (::geteuid() != 0) {
      engaged_ = ::chmod(path.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    engaged_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  ~UnwritableFolder() {
    // An open descriptor together with engaged_ means the root route was taken, so the flag is
    // cleared; otherwise mode 0755 is put back. Left in place, either change would keep the
    // folder's entries from being removed.
    if (engaged_ && fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    } else if (engaged_) {
      ::chmod(path_.c_str(), 0755);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  bool engaged() const { return engaged_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool engaged_ = false;
};

TEST_F(AtomicWriteTest, AnUnwritableFolderLeavesTheOldFile) {
  writeInPlace(file, "old");
  std::string error;
  {
    UnwritableFolder unwritable(folder.path());
    // GTEST_SKIP returns from the test, and the guard's destructor still runs on the way out.
    if (!unwritable.engaged()) GTEST_SKIP() << "this file system cannot make the folder unwritable";
    error = errorText([&] { writeFileAtomically(file, "new"); });
  }
  const std::string prefix = "Cannot create file \"" + file.string() + "\": ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  // Either text is accepted: the mode-bits route refuses with EACCES, the immutable flag with
  // EPERM.
  EXPECT_TRUE(error.ends_with("Permission denied") || error.ends_with("Operation not permitted"))
      << error;
  EXPECT_EQ(readBytes(file), "old");
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

// The call returns true only when it created the file; the second call returns false and keeps the
// first content.
TEST_F(AtomicWriteTest, CreateIfMissingWritesOnlyWhenNothingIsThere) {
  EXPECT_TRUE(createFileIfMissing(file, "default\r\n"));
  EXPECT_EQ(readBytes(file), "default\r\n");
  EXPECT_FALSE(createFileIfMissing(file, "other"));
  EXPECT_EQ(readBytes(file), "default\r\n");
  EXPECT_EQ(folder.names(), Names{"Statwell.xml"});
}

TEST_F(AtomicWriteTest, CreateIfMissingLeavesAnyExistingFileAlone) {
  // An existing empty file counts as present, so a size of zero does not bring in the default
  // content.
  writeInPlace(file, "");
  EXPECT_FALSE(createFileIfMissing(file, "default"));
  EXPECT_EQ(readBytes(file), "");
}

TEST_F(AtomicWriteTest, ReadingAMissingFileNamesIt) {
  EXPECT_EQ(errorText([&] { readFileBytes(file); }),
            "Cannot open file \"" + file.string() + "\": No such file or directory");
}

TEST_F(AtomicWriteTest, ReadsBytesAsTheyAre) {
  // The explicit length keeps the embedded NUL from ending the string, so all six bytes, including
  // CR LF and 0xFF, must come back unchanged.
  const std::string bytes("a\0b\r\n\xFF", 6);
  writeInPlace(file, bytes);
  EXPECT_EQ(readFileBytes(file), bytes);
}

// Whatever stands in place of a settings file, a read returns at once: a FIFO without a writer
// would block an open or a read forever, a device or a huge file would never end.
TEST_F(AtomicWriteTest, ReadingRefusesAnythingButARegularFileOfSaneSize) {
  const std::filesystem::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder / "dir");
  writeInPlace(file, "12345");
  struct Case {
    std::filesystem::path path;
    std::size_t maxSize;
    std::string error;
  };
  // The FIFO, the folder and /dev/zero fail the regular-file check. The 5-byte file fails against
  // a limit of 4, while the read with limit 5 below succeeds, so a file exactly at the limit is
  // accepted.
  const Case cases[] = {
      {fifo, kMaxSettingsFileSize, "\": not a regular file"},
      {folder / "dir", kMaxSettingsFileSize, "\": not a regular file"},
      {"/dev/zero", kMaxSettingsFileSize, "\": not a regular file"},
      {file, 4, "\": larger than 4 bytes"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorText([&] { readFileBytes(c.path, c.maxSize); }),
              "Cannot read file \"" + c.path.string() + c.error);
  EXPECT_EQ(readFileBytes(file, 5), "12345");
}

struct AppendTest : AtomicWriteTest {};

TEST_F(AppendTest, AppendsOnlyToAnExistingRegularFileNeverThroughALink) {
  const std::filesystem::path target = folder / "target";
  writeInPlace(target, "precious");
  std::filesystem::create_symlink(target, file);
  const std::filesystem::path fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder / "dir");
  struct Case {
    std::filesystem::path path;
    int error;
  };
  const Case cases[] = {
      {file, ELOOP}, {fifo, EINVAL}, {folder / "dir", EISDIR}, {folder / "missing", ENOENT}};
  for (const Case& c : cases) {
    try {
      appendToFile(c.path, "line\r\n", '\x1a');
      ADD_FAILURE() << c.path << ": no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.path;
    }
  }
  EXPECT_EQ(readBytes(target), "precious");
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

struct FileStampTest : AtomicWriteTest {};

TEST_F(FileStampTest, NoFileHasNoStamp) {
  EXPECT_FALSE(fileStamp(file).has_value());
  EXPECT_FALSE(fileStamp(folder / "missing" / "x").has_value());
  // A default-constructed stamp reports zero, unlike the stamp of any file read below.
  EXPECT_TRUE(FileStamp{}.isZero());
}

// Each step resets the modification time, so the stamp must tell versions apart by another field:
// the sub-second part of the time, the size, or the new inode left by an atomic replacement with
// the same size and time.
TEST_F(FileStampTest, TellsVersionsApart) {
  writeInPlace(file, "version 1");
  setModifiedTime(file, 1'700'000'000, 100);
  const FileStamp first = *fileStamp(file);
  EXPECT_FALSE(first.isZero());

  // Same content and time: the same version.
  writeInPlace(file, "version 1");
  setModifiedTime(file, 1'700'000'000, 100);
  EXPECT_EQ(*fileStamp(file), first);

  // Rewritten in place within the same second.
  writeInPlace(file, "version 2");
  setModifiedTime(file, 1'700'000'000, 200);
  EXPECT_NE(*fileStamp(file), first);

  // Rewritten in place with a different size and the old time.
  writeInPlace(file, "version 1 and more");
  setModifiedTime(file, 1'700'000'000, 100);
  EXPECT_NE(*fileStamp(file), first);

  // Replaced by another file with the same size and time.
  writeInPlace(file, "version 1");
  setModifiedTime(file, 1'700'000'000, 100);
  const FileStamp before = *fileStamp(file);
  writeFileAtomically(file, "version 3");
  setModifiedTime(file, 1'700'000'000, 100);
  EXPECT_NE(*fileStamp(file), before);
}

}  // namespace
}  // namespace qm::platform
