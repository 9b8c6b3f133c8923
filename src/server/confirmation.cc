#include "server/confirmation.h"

#include <mutex>
#include <utility>

#include "approval/approval.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "json/fields.h"
#include "json/writer.h"

// The confirmation record's fields in its order: targetIds always written, the revision, digest
// and affected instances only when set.
template <>
struct tervak::json::fields::TableOf<tervak::server::ProtectedOperation> {
  using O = server::ProtectedOperation;
  using type = Table<Field<"operation", &O::operation>, Field<"targetIds", &O::target_ids>,
                     Field<"expectedRevision", &O::expected_revision, Emit::kWhenPresent>,
                     Field<"candidateDigest", &O::candidate_digest, Emit::kWhenPresent>,
                     Field<"affectedInstanceIds", &O::affected_instance_ids, Emit::kWhenPresent>,
                     Field<"summary", &O::summary>>;
};

namespace tervak::server {
namespace {

using json::Value;

constexpr size_t kStateKeyBytes = 32;
constexpr size_t kMacBytes = 32;

// The state key: made once, then only read. The mutex guards the making;
// readers take it too, which costs nothing next to a tool call.
struct StateKey {
  std::mutex mu;
  bool made = false;
  std::string bytes;
};

StateKey& Key() {
  static StateKey* key = new StateKey();  // never destroyed: calls may outlive main
  return *key;
}

// The key, made on first use (serve makes it at start-up; tests need not).
base::Result<std::string> KeyBytes() {
  StateKey& key = Key();
  std::lock_guard<std::mutex> lock(key.mu);
  if (!key.made) {
    base::Result<std::string> bytes = base::RandomBytes(kStateKeyBytes);
    if (!bytes.ok()) {
      return base::Error::Wrap("generate confirmation state key", std::move(bytes).error());
    }
    key.bytes = std::move(bytes).value();
    key.made = true;
  }
  return key.bytes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the form answer confirms: an elicitation result with action
// "accept" whose content holds `confirm` as the JSON value true.
bool Confirmed(const Value* answer) {
  if (answer == nullptr || !answer->is_object()) return false;
  const Value* action = answer->Find("action");
  if (action == nullptr || !action->is_string() || action->as_string() != "accept") return false;
  const Value* content = answer->Find("content");
  if (content == nullptr || !content->is_object()) return false;
  const Value* confirm = content->Find("confirm");
  return confirm != nullptr && confirm->is_bool() && confirm->as_bool();
}

}  // namespace

std::vector<std::string> NormalizedIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::string_view trimmed = base::TrimSpace(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

base::Result<std::string> CandidateDigest(const json::Value& value) {
  // Canonical text the caller already holds is hashed where it lies: the
  // writer would only copy it.
  if (value.is_raw()) return base::SHA256Hex(value.raw_text());
  ASSIGN_OR_RETURN(std::string bytes, json::Write(value));
  return base::SHA256Hex(bytes);
}

base::Result<std::string> ConfirmationRecord(const ProtectedOperation& op) {
  ProtectedOperation normalized = op;
  normalized.target_ids = NormalizedIDs(op.target_ids);
  std::string record;
  json::fields::TableOf<ProtectedOperation>::type::Append(record, normalized);
  return record;
}

base::Result<std::string> ConfirmationDigest(const ProtectedOperation& op) {
  ASSIGN_OR_RETURN(std::string record, ConfirmationRecord(op));
  return base::SHA256Hex(record);
}

base::Status MakeConfirmationStateKey() {
  TRY(KeyBytes());
  return base::Ok();
}

base::Result<std::string> ConfirmationState(std::string_view digest) {
  ASSIGN_OR_RETURN(std::string key, KeyBytes());
  std::string state(digest);
  state += '.';
  state += base::HMACSHA256Hex(key, digest);
  return state;
}

bool ValidConfirmationState(std::string_view state, std::string_view digest) {
  if (state.size() != digest.size() + 1 + 2 * kMacBytes) return false;
  if (state.substr(0, digest.size()) != digest || state[digest.size()] != '.') return false;
  std::string_view hex = state.substr(digest.size() + 1);
  std::string given(kMacBytes, '\0');
  for (size_t i = 0; i < kMacBytes; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<char>(hi << 4 | lo);
  }
  std::string key;
  {
    StateKey& k = Key();
    std::lock_guard<std::mutex> lock(k.mu);
    if (!k.made) return false;  // no state was ever issued by this process
    key = k.bytes;
  }
  return base::ConstantTimeEqual(given, base::HMACSHA256(key, digest));
}

mcp::InputRequest ConfirmationForm(std::string_view summary, std::string_view digest) {
  Value confirm = Value::MakeOrderedObject();
  confirm.Append("type", "boolean");
  confirm.Append("description", "Confirm this exact Tervak operation");
  Value properties = Value::MakeOrderedObject();
  properties.Append("confirm", std::move(confirm));
  Value required = Value::MakeArray();
  required.Push("confirm");
  Value schema = Value::MakeOrderedObject();
  schema.Append("type", "object");
  schema.Append("properties", std::move(properties));
  schema.Append("required", std::move(required));

  std::string message(summary);
  message += "\nApproval digest: ";
  message += digest;
  message +=
      "\nIf this client cannot elicit confirmation, approve out of band with: "
      "tervak-mcp approve ";
  message += digest;

  Value params = Value::MakeOrderedObject();
  params.Append("mode", "form");
  params.Append("message", std::move(message));
  params.Append("requestedSchema", std::move(schema));
  return mcp::InputRequest{"elicitation/create", std::move(params),
                           std::string(kOutOfBandNextStep)};
}

void UseApprovalStore(Services& services, std::shared_ptr<approval::Store> store) {
  services.approvals = [store](std::string_view digest) { return store->Consume(digest); };
  services.confirmations_asked = [store](std::string_view digest, const ProtectedOperation& op) {
    return store->Ask(digest, op.summary, op.operation, NormalizedIDs(op.target_ids));
  };
}

base::Result<std::optional<mcp::CallToolResult>> RequireConfirmation(
    const mcp::CallToolRequest& request, const Services& services, const ProtectedOperation& op) {
  ASSIGN_OR_RETURN(std::string digest, ConfirmationDigest(op));
  if (request.request_state && ValidConfirmationState(*request.request_state, digest)) {
    // The person answered the form for exactly this operation; approval
    // records play no part.
    if (Confirmed(request.InputResponse(kConfirmationInputKey))) {
      return std::optional<mcp::CallToolResult>();
    }
    return base::Error(std::string(kConfirmationDeclined));
  }
  // For an earlier client the MCP layer asks the form itself and runs the
  // handler again with the answer and our state. A state for another digest
  // then means the operation changed under the person's answer; asking again
  // would loop the person through forms, and going on would do what nobody
  // confirmed.
  if (request.request_state && !request.peer.ReturnsInputRequired() &&
      request.InputResponse(kConfirmationInputKey) != nullptr) {
    return base::Error(std::string(kConfirmationOperationChanged));
  }
  if (services.approvals) {
    base::Result<bool> used = services.approvals(digest);
    if (!used.ok()) {
      return base::Error::Wrap("check out-of-band approval", std::move(used).error());
    }
    if (*used) return std::optional<mcp::CallToolResult>();
  }
  ASSIGN_OR_RETURN(std::string state, ConfirmationState(digest));
  if (services.confirmations_asked) {
    // Only `approve` reads it, and without it approve warns that nothing
    // was asked; the form itself goes out either way.
    (void)services.confirmations_asked(digest, op);
  }
  mcp::InputRequests requests;
  requests.emplace_back(std::string(kConfirmationInputKey), ConfirmationForm(op.summary, digest));
  return std::optional<mcp::CallToolResult>(
      mcp::CallToolResult::NeedingInput(std::move(requests), std::move(state)));
}

}  // namespace tervak::server
