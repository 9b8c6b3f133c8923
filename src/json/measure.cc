#include "json/measure.h"

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "json/plain.h"
#include "json/writer.h"

namespace tervak::json {
namespace {

// What the writer writes for each ASCII byte: 1 for a byte copied as it
// is, 2 for a short escape, 6 for a \u00XX one; 0 marks a byte from 0x80
// up, whose sequence is decoded.
struct EscapedLengths {
  unsigned char length[256];
  constexpr EscapedLengths() : length() {
    for (int c = 0; c < 0x80; ++c) {
      if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
        length[c] = 2;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        length[c] = 6;
      } else {
        length[c] = 1;
      }
    }
  }
};
constexpr EscapedLengths kLengths;

}  // namespace

size_t QuotedSizeOfAnyText(std::string_view s) {
  size_t size = 2 + s.size();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    i = SkipPlain(s, i);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char length = kLengths.length[c];
    if (length != 0) {
      size += length - 1u;
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == 0xFFFD) {
      size += 5;  // one byte becomes \ufffd
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      size += 3;  // three bytes become \u2028 or \u2029
    }
    i += static_cast<size_t>(d.width);
  }
  return size;
}

base::Result<size_t> CompactSize(const Value& root) {
  // Values still to count, depth first; a container's brackets and commas
  // are counted when it is taken, so the order of the rest does not
  // matter except for which unwritable number is named, and the writer's
  // order settles that below.
  size_t size = 0;
  bool unwritable = false;
  std::vector<const Value*> pending;
  pending.push_back(&root);
  while (!pending.empty()) {
    const Value& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case Kind::kNull:
        size += 4;
        break;
      case Kind::kBool:
        size += v.as_bool() ? 4 : 5;
        break;
      case Kind::kNumber: {
        const std::string_view text = v.number_text();
        unwritable |= IsUnwritableNumber(text);
        size += text.size();
        break;
      }
      case Kind::kString:
        size += QuotedSize(v.as_string());
        break;
      case Kind::kRaw:
        size += std::string_view(v.raw_text()).size();
        break;
      case Kind::kArray: {
        // A container as the reader made it has its size counted already,
        // and holds no unwritable number.
        if (std::optional<Value::ReadFacts> facts = v.read_facts()) {
          size += facts->compact_size;
          break;
        }
        const size_t n = v.size();
        size += n == 0 ? 2 : n + 1;  // brackets and n - 1 commas
        for (const Value& item : v.items()) pending.push_back(&item);
        break;
      }
      case Kind::kObject: {
        if (std::optional<Value::ReadFacts> facts = v.read_facts()) {
          size += facts->compact_size;
          break;
        }
        const size_t n = v.size();
        size += n == 0 ? 2 : 2 * n + 1;  // braces, commas and colons
        for (const Member& m : v.members()) {
          size += QuotedSize(m.key);
          pending.push_back(&m.value);
        }
        break;
      }
    }
  }
  // Only the writer knows which unwritable number it meets first.
  if (unwritable) return Write(root).error();
  return size;
}

}  // namespace tervak::json
