#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "common/ErrorDetail.h"

namespace qm {

// A file error with the text the agents report: "File not found", "File access denied" or
// "I/O error <n>"; its detail names the file and the system's own words for the error.
class IoError : public DetailedError {
 public:
  explicit IoError(int errorNumber, const std::filesystem::path& file = {});
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// Appends one line (text + CR LF) to an existing agent log file; never creates it. An
// end-of-file mark (Ctrl-Z) within the last 128 bytes is cut off first, with whatever follows it.
// Every call opens and closes the file. Only a regular file is written, never through a symbolic
// link: the agents run as root in a folder that others may be able to write.
void appendAgentLog(const std::filesystem::path& file, std::string_view text);

}  // namespace qm
