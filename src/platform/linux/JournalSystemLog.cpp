#include "platform/linux/JournalSystemLog.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qm::platform {

void JournalSystemLog::write(std::string_view source, LogEntryType type,
                             std::string_view text) noexcept {
  const bool error = type == LogEntryType::Error;
  const bool warning = type == LogEntryType::Warning;
  try {
    // sd_journal_sendv keeps the message binary-safe: line breaks and '%' pass unchanged.
    std::string message = "MESSAGE=" + std::string(text);
    std::string identifier = "SYSLOG_IDENTIFIER=" + std::string(source);
    std::string priority = error ? "PRIORITY=3" : warning ? "PRIORITY=4" : "PRIORITY=6";
    iovec fields[] = {{message.data(), message.size()},
                      {identifier.data(), identifier.size()},
                      {priority.data(), priority.size()}};
    // sd_journal_sendv reports success when no journald listens at all; look for its socket.
    if (access("/run/systemd/journal/socket", W_OK) == 0 && sd_journal_sendv(fields, 3) >= 0)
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
