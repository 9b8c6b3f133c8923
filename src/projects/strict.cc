/*
 * Implements the strict first decoding steps for either raw text or an already parsed tree. Both
 * entry points share ReportSize and DecodeRequired, so their messages and step order match. The
 * text path runs json::Parse before the object check. The tree path takes the caller's byte count
 * and does not measure anything. Every problem is sent to the caller's `report` at `prefix`.
 */
#include "projects/strict.h"

#include "json/reader.h"

namespace tervak::projects {

namespace {

void ReportSize(const Report& report, std::string_view prefix) {
  // The text is built from kMaxDocumentBytes, so it follows the limit: with 4194304 it reads "JSON
  // must contain 1 to 4194304 bytes.".
  report(prefix, "JSON must contain 1 to " + std::to_string(kMaxDocumentBytes) + " bytes.");
}

// Steps 3 and 4 on an object.
bool DecodeRequired(const json::Value& root, const std::vector<std::string_view>& required,
                    const StrictRecordDecoder& decode, const Report& report,
                    std::string_view prefix) {
  // A missing key is reported but is not fatal: the scan goes on and `decode` still runs. The path
  // is prefix.key, for example "arvelo.scale".
  for (std::string_view key : required) {
    if (root.Find(key) == nullptr) {
      std::string path(prefix);
      path += '.';
      path += key;
      report(path, "Field is required.");
    }
  }
  json::DecodeOptions options;
  options.strict = true;
  if (base::Status st = decode(root, options); !st.ok()) {
    report(prefix, "JSON does not match the supported schema: " + st.error().text());
    return false;
  }
  return true;
}

}  // namespace

std::optional<json::Value> DecodeStrictProjectWith(std::string_view document,
                                                   const std::vector<std::string_view>& required,
                                                   const StrictRecordDecoder& decode,
                                                   const Report& report, std::string_view prefix) {
  if (document.empty() || document.size() > kMaxDocumentBytes) {
    ReportSize(report, prefix);
    return std::nullopt;
  }
  base::Result<json::Value> parsed = json::Parse(document);
  // A parse failure and a top-level value that is not an object give the same message; the
  // parser's own error text is not reported.
  if (!parsed.ok() || !parsed->is_object()) {
    report(prefix, "JSON must be an object.");
    return std::nullopt;
  }
  if (!DecodeRequired(*parsed, required, decode, report, prefix)) {
    return std::nullopt;
  }
  return std::move(parsed).value();
}

bool DecodeStrictProjectTreeWith(const json::Value& document, size_t size,
                                 const std::vector<std::string_view>& required,
                                 const StrictRecordDecoder& decode, const Report& report,
                                 std::string_view prefix) {
  // `size` is trusted as the length of the encoded bytes; an empty or too large document stops
  // here, before the object check.
  if (size == 0 || size > kMaxDocumentBytes) {
    ReportSize(report, prefix);
    return false;
  }
  if (!document.is_object()) {
    report(prefix, "JSON must be an object.");
    return false;
  }
  return DecodeRequired(document, required, decode, report, prefix);
}

}  // namespace tervak::projects
