#include "cmd/dispatch.h"

#include <algorithm>
#include <memory>
#include <vector>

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

// The Levenshtein distance of two words, in bytes.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The listed row nearest to `word`, when it is at most two edits away; the
// first such row in table order on a tie.
std::string_view Closest(const CommandTable& table, std::string_view word) {
  std::string_view best;
  size_t best_distance = 3;
  for (const Command& c : table.commands) {
    if (c.usage.empty()) continue;
    const size_t d = EditDistance(word, c.name);
    if (d < best_distance) {
      best = c.name;
      best_distance = d;
    }
  }
  return best;
}

bool IsHelpWord(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

base::Result<int> Dispatch(const CommandTable& table, Invocation& inv) {
  if (inv.args.empty()) {
    if (table.none) return table.none(inv);
    return base::Error(table.missing);
  }
  for (const Command& c : table.commands) {
    if (c.name != inv.args[0]) continue;
    if (!c.usage.empty() && inv.args.size() > 1 && IsHelpWord(inv.args[1])) {
      inv.out << c.usage << '\n';
      return 0;
    }
    Invocation sub = inv;
    sub.args.erase(sub.args.begin());
    return c.handler(sub);
  }
  std::string text = UnknownText(table.unknown, inv.args[0]);
  // A line of its own, so the first line stays the table's text exactly.
  if (std::string_view near = Closest(table, inv.args[0]); !near.empty()) {
    text += "\ndid you mean ";
    text += near;
    text += '?';
  }
  return base::Error(std::move(text));
}

Handler SubCommands(CommandTable table) {
  // Shared, so copies of the handler do not copy the table.
  auto shared = std::make_shared<const CommandTable>(std::move(table));
  return [shared](Invocation& inv) { return Dispatch(*shared, inv); };
}

}  // namespace tervak::cmd
