#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/ErrorDetail.h"

// The settings files' XML form. Documents hold UTF-8 in memory; the files are ISO-8859-1:
//
//   <?xml version="1.0" encoding="ISO-8859-1"?>LF<root ...>...</root>LF
//
// The root element stands on one line without indentation, every element has an end tag, and in
// attribute values (and texts) the characters " & ' < > are written as &#34; &#38; &#39; &#60;
// &#62;. CR, LF and TAB are written as &#13; &#10; &#9; because XML readers turn literal ones in
// attribute values into blanks, which would lose the line breaks of a mail template. Characters
// U+0000-U+00FF become single bytes, every other character a decimal character reference.
//
// XML 1.0 cannot carry the other control characters (U+0000-U+001F but TAB, LF and CR), U+FFFE
// and U+FFFF, not even as references, and names taken from the journal may hold any bytes. Those
// characters, and every byte that is not part of valid UTF-8, are written as the substitute
// character U+FFFD (&#65533;); the reader reads them the same way, references to surrogates and to
// numbers beyond U+10FFFF included, so a document read and written again is unchanged. A double
// hyphen in a comment is written as "- -", and a comment never ends with a hyphen, because a
// strict parser rejects both; line ends in a comment are written as LF.

namespace qm {

inline constexpr std::string_view kXmlDeclaration =
    R"(<?xml version="1.0" encoding="ISO-8859-1"?>)";

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what stands for a character XML 1.0 cannot carry.
inline constexpr std::string_view kXmlSubstitute = "\xEF\xBF\xBD";

// The UTF-8 text with every character that XML 1.0 cannot carry, and every byte that is not part
// of valid UTF-8, replaced by kXmlSubstitute (one for each broken sequence).
std::string toXmlCharacters(std::string_view utf8);

// A settings file that is not well-formed XML: "Parser error.", with where and why as its detail
// ("line 3, column 15: Start-end tags mismatch"; loadXmlFile and the settings files put "file
// <path>, " in front).
class XmlParseError : public DetailedError {
 public:
  explicit XmlParseError(std::string detail = {})
      : DetailedError("Parser error.", std::move(detail)) {}
};

// The document in the file form above (ISO-8859-1 bytes). Whatever declaration the document holds,
// the fixed one is written. Of the nodes beside the root element only comments are kept. Throws
// std::invalid_argument when the document cannot become well-formed XML in ISO-8859-1: not exactly
// one element at the top, an element or attribute name that is not an XML name of ISO-8859-1
// characters, or an attribute name twice in one element.
std::string serializeXml(const pugi::xml_document& document);

// Parses ISO-8859-1 text, whatever encoding it declares. Line breaks and tabs in attribute values
// stay as they are rather than becoming blanks (files written by hand or by earlier versions hold
// literal ones); comments are kept; values and texts are read through toXmlCharacters. Throws
// XmlParseError, also for what the writer could not write again (see serializeXml), which a strict
// parser rejects as well.
pugi::xml_document parseXml(std::string_view latin1Text);

// A file form that keeps what a file was read with: its declaration (verbatim, possibly empty;
// one that is not a well-formed XML 1.0 declaration, or names UTF-16 or UTF-32, is replaced by
// the plain one of its encoding),
// the encoding it names (ISO-8859-1 for any name other than UTF-8 or US-ASCII; UTF-8 without a
// declaration), and the line end after the root element. Written in this form, the document has
// no line break between the declaration and the root element; characters are written in the
// form's encoding (references for what it lacks), with the substitutes and the refusals above.
enum class XmlEncoding { Latin1, Utf8, Ascii };
struct XmlFileForm {
  std::string declaration = std::string(kXmlDeclaration);
  XmlEncoding encoding = XmlEncoding::Latin1;
  std::string lineEnd = "\r\n";
};

XmlFileForm xmlFileFormOf(std::string_view bytes);
std::string serializeXml(const pugi::xml_document& document, const XmlFileForm& form);
// Parses bytes in the encoding of `form`, as parseXml above does. Throws XmlParseError.
pugi::xml_document parseXml(std::string_view bytes, const XmlFileForm& form);

// "file <path>, " followed by the detail the error has (if any).
std::string fileDetail(const std::filesystem::path& path, std::string_view detail);

// Reads and parses a file; a file that cannot be read raises the std::system_error of FileIo.h.
pugi::xml_document loadXmlFile(const std::filesystem::path& path);

}  // namespace qm
