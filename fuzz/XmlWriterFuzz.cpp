// Values -> document -> written form: every document the writer produces is well-formed for a
// strict parser, which reads back every XML 1.0 character of each value unchanged and in its
// place, and U+FFFD for each other character and for each broken UTF-8 sequence (at least one and
// at most one a byte); the project's own reader reads back the same and writes the very same bytes
// again.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ExpatCheck.h"
#include "FuzzSupport.h"
#include "common/XmlWriter.h"

namespace {

constexpr const char* kNames[] = {"detect", "servicedetect",   "computer",   "service",
                                  "events", "settings",        "smtpserver", "eventdetect",
                                  "log",    "event",           "a\xC3\xA9",  "x.y-z_1",
                                  ":n",     "\xC3\xBF\xC2\xB7"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

using qm::fuzz::check;

// A value as the model sees it: characters that must come back as they are, and runs that must
// come back as U+FFFD, between `fewest` and `most` of them.
struct Piece {
  char32_t character = 0;  // 0: a run of substitutes
  std::size_t fewest = 0;
  std::size_t most = 0;
};

// The character of the well-formed UTF-8 sequence at `at` (Unicode's table of well-formed byte
// sequences) and its length; length 0 when the bytes there are no such sequence.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
  };
  const unsigned lead = byte(0);
  const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  if (lead < 0x80) return {lead, 1};
  if (in(lead, 0xC2, 0xDF) && in(byte(1), 0x80, 0xBF))
    return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
  const unsigned high = lead == 0xED ? 0x9F : 0xBF;
  if (in(lead, 0xE0, 0xEF) && in(byte(1), low, high) && in(byte(2), 0x80, 0xBF))
    return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  const unsigned low4 = lead == 0xF0 ? 0x90 : 0x80;
  const unsigned high4 = lead == 0xF4 ? 0x8F : 0xBF;
  if (in(lead, 0xF0, 0xF4) && in(byte(1), low4, high4) && in(byte(2), 0x80, 0xBF) &&
      in(byte(3), 0x80, 0xBF))
    return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                (byte(3) & 0x3F),
            4};
  return {0, 0};
}

// XML 1.0's Char production.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr char32_t kReplacement = 0xFFFD;

void addSubstitutes(std::vector<Piece>& pieces, std::size_t fewest, std::size_t most) {
  if (pieces.empty() || pieces.back().character != 0) pieces.push_back({});
  pieces.back().fewest += fewest;
  pieces.back().most += most;
}

// Appends what a value must read back as: each XML character other than U+FFFD itself; one
// substitute for U+FFFD and for each character that XML cannot carry; one to n for a run of n
// bytes that are no well-formed UTF-8.
void expect(std::vector<Piece>& pieces, std::string_view value) {
  std::size_t broken = 0;
  for (std::size_t at = 0; at < value.size();) {
    const auto [character, length] = decodeAt(value, at);
    if (length == 0) {
      ++broken;
      ++at;
      continue;
    }
    if (broken > 0) addSubstitutes(pieces, 1, broken);
    broken = 0;
    if (isXmlChar(character) && character != kReplacement)
      pieces.push_back({character, 0, 0});
    else
      addSubstitutes(pieces, 1, 1);
    at += length;
  }
  if (broken > 0) addSubstitutes(pieces, 1, broken);
}

// Whether `read` (what a strict parser gave) is what the pieces ask for.
bool matches(const std::vector<Piece>& pieces, std::string_view read) {
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < read.size();) {
    const auto [character, length] = decodeAt(read, at);
    if (length == 0) return false;
    characters.push_back(character);
    at += length;
  }
  std::size_t next = 0;
  for (const Piece& piece : pieces) {
    if (piece.character != 0) {
      if (next >= characters.size() || characters[next] != piece.character) return false;
      ++next;
      continue;
    }
    std::size_t substitutes = 0;
    while (next < characters.size() && characters[next] == kReplacement) ++substitutes, ++next;
    if (substitutes < piece.fewest || substitutes > piece.most) return false;
  }
  return next == characters.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader input(data, size);
  pugi::xml_document document;
  pugi::xml_node current = document.append_child(kNames[input.byte() % kNameCount]);
  pugi::xml_node root = current;
  std::vector<std::string> values;
  std::vector<std::string> texts;
  int nodes = 0;
  while (!input.empty() && ++nodes < 500) {
    const std::uint8_t operation = input.byte();
    switch (operation % 6) {
      case 0:
        current = current.append_child(kNames[input.byte() % kNameCount]);
        break;
      case 1:
        if (current != root) current = current.parent();
        break;
      case 2: {
        // Attribute names unique within the element, so the document stays writable.
        const std::string name = "v" + std::to_string(nodes);
        current.append_attribute(name.c_str()).set_value(std::string(input.text()).c_str());
        break;
      }
      case 3:
      case 4: {
        pugi::xml_node text =
            current.append_child(operation % 6 == 3 ? pugi::node_pcdata : pugi::node_cdata);
        text.set_value(std::string(input.text()).c_str());
        // The reader drops texts of blanks only (the indentation of hand-written files), so the
        // programs never write one.
        if (std::string_view(text.value()).find_first_not_of(' ') == std::string_view::npos)
          current.remove_child(text);
        break;
      }
      case 5:
        current.append_child(pugi::node_comment).set_value(std::string(input.text()).c_str());
        break;
    }
  }
  // What the values hold once pugixml has them (a NUL ends a value), in document order.
  struct Collect : pugi::xml_tree_walker {
    std::vector<std::string>* values;
    std::vector<std::string>* texts;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element) {
        for (const pugi::xml_attribute& attribute : node.attributes())
          values->emplace_back(attribute.value());
      } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        texts->emplace_back(node.value());
      }
      return true;
    }
  } collect;
  collect.values = &values;
  collect.texts = &texts;
  for (const auto& attribute : root.attributes()) values.emplace_back(attribute.value());
  root.traverse(collect);

  const std::string written = qm::serializeXml(document);
  const qm::fuzz::StrictReading strict = qm::fuzz::readStrictly(written);
  check(strict.wellFormed, "a written document is well-formed XML (" + strict.error + ")", written);
  check(strict.attributeValues.size() == values.size(), "a strict parser reads every value written",
        written);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<Piece> pieces;
    expect(pieces, values[i]);
    check(matches(pieces, strict.attributeValues[i]),
          "a value reads back with its XML characters and U+FFFD for the rest",
          values[i] + " -> " + strict.attributeValues[i]);
  }
  // Texts are read as one: their pieces follow each other.
  std::vector<Piece> textPieces;
  for (const std::string& text : texts) expect(textPieces, text);
  check(matches(textPieces, strict.text),
        "the texts read back with their XML characters and U+FFFD for the rest", written);

  pugi::xml_document reread = qm::parseXml(written);
  check(qm::serializeXml(reread) == written,
        "a written document read and written again is unchanged", written);
  return 0;
}
