#include "common/TextCase.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(TextCaseTest, EqualsIgnoreCaseFoldsAsciiAndLatin1Capitals) {
  const EqualityCase cases[] = {
      {"cron.service", "CRON.SERVICE", true},
      {"Cron.Service", "cron.service", true},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},  // Ärger / äRGER
      {"\xC3\x9E", "\xC3\xBE", true},          // Þ / þ
      {"\xC3\x97", "\xC3\xB7", false},         // × is no capital of ÷
      {"ssh", "ssh ", false},
      {"", "", true},
      {"a", "", false},
      {"\xC3", "\xC3", true},  // a cut sequence folds to itself
  };
  for (const EqualityCase& c : cases)
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

struct ReplaceCase {
  const char* text;
  const char* needle;
  const char* value;
  const char* result;
};

TEST(TextCaseTest, ReplaceAllIgnoreCaseReplacesEveryOccurrenceOnce) {
  const ReplaceCase cases[] = {
      {"[Status] and [STATUS]", "[status]", "RUNNING", "RUNNING and RUNNING"},
      {"no placeholder", "[status]", "x", "no placeholder"},
      // the value is never searched again, even when it holds the needle
      {"[a]", "[a]", "[A][a]", "[A][a]"},
      {"[a][a]", "[a]", "", ""},
      {"\xC3\x84[x]\xC3\x84", "[X]", "-", "\xC3\x84-\xC3\x84"},
      {"text", "", "x", "text"},
      {"", "[a]", "x", ""},
  };
  for (const ReplaceCase& c : cases)
    EXPECT_EQ(replaceAllIgnoreCase(c.text, c.needle, c.value), c.result) << c.text;
}

}  // namespace
}  // namespace qm
