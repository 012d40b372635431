/*
 * Tests the XML writer and reader. serializeXml writes a pugixml document in a file form: by
 * default an ISO-8859-1 declaration, explicit end tags, no indentation, a final "\n", and
 * characters outside Latin-1 as decimal references. parseXml reads bytes as ISO-8859-1 into UTF-8
 * and throws XmlParseError with a fixed what() and a located detail. toXmlCharacters defines which
 * characters become the substitute, and both writer and reader must agree with it. The second
 * namespace block checks how xmlFileFormOf records a file's declaration, encoding and line end,
 * and how serializeXml writes a document in each encoding.
 */
#include "common/XmlWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "ScratchFolder.h"

namespace qm {
namespace {

// Every default serialization starts with this line.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// A document whose element <a> carries `value` (UTF-8) in attribute "v".
pugi::xml_document withAttribute(const std::string& value) {
  pugi::xml_document document;
  document.append_child("a").append_attribute("v").set_value(value.c_str());
  return document;
}

struct AttributeForm {
  const char* name;
  std::string value;     // UTF-8
  // These are the bytes between the quotes, as they appear in the file.
  std::string expected;  // as written, ISO-8859-1
};

class AttributeFormTest : public ::testing::TestWithParam<AttributeForm> {};

// The writer uses double quotes and gives the empty element an end tag.
TEST_P(AttributeFormTest, IsWrittenInTheFileForm) {
  EXPECT_EQ(serializeXml(withAttribute(GetParam().value)),
            kDeclaration + "<a v=\"" + GetParam().expected + "\"></a>\n");
}

// Reading the written text back must give the original UTF-8 value unchanged.
TEST_P(AttributeFormTest, SurvivesAWriteAndARead) {
  const pugi::xml_document reread = parseXml(serializeXml(withAttribute(GetParam().value)));
  EXPECT_EQ(std::string(reread.child("a").attribute("v").value()), GetParam().value);
}

// Markup characters become decimal references, not named entities. CR, LF and tab are escaped so a
// reader's attribute normalization does not turn them into spaces. Latin-1 characters go out as
// single bytes (é, U+00E9, is byte E9); others become references (€ is U+20AC = 8364, the emoji is
// U+1F600 = 128512).
INSTANTIATE_TEST_SUITE_P(
    Values, AttributeFormTest,
    ::testing::Values(AttributeForm{"Plain", "Service %s is %status%", "Service %s is %status%"},
                      AttributeForm{"Empty", "", ""},
                      AttributeForm{"Markup", "\"&'<>", "&#34;&#38;&#39;&#60;&#62;"},
                      AttributeForm{"EntityLookalike", "&amp;", "&#38;amp;"},
                      AttributeForm{"CrLf", "line 1\r\nline 2", "line 1&#13;&#10;line 2"},
                      AttributeForm{"Lf", "line 1\nline 2\n", "line 1&#10;line 2&#10;"},
                      AttributeForm{"LoneCr", "a\rb", "a&#13;b"},
                      AttributeForm{"Tab", "a\tb", "a&#9;b"},
                      AttributeForm{"Latin1", "caf\xC3\xA9 \xC3\x9F \xC2\xA0\xC3\xBF",
                                    "caf\xE9 \xDF \xA0\xFF"},
                      AttributeForm{"Euro", "\xE2\x82\xAC 5", "&#8364; 5"},
                      AttributeForm{"PolishL",
                                    "\xC5\x82\xC3\xB3"
                                    "d\xC5\xBA",
                                    "&#322;\xF3"
                                    "d&#378;"},
                      AttributeForm{"Emoji", "ok \xF0\x9F\x98\x80", "ok &#128512;"},
                      AttributeForm{"Mixed", "a & \xE2\x82\xAC\r\n\"q\"",
                                    "a &#38; &#8364;&#13;&#10;&#34;q&#34;"}),
    [](const auto& info) { return info.param.name; });

struct DocumentForm {
  const char* name;
  // The bytes are read as ISO-8859-1, whatever the declaration says.
  std::string input;  // ISO-8859-1 text to parse
  std::string expected;
};

class DocumentFormTest : public ::testing::TestWithParam<DocumentForm> {};

TEST_P(DocumentFormTest, IsRewrittenInTheFileForm) {
  EXPECT_EQ(serializeXml(parseXml(GetParam().input)), GetParam().expected);
}

// Self-closing tags get end tags, any declaration is replaced, indentation text is dropped, and
// attribute order is kept. References are resolved and then written the writer's way: &#x20AC;
// becomes &#8364;, and &#233; becomes byte E9. CDATA merges into escaped text.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentFormTest,
    ::testing::Values(
        DocumentForm{"EmptyElementsGetEndTags", "<a><b/><c x=\"1\"/></a>",
                     kDeclaration + "<a><b></b><c x=\"1\"></c></a>\n"},
        DocumentForm{"DeclarationIsReplaced",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a></a>",
                     kDeclaration + "<a></a>\n"},
        DocumentForm{"IndentationIsDropped", "<a>\r\n  <b y='2'>\r\n    <c/>\r\n  </b>\r\n</a>\r\n",
                     kDeclaration + "<a><b y=\"2\"><c></c></b></a>\n"},
        DocumentForm{"AttributeOrderIsKept", "<a z=\"1\" b=\"2\" m=\"3\"></a>",
                     kDeclaration + "<a z=\"1\" b=\"2\" m=\"3\"></a>\n"},
        DocumentForm{"DefaultDocumentWithCrLf",
                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><detect><servicedetect>"
                     "</servicedetect><eventdetect></eventdetect></detect>\r\n",
                     kDeclaration +
                         "<detect><servicedetect></servicedetect><eventdetect></eventdetect>"
                         "</detect>\n"},
        DocumentForm{"Latin1BytesStayBytes", "<a v=\"\xE9\xFC\"></a>",
                     kDeclaration + "<a v=\"\xE9\xFC\"></a>\n"},
        DocumentForm{"ReferencesAreResolvedAndRewritten", "<a v=\"&amp;&quot;&#x20AC;&#233;\"></a>",
                     kDeclaration + "<a v=\"&#38;&#34;&#8364;\xE9\"></a>\n"},
        DocumentForm{"TextIsEscaped", "<a>x &lt; y<![CDATA[&]]></a>",
                     kDeclaration + "<a>x &#60; y&#38;</a>\n"},
        DocumentForm{"CommentsAreKept", "<!-- top --><a><!-- in --><b></b></a>",
                     kDeclaration + "<!-- top --><a><!-- in --><b></b></a>\n"},
        DocumentForm{"LiteralLineBreakInAttributeIsKept", "<a v=\"1\r\n2\n3\t4\"></a>",
                     kDeclaration + "<a v=\"1&#10;2&#10;3&#9;4\"></a>\n"},
        DocumentForm{"DeepNesting", "<a><b><c><d><e></e></d></c><f></f></b><g></g></a>",
                     kDeclaration + "<a><b><c><d><e></e></d></c><f></f></b><g></g></a>\n"},
        DocumentForm{"ReferenceToASurrogateIsReadAsTheSubstitute", "<a v=\"x&#xD800;y\"></a>",
                     kDeclaration + "<a v=\"x&#65533;y\"></a>\n"},
        DocumentForm{"ReferenceBeyondUnicodeIsReadAsTheSubstitute",
                     "<a v=\"&#x110000;\">&#1114112;</a>",
                     kDeclaration + "<a v=\"&#65533;\">&#65533;</a>\n"},
        DocumentForm{"ControlCharactersAreReadAsTheSubstitute",
                     "<a v=\"1\x01&#2;\x1B[0m\">\x7F&#xFFFE;</a>",
                     kDeclaration + "<a v=\"1&#65533;&#65533;&#65533;[0m\">\x7F&#65533;</a>\n"},
        // The reader would end the text at U+0000 and lose what follows it.
        DocumentForm{"ReferenceToNullKeepsWhatFollows",
                     "<a v=\"x&#0;y&#x000;z\"> &#00;ab\x01\r</a>",
                     kDeclaration + "<a v=\"x&#65533;y&#65533;z\"> &#65533;ab&#65533;&#10;</a>\n"},
        DocumentForm{"ReferenceToNullInACommentIsCommentText",
                     "<a><!-- &#0; --><!----><!--&#0;--><![CDATA[&#0;]]><?p &#0;?>&#0;</a>",
                     kDeclaration + "<a><!-- &#0; --><!----><!--&#0;-->&#38;#0;&#65533;</a>\n"},
        DocumentForm{"DoubleHyphensInCommentsAreSplit", "<a><!--a--b----c---></a><!-- - -->",
                     kDeclaration + "<a><!--a- -b- - - -c- --></a><!-- - -->\n"}),
    [](const auto& info) { return info.param.name; });

struct SubstituteCase {
  const char* name;
  std::string utf8;
  std::string expected;  // UTF-8, kXmlSubstitute for each character XML cannot carry
};

class SubstituteTest : public ::testing::TestWithParam<SubstituteCase> {};

// Only characters XML 1.0 cannot carry change; everything else keeps its UTF-8 bytes.
TEST_P(SubstituteTest, ReplacesWhatXmlCannotCarry) {
  EXPECT_EQ(toXmlCharacters(GetParam().utf8), GetParam().expected);
}

// Writing and reading back must give exactly what toXmlCharacters gives, so the writer and reader
// substitute the same characters.
TEST_P(SubstituteTest, IsWhatTheWriterWritesAndTheReaderReads) {
  const pugi::xml_document reread = parseXml(serializeXml(withAttribute(GetParam().utf8)));
  EXPECT_EQ(std::string(reread.child("a").attribute("v").value()), GetParam().expected);
}

// Held as std::string so the expected values below can be built with +.
const std::string kS(kXmlSubstitute);

// Tab, CR and LF are kept, and the other C0 controls are replaced. DEL and C1 are kept. U+FFFE and
// U+FFFF are replaced. Each stray byte, and each byte of a cut sequence, becomes one substitute
// ("\xE2\x82x" gives two, then x). A surrogate, a value above U+10FFFF, or an overlong form counts
// as one bad sequence.
INSTANTIATE_TEST_SUITE_P(
    Texts, SubstituteTest,
    ::testing::Values(
        SubstituteCase{"Plain", "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\t\r\n",
                       "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\t\r\n"},
        SubstituteCase{"C0Controls", std::string("a\x01\x08\x0B\x0C\x1B[1m\x1F", 10),
                       "a" + kS + kS + kS + kS + kS + "[1m" + kS},
        SubstituteCase{"DelAndC1AreCharacters", "\x7F\xC2\x85\xC2\x9F", "\x7F\xC2\x85\xC2\x9F"},
        SubstituteCase{"Noncharacters", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", kS + kS + kS},
        SubstituteCase{"BrokenBytes", "a\xE9z\xC3", "a" + kS + "z" + kS},
        SubstituteCase{"TruncatedSequence", "\xE2\x82x", kS + kS + "x"},
        SubstituteCase{"EncodedSurrogate", "\xED\xA0\x80", kS},
        SubstituteCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", kS},
        SubstituteCase{"Overlong", "\xC0\xAF", kS},
        SubstituteCase{"NoLeadByte", "\x80\xBF\xF8\xFF", kS + kS + kS + kS}),
    [](const auto& info) { return info.param.name; });

// CRLF and a lone CR both become LF, the form a reader would deliver, and the trailing hyphen gets
// a blank. Writing the read-back document again must give the same bytes.
TEST(XmlWriterTest, CommentsGetTheLineEndsAReaderGivesThem) {
  pugi::xml_document document;
  document.append_child("a").append_child(pugi::node_comment).set_value("1\r\n2\r3\n-");
  const std::string written = serializeXml(document);
  EXPECT_EQ(written, kDeclaration + "<a><!--1\n2\n3\n- --></a>\n");
  EXPECT_EQ(serializeXml(parseXml(written)), written);
}

// Each case breaks well-formedness: no element, two top elements, a repeated attribute, a name
// starting with a digit, or a blank in a name.
TEST(XmlWriterTest, WritesNoDocumentThatAStrictParserRejects) {
  pugi::xml_document none;
  none.append_child(pugi::node_comment).set_value("c");
  pugi::xml_document two;
  two.append_child("a");
  two.append_child("b");
  pugi::xml_document twice;
  twice.append_child("a").append_attribute("x");
  twice.child("a").append_attribute("x");
  pugi::xml_document badName;
  badName.append_child("a").append_attribute("1x");
  pugi::xml_document blankName;
  blankName.append_child("a b");
  for (const pugi::xml_document* document : {&none, &two, &twice, &badName, &blankName})
    EXPECT_THROW(serializeXml(*document), std::invalid_argument);
}

// Names cannot be written as character references, so a name character outside Latin-1 has no form
// in the file.
TEST(XmlWriterTest, ANameOutsideLatin1CannotBeWritten) {
  pugi::xml_document document;
  document.append_child("\xE2\x82\xAC");
  EXPECT_THROW(serializeXml(document), std::invalid_argument);
}

// The CR of CRLF must be written as a reference; otherwise reading back would turn "1\r\n2" into
// "1\n2".
TEST(XmlWriterTest, TextsKeepLineBreaksAndForeignCharacters) {
  pugi::xml_document document;
  const std::string text = "1\r\n2\n\xE2\x82\xAC <&>";
  document.append_child("a").append_child(pugi::node_pcdata).set_value(text.c_str());
  EXPECT_EQ(std::string(parseXml(serializeXml(document)).child("a").text().get()), text);
}

// Byte E9 becomes é (C3 A9) even though the declaration claims UTF-8.
TEST(XmlReaderTest, ReadsTheFileAsLatin1WhateverItDeclares) {
  const pugi::xml_document document =
      parseXml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a v=\"\xE9\"></a>");
  EXPECT_EQ(std::string(document.child("a").attribute("v").value()), "\xC3\xA9");
}

// The last three cases put bytes in names whose Latin-1 characters XML names may not hold.
TEST(XmlReaderTest, BrokenTextRaisesParserError) {
  for (const char* text : {"", "   ", "not xml", "<a>", "<a></b>", "<a v=\"1></a>", "<a v=1></a>",
                           "<?xml version=\"1.0\"?>", "<a></a><b></b>", "<a x=\"1\" x=\"2\"></a>",
                           "<a\x80></a>", "<a><b\xD7></b></a>", "<a x\xB5=\"1\"></a>"}) {
    SCOPED_TRACE(text);
    try {
      parseXml(text);
      ADD_FAILURE() << "no error";
    } catch (const XmlParseError& error) {
      // Every failure shares this what() text; the location lives only in detail().
      EXPECT_STREQ(error.what(), "Parser error.");
    }
  }
}

// Where a broken text goes wrong, as the detail of the error: lines and columns from 1, columns
// in characters (an ISO-8859-1 byte is one, as a UTF-8 sequence is in a UTF-8 file).
struct ParseLocationCase {
  const char* name;
  std::string text;
  XmlEncoding encoding;
  std::string detail;
};

// With this, gtest prints the case name instead of the raw, partly non-ASCII fields.
void PrintTo(const ParseLocationCase& c, std::ostream* os) { *os << c.name; }

class ParseLocationTest : public ::testing::TestWithParam<ParseLocationCase> {};

TEST_P(ParseLocationTest, TheDetailGivesLineColumnAndReason) {
  XmlFileForm form;
  // The encoding decides how bytes count toward columns.
  form.encoding = GetParam().encoding;
  try {
    parseXml(GetParam().text, form);
    ADD_FAILURE() << "no error";
  } catch (const XmlParseError& error) {
    EXPECT_STREQ(error.what(), "Parser error.");
    EXPECT_EQ(error.detail(), GetParam().detail);
  }
}

// Columns point at the offending character. In "  <b></c>", the c is column 8. In "<b x=1/>", the
// 1 is column 6, and the CRLF before it counts as one line break. In the UTF-8 case, each é is one
// column, so the second < is column 11.
INSTANTIATE_TEST_SUITE_P(
    XmlReader, ParseLocationTest,
    ::testing::Values(
        ParseLocationCase{"MismatchOnLineTwo", "<a>\n  <b></c>\n</a>", XmlEncoding::Latin1,
                          "line 2, column 8: Start-end tags mismatch"},
        ParseLocationCase{"Latin1BytesCountOnce", "<a v=\"\xE9\xE9\">\r\n<b x=1/></a>",
                          XmlEncoding::Latin1, "line 2, column 6: Error parsing element attribute"},
        ParseLocationCase{"Utf8SequencesCountOnce", "<a v=\"\xC3\xA9\xC3\xA9\" <</a>",
                          XmlEncoding::Utf8, "line 1, column 11: Error parsing start element tag"},
        ParseLocationCase{"AttributeTwice", "<a>\n\n<b x=\"1\" x=\"2\"/></a>", XmlEncoding::Latin1,
                          "line 3, column 2: An attribute twice in element b"},
        ParseLocationCase{"SecondTopElement", "<a></a>\n<b></b>", XmlEncoding::Latin1,
                          "line 2, column 2: A second element at the top"},
        ParseLocationCase{"Empty", "", XmlEncoding::Latin1,
                          "line 1, column 1: No document element found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlReaderTest, ABrokenFileIsNamedInTheDetail) {
  ScratchFolder folder;
  writeInPlace(folder / "x.xml", "<a>\n<b></a>");
  try {
    loadXmlFile(folder / "x.xml");
    ADD_FAILURE() << "no error";
  } catch (const XmlParseError& error) {
    EXPECT_STREQ(error.what(), "Parser error.");
    // loadXmlFile puts "file <path>, " in front of the same detail parseXml gives.
    EXPECT_EQ(error.detail(), "file " + (folder / "x.xml").string() +
                                  ", line 2, column 6: Start-end tags mismatch");
  }
}

TEST(XmlReaderTest, LoadsAFileAndNamesTheFileItCannotRead) {
  ScratchFolder folder;
  writeInPlace(folder / "x.xml", "<a v=\"\xE9&#10;\"></a>");
  // The file is read as Latin-1 (E9 becomes C3 A9), and &#10; becomes a newline.
  EXPECT_EQ(std::string(loadXmlFile(folder / "x.xml").child("a").attribute("v").value()),
            "\xC3\xA9\n");

  const std::filesystem::path missing = folder / "missing.xml";
  try {
    loadXmlFile(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    // A missing file raises std::system_error carrying the OS error, not XmlParseError.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + missing.string() + "\": No such file or directory");
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

struct FormCase {
  const char* name;
  // The whole file text handed to xmlFileFormOf.
  std::string file;
  std::string declaration;
  XmlEncoding encoding;
  // The line end found in the file; empty when the file has none.
  std::string lineEnd;
};

class XmlFileFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(XmlFileFormTest, KeepsWhatTheFileWasReadWith) {
  const XmlFileForm form = xmlFileFormOf(GetParam().file);
  EXPECT_EQ(form.declaration, GetParam().declaration);
  EXPECT_EQ(form.encoding, GetParam().encoding);
  EXPECT_EQ(form.lineEnd, GetParam().lineEnd);
}

// A valid declaration is kept byte for byte, including its quotes, blanks, standalone and any byte
// order mark in front. No encoding, or no declaration, means UTF-8. US-ASCII is Ascii, and any
// other name is read as Latin-1. An invalid declaration, an unknown pseudo-attribute, or version
// 1.1 is replaced by the plain declaration of its encoding. The byte order mark is kept only
// before a UTF-8 declaration, and a UTF-16 name is replaced by ISO-8859-1.
INSTANTIATE_TEST_SUITE_P(
    Files, XmlFileFormTest,
    ::testing::Values(
        FormCase{"Latin1WithCrLf", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>\r\n",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", XmlEncoding::Latin1, "\r\n"},
        FormCase{"Utf8SingleQuotesNoLineEnd", "<?xml version='1.0' encoding='utf-8'?><a/>",
                 "<?xml version='1.0' encoding='utf-8'?>", XmlEncoding::Utf8, ""},
        FormCase{"NoEncodingIsUtf8", "<?xml version=\"1.0\"?>\n<a/>\n", "<?xml version=\"1.0\"?>",
                 XmlEncoding::Utf8, "\n"},
        FormCase{"NoDeclaration", "<a/>\n", "", XmlEncoding::Utf8, "\n"},
        FormCase{"ByteOrderMarkStaysBeforeTheDeclaration",
                 "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
                 "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", XmlEncoding::Utf8, ""},
        FormCase{"ByteOrderMarkWithoutDeclaration", "\xEF\xBB\xBF<a/>", "\xEF\xBB\xBF",
                 XmlEncoding::Utf8, ""},
        FormCase{"Ascii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", XmlEncoding::Ascii, ""},
        FormCase{"OtherEncodingsAsLatin1", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"windows-1252\"?>", XmlEncoding::Latin1, ""},
        FormCase{"StandaloneAndBlanksKept",
                 "<?xml  version = \"1.0\"\tencoding='UTF-8' standalone=\"no\" ?><a/>",
                 "<?xml  version = \"1.0\"\tencoding='UTF-8' standalone=\"no\" ?>",
                 XmlEncoding::Utf8, ""},
        // A declaration that a strict parser rejects is written as the plain one of its encoding.
        FormCase{"BrokenDeclarationReplaced", "<?xml junk?><a/>",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", XmlEncoding::Utf8, ""},
        FormCase{"UnknownPseudoAttributeReplaced",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" x=\"y\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", XmlEncoding::Latin1, ""},
        FormCase{"OtherVersionReplaced", "<?xml version=\"1.1\" encoding=\"US-ASCII\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", XmlEncoding::Ascii, ""},
        FormCase{"ByteOrderMarkKeptBeforeAReplacedDeclaration", "\xEF\xBB\xBF<?xml?><a/>",
                 "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", XmlEncoding::Utf8, ""},
        FormCase{"ByteOrderMarkDroppedBeforeAnotherEncoding",
                 "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", XmlEncoding::Latin1, ""},
        FormCase{"Utf16NameReplaced", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", XmlEncoding::Latin1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same attribute is written three ways. UTF-8 writes é and € as bytes and \x01 as the
// substitute's bytes EF BF BD. Latin-1 writes é as E9 and € as &#8364;, and appends the given line
// end. Ascii turns every non-ASCII character into a reference. With an empty declaration or line
// end, nothing is written for it.
TEST(XmlFileFormWriteTest, WritesCharactersAsTheEncodingAllows) {
  pugi::xml_document document;
  document.append_child("a").append_attribute("v").set_value("\xC3\xA9\xE2\x82\xAC\x01<");
  EXPECT_EQ(serializeXml(document, {"", XmlEncoding::Utf8, ""}),
            "<a v=\"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD&#60;\"></a>");
  EXPECT_EQ(serializeXml(document, {"", XmlEncoding::Latin1, "\r\n"}),
            "<a v=\"\xE9&#8364;&#65533;&#60;\"></a>\r\n");
  EXPECT_EQ(serializeXml(document, {"<?xml version=\"1.0\"?>", XmlEncoding::Ascii, ""}),
            "<?xml version=\"1.0\"?><a v=\"&#233;&#8364;&#65533;&#60;\"></a>");
}

}  // namespace
}  // namespace qm
