#include "cmd/dispatch.h"

#include <memory>

#include "base/strings.h"

namespace tervak::cmd {
namespace {

std::string UnknownText(std::string_view format, std::string_view word) {
  std::string out;
  size_t at = 0;
  for (size_t q = format.find("%q"); q != std::string_view::npos; q = format.find("%q", at)) {
    out.append(format.substr(at, q - at));
    out += base::Quote(word);
    at = q + 2;
  }
  out.append(format.substr(at));
  return out;
}

}  // namespace

base::Result<int> Dispatch(const CommandTable& table, Invocation& inv) {
  if (inv.args.empty()) {
    if (table.none) return table.none(inv);
    return base::Error(table.missing);
  }
  for (const Command& c : table.commands) {
    if (c.name != inv.args[0]) continue;
    Invocation sub = inv;
    sub.args.erase(sub.args.begin());
    return c.handler(sub);
  }
  return base::Error(UnknownText(table.unknown, inv.args[0]));
}

Handler SubCommands(CommandTable table) {
  // Shared, so copies of the handler do not copy the table.
  auto shared = std::make_shared<const CommandTable>(std::move(table));
  return [shared](Invocation& inv) { return Dispatch(*shared, inv); };
}

}  // namespace tervak::cmd
