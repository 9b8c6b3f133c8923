/*
 * Reads JSON objects with container members kept as their exact text, and inspects or rewrites raw
 * JSON text without building a tree. ParseMembersAsText checks the whole text with IsValid first
 * and hands anything invalid or not an object to Parse, so its member loop can assume well-formed
 * input. ReadObjectMembersAsText instead checks as it goes and gives up with nullopt at the first
 * doubt. ShapeOf and AppendCompacted both track whether each byte is inside a string: the first
 * learns whether the second would change anything and how deep the text nests.
 */
#include "json/raw_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "json/lexer.h"
#include "json/reader.h"

namespace tervak::json {
namespace {

// The kind of the container whose text starts with `c`.
Kind ContainerKind(char c) { return c == '[' ? Kind::kArray : Kind::kObject; }

}  // namespace

// Settling validity up front lets the loop below index `text` without bounds checks, since a valid
// object always has its closing brace ahead. It also makes every error Parse's own.
base::Result<Value> ParseMembersAsText(std::string_view text) {
  if (!IsValid(text)) return Parse(text);
  size_t i = SkipSpace(text, 0);
  if (text[i] != '{') return Parse(text);
  Value object = Value::MakeObject();
  i = SkipSpace(text, i + 1);
  while (text[i] != '}') {
    const size_t key_end = CutEnd(text, i);
    ASSIGN_OR_RETURN(Value key, Parse(text.substr(i, key_end - i)));
    // The inner SkipSpace lands on the ':', the +1 steps past it, and the outer one lands on the
    // value.
    i = SkipSpace(text, SkipSpace(text, key_end) + 1);  // past ':'
    const size_t value_end = CutEnd(text, i);
    const std::string_view value = text.substr(i, value_end - i);
    // Containers are copied as text rather than built, relying on the IsValid check above; only
    // scalars are parsed.
    if (value[0] == '{' || value[0] == '[') {
      object.Append(key.as_string(), Value::Raw(std::string(value)));
    } else {
      ASSIGN_OR_RETURN(Value scalar, Parse(value));
      object.Append(key.as_string(), std::move(scalar));
    }
    i = SkipSpace(text, value_end);
    // In valid text the byte after a skipped comma is a key's quote, and otherwise it is the
    // closing brace that ends the loop.
    if (text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return object;
}

std::optional<std::pair<Value, size_t>> ReadObjectMembersAsText(std::string_view text, size_t i,
                                                                const KnownText* known, bool spans,
                                                                MemberReader* reader) {
  const size_t n = text.size();
  Value object = Value::MakeObject();
  // Cleared first so that a nullopt return, or an object with no deferred member, leaves it unset.
  if (reader != nullptr) reader->read_at.reset();
  // The value left to the reader, once the rest has been checked.
  std::optional<std::string_view> to_read;
  size_t to_read_at = 0;
  // Runs the deferred read only once the closing brace is found, so `read` is called at most once,
  // and only after every other member passed. A false from it makes the whole result nullopt.
  auto close = [&](size_t end) -> std::optional<std::pair<Value, size_t>> {
    if (to_read) {
      if (!reader->read(*to_read)) return std::nullopt;
      reader->read_at = to_read_at;
    }
    return std::make_pair(std::move(object), end);
  };
  i = SkipSpace(text, i + 1);
  // An empty object returns without close, since nothing can have been deferred.
  if (i < n && text[i] == '}') return std::make_pair(std::move(object), i + 1);
  for (;;) {
    if (i >= n || text[i] != '"') return std::nullopt;
    const size_t key_end = CutEnd(text, i);
    base::Result<Value> key = Parse(text.substr(i, key_end - i));
    if (!key.ok() || !key->is_string()) return std::nullopt;
    i = SkipSpace(text, key_end);
    if (i >= n || text[i] != ':') return std::nullopt;
    i = SkipSpace(text, i + 1);
    if (i >= n) return std::nullopt;
    size_t depth = 0;
    const bool is_known = known != nullptr && !known->text.empty() && n - i >= known->text.size() &&
                          std::memcmp(text.data() + i, known->text.data(), known->text.size()) == 0;
    size_t value_end;
    if (is_known) {
      value_end = i + known->text.size();
      depth = known->depth;
    } else {
      value_end = CutEnd(text, i, &depth);
    }
    const std::string_view value = text.substr(i, value_end - i);
    if (value[0] == '{' || value[0] == '[') {
      // The object around it is one more level.
      if (depth + 2 > kMaxDepth) return std::nullopt;
      // Only the last value of the matching key is left to `read`: when a later duplicate arrives,
      // the earlier one is checked now with IsValid, so each such value is checked exactly once. A
      // known value is never deferred.
      if (!is_known && reader != nullptr && key->as_string() == reader->key) {
        // An earlier value of the key is checked as any other.
        if (to_read && !IsValid(*to_read)) return std::nullopt;
        to_read = value;
        to_read_at = i;
      } else if (!is_known && !IsValid(value)) {
        return std::nullopt;
      }
      // A span records the offset `i` within `text`, the length and the kind instead of copying
      // the bytes.
      object.Append(key->as_string(),
                    spans ? Value::RawSpan({i, value.size(), ContainerKind(value[0])})
                          : Value::Raw(std::string(value)));
    } else {
      base::Result<Value> scalar = Parse(value);
      if (!scalar.ok()) return std::nullopt;
      object.Append(key->as_string(), std::move(scalar).value());
    }
    i = SkipSpace(text, value_end);
    // Running out of bytes before a '}' or ',' means the object never closed.
    if (i >= n) return std::nullopt;
    if (text[i] == '}') return close(i + 1);
    if (text[i] != ',') return std::nullopt;
    i = SkipSpace(text, i + 1);
  }
}

// Reads the shape 64 bytes at a time: in a block without a backslash every
// quote opens or closes a string, so which bytes are inside strings follows
// from the quotes alone. Blocks with one, and the tail, go byte by byte.
RawShape ShapeOf(std::string_view s) {
  RawShape out;
  const size_t n = s.size();
  const char* const d = s.data();
  bool in_string = false;
  bool escaped = false;  // the byte before was a backslash that escapes
  bool compact = true;
  size_t depth = 0;
  size_t deepest = 0;
  // The byte at which the depth first came back to 0, if it did.
  size_t closed_at = n;
  // closed_at keeps only the first return to depth 0. For "[1][2]" that is index 2, not 5, so the
  // text is not one container.
  auto bracket = [&](size_t i, char c) {
    if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (depth > 0 && --depth == 0 && closed_at == n) {
      closed_at = i;
    }
  };
  auto byte = [&](size_t i) {
    const char c = d[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '<' || c == '>' || c == '&') {
        compact = false;
      } else if (c == '\xE2' && i + 2 < n && d[i + 1] == '\x80' &&
                 (d[i + 2] == '\xA8' || d[i + 2] == '\xA9')) {
        compact = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (IsSpace(c)) {
      compact = false;
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      bracket(i, c);
    }
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const BlockMasks m = MasksOf(d + i);
    // A backslash, or a block that starts just after one, may escape a quote, and then quote
    // parity no longer tells inside from outside.
    if (escaped || m.backslash != 0) {
      for (size_t k = 0; k < 64; ++k) byte(i + k);
      continue;
    }
    // Inside a string: from an opening quote up to its closing one, which
    // is left out.
    const uint64_t inside = PrefixXor64(m.quote) ^ (in_string ? ~uint64_t{0} : 0);
    in_string = (inside >> 63) != 0;
    if ((m.space & ~inside) != 0 || (m.escaped & inside) != 0) compact = false;
    for (uint64_t e2 = m.e2 & inside; e2 != 0; e2 &= e2 - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(e2));
      // The check may read into the next block, and at + 2 < n keeps it within the text.
      if (at + 2 < n && d[at + 1] == '\x80' && (d[at + 2] == '\xA8' || d[at + 2] == '\xA9')) {
        compact = false;
      }
    }
    const uint64_t opens = m.open & ~inside;
    for (uint64_t brackets = opens | (m.close & ~inside); brackets != 0; brackets &= brackets - 1) {
      const int k = __builtin_ctzll(brackets);
      // bracket only tells openers from closers, so '{' and '}' stand for either kind.
      bracket(i + static_cast<size_t>(k), ((opens >> k) & 1) != 0 ? '{' : '}');
    }
  }
  for (; i < n; ++i) byte(i);
  out.compact = compact;
  // Holds only when depth first came back to 0 at the last byte.
  out.one_container = n > 0 && (d[0] == '{' || d[0] == '[') && closed_at == n - 1;
  out.depth = deepest;
  return out;
}

void AppendCompacted(std::string& out, std::string_view s) {
  // Bytes that stay as they are go over in runs, which is most of a
  // document.
  static constexpr std::array<bool, 256> kOutsideStop = ByteTable(" \t\n\r\"");
  static constexpr std::array<bool, 256> kInsideStop = ByteTable("\\\"<>&\xE2");
  const char* p = s.data();
  const char* const end = p + s.size();
  auto run = [&](const std::array<bool, 256>& stop) {
    const char* from = p;
    while (p < end && !stop[static_cast<unsigned char>(*p)]) ++p;
    out.append(from, p);
  };
  while (p < end) {
    run(kOutsideStop);
    if (p == end) break;
    // Outside strings the only stop bytes other than the quote are white space, which is dropped.
    if (*p != '"') {  // white space
      ++p;
      continue;
    }
    out += *p++;
    for (bool in_string = true; in_string && p < end;) {
      run(kInsideStop);
      if (p == end) break;
      const char c = *p;
      switch (c) {
        // An escape pair is copied whole, so an escaped quote never ends the string and an escaped
        // backslash never starts another escape.
        case '\\':
          out += c;
          if (p + 1 < end) out += p[1];
          p += p + 1 < end ? 2 : 1;
          break;
        case '"':
          in_string = false;
          out += c;
          ++p;
          break;
        case '<':
          out += "\\u003c";
          ++p;
          break;
        case '>':
          out += "\\u003e";
          ++p;
          break;
        case '&':
          out += "\\u0026";
          ++p;
          break;
        // A 0xE2 byte that does not begin U+2028 or U+2029 is copied alone, and the run resumes
        // after it.
        default:  // 0xE2
          if (p + 2 < end && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
            out += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
            p += 3;
          } else {
            out += c;
            ++p;
          }
      }
    }
  }
}

}  // namespace tervak::json
