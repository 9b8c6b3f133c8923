// json: the JSON layer everything rests on: a value type whose numbers keep
// their text, a strict reader, typed-record decoding and the canonical writer.
#ifndef TERVAK_JSON_VALUE_H_
#define TERVAK_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace tervak::json {

// kRaw is write-only: a JSON text already in canonical form that the writer
// copies out as it is. The reader never makes one.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

// The JSON type name used in error messages: "null", "bool", "number",
// "string", "array", "object", and "raw" for a raw text.
std::string_view KindName(Kind k);

struct Member;

// Value is one JSON value. Numbers are kept as their text, exactly as read
// or as formatted when made from a C++ number, so "0.50" stays "0.50".
//
// Objects keep their members in insertion order. A generic object (the
// default, and every object the reader makes) is written with its keys
// sorted by bytes; an ordered object (MakeOrderedObject, used for typed
// records) is written in insertion order.
//
// A value is 16 bytes: its kind, a byte of flags, and fourteen bytes that
// hold a short number or string text itself (up to kInlineText bytes:
// nearly every number, and most short names and ids), or a pointer to the
// box with a longer text, a raw text, the items or the members. An empty
// text, array or object holds no box. A value is move-only: moves are O(1)
// and leave the source of the same kind but empty; a deep copy is an
// explicit Clone().
// Every walk over a tree (destruction, Clone, ==, the writer) uses an
// explicit stack, so a tree as deep as the reader allows is safe on a small
// thread stack.
class alignas(8) Value {
 public:
  // The longest text a value holds in its own bytes.
  static constexpr size_t kInlineText = 14;

  Value() noexcept : data_{} {}
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT
  // No implicit copies: a tree can hold megabytes. Move it, or Clone() it
  // where a second tree is really wanted.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& other) noexcept {
    CopyBits(other);
    other.flags_ &= kKeptOnMove;
  }
  // Safe when `other` lives inside this value's own tree.
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    Swap(taken);
    return *this;
  }
  ~Value() {
    if (boxed()) Release();
  }

  Value(bool b) noexcept : kind_(Kind::kBool), flags_(b ? kTrue : 0), data_{} {}  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}                            // NOLINT
  Value(std::string s);                                                           // NOLINT
  Value(std::string_view s);                                                      // NOLINT
  // Integers and doubles become numbers (never bools).
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : Value(NumberText(std::to_string(v))) {}  // NOLINT
  Value(double v) : Value(Double(v)) {}          // NOLINT
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // A computed double, as FormatDouble (number_text.h) writes it. NaN and
  // the infinities make a number the writer refuses.
  static Value Double(double v);
  // A number from its literal text; the caller vouches that it is valid.
  static Value NumberText(std::string text);
  // NumberText and a string value made straight from bytes held elsewhere
  // (a reader's input), without a std::string to move in first.
  static Value NumberTextOf(std::string_view text);
  static Value StringOf(std::string_view text);
  // The same values made in place (as by emplace_back into a vector): a
  // value returned and then moved is read back as a whole just after it
  // was written piece by piece, which stalls the processor.
  struct NumberTextTag {};
  struct StringTag {};
  Value(NumberTextTag, std::string_view text) : kind_(Kind::kNumber), flags_(0), data_{} {
    SetText(text);
  }
  Value(StringTag, std::string_view text) : kind_(Kind::kString), flags_(0), data_{} {
    SetText(text);
  }
  // An array or a generic object holding `items` or `members`, made in
  // place.
  struct ArrayTag {};
  struct ObjectTag {};
  Value(ArrayTag, std::vector<Value>&& items);
  Value(ObjectTag, std::vector<Member>&& members);
  // A JSON text the caller vouches is already canonical (as Write would
  // produce it, compact); the writer copies it out unchanged, also into
  // indented output.
  static Value Raw(std::string text);
  // A raw span: a raw value without a text of its own that stands for the
  // bytes [offset, offset + size) of the text a reader read, a JSON value of
  // type `kind`. A reader that leaves large members in its bytes makes one
  // (ReadObjectMembersAsText), and the caller takes them from the bytes.
  // The writer refuses a span, which has nothing to write.
  struct Span {
    size_t offset = 0;
    size_t size = 0;
    Kind kind = Kind::kNull;
  };
  // `span.size` is below 2^40.
  static Value RawSpan(const Span& span);
  // An initializer list copies its elements, so MakeArray({a, b}) no longer
  // compiles: build the array with Push, or pass a vector of moved values.
  static Value MakeArray(std::vector<Value> items = {});
  static Value MakeObject() { return Value(Kind::kObject); }
  static Value MakeOrderedObject();

  // An explicit deep copy.
  Value Clone() const;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_raw() const { return kind_ == Kind::kRaw; }

  // Accessors. Strings, numbers and raw texts share one text: as_string(),
  // number_text() and raw_text() give it for any of the three. On any other
  // kind (a programming fault) the const accessors return a shared empty
  // text or container and the mutable ones a scratch one whose contents are
  // discarded; as_bool() is false.
  // A text view is good while the value is neither changed nor moved: a
  // short text lives in the value itself.
  bool as_bool() const { return (flags_ & kTrue) != 0; }
  std::string_view as_string() const { return TextView(); }
  std::string_view number_text() const { return TextView(); }
  std::string_view raw_text() const { return TextView(); }
  // The span of a raw span; nullopt for every other value.
  std::optional<Span> raw_span() const;
  // Moves the text of a string, number or raw value out (a long one without
  // copying it) and leaves the value of the same kind, empty; "" for any
  // other kind.
  std::string TakeString();
  inline const std::vector<Value>& items() const;
  std::vector<Value>& items();
  inline const std::vector<Member>& members() const;
  std::vector<Member>& members();
  bool ordered() const { return (flags_ & kOrdered) != 0; }
  void set_ordered(bool o) { flags_ = o ? (flags_ | kOrdered) : (flags_ & ~kOrdered); }

  // Number conversions of a number value (nullopt for any other kind), as
  // ReadInt64 and ReadDouble of number_text.h read its text: ToInt64 takes
  // only integer literals (no fraction, no exponent) within range, ToDouble
  // any literal that fits a double.
  std::optional<int64_t> ToInt64() const;
  std::optional<double> ToDouble() const;

  // Object helpers (exact key match). Find returns nullptr when absent or
  // when the value is no object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the member's value in place, or appends a new member. A value
  // of another kind becomes an empty object first.
  Value& Set(std::string_view key, Value v);
  // Appends without looking for an existing key (for building records).
  Value& Append(std::string_view key, Value v);
  bool Erase(std::string_view key);
  // Array helper; a value of another kind becomes an empty array first.
  Value& Push(Value v);

  inline size_t size() const;

  // What the reader counted of a container as it made it. They stay with
  // the container's storage, and are dropped as soon as the container is
  // reached through a mutable accessor (items(), members(), Find, Set,
  // Append, Erase, Push), since every change to a tree passes through that
  // of each container above it. So they describe the container as it is.
  struct ReadFacts {
    // The bytes Write gives for the container (compact).
    uint32_t compact_size = 0;
    // Its nesting depth, the container itself one level.
    uint16_t depth = 0;
    // The length of its longest integer number text (no fraction, no
    // exponent).
    uint8_t longest_integer = 0;
    // Every other number text in it is already as FormatDouble writes it.
    bool shortest_numbers = false;
  };
  // The facts of a container with members or items that the reader made
  // and nothing has reached mutably since; nullopt otherwise.
  std::optional<ReadFacts> read_facts() const;
  // For the reader: records `facts` for this container, which has members
  // or items.
  void set_read_facts(const ReadFacts& facts);

  // Deep equality: same kind; numbers by their exact text; objects as sets
  // of members regardless of order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // flags_: a live box behind the value; the ordered mark; a bool's value;
  // a raw span's mark; and in the low bits the length of a text held
  // inline. The length bits are zero for every other kind and while the
  // text is boxed.
  static constexpr uint8_t kBoxed = 0x80;
  static constexpr uint8_t kOrdered = 0x40;
  static constexpr uint8_t kTrue = 0x20;
  static constexpr uint8_t kSpan = 0x10;
  static constexpr uint8_t kLengthBits = 0x0f;
  static_assert(kInlineText <= kLengthBits);
  // What a moved-from value keeps: its kind's marks, no text, no box.
  static constexpr uint8_t kKeptOnMove = kOrdered | kTrue;
  // The box pointer sits in the last eight bytes, aligned.
  static constexpr size_t kPtrAt = 6;

  bool HasText() const {
    return kind_ == Kind::kNumber || kind_ == Kind::kString || kind_ == Kind::kRaw;
  }
  bool boxed() const { return (flags_ & kBoxed) != 0; }
  void* ptr() const {
    void* p;
    std::memcpy(&p, data_ + kPtrAt, sizeof p);
    return p;
  }
  // Takes `p` as this value's box, dropping any inline text.
  void SetBox(void* p) {
    std::memcpy(data_ + kPtrAt, &p, sizeof p);
    flags_ = static_cast<uint8_t>((flags_ & ~kLengthBits) | kBoxed);
  }
  // Holds `t` (at most kInlineText bytes) in the value's own bytes.
  void SetInline(std::string_view t) {
    if (!t.empty()) std::memcpy(data_, t.data(), t.size());  // an empty view's data may be null
    flags_ = static_cast<uint8_t>((flags_ & ~(kLengthBits | kBoxed)) | t.size());
  }
  // Gives this text value the text `t`, inline when short enough.
  void SetText(std::string_view t);
  void SetText(std::string&& t);
  inline std::string_view TextView() const;
  // All sixteen bytes in one copy; the box, if any, is then this value's
  // as well as `other`'s until one of them lets go of it.
  void CopyBits(const Value& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
  }
  // An empty value of kind `k`.
  explicit Value(Kind k) noexcept : kind_(k), flags_(0), data_{} {}
  void Swap(Value& other) noexcept {
    Value tmp;
    tmp.CopyBits(other);
    other.CopyBits(*this);
    CopyBits(tmp);
    tmp.flags_ = 0;
  }
  // Frees the box of a text, array or object, iteratively.
  void Release() noexcept;
  // The value's own storage, made when still empty.
  Array& OwnItems();
  Object& OwnMembers();
  // Makes this an empty value of `k` unless it already is of that kind.
  void BecomeEmpty(Kind k);

  // What the const accessors give for an empty or wrong-kind value.
  static const Array kNoItems;
  static const Object kNoMembers;

  std::string* text() const { return static_cast<std::string*>(ptr()); }
  Array* array() const { return static_cast<Array*>(ptr()); }
  Object* object() const { return static_cast<Object*>(ptr()); }

  Kind kind_ = Kind::kNull;
  uint8_t flags_ = 0;
  // An inline text from the first byte, or the box pointer at kPtrAt.
  char data_[14];
};

static_assert(sizeof(Value) == 16);

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// The const accessors are inline: the writer and the walks call them for
// every value.
inline std::string_view Value::TextView() const {
  // Only a text kind sets the length bits or boxes a std::string.
  if (!boxed()) return std::string_view(data_, flags_ & kLengthBits);
  return HasText() ? std::string_view(*text()) : std::string_view();
}
inline const std::vector<Value>& Value::items() const {
  return kind_ == Kind::kArray && boxed() ? *array() : kNoItems;
}
inline const std::vector<Member>& Value::members() const {
  return kind_ == Kind::kObject && boxed() ? *object() : kNoMembers;
}
inline size_t Value::size() const {
  if (!boxed()) return 0;
  if (kind_ == Kind::kArray) return array()->size();
  if (kind_ == Kind::kObject) return object()->size();
  return 0;
}

// KeepMemberOrder marks every object in the tree as ordered, so the writer
// gives back the members in the order they were read (the document order)
// instead of sorting them.
void KeepMemberOrder(Value& v);

// NormalizeFloatNumbers puts every number of the tree as NormalizeFloatNumber
// (number_text.h) does: a number whose text holds ".", "e" or "E" as
// FormatDouble of its double value ("1.50" -> "1.5", "1e0" -> "1", "-0.0" ->
// "-0"); integer texts stay as written, every digit kept. A number beyond
// the double range fails with "json: number <text> is out of range" and
// leaves the tree partly rewritten.
base::Status NormalizeFloatNumbers(Value& v);

// ReleaseSpareStorage frees the storage kept from freed values for new ones
// (at most 32 MiB), so that an idle process can give it back to the system.
// Safe to call at any time from any thread.
void ReleaseSpareStorage();

// The value itself when its owner is being given up, a deep copy when the
// owner is only read: for output written from either.
inline Value TakeOrClone(const Value& v) { return v.Clone(); }
inline Value TakeOrClone(Value&& v) { return std::move(v); }

}  // namespace tervak::json

#endif  // TERVAK_JSON_VALUE_H_
