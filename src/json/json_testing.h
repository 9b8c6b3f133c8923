// json: test helpers for the json package's tests and fuzz target: the
// writer's indented layout of a value nested in an indented text.
#ifndef TERVAK_JSON_JSON_TESTING_H_
#define TERVAK_JSON_JSON_TESTING_H_

#include <cstddef>
#include <string>

#include "json/value.h"
#include "json/writer.h"

namespace tervak::json::json_testing {

// Write(v, {.indent = true}) as it sits `level` levels deep: 2 * `level`
// more spaces after each line feed. Empty for a value Write refuses.
inline std::string IndentedAt(const Value& v, size_t level) {
  const base::Result<std::string> indented = Write(v, {.indent = true});
  std::string out;
  if (!indented.ok()) return out;
  for (char c : *indented) {
    out.push_back(c);
    if (c == '\n') out.append(2 * level, ' ');
  }
  return out;
}

}  // namespace tervak::json::json_testing

#endif  // TERVAK_JSON_JSON_TESTING_H_
