#include "cmd/approve.h"

#include <istream>
#include <ostream>
#include <string>

#include "approval/approval.h"
#include "base/strings.h"
#include "platform/base_directory.h"

namespace tervak::cmd {
namespace {

// One line up to and including its line feed, at most
// kMaxApprovalLineBytes. Errors: EOF before the line feed, a failing
// stream, an overlong line.
base::Result<std::string> ReadLine(std::istream& in) {
  std::string line;
  char c;
  while (line.size() < kMaxApprovalLineBytes) {
    if (!in.get(c)) {
      if (in.bad()) return base::Error("standard input failed");
      return base::EOFError();
    }
    line += c;
    if (c == '\n') return line;
  }
  return base::Error("the answer is longer than " + std::to_string(kMaxApprovalLineBytes) +
                     " bytes");
}

}  // namespace

base::Result<int> RunApprove(Invocation& inv) {
  if (inv.args.size() != 1) return base::Error("usage: tervak-mcp approve <operation-digest>");
  if (!inv.stdin_is_interactive) {
    return base::Error("out-of-band approval requires a human-operated interactive terminal");
  }
  const std::string& digest = inv.args[0];
  inv.out << "Approve this exact Tervak operation digest?\n"
          << digest << "\nType approve to continue: " << std::flush;

  base::Result<std::string> line = ReadLine(inv.in);
  if (!line.ok()) return base::Error::Wrap("read approval", std::move(line).error());
  if (base::TrimSpace(*line) != "approve") {
    return base::Error("approval cancelled; no operation was authorized");
  }

  ASSIGN_OR_RETURN(std::string base, platform::DefaultBaseDirectory(inv.env));
  approval::Store store(inv.env, approval::ApprovalsDirectory(base));
  TRY(store.Grant(digest, "explicit CLI approval"));
  inv.out << "Approved one matching protected Tervak operation for five minutes.\n";
  return 0;
}

}  // namespace tervak::cmd
