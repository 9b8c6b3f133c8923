/*
 * Checks the HTTPS client's pure helpers without a network: StatusText's fallbacks, which statuses
 * IsRedirect follows, and how RedirectTarget resolves Location values against one base address,
 * including the addresses it refuses.
 */
#include "selfupdate/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace tervak::selfupdate {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOkAndHolds;
using ::testing::Eq;

// An empty reason takes the standard one for the code, but 299 has no standard reason, so the code
// stands alone.
TEST(HttpTest, StatusText) {
  EXPECT_EQ(StatusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(StatusText(404, "Nope"), "404 Nope");
  EXPECT_EQ(StatusText(404, ""), "404 Not Found");  // HTTP/2 sends no reason
  EXPECT_EQ(StatusText(299, ""), "299");
}

// 300, 304 and 305 are in the redirect range but are not among the followed five.
TEST(HttpTest, RedirectsFollowedAreTheUsualFive) {
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(status)) << status;
  for (int status : {200, 300, 304, 305, 404}) EXPECT_FALSE(IsRedirect(status)) << status;
}

TEST(HttpTest, RedirectTargetResolvesTheLocationAndKeepsToHTTPS) {
  // The base has a directory path and a query, so relative references show both the merge with
  // "/downloads/Tervak-MCP/" and the query being replaced or kept.
  constexpr char kFrom[] = "https://dl.example/downloads/Tervak-MCP/latest.txt?x=1";
  struct Row {
    const char* location;
    std::string want;  // the target, or the error text
    bool ok;
  };
  // The scheme is lowered but the host keeps its capitals; white space around the value, a
  // carriage return included, is trimmed; ".." segments beyond the root stop at "/"; a lone
  // fragment is dropped and leaves the base with its query; https addresses with no host get the
  // same https message.
  const std::vector<Row> rows = {
      {"https://mirror.example/a/latest.txt", "https://mirror.example/a/latest.txt", true},
      {"HTTPS://Mirror.example/a", "https://Mirror.example/a", true},
      {"  https://mirror.example/a \r", "https://mirror.example/a", true},
      {"//mirror.example/a", "https://mirror.example/a", true},
      {"/b/latest.txt", "https://dl.example/b/latest.txt", true},
      {"1.0.12/latest.txt", "https://dl.example/downloads/Tervak-MCP/1.0.12/latest.txt", true},
      {"../other/x", "https://dl.example/downloads/other/x", true},
      {"./../../../../x", "https://dl.example/x", true},
      {"/a/./b/../c", "https://dl.example/a/c", true},
      {"?y=2", "https://dl.example/downloads/Tervak-MCP/latest.txt?y=2", true},
      {"#part", "https://dl.example/downloads/Tervak-MCP/latest.txt?x=1", true},
      {"https://mirror.example/a#part", "https://mirror.example/a", true},
      {"https://mirror.example", "https://mirror.example", true},
      {"http://mirror.example/a",
       "redirect to http://mirror.example/a: only https addresses are fetched", false},
      {"ftp://mirror.example/a",
       "redirect to ftp://mirror.example/a: only https addresses are fetched", false},
      {"file:///etc/passwd", "redirect to file:///etc/passwd: only https addresses are fetched",
       false},
      {"https:/no-host", "redirect to https:/no-host: only https addresses are fetched", false},
      {"https:///path", "redirect to https:///path: only https addresses are fetched", false},
      {"", "redirect without a Location", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    if (row.ok) {
      EXPECT_THAT(RedirectTarget(kFrom, row.location), IsOkAndHolds(Eq(row.want)));
    } else {
      EXPECT_THAT(RedirectTarget(kFrom, row.location), HasErrorText(row.want));
    }
  }
}

}  // namespace
}  // namespace tervak::selfupdate
