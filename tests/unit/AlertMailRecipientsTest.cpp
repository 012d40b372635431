#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "statwell/agent/AlertMail.h"

namespace statwell {
namespace {

struct RecipientsCase {
  const char* name;
  std::string mailAddress;
  std::vector<std::string> recipients;
};

class AlertRecipientsTest : public testing::TestWithParam<RecipientsCase> {};

// "Send mail to" is one line in the console, so several recipients come separated by commas;
// files written by hand may hold one a line.
TEST_P(AlertRecipientsTest, SplitsByLinesAndCommas) {
  WatchedService entry;
  entry.mailAddress = GetParam().mailAddress;
  EXPECT_EQ(composeAlert(entry, "STOPPED", qm::Settings{}).message.recipients,
            GetParam().recipients);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertRecipientsTest,
    testing::Values(
        RecipientsCase{"one", "a@x.org", {"a@x.org"}},
        RecipientsCase{"commas", "a@x.org, b@y.org,c@z.org", {"a@x.org", "b@y.org", "c@z.org"}},
        RecipientsCase{"lines", "a@x.org\r\nb@y.org", {"a@x.org", "b@y.org"}},
        RecipientsCase{"both", "a@x.org, b@y.org\r\n c@z.org ,", {"a@x.org", "b@y.org", "c@z.org"}},
        RecipientsCase{"empty", "", {}}),
    [](const testing::TestParamInfo<RecipientsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace statwell
