/*
 * Forwards each text to the field writer's string-literal appender, unchanged.
 */
#include "projects/jsontext.h"

#include "json/fields.h"

namespace tervak::projects {

void AppendJSONText(std::string& out, std::string_view s) { json::fields::AppendText(out, s); }

}  // namespace tervak::projects
