// Feeds arbitrary bytes through the standard-input framing and then, line
// by line, through an MCP server with one tool: every line the framer
// hands on is one valid JSON value within the limit, its errors are
// sticky, and the server answers whatever it is sent without crashing,
// each reply one line of one valid JSON value, whatever ids it carries.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "mcp/line_reader.h"
#include "mcp/pipe_testing.h"
#include "mcp/server.h"
#include "mcp/tool.h"
#include "string_source.h"

namespace {

using namespace tervak;

struct Echo {
  std::string text;
  std::vector<int64_t> numbers;
};
std::vector<mcp::FieldSpec<Echo>> McpFields(const Echo*) {
  return {mcp::Field("text", &Echo::text, "", mcp::kRequired),
          mcp::Field("numbers", &Echo::numbers, "", mcp::kOmitEmpty)};
}

mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server(mcp::Implementation{.name = "fuzz", .version = "1"});
    mcp::AddTool<Echo>(*s, {.name = "echo"},
                       [](const base::Context&, const mcp::CallToolRequest&,
                          const Echo& in) -> mcp::ToolReturn<json::Value> {
                         json::Value v = json::Value::MakeObject();
                         v.Set("text", in.text);
                         return v;
                       });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const size_t chunk = 1 + data[0] % 7;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  constexpr int64_t kMax = 256;
  fuzz::StringSource source(input, chunk);
  mcp::LimitedLineReadCloser framer(mcp::BufferedReader(&source, 32), &source, kMax);
  std::string lines;
  std::vector<char> buffer(1 + data[0] % 64);
  std::string current;
  auto check = [&] {
    std::string_view body(current);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (static_cast<int64_t>(body.size()) > kMax) std::abort();
    if (!json::IsValid(current)) std::abort();
    lines += current;
    if (lines.back() != '\n') lines += '\n';
    current.clear();
  };
  while (true) {
    base::Result<size_t> n = framer.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      // Only a last line without its line feed may be left over.
      if (!current.empty()) check();
      base::Result<size_t> again = framer.Read(buffer.data(), buffer.size());
      if (again.ok() || again.error().text() != n.error().text()) std::abort();
      break;
    }
    current.append(buffer.data(), *n);
    if (current.back() == '\n') check();
  }

  mcp::Pipe in;
  mcp::Pipe out;
  (void)in.writer()->Write(lines);
  (void)in.writer()->Close();
  (void)mcp::ServePipe(TheServer(), base::Context::Background(), in, out.writer());
  // Serving closed the output: every line is there.
  while (true) {
    base::Result<std::string> reply = out.ReadLine(std::chrono::milliseconds(0));
    if (!reply.ok()) break;
    if (reply->empty() || reply->back() != '\n' || !json::IsValid(*reply)) std::abort();
  }
  return 0;
}
