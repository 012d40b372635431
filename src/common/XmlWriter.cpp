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

void appendReference(std::string& out, char32_t character) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(character));
  out += ';';
}

// Attribute values and texts.
void appendEscaped(std::string& out, std::string_view utf8) {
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
        if (character <= 0xFF)
          out += static_cast<char>(character);
        else
          appendReference(out, character);
    }
  }
}

// Element and attribute names have no escapes; the programs only use ASCII names.
void appendName(std::string& out, std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t character = nextCharacter(utf8, at);
    if (character > 0xFF)
      throw std::invalid_argument("The XML name \"" + std::string(utf8) +
                                  "\" cannot be written in ISO-8859-1");
    out += static_cast<char>(character);
  }
}

// References are not resolved inside comments, but a comment only holds such characters when a
// program put them there, and the reference still tells which character it was.
void appendComment(std::string& out, std::string_view utf8) {
  out += "<!--";
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t character = nextCharacter(utf8, at);
    if (character <= 0xFF)
      out += static_cast<char>(character);
    else
      appendReference(out, character);
  }
  out += "-->";
}

void appendStartTag(std::string& out, const pugi::xml_node& element) {
  out += '<';
  appendName(out, element.name());
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    out += ' ';
    appendName(out, attribute.name());
    out += "=\"";
    appendEscaped(out, attribute.value());
    out += '"';
  }
  out += '>';
}

void appendEndTag(std::string& out, const pugi::xml_node& element) {
  out += "</";
  appendName(out, element.name());
  out += '>';
}

// Everything but the start tag of an element's subtree; the end tag is written on the way up.
void appendLeaf(std::string& out, const pugi::xml_node& node) {
  switch (node.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
      appendEscaped(out, node.value());
      break;
    case pugi::node_comment:
      appendComment(out, node.value());
      break;
    default:
      break;
  }
}

// Walks the subtree without recursion, so that a deeply nested document cannot exhaust the stack.
void appendSubtree(std::string& out, const pugi::xml_node& top) {
  pugi::xml_node node = top;
  for (;;) {
    if (node.type() == pugi::node_element) {
      appendStartTag(out, node);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      appendEndTag(out, node);
    } else {
      appendLeaf(out, node);
    }
    // Climb until a node with a following sibling, closing the elements left behind.
    while (node != top && !node.next_sibling()) {
      node = node.parent();
      appendEndTag(out, node);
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
      appendSubtree(out, node);
  }
  out += '\n';
  return out;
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
