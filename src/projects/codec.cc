#include "projects/codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "json/lexer.h"
#include "json/measure.h"
#include "json/number_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/arvelo_events.h"
#include "projects/walk.h"

namespace tervak::projects {

namespace {

constexpr std::string_view kInvalidJSON = "INVALID_JSON";
constexpr std::string_view kMessageTooLarge = "MESSAGE_TOO_LARGE";
constexpr std::string_view kBridgeProtocolError = "BRIDGE_PROTOCOL_ERROR";

base::Error Coded(std::string_view code, std::string message) {
  return base::Error::Coded(std::string(code), std::move(message));
}

}  // namespace

namespace {

bool HasOrderedObject(const json::Value& v) {
  return !WalkValues(v,
                     [](const json::Value& x, size_t) { return !(x.is_object() && x.ordered()); });
}

void Unorder(json::Value& v) {
  WalkValues(v, [](json::Value& x, size_t) {
    if (x.is_object()) x.set_ordered(false);
    return true;
  });
}

// Whether the number `text` stands for fits a double, as NormalizeNumbers
// needs of it.
bool NumberInRange(std::string_view text) {
  double d = 0;
  return json::ReadDouble(text, &d);
}

// Every number of the tree as a plugin's decoder reads it: integers too, as
// a double. False for a number beyond the double range.
bool NormalizeNumbers(json::Value& v) {
  // A tree as the reader made it says whether any of its numbers can need
  // rewriting: every integer text short enough to be exact and every other
  // one already shortest is what a walk would leave unchanged.
  if (std::optional<json::Value::ReadFacts> facts = v.read_facts();
      facts && facts->shortest_numbers && facts->longest_integer <= 15) {
    return true;
  }
  return WalkValues(v, [](json::Value& x, size_t) {
    return !x.is_number() || json::ToShortestNumber(x, json::IntegerText::kAsDouble);
  });
}

}  // namespace

base::Result<std::string> EncodeJSONObject(const json::Value& object) {
  if (!object.is_object()) {
    return Coded(kInvalidJSON, "json must be an object");
  }
  base::Result<std::string> bytes = [&]() -> base::Result<std::string> {
    if (!HasOrderedObject(object)) return json::Write(object);
    json::Value sorted = object.Clone();
    Unorder(sorted);
    return json::Write(sorted);
  }();
  if (!bytes.ok()) {
    return Coded(kInvalidJSON, bytes.error().text());
  }
  if (bytes->size() > kDocumentLimit) {
    return Coded(kMessageTooLarge, "JSON exceeds " + std::to_string(kDocumentLimit) + " bytes");
  }
  return bytes;
}

base::Result<json::Value> DecodeJSONObject(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kDocumentLimit) {
    return Coded(kBridgeProtocolError, "response project is empty or too large");
  }
  base::Result<json::Value> v = json::Parse(bytes);
  if (!v.ok() || !v->is_object() || !NormalizeNumbers(*v)) {
    return Coded(kBridgeProtocolError, "response project is not a JSON object");
  }
  return v;
}

base::Result<json::Value> DecodeJSONObjectShallow(std::string_view bytes, size_t keep_depth) {
  if (bytes.empty() || bytes.size() > kDocumentLimit) {
    return Coded(kBridgeProtocolError, "response project is empty or too large");
  }
  base::Result<json::Value> v = json::ParseShallow(bytes, keep_depth, &NumberInRange);
  if (!v.ok() || !v->is_object() || !NormalizeNumbers(*v)) {
    return Coded(kBridgeProtocolError, "response project is not a JSON object");
  }
  return v;
}

namespace {

// Compacts the events of the Sections of an Arvelo document that were
// written before its marking key was read: each is read back from its
// text, compacted and written again. Compacting is idempotent, so a
// Section compacted already comes out as it went in.
base::Status CompactWrittenSections(json::Value& document) {
  if (document.Find(kArveloDocumentKey) == nullptr) return base::Ok();
  json::Value* sections = document.Find("sections");
  if (sections == nullptr || !sections->is_array()) return base::Ok();
  for (json::Value& section : sections->items()) {
    if (!section.is_raw()) continue;
    ASSIGN_OR_RETURN(json::Value tree, json::Parse(section.raw_text()));
    CompactArveloSection(tree);
    ASSIGN_OR_RETURN(std::string text, json::Write(tree));
    section = json::Value::Raw(std::move(text));
  }
  return base::Ok();
}

}  // namespace

std::optional<base::Result<json::Value>> CanonicalDocumentOf(std::string_view bytes, bool compact,
                                                             bool* valid_json) {
  const CanonicalScan scan = ScanCanonicalDocument(bytes, kArveloDocumentKey);
  if (scan.canonical && !(compact && scan.has_key)) {
    // The writer's own text is valid JSON: the scan has checked it all.
    if (valid_json != nullptr) *valid_json = true;
    return std::nullopt;
  }
  if (bytes.empty() || bytes.size() > kDocumentLimit) {
    if (valid_json != nullptr) *valid_json = json::IsValid(bytes);
    return Coded(kBridgeProtocolError, "response project is empty or too large");
  }
  // An element is written once its numbers are in the decoder's form and,
  // in a Section of an Arvelo document, its events are compacted. A Section
  // read before the top-level key that marks an Arvelo document is written
  // as it is (the other products never have that key, and an Arvelo
  // document has it ahead of its Sections), and is read again below to be
  // compacted when the key came after it. An element the writer cannot
  // take stays a tree, for the checks below to judge.
  bool written_uncompacted = false;
  const json::ElementHook write_element =
      [compact, &written_uncompacted](std::span<const std::string> keys, json::Value& element) {
        if (!NormalizeNumbers(element)) return;
        if (compact && keys.back() == "sections") {
          if (std::find(keys.begin(), keys.end(), kArveloDocumentKey) != keys.end()) {
            CompactArveloSection(element);
          } else {
            written_uncompacted = true;
          }
        }
        base::Result<std::string> text = json::Write(element);
        if (text.ok()) element = json::Value::Raw(std::move(text).value());
      };
  base::Result<json::Value> v = json::ParseHandingOver(bytes, write_element);
  if (valid_json != nullptr) *valid_json = v.ok();
  if (!v.ok() || !v->is_object() || !NormalizeNumbers(*v)) {
    return Coded(kBridgeProtocolError, "response project is not a JSON object");
  }
  if (compact) {
    if (written_uncompacted) TRY(CompactWrittenSections(*v));
    CompactArveloEvents(*v);
  }
  return v;
}

base::Result<json::Value> CanonicalDocument(std::string bytes, bool compact) {
  std::optional<base::Result<json::Value>> made = CanonicalDocumentOf(bytes, compact);
  if (!made) return json::Value::Raw(std::move(bytes));
  return std::move(*made);
}

CanonicalScan ScanCanonicalDocument(std::string_view bytes, std::string_view key) {
  if (bytes.size() > kDocumentLimit) return {};
  const json::WrittenTextScan scan = json::ScanWrittenText(bytes, key);
  return CanonicalScan{scan.written, scan.has_key};
}

namespace {

// Byte order of keys, settled on the first byte where that differs (most
// neighbouring keys) without a call to compare the rest.
inline bool KeyLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Sorts an object's members by the bytes of their keys, stably: a
// permutation of indices is sorted first and then applied in place, so
// each member moves once instead of once per step of the sort. Leaves in
// `order` where each member came from (order[j] is the old index of the
// member now at j).
//
// The objects of one document mostly come in a few shapes (every note of
// a pattern has the same keys in the same order), and a stable sort of
// the same keys always gives the same permutation: the permutations of
// the last few key sequences met out of order are kept and reused when
// an object's keys match one of them exactly.
class MemberSorter {
 public:
  // Whether the members were out of order (and are now sorted).
  bool Sort(std::vector<json::Member>& members) {
    const size_t n = members.size();
    if (n < 2 || Sorted(members)) return false;
    if (const Shape* known = Find(members)) {
      from_ = known->from;
    } else {
      SortOrder(members);
      Remember(members);
    }
    // The permutation is applied cycle by cycle with one member in hand,
    // each slot marked done by pointing at itself.
    order_ = from_;
    for (size_t start = 0; start < n; ++start) {
      if (order_[start] == start) continue;
      json::Member held = std::move(members[start]);
      size_t j = start;
      while (order_[j] != start) {
        const uint32_t k = order_[j];
        members[j] = std::move(members[k]);
        order_[j] = static_cast<uint32_t>(j);
        j = k;
      }
      members[j] = std::move(held);
      order_[j] = static_cast<uint32_t>(j);
    }
    return true;
  }

  const std::vector<uint32_t>& order() const { return from_; }

 private:
  // Shapes this large are sorted every time: they are rare, and keeping
  // them would cost more than it saves.
  static constexpr size_t kMaxShapeMembers = 32;
  static constexpr size_t kMaxShapeKeyBytes = 512;
  static constexpr size_t kShapes = 8;

  // A key sequence met out of order and its sorted permutation.
  struct Shape {
    std::string keys;             // the keys one after another
    std::vector<uint32_t> sizes;  // the length of each
    std::vector<uint32_t> from;   // as order() gives it
  };

  static bool Sorted(const std::vector<json::Member>& members) {
    for (size_t i = 1; i < members.size(); ++i) {
      if (KeyLess(members[i].key, members[i - 1].key)) return false;
    }
    return true;
  }

  // The stable sorted permutation of the members into from_.
  void SortOrder(const std::vector<json::Member>& members) {
    const size_t n = members.size();
    from_.resize(n);
    for (size_t i = 0; i < n; ++i) from_[i] = static_cast<uint32_t>(i);
    auto less = [&members](uint32_t a, uint32_t b) {
      return KeyLess(members[a].key, members[b].key);
    };
    if (n <= 16) {
      // Insertion sort keeps equal keys in their order, as stable_sort does.
      for (size_t i = 1; i < n; ++i) {
        const uint32_t x = from_[i];
        size_t j = i;
        for (; j > 0 && less(x, from_[j - 1]); --j) from_[j] = from_[j - 1];
        from_[j] = x;
      }
    } else {
      std::stable_sort(from_.begin(), from_.end(), less);
    }
  }

  static bool Matches(const Shape& shape, const std::vector<json::Member>& members) {
    if (shape.sizes.size() != members.size()) return false;
    const char* k = shape.keys.data();
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string& key = members[i].key;
      if (key.size() != shape.sizes[i] || std::memcmp(key.data(), k, key.size()) != 0) {
        return false;
      }
      k += key.size();
    }
    return true;
  }

  const Shape* Find(const std::vector<json::Member>& members) const {
    if (members.size() > kMaxShapeMembers) return nullptr;
    for (size_t i = 0; i < used_; ++i) {
      if (Matches(shapes_[i], members)) return &shapes_[i];
    }
    return nullptr;
  }

  // Keeps the members' keys and from_ in place of the oldest shape.
  void Remember(const std::vector<json::Member>& members) {
    if (members.size() > kMaxShapeMembers) return;
    size_t bytes = 0;
    for (const json::Member& m : members) bytes += m.key.size();
    if (bytes > kMaxShapeKeyBytes) return;
    Shape& shape = shapes_[next_];
    next_ = (next_ + 1) % kShapes;
    used_ = std::max(used_, next_ == 0 ? kShapes : next_);
    shape.keys.clear();
    shape.sizes.clear();
    for (const json::Member& m : members) {
      shape.keys += m.key;
      shape.sizes.push_back(static_cast<uint32_t>(m.key.size()));
    }
    shape.from = from_;
  }

  std::vector<uint32_t> order_;
  std::vector<uint32_t> from_;
  std::array<Shape, kShapes> shapes_;
  size_t used_ = 0;
  size_t next_ = 0;
};

}  // namespace

size_t CanonicalizeTree(json::Value& document) {
  size_t deepest = 0;
  MemberSorter sorter;
  WalkValues(document, [&](json::Value& v, size_t depth) {
    // The reader counts every container as a level, an empty one too.
    if (v.is_object()) {
      v.set_ordered(false);
      if (v.size() > 1) sorter.Sort(v.members());
      deepest = std::max(deepest, depth + 1);
    } else if (v.is_array()) {
      deepest = std::max(deepest, depth + 1);
    }
    return true;
  });
  return deepest;
}

namespace {

// The number as json::NormalizeFloatNumbers rewrites it; an integer text
// stays as written, and its length is counted in `longest_integer`.
base::Status PrepareNumber(json::Value& x, size_t& longest_integer) {
  const std::string_view text = x.number_text();
  if (!json::HasFractionOrExponent(text)) {
    longest_integer = std::max(longest_integer, text.size());
    return base::Ok();
  }
  return json::NormalizeFloatNumber(x);
}

}  // namespace

base::Result<size_t> NormalizeAndCanonicalizeTree(json::Value& document) {
  ASSIGN_OR_RETURN(PreparedTree prepared, PrepareTree(document));
  return prepared.depth;
}

namespace {

// The one preparing walk. With `kSort`, every object is put in byte order
// of its keys; with `kMeasure`, the bytes the writer would write for the
// tree are counted into `measured` (member order does not change them).
// With `kForward`, containers are taken in document order (children
// pushed last to first), which reads memory in the order the reader wrote
// it; numbers out of range may then be met in another order.
template <bool kSort, bool kMeasure, bool kForward = false>
base::Result<PreparedTree> PrepareWalk(json::Value& document, MeasuredSize* measured) {
  // One walk does both jobs. The values are visited in the order
  // NormalizeFloatNumbers visits them (children in the object's original
  // member order, containers from a stack), so that of two numbers out of
  // range the same one is named; an object is sorted when it is entered,
  // and its children are then taken through the sort's permutation.
  MemberSorter sorter;
  std::vector<uint32_t> slot_of;  // original index -> sorted position
  std::vector<std::pair<json::Value*, size_t>> pending;
  pending.emplace_back(&document, 0);
  size_t deepest = 0;
  size_t longest_integer = 0;
  size_t size = 0;
  bool writable = true;
  // A scalar's bytes, counted once its number text is final.
  auto count_scalar = [&](const json::Value& v) {
    if constexpr (kMeasure) {
      switch (v.kind()) {
        case json::Kind::kNull:
          size += 4;
          break;
        case json::Kind::kBool:
          size += v.as_bool() ? 4 : 5;
          break;
        case json::Kind::kNumber: {
          const std::string_view text = v.number_text();
          writable &= !json::IsUnwritableNumber(text);
          size += text.size();
          break;
        }
        case json::Kind::kString:
          size += json::QuotedSize(v.as_string());
          break;
        case json::Kind::kRaw:
          size += std::string_view(v.raw_text()).size();
          break;
        default:
          break;
      }
    }
  };
  auto step = [&](json::Value& child, size_t depth) -> base::Status {
    if (child.is_array() || child.is_object()) {
      pending.emplace_back(&child, depth);
      return base::Ok();
    }
    if (child.is_number()) TRY(PrepareNumber(child, longest_integer));
    count_scalar(child);
    return base::Ok();
  };
  while (!pending.empty()) {
    json::Value* cur = pending.back().first;
    const size_t depth = pending.back().second;
    pending.pop_back();
    if (cur->is_array()) {
      deepest = std::max(deepest, depth + 1);
      if constexpr (kMeasure) size += cur->size() == 0 ? 2 : cur->size() + 1;
      std::vector<json::Value>& items = cur->items();
      if constexpr (kForward) {
        for (size_t j = items.size(); j-- > 0;) TRY(step(items[j], depth + 1));
      } else {
        for (json::Value& item : items) TRY(step(item, depth + 1));
      }
      continue;
    }
    if (!cur->is_object()) {
      if (cur->is_number()) TRY(PrepareNumber(*cur, longest_integer));
      count_scalar(*cur);
      continue;
    }
    deepest = std::max(deepest, depth + 1);
    cur->set_ordered(false);
    if (cur->size() == 0) {
      if constexpr (kMeasure) size += 2;
      continue;
    }
    std::vector<json::Member>& members = cur->members();
    if constexpr (kMeasure) size += 2 * members.size() + 1;  // braces, colons and commas
    if constexpr (kForward) {
      for (size_t j = members.size(); j-- > 0;) {
        if constexpr (kMeasure) size += json::QuotedSize(members[j].key);
        TRY(step(members[j].value, depth + 1));
      }
      continue;
    }
    if (!kSort || !sorter.Sort(members)) {
      for (json::Member& m : members) {
        if constexpr (kMeasure) size += json::QuotedSize(m.key);
        TRY(step(m.value, depth + 1));
      }
      continue;
    }
    if constexpr (kMeasure) {
      for (const json::Member& m : members) size += json::QuotedSize(m.key);
    }
    const std::vector<uint32_t>& order = sorter.order();
    slot_of.resize(order.size());
    for (size_t j = 0; j < order.size(); ++j) slot_of[order[j]] = static_cast<uint32_t>(j);
    for (uint32_t slot : slot_of) TRY(step(members[slot].value, depth + 1));
  }
  if constexpr (kMeasure) *measured = MeasuredSize{size, writable};
  return PreparedTree{deepest, longest_integer};
}

}  // namespace

base::Result<PreparedTree> PrepareTree(json::Value& document) {
  return PrepareWalk<true, false>(document, nullptr);
}

base::Result<MeasuredTree> PrepareUnsortedTree(json::Value& document) {
  MeasuredTree out;
  // A tree as the reader made it, with no number to rewrite, is already
  // prepared, and the reader counted the rest: no walk is needed. (An
  // object inside it can only have been made ordered through a mutable
  // accessor of its parent, which drops the facts.)
  if (std::optional<json::Value::ReadFacts> facts = document.read_facts();
      facts && facts->shortest_numbers && !document.ordered()) {
    out.tree = PreparedTree{facts->depth, facts->longest_integer};
    out.size = MeasuredSize{facts->compact_size, true};
    return out;
  }
  base::Result<PreparedTree> tree = PrepareWalk<false, true, true>(document, &out.size);
  if (!tree.ok()) {
    // Which number is named is settled by the walk in PrepareTree's order;
    // the numbers rewritten so far read the same again.
    ASSIGN_OR_RETURN(out.tree, (PrepareWalk<false, true>(document, &out.size)));
    return out;
  }
  out.tree = *tree;
  return out;
}

base::Status CheckMeasuredTree(const json::Value& object, const MeasuredSize& size) {
  if (!object.is_object()) {
    return Coded(kInvalidJSON, "json must be an object");
  }
  // The writer names the number it refuses; it is asked for the text.
  if (!size.writable) return EncodeCanonicalTree(object).error();
  if (size.bytes > kDocumentLimit) {
    return Coded(kMessageTooLarge, "JSON exceeds " + std::to_string(kDocumentLimit) + " bytes");
  }
  return base::Ok();
}

base::Result<InputDocument> ReadInputTree(json::Value tree) {
  if (!tree.is_object()) return EncodeJSONObject(tree).error();
  base::Result<MeasuredTree> measured = PrepareUnsortedTree(tree);
  if (!measured.ok()) return Coded(kInvalidJSON, measured.error().text());
  TRY(CheckMeasuredTree(tree, measured->size));
  return InputDocument{std::move(tree), measured->tree, measured->size.bytes, std::nullopt};
}

InputDocument ReadInputText(std::string_view text) {
  InputDocument out;
  base::Result<json::Value> tree = json::Parse(text);
  if (tree.ok()) out.tree = std::move(tree).value();
  out.canonical_size = text.size();
  out.text = text;
  return out;
}

base::Result<std::string> EncodeCanonicalTree(const json::Value& object) {
  if (!object.is_object()) {
    return Coded(kInvalidJSON, "json must be an object");
  }
  // Room for the largest document at once, where growing by doubling
  // would copy the text again and again; only the pages written are
  // touched.
  std::string bytes;
  bytes.reserve(kDocumentLimit + 1);
  if (base::Status st = json::AppendJSON(bytes, object); !st.ok()) {
    return Coded(kInvalidJSON, st.error().text());
  }
  if (bytes.size() > kDocumentLimit) {
    return Coded(kMessageTooLarge, "JSON exceeds " + std::to_string(kDocumentLimit) + " bytes");
  }
  return bytes;
}

}  // namespace tervak::projects
