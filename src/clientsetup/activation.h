// clientsetup: activation receipts: the record a native integration's
// `serve` writes after each successful tool call, by which client setup
// confirms that the host really started this executable.
#ifndef TERVAK_CLIENTSETUP_ACTIVATION_H_
#define TERVAK_CLIENTSETUP_ACTIVATION_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "platform/env.h"

namespace tervak::clientsetup {

inline constexpr std::string_view kReceiptFormat = "tervak-native-activation";

struct Receipt {
  std::string format;
  int64_t version = 0;
  std::string integration_id;
  std::string activation_nonce;
  std::string runtime_version;
  std::string executable_hash;
  std::string package_hash;
  std::string observed_at;  // RFC 3339, UTC
};
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Receipt* out);

// <integration root>/activation/<id>.json. Error: "unknown native
// integration <id quoted>" unless `id` is a native id of the catalogue
// (so "../x", "a/b" and "." never name a file), or IntegrationRoot's.
base::Result<std::string> ReceiptPath(platform::Env& env, std::string_view id);

// Reads a receipt back. Errors: the read's own (a missing file keeps
// ENOENT), the JSON reader's or decoder's unchanged, "unsupported
// activation receipt" for another format or version.
base::Result<Receipt> ReadReceipt(platform::Env& env, std::string_view id);

// Writes receipts for one `serve`. The values are fixed at start-up; Record
// may be called from several tool-call threads at once.
class ActivationRecorder {
 public:
  ActivationRecorder(platform::Env& env, std::string integration_id, std::string nonce,
                     std::string package_hash, std::string runtime_version, std::string executable);

  // Writes the receipt (0600, atomically; the last writer wins). Nothing,
  // and success, when the id or the nonce is empty. The executable's
  // SHA-256 is kept while the file stays the same file (device, inode,
  // size, change and modification times), so a call does not read the
  // whole executable again; a replaced or rewritten file is hashed anew.
  // Errors: ReceiptPath's, "hash activation executable: %w", the write's
  // unchanged.
  base::Status Record();

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    base::TimePoint changed;
    base::TimePoint modified;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  base::Result<std::string> ExecutableHash();

  platform::Env& env_;
  const std::string integration_id_;
  const std::string nonce_;
  const std::string package_hash_;
  const std::string runtime_version_;
  const std::string executable_;
  std::mutex mu_;
  std::optional<Identity> hashed_;  // guarded by mu_
  std::string hash_;                // guarded by mu_
};

// One receipt, hashing the executable afresh (ActivationRecorder::Record
// without the kept hash).
base::Status RecordActivation(platform::Env& env, std::string integration_id, std::string nonce,
                              std::string package_hash, std::string runtime_version,
                              std::string executable);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_ACTIVATION_H_
