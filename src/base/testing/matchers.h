// base: gMock matchers for Result and Status in tests.
#ifndef TERVAK_BASE_TESTING_MATCHERS_H_
#define TERVAK_BASE_TESTING_MATCHERS_H_

#include <gmock/gmock.h>

#include "base/result.h"

namespace tervak::base::testing {

// Passes only when arg.ok(); otherwise the listener gets the error's text, so a failed expectation
// shows why the Result or Status was not ok.
MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "error: " << arg.error().text();
  return false;
}

MATCHER_P(IsOkAndHolds, m, "is ok and holds a matching value") {
  if (!arg.ok()) {
    *result_listener << "error: " << arg.error().text();
    return false;
  }
  // The inner matcher runs on the held value, *arg, and can add its own explanation.
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

MATCHER_P(HasErrorText, m, "is an error whose text matches") {
  if (arg.ok()) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error text: " << arg.error().text();
  // The actual error text is printed first, so a mismatch shows it next to the inner matcher's
  // explanation.
  return ::testing::ExplainMatchResult(m, arg.error().text(), result_listener);
}

}  // namespace tervak::base::testing

#endif  // TERVAK_BASE_TESTING_MATCHERS_H_
