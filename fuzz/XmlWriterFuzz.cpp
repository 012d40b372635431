// Values -> document -> written form: every document the writer produces is well-formed for a
// strict parser, which reads back each value as the writer's substitute rule makes it, and the
// project's own reader reads back the same and writes the very same bytes again.
#include <stdexcept>
#include <string>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader input(data, size);
  pugi::xml_document document;
  pugi::xml_node current = document.append_child(kNames[input.byte() % kNameCount]);
  pugi::xml_node root = current;
  std::vector<std::string> expectedValues;
  std::string expectedText;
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
    std::string* text;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element) {
        for (const pugi::xml_attribute& attribute : node.attributes())
          values->push_back(qm::toXmlCharacters(attribute.value()));
      } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        *text += qm::toXmlCharacters(node.value());
      }
      return true;
    }
  } collect;
  collect.values = &expectedValues;
  collect.text = &expectedText;
  for (const auto& attribute : root.attributes())
    expectedValues.push_back(qm::toXmlCharacters(attribute.value()));
  root.traverse(collect);

  const std::string written = qm::serializeXml(document);
  const qm::fuzz::StrictReading strict = qm::fuzz::readStrictly(written);
  check(strict.wellFormed, "a written document is well-formed XML (" + strict.error + ")", written);
  check(strict.attributeValues == expectedValues, "a strict parser reads the values written",
        written);
  check(strict.text == expectedText, "a strict parser reads the texts written", written);

  pugi::xml_document reread = qm::parseXml(written);
  check(qm::serializeXml(reread) == written,
        "a written document read and written again is unchanged", written);
  return 0;
}
