#include "clientsetup/activation.h"

#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "clientsetup/native_store.h"
#include "clientsetup/registry.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

constexpr size_t kReceiptLimit = 1 << 20;
// The executable is hashed whole; anything larger is not ours.
constexpr size_t kExecutableLimit = size_t{1} << 30;

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Receipt* out) {
  return json::DecodeObject(v, o, path,
                            {{"format", &out->format},
                             {"version", &out->version},
                             {"integrationId", &out->integration_id},
                             {"activationNonce", &out->activation_nonce},
                             {"runtimeVersion", &out->runtime_version},
                             {"executableHash", &out->executable_hash},
                             {"packageHash", &out->package_hash},
                             {"observedAt", &out->observed_at}});
}

base::Result<std::string> ReceiptPath(platform::Env& env, std::string_view id) {
  if (!IsNativeID(id)) return base::Error("unknown native integration " + base::Quote(id));
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  return platform::JoinPath(root, "activation/" + std::string(id) + ".json");
}

base::Result<Receipt> ReadReceipt(platform::Env& env, std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, ReceiptPath(env, id));
  ASSIGN_OR_RETURN(std::string text, env.ReadFileBounded(path, kReceiptLimit));
  ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  Receipt receipt;
  TRY(json::Decode(value, &receipt, {.strict = false}));
  if (receipt.format != kReceiptFormat || receipt.version != 1)
    return base::Error("unsupported activation receipt");
  return receipt;
}

ActivationRecorder::ActivationRecorder(platform::Env& env, std::string integration_id,
                                       std::string nonce, std::string package_hash,
                                       std::string runtime_version, std::string executable)
    : env_(env),
      integration_id_(std::move(integration_id)),
      nonce_(std::move(nonce)),
      package_hash_(std::move(package_hash)),
      runtime_version_(std::move(runtime_version)),
      executable_(std::move(executable)) {}

base::Result<std::string> ActivationRecorder::ExecutableHash() {
  auto identity = [&]() -> base::Result<Identity> {
    ASSIGN_OR_RETURN(platform::FileInfo info, env_.Stat(executable_));
    return Identity{info.device, info.inode, info.size, info.changed, info.modified};
  };
  ASSIGN_OR_RETURN(Identity before, identity());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hashed_ == before) return hash_;
  }
  ASSIGN_OR_RETURN(std::string bytes, env_.ReadFileBounded(executable_, kExecutableLimit));
  std::string hash = base::SHA256Hex(bytes);
  // Keep the hash only when nothing changed while we read: a file
  // rewritten in place under us must not be remembered by its old bytes.
  base::Result<Identity> after = identity();
  if (after.ok() && *after == before) {
    std::lock_guard<std::mutex> lock(mu_);
    hashed_ = before;
    hash_ = hash;
  }
  return hash;
}

base::Status ActivationRecorder::Record() {
  if (integration_id_.empty() || nonce_.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::string path, ReceiptPath(env_, integration_id_));
  base::Result<std::string> hash = ExecutableHash();
  if (!hash.ok()) return base::Error::Wrap("hash activation executable", hash.error());
  json::Value receipt = json::Value::MakeOrderedObject();
  receipt.Append("format", kReceiptFormat);
  receipt.Append("version", json::Value::Int(1));
  receipt.Append("integrationId", integration_id_);
  receipt.Append("activationNonce", nonce_);
  receipt.Append("runtimeVersion", runtime_version_);
  receipt.Append("executableHash", *hash);
  receipt.Append("packageHash", package_hash_);
  receipt.Append("observedAt", base::FormatRFC3339(env_.Now()));
  ASSIGN_OR_RETURN(std::string text, json::Write(receipt, {.indent = true}));
  text += '\n';
  return atomicfile::Write(env_, path, text, 0600);
}

base::Status RecordActivation(platform::Env& env, std::string integration_id, std::string nonce,
                              std::string package_hash, std::string runtime_version,
                              std::string executable) {
  ActivationRecorder recorder(env, std::move(integration_id), std::move(nonce),
                              std::move(package_hash), std::move(runtime_version),
                              std::move(executable));
  return recorder.Record();
}

}  // namespace tervak::clientsetup
