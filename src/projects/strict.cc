#include "projects/strict.h"

#include "json/reader.h"

namespace tervak::projects {

std::optional<json::Value> DecodeStrictProjectWith(
    std::string_view document, const std::vector<std::string_view>& required,
    const StrictRecordDecoder& decode, const Report& report,
    std::string_view prefix) {
  if (document.empty() || document.size() > kMaxDocumentBytes) {
    report(prefix, "JSON must contain 1 to " +
                       std::to_string(kMaxDocumentBytes) + " bytes.");
    return std::nullopt;
  }
  base::Result<json::Value> parsed = json::Parse(document);
  if (!parsed.ok() || !parsed->is_object()) {
    report(prefix, "JSON must be an object.");
    return std::nullopt;
  }
  json::Value& root = *parsed;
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
    report(prefix,
           "JSON does not match the supported schema: " + st.error().text());
    return std::nullopt;
  }
  return std::move(root);
}

}  // namespace tervak::projects
