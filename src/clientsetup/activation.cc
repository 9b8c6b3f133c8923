/*
 * Writes and reads activation receipts, which are small JSON files under the integration root
 * named by a native integration id. A field table fixes the receipt's JSON key names and order for
 * both encoding and decoding. ActivationRecorder resolves the receipt path and hashes the
 * executable, reusing a kept hash while the file's stat identity is unchanged. It then fills a
 * Receipt and writes it atomically with mode 0600. ReadReceipt parses the file back and rejects
 * other formats or versions.
 */
#include "clientsetup/activation.h"

#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "clientsetup/native_store.h"
#include "clientsetup/registry.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/path.h"

// A receipt's fields in the order its file holds them.
template <>
struct tervak::json::fields::TableOf<tervak::clientsetup::Receipt> {
  using R = clientsetup::Receipt;
  using type = Table<
      Field<"format", &R::format>, Field<"version", &R::version>,
      Field<"integrationId", &R::integration_id>, Field<"activationNonce", &R::activation_nonce>,
      Field<"runtimeVersion", &R::runtime_version>, Field<"executableHash", &R::executable_hash>,
      Field<"packageHash", &R::package_hash>, Field<"observedAt", &R::observed_at>>;
};

namespace tervak::clientsetup {
namespace {

using ReceiptFields = json::fields::TableOf<Receipt>::type;

// Receipts larger than 1 << 20 bytes (1 MiB) fail the bounded read in ReadReceipt.
constexpr size_t kReceiptLimit = 1 << 20;
// The executable is hashed whole; anything larger is not ours.
constexpr size_t kExecutableLimit = size_t{1} << 30;

}  // namespace

// Decodes through the same field table that ToValue encodes with, so reading and writing agree on
// key names.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Receipt* out) {
  return ReceiptFields::Decode(v, o, path, out);
}

base::Result<std::string> ReceiptPath(platform::Env& env, std::string_view id) {
  // The id is checked before any path is built, so a rejected id never touches the environment.
  if (!IsNativeID(id)) return base::Error("unknown native integration " + base::Quote(id));
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env));
  return platform::JoinPath(root, "activation/" + std::string(id) + ".json");
}

base::Result<Receipt> ReadReceipt(platform::Env& env, std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, ReceiptPath(env, id));
  ASSIGN_OR_RETURN(std::string text, env.ReadFileBounded(path, kReceiptLimit));
  ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  Receipt receipt;
  // Non-strict decoding lets unknown keys through; format and version are checked only after the
  // decode.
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
  // Identity is the stat tuple compared with operator==; any difference, such as a new inode after
  // a rename, misses the kept hash.
  auto identity = [&]() -> base::Result<Identity> {
    ASSIGN_OR_RETURN(platform::FileInfo info, env_.Stat(executable_));
    return Identity{info.device, info.inode, info.size, info.changed, info.modified};
  };
  ASSIGN_OR_RETURN(Identity before, identity());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock covers only the kept pair, so two threads that both miss will each read and hash
    // the file and then store the same result.
    if (hashed_ == before) return hash_;
  }
  ASSIGN_OR_RETURN(std::string bytes, env_.ReadFileBounded(executable_, kExecutableLimit));
  std::string hash = base::SHA256Hex(bytes);
  // Keep the hash only when nothing changed while we read: a file
  // rewritten in place under us must not be remembered by its old bytes.
  base::Result<Identity> after = identity();
  // If the second stat fails, the fresh hash is still returned but the kept one is left as it was.
  if (after.ok() && *after == before) {
    std::lock_guard<std::mutex> lock(mu_);
    hashed_ = before;
    hash_ = hash;
  }
  return hash;
}

base::Status ActivationRecorder::Record() {
  // Returns before resolving any path, so an empty id or nonce writes nothing and creates no
  // folder.
  if (integration_id_.empty() || nonce_.empty()) return base::Ok();
  // The path is resolved before hashing, so a bad id fails without reading the executable.
  ASSIGN_OR_RETURN(std::string path, ReceiptPath(env_, integration_id_));
  base::Result<std::string> hash = ExecutableHash();
  if (!hash.ok()) return base::Error::Wrap("hash activation executable", hash.error());
  const Receipt receipt{.format = std::string(kReceiptFormat),
                        .version = 1,
                        .integration_id = integration_id_,
                        .activation_nonce = nonce_,
                        .runtime_version = runtime_version_,
                        .executable_hash = *std::move(hash),
                        .package_hash = package_hash_,
                        .observed_at = base::FormatRFC3339(env_.Now())};
  ASSIGN_OR_RETURN(std::string text,
                   json::Write(ReceiptFields::ToValue(receipt), {.indent = true}));
  // The newline ends the pretty-printed object as the file's last line.
  text += '\n';
  return atomicfile::Write(env_, path, text, 0600);
}

// The recorder lives only for this call, so its kept hash is never reused.
base::Status RecordActivation(platform::Env& env, std::string integration_id, std::string nonce,
                              std::string package_hash, std::string runtime_version,
                              std::string executable) {
  ActivationRecorder recorder(env, std::move(integration_id), std::move(nonce),
                              std::move(package_hash), std::move(runtime_version),
                              std::move(executable));
  return recorder.Record();
}

}  // namespace tervak::clientsetup
