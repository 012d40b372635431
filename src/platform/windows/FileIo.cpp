#include "platform/FileIo.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/windows/WinError.h"

namespace qm::platform {

namespace {

[[noreturn]] void throwFileError(DWORD error, const char* what, const std::filesystem::path& path) {
  throwWindowsError(error, std::string(what) + " \"" + path.string() + "\"");
}

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// Reads, writes and removals by others go on while we hold a file open: the agent's files are
// read by the consoles and replaced by them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Locks far beyond any content: Windows locks are mandatory, and the bytes of a lock file stay
// readable for whoever wants to know its holder.
constexpr DWORD kLockOffsetHigh = 0x40000000;

// A file beside the target that takes the new content; removed again unless it was renamed.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) : target_(target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = folder / ("." + target.filename().string() + ".tmp-" + std::to_string(random()));
      HANDLE handle = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        handle_.reset(handle);
        return;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        path_.clear();
        throwFileError(error, "Cannot create file", target_);
      }
    }
    path_.clear();
    throwFileError(ERROR_FILE_EXISTS, "Cannot create file", target_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    handle_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }

  const std::filesystem::path& path() const { return path_; }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      DWORD written = 0;
      if (!::WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr))
        throwFileError(::GetLastError(), "Cannot write file", target_);
      bytes.remove_prefix(written);
    }
    if (!::FlushFileBuffers(handle_.get()))
      throwFileError(::GetLastError(), "Cannot write file", target_);
    handle_.reset();
  }

  // The temporary file now has another name; nothing is left to remove.
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  UniqueHandle handle_;
};

// Whether something stands at `path`, links not followed. A symbolic link (any reparse point) is
// refused: replacing it would undo whatever it was made for, and replacing its target would write
// where the link's maker, not we, decided.
bool existingEntry(const std::filesystem::path& path, DWORD& attributes) {
  attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (isMissing(error)) return false;
    throwFileError(error, "Cannot create file", path);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw std::runtime_error("Cannot create file \"" + path.string() +
                             "\": it is a symbolic link, which is never followed");
  return true;
}

std::int64_t fileTimeTicks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (isMissing(error)) return std::nullopt;
    throwFileError(error, "Cannot open file", path);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    throwFileError(::GetLastError(), "Cannot open file", path);
  // 100-nanosecond ticks since 1601; the stamp counts from 1970 as on other systems.
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochDifference = 11'644'473'600LL;
  const std::int64_t ticks = fileTimeTicks(info.ftLastWriteTime);
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
  stamp.modifiedSeconds = ticks / kTicksPerSecond - kEpochDifference;
  stamp.modifiedNanoseconds = (ticks % kTicksPerSecond) * 100;
  return stamp;
}

bool fileExists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string readFileBytes(const std::filesystem::path& path, std::size_t maxSize) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throwFileError(::GetLastError(), "Cannot open file", path);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    throw std::runtime_error("Cannot read file \"" + path.string() + "\": not a regular file");
  const auto tooLarge = [&] {
    return std::runtime_error("Cannot read file \"" + path.string() + "\": larger than " +
                              std::to_string(maxSize) + " bytes");
  };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size))
    throwFileError(::GetLastError(), "Cannot read file", path);
  if (static_cast<std::uint64_t>(size.QuadPart) > maxSize) throw tooLarge();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    if (bytes.size() > maxSize) throw tooLarge();  // it grew while being read
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      throwFileError(::GetLastError(), "Cannot read file", path);
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         NewFileMode mode) {
  // Windows files have no mode bits: a new file takes the folder's inherited access rights, and a
  // replaced one keeps its own when ReplaceFileW carries them over.
  DWORD attributes = 0;
  const bool exists = existingEntry(path, attributes);
  TempFile temp(path);
  temp.write(bytes);
  const bool keep = exists && mode.keepExisting && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  if (keep && ::ReplaceFileW(path.c_str(), temp.path().c_str(), nullptr,
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    temp.renamed();
    return;
  }
  // No file to keep, or one that ReplaceFileW cannot take over (it vanished meanwhile).
  if (!::MoveFileExW(temp.path().c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throwFileError(::GetLastError(), "Cannot create file", path);
  temp.renamed();
}

bool createFileIfMissing(const std::filesystem::path& path, std::string_view bytes,
                         unsigned /*bits*/) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  TempFile temp(path);
  temp.write(bytes);
  // Without MOVEFILE_REPLACE_EXISTING: a file that another program created meanwhile wins.
  if (!::MoveFileExW(temp.path().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
    throwFileError(error, "Cannot create file", path);
  }
  temp.renamed();
  return true;
}

void appendToFile(const std::filesystem::path& path, std::string_view bytes, char endMark) {
  const auto fail = [&](DWORD error) {
    throwWindowsError(error, "Cannot append to file \"" + path.string() + "\"");
  };
  // FILE_FLAG_OPEN_REPARSE_POINT and the checks: whoever can write the folder must not be able to
  // redirect the append to another file or a device.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) fail(::GetLastError());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    fail(ERROR_INVALID_PARAMETER);

  // Other writers of the same file (the other agent) hold the lock only for one short line; wait a
  // little for it instead of losing the line, but never for long.
  OVERLAPPED whole{};
  for (int attempt = 0;; ++attempt) {
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole))
      break;
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) fail(error);
    if (attempt == 200) fail(error);
    ::Sleep(10);
  }
  struct Unlock {
    HANDLE file;
    OVERLAPPED* range;
    ~Unlock() { ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, range); }
  } unlock{file.get(), &whole};

  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) fail(::GetLastError());
  const std::int64_t tailStart = std::max<std::int64_t>(0, size.QuadPart - 128);
  char tail[128];
  DWORD got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(tailStart);
  at.OffsetHigh = static_cast<DWORD>(tailStart >> 32);
  if (size.QuadPart > 0 &&
      !::ReadFile(file.get(), tail, static_cast<DWORD>(size.QuadPart - tailStart), &got, &at))
    fail(::GetLastError());
  const char* mark = std::find(tail, tail + got, endMark);
  LARGE_INTEGER end = size;
  if (mark != tail + got) end.QuadPart = tailStart + (mark - tail);
  if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN)) fail(::GetLastError());
  if (end.QuadPart != size.QuadPart && !::SetEndOfFile(file.get())) fail(::GetLastError());
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(),
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20)), &written,
                     nullptr))
      fail(::GetLastError());
    bytes.remove_prefix(written);
  }
}

struct LockFile {
  UniqueHandle file;
};

void LockFileRelease::operator()(LockFile* lock) const noexcept { delete lock; }

HeldLock holdLockFile(const std::filesystem::path& path) {
  const auto fail = [&](DWORD error) {
    throwWindowsError(error, "Cannot lock file \"" + path.string() + "\"");
  };
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) fail(::GetLastError());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    fail(ERROR_INVALID_PARAMETER);
  OVERLAPPED beyond{};
  beyond.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &beyond)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) fail(error);
    char text[32] = {};
    DWORD got = 0;
    OVERLAPPED start{};
    ::ReadFile(file.get(), text, sizeof text - 1, &got, &start);
    std::string holder(text, got);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r' ||
                               holder.back() == ' ' || holder.back() == '\0'))
      holder.pop_back();
    throw std::runtime_error("Another agent already runs in " + path.parent_path().string() +
                             (holder.empty() ? std::string() : " (process " + holder + ")") +
                             "; it holds " + path.string());
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  DWORD written = 0;
  if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get()) ||
      !::WriteFile(file.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr))
    fail(::GetLastError());
  return HeldLock(new LockFile{std::move(file)});
}

}  // namespace qm::platform
