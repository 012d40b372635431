#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// A folder of small files, each of which appears whole or not at all, for an agent's outbox.
// Files are created with mode 0600 and the folder with 0700, whatever the umask; no operation
// follows a symbolic link, inside the folder or at its own place. Errors are std::system_error
// whose text names the file and the system's reason.
class QueueFolder {
 public:
  struct File {
    std::string name;
    std::uint64_t size = 0;
  };

  // Opens the folder at `path`, creating it when it is missing. Temporary files left by a write
  // that never finished (a crash) are removed.
  explicit QueueFolder(std::filesystem::path path);
  ~QueueFolder();
  QueueFolder(const QueueFolder&) = delete;
  QueueFolder& operator=(const QueueFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The regular files whose names end in `suffix`, sorted by name.
  std::vector<File> files(std::string_view suffix) const;

  // The whole file; refused when it is larger than `maxSize` or not a regular file.
  std::string read(const std::string& name, std::size_t maxSize) const;

  // Writes the file as one step: a temporary file beside it, flushed to the disk, renamed over it,
  // and the folder flushed, so that after a crash the file is either the old or the new one.
  // Without syncFolder the folder is left to a later sync, so that many writes cost one flush of
  // the folder (until then, after a crash, the file may be missing, never partly written).
  void write(const std::string& name, std::string_view bytes, bool syncFolder = true);

  // Writes many files, each as one step as write does, with one flush of the file system for all
  // their contents where write flushes each file; the folder is left to a later sync. For each
  // file, in order, the error that kept it from being written (empty when it was written).
  struct NewFile {
    std::string name;
    std::string_view bytes;
  };
  std::vector<std::string> writeAll(const std::vector<NewFile>& files);

  // Removes the file; a missing file is no error. The removal reaches the disk with the next
  // write, rename or sync, so that many removals cost one flush of the folder.
  void remove(const std::string& name);

  // Flushes the folder (its list of names) to the disk.
  void sync();

  // Renames a file within the folder.
  void rename(const std::string& from, const std::string& to);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace qm::platform
