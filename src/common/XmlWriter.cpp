#include "common/XmlWriter.h"

#include <cstdint>

#include "platform/FileIo.h"

namespace qm {

namespace {

constexpr unsigned int kParseOptions =
    (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_comments;

// Decodes the UTF-8 character at `at` and advances past it. A byte that does not start a valid
// sequence is taken as the ISO-8859-1 character of the same value, so that no byte is lost.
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
  bool valid = length > 0 && at + length <= text.size();
  for (std::size_t i = 1; valid && i < length; ++i) {
    valid = (byte(at + i) & 0xC0) == 0x80;
    character = (character << 6) | (byte(at + i) & 0x3F);
  }
  valid = valid && character >= smallest && character <= 0x10FFFF &&
          (character < 0xD800 || character > 0xDFFF);
  if (!valid) {
    ++at;
    return lead;
  }
  at += length;
  return character;
}

// How characters go into the file: ISO-8859-1 bytes (or ASCII) with references for the rest, or
// UTF-8; and whether characters that XML 1.0 cannot carry are replaced by U+FFFD.
struct Output {
  XmlEncoding encoding = XmlEncoding::Latin1;
  bool substituteInvalid = false;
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

// Control characters other than TAB, LF and CR, and U+FFFE/U+FFFF, are not XML 1.0 characters.
bool xmlCannotCarry(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

void appendReference(std::string& out, char32_t character) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(character));
  out += ';';
}

// A character outside markup: written directly when the encoding has it, else as a reference.
void appendCharacter(std::string& out, char32_t character, const Output& form) {
  if (form.substituteInvalid && xmlCannotCarry(character)) character = 0xFFFD;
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
    const char32_t character = nextCharacter(utf8, at);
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

// Element and attribute names have no escapes; the programs only use ASCII names.
void appendName(std::string& out, std::string_view utf8, const Output& form) {
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t character = nextCharacter(utf8, at);
    const char32_t limit = form.encoding == XmlEncoding::Utf8    ? 0x10FFFF
                           : form.encoding == XmlEncoding::Ascii ? 0x7F
                                                                 : 0xFF;
    if (character > limit)
      throw std::invalid_argument("The XML name \"" + std::string(utf8) +
                                  "\" cannot be written in the file's encoding");
    appendCharacter(out, character, {form.encoding, false});
  }
}

// References are not resolved inside comments, but a comment only holds such characters when a
// program put them there, and the reference still tells which character it was.
void appendComment(std::string& out, std::string_view utf8, const Output& form) {
  out += "<!--";
  for (std::size_t at = 0; at < utf8.size();) appendCharacter(out, nextCharacter(utf8, at), form);
  out += "-->";
}

void appendStartTag(std::string& out, const pugi::xml_node& element, const Output& form) {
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

}  // namespace

std::string serializeXml(const pugi::xml_document& document) {
  std::string out(kXmlDeclaration);
  out += '\n';
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_element || node.type() == pugi::node_comment)
      appendSubtree(out, node, Output{});
  }
  out += '\n';
  return out;
}

std::string serializeXml(const pugi::xml_document& document, const XmlFileForm& form) {
  const Output output{form.encoding, true};
  std::string out = form.declaration;
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_element || node.type() == pugi::node_comment)
      appendSubtree(out, node, output);
  }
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
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) throw XmlParseError();
  return document;
}

pugi::xml_document parseXml(std::string_view latin1Text) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(latin1Text.data(), latin1Text.size(),
                                                             kParseOptions, pugi::encoding_latin1);
  if (!result) throw XmlParseError();
  return document;
}

pugi::xml_document loadXmlFile(const std::filesystem::path& path) {
  return parseXml(platform::readFileBytes(path));
}

}  // namespace qm
