// server: the tools array of tools/list, written when the program is built.
#ifndef TERVAK_SERVER_LISTED_TOOLS_H_
#define TERVAK_SERVER_LISTED_TOOLS_H_

#include <string_view>

namespace tervak::server {

// The ListedToolsText of the server New builds, written at build time by
// listed_tools_gen from the same tool registrations (the library
// server_listed_tools), so that `serve` starts without building a schema.
// Static storage.
std::string_view BuiltListedToolsText();

}  // namespace tervak::server

#endif  // TERVAK_SERVER_LISTED_TOOLS_H_
