#include "cmd/approve.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "approval/approval.h"
#include "base/strings.h"
#include "platform/base_directory.h"

namespace tervak::cmd {
namespace {

// One line typed at the terminal, up to and including its line feed, at
// most kMaxApprovalLineBytes. A byte at a time, so nothing after the line
// is taken from standard input. Errors: EOF before the line feed, the
// terminal's read error, an overlong line.
base::Result<std::string> ReadLine(platform::Env& env) {
  std::string line;
  char c;
  while (line.size() < kMaxApprovalLineBytes) {
    ASSIGN_OR_RETURN(size_t n, env.ReadTerminal(&c, 1));
    if (n == 0) return base::EOFError();
    line += c;
    if (c == '\n') return line;
  }
  return base::Error("the answer is longer than " + std::to_string(kMaxApprovalLineBytes) +
                     " bytes");
}

// `text` as a terminal shows it faithfully: every rune that is not
// printable (control and format characters, invalid bytes) becomes U+FFFD,
// so a record cannot move the cursor, recolour or reorder what is shown.
std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    const bool invalid = r.rune == 0xFFFD && r.width == 1;
    if (!invalid && base::IsPrint(r.rune)) {
      out.append(text.substr(0, static_cast<size_t>(r.width)));
    } else {
      base::AppendRune(out, 0xFFFD);
    }
    text.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

// What serve asked the person to confirm under `digest`, or a plain
// warning that it asked nothing.
void ShowPendingRequest(Invocation& inv, approval::Store& store, const std::string& digest) {
  base::Result<std::optional<approval::PendingRequest>> pending = store.Pending(digest);
  if (!pending.ok()) inv.err << "tervak-mcp: " << pending.error().text() << '\n';
  if (!pending.ok() || !*pending) {
    inv.out << kNoPendingRequest << '\n';
    return;
  }
  const approval::PendingRequest& request = **pending;
  inv.out << "Pending request: " << Printable(request.question) << '\n'
          << "Operation: " << Printable(request.operation) << '\n';
  if (!request.target_ids.empty()) {
    inv.out << "Targets: " << Printable(base::Join(request.target_ids, ", ")) << '\n';
  }
}

}  // namespace

base::Result<int> RunApprove(Invocation& inv) {
  if (inv.args.size() != 1) return base::Error("usage: tervak-mcp approve <operation-digest>");
  const std::string& digest = inv.args[0];
  if (!approval::WellFormedDigest(digest)) {
    return base::Error(std::string(approval::kMalformedDigest));
  }
  if (!inv.stdin_is_interactive) {
    return base::Error("out-of-band approval requires a human-operated interactive terminal");
  }
  ASSIGN_OR_RETURN(std::string base, platform::DefaultBaseDirectory(inv.env));
  approval::Store store(inv.env, approval::ApprovalsDirectory(base));

  ShowPendingRequest(inv, store, digest);
  inv.out << "Approve this exact Tervak operation digest?\n"
          << digest << "\nType approve to continue: " << std::flush;

  base::Result<std::string> line = ReadLine(inv.env);
  if (!line.ok()) return base::Error::Wrap("read approval", std::move(line).error());
  if (base::TrimSpace(*line) != "approve") {
    return base::Error("approval cancelled; no operation was authorized");
  }
  TRY(store.Grant(digest, "explicit CLI approval"));
  inv.out << "Approved one matching protected Tervak operation for five minutes.\n";
  return 0;
}

}  // namespace tervak::cmd
