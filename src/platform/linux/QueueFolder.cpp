/*
 * Keeps one queue folder open as a directory descriptor and works on its files only through names
 * relative to it. The constructor creates or reuses the folder, forces mode 0700 and deletes
 * leftover ".tmp-" files. files lists regular files sorted by name, read loads one with a size
 * bound, and write and writeAll put content into a ".tmp-" file and rename it over the name, so a
 * reader sees either the old or the new content. remove, rename and sync act on the same
 * descriptor.
 */
#include "platform/QueueFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/linux/UniqueFd.h"

namespace qm::platform {
namespace {

// Temporary names start with '.', so files() never lists them and the next constructor removes
// them.
constexpr std::string_view kTemporaryPrefix = ".tmp-";

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path.string() + "\"");
}

// A name that stays inside the folder.
void checkName(const std::string& name, const std::filesystem::path& folder) {
  // Every name is joined to the folder's descriptor: "/" or ".." would reach outside it, and the C
  // calls would cut a name at its first NUL.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    fail(EINVAL, "Invalid file name in", folder);
}

}  // namespace

QueueFolder::QueueFolder(std::filesystem::path path) : path_(std::move(path)) {
  // EEXIST means the folder is reused; if a non-folder stands there, the O_DIRECTORY open below
  // fails with ENOTDIR.
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST)
    fail(errno, "Cannot create folder", path_);
  // O_NOFOLLOW: a symbolic link put in the folder's place is refused, not followed.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A symbolic link fails with ELOOP under O_NOFOLLOW and is reported as "not a directory".
  if (!fd) fail(errno == ELOOP ? ENOTDIR : errno, "Cannot open folder", path_);
  // Whatever the umask gave it, and whatever an older folder had: only the agent's account.
  if (::fchmod(fd.get(), 0700) != 0) fail(errno, "Cannot set the mode of folder", path_);
  // fd_ is owned from here on and closed by the destructor, even when the cleanup below is
  // skipped.
  fd_ = fd.release();
  // closedir closes the descriptor it was given, so the stream gets a duplicate and fd_ stays
  // open; if dup or fdopendir fails, stale files are just left in place.
  DIR* dir = ::fdopendir(::dup(fd_));
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kTemporaryPrefix)) stale.emplace_back(name);
  }
  ::closedir(dir);
  // Names are gathered first and unlinked after the stream is closed, so removal never disturbs
  // readdir; a failed unlink is ignored.
  for (const auto& name : stale) ::unlinkat(fd_, name.c_str(), 0);
}

QueueFolder::~QueueFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<QueueFolder::File> QueueFolder::files(std::string_view suffix) const {
  std::vector<File> result;
  DIR* dir = ::fdopendir(::dup(fd_));
  if (!dir) fail(errno, "Cannot read folder", path_);
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Hidden names, temporaries among them, are skipped; an empty suffix accepts every other name.
    if (name.starts_with('.') || !name.ends_with(suffix)) continue;
    struct stat info {};
    // Links, folders and entries that vanished since readdir are skipped rather than failing the
    // listing.
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    result.push_back({name, static_cast<std::uint64_t>(info.st_size)});
  }
  ::closedir(dir);
  // Byte-wise ascending order, independent of the folder's own order: "a10" comes before "a9".
  std::sort(result.begin(), result.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  return result;
}

std::string QueueFolder::read(const std::string& name, std::size_t maxSize) const {
  checkName(name, path_);
  const auto path = path_ / name;
  // O_NONBLOCK lets a FIFO open without waiting for a writer; it is then refused as not regular.
  UniqueFd fd(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fail(errno, "Cannot open file", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(errno, "Cannot read file", path);
  if (!S_ISREG(info.st_mode)) fail(EINVAL, "Not a regular file:", path);
  if (static_cast<std::uint64_t>(info.st_size) > maxSize) fail(EFBIG, "Cannot read file", path);
  // The buffer is sized at the length seen when the file was opened: growth after that is not
  // read, and a shorter file is trimmed to `done`.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "Cannot read file", path);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

namespace {

// Writes `bytes` to the temporary file `temporary` in the folder `dirFd` (mode 0600, never
// through a link; a leftover of a crashed writer is replaced), flushed to the disk when `flush`.
// On failure nothing is left behind and the error names `path`.
void writeTemporary(int dirFd, const std::string& temporary, std::string_view bytes, bool flush,
                    const std::filesystem::path& path) {
  const auto create = [&] {
    return UniqueFd(::openat(dirFd, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  UniqueFd fd = create();
  // A temporary left by a crashed writer is removed once and the create retried; a second EEXIST
  // is reported.
  if (!fd && errno == EEXIST && ::unlinkat(dirFd, temporary.c_str(), 0) == 0) fd = create();
  if (!fd) fail(errno, "Cannot create file", path);
  // Closes before unlinking so that no descriptor and no half-written temporary outlive the error.
  const auto discard = [&](int error, const char* what) {
    fd.reset();
    ::unlinkat(dirFd, temporary.c_str(), 0);
    fail(error, what, path);
  };
  if (::fchmod(fd.get(), 0600) != 0) discard(errno, "Cannot set the mode of file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) discard(errno, "Cannot write file");
    done += static_cast<std::size_t>(n);
  }
  // writeAll passes false because its single syncfs covers every temporary at once.
  if (flush && ::fsync(fd.get()) != 0) discard(errno, "Cannot write file");
  if (::close(fd.release()) != 0) discard(errno, "Cannot write file");
}

}  // namespace

void QueueFolder::write(const std::string& name, std::string_view bytes, bool syncFolder) {
  checkName(name, path_);
  const std::string temporary = std::string(kTemporaryPrefix) + name;
  const auto path = path_ / name;
  // The content reaches the disk before the rename, so the name never points at unflushed bytes.
  writeTemporary(fd_, temporary, bytes, true, path);
  if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
    // errno is saved before unlinkat can overwrite it.
    const int error = errno;
    ::unlinkat(fd_, temporary.c_str(), 0);
    fail(error, "Cannot replace file", path);
  }
  // Fsyncing the folder makes the rename itself durable; without it a crash may bring back the old
  // file.
  if (syncFolder) sync();
}

// Returns one message per input file, in the same order; an empty string means that file took its
// name.
std::vector<std::string> QueueFolder::writeAll(const std::vector<NewFile>& files) {
  std::vector<std::string> errors(files.size());
  std::vector<bool> written(files.size(), false);
  const auto temporaryOf = [](const std::string& name) {
    return std::string(kTemporaryPrefix) + name;
  };
  // The contents first, each in its temporary file...
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].name;
    try {
      checkName(name, path_);
      writeTemporary(fd_, temporaryOf(name), files[i].bytes, false, path_ / name);
      written[i] = true;
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  }
  // ...then all of them on the disk at once, before any takes its name.
  if (std::find(written.begin(), written.end(), true) != written.end() && ::syncfs(fd_) != 0) {
    const std::system_error error(errno, std::generic_category(),
                                  "Cannot write folder \"" + path_.string() + "\"");
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!written[i]) continue;
      ::unlinkat(fd_, temporaryOf(files[i].name).c_str(), 0);
      written[i] = false;
      errors[i] = error.what();
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!written[i]) continue;
    const std::string temporary = temporaryOf(files[i].name);
    // The renames are not flushed here; a caller that needs them durable calls sync().
    if (::renameat(fd_, temporary.c_str(), fd_, files[i].name.c_str()) != 0) {
      errors[i] =
          std::system_error(errno, std::generic_category(),
                            "Cannot replace file \"" + (path_ / files[i].name).string() + "\"")
              .what();
      ::unlinkat(fd_, temporary.c_str(), 0);
    }
  }
  return errors;
}

void QueueFolder::remove(const std::string& name) {
  checkName(name, path_);
  // A missing file counts as removed, so removing twice is harmless.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
    fail(errno, "Cannot remove file", path_ / name);
}

void QueueFolder::rename(const std::string& from, const std::string& to) {
  checkName(from, path_);
  checkName(to, path_);
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0)
    fail(errno, "Cannot rename file", path_ / from);
  // Every rename is followed by a folder fsync, unlike write, where it is optional.
  sync();
}

void QueueFolder::sync() {
  if (::fsync(fd_) != 0) fail(errno, "Cannot write folder", path_);
}

}  // namespace qm::platform
