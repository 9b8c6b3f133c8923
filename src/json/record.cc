/*
 * Decodes a parsed Value into typed fields, with an error naming the field's path on any type
 * mismatch. DecodeObject matches each member of an object to a FieldRef and calls that field's
 * type-erased decoder, which leads back into the DecodeInto overloads here or in the header. Paths
 * such as "a.b[2]" are built in buffers that PathScratch lends from a thread-local pool, one per
 * nesting level, so that deep or large documents reuse storage. The scalar decoders return at once
 * on null and leave their target unchanged.
 */
#include "json/record.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "json/lexer.h"
#include "json/writer.h"

namespace tervak::json {

// An empty path gives the bare key: ("", "a") gives "a", and ("a", "b") gives "a.b".
std::string ChildPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// ("a.b", 2) gives "a.b[2]"; an empty path gives "[2]".
std::string IndexPath(std::string_view path, size_t index) {
  std::string out(path);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

namespace {

// The buffers PathScratch lends, one per level in use; a level's buffer
// keeps its storage for the next decode at that level.
struct PathPool {
  std::vector<std::unique_ptr<std::string>> buffers;
  size_t used = 0;
};
// Each thread has its own pool; `used` counts the PathScratch objects alive on it, so they must
// end in reverse order of creation.
thread_local PathPool path_pool;

// A buffer grown past this (a path with a huge key) is not kept.
constexpr size_t kKeptPathCapacity = 4096;

}  // namespace

PathScratch::PathScratch() {
  PathPool& pool = path_pool;
  // Buffers sit behind unique_ptr so a lent pointer stays valid when the vector grows for a deeper
  // level.
  if (pool.used == pool.buffers.size()) pool.buffers.push_back(std::make_unique<std::string>());
  text_ = pool.buffers[pool.used++].get();
}

PathScratch::~PathScratch() {
  PathPool& pool = path_pool;
  // Gives back the most recently lent buffer; this holds only while scopes nest.
  --pool.used;
  if (text_->capacity() > kKeptPathCapacity) {
    // Swapping with an empty string frees the storage, so one huge key does not pin memory for the
    // thread's life.
    std::string().swap(*text_);
  }
}

const std::string& PathScratch::Index(std::string_view path, size_t index) {
  std::string& out = *text_;
  out.assign(path);
  out += '[';
  // 24 bytes hold the 20 digits of the largest 64-bit size_t.
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, index);
  out.append(digits, res.ptr);
  out += ']';
  return out;
}

const std::string& PathScratch::Child(std::string_view path, std::string_view key) {
  std::string& out = *text_;
  if (path.empty()) {
    out.assign(key);
    return out;
  }
  out.assign(path);
  out += '.';
  out += key;
  return out;
}

namespace {

// The JSON type of a raw value: its span's, or its text's, told from the
// text's first byte.
Kind RawKind(const Value& v) {
  if (const std::optional<Value::Span> span = v.raw_span()) return span->kind;
  const std::string_view t = v.raw_text();
  // A text that is all white space has no first byte and reports kRaw.
  const size_t i = SkipSpace(t, 0);
  if (i == t.size()) return Kind::kRaw;
  switch (t[i]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    // Any other byte, such as '-' or a digit, counts as a number.
    default:
      return Kind::kNumber;
  }
}

}  // namespace

base::Error TypeMismatch(const Value& v, std::string_view path, std::string_view type) {
  const Kind kind = v.is_raw() ? RawKind(v) : v.kind();
  std::string what(KindName(kind));
  if (v.is_number()) {
    what += ' ';
    what += v.number_text();
  } else if (kind == Kind::kNumber) {
    what += ' ';
    // A raw number shows its text without leading space, e.g. "number 1.5" in "json: cannot
    // unmarshal number 1.5 into field a.b of type int".
    what += v.raw_text().substr(SkipSpace(v.raw_text(), 0));
  }
  std::string msg = "json: cannot unmarshal " + what + " into ";
  msg += path.empty() ? std::string("value") : "field " + std::string(path);
  msg += " of type ";
  msg += type;
  return base::Error(std::move(msg));
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path,
                        std::string* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return TypeMismatch(v, path, "string");
  *out = v.as_string();
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path, bool* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_bool()) return TypeMismatch(v, path, "bool");
  *out = v.as_bool();
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path,
                        double* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_number()) return TypeMismatch(v, path, "float64");
  std::optional<double> d = v.ToDouble();
  if (!d) return TypeMismatch(v, path, "float64");
  *out = *d;
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string&, Value* out) {
  *out = v.Clone();
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string&, RawMember* out) {
  // Set before any check, so a null member counts as present too.
  out->present = true;
  out->span = v.raw_span();
  out->text.clear();
  // With a span the text stays empty; the caller takes it from the bytes read.
  if (out->span) return base::Ok();
  if (v.is_raw()) {
    out->text = v.raw_text();
    return base::Ok();
  }
  // Generic objects from the reader keep document order: marked ordered,
  // they are written back as they were read.
  Value copy = v.Clone();
  KeepMemberOrder(copy);
  ASSIGN_OR_RETURN(out->text, Write(copy));
  return base::Ok();
}

base::Status DecodeInt(const Value& v, const std::string& path, int64_t min, int64_t max,
                       std::string_view type, int64_t* out) {
  if (!v.is_number()) return TypeMismatch(v, path, type);
  std::optional<int64_t> n = v.ToInt64();
  // A value in int64 but outside the bounds fails as a mismatch: 3000000000 fits int64 but not an
  // int.
  if (!n || *n < min || *n > max) return TypeMismatch(v, path, type);
  *out = *n;
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path,
                        int64_t* out) {
  if (v.is_null()) return base::Ok();
  return DecodeInt(v, path, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), "int64", out);
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path, int* out) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  TRY(DecodeInt(v, path, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int",
                &n));
  *out = static_cast<int>(n);
  return base::Ok();
}

base::Status DecodeInto(const Value& v, const DecodeOptions&, const std::string& path,
                        base::TimePoint* out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return TypeMismatch(v, path, "time.Time");
  base::Result<base::TimePoint> t = base::ParseRFC3339(v.as_string());
  if (!t.ok()) {
    return base::Error::Wrap(path.empty() ? std::string("json: value") : "json: field " + path,
                             std::move(t).error());
  }
  *out = *t;
  return base::Ok();
}

namespace {

// Key equality that settles most mismatches on the length or the first
// byte, without a call to compare the rest.
inline bool SameKey(std::string_view a, std::string_view b) {
  // Two empty keys are equal without touching a byte.
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && base::SameBytes(a.data(), b.data(), a.size())));
}

}  // namespace

base::Status DecodeObject(const Value& v, const DecodeOptions& o, const std::string& path,
                          std::span<const FieldRef> fields) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return TypeMismatch(v, path, "object");
  // One buffer for every member's path, so decoding a large document does
  // not allocate a path string per field.
  PathScratch child_path;
  std::string& child = child_path.text();
  // The path and its dot, written once; each member's name replaces the
  // last one's after it.
  child.assign(path);
  if (!path.empty()) child += '.';
  const size_t prefix = child.size();
  // Members decode in document order, so a later duplicate key overwrites what an earlier one
  // wrote.
  for (const Member& m : v.members()) {
    const FieldRef* match = nullptr;
    // The exact pass comes first so that, with fields "ID" and "id", the key "id" goes to "id"
    // rather than to the first field that folds equal.
    for (const FieldRef& f : fields) {
      if (SameKey(f.name, m.key)) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldRef& f : fields) {
        if (base::EqualFold(f.name, m.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      // Non-strict decoding skips undeclared keys.
      if (!o.strict) continue;
      std::string msg = "json: unknown field " + base::Quote(m.key);
      if (!path.empty()) msg += " in " + path;
      return base::Error(std::move(msg));
    }
    // Set before decoding, so the flag is true even when the value is null or its decode fails.
    if (match->seen != nullptr) *match->seen = true;
    // With path "a" the prefix is "a." (2 bytes); trimming to it drops the last member's name
    // before this one's is added, giving "a.b".
    child.resize(prefix);
    child += match->name;
    // The first failing field ends the decode; fields decoded before it keep their new values.
    TRY(match->decode(m.value, o, child, match->target));
  }
  return base::Ok();
}

}  // namespace tervak::json
