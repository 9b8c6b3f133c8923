// projects: writing texts into the normalized documents.
#ifndef TERVAK_PROJECTS_JSONTEXT_H_
#define TERVAK_PROJECTS_JSONTEXT_H_

#include <string>
#include <string_view>

namespace tervak::projects {

// Appends `s` as a JSON string literal, byte for byte as json::AppendQuoted
// writes it. Texts of plain printable ASCII without characters the writer
// escapes are copied whole; anything else goes to the JSON writer.
void AppendJSONText(std::string& out, std::string_view s);

// Appends a record's own key and its colon; such keys need no escaping.
inline void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Appends an optional list: null when absent, otherwise an array whose
// elements `append_one(out, element)` writes.
template <class OptionalList, class AppendOne>
void AppendOptionalList(std::string& out, const OptionalList& list,
                        AppendOne append_one) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : *list) {
    if (!first) out += ',';
    first = false;
    append_one(out, item);
  }
  out += ']';
}

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_JSONTEXT_H_
