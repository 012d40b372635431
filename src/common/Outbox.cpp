#include "common/Outbox.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/Mail.h"

namespace qm {

using platform::LogEntryType;
using platform::MailError;
using platform::MailServer;
using platform::PreparedMail;

namespace {

constexpr std::string_view kFileHeader = "qm-outbox 1\n";
constexpr std::string_view kSuffix = ".mail";
// A queue file is small; anything much larger is not one of ours.
constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

// Fields are "<key> <length>\n<bytes>\n", so that any byte may stand in a value.
void put(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" ").append(std::to_string(value.size())).append("\n");
  out.append(value).append("\n");
}

class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // The next field; its key goes to `key`.
  std::string_view next(std::string_view& key) {
    const auto blank = rest_.find(' ');
    const auto lineEnd = rest_.find('\n');
    if (blank == std::string_view::npos || lineEnd == std::string_view::npos || blank > lineEnd)
      throw std::runtime_error("damaged field");
    key = rest_.substr(0, blank);
    const std::string_view digits = rest_.substr(blank + 1, lineEnd - blank - 1);
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      throw std::runtime_error("damaged field length");
    const std::size_t length = std::stoull(std::string(digits));
    rest_.remove_prefix(lineEnd + 1);
    if (rest_.size() < length + 1 || rest_[length] != '\n')
      throw std::runtime_error("cut-off field");
    const std::string_view value = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    return value;
  }

 private:
  std::string_view rest_;
};

std::int64_t number(std::string_view text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::runtime_error("damaged number");
  return std::stoll(std::string(text));
}

std::string sequenceName(std::uint64_t sequence) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string(name).append(kSuffix);
}

std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), sequence);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return sequence;
}

// Text for one line of a system-log entry: control characters become blanks.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::string utcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

std::string attemptsText(int attempts) {
  return std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

std::int64_t secondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Keeps the transport's connection open for the deliveries of one round, and closes it after.
struct KeptConnection {
  platform::MailTransport& transport;
  explicit KeptConnection(platform::MailTransport& t) : transport(t) {
    transport.keepConnection(true);
  }
  ~KeptConnection() { transport.keepConnection(false); }
};

}  // namespace

std::string encodeQueuedMail(const QueuedMail& queued) {
  std::string out(kFileHeader);
  put(out, "created", std::to_string(queued.created));
  put(out, "attempts", std::to_string(queued.attempts));
  put(out, "reported", queued.reported ? "1" : "0");
  put(out, "error", queued.lastError);
  const PreparedMail& mail = queued.mail;
  put(out, "envelope-from", mail.envelopeFrom);
  for (const auto& recipient : mail.envelopeRecipients) put(out, "envelope-to", recipient);
  put(out, "from-address", mail.message.fromAddress);
  put(out, "from-name", mail.message.fromName);
  for (const auto& recipient : mail.message.recipients) put(out, "recipient", recipient);
  put(out, "subject", mail.message.subject);
  put(out, "body", mail.message.body);
  put(out, "text", mail.text);
  put(out, "end", "");
  return out;
}

QueuedMail decodeQueuedMail(std::string_view bytes) {
  if (!bytes.starts_with(kFileHeader)) throw std::runtime_error("not an outbox file");
  FieldReader reader(bytes.substr(kFileHeader.size()));
  QueuedMail queued;
  bool ended = false;
  bool textSeen = false;
  while (!reader.done()) {
    if (ended) throw std::runtime_error("data after the end");
    std::string_view key;
    const std::string_view value = reader.next(key);
    PreparedMail& mail = queued.mail;
    if (key == "created") {
      queued.created = number(value);
    } else if (key == "attempts") {
      queued.attempts = static_cast<int>(std::min<std::int64_t>(number(value), 1 << 30));
    } else if (key == "reported") {
      queued.reported = value == "1";
    } else if (key == "error") {
      queued.lastError = value;
    } else if (key == "envelope-from") {
      mail.envelopeFrom = value;
    } else if (key == "envelope-to") {
      mail.envelopeRecipients.emplace_back(value);
    } else if (key == "from-address") {
      mail.message.fromAddress = value;
    } else if (key == "from-name") {
      mail.message.fromName = value;
    } else if (key == "recipient") {
      mail.message.recipients.emplace_back(value);
    } else if (key == "subject") {
      mail.message.subject = value;
    } else if (key == "body") {
      mail.message.body = value;
    } else if (key == "text") {
      mail.text = value;
      textSeen = true;
    } else if (key == "end") {
      ended = true;
    }
    // Other keys are of a later version and are skipped.
  }
  if (!ended || !textSeen) throw std::runtime_error("incomplete outbox file");
  return queued;
}

Outbox::Outbox(Parts parts) : parts_(std::move(parts)) {}

Outbox::~Outbox() = default;

void Outbox::reportStoreProblem(const std::exception& e) {
  if (storeProblemReported_) return;
  storeProblemReported_ = true;
  parts_.systemLog.write(parts_.source, LogEntryType::Error,
                         "Could not keep undelivered mail in the outbox \"" +
                             parts_.folder.string() + "\": " + e.what());
}

bool Outbox::load(bool create) {
  if (loaded_) return true;
  if (!create) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(parts_.folder, error)))
      return false;
  }
  try {
    folder_ = std::make_unique<platform::QueueFolder>(parts_.folder);
    for (const auto& file : folder_->files(kSuffix)) {
      const auto sequence = sequenceOf(file.name);
      if (!sequence) continue;
      nextSequence_ = std::max(nextSequence_, *sequence + 1);
      try {
        items_.push_back(
            {file.name, file.size, decodeQueuedMail(folder_->read(file.name, kMaxFileSize))});
        bytes_ += file.size;
      } catch (const std::exception& e) {
        // Never tried again, never lost from sight: it stays beside the queue under another name.
        const std::string aside = file.name + ".bad";
        try {
          folder_->rename(file.name, aside);
        } catch (const std::exception&) {
        }
        parts_.systemLog.write(parts_.source, LogEntryType::Error,
                               "Outbox file \"" + (parts_.folder / file.name).string() +
                                   "\" could not be read and was set aside as \"" + aside +
                                   "\": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    folder_.reset();
    items_.clear();
    bytes_ = 0;
    reportStoreProblem(e);
    return false;
  }
  loaded_ = true;
  return true;
}

bool Outbox::empty() { return size() == 0; }

std::size_t Outbox::size() {
  load(false);
  return items_.size();
}

std::string Outbox::describe(const QueuedMail& queued, bool withTime) const {
  std::string recipients;
  for (const auto& recipient : queued.mail.envelopeRecipients)
    recipients += (recipients.empty() ? "" : ", ") + recipient;
  std::string text =
      "Mail \"" + oneLine(queued.mail.message.subject) + "\" to " + oneLine(recipients);
  if (withTime) text += " (queued " + utcText(queued.created) + ")";
  return text;
}

void Outbox::forget(const Item& item) {
  try {
    folder_->remove(item.name);
  } catch (const std::exception& e) {
    reportStoreProblem(e);
  }
  bytes_ -= std::min(bytes_, item.size);
}

void Outbox::rewrite(Item& item) {
  const std::string bytes = encodeQueuedMail(item.queued);
  try {
    folder_->write(item.name, bytes);
    bytes_ = bytes_ - std::min(bytes_, item.size) + bytes.size();
    item.size = bytes.size();
  } catch (const std::exception& e) {
    reportStoreProblem(e);
  }
}

void Outbox::dropAged(std::chrono::system_clock::time_point now) {
  const std::int64_t limit = secondsOf(now) - parts_.limits.maxAge.count();
  bool dropped = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->queued.created >= limit) {
      ++it;
      continue;
    }
    std::string text = describe(it->queued, true) + " dropped: not delivered within " +
                       std::to_string(parts_.limits.maxAge.count() / 3600) + " hours, " +
                       attemptsText(it->queued.attempts);
    if (!it->queued.lastError.empty()) text += "; last error: " + oneLine(it->queued.lastError);
    parts_.systemLog.write(parts_.source, LogEntryType::Error, text);
    forget(*it);
    it = items_.erase(it);
    dropped = true;
  }
  if (!dropped) return;
  try {
    folder_->sync();
  } catch (const std::exception&) {
  }
}

void Outbox::flush(const MailServer& server) {
  blockedBy_.reset();
  if (!load(false) || items_.empty()) return;
  dropAged(parts_.now());
  deliverItems(server, nullptr);
}

void Outbox::send(const MailServer& server, const platform::MailMessage& message) {
  const auto now = parts_.now();
  // A message that cannot be composed fails here for good, as it always did.
  PreparedMail mail = prepareMail(message, now);
  if (!load(true)) {
    // Without a usable folder the alert is tried once, as without an outbox.
    parts_.transport.deliver(server, mail);
    return;
  }
  dropAged(now);
  QueuedMail queued{secondsOf(now), 0, blockedBy_.has_value(), {}, std::move(mail)};
  if (blockedBy_) queued.lastError = *blockedBy_;
  std::string bytes = encodeQueuedMail(queued);
  if (items_.size() >= parts_.limits.maxMails || bytes_ + bytes.size() > parts_.limits.maxBytes) {
    parts_.systemLog.write(parts_.source, LogEntryType::Error,
                           describe(queued, false) + " dropped: the outbox is full (" +
                               std::to_string(items_.size()) + " mails, " + std::to_string(bytes_) +
                               " bytes; the limits are " + std::to_string(parts_.limits.maxMails) +
                               " mails and " + std::to_string(parts_.limits.maxBytes) + " bytes)");
    return;
  }
  Item item{sequenceName(nextSequence_), bytes.size(), std::move(queued)};
  try {
    folder_->write(item.name, bytes);
  } catch (const std::exception& e) {
    reportStoreProblem(e);
    if (blockedBy_) throw MailError(*blockedBy_, true);
    parts_.transport.deliver(server, item.queued.mail);
    return;
  }
  ++nextSequence_;
  bytes_ += item.size;
  const std::string name = item.name;
  items_.push_back(std::move(item));
  // The older mails go first; behind a failure that may pass, this one waits too.
  if (blockedBy_) throw MailError(*blockedBy_, true);
  deliverItems(server, &name);
}

void Outbox::deliverItems(const MailServer& server, const std::string* current) {
  const KeptConnection kept(parts_.transport);
  // Removals of delivered mails reach the disk together at the end of the round: after a power
  // loss, at worst the mails of this round go out once more.
  struct SyncAtEnd {
    platform::QueueFolder& folder;
    bool stopping = false;
    ~SyncAtEnd() {
      if (stopping) return;
      try {
        folder.sync();
      } catch (const std::exception&) {
      }
    }
  } syncAtEnd{*folder_};
  while (!items_.empty()) {
    Item& item = items_.front();
    const bool isCurrent = current && item.name == *current;
    std::optional<MailError> failure;
    try {
      parts_.transport.deliver(server, item.queued.mail);
    } catch (const platform::MailAbandoned& e) {
      // The program is stopping: the mail stays as it was kept before the attempt. Recording the
      // attempt (file and folder synced to disk) could take seconds on a busy disk, and the stop
      // waits for it.
      syncAtEnd.stopping = true;
      blockedBy_ = e.what();
      if (current) throw;
      return;
    } catch (const MailError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = MailError(e.what(), true);
    }
    ++item.queued.attempts;
    if (failure && failure->mayPass()) {
      blockedBy_ = failure->what();
      item.queued.lastError = failure->what();
      // The caller reports the current mail's failure; an older one's was reported before.
      item.queued.reported = true;
      rewrite(item);
      if (current) throw MailError(failure->what(), true);
      return;
    }
    const Item done = std::move(item);
    items_.pop_front();
    forget(done);
    if (isCurrent) {
      if (failure) throw *failure;
      return;
    }
    if (failure) {
      parts_.systemLog.write(parts_.source, LogEntryType::Error,
                             describe(done.queued, true) + " not delivered after " +
                                 attemptsText(done.queued.attempts) + ": " +
                                 oneLine(failure->what()));
    } else {
      parts_.systemLog.write(
          parts_.source, LogEntryType::Information,
          describe(done.queued, true) + " delivered after " + attemptsText(done.queued.attempts));
    }
  }
}

}  // namespace qm
