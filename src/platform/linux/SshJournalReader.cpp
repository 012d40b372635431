#include "platform/linux/SshJournalReader.h"

#include <csignal>
#include <cstdio>
#include <utility>

#include "platform/linux/Spawn.h"

namespace qm::platform {
namespace {

constexpr std::size_t kBackwardBatch = 500;
// The most that one entry (or a whole backward fetch) may take.
constexpr std::size_t kMaxFetch = 256 * 1024 * 1024;

// A time as journalctl reads it: "@" and seconds since the epoch, to the microsecond.
std::string timeArgument(std::uint64_t microseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "@%llu.%06llu",
                static_cast<unsigned long long>(microseconds / 1000000),
                static_cast<unsigned long long>(microseconds % 1000000));
  return text;
}

}  // namespace

SshJournalReader::SshJournalReader(SshSettings settings, std::chrono::milliseconds commandBound,
                                   std::stop_token stop, HostSeen hostSeen,
                                   std::size_t forwardEntries, std::size_t forwardBytes)
    : settings_(std::move(settings)),
      commandBound_(commandBound),
      stop_(std::move(stop)),
      hostSeen_(std::move(hostSeen)),
      forwardEntries_(forwardEntries),
      forwardBytes_(forwardBytes) {}

std::string SshJournalReader::run(const std::vector<std::string>& remoteCommand, const char* what) {
  std::string output;
  bool tooMuch = false;
  stream(remoteCommand, what, [&](std::string_view chunk) {
    output.append(chunk);
    tooMuch = output.size() > kMaxFetch;
    return !tooMuch;
  });
  if (tooMuch)
    throw JournalError("The journal of \"" + computer_ + "\" gave more than can be read at once");
  return output;
}

void SshJournalReader::stream(const std::vector<std::string>& remoteCommand, const char* what,
                              const std::function<bool(std::string_view)>& onOutput) {
  std::vector<std::string> argv;
  try {
    argv = sshCommand(settings_, computer_, remoteCommand);
  } catch (const RemoteAddressError& error) {
    throw JournalError(error.what());
  }
  if (hostSeen_) hostSeen_(computer_);
  const StreamResult result = spawnAndStream(argv, commandBound_, onOutput, stop_);
  // A stop, or the service manager ending the agent's processes (ssh gets its SIGTERM too).
  if (stop_.stop_requested() || result.signal == SIGTERM)
    throw JournalStopped("The read of the journal of \"" + computer_ + "\" was stopped");
  // Ended here: as much as was wanted has come.
  if (result.ended) return;
  if (!result.exitCode)
    throw JournalError("No answer from \"" + computer_ + "\" in time (" + what + ")");
  // ssh itself fails with 255; anything else is the remote command's own exit code.
  if (*result.exitCode == 255) throw JournalError(sshFailureText(computer_, result.errorOutput));
  if (*result.exitCode != 0) {
    std::string reason = result.errorOutput.substr(0, result.errorOutput.find('\n'));
    for (char& c : reason)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (reason.empty()) reason = "exit code " + std::to_string(*result.exitCode);
    throw JournalError("Cannot " + std::string(what) + " of \"" + computer_ + "\": " + reason);
  }
}

void SshJournalReader::open(const std::string& computer) {
  close();
  computer_ = computer;
  try {
    remoteHost(computer);
  } catch (const RemoteAddressError& error) {
    throw JournalError(error.what());
  }
  // Reaches the computer once (and opens the shared connection), so that a computer that cannot
  // be read fails here, as a local journal that cannot be opened does.
  run({"journalctl", "--quiet", "--no-pager", "--lines=0"}, "read the journal");
  open_ = true;
  select({}, {});
}

void SshJournalReader::close() noexcept {
  open_ = false;
  ahead_.clear();
  accounts_.clear();
  cursor_.reset();
  since_.reset();
  atTail_ = false;
  exhausted_ = false;
}

void SshJournalReader::select(const std::vector<std::string>& matches,
                              const std::vector<std::string>& fields) {
  matches_ = matches;
  fields_ = fields;
  cursor_.reset();
  since_.reset();
  atTail_ = false;
  ahead_.clear();
  exhausted_ = false;
}

void SshJournalReader::seekRealtime(std::uint64_t microseconds) {
  cursor_.reset();
  since_ = microseconds;
  atTail_ = false;
  ahead_.clear();
  exhausted_ = false;
}

void SshJournalReader::seekTail() {
  cursor_.reset();
  since_.reset();
  atTail_ = true;
  ahead_.clear();
  exhausted_ = false;
}

std::vector<std::string> SshJournalReader::journalctlArguments(const Fetch& fetch) const {
  std::vector<std::string> args = {"--output=export", "--quiet", "--no-pager"};
  if (!fields_.empty()) {
    std::string list = "--output-fields=";
    for (std::size_t i = 0; i < fields_.size(); ++i) list += (i ? "," : "") + fields_[i];
    args.push_back(list);
  }
  if (fetch.atCursor) {
    args.push_back("--cursor=" + *fetch.atCursor);
  } else if (fetch.afterCursor) {
    args.push_back("--after-cursor=" + *fetch.afterCursor);
  } else if (fetch.since) {
    args.push_back("--since=" + timeArgument(*fetch.since));
  } else if (fetch.until) {
    args.push_back("--until=" + timeArgument(*fetch.until));
  }
  if (fetch.backward) {
    args.push_back("--reverse");
    args.push_back("--lines=" + std::to_string(fetch.batch));
  }
  // Matches of one field are alternatives for journalctl anyway; "+" makes every match one.
  for (std::size_t i = 0; i < matches_.size(); ++i) {
    if (i) args.push_back("+");
    args.push_back(matches_[i]);
  }
  return args;
}

void SshJournalReader::fill(bool backward) {
  if (!open_) throw JournalError("The journal is not open");
  if (aheadBackward_ != backward) {
    ahead_.clear();
    exhausted_ = false;
    aheadBackward_ = backward;
  }
  if (!ahead_.empty() || exhausted_) return;
  Fetch fetch;
  fetch.backward = backward;
  fetch.afterCursor = cursor_;
  if (backward) {
    // From the tail, before the entry last returned, or before a time (--until includes the
    // time itself, hence one microsecond less).
    if (!cursor_ && since_) {
      if (*since_ == 0) {
        exhausted_ = true;
        return;
      }
      fetch.until = *since_ - 1;
    }
    fetch.batch = kBackwardBatch;
  } else {
    if (!cursor_ && atTail_) {
      exhausted_ = true;
      return;
    }
    fetch.since = since_;
  }
  Fetched fetched = this->fetch(fetch);
  // A forward fetch brings at most a batch, a backward one kBackwardBatch entries.
  exhausted_ = backward ? fetched.entries.size() < kBackwardBatch : fetched.complete;
  for (auto& entry : fetched.entries) ahead_.push_back(std::move(entry));
}

SshJournalReader::Fetched SshJournalReader::fetch(const Fetch& fetch) {
  std::vector<std::string> command = {"journalctl"};
  const auto args = journalctlArguments(fetch);
  command.insert(command.end(), args.begin(), args.end());
  // Entries are parsed as the stream arrives; a forward fetch ends the command once it has a
  // batch, so that a backlog of any size costs one batch of memory at a time.
  Fetched fetched;
  std::string buffer;
  std::size_t tried = 0;  // the buffer's size at the last parse that found no whole entry
  std::size_t bytes = 0;
  std::optional<std::string> failure;
  stream(command, "read the journal", [&](std::string_view chunk) {
    buffer.append(chunk);
    // An entry still arriving is parsed again only once the buffer has grown by half, so that a
    // large entry is not parsed over and over.
    if (tried > 0 && buffer.size() < tried + tried / 2) return true;
    try {
      ExportParse parsed = parseJournalExport(buffer);
      tried = parsed.consumed == 0 ? buffer.size() : 0;
      bytes += parsed.consumed;
      buffer.erase(0, parsed.consumed);
      for (auto& entry : parsed.entries) fetched.entries.push_back(std::move(entry));
    } catch (const JournalError& error) {
      failure = error.what();
      return false;
    }
    if (buffer.size() > kMaxFetch) {
      failure = "The journal of \"" + computer_ + "\" gave more than can be read at once";
      return false;
    }
    if (!fetch.backward && (fetched.entries.size() >= forwardEntries_ || bytes >= forwardBytes_)) {
      // What came beyond the batch is asked for again with the next one.
      if (fetched.entries.size() > forwardEntries_) fetched.entries.resize(forwardEntries_);
      fetched.complete = false;
      return false;
    }
    return true;
  });
  if (failure) throw JournalError(*failure);
  if (fetched.complete && !buffer.empty()) {
    ExportParse parsed = parseJournalExport(buffer);
    if (parsed.consumed != buffer.size())
      throw JournalError("Malformed journal export: it ends inside an entry");
    for (auto& entry : parsed.entries) fetched.entries.push_back(std::move(entry));
  }
  return fetched;
}

std::string SshJournalReader::cursor() { return cursor_.value_or(std::string()); }

bool SshJournalReader::seekAfterCursor(const std::string& cursor) {
  if (!open_) throw JournalError("The journal is not open");
  seekTail();
  atTail_ = false;
  // From the entry itself on: it comes first when it is still there (journalctl goes to the
  // nearest place for a cursor whose entry is gone).
  Fetch fetch;
  fetch.atCursor = cursor;
  Fetched fetched = this->fetch(fetch);
  auto& entries = fetched.entries;
  if (entries.empty() || entries.front().cursor != cursor) return false;
  cursor_ = cursor;
  aheadBackward_ = false;
  exhausted_ = fetched.complete;
  for (std::size_t i = 1; i < entries.size(); ++i) ahead_.push_back(std::move(entries[i]));
  return true;
}

std::optional<JournalEntry> SshJournalReader::next() {
  fill(false);
  if (ahead_.empty()) return std::nullopt;
  ExportedEntry entry = std::move(ahead_.front());
  ahead_.pop_front();
  cursor_ = entry.cursor;
  atTail_ = false;
  return std::move(entry.entry);
}

std::optional<JournalEntry> SshJournalReader::previous() {
  fill(true);
  if (ahead_.empty()) return std::nullopt;
  ExportedEntry entry = std::move(ahead_.front());
  ahead_.pop_front();
  cursor_ = entry.cursor;
  atTail_ = false;
  return std::move(entry.entry);
}

std::optional<std::string> SshJournalReader::accountName(std::uint32_t uid) {
  if (const auto known = accounts_.find(uid); known != accounts_.end()) return known->second;
  std::optional<std::string> name;
  try {
    const std::string line = run({"getent", "passwd", std::to_string(uid)}, "look up an account");
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) name = line.substr(0, colon);
  } catch (const JournalError&) {
    // getent ends with 2 when no account has the id; the caller then shows the number.
  }
  accounts_.emplace(uid, name);
  return name;
}

}  // namespace qm::platform
