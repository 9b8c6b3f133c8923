// Writes, to standard output, a C++ source that defines
// server::BuiltListedToolsText as the tools array of the server that New
// builds: the build runs it, so the text always comes from the tool
// registrations it is compiled with.
#include <cstdio>
#include <memory>
#include <string>

#include "base/result.h"
#include "mcp/server.h"
#include "server/server.h"

int main() {
  std::unique_ptr<tervak::mcp::Server> server =
      tervak::server::New("0", tervak::server::Services{});
  tervak::base::Result<std::string> text = server->ListedToolsText();
  if (!text.ok()) {
    std::fprintf(stderr, "listed_tools_gen: %s\n", text.error().text().c_str());
    return 1;
  }
  std::string out =
      "// Written by listed_tools_gen at build time.\n"
      "#include \"server/listed_tools.h\"\n\n"
      "namespace tervak::server {\nnamespace {\nconstexpr char kText[] =\n    \"";
  size_t column = 0;
  for (const unsigned char c : *text) {
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
    // Octal escapes of three digits end where they should, whatever follows.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '?') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
      column += 4;
    } else {
      out += static_cast<char>(c);
      ++column;
    }
  }
  out +=
      "\";\n}  // namespace\n\n"
      "std::string_view BuiltListedToolsText() { return {kText, sizeof kText - 1}; }\n\n"
      "}  // namespace tervak::server\n";
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
