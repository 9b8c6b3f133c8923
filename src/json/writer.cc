#include "json/writer.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace tervak::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied through unchanged.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 256; ++c) {
      safe[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
                c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

bool IsNonFinite(const std::string& text) {
  return !text.empty() &&
         (text[0] == 'N' || text[0] == '+' || text[0] == 'I' ||
          (text.size() > 1 && text[0] == '-' && text[1] == 'I'));
}

class Encoder {
 public:
  Encoder(std::string& out, bool indent) : out_(out), indent_(indent) {}

  base::Status Encode(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return base::Ok();
      case Kind::kBool: out_ += v.as_bool() ? "true" : "false"; return base::Ok();
      case Kind::kNumber:
        if (IsNonFinite(v.number_text())) {
          return base::Error("json: unsupported value: " + v.number_text());
        }
        out_ += v.number_text();
        return base::Ok();
      case Kind::kString: AppendQuoted(out_, v.as_string()); return base::Ok();
      case Kind::kArray: return EncodeArray(v, depth);
      case Kind::kObject: return EncodeObject(v, depth);
    }
    return base::Ok();
  }

 private:
  void Newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  base::Status EncodeArray(const Value& v, int depth) {
    const auto& items = v.items();
    if (items.empty()) {
      out_ += "[]";
      return base::Ok();
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      if (indent_) Newline(depth + 1);
      TRY(Encode(items[i], depth + 1));
    }
    if (indent_) Newline(depth);
    out_ += ']';
    return base::Ok();
  }

  base::Status EncodeObject(const Value& v, int depth) {
    const auto& members = v.members();
    if (members.empty()) {
      out_ += "{}";
      return base::Ok();
    }
    const bool in_order =
        v.ordered() ||
        std::is_sorted(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
    std::vector<const Member*> order;
    if (!in_order) {
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      std::sort(order.begin(), order.end(),
                [](const Member* a, const Member* b) { return a->key < b->key; });
    }
    auto at = [&](size_t i) -> const Member& {
      return in_order ? members[i] : *order[i];
    };
    out_ += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_ += ',';
      if (indent_) Newline(depth + 1);
      AppendQuoted(out_, at(i).key);
      out_ += indent_ ? ": " : ":";
      TRY(Encode(at(i).value, depth + 1));
    }
    if (indent_) Newline(depth);
    out_ += '}';
    return base::Ok();
  }

  std::string& out_;
  bool indent_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the pending run of safe bytes
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
    } else {
      base::DecodedRune d = base::DecodeRune(s.substr(i));
      if (d.width == 1 && d.rune == 0xFFFD) {
        out += "\\ufffd";
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, d.width);
      }
      i += d.width;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

base::Status AppendJSON(std::string& out, const Value& v, WriteOptions options) {
  Encoder enc(out, options.indent);
  return enc.Encode(v, 0);
}

base::Result<std::string> Write(const Value& v, WriteOptions options) {
  std::string out;
  TRY(AppendJSON(out, v, options));
  return out;
}

}  // namespace tervak::json
