#include "platform/linux/JournalSystemLog.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qm::platform {
namespace {

// A name the journal takes for a field of our own: upper-case letters, digits and "_", not
// starting with "_" (those are the journal's trusted fields) nor with a digit, at most 64.
bool isFieldName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '_' ||
      (name.front() >= '0' && name.front() <= '9'))
    return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The journal's own fields of an entry, which the caller's may not replace.
bool isReserved(std::string_view name) {
  return name == "MESSAGE" || name == "PRIORITY" || name == "SYSLOG_IDENTIFIER";
}

}  // namespace

void JournalSystemLog::write(std::string_view source, LogEntryType type,
                             std::string_view text) noexcept {
  write(source, type, text, {});
}

void JournalSystemLog::write(std::string_view source, LogEntryType type, std::string_view text,
                             const std::vector<LogField>& fields) noexcept {
  const bool error = type == LogEntryType::Error;
  const bool warning = type == LogEntryType::Warning;
  try {
    // sd_journal_sendv keeps every field binary-safe: line breaks, '%' and NUL pass unchanged.
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 3);
    lines.push_back("MESSAGE=" + std::string(text));
    lines.push_back("SYSLOG_IDENTIFIER=" + std::string(source));
    lines.push_back(error ? "PRIORITY=3" : warning ? "PRIORITY=4" : "PRIORITY=6");
    for (const auto& field : fields)
      if (isFieldName(field.name) && !isReserved(field.name))
        lines.push_back(field.name + "=" + field.value);
    std::vector<iovec> vectors;
    vectors.reserve(lines.size());
    for (auto& line : lines) vectors.push_back({line.data(), line.size()});
    // sd_journal_sendv reports success when no journald listens at all; look for its socket.
    if (access("/run/systemd/journal/socket", W_OK) == 0 &&
        sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0)
      return;
  } catch (...) {
    // Out of memory: fall through to the plain line.
  }
  std::fprintf(stderr, "%.*s[%s]: %.*s\n", static_cast<int>(source.size()), source.data(),
               error     ? "error"
               : warning ? "warning"
                         : "info",
               static_cast<int>(text.size()), text.data());
}

}  // namespace qm::platform
