#include "server/summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include "base/strings.h"
#include "json/discard.h"
#include "json/plain.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"
#include "projects/cordane.h"
#include "server/instances.h"

namespace tervak::server {

namespace {

json::Value CountsJSON(const std::map<std::string, int64_t>& counts) {
  json::Value v = json::Value::MakeObject();  // written with sorted keys
  for (const auto& [key, n] : counts) v.Append(key, json::Value::Int(n));
  return v;
}

// A number member as a double, when it is one.
std::optional<double> NumberMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->ToDouble();
}

// The member's number truncated toward zero; 0 when it is absent, not a
// number, or beyond the integer range.
int64_t TruncatedMember(const json::Value& object, std::string_view key) {
  std::optional<double> d = NumberMember(object, key);
  if (!d) return 0;
  const double t = std::trunc(*d);
  if (!(t > -9.2e18 && t < 9.2e18)) return 0;
  return static_cast<int64_t>(t);
}

// The multiplier of a repeat count: the count when it is a number above
// zero, else 1.
double Multiplier(const json::Value& object) {
  std::optional<double> d = NumberMember(object, "repeatCount");
  return d && *d > 0 ? *d : 1;
}

std::string NameOf(const json::Value& object) {
  const json::Value* v = object.Find("name");
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::map<std::string, int64_t> CountsOf(const json::Value& object, bool skip_section_members) {
  std::map<std::string, int64_t> counts;
  for (const json::Member& m : object.members()) {
    if (!m.value.is_object() && !m.value.is_array()) continue;
    if (skip_section_members && (m.key == "sequence" || m.key == "scale")) continue;
    counts[m.key] = static_cast<int64_t>(m.value.size());
  }
  return counts;
}

const json::Value& EmptyObject() {
  static const json::Value empty = json::Value::MakeObject();
  return empty;
}

SectionSummary SummarizeSection(const json::Value& element) {
  const json::Value& section = element.is_object() ? element : EmptyObject();
  SectionSummary out;
  const double s = Multiplier(section);
  out.name = NameOf(section);
  out.repeat_count = TruncatedMember(section, "repeatCount");
  out.counts = CountsOf(section, true);
  double bars = 0;
  if (const json::Value* p = section.Find("progression"); p != nullptr && p->is_string()) {
    out.chords = static_cast<int64_t>(base::Fields(p->as_string()).size());
    bars = projects::ProgressionBarCount(p->as_string());
  }
  double played = 0;
  double beats = 0;
  if (const json::Value* seq = section.Find("sequence"); seq != nullptr && seq->is_array()) {
    for (const json::Value& item : seq->items()) {
      const json::Value& pattern = item.is_object() ? item : EmptyObject();
      const double p = Multiplier(pattern);
      const double length = NumberMember(pattern, "lengthBeats").value_or(0);
      PatternSummary ps;
      ps.name = NameOf(pattern);
      ps.length_beats = length;
      ps.repeat_count = TruncatedMember(pattern, "repeatCount");
      ps.counts = CountsOf(pattern, false);
      out.sequence.push_back(std::move(ps));
      if (pattern.Find("instruments") != nullptr) played += p;
      beats += p * length;
    }
  }
  out.bars = bars + played * s;
  out.beats = beats * s;
  return out;
}

// The bytes that end a run inside a string: the quote, the backslash and
// control characters, and for a plain string also every non-ASCII byte.
constexpr std::array<bool, 256> StringStops(bool plain) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  if (plain) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kStringStop = StringStops(false);
constexpr std::array<bool, 256> kPlainStringStop = StringStops(true);

// Where the run of string bytes from d[i] that need no look (see
// StringStops) ends, or a point before that end: 16 bytes at a time where
// the machine has the instructions for it.
size_t SkipPlainRun(const unsigned char* d, size_t i, size_t n, bool plain) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
    // b <= 0x1f as unsigned bytes.
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(b, control), b));
    int mask = _mm_movemask_epi8(stop);
    if (plain) mask |= _mm_movemask_epi8(b);  // bytes from 0x80
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  (void)d;
  (void)n;
  (void)plain;
#endif
  return i;
}

// The classes of bytes outside strings for a count over text known to be
// valid JSON.
enum ByteClass : uint8_t { kPlainByte, kQuote, kOpen, kClose, kComma, kDigit, kExponent };
constexpr std::array<uint8_t, 256> ByteClasses() {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  t[','] = kComma;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['e'] = t['E'] = kExponent;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = ByteClasses();

// Reads a JSON text for its summary: the levels the summary looks at as an
// outline tree, every other value checked and skipped. Containers that the
// summary only counts become placeholders of the same kind and size; scalar
// members it never reads become nulls (it only asks whether they are
// there). Any doubt gives up, and the caller reads the whole tree.
class OutlineReader {
 public:
  // With `known_valid`, the text is known to be valid JSON: a container
  // that is only counted is then not checked again.
  OutlineReader(std::string_view text, bool known_valid)
      : s_(text), known_valid_(known_valid) {}

  std::optional<json::Value> Document() {
    Space();
    if (!At('{')) return std::nullopt;
    json::Value top = json::Value::MakeObject();
    if (!Members(Level::kTop, top)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return top;
  }

 private:
  enum class Level { kTop, kSection, kPattern };
  // Beyond these the tree is read instead.
  static constexpr size_t kMaxSkipDepth = 500;
  static constexpr size_t kMaxRecordMembers = 64;
  static constexpr size_t kMaxNumberText = 300;

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!At(c)) return false;
    ++i_;
    return true;
  }
  void Space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // A string at s_[i_]; `plain` asks for printable ASCII without escapes,
  // whose contents are then the text between the quotes.
  bool String(bool plain, std::string_view* contents = nullptr) {
    if (!Eat('"')) return false;
    const size_t start = i_;
    const std::array<bool, 256>& stop = plain ? kPlainStringStop : kStringStop;
    const unsigned char* const d = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    size_t i = i_;
    for (;;) {
      // Runs of bytes that need no look are most of a document.
      i = SkipPlainRun(d, i, n, plain);
      while (i < n && !stop[d[i]]) ++i;
      if (i >= n) return false;
      const unsigned char c = d[i];
      if (c == '"') {
        if (contents != nullptr) *contents = s_.substr(start, i - start);
        i_ = i + 1;
        return true;
      }
      if (c != '\\' || plain || i + 1 >= n) return false;
      const char e = static_cast<char>(d[i + 1]);
      if (e == 'u') {
        if (i + 6 > n) return false;
        for (size_t k = i + 2; k < i + 6; ++k) {
          const char h = static_cast<char>(d[k]);
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
            return false;
          }
        }
        i += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        i += 2;
      } else {
        return false;
      }
    }
  }

  // A number without an exponent, short enough to be within the double
  // range whatever its digits.
  bool Number(std::string_view* text = nullptr) {
    const size_t start = i_;
    auto digits = [this] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    Eat('-');
    if (Eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (digits() == 0) {
      return false;
    }
    if (Eat('.') && digits() == 0) return false;
    if (At('e') || At('E') || i_ - start > kMaxNumberText) return false;
    if (text != nullptr) *text = s_.substr(start, i_ - start);
    return true;
  }

  bool Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool Scalar() {
    if (At('"')) return String(false);
    if (At('-') || (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')) return Number();
    return Literal();
  }

  // A key and its colon, leaving i_ at the value.
  bool Key(std::string_view* key, bool plain) {
    if (!String(plain, key)) return false;
    Space();
    if (!Eat(':')) return false;
    Space();
    return true;
  }

  // Checks and skips any value, counting the elements of a container
  // (`keys` collects an object's keys, which must then be plain).
  bool Skip(size_t* elements = nullptr, std::vector<std::string_view>* keys = nullptr) {
    size_t depth = 0;
    size_t count = 0;
    // The open containers: true for an object.
    bool open[kMaxSkipDepth];
    for (;;) {
      // A value.
      if (At('{') || At('[')) {
        if (depth == kMaxSkipDepth) return false;
        const bool object = s_[i_] == '{';
        open[depth++] = object;
        ++i_;
        Space();
        if (Eat(object ? '}' : ']')) {
          --depth;
        } else {
          if (depth == 1) ++count;
          if (object) {
            std::string_view key;
            if (!Key(&key, depth == 1 && keys != nullptr)) return false;
            if (depth == 1 && keys != nullptr) keys->push_back(key);
          }
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // What follows a value: a comma and the next element, or the end of
      // containers.
      for (;;) {
        if (depth == 0) {
          if (elements != nullptr) *elements = count;
          return true;
        }
        Space();
        const bool object = open[depth - 1];
        if (Eat(',')) {
          Space();
          if (depth == 1) ++count;
          if (object) {
            std::string_view key;
            if (!Key(&key, depth == 1 && keys != nullptr)) return false;
            if (depth == 1 && keys != nullptr) keys->push_back(key);
          }
          break;
        }
        if (!Eat(object ? '}' : ']')) return false;
        --depth;
      }
    }
  }

  // The bytes of a block CountBlock looks for, one bit per byte.
  struct BlockMasks {
    uint64_t quote = 0, backslash = 0, open = 0, close = 0, comma = 0, digit = 0, exponent = 0;
  };

  static BlockMasks MasksOf(const char* b) {
    BlockMasks m;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
      auto bits = [&](__m128i eq) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << (16 * k);
      };
      auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      m.quote |= bits(is('"'));
      m.backslash |= bits(is('\\'));
      m.open |= bits(_mm_or_si128(is('{'), is('[')));
      m.close |= bits(_mm_or_si128(is('}'), is(']')));
      m.comma |= bits(is(','));
      // Signed compares: bytes from 0x80 up are below '0'.
      m.digit |= bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1))));
      m.exponent |= bits(_mm_or_si128(is('e'), is('E')));
    }
#else
    for (int k = 0; k < 64; ++k) {
      const char c = b[k];
      const uint64_t bit = uint64_t{1} << k;
      if (c == '"') m.quote |= bit;
      if (c == '\\') m.backslash |= bit;
      if (c == '{' || c == '[') m.open |= bit;
      if (c == '}' || c == ']') m.close |= bit;
      if (c == ',') m.comma |= bit;
      if (c >= '0' && c <= '9') m.digit |= bit;
      if (c == 'e' || c == 'E') m.exponent |= bit;
    }
#endif
    return m;
  }

  struct BlockCount {
    size_t taken = 0;      // bytes counted, 0 when the block is left to the byte loop
    bool closed = false;   // the container ended within them
    bool give_up = false;  // they hold what CountValid gives up on
  };

  // CountValid's byte loop over the 64 bytes at `b`, which start outside
  // strings, when they hold no backslash: it stops after the container's
  // end, after a comma that a key follows, or before a string that runs
  // past the block. Updates the loop's state as the loop would.
  static BlockCount CountBlock(const char* b, bool object, size_t& depth, size_t& commas,
                               size_t& digits, bool& key_next) {
    BlockCount out;
    const BlockMasks masks = MasksOf(b);
    if (masks.backslash != 0) return out;
    const uint64_t quotes = masks.quote;
    const uint64_t inside = json::PrefixXor64(quotes);
    size_t stop = 64;
    if ((inside >> 63) != 0) {
      // The last quote opens a string that goes on past the block.
      stop = static_cast<size_t>(63 - __builtin_clzll(quotes));
      if (stop == 0) return out;
    }
    const uint64_t taken = stop == 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1;
    const uint64_t outside = ~inside & ~quotes & taken;
    const uint64_t open = masks.open & outside;
    const uint64_t close = masks.close & outside;
    const uint64_t comma = masks.comma & outside;
    for (uint64_t m = open | close | comma; m != 0; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      const uint64_t bit = uint64_t{1} << k;
      if ((open & bit) != 0) {
        ++depth;
      } else if ((close & bit) != 0) {
        if (--depth == 0) {
          stop = static_cast<size_t>(k) + 1;
          out.closed = true;
          break;
        }
      } else if (depth == 1) {
        ++commas;
        if (object) {
          key_next = true;
          stop = static_cast<size_t>(k) + 1;
          break;
        }
      }
    }
    // The numbers in the bytes counted: no exponent, no digit run longer
    // than kMaxNumberText (one carried over from the bytes before).
    const uint64_t range = stop == 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1;
    const uint64_t digit = masks.digit & outside & range;
    const uint64_t after_digit = (digit << 1) | (digits > 0 ? 1 : 0);
    if ((masks.exponent & outside & range & after_digit) != 0) {
      out.give_up = true;
      return out;
    }
    const uint64_t other = ~digit & range;
    if (other == 0) {
      digits += stop;
    } else {
      if (digits + static_cast<size_t>(__builtin_ctzll(other)) > kMaxNumberText) {
        out.give_up = true;
        return out;
      }
      // The run that reaches the last byte counted, if any.
      const uint64_t top = ~other & range;
      const int last_other = 63 - __builtin_clzll(other);
      digits = last_other == 63
                   ? 0
                   : static_cast<size_t>(__builtin_popcountll(top >> (last_other + 1)));
    }
    if (digits > kMaxNumberText) {
      out.give_up = true;
      return out;
    }
    out.taken = stop;
    return out;
  }

  // Count for a container in text known to be valid: its elements are its
  // commas at its own level, plus one unless it is empty; the keys of an
  // object are the strings that follow its brace and those commas. Gives
  // up on what Skip gives up on: an exponent, a digit run over
  // kMaxNumberText, a key that is not plain.
  bool CountValid(size_t* elements, std::vector<std::string_view>* keys) {
    const unsigned char* const d = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    const bool object = s_[i_] == '{';
    ++i_;
    Space();
    if (Eat(object ? '}' : ']')) {
      *elements = 0;
      return true;
    }
    size_t depth = 1;
    size_t commas = 0;
    size_t digits = 0;
    bool key_next = object;
    while (i_ < n) {
      // Most of a large container goes 64 bytes at a time: a block without
      // a backslash, whose quotes all open and close strings. A string, a
      // key's colon or a comma that a key may follow are taken here first:
      // a block would stop at them at once when the string is long.
      const unsigned char next = d[i_];
      if (!(key_next && depth == 1) && n - i_ >= 64 && next != '"' && next != ':' &&
          next != ',') {
        const BlockCount b = CountBlock(s_.data() + i_, object, depth, commas, digits, key_next);
        if (b.give_up) return false;
        if (b.taken > 0) {
          i_ += b.taken;
          if (b.closed) {
            *elements = commas + 1;
            return true;
          }
          continue;
        }
      }
      const unsigned char c = d[i_];
      const uint8_t cls = kByteClass[c];
      if (cls != kDigit) digits = 0;
      switch (cls) {
        case kQuote:
          if (key_next && depth == 1) {
            std::string_view key;
            if (!String(true, &key)) return false;
            keys->push_back(key);
            key_next = false;
            continue;
          }
          // Escapes are skipped over; the text is known to be valid.
          for (size_t j = i_ + 1;;) {
            j = SkipPlainRun(d, j, n, false);
            while (j < n && !kStringStop[d[j]]) ++j;
            if (j >= n) return false;
            if (d[j] == '"') {
              i_ = j + 1;
              break;
            }
            j += d[j] == '\\' ? 2 : 1;
          }
          continue;
        case kOpen:
          ++depth;
          break;
        case kClose:
          if (--depth == 0) {
            ++i_;
            *elements = commas + 1;
            return true;
          }
          break;
        case kComma:
          if (depth == 1) {
            ++commas;
            key_next = object;
          }
          break;
        case kDigit:
          if (++digits > kMaxNumberText) return false;
          break;
        case kExponent:
          // After a digit it begins an exponent; else it is in a literal.
          if (i_ > 0 && kByteClass[d[i_ - 1]] == kDigit) return false;
          break;
        default:
          break;
      }
      ++i_;
    }
    return false;
  }

  // A container the summary counts, as a placeholder of the same size: an
  // object's size is its number of distinct keys.
  bool Placeholder(json::Value* out) {
    const bool object = At('{');
    size_t n = 0;
    keys_.clear();
    if (known_valid_ ? !CountValid(&n, &keys_) : !Skip(&n, object ? &keys_ : nullptr)) {
      return false;
    }
    if (!object) {
      *out = json::Value::MakeArray(std::vector<json::Value>(n));
      return true;
    }
    std::sort(keys_.begin(), keys_.end());
    n = static_cast<size_t>(std::unique(keys_.begin(), keys_.end()) - keys_.begin());
    *out = json::Value::MakeObject();
    // Only its size is looked at: members without keys, made at once.
    if (n > 0) out->members().resize(n);
    return true;
  }

  // The members of an object at `level` into `out`, a later duplicate
  // replacing an earlier one as the reader does.
  bool Members(Level level, json::Value& out) {
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    for (size_t n = 1;; ++n) {
      if (level != Level::kTop && n > kMaxRecordMembers) return false;
      std::string_view key;
      if (!Key(&key, true)) return false;
      json::Value v;
      bool keep = true;
      const bool container = At('{') || At('[');
      if (level == Level::kTop) {
        keep = key == "sections";
        if (keep && At('[')) {
          if (!List(Level::kSection, &v)) return false;
        } else if (!Skip()) {
          return false;
        }
      } else if (level == Level::kSection && key == "sequence" && At('[')) {
        if (!List(Level::kPattern, &v)) return false;
      } else if (container) {
        if (!Placeholder(&v)) return false;
      } else if ((key == "name" || key == "progression") && At('"')) {
        std::string_view text;
        if (!String(true, &text)) return false;
        v = json::Value(text);
      } else if ((key == "repeatCount" || key == "lengthBeats") && !At('"') && !At('t') &&
                 !At('f') && !At('n')) {
        std::string_view text;
        if (!Number(&text)) return false;
        v = json::Value::NumberTextOf(text);
      } else if (!Scalar()) {
        return false;
      }
      if (keep) out.Set(key, std::move(v));
      Space();
      if (Eat(',')) {
        Space();
        continue;
      }
      return Eat('}');
    }
  }

  // An array of Sections or Patterns: objects read at `level`, anything
  // else checked and kept as a null.
  bool List(Level level, json::Value* out) {
    *out = json::Value::MakeArray();
    if (!Eat('[')) return false;
    Space();
    if (Eat(']')) return true;
    for (;;) {
      json::Value item;
      if (At('{')) {
        item = json::Value::MakeObject();
        if (!Members(level, item)) return false;
      } else if (!Skip()) {
        return false;
      }
      out->Push(std::move(item));
      Space();
      if (Eat(',')) {
        Space();
        continue;
      }
      return Eat(']');
    }
  }

  std::string_view s_;
  bool known_valid_ = false;
  size_t i_ = 0;
  std::vector<std::string_view> keys_;
};

}  // namespace

std::optional<DocumentSummary> SummarizeDocumentText(std::string_view text, bool known_valid) {
  std::optional<json::Value> outline = OutlineReader(text, known_valid).Document();
  if (!outline) return std::nullopt;
  return SummarizeDocument(*outline);
}

json::Value ToJSON(const PatternSummary& p) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", p.name);
  if (p.length_beats != 0) v.Append("lengthBeats", json::Value::Double(p.length_beats));
  if (p.repeat_count != 0) v.Append("repeatCount", json::Value::Int(p.repeat_count));
  if (!p.counts.empty()) v.Append("counts", CountsJSON(p.counts));
  return v;
}

json::Value ToJSON(const SectionSummary& s) {
  json::Value v = json::Value::MakeOrderedObject();
  v.Append("name", s.name);
  if (s.repeat_count != 0) v.Append("repeatCount", json::Value::Int(s.repeat_count));
  if (s.chords != 0) v.Append("chords", json::Value::Int(s.chords));
  if (s.bars != 0) v.Append("bars", json::Value::Double(s.bars));
  if (s.beats != 0) v.Append("beats", json::Value::Double(s.beats));
  if (!s.counts.empty()) v.Append("counts", CountsJSON(s.counts));
  if (!s.sequence.empty()) {
    json::Value seq = json::Value::MakeArray();
    for (const PatternSummary& p : s.sequence) seq.Push(ToJSON(p));
    v.Append("sequence", std::move(seq));
  }
  return v;
}

json::Value ToJSON(DocumentSummary&& d) {
  if (!d.encoded.empty()) return json::Value::Raw(std::move(d.encoded));
  return ToJSON(static_cast<const DocumentSummary&>(d));
}

json::Value ToJSON(const DocumentSummary& d) {
  if (!d.encoded.empty()) return json::Value::Raw(d.encoded);
  json::Value v = json::Value::MakeOrderedObject();
  json::Value sections = json::Value::MakeArray();
  for (const SectionSummary& s : d.sections) sections.Push(ToJSON(s));
  v.Append("sections", std::move(sections));
  return v;
}

std::optional<DocumentSummary> SummarizeDocument(const json::Value& document) {
  if (!document.is_object()) return std::nullopt;
  DocumentSummary out;
  if (const json::Value* sections = document.Find("sections");
      sections != nullptr && sections->is_array()) {
    for (const json::Value& section : sections->items()) {
      out.sections.push_back(SummarizeSection(section));
    }
  }
  return out;
}

void SummarizeDocumentMember(std::optional<json::Value>& document,
                             std::optional<DocumentSummary>& summary, bool verbose) {
  if (!document) return;
  if (!verbose) {
    summary = SummarizeDocument(*document);
    document.reset();
    return;
  }
  if (document->is_object()) projects::CompactArveloEvents(*document);
}

void SummarizeMutation(MutationOutput& output, bool verbose) {
  SummarizeDocumentMember(output.json, output.summary, verbose);
}

void SummarizePairMutation(MutationOutput& cordane, MutationOutput& pulvo, bool verbose) {
  SummarizeMutation(cordane, verbose);
  SummarizeMutation(pulvo, verbose);
}

SummaryInAdvance::SummaryInAdvance(std::string_view text, base::Executor* executor,
                                   json::Value spent)
    : text_(text),
      spent_(std::make_shared<json::Value>(std::move(spent))),
      ahead_(std::in_place, executor, [text, spent = spent_]() -> std::optional<DocumentSummary> {
        { json::Value freed = std::move(*spent); }  // before the summary
        std::optional<DocumentSummary> summary =
            SummarizeDocumentText(text, /*known_valid=*/true);
        if (summary) {
          if (base::Result<std::string> encoded = json::Write(ToJSON(*summary)); encoded.ok()) {
            summary->encoded = std::move(encoded).value();
          }
        }
        return summary;
      }) {}

SummaryInAdvance::~SummaryInAdvance() {
  // The task either ran, freeing `spent`, or never will.
  ahead_.reset();
  json::DiscardLater(std::move(*spent_));
}

std::optional<DocumentSummary> SummaryInAdvance::Take() {
  if (std::optional<std::optional<DocumentSummary>> made = ahead_->Take()) {
    return std::move(*made);
  }
  json::DiscardLater(std::move(*spent_));
  return SummarizeDocumentText(text_, /*known_valid=*/true);
}

}  // namespace tervak::server
