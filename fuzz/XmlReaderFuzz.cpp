// Bytes -> the project's reader -> written form: whatever the reader accepts, the writer turns
// into a document that a strict parser accepts and that reads and writes back unchanged.
#include <string>

#include "ExpatCheck.h"
#include "FuzzSupport.h"
#include "common/XmlWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pugi::xml_document document;
  try {
    document = qm::parseXml(text);
  } catch (const qm::XmlParseError&) {
    return 0;
  }
  const std::string written = qm::serializeXml(document);
  const qm::fuzz::StrictReading strict = qm::fuzz::readStrictly(written);
  qm::fuzz::check(strict.wellFormed, "a written document is well-formed XML (" + strict.error + ")",
                  written);
  qm::fuzz::check(qm::serializeXml(qm::parseXml(written)) == written,
                  "a written document read and written again is unchanged", written);
  return 0;
}
