#include "projects/jsontext.h"

#include "json/plain.h"
#include "json/writer.h"

namespace tervak::projects {

void AppendJSONText(std::string& out, std::string_view s) {
  if (json::SkipPlain(s, 0) != s.size()) {
    json::AppendQuoted(out, s);
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

}  // namespace tervak::projects
