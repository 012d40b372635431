/*
 * Tests the mail helpers: parsing recipient texts, taking envelope addresses, composing the full
 * message text, and checking and printing addresses and message IDs. composeMessage is called with
 * a fixed time and Message-ID so its output can be compared byte for byte. Small decoders for
 * base64 encoded words and quoted-printable let the tests read back what the composer encoded, and
 * expectWellFormedMessage checks the line and character limits that every composed message keeps,
 * whatever its texts.
 */
#include "common/Mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace qm {
namespace {

using platform::MailError;
using platform::MailMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Recipients

struct RecipientsCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

class ParseRecipientsTest : public ::testing::TestWithParam<RecipientsCase> {};

// parseRecipients splits on CR LF, LF or a lone CR, trims blanks, drops empty lines, and keeps
// commas and semicolons inside one recipient.
TEST_P(ParseRecipientsTest, OneRecipientPerLine) {
  EXPECT_THAT(parseRecipients(GetParam().text), ElementsAreArray(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRecipientsTest,
    ::testing::Values(
        RecipientsCase{"Empty", "", {}}, RecipientsCase{"OnlyBlankLines", "\r\n  \n\t\r\r\n", {}},
        RecipientsCase{"One", "ops@example.org", {"ops@example.org"}},
        RecipientsCase{"EveryKindOfLineBreak",
                       "a@example.org\r\nb@example.org\nc@example.org\rd@example.org\r\n",
                       {"a@example.org", "b@example.org", "c@example.org", "d@example.org"}},
        RecipientsCase{"EmptyLinesSkipped",
                       "\r\na@example.org\r\n\r\n\r\nb@example.org\n\n",
                       {"a@example.org", "b@example.org"}},
        RecipientsCase{"BlanksAroundDropped", "  a@example.org \t\n", {"a@example.org"}},
        RecipientsCase{
            "NameWithAddress", "On Call <oncall@example.org>", {"On Call <oncall@example.org>"}},
        RecipientsCase{"CommaKeepsOneRecipient",
                       "a@example.org, b@example.org",
                       {"a@example.org, b@example.org"}},
        RecipientsCase{"SemicolonKeepsOneRecipient",
                       "a@example.org;b@example.org",
                       {"a@example.org;b@example.org"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ParseRecipientListTest : public ::testing::TestWithParam<RecipientsCase> {};

// parseRecipientList splits on commas only and trims blanks and line breaks around each part;
// empty parts are dropped and a semicolon does not separate.
TEST_P(ParseRecipientListTest, RecipientsSeparatedByCommas) {
  EXPECT_THAT(parseRecipientList(GetParam().text), ElementsAreArray(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRecipientListTest,
    ::testing::Values(RecipientsCase{"Empty", "", {}},
                      RecipientsCase{"OnlySeparators", " , ,\r\n,", {}},
                      RecipientsCase{"One", "ops@example.org", {"ops@example.org"}},
                      RecipientsCase{
                          "Two", "a@example.org,b@example.org", {"a@example.org", "b@example.org"}},
                      RecipientsCase{"BlanksAndLineBreaksAroundDropped",
                                     " a@example.org ,\r\n\tb@example.org\r\n",
                                     {"a@example.org", "b@example.org"}},
                      RecipientsCase{"NameWithAddress",
                                     "On Call <oncall@example.org>, ops@example.org",
                                     {"On Call <oncall@example.org>", "ops@example.org"}},
                      RecipientsCase{"SemicolonKeepsOneRecipient",
                                     "a@example.org;b@example.org",
                                     {"a@example.org;b@example.org"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The address is the trimmed text between angle brackets when both are present, otherwise the
// whole trimmed form. An unclosed bracket or a comma list is therefore returned whole, and an
// empty form gives an empty address.
TEST(EnvelopeAddress, TakesTheAngleBracketsOrTheWholeForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ops@example.org", "ops@example.org"},
      {"  ops@example.org  ", "ops@example.org"},
      {"On Call <oncall@example.org>", "oncall@example.org"},
      {"<oncall@example.org>", "oncall@example.org"},
      {"\"Doe, John\" < john@example.org >", "john@example.org"},
      {"a@example.org, b@example.org", "a@example.org, b@example.org"},
      {"broken <no-close@example.org", "broken <no-close@example.org"},
      {"", ""},
  };
  for (const auto& [form, address] : cases) {
    EXPECT_EQ(envelopeAddress(form), address) << form;
  }
}

// ---------------------------------------------------------------------------------------------
// Message text

std::chrono::system_clock::time_point march5th() {
  using namespace std::chrono;
  // A fixed instant, so that the Date header and the message ID inputs are the same on every run.
  return sys_days{year{2024} / March / 5} + hours{14} + minutes{7} + seconds{9};
}

MailMessage alertMessage() {
  MailMessage message;
  message.fromAddress = "statwell@example.org";
  message.fromName = "Quorvex Monitor - Statwell";
  message.recipients = {"ops@example.org", "On Call <oncall@example.org>"};
  message.subject = "Cron (cron.service)";
  message.body =
      "The service \"Cron\" on \"srv01\" has changed it's status from RUNNING to STOPPED!";
  return message;
}

std::string compose(const MailMessage& message) {
  // The Message-ID is passed in, keeping composed texts free of anything that differs between
  // runs.
  return composeMessage(message, march5th(), "<id.1@example.org>");
}

// Splits the header section at each CR LF up to the blank line. A folded header comes out as
// several entries, its continuations each beginning with a blank.
std::vector<std::string> headerLines(const std::string& text) {
  std::vector<std::string> lines;
  const auto end = text.find("\r\n\r\n");
  std::size_t start = 0;
  while (start < end) {
    const auto next = text.find("\r\n", start);
    lines.push_back(text.substr(start, next - start));
    start = next + 2;
  }
  return lines;
}

// The body starts after the first empty line, i.e. 4 bytes past the first CR LF CR LF.
std::string bodyOf(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

// The text holds no CR without LF and no LF without CR.
bool onlyCrLfBreaks(const std::string& text) {
  // A CR must be followed by LF and an LF preceded by CR; the checks at both ends of the text
  // treat a lone break there as invalid.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// Collects 6 bits per character and emits a byte whenever 8 or more are pending. After two
// characters 12 bits give one byte with 4 left over, and after four characters 24 bits have given
// three bytes. Only the low bits are read, so the high ones shifted out of bits do not matter, and
// decoding stops at the first '=' padding.
std::string base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Decodes a header value made of "=?UTF-8?B?...?=" words separated by folding white space.
std::string decodeWords(const std::string& value, std::vector<std::string>* words = nullptr) {
  // Decodes each word found from its prefix to the next "?=" and concatenates the results, so
  // blanks and line breaks between words are dropped. The 10 is the length of "=?UTF-8?B?". When
  // words is given, it receives each encoded word as it stands in the value.
  std::string out;
  std::size_t at = 0;
  while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
    const auto end = value.find("?=", at + 10);
    if (words) words->push_back(value.substr(at, end + 2 - at));
    out += base64Decode(value.substr(at + 10, end - at - 10));
    at = end + 2;
  }
  return out;
}

// An '=' followed by CR LF is a soft line break and is removed; any other '=' takes the next two
// characters as a hexadecimal byte.
std::string quotedPrintableDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Checks only lead bytes and the number of continuation bytes that follow; a text ending inside a
// sequence is not whole. Used to show that an encoded word was not split within a character.
bool isWholeUtf8(const std::string& text) {
  int expect = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (expect > 0) {
      if ((c & 0xC0) != 0x80) return false;
      --expect;
    } else if (c >= 0xF0) {
      expect = 3;
    } else if (c >= 0xE0) {
      expect = 2;
    } else if (c >= 0xC0) {
      expect = 1;
    } else if (c >= 0x80) {
      return false;
    }
  }
  return expect == 0;
}

// Plain ASCII gives us-ascii with 7bit. The display name stays unquoted, recipients are joined by
// ", ", and the body gains a final CR LF.
TEST(ComposeMessage, AsciiAlertIsUsAscii7bit) {
  EXPECT_EQ(
      compose(alertMessage()),
      "Date: Tue, 05 Mar 2024 14:07:09 +0000\r\n"
      "From: Quorvex Monitor - Statwell <statwell@example.org>\r\n"
      "To: ops@example.org, On Call <oncall@example.org>\r\n"
      "Subject: Cron (cron.service)\r\n"
      "Message-ID: <id.1@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "The service \"Cron\" on \"srv01\" has changed it's status from RUNNING to STOPPED!\r\n");
}

TEST(ComposeMessage, BodyLinesEndInCrLfWhateverTheirBreaks) {
  MailMessage message = alertMessage();
  // CR LF, LF and a lone CR all become CR LF, and a final break is added only when the text does
  // not already end in one.
  message.body = "one\r\ntwo\nthree\rfour\n\nsix\r\n";
  EXPECT_EQ(bodyOf(compose(message)), "one\r\ntwo\r\nthree\r\nfour\r\n\r\nsix\r\n");
  message.body = "";
  // An empty body stays empty; no line break is added to it.
  EXPECT_EQ(bodyOf(compose(message)), "");
}

TEST(ComposeMessage, DotLinesAreLeftToTheTransport) {
  MailMessage message = alertMessage();
  // Lines starting with a dot are not doubled here; that is the SMTP transport's task when it
  // sends the data.
  message.body = ".hidden\n.\n..two";
  EXPECT_EQ(bodyOf(compose(message)), ".hidden\r\n.\r\n..two\r\n");
}

// Non-ASCII text switches the headers to base64 UTF-8 encoded words and the body to
// quoted-printable. In the body '=' becomes =3D, and a blank before a line break becomes =20 so
// that it is not lost in transport.
TEST(ComposeMessage, NonAsciiGoesOutAsUtf8) {
  MailMessage message = alertMessage();
  message.fromName = "Jürgen";
  message.subject = "Überwachung gestoppt";
  message.body = "Grüße\r\nline = 1 \r\nplain";
  const std::string text = compose(message);
  EXPECT_THAT(headerLines(text),
              ::testing::IsSupersetOf({"From: =?UTF-8?B?SsO8cmdlbg==?= <statwell@example.org>",
                                       "Subject: =?UTF-8?B?w5xiZXJ3YWNodW5nIGdlc3RvcHB0?=",
                                       "Content-Type: text/plain; charset=UTF-8",
                                       "Content-Transfer-Encoding: quoted-printable"}));
  EXPECT_EQ(bodyOf(text), "Gr=C3=BC=C3=9Fe\r\nline =3D 1=20\r\nplain\r\n");
}

// Text that looks like an encoded word reaches the reader as typed: it goes out inside encoded
// words of our own, so that no reader decodes the look-alike.
struct LookAlikeCase {
  // Only the non-empty texts among subject, fromName and recipient replace the ones in
  // alertMessage; header names the one checked.
  const char* name;
  std::string subject;
  std::string fromName;
  std::string recipient;
  std::string header;  // which header carries the look-alike
  std::string shown;   // what the reader must see
};

class EncodedWordLookAlikeTest : public ::testing::TestWithParam<LookAlikeCase> {};

// Takes the header with all its folded lines, decodes the encoded words in it, and requires the
// look-alike among the decoded text. It then removes every encoded word and requires that no "=?"
// is left over.
TEST_P(EncodedWordLookAlikeTest, IsEncodedSoThatItShowsAsTyped) {
  MailMessage message = alertMessage();
  if (!GetParam().subject.empty()) message.subject = GetParam().subject;
  if (!GetParam().fromName.empty()) message.fromName = GetParam().fromName;
  if (!GetParam().recipient.empty()) message.recipients = {GetParam().recipient};
  const std::string text = compose(message);
  const std::string prefix = GetParam().header + ": ";
  const auto start = text.find("\r\n" + prefix);
  ASSERT_NE(start, std::string::npos) << text;
  // The header with its folded lines.
  auto end = start + 2;
  // Moves end to each following CR LF and continues while the next line starts with a blank, i.e.
  // belongs to the same folded header.
  do {
    end = text.find("\r\n", end + 1);
  } while (text[end + 2] == ' ');
  const std::string value = text.substr(start + 2 + prefix.size(), end - start - 2 - prefix.size());
  std::vector<std::string> words;
  const std::string decoded = decodeWords(value, &words);
  EXPECT_THAT(decoded, HasSubstr(GetParam().shown)) << value;
  // Nothing of the look-alike stands outside our own words.
  std::string rest = value;
  for (const auto& word : words) rest.erase(rest.find(word), word.size());
  EXPECT_EQ(rest.find("=?"), std::string::npos) << value;
}

// The look-alike stands as the whole subject, inside a subject, as the sender's display name and
// as a quoted recipient display name.
INSTANTIATE_TEST_SUITE_P(
    Headers, EncodedWordLookAlikeTest,
    ::testing::Values(
        LookAlikeCase{"Subject", "=?UTF-8?B?SGFja2Vk?=", "", "", "Subject", "=?UTF-8?B?SGFja2Vk?="},
        LookAlikeCase{"SubjectWithin", "Disk =?ISO-8859-1?Q?full?= on db01", "", "", "Subject",
                      "Disk =?ISO-8859-1?Q?full?= on db01"},
        LookAlikeCase{"SenderName", "", "=?UTF-8?B?QWRtaW4=?=", "", "From", "=?UTF-8?B?QWRtaW4=?="},
        LookAlikeCase{"QuotedRecipientName", "", "", "\"=?utf-8?q?Boss?=\" <boss@example.org>",
                      "To", "=?utf-8?q?Boss?="}),
    [](const auto& info) { return std::string(info.param.name); });

// A local part that looks like an encoded word is put in angle brackets, so no reader takes it for
// display text; the plain address after it stays bare.
TEST(ComposeMessage, AnAddressThatLooksLikeAnEncodedWordGoesOutInAngleBrackets) {
  MailMessage message = alertMessage();
  message.recipients = {"=?UTF-8?B?QQ==?=@example.org", "ops@example.org"};
  EXPECT_THAT(headerLines(compose(message)),
              ::testing::Contains("To: <=?UTF-8?B?QQ==?=@example.org>, ops@example.org"));
}

// Bytes that are not valid UTF-8 become U+FFFD, each on its own, before anything is labelled
// UTF-8; valid sequences around them stay as they are.
struct InvalidUtf8Case {
  // bytes is the input text and valid is its expected form, with "?" standing for U+FFFD.
  const char* name;
  std::string bytes;
  std::string valid;
};

void PrintTo(const InvalidUtf8Case& c, std::ostream* os) { *os << c.name; }

class InvalidUtf8Test : public ::testing::TestWithParam<InvalidUtf8Case> {};

// The same bytes go into body, subject and sender name, and all three must decode to the same
// substitution. Each invalid byte becomes its own U+FFFD: a three-byte sequence cut after two
// bytes gives two substitutes, and five overlong bytes give five. Valid four-byte sequences pass
// unchanged.
TEST_P(InvalidUtf8Test, GoesOutAsValidUtf8InBodySubjectAndName) {
  const std::string kSubstitute = "\xEF\xBF\xBD";
  const auto expected = [&] {
    std::string out;
    for (const char c : GetParam().valid) out += c == '?' ? kSubstitute : std::string(1, c);
    return out;
  }();
  MailMessage message = alertMessage();
  message.body = GetParam().bytes;
  message.subject = GetParam().bytes;
  message.fromName = GetParam().bytes;
  const std::string text = compose(message);
  EXPECT_THAT(headerLines(text),
              ::testing::IsSupersetOf({"Content-Type: text/plain; charset=UTF-8",
                                       "Content-Transfer-Encoding: quoted-printable"}));
  EXPECT_EQ(quotedPrintableDecode(bodyOf(text)), expected + "\r\n");
  const auto subject = text.find("Subject: ");
  // Slices the subject up to the Message-ID header, relying on the header order seen in
  // AsciiAlertIsUsAscii7bit.
  EXPECT_EQ(decodeWords(text.substr(subject, text.find("\r\nMessage-ID:") - subject)), expected);
  const auto from = text.find("From: ");
  EXPECT_EQ(decodeWords(text.substr(from, text.find("\r\nTo:") - from)), expected);
}

// `valid` is the expected text with "?" standing for U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    ComposeMessage, InvalidUtf8Test,
    ::testing::Values(InvalidUtf8Case{"LoneContinuation",
                                      "a\xAC"
                                      "b",
                                      "a?b"},
                      InvalidUtf8Case{"Latin1Text",
                                      "gr\xFC\xDF"
                                      "e",
                                      "gr??e"},
                      InvalidUtf8Case{"TruncatedAtTheEnd", "x\xE2\x82", "x??"},
                      InvalidUtf8Case{"TruncatedBeforeAscii",
                                      "\xE2\x82"
                                      "x\xE2\x82\xAC",
                                      "??x\xE2\x82\xAC"},
                      InvalidUtf8Case{"Overlong", "\xC0\xAF\xE0\x80\xAF", "?????"},
                      InvalidUtf8Case{"Surrogate", "\xED\xA0\x80", "???"},
                      InvalidUtf8Case{"BeyondU10FFFF", "\xF4\x90\x80\x80\xF8", "?????"},
                      InvalidUtf8Case{"LongestValid", "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80",
                                      "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// 40 repetitions make a subject far longer than one encoded word can hold. Each word must stay
// within the 75 characters allowed for an encoded word and must decode to whole characters, so no
// multi-byte character is split between words.
TEST(ComposeMessage, LongUtf8SubjectSplitsIntoWholeCharacterWords) {
  MailMessage message = alertMessage();
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "Dienst größer € ";
  message.subject = subject;
  const std::string text = compose(message);
  const auto start = text.find("Subject: ");
  const auto end = text.find("\r\nMessage-ID:");
  const std::string value = text.substr(start + 9, end - start - 9);
  std::vector<std::string> words;
  EXPECT_EQ(decodeWords(value, &words), subject);
  ASSERT_GT(words.size(), 1u);
  for (const auto& word : words) {
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(isWholeUtf8(decodeWords(word))) << word;
  }
  // The folded encoded words must still use CR LF only.
  EXPECT_TRUE(onlyCrLfBreaks(text));
}

// Each 8-character unit holds an é and an =, so the quoted-printable form grows well past 76
// characters per line and must be broken by soft line breaks.
TEST(ComposeMessage, QuotedPrintableLinesStayShort) {
  MailMessage message = alertMessage();
  std::string line;
  for (int i = 0; i < 60; ++i) line += "état=ok ";
  message.body = line + "\n" + line;
  const std::string body = bodyOf(compose(message));
  std::istringstream lines(body);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 77u) << l;  // 76 and the CR
  EXPECT_EQ(quotedPrintableDecode(body), line + "\r\n" + line + "\r\n");
}

// An ASCII line of 1500 characters cannot go out as 7bit, so the body becomes quoted-printable
// while the charset stays us-ascii.
TEST(ComposeMessage, OverlongAsciiLineIsQuotedPrintable) {
  MailMessage message = alertMessage();
  message.body = std::string(1500, 'x');
  const std::string text = compose(message);
  EXPECT_THAT(headerLines(text),
              ::testing::IsSupersetOf({"Content-Type: text/plain; charset=us-ascii",
                                       "Content-Transfer-Encoding: quoted-printable"}));
  EXPECT_EQ(quotedPrintableDecode(bodyOf(text)), message.body + "\r\n");
}

// Every header line stays within 78 characters. Removing each CR LF that is followed by a blank
// restores the subject exactly, trailing blank included, and the full recipient list in order.
TEST(ComposeMessage, LongHeadersAreFolded) {
  MailMessage message = alertMessage();
  message.subject.clear();
  for (int i = 0; i < 30; ++i) message.subject += "word" + std::to_string(i) + " ";
  message.recipients.clear();
  for (int i = 0; i < 12; ++i)
    message.recipients.push_back("person" + std::to_string(i) + "@example.org");
  const std::string text = compose(message);
  for (const auto& line : headerLines(text)) EXPECT_LE(line.size(), 78u) << line;
  std::string unfolded = text;
  for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n ")) {
    unfolded.erase(at, 2);
  }
  EXPECT_THAT(unfolded, HasSubstr("\r\nSubject: " + message.subject + "\r\n"));
  EXPECT_THAT(unfolded, HasSubstr("\r\nTo: person0@example.org, person1@example.org, "));
  EXPECT_THAT(unfolded, HasSubstr(", person11@example.org\r\n"));
}

// Names with commas or quotes are quoted with backslash-escaped inner quotes, a name of plain
// words stays unquoted, and a bare angle address is kept. The To header folds after a comma, so
// the third recipient starts a continuation line.
TEST(ComposeMessage, DisplayNamesWithSpecialsAreQuoted) {
  MailMessage message = alertMessage();
  message.fromName = "Monitor, \"Night\" Shift";
  message.recipients = {"\"Doe, John\" <john@example.org>", "Ops Team <ops@example.org>",
                        "<bare@example.org>"};
  EXPECT_THAT(
      headerLines(compose(message)),
      ::testing::IsSupersetOf({"From: \"Monitor, \\\"Night\\\" Shift\" <statwell@example.org>",
                               "To: \"Doe, John\" <john@example.org>, Ops Team <ops@example.org>,",
                               " <bare@example.org>"}));
}

TEST(ComposeMessage, LineBreaksCannotStartHeaders) {
  MailMessage message = alertMessage();
  // Every kind of line break in the texts must become a single blank, so no text can start a
  // header line of its own.
  message.subject = "Down\r\nBcc: victim@example.net\nX-A: 1\rX-B: 2";
  message.fromName = "Monitor\r\nBcc: other@example.net";
  const std::string text = compose(message);
  EXPECT_TRUE(onlyCrLfBreaks(text));
  EXPECT_THAT(headerLines(text),
              ::testing::IsSupersetOf({"Subject: Down Bcc: victim@example.net X-A: 1 X-B: 2",
                                       "From: \"Monitor Bcc: other@example.net\" "
                                       "<statwell@example.org>"}));
  for (const auto& line : headerLines(text)) {
    EXPECT_THAT(line, Not(StartsWith("Bcc"))) << line;
    EXPECT_THAT(line, Not(StartsWith("X-"))) << line;
  }
}

TEST(ComposeMessage, AddressesWithLineBreaksOrNulAreRefused) {
  // The last entry is 17 bytes long: 15 characters of address, the NUL and an x. Each bad form is
  // tried both as a recipient and as the sender.
  const std::vector<std::string> bad = {"ops@example.org\r\nRCPT TO:<x@example.net>",
                                        "ops@example.org\n", "ops@example.org\r",
                                        std::string("ops@example.org\0x", 17)};
  for (const auto& address : bad) {
    MailMessage message = alertMessage();
    message.recipients.push_back(address);
    EXPECT_THROW(compose(message), MailError);
    message = alertMessage();
    message.fromAddress = address;
    EXPECT_THROW(compose(message), MailError);
  }
}

TEST(ComposeMessage, UnusableAddressesAreRefusedWithTheirText) {
  // The error names the address's role and shows it through printableText's escapes; for a form
  // with angle brackets only the bracketed part is shown.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"agent\x01@example.org", "agent\\x01@example.org"},
      {"ops\x7F@example.org", "ops\\x7F@example.org"},
      {"m\xC3\xBCller@example.org", "m\\xC3\\xBCller@example.org"},
      {"a@example.org> RET=FULL", "a@example.org> RET=FULL"},
      {"On Call <a@example.org RET=FULL>", "a@example.org RET=FULL"}};
  for (const auto& [address, shown] : bad) {
    MailMessage message = alertMessage();
    message.fromAddress = address;
    try {
      compose(message);
      ADD_FAILURE() << "no error for " << address;
    } catch (const MailError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid sender address: " + shown);
    }
    message = alertMessage();
    message.recipients.push_back(address);
    try {
      compose(message);
      ADD_FAILURE() << "no error for " << address;
    } catch (const MailError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid recipient address: " + shown);
    }
  }
}

// What every composed message keeps to, whatever its texts: header lines of at most 998 octets,
// no header line of blanks only, printable ASCII (and TAB) in the header section, CR LF only as
// line ends.
void expectWellFormedMessage(const std::string& text) {
  // Header lines may not exceed 998 octets. A line of blanks only would read as the end of a
  // folded header, and only printable ASCII and TAB are allowed in the header section.
  EXPECT_TRUE(onlyCrLfBreaks(text));
  const auto end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  for (const auto& line : headerLines(text)) {
    EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
    EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "a line of blanks only";
    for (const char c : line)
      EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c) << " in " << line;
  }
}

// Each case pushes one header, the subject, an added recipient or the sender's display name,
// toward or past the 998-octet line limit.
struct LongHeaderCase {
  const char* name;
  std::string subject;
  std::string recipient;
  std::string fromName;
};

class LongHeaderTest : public ::testing::TestWithParam<LongHeaderCase> {};

TEST_P(LongHeaderTest, StaysWithinTheLineLimit) {
  MailMessage message = alertMessage();
  message.subject = GetParam().subject;
  message.recipients.push_back(GetParam().recipient);
  message.fromName = GetParam().fromName;
  expectWellFormedMessage(compose(message));
}

// 300 two-byte characters make a 600-byte name that only fits in several encoded words.
const std::string kLongUtf8Name = [] {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xC3\xA9";
  return name;
}();

// The cases cover a subject without any folding point, runs of blanks and tabs longer than a line,
// and display names that are long in encoded-word, quoted or plain atom form.
INSTANTIATE_TEST_SUITE_P(
    Headers, LongHeaderTest,
    ::testing::Values(
        LongHeaderCase{"SubjectWithoutBlanks", std::string(998, 'x'), "a@example.org", "M"},
        LongHeaderCase{"SubjectOfManyBlanksThenAWord", std::string(200, ' ') + "word",
                       "a@example.org", "M"},
        LongHeaderCase{"SubjectOfBlanksOverTheLimit",
                       "a" + std::string(1200, ' ') + "b " + std::string(1200, '\t') + "c",
                       "a@example.org", "M"},
        LongHeaderCase{"LongNonAsciiDisplayName", "s", kLongUtf8Name + " <a@example.org>",
                       kLongUtf8Name},
        LongHeaderCase{"LongQuotedDisplayName", "s", std::string(900, '"') + " <a@example.org>",
                       std::string(600, ',')},
        LongHeaderCase{"LongAtomDisplayName", "s", std::string(990, 'n') + " <a@example.org>",
                       std::string(990, 'n')}),
    [](const auto& info) { return std::string(info.param.name); });

// With 200 leading blanks, 199 stay after "Subject: " and the last one begins the continuation
// line, so unfolding gives back all 200.
TEST(ComposeMessage, ASubjectOfBlanksThenAWordKeepsItsBlanks) {
  MailMessage message = alertMessage();
  message.subject = std::string(200, ' ') + "word";
  const auto lines = headerLines(compose(message));
  EXPECT_THAT(lines, ::testing::Contains("Subject: " + std::string(199, ' ')));
  EXPECT_THAT(lines, ::testing::Contains(" word"));
}

// Accepts printable ASCII without blanks, angle brackets or controls, from 1 to 254 bytes: 254 a's
// pass, 255 fail, and a NUL or non-ASCII byte fails.
TEST(EnvelopeAddressCheck, TakesPrintableAsciiWithoutBlanksOrBrackets) {
  const std::vector<std::string> good = {"a@example.org", "x+tag@sub.example.org", "root",
                                         "\"q\"@x.org", std::string(254, 'a')};
  for (const auto& address : good) EXPECT_TRUE(isEnvelopeAddress(address)) << address;
  const std::vector<std::string> bad = {"",
                                        "a b@x.org",
                                        "a@x.org>",
                                        "<a@x.org",
                                        "a\t@x.org",
                                        "a@x.org\r\n",
                                        "\x7F",
                                        "\xC3\xA9@x.org",
                                        std::string(255, 'a'),
                                        std::string("a\0@x.org", 8)};
  for (const auto& address : bad) EXPECT_FALSE(isEnvelopeAddress(address)) << address;
}

TEST(PrintableText, EscapesWhatIsNotPrintableAndKeepsEverything) {
  EXPECT_EQ(printableText("550 ok"), "550 ok");
  // Bytes outside printable ASCII become \x with two uppercase hex digits, and a backslash is
  // doubled so that escapes stay unambiguous; the 13-byte length keeps the NUL in the input.
  EXPECT_EQ(printableText(std::string("a\x1B[1m\rb\0c\\\x7F\xC3\xA9", 13)),
            "a\\x1B[1m\\x0Db\\x00c\\\\\\x7F\\xC3\\xA9");
}

// Two IDs made at the same instant still differ. The domain is taken from the sender's address
// even inside a display form, a sender without '@' gives localhost, and characters not allowed in
// the domain are dropped, so "ev il>\r\n" becomes "evil".
TEST(MakeMessageId, UniqueWithTheSendersDomain) {
  const std::string first = makeMessageId(march5th(), "statwell@example.org");
  const std::string second = makeMessageId(march5th(), "Statwell <statwell@example.org>");
  EXPECT_THAT(first, MatchesRegex("<[0-9a-f.]+@example\\.org>"));
  EXPECT_THAT(second, MatchesRegex("<[0-9a-f.]+@example\\.org>"));
  EXPECT_NE(first, second);
  EXPECT_THAT(makeMessageId(march5th(), "nobody"), MatchesRegex("<[0-9a-f.]+@localhost>"));
  EXPECT_THAT(makeMessageId(march5th(), "x@ev il>\r\n"), MatchesRegex("<[0-9a-f.]+@evil>"));
}

}  // namespace
}  // namespace qm
