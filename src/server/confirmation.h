// server: placeholder for the confirmation gate until it lands; it asks
// nothing and lets every protected operation go on.
#ifndef TERVAK_SERVER_CONFIRMATION_H_
#define TERVAK_SERVER_CONFIRMATION_H_

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/result.h"
#include "base/strings.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/protocol.h"
#include "server/server.h"

namespace tervak::server {

struct ProtectedOperation {
  std::string operation;
  std::vector<std::string> target_ids;
  std::string expected_revision;
  std::string candidate_digest;
  std::vector<std::string> affected_instance_ids;
  std::string summary;
};

inline base::Result<std::optional<mcp::CallToolResult>> RequireConfirmation(
    const mcp::CallToolRequest&, const Services&, const ProtectedOperation&) {
  return std::optional<mcp::CallToolResult>();
}

inline base::Result<std::string> CandidateDigest(const json::Value& value) {
  ASSIGN_OR_RETURN(std::string text, json::Write(value));
  return base::SHA256Hex(text);
}

inline std::vector<std::string> NormalizedIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string_view t = base::TrimSpace(id);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tervak::server

#endif  // TERVAK_SERVER_CONFIRMATION_H_
