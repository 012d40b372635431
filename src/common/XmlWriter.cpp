#include "common/XmlWriter.h"

#include <algorithm>
#include <cstdint>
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

void appendUtf8(std::string& out, char32_t character) {
  if (character < 0x80) {
    out += static_cast<char>(character);
  } else if (character < 0x800) {
    out += static_cast<char>(0xC0 | (character >> 6));
    out += static_cast<char>(0x80 | (character & 0x3F));
  } else if (character < 0x10000) {
    out += static_cast<char>(0xE0 | (character >> 12));
    out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (character & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (character >> 18));
    out += static_cast<char>(0x80 | ((character >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (character & 0x3F));
  }
}

void appendReference(std::string& out, char32_t character) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(character));
  out += ';';
}

// Attribute values and texts.
void appendEscaped(std::string& out, std::string_view utf8) {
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
        if (character <= 0xFF)
          out += static_cast<char>(character);
        else
          appendReference(out, character);
    }
  }
}

// XML 1.0 names within ISO-8859-1 (the letters of Latin-1, not its signs).
bool isNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}

bool isNameCharacter(char32_t c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7;
}

bool isLatin1XmlName(std::string_view utf8) {
  if (utf8.empty()) return false;
  for (std::size_t at = 0; at < utf8.size();) {
    const bool first = at == 0;
    const char32_t character = nextCharacter(utf8, at);
    if (first ? !isNameStart(character) : !isNameCharacter(character)) return false;
  }
  return true;
}

// Element and attribute names have no escapes; the programs only use ASCII names.
void appendName(std::string& out, std::string_view utf8) {
  if (!isLatin1XmlName(utf8))
    throw std::invalid_argument("The XML name \"" + std::string(utf8) +
                                "\" is not an XML name of ISO-8859-1 characters");
  for (std::size_t at = 0; at < utf8.size();) out += static_cast<char>(nextCharacter(utf8, at));
}

// References are not resolved inside comments, but a comment only holds such characters when a
// program put them there, and the reference still tells which character it was. Line ends are
// written as LF, as every XML reader reads them there.
void appendComment(std::string& out, std::string_view utf8) {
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
    if (character <= 0xFF)
      out += static_cast<char>(character);
    else
      appendReference(out, character);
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

void appendStartTag(std::string& out, const pugi::xml_node& element) {
  if (hasDuplicateAttribute(element))
    throw std::invalid_argument("The element \"" + std::string(element.name()) +
                                "\" has an attribute twice");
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

std::string toXmlCharacters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) appendUtf8(out, nextXmlCharacter(utf8, at));
  return out;
}

std::string serializeXml(const pugi::xml_document& document) {
  int elements = 0;
  for (const pugi::xml_node& node : document.children())
    elements += node.type() == pugi::node_element ? 1 : 0;
  if (elements != 1)
    throw std::invalid_argument("An XML document needs exactly one element at the top");
  std::string out(kXmlDeclaration);
  out += '\n';
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_element || node.type() == pugi::node_comment)
      appendSubtree(out, node);
  }
  out += '\n';
  return out;
}

namespace {

// Brings a parsed document to what the writer writes back unchanged, or raises XmlParseError for
// what a strict parser rejects and no substitute can mend.
class ReadDocumentCheck : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    switch (node.type()) {
      case pugi::node_element:
        if (depth() == 0 && ++topElements_ > 1) throw XmlParseError();
        if (!isLatin1XmlName(node.name()) || hasDuplicateAttribute(node)) throw XmlParseError();
        for (pugi::xml_attribute& attribute : node.attributes()) {
          if (!isLatin1XmlName(attribute.name())) throw XmlParseError();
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

 private:
  template <typename Item>
  static void replaceIfNeeded(Item& item) {
    const std::string_view value = item.value();
    std::string replaced = toXmlCharacters(value);
    if (replaced != value) item.set_value(replaced.c_str());
  }

  int topElements_ = 0;
};

}  // namespace

pugi::xml_document parseXml(std::string_view latin1Text) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(latin1Text.data(), latin1Text.size(),
                                                             kParseOptions, pugi::encoding_latin1);
  if (!result) throw XmlParseError();
  ReadDocumentCheck check;
  document.traverse(check);
  return document;
}

pugi::xml_document loadXmlFile(const std::filesystem::path& path) {
  return parseXml(platform::readFileBytes(path));
}

}  // namespace qm
