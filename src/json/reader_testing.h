// json: the general parser alone, without the quick reading that Parse
// tries first, for tests that hold the two to each other.
#ifndef TERVAK_JSON_READER_TESTING_H_
#define TERVAK_JSON_READER_TESTING_H_

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

base::Result<Value> ParseByTheGeneralParser(std::string_view text);

}  // namespace tervak::json

#endif  // TERVAK_JSON_READER_TESTING_H_
