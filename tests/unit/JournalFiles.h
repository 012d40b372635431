#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/JournalReader.h"

// Real journal files for tests of the sd-journal reader: entries are written as a journal export
// stream and turned into a journal file by systemd-journal-remote.
namespace journal_files {

inline constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

inline bool available() { return access(kJournalRemote, X_OK) == 0; }

// Every field in the binary form of the export format, so that any byte may appear in a value.
inline void appendExport(std::string& out, const qm::platform::JournalEntry& entry,
                         std::uint64_t monotonic) {
  out += "__REALTIME_TIMESTAMP=" + std::to_string(entry.realtimeMicroseconds) + "\n";
  out += "__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic) + "\n";
  out += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
  for (const auto& [name, value] : entry.fields) {
    out += name + "\n";
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
    out += value + "\n";
  }
  out += "\n";
}

// Writes `entries` into `directory`/test.journal; returns false when the tool failed.
inline bool write(const std::filesystem::path& directory,
                  const std::vector<qm::platform::JournalEntry>& entries) {
  std::string stream;
  std::uint64_t monotonic = 1;
  for (const auto& entry : entries) appendExport(stream, entry, monotonic++);
  const auto exportFile = directory / "entries.export";
  std::ofstream(exportFile, std::ios::binary) << stream;
  const std::string command = std::string(kJournalRemote) + " --output='" +
                              (directory / "test.journal").string() + "' '" + exportFile.string() +
                              "' >/dev/null 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove(exportFile);
  return ok;
}

}  // namespace journal_files
