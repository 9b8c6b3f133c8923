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

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_JSONTEXT_H_
