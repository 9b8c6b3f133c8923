// The floor of bench/startup_bench: the least an MCP server over stdio can
// do, in plain C++ linked the usual (dynamic) way. It reads one JSON-RPC
// message a line and answers initialize, tools/list (one tool, `noop`),
// tools/call and ping by matching texts, without a JSON library; a line
// without an id is a notification and gets no answer.
#include <iostream>
#include <string>
#include <string_view>

namespace {

// The raw text of the member `name` at the top of `line`: a number, or a
// string with its quotes. Empty when it is missing.
std::string Member(std::string_view line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  while (at < line.size() && line[at] == ' ') ++at;
  size_t end = at;
  if (end < line.size() && line[end] == '"') {
    end = line.find('"', end + 1);
    if (end == std::string_view::npos) return "";
    ++end;
  } else {
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
  }
  return std::string(line.substr(at, end - at));
}

void Answer(const std::string& id, std::string_view result) {
  std::cout << R"({"jsonrpc":"2.0","id":)" << id << R"(,"result":)" << result << "}\n"
            << std::flush;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string id = Member(line, "id");
    if (id.empty()) continue;
    const std::string method = Member(line, "method");
    if (method == R"("initialize")") {
      Answer(id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                 R"("serverInfo":{"name":"floor","version":"1"}})");
    } else if (method == R"("tools/list")") {
      Answer(id, R"({"tools":[{"name":"noop","description":"Does nothing.",)"
                 R"("inputSchema":{"type":"object"}}]})");
    } else if (method == R"("tools/call")") {
      Answer(id, R"({"content":[{"type":"text","text":"{}"}]})");
    } else if (method == R"("ping")") {
      Answer(id, "{}");
    } else {
      std::cout << R"({"jsonrpc":"2.0","id":)" << id
                << R"(,"error":{"code":-32601,"message":"method not found"}})"
                << "\n"
                << std::flush;
    }
  }
  return 0;
}
