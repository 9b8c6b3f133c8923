// projects: the strict first decoding step every product adapter begins
// with: size limit, one JSON object, required keys, typed decoding that
// refuses undeclared keys.
#ifndef TERVAK_PROJECTS_STRICT_H_
#define TERVAK_PROJECTS_STRICT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

// The largest complete document, in encoded bytes.
inline constexpr size_t kMaxDocumentBytes = 4194304;

// Fills the product's typed record from the parsed document. Called with
// strict options (undeclared keys refused).
using StrictRecordDecoder =
    std::function<base::Status(const json::Value& document, const json::DecodeOptions& options)>;

// DecodeStrictProjectWith runs the strict decoding steps, in order, each
// reported through `report` at `prefix` ("cordane", "pulvo", "arvelo"):
//   1. 1 to kMaxDocumentBytes bytes, else "JSON must contain 1 to 4194304
//      bytes." and stop;
//   2. exactly one JSON object (not null, nothing but white space after
//      it), else "JSON must be an object." and stop;
//   3. each required key, in list order, that the object lacks (exact key
//      text; a null value counts as present): prefix.key "Field is
//      required.", and go on;
//   4. `decode`; its failure is reported as "JSON does not match the
//      supported schema: " and the error's text, and stops.
// Returns the parsed document on success (missing required keys do not
// fail it), so an adapter can look at raw values without reading the bytes
// again; nullopt when a step stopped.
std::optional<json::Value> DecodeStrictProjectWith(std::string_view document,
                                                   const std::vector<std::string_view>& required,
                                                   const StrictRecordDecoder& decode,
                                                   const Report& report, std::string_view prefix);

// The same steps for a document already parsed: `size` is the length of
// its encoded bytes (step 1), `document` what the reader gives for them
// (step 2 checks that it is an object). Returns whether step 4 was reached
// and succeeded.
bool DecodeStrictProjectTreeWith(const json::Value& document, size_t size,
                                 const std::vector<std::string_view>& required,
                                 const StrictRecordDecoder& decode, const Report& report,
                                 std::string_view prefix);

// The same for a record type T that has a json DecodeInto overload.
template <class T>
bool DecodeStrictProjectTree(const json::Value& document, size_t size,
                             const std::vector<std::string_view>& required, T* target,
                             const Report& report, std::string_view prefix) {
  return DecodeStrictProjectTreeWith(
      document, size, required,
      [target](const json::Value& v, const json::DecodeOptions& o) {
        return json::Decode(v, target, o);
      },
      report, prefix);
}

// The same for a record type T that has a json DecodeInto overload.
template <class T>
std::optional<json::Value> DecodeStrictProject(std::string_view document,
                                               const std::vector<std::string_view>& required,
                                               T* target, const Report& report,
                                               std::string_view prefix) {
  return DecodeStrictProjectWith(
      document, required,
      [target](const json::Value& v, const json::DecodeOptions& o) {
        return json::Decode(v, target, o);
      },
      report, prefix);
}

// DecodeRelative decodes one nested record by calling decode(path) first
// with an empty path and, only when that fails, once more with the real
// path for the error's text. The record decoder writes a path for every
// member it decodes; below the top level most of them would be written for
// nothing, since a failure ends the whole decoding anyway.
template <class Decode>
base::Status DecodeRelative(const std::string& path, Decode decode) {
  base::Status st = decode(std::string());
  if (st.ok() || path.empty()) return st;
  return decode(path);
}

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_STRICT_H_
