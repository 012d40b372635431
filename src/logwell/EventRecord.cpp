/*
 * Turns one journal entry into an EventRecord by reading its fields through entry.field: the log
 * comes from the syslog facility or the transport, the category and type from the priority or an
 * audit result, and the source, identifier, user and description from further fields. Every record
 * text passes through cleanText, which walks the bytes with validSequenceLength and puts U+FFFD in
 * place of bad sequences and control characters. logNames is indexed by facility number both by
 * logOf, when an entry is given its log, and by journalMatchesFor, when a log is turned into
 * journal matches, so the two agree.
 */
#include "logwell/EventRecord.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>

namespace logwell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The number of bytes of the valid UTF-8 sequence at `at`, or 0.
std::size_t validSequenceLength(std::string_view text, std::size_t at) {
  // Bytes are read as unsigned so that the comparisons with 0x80 and the masks below hold whatever
  // the signedness of char.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t character = 0;
  char32_t smallest = 0;
  // A UTF-8 lead byte 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four; its free bits
  // begin the code point, and `smallest` is the lowest value that needs this length, so overlong
  // forms fail: C0 80 decodes to 0, below 0x80.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, character = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, character = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, character = lead & 0x07, smallest = 0x10000;
  } else {
    // Continuation bytes 10xxxxxx and the bytes F8 to FF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the caller then replaces only the lead
  // byte and goes on with the next.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0xA2, then 0x20AC, which is
    // at least 0x800, so the length is 3.
    character = (character << 6) | (byte(at + i) & 0x3F);
  }
  // Values above the Unicode range and surrogate halves are not valid in UTF-8; ED A0 80 decodes
  // to 0xD800 and is rejected.
  if (character < smallest || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
    return 0;
  return length;
}

// Accepts only a text made wholly of digits of the base, with no sign, spaces or prefix; "12a", an
// empty text and a value above the uint32 range all give nullopt.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base = 10) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether an audit message reports a failure: a "res=failed" word.
bool auditFailed(std::string_view message) {
  // Every occurrence is tried, not just the first, so "xres=failed res=failed" still counts
  // through its second one.
  for (std::size_t at = message.find("res=failed"); at != std::string_view::npos;
       at = message.find("res=failed", at + 1)) {
    const bool startsWord =
        at == 0 || message[at - 1] == ' ' || message[at - 1] == '\'' || message[at - 1] == '"';
    // 10 is the length of "res=failed".
    const std::size_t end = at + 10;
    // "res=failedx" is not the word, while "res=failed'" and "res=failed " are.
    const bool endsWord =
        end == message.size() || !std::isalnum(static_cast<unsigned char>(message[end]));
    if (startsWord && endsWord) return true;
  }
  return false;
}

std::string logOf(const qm::platform::JournalEntry& entry, std::string_view transport) {
  // Only the number as journald writes it: the journal matches of a log ("SYSLOG_FACILITY=4")
  // would never select a "04", and the entry would then be in no log at all.
  if (const auto facility = entry.field("SYSLOG_FACILITY")) {
    // Facilities 0 to 23 are accepted as written; "24" is beyond the names and falls through to
    // the transport, and so does "04", since it does not equal the "4" that to_string gives back.
    if (const auto number = parseUnsigned(*facility);
        number && *number < logNames().size() && *facility == std::to_string(*number))
      return logNames()[*number];
  }
  // These fallbacks match journalMatchesFor, which adds _TRANSPORT=kernel to "kern" and
  // _TRANSPORT=audit to "auth".
  if (transport == "kernel") return "kern";
  if (transport == "audit") return "auth";
  return "user";
}

}  // namespace

// The Succes case leaves the switch, so it and any value outside the enumerators end at the return
// below.
std::string_view eventTypeText(EventType type) {
  switch (type) {
    case EventType::Error:
      return "Error";
    case EventType::Warning:
      return "Warning";
    case EventType::Information:
      return "Information";
    case EventType::AuditSucces:
      return "Audit succes";
    case EventType::AuditFailure:
      return "Audit failure";
    case EventType::Succes:
      break;
  }
  return "Succes";
}

// The list is built once, on the first call, and handed out by reference.
const std::vector<std::string>& journalFields() {
  static const std::vector<std::string> fields = {"SYSLOG_FACILITY",   "_TRANSPORT", "PRIORITY",
                                                  "SYSLOG_IDENTIFIER", "_COMM",      "_AUDIT_TYPE",
                                                  "MESSAGE_ID",        "_UID",       "MESSAGE"};
  return fields;
}

// The position is the facility number: 0 "kern", 4 "auth", 16 "local0".
const std::vector<std::string>& logNames() {
  static const std::vector<std::string> names = {
      "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
      "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
      "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
  return names;
}

std::string cleanText(std::string_view bytes, bool keepLineBreaks) {
  std::string out;
  // Only a lower bound: each replacement writes three bytes in place of one.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = validSequenceLength(bytes, at);
    // One replacement per invalid byte, then the scan resumes at the next byte: "\xC3(" gives
    // U+FFFD followed by "(", because "(" is no continuation byte.
    if (length == 0) {
      out += kReplacement;
      ++at;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    const bool lineBreak = c == '\t' || c == '\n' || c == '\r';
    // C0 controls and DEL; TAB, LF and CR are kept only when keepLineBreaks is set, as it is for
    // the description.
    if (length == 1 && (c < 0x20 || c == 0x7F) && !(keepLineBreaks && lineBreak)) {
      out += kReplacement;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0) {
      out += kReplacement;  // C1 control characters
    } else {
      out.append(bytes.substr(at, length));
    }
    at += length;
  }
  return out;
}

EventRecord eventRecordFrom(const qm::platform::JournalEntry& entry) {
  EventRecord record;
  // A missing field reads as empty, which makes the transport no known one and the message empty.
  const std::string_view transport = entry.field("_TRANSPORT").value_or("");
  const bool audit = transport == "audit";
  const std::string_view message = entry.field("MESSAGE").value_or("");

  record.log = logOf(entry, transport);
  // Integer division drops the microseconds: 5,999,999 becomes 5.
  record.timeGenerated = static_cast<std::int64_t>(entry.realtimeMicroseconds / 1000000U);

  std::optional<std::uint32_t> priority;
  if (const auto text = entry.field("PRIORITY")) {
    priority = parseUnsigned(*text);
    // A value above 7 is no syslog priority and is treated like a missing or unparsable one,
    // giving the category 6.
    if (priority && *priority > 7) priority.reset();
  }
  record.category = priority.value_or(6);
  // An audit entry takes its type from the message whatever its priority; its category is still
  // the priority.
  if (audit)
    record.type = auditFailed(message) ? EventType::AuditFailure : EventType::AuditSucces;
  else if (record.category <= 3)
    record.type = EventType::Error;
  else if (record.category == 4)
    record.type = EventType::Warning;
  else
    record.type = EventType::Information;

  std::string_view source = "journal";
  for (const char* name : {"SYSLOG_IDENTIFIER", "_COMM"}) {
    // An empty identifier counts as absent, so _COMM gets its turn.
    if (const auto value = entry.field(name); value && !value->empty()) {
      source = *value;
      break;
    }
  }
  // Without line breaks, since the source becomes part of the event name.
  record.source = cleanText(source, false);

  if (audit) {
    // A missing or non-numeric audit type gives 0.
    record.eventId = parseUnsigned(entry.field("_AUDIT_TYPE").value_or("")).value_or(0);
  } else if (const auto id = entry.field("MESSAGE_ID"); id && id->size() >= 8) {
    // The first eight characters are read as hex: "8d45620c..." gives 0x8d45620c; a non-hex
    // character among them gives 0, and a shorter MESSAGE_ID leaves the identifier at 0.
    record.eventId = parseUnsigned(id->substr(0, 8), 16).value_or(0);
  }

  // An unparsable _UID leaves uid empty, the same as a missing one.
  if (const auto uid = entry.field("_UID")) record.uid = parseUnsigned(*uid);
  record.description = cleanText(message, true);
  return record;
}

std::string eventName(std::uint32_t category, std::string_view source, EventType type) {
  std::string name = std::to_string(category);
  name += ": ";
  name += source;
  name += "  (";
  name += eventTypeText(type);
  name += ')';
  return name;
}

std::string eventName(const EventRecord& record) {
  return eventName(record.category, record.source, record.type);
}

std::optional<std::vector<std::string>> journalMatchesFor(std::string_view log) {
  const auto& names = logNames();
  const auto found = std::find(names.begin(), names.end(), log);
  if (found == names.end()) return std::nullopt;
  // The position of the name is its facility number.
  const auto number = static_cast<std::size_t>(found - names.begin());
  if (log == "user") return std::vector<std::string>{};
  std::vector<std::string> matches{"SYSLOG_FACILITY=" + std::to_string(number)};
  // Entries without a facility are given "kern" or "auth" by their transport, so these extra
  // matches are needed to select them.
  if (log == "kern") matches.push_back("_TRANSPORT=kernel");
  if (log == "auth") matches.push_back("_TRANSPORT=audit");
  return matches;
}

}  // namespace logwell
