#include "common/XmlWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileIo.h"

namespace qm {

namespace {

constexpr unsigned int kParseOptions =
    (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_comments;

constexpr char32_t kSubstitute = 0xFFFD;

// Decodes the UTF-8 character at `at` and advances past it. A sequence that is complete but
// stands for no character (overlong, a surrogate, beyond U+10FFFF: what a reader makes of a
// reference like &#xD800;) is read whole as kSubstitute; any other broken byte alone.
char32_t nextCharacter(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t character = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, character = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, character = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, character = lead & 0x07, smallest = 0x10000;
  }
  bool complete = length > 0 && at + length <= text.size();
  for (std::size_t i = 1; complete && i < length; ++i) {
    complete = (byte(at + i) & 0xC0) == 0x80;
    character = (character << 6) | (byte(at + i) & 0x3F);
  }
  if (!complete) {
    ++at;
    return kSubstitute;
  }
  at += length;
  const bool valid =
      character >= smallest && character <= 0x10FFFF && (character < 0xD800 || character > 0xDFFF);
  return valid ? character : kSubstitute;
}

// XML 1.0's Char production, less the surrogates, which nextCharacter never returns.
bool isXmlCharacter(char32_t character) {
  return character == '\t' || character == '\n' || character == '\r' ||
         (character >= 0x20 && character != 0xFFFE && character != 0xFFFF);
}

// The next character as it may stand in a document.
char32_t nextXmlCharacter(std::string_view text, std::size_t& at) {
  const char32_t character = nextCharacter(text, at);
  return isXmlCharacter(character) ? character : kSubstitute;
}

// How characters go into the file: ISO-8859-1 bytes (or ASCII) with references for the rest, or
// UTF-8.
struct Output {
  XmlEncoding encoding = XmlEncoding::Latin1;
};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendReference(std::string& out, char32_t character) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(character));
  out += ';';
}

// A character outside markup: written directly when the encoding has it, else as a reference.
void appendCharacter(std::string& out, char32_t character, const Output& form) {
  switch (form.encoding) {
    case XmlEncoding::Utf8:
      appendUtf8(out, character);
      break;
    case XmlEncoding::Ascii:
      if (character < 0x80)
        out += static_cast<char>(character);
      else
        appendReference(out, character);
      break;
    case XmlEncoding::Latin1:
      if (character <= 0xFF)
        out += static_cast<char>(character);
      else
        appendReference(out, character);
      break;
  }
}

// Attribute values and texts.
void appendEscaped(std::string& out, std::string_view utf8, const Output& form) {
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t character = nextXmlCharacter(utf8, at);
    switch (character) {
      case '"':
      case '&':
      case '\'':
      case '<':
      case '>':
      case '\r':
      case '\n':
      case '\t':
        appendReference(out, character);
        break;
      default:
        appendCharacter(out, character, form);
    }
  }
}

// XML 1.0 names, limited to ISO-8859-1 (its letters, not its signs): beyond it the fourth and the
// fifth edition disagree, and so do strict parsers. The programs only use ASCII names.
bool isNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}

bool isNameCharacter(char32_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7;
}

// A name that the encoding can carry: names have no references.
bool isXmlName(std::string_view utf8, XmlEncoding encoding) {
  const char32_t limit = encoding == XmlEncoding::Ascii ? 0x7F : 0xFF;
  if (utf8.empty()) return false;
  for (std::size_t at = 0; at < utf8.size();) {
    const bool first = at == 0;
    const char32_t character = nextCharacter(utf8, at);
    if (character > limit) return false;
    if (first ? !isNameStart(character) : !isNameCharacter(character)) return false;
  }
  return true;
}

// Element and attribute names have no escapes; the programs only use ASCII names.
void appendName(std::string& out, std::string_view utf8, const Output& form) {
  if (!isXmlName(utf8, form.encoding))
    throw std::invalid_argument("The XML name \"" + std::string(utf8) +
                                "\" cannot be written in the file's encoding");
  for (std::size_t at = 0; at < utf8.size();) appendCharacter(out, nextCharacter(utf8, at), form);
}

// References are not resolved inside comments, but a comment only holds such characters when a
// program put them there, and the reference still tells which character it was. Line ends are
// written as LF, as every XML reader reads them there.
void appendComment(std::string& out, std::string_view utf8, const Output& form) {
  out += "<!--";
  bool afterHyphen = false;
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t character = nextXmlCharacter(utf8, at);
    if (character == '\r') {
      if (at < utf8.size() && utf8[at] == '\n') ++at;
      character = '\n';
    }
    if (character == '-' && afterHyphen) out += ' ';
    afterHyphen = character == '-';
    appendCharacter(out, character, form);
  }
  if (afterHyphen) out += ' ';
  out += "-->";
}

bool hasDuplicateAttribute(const pugi::xml_node& element) {
  std::vector<std::string_view> names;
  for (const pugi::xml_attribute& attribute : element.attributes())
    names.emplace_back(attribute.name());
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

void appendStartTag(std::string& out, const pugi::xml_node& element, const Output& form) {
  if (hasDuplicateAttribute(element))
    throw std::invalid_argument("The element \"" + std::string(element.name()) +
                                "\" has an attribute twice");
  out += '<';
  appendName(out, element.name(), form);
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    out += ' ';
    appendName(out, attribute.name(), form);
    out += "=\"";
    appendEscaped(out, attribute.value(), form);
    out += '"';
  }
  out += '>';
}

void appendEndTag(std::string& out, const pugi::xml_node& element, const Output& form) {
  out += "</";
  appendName(out, element.name(), form);
  out += '>';
}

// Everything but the start tag of an element's subtree; the end tag is written on the way up.
void appendLeaf(std::string& out, const pugi::xml_node& node, const Output& form) {
  switch (node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
      appendEscaped(out, node.value(), form);
      break;
    case pugi::node_comment:
      appendComment(out, node.value(), form);
      break;
    default:
      break;
  }
}

// Walks the subtree without recursion, so that a deeply nested document cannot exhaust the stack.
void appendSubtree(std::string& out, const pugi::xml_node& top, const Output& form) {
  pugi::xml_node node = top;
  for (;;) {
    if (node.type() == pugi::node_element) {
      appendStartTag(out, node, form);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      appendEndTag(out, node, form);
    } else {
      appendLeaf(out, node, form);
    }
    // Climb until a node with a following sibling, closing the elements left behind.
    while (node != top && !node.next_sibling()) {
      node = node.parent();
      appendEndTag(out, node, form);
    }
    if (node == top) return;
    node = node.next_sibling();
  }
}

// The root element and the comments beside it.
void appendDocument(std::string& out, const pugi::xml_document& document, const Output& form) {
  int elements = 0;
  for (const pugi::xml_node& node : document.children())
    elements += node.type() == pugi::node_element ? 1 : 0;
  if (elements != 1)
    throw std::invalid_argument("An XML document needs exactly one element at the top");
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_element || node.type() == pugi::node_comment)
      appendSubtree(out, node, form);
  }
}

// Brings a parsed document to what the writer writes back unchanged, or raises XmlParseError for
// what a strict parser rejects and no substitute can mend.
class ReadDocumentCheck : public pugi::xml_tree_walker {
 public:
  explicit ReadDocumentCheck(XmlEncoding encoding) : encoding_(encoding) {}

  bool for_each(pugi::xml_node& node) override {
    switch (node.type()) {
      case pugi::node_element:
        if (depth() == 0 && ++topElements_ > 1) fail(node, "A second element at the top");
        if (!isXmlName(node.name(), encoding_))
          fail(node, std::string("Not an element name: ") + node.name());
        if (hasDuplicateAttribute(node))
          fail(node, std::string("An attribute twice in element ") + node.name());
        for (pugi::xml_attribute& attribute : node.attributes()) {
          if (!isXmlName(attribute.name(), encoding_))
            fail(node, std::string("Not an attribute name: ") + attribute.name());
          replaceIfNeeded(attribute);
        }
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
      case pugi::node_comment:
        replaceIfNeeded(node);
        break;
      default:
        break;
    }
    return true;
  }

  // Where in the parsed text the refused node starts (-1: unknown), and why it was refused.
  std::ptrdiff_t failedOffset() const { return failedOffset_; }
  const std::string& reason() const { return reason_; }

 private:
  [[noreturn]] void fail(const pugi::xml_node& node, std::string reason) {
    failedOffset_ = node.offset_debug();
    reason_ = std::move(reason);
    throw XmlParseError();
  }

  template <typename Item>
  static void replaceIfNeeded(Item& item) {
    const std::string_view value = item.value();
    const std::string replaced = toXmlCharacters(value);
    if (replaced != value) item.set_value(replaced.c_str());
  }

  XmlEncoding encoding_;
  int topElements_ = 0;
  std::ptrdiff_t failedOffset_ = -1;
  std::string reason_;
};

// A character reference to U+0000 would end the text it stands in (the reader keeps texts as C
// strings), losing what follows; XML 1.0 cannot carry the character anyway. Such references in
// texts and attribute values become references to the substitute before parsing; comments, CDATA
// sections and processing instructions, where references are plain text, are left alone.
std::string withoutNullReferences(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  constexpr std::pair<std::string_view, std::string_view> kPlainText[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  while (at < bytes.size()) {
    const auto plain =
        std::find_if(std::begin(kPlainText), std::end(kPlainText),
                     [&](const auto& form) { return bytes.substr(at).starts_with(form.first); });
    if (plain != std::end(kPlainText)) {
      const std::size_t end = bytes.find(plain->second, at + plain->first.size());
      const std::size_t stop =
          end == std::string_view::npos ? bytes.size() : end + plain->second.size();
      out.append(bytes.substr(at, stop - at));
      at = stop;
      continue;
    }
    if (bytes.substr(at).starts_with("&#")) {
      std::size_t digits = at + 2;
      const bool hex = digits < bytes.size() && (bytes[digits] == 'x');
      if (hex) ++digits;
      std::size_t end = digits;
      while (end < bytes.size() && bytes[end] == '0') ++end;
      if (end > digits && end < bytes.size() && bytes[end] == ';') {
        out += "&#65533;";
        at = end + 1;
        continue;
      }
    }
    out += bytes[at++];
  }
  return out;
}

// "line L, column C: reason" for an offset into the text the parser worked on: the bytes as given,
// or their UTF-8 form when they were ISO-8859-1 (each byte from 0x80 on becomes two). Lines and
// columns count from 1; columns count characters. Without an offset, the reason alone.
std::string parseLocation(std::string_view bytes, bool latin1, std::ptrdiff_t offset,
                          std::string_view reason) {
  if (offset < 0) return std::string(reason);
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t parsed = 0;  // how far into the parser's text `bytes[i]` lies
  for (std::size_t i = 0; i < bytes.size() && parsed < static_cast<std::size_t>(offset); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    parsed += latin1 && byte >= 0x80 ? 2 : 1;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if (latin1 || (byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         std::string(reason);
}

pugi::xml_document parseChecked(std::string_view bytes, pugi::xml_encoding encoding,
                                XmlEncoding fileEncoding) {
  std::string cleaned;
  if (bytes.find("&#") != std::string_view::npos) {
    cleaned = withoutNullReferences(bytes);
    bytes = cleaned;
  }
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), kParseOptions, encoding);
  const bool latin1 = encoding == pugi::encoding_latin1;
  if (!result)
    throw XmlParseError(parseLocation(bytes, latin1, result.offset, result.description()));
  ReadDocumentCheck check(fileEncoding);
  try {
    document.traverse(check);
  } catch (const XmlParseError&) {
    throw XmlParseError(parseLocation(bytes, latin1, check.failedOffset(), check.reason()));
  }
  return document;
}

}  // namespace

std::string toXmlCharacters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) appendUtf8(out, nextXmlCharacter(utf8, at));
  return out;
}

std::string serializeXml(const pugi::xml_document& document) {
  std::string out(kXmlDeclaration);
  out += '\n';
  appendDocument(out, document, Output{});
  out += '\n';
  return out;
}

std::string serializeXml(const pugi::xml_document& document, const XmlFileForm& form) {
  std::string out = form.declaration;
  appendDocument(out, document, Output{form.encoding});
  out += form.lineEnd;
  return out;
}

namespace {

// The value of the pseudo-attribute `name` in an XML declaration, or empty.
std::string_view declarationValue(std::string_view declaration, std::string_view name) {
  for (std::size_t at = declaration.find(name); at != std::string_view::npos;
       at = declaration.find(name, at + 1)) {
    std::size_t i = at + name.size();
    while (i < declaration.size() && declaration[i] == ' ') ++i;
    if (i >= declaration.size() || declaration[i] != '=') continue;
    ++i;
    while (i < declaration.size() && declaration[i] == ' ') ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) continue;
    const char quote = declaration[i];
    const std::size_t end = declaration.find(quote, i + 1);
    if (end == std::string_view::npos) return {};
    return declaration.substr(i + 1, end - i - 1);
  }
  return {};
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one pseudo-attribute of an XML declaration at `at`: blanks, the name, "=" and a quoted
// value that `valueOk` accepts.
bool readPseudoAttribute(std::string_view text, std::size_t& at, std::string_view name,
                         bool (*valueOk)(std::string_view)) {
  std::size_t i = at;
  if (i >= text.size() || !isSpace(text[i])) return false;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (text.substr(i, name.size()) != name) return false;
  i += name.size();
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '=') return false;
  ++i;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return false;
  const std::size_t end = text.find(text[i], i + 1);
  if (end == std::string_view::npos || !valueOk(text.substr(i + 1, end - i - 1))) return false;
  at = end + 1;
  return true;
}

// An encoding name that the writer can stand behind: it writes single bytes, never UTF-16 or
// UTF-32.
bool isSingleByteEncodingName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  const std::string upper = upperAscii(name);
  return !upper.starts_with("UTF-16") && !upper.starts_with("UTF-32") &&
         !upper.starts_with("UTF16") && !upper.starts_with("UTF32") && !upper.starts_with("UCS");
}

// XML 1.0's XMLDecl: version 1.0, optionally an encoding and standalone yes or no.
bool isXmlDeclaration(std::string_view text) {
  if (!text.starts_with("<?xml") || !text.ends_with("?>")) return false;
  text = text.substr(0, text.size() - 2);
  std::size_t at = 5;
  if (!readPseudoAttribute(text, at, "version", [](std::string_view v) { return v == "1.0"; }))
    return false;
  readPseudoAttribute(text, at, "encoding", isSingleByteEncodingName);
  readPseudoAttribute(text, at, "standalone",
                      [](std::string_view v) { return v == "yes" || v == "no"; });
  while (at < text.size() && isSpace(text[at])) ++at;
  return at == text.size();
}

std::string declarationFor(XmlEncoding encoding) {
  switch (encoding) {
    case XmlEncoding::Utf8:
      return R"(<?xml version="1.0" encoding="UTF-8"?>)";
    case XmlEncoding::Ascii:
      return R"(<?xml version="1.0" encoding="US-ASCII"?>)";
    case XmlEncoding::Latin1:
      break;
  }
  return std::string(kXmlDeclaration);
}

}  // namespace

XmlFileForm xmlFileFormOf(std::string_view bytes) {
  XmlFileForm form;
  form.declaration.clear();
  form.encoding = XmlEncoding::Utf8;
  // A UTF-8 byte order mark stays in front of the declaration.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const std::size_t start = bytes.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  form.declaration = std::string(bytes.substr(0, start));
  if (bytes.substr(start).starts_with("<?xml")) {
    const std::size_t end = bytes.find("?>", start);
    if (end != std::string_view::npos) {
      form.declaration = std::string(bytes.substr(0, end + 2));
      const std::string encoding = upperAscii(declarationValue(form.declaration, "encoding"));
      if (encoding.empty() || encoding == "UTF-8" || encoding == "UTF8")
        form.encoding = XmlEncoding::Utf8;
      else if (encoding == "US-ASCII" || encoding == "ASCII")
        form.encoding = XmlEncoding::Ascii;
      else
        form.encoding = XmlEncoding::Latin1;
      // A declaration that a strict parser would reject is not carried over, nor a byte order
      // mark before one that names another encoding than UTF-8.
      const std::string_view mark =
          form.encoding == XmlEncoding::Utf8 ? bytes.substr(0, start) : std::string_view();
      if (!isXmlDeclaration(std::string_view(form.declaration).substr(start)))
        form.declaration = std::string(mark) + declarationFor(form.encoding);
      else if (mark.size() != start)
        form.declaration.erase(0, start);
    }
  }
  // The line end after the root element, as the file has it.
  const std::size_t last = bytes.find_last_not_of("\r\n");
  form.lineEnd =
      std::string(last == std::string_view::npos ? std::string_view{} : bytes.substr(last + 1));
  return form;
}

pugi::xml_document parseXml(std::string_view bytes, const XmlFileForm& form) {
  if (form.encoding == XmlEncoding::Latin1) return parseXml(bytes);
  return parseChecked(bytes, pugi::encoding_utf8, form.encoding);
}

pugi::xml_document parseXml(std::string_view latin1Text) {
  return parseChecked(latin1Text, pugi::encoding_latin1, XmlEncoding::Latin1);
}

std::string fileDetail(const std::filesystem::path& path, std::string_view detail) {
  std::string text = "file " + path.string();
  if (!detail.empty()) text.append(", ").append(detail);
  return text;
}

pugi::xml_document loadXmlFile(const std::filesystem::path& path) {
  const std::string bytes = platform::readFileBytes(path);
  try {
    return parseXml(bytes);
  } catch (XmlParseError& error) {
    error.setDetail(fileDetail(path, error.detail()));
    throw;
  }
}

}  // namespace qm
