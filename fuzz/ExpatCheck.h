#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <expat.h>

#include "FuzzSupport.h"

// A strict XML 1.0 parser's view of a document: whether it is well-formed, and what it holds.
namespace qm::fuzz {

struct StrictReading {
  bool wellFormed = false;
  std::string error;
  std::vector<std::string> attributeValues;  // UTF-8, in document order
  std::string text;                          // all character data, UTF-8
};

inline StrictReading readStrictly(std::string_view document) {
  StrictReading reading;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &reading);
  // The writers put ISO-8859-1 bytes under any encoding name other than UTF-8 and US-ASCII.
  XML_SetUnknownEncodingHandler(
      parser,
      [](void*, const XML_Char*, XML_Encoding* info) -> int {
        for (int i = 0; i < 256; ++i) info->map[i] = i;
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
      },
      nullptr);
  XML_SetStartElementHandler(parser, [](void* user, const XML_Char*, const XML_Char** attributes) {
    auto& out = *static_cast<StrictReading*>(user);
    for (int i = 0; attributes[i]; i += 2) out.attributeValues.emplace_back(attributes[i + 1]);
  });
  XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* text, int length) {
    static_cast<StrictReading*>(user)->text.append(text, static_cast<std::size_t>(length));
  });
  reading.wellFormed = XML_Parse(parser, document.data(), static_cast<int>(document.size()),
                                 XML_TRUE) == XML_STATUS_OK;
  if (!reading.wellFormed) {
    reading.error = XML_ErrorString(XML_GetErrorCode(parser));
    reading.error += " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                     std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return reading;
}

// What every settings file a program writes must be, whatever it was given.
inline void checkWellFormed(const std::string& written) {
  const StrictReading strict = readStrictly(written);
  check(strict.wellFormed, "a written settings file is well-formed XML (" + strict.error + ")",
        written);
}

}  // namespace qm::fuzz
