/*
 * Keeps a folder of queue files. The constructor creates or opens the folder, refuses anything
 * that is not a plain folder, and deletes temporaries left behind. files lists entries by suffix
 * in name order, read returns a whole file within a size limit, and write fills a ".tmp-" copy,
 * flushes it and renames it over the target. Each method that takes a name checks it first. Names
 * that start with a dot are skipped by files, so a temporary is never listed as a queue entry.
 */
#include "platform/QueueFolder.h"

#include <algorithm>
#include <system_error>

#include "platform/windows/WinError.h"

namespace qm::platform {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";

[[noreturn]] void fail(DWORD error, const std::string& what, const std::filesystem::path& path) {
  throwWindowsError(error, what + " \"" + path.string() + "\"");
}

// A name that stays inside the folder.
void checkName(const std::string& name, const std::filesystem::path& folder) {
  // The length 4 keeps the NUL in the set: built from the literal alone, the view would end at the
  // NUL and hold only three characters.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
    fail(ERROR_INVALID_NAME, "Invalid file name in", folder);
}

bool isReparsePoint(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// The folder gets the access rights it inherits from the agent's folder (which an installation
// limits to administrators and the service's account).
QueueFolder::QueueFolder(std::filesystem::path path) : path_(std::move(path)) {
  // An existing folder is accepted as it is; any other failure to create it is thrown.
  if (!::CreateDirectoryW(path_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    fail(::GetLastError(), "Cannot create folder", path_);
  // A link (junction) put in the folder's place is refused, not followed.
  const DWORD attributes = ::GetFileAttributesW(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail(::GetLastError(), "Cannot open folder", path_);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    fail(ERROR_DIRECTORY, "Cannot open folder", path_);
  // A folder that cannot be listed, or a temporary that cannot be deleted, does not stop the
  // constructor.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
    if (entry.path().filename().string().starts_with(kTemporaryPrefix))
      ::DeleteFileW(entry.path().c_str());
}

QueueFolder::~QueueFolder() = default;

std::vector<QueueFolder::File> QueueFolder::files(std::string_view suffix) const {
  std::vector<File> result;
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = path_ / L"*";
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No matching entry at all is an empty list, not an error.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return result;
    fail(::GetLastError(), "Cannot read folder", path_);
  }
  do {
    const std::string name = utf8Text(found.cFileName);
    // Skipping dotted names also hides the ".tmp-" files that write leaves while it works.
    if (name.starts_with('.') || !name.ends_with(suffix)) continue;
    if (found.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
      continue;
    result.push_back(
        {name, (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  // Names compare as UTF-8 bytes, so "B.q" comes before "a.q".
  std::sort(result.begin(), result.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  return result;
}

std::string QueueFolder::read(const std::string& name, std::size_t maxSize) const {
  checkName(name, path_);
  const auto path = path_ / wideText(name);
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) fail(::GetLastError(), "Cannot open file", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info))
    fail(::GetLastError(), "Cannot read file", path);
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    fail(ERROR_INVALID_PARAMETER, "Not a regular file:", path);
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The limit is checked against the size found when the file was opened, before any byte is read.
  if (size > maxSize) fail(ERROR_FILE_TOO_LARGE, "Cannot read file", path);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                    nullptr))
      fail(::GetLastError(), "Cannot read file", path);
    // A file that shrank while being read ends the loop early. For example, with a size of 10 and
    // only 6 bytes left to read, ReadFile returns 0 on the second call, done stays 6, and the
    // string is cut to 6 bytes.
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

// The rename is written through whatever syncFolder says: NTFS has no separate flush of a
// folder's names.
void QueueFolder::write(const std::string& name, std::string_view bytes, bool /*syncFolder*/) {
  checkName(name, path_);
  const auto path = path_ / wideText(name);
  // The temporary name is derived from the target, so a second write of the same name overwrites
  // the same temporary through CREATE_ALWAYS.
  const auto temporary = path_ / wideText(std::string(kTemporaryPrefix) + name);
  // A link standing at the target is refused rather than replaced.
  if (isReparsePoint(path)) fail(ERROR_INVALID_PARAMETER, "Cannot replace file", path);
  UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail(::GetLastError(), "Cannot create file", path);
  // On any failure the handle is closed before the delete, because DeleteFileW cannot remove a
  // file that is still open without sharing.
  const auto discard = [&](DWORD error, const char* what) {
    file.reset();
    ::DeleteFileW(temporary.c_str());
    fail(error, what, path);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done,
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20)),
                     &written, nullptr))
      discard(::GetLastError(), "Cannot write file");
    done += written;
  }
  // The content is on disk before the rename, so the target shows either its old bytes or all the
  // new ones.
  if (!::FlushFileBuffers(file.get())) discard(::GetLastError(), "Cannot write file");
  file.reset();
  // MOVEFILE_WRITE_THROUGH returns once the rename is on the disk.
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    discard(::GetLastError(), "Cannot replace file");
}

// Each file is flushed on its own: Windows has no flush of a whole file system for a program
// without administrator rights on the volume.
std::vector<std::string> QueueFolder::writeAll(const std::vector<NewFile>& files) {
  std::vector<std::string> errors;
  errors.reserve(files.size());
  for (const NewFile& file : files) {
    try {
      write(file.name, file.bytes, false);
      // An empty string marks success, so errors holds exactly one entry per file, in the same
      // order as files.
      errors.emplace_back();
    } catch (const std::exception& error) {
      errors.emplace_back(error.what());
    }
  }
  return errors;
}

void QueueFolder::remove(const std::string& name) {
  checkName(name, path_);
  const auto path = path_ / wideText(name);
  // Removing a name that is already gone counts as success.
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    fail(::GetLastError(), "Cannot remove file", path);
}

void QueueFolder::rename(const std::string& from, const std::string& to) {
  checkName(from, path_);
  checkName(to, path_);
  const auto source = path_ / wideText(from);
  // An existing file under the new name is replaced.
  if (!::MoveFileExW(source.c_str(), (path_ / wideText(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail(::GetLastError(), "Cannot rename file", source);
}

// NTFS has no separate flush of a folder's names: the renames were written through already.
void QueueFolder::sync() {}

}  // namespace qm::platform
