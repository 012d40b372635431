/*
 * Keeps alert mails that could not yet be delivered as one file each in a queue folder, and
 * delivers them front first. Each mail is stored as a header line followed by length-prefixed
 * fields, under a name built from a zero-padded sequence number. Outbox reads the folder lazily on
 * first use, then keeps items_, bytes_ and nextSequence_ in step with every file it writes,
 * rewrites or removes. send keeps the new message and then works through the queue; flush works
 * through it without a new message. A failure that may pass ends the round and is kept in
 * blockedBy_, so later sends wait behind it; mails past the age limit are dropped after at least
 * one attempt, and each outcome goes to the system log.
 */
#include "common/Outbox.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/AlertHistory.h"
#include "common/Mail.h"

namespace qm {

using history::attemptsText;
using history::describe;
using history::oneLine;
using platform::LogEntryType;
using platform::MailError;
using platform::MailServer;
using platform::PreparedMail;

namespace {

// decodeQueuedMail rejects any bytes that do not start with exactly this line.
constexpr std::string_view kFileHeader = "qm-outbox 1\n";
// sequenceOf also accepts this suffix followed by a set-aside ending such as ".2.bad".
constexpr std::string_view kSuffix = ".mail";
constexpr std::string_view kAsideSuffix = ".bad";
// A queue file is small; anything much larger is not one of ours.
constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

// Fields are "<key> <length>\n<bytes>\n", so that any byte may stand in a value.
void put(std::string& out, std::string_view key, std::string_view value) {
  // Example: key "subject" with value "Disk full" appends "subject 9\nDisk full\n". The length
  // tells the reader how many bytes to take, so a value may hold blanks and line breaks.
  out.append(key).append(" ").append(std::to_string(value.size())).append("\n");
  out.append(value).append("\n");
}

// Walks the fields written by put. The values it returns are views into the bytes it was given;
// decodeQueuedMail copies them into strings before those bytes go away.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // The next field; its key goes to `key`.
  std::string_view next(std::string_view& key) {
    // The key ends at the first blank, and that blank must come before the first line break.
    const auto blank = rest_.find(' ');
    const auto lineEnd = rest_.find('\n');
    if (blank == std::string_view::npos || lineEnd == std::string_view::npos || blank > lineEnd)
      throw std::runtime_error("damaged field");
    key = rest_.substr(0, blank);
    const std::string_view digits = rest_.substr(blank + 1, lineEnd - blank - 1);
    // Twelve digits at most, so stoull cannot overflow and length + 1 below cannot wrap.
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      throw std::runtime_error("damaged field length");
    const std::size_t length = std::stoull(std::string(digits));
    rest_.remove_prefix(lineEnd + 1);
    // The value must be followed by its own line break. Example: "body 3\nabc\n" yields "abc" and
    // consumes all eleven bytes.
    if (rest_.size() < length + 1 || rest_[length] != '\n')
      throw std::runtime_error("cut-off field");
    const std::string_view value = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    return value;
  }

 private:
  std::string_view rest_;
};

// Eighteen digits at most always fit in int64, so stoll never throws here. Signs are refused, so a
// negative value never decodes.
std::int64_t number(std::string_view text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::runtime_error("damaged number");
  return std::stoll(std::string(text));
}

std::string sequenceName(std::uint64_t sequence) {
  char name[32];
  // Padded to twenty digits, the width of the largest uint64. Example: 7 gives
  // "00000000000000000007.mail". Equal widths make the names compare in the same order as their
  // numbers.
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string(name).append(kSuffix);
}

// The sequence number of "<number>.mail", and of such a file set aside ("<number>.mail.bad",
// "<number>.mail.2.bad").
std::optional<std::uint64_t> sequenceOf(std::string_view name) {
  // The split is at the first dot. Example: "12.mail.2.bad" gives the number "12" and the rest
  // ".mail.2.bad".
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(dot);
  if (rest != kSuffix && !(rest.starts_with(kSuffix) && rest.ends_with(kAsideSuffix)))
    return std::nullopt;
  name = name.substr(0, dot);
  std::uint64_t sequence = 0;
  // from_chars rejects signs and overflow. The whole part before the dot must be digits, so
  // "12a.mail" yields nothing.
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), sequence);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return sequence;
}

// Whole seconds since the system clock's epoch, truncated.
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

// Fields go out in a fixed order, with one field per list member. The empty "end" field lets
// decoding tell a whole file from a cut-off one.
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
  if (!queued.bootId.empty()) put(out, "boot-id", queued.bootId);
  // Written when there is a boot id or a non-zero millisecond count.
  if (!queued.bootId.empty() || queued.bootMilliseconds != 0)
    put(out, "boot-ms", std::to_string(queued.bootMilliseconds));
  // Decoding splits at the first "=".
  for (const auto& field : queued.fields) put(out, "field", field.name + "=" + field.value);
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
    // The "end" field must come last. Anything after it marks the file as damaged.
    if (ended) throw std::runtime_error("data after the end");
    std::string_view key;
    const std::string_view value = reader.next(key);
    PreparedMail& mail = queued.mail;
    if (key == "created") {
      queued.created = number(value);
    } else if (key == "attempts") {
      // Clamped to 2^30, so the cast to int stays in range.
      queued.attempts = static_cast<int>(std::min<std::int64_t>(number(value), 1 << 30));
    } else if (key == "reported") {
      // Any value other than "1" reads as not reported.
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
    } else if (key == "boot-id") {
      queued.bootId = value;
    } else if (key == "boot-ms") {
      queued.bootMilliseconds = number(value);
    } else if (key == "field") {
      const auto equals = value.find('=');
      if (equals == std::string_view::npos) throw std::runtime_error("damaged field");
      queued.fields.push_back(
          {std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))});
    } else if (key == "end") {
      ended = true;
    }
    // Other keys are of a later version and are skipped.
  }
  // Only "end" and "text" are required. Missing fields keep the defaults of QueuedMail.
  if (!ended || !textSeen) throw std::runtime_error("incomplete outbox file");
  return queued;
}

Outbox::Outbox(Parts parts) : parts_(std::move(parts)) {}

Outbox::~Outbox() = default;

// Only the first store problem is logged. The flag is cleared again after any successful write in
// keepOne or keep.
void Outbox::reportStoreProblem(const std::exception& e) {
  if (storeProblemReported_) return;
  storeProblemReported_ = true;
  parts_.systemLog.write(parts_.source, LogEntryType::Error,
                         "Could not keep undelivered mail in the outbox \"" +
                             parts_.folder.string() + "\": " + e.what());
}

// Example: "…07.mail" becomes "…07.mail.bad"; if that name is taken, "…07.mail.2.bad", then
// ".3.bad". symlink_status makes a dangling link count as taken.
std::string Outbox::setAsideName(const std::string& name) {
  std::string aside = name + std::string(kAsideSuffix);
  // The sequence numbers of files set aside are never given again, so a name is only taken when
  // someone put a file there; then the next free one.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(parts_.folder / aside));
       ++n)
    aside = name + "." + std::to_string(n) + std::string(kAsideSuffix);
  return aside;
}

// Reads the folder once per Outbox. A failed attempt leaves nothing loaded, so the next call tries
// again. Only keep and send pass create; the others return false for a missing folder.
bool Outbox::load(bool create) {
  if (loaded_) return true;
  if (!create) {
    std::error_code error;
    // The error_code form makes an unreadable path count as missing instead of throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(parts_.folder, error)))
      return false;
  }
  try {
    folder_ = std::make_unique<platform::QueueFolder>(parts_.folder);
    for (const auto& file : folder_->files("")) {
      const auto sequence = sequenceOf(file.name);
      if (!sequence) continue;
      // Set-aside files count too: their numbers are never given again.
      nextSequence_ = std::max(nextSequence_, *sequence + 1);
      // Only plain ".mail" files join the queue.
      if (!file.name.ends_with(kSuffix)) continue;
      try {
        items_.push_back(
            {file.name, file.size, decodeQueuedMail(folder_->read(file.name, kMaxFileSize))});
        bytes_ += file.size;
      } catch (const std::exception& e) {
        // Never tried again, never lost from sight: it stays beside the queue under another name.
        const std::string aside = setAsideName(file.name);
        // A failed rename is ignored; the log entry is written either way.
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
    // Loading is undone as a whole. loadProblem_ is what keep reports for each mail.
    folder_.reset();
    items_.clear();
    bytes_ = 0;
    loadProblem_ = e.what();
    reportStoreProblem(e);
    return false;
  }
  loaded_ = true;
  return true;
}

bool Outbox::empty() { return size() == 0; }

// Never creates the folder. If loading fails, items_ stays empty and the result is 0.
std::size_t Outbox::size() {
  load(false);
  return items_.size();
}

// Within the same boot, the age comes from milliseconds since boot, which wall-clock changes do
// not move. Otherwise it comes from the wall clock. Example: kept at 5000 ms and now 65000 ms
// gives 60 s. A negative age becomes zero.
std::chrono::seconds Outbox::ageOf(const QueuedMail& queued) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const platform::BootInstant boot = parts_.boot();
  seconds age;
  if (!queued.bootId.empty() && queued.bootId == boot.bootId)
    age =
        duration_cast<seconds>(boot.sinceBoot - std::chrono::milliseconds(queued.bootMilliseconds));
  else
    age = seconds(secondsOf(parts_.now()) - queued.created);
  return std::max(age, seconds(0));
}

std::chrono::system_clock::time_point Outbox::keptUntil(const QueuedMail& queued) {
  // Now, truncated to seconds, plus the remaining allowance: the time at which the mail would pass
  // maxAge.
  return std::chrono::time_point_cast<std::chrono::seconds>(parts_.now()) + parts_.limits.maxAge -
         ageOf(queued);
}

// Does not touch items_; callers erase the item. bytes_ shrinks even if the removal fails, and min
// stops it from wrapping below zero.
void Outbox::forget(const Item& item) {
  try {
    folder_->remove(item.name);
  } catch (const std::exception& e) {
    reportStoreProblem(e);
  }
  bytes_ -= std::min(bytes_, item.size);
}

// The whole file is re-encoded and written over under the same name. If the write fails, the
// recorded size stays as it was.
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

void Outbox::dropAged() {
  bool dropped = false;
  for (auto it = items_.begin(); it != items_.end();) {
    // A mail is tried at least once before it may be dropped: the clocks may be wrong, the mail
    // is not.
    if (it->queued.attempts == 0 || ageOf(it->queued) <= parts_.limits.maxAge) {
      ++it;
      continue;
    }
    std::string text = describe(it->queued, true) + " dropped: not delivered within " +
                       std::to_string(parts_.limits.maxAge.count() / 3600) + " hours, " +
                       attemptsText(it->queued.attempts);
    if (!it->queued.lastError.empty()) text += "; last error: " + oneLine(it->queued.lastError);
    parts_.systemLog.write(parts_.source, LogEntryType::Error, text,
                           history::fields(history::kDropped, it->queued));
    forget(*it);
    it = items_.erase(it);
    dropped = true;
  }
  // One sync covers every removal in this pass.
  if (dropped) syncRemovals();
}

void Outbox::syncRemovals() {
  if (!folder_) return;
  try {
    // Sync errors are ignored here.
    folder_->sync();
  } catch (const std::exception&) {
  }
}

// Stores both wall-clock seconds and boot id plus milliseconds since boot, for ageOf. The mail
// starts with no attempts, not reported and with no error.
QueuedMail Outbox::newMail(PreparedMail mail, std::vector<platform::LogField> fields) {
  const platform::BootInstant boot = parts_.boot();
  QueuedMail queued{secondsOf(parts_.now()), 0, false, {}, std::move(mail)};
  queued.bootId = boot.bootId;
  queued.bootMilliseconds = boot.sinceBoot.count();
  queued.fields = std::move(fields);
  return queued;
}

Outbox::Kept Outbox::keepOne(QueuedMail queued) {
  std::string bytes = encodeQueuedMail(queued);
  // The check includes this mail's encoded size. Example: maxBytes 1000 and bytes_ 900 refuse a
  // 150-byte file.
  if (items_.size() >= parts_.limits.maxMails || bytes_ + bytes.size() > parts_.limits.maxBytes) {
    return {{},
            "the outbox is full (" + std::to_string(items_.size()) + " mails, " +
                std::to_string(bytes_) + " bytes; the limits are " +
                std::to_string(parts_.limits.maxMails) + " mails and " +
                std::to_string(parts_.limits.maxBytes) + " bytes)"};
  }
  Item item{sequenceName(nextSequence_), bytes.size(), std::move(queued)};
  try {
    folder_->write(item.name, bytes, false);
  } catch (const std::exception& e) {
    reportStoreProblem(e);
    return {{}, e.what()};
  }
  // Working again: the next problem is news.
  storeProblemReported_ = false;
  // The number advances only after a successful write, so a failed number is used again.
  ++nextSequence_;
  bytes_ += item.size;
  const std::string name = item.name;
  items_.push_back(std::move(item));
  return {name, {}};
}

// Returns one Kept per mail, in the same order as the input.
std::vector<Outbox::Kept> Outbox::keep(std::vector<QueuedMail> mails) {
  std::vector<Kept> result(mails.size());
  if (!load(true)) {
    for (auto& kept : result) kept.problem = loadProblem_;
    return result;
  }
  dropAged();
  // Within the limits, counting the mails of this store before it.
  std::vector<std::string> bytes(mails.size());
  std::vector<platform::QueueFolder::NewFile> files;
  std::vector<std::size_t> mailOf;
  // count and total grow with each accepted mail, so every mail is checked against the ones before
  // it in this batch. A refused mail takes no sequence number.
  std::size_t count = items_.size();
  std::uint64_t total = bytes_;
  for (std::size_t i = 0; i < mails.size(); ++i) {
    bytes[i] = encodeQueuedMail(mails[i]);
    if (count >= parts_.limits.maxMails || total + bytes[i].size() > parts_.limits.maxBytes) {
      result[i].problem = "the outbox is full (" + std::to_string(count) + " mails, " +
                          std::to_string(total) + " bytes; the limits are " +
                          std::to_string(parts_.limits.maxMails) + " mails and " +
                          std::to_string(parts_.limits.maxBytes) + " bytes)";
      continue;
    }
    ++count;
    total += bytes[i].size();
    files.push_back({sequenceName(nextSequence_ + files.size()), bytes[i]});
    mailOf.push_back(i);
  }
  if (files.empty()) return result;
  // errors is read in step with files; an empty entry means that file was written.
  const std::vector<std::string> errors = folder_->writeAll(files);
  std::uint64_t lastWritten = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::size_t i = mailOf[f];
    if (!errors[f].empty()) {
      reportStoreProblem(std::runtime_error(errors[f]));
      result[i].problem = errors[f];
      continue;
    }
    // Working again: the next problem is news.
    storeProblemReported_ = false;
    lastWritten = nextSequence_ + f;
    bytes_ += bytes[i].size();
    items_.push_back({files[f].name, bytes[i].size(), std::move(mails[i])});
    result[i].name = files[f].name;
  }
  // A number whose file could not be written is given again; one after a written file never.
  if (lastWritten != 0) nextSequence_ = lastWritten + 1;
  try {
    folder_->sync();
  } catch (const std::exception& e) {
    // The files are whole; only their names may not have reached the disk yet.
    reportStoreProblem(e);
  }
  return result;
}

// Gives the front of the queue after aged mails are dropped; never creates the folder.
std::optional<Outbox::Waiting> Outbox::oldest() {
  if (!load(false)) return std::nullopt;
  dropAged();
  if (items_.empty()) return std::nullopt;
  return Waiting{items_.front().name, items_.front().queued};
}

// Returns the items that follow `name` in queue order. The result is empty if the name is not
// found. This does not load the folder.
std::vector<Outbox::Waiting> Outbox::after(const std::string& name) {
  std::vector<Waiting> result;
  bool seen = false;
  for (const auto& item : items_) {
    if (seen) result.push_back({item.name, item.queued});
    seen = seen || item.name == name;
  }
  return result;
}

// Replaces the stored data and rewrites the file. An unknown name is ignored.
void Outbox::update(const Waiting& waiting) {
  for (auto& item : items_) {
    if (item.name != waiting.name) continue;
    item.queued = waiting.queued;
    rewrite(item);
    return;
  }
}

// An unknown name is ignored. No folder sync is done here.
void Outbox::remove(const std::string& name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->name != name) continue;
    forget(*it);
    items_.erase(it);
    return;
  }
}

void Outbox::flush(const MailServer& server) {
  // Clearing the block lets the queue be tried again even after a failure that may pass.
  blockedBy_.reset();
  if (!load(false) || items_.empty()) return;
  dropAged();
  deliverItems(server, nullptr);
}

void Outbox::send(const MailServer& server, const platform::MailMessage& message) {
  // A message that cannot be composed fails here for good, as it always did.
  PreparedMail mail = prepareMail(message, parts_.now());
  if (!load(true)) {
    // Without a usable folder the alert is tried once, as without an outbox.
    parts_.transport.deliver(server, mail);
    return;
  }
  dropAged();
  QueuedMail queued = newMail(std::move(mail), {});
  // Behind a block, the caller receives the blocking error below, so the mail counts as reported
  // with that error.
  queued.reported = blockedBy_.has_value();
  if (blockedBy_) queued.lastError = *blockedBy_;
  // Kept because queued is moved into keepOne but is still needed for logging or delivery.
  const QueuedMail copy = queued;
  Kept kept = keepOne(std::move(queued));
  // A full outbox logs the mail as dropped. It is neither delivered nor thrown.
  if (kept.name.empty() && kept.problem.starts_with("the outbox is full")) {
    parts_.systemLog.write(parts_.source, LogEntryType::Error,
                           describe(copy, false) + " dropped: " + kept.problem,
                           history::fields(history::kDropped, copy));
    return;
  }
  if (kept.name.empty()) {
    // Not kept: tried at once, even behind a failure that holds the queue, and not kept if
    // that fails too (nothing would send it later).
    try {
      parts_.transport.deliver(server, copy.mail);
    } catch (const MailError& e) {
      // The false matches what deliverItems reads through mayPass: this failure is not one to wait
      // behind.
      throw MailError(e.what(), false);
    }
    return;
  }
  try {
    // The new file's name reaches the disk before any delivery is tried.
    folder_->sync();
  } catch (const std::exception& e) {
    reportStoreProblem(e);
  }
  // The older mails go first; behind a failure that may pass, this one waits too.
  if (blockedBy_) throw MailError(*blockedBy_, true);
  deliverItems(server, &kept.name);
}

// Delivers from the front until the queue is empty or a failure that may pass stops the round. A
// failure that will not pass drops that mail and goes on. For the current mail the outcome is
// thrown to the caller instead of logged.
void Outbox::deliverItems(const MailServer& server, const std::string* current) {
  const KeptConnection kept(parts_.transport);
  // Removals of delivered mails reach the disk together at the end of the round: after a power
  // loss, at worst the mails of this round go out once more.
  struct SyncAtEnd {
    Outbox& outbox;
    bool stopping = false;
    // Runs on every exit, throws included, except when stopping.
    ~SyncAtEnd() {
      if (!stopping) outbox.syncRemovals();
    }
  } syncAtEnd{*this};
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
      // When send is delivering, the abandonment goes on to its caller.
      if (current) throw;
      return;
    } catch (const MailError& e) {
      failure = e;
    } catch (const std::exception& e) {
      // Any other exception counts as a failure that may pass.
      failure = MailError(e.what(), true);
    }
    // Counted before the outcome is known, so the logs include this attempt.
    ++item.queued.attempts;
    if (failure && failure->mayPass()) {
      blockedBy_ = failure->what();
      item.queued.lastError = failure->what();
      // The caller reports the current mail's failure; an older one's was reported before.
      item.queued.reported = true;
      rewrite(item);
      // The mail stays at the front, and the mails after it wait too.
      if (current) throw MailError(failure->what(), true);
      return;
    }
    // Moved out first, because item refers into the container that pop_front shrinks.
    const Item done = std::move(item);
    items_.pop_front();
    forget(done);
    if (isCurrent) {
      // A lasting failure of the current mail is thrown unlogged; the caller reports it.
      if (failure) throw *failure;
      return;
    }
    // No caller waits on the outcome of an older mail, so it is logged here.
    if (failure) {
      parts_.systemLog.write(parts_.source, LogEntryType::Error,
                             describe(done.queued, true) + " not delivered after " +
                                 attemptsText(done.queued.attempts) +
                                 ", dropped: " + oneLine(failure->what()),
                             history::fields(history::kDropped, done.queued));
    } else {
      parts_.systemLog.write(parts_.source, LogEntryType::Information,
                             describe(done.queued, true) + " delivered after " +
                                 attemptsText(done.queued.attempts) + ", kept for " +
                                 history::durationText(ageOf(done.queued)),
                             history::fields(history::kDelivered, done.queued));
    }
  }
}

}  // namespace qm
