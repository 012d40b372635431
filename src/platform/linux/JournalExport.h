#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JournalReader.h"

// The journal's export format, as `journalctl -o export` writes it: entries separated by an empty
// line; each field either "NAME=value" on one line, or "NAME", a newline, the value's length as a
// 64-bit little-endian number, the value's bytes and a newline (for values holding line breaks or
// other bytes that a text line cannot carry).

namespace qm::platform {

struct ExportedEntry {
  std::string cursor;  // __CURSOR
  JournalEntry entry;  // __REALTIME_TIMESTAMP and every field that is not an address field ("__")
};

// The complete entries at the start of `text`, and how many bytes they took (an entry still being
// written, at the end, is left for the next call). Throws JournalError for text that is not in the
// export format.
struct ExportParse {
  std::vector<ExportedEntry> entries;
  std::size_t consumed = 0;
};
ExportParse parseJournalExport(std::string_view text);

}  // namespace qm::platform
