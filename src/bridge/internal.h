// bridge/internal: what the package's own files share and no caller
// outside it uses: raw members, the response's fields, the request encoder
// and its envelope, the real-folder checks and the JSON file reader.
#ifndef TERVAK_BRIDGE_INTERNAL_H_
#define TERVAK_BRIDGE_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/bridge.h"
#include "json/raw_text.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::bridge::internal {

// A member the record keeps as raw JSON text, stored: empty when absent,
// else its text, or the bytes of `read` it spans.
void StoreRaw(json::RawMember&& m, std::string_view read, std::string* out);

// A Response as decoded, its raw members not yet stored.
struct ResponseFields {
  Response* out;
  json::RawMember project, payload;
};

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ResponseFields* f);

// The members Do sets on a request, kept apart so that it encodes the
// caller's body (a document, often) without copying it first.
struct Envelope {
  std::string_view format;
  int64_t version = 0;
  std::string_view request_id;
  std::string_view instance_id;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
};

// The request line with room for one more byte (the line feed).
// `project_shape`, when given, receives what json::ShapeOf found in the
// project (left as it is without one).
base::Result<std::string> EncodeRequestWith(const Envelope& e, const Request& r,
                                            json::RawShape* project_shape = nullptr);

// Accepts an existing folder that is not a symbolic link. Errors unwrapped.
base::Status RequireRealDirectory(platform::Env& env, const std::string& path);

// RequireRealDirectory, creating the folder (0700) when it is missing.
base::Status EnsureRealDirectory(platform::Env& env, const std::string& path);

// ReadJSONFileDecoded's reading, which with `shallow` reads an object's
// container members as their text (json::ParseMembersAsText, or
// json::ReadObjectMembersAsText given `known` and `reader`).
// With `spans`, a member read as a whole object leaves its containers as
// raw spans (see json::ReadObjectMembersAsText), and `bytes_out` receives
// the bytes read, from which they are taken.
base::Status ReadJSONFileImpl(platform::Env& env, const std::string& path, size_t limit,
                              const DecodeFunc& decode, bool shallow,
                              const json::KnownText* known = nullptr,
                              std::string* bytes_out = nullptr,
                              json::MemberReader* reader = nullptr);

}  // namespace tervak::bridge::internal

#endif  // TERVAK_BRIDGE_INTERNAL_H_
