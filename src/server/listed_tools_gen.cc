// Writes, to the file named by its one argument, a C++ source that defines
// server::BuiltListedToolsText as the tools array of the server that New
// builds: the build runs it, so the text always comes from the tool
// registrations it is compiled with. The file is written in binary mode, so
// that the Windows build, which runs it under Wine, gets the same bytes.
#include <cstdio>
#include <memory>
#include <string>

#include "base/result.h"
#include "mcp/server.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: listed_tools_gen <output file>\n");
    return 2;
  }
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
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "listed_tools_gen: cannot create %s\n", argv[1]);
    return 1;
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && written ? 0 : 1;
}
