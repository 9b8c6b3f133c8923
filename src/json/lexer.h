// json: the one lexer of JSON text, for every package that looks at text
// without building a tree: white space, where a string or a value ends,
// a checking cursor that skips and counts values with a depth cap, and the
// 64-byte block masks that fast scans build on.
#ifndef TERVAK_JSON_LEXER_H_
#define TERVAK_JSON_LEXER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/plain.h"

namespace tervak::json {

// A lookup table of the given bytes, for scans that stop at any of them.
constexpr std::array<bool, 256> ByteTable(std::string_view bytes) {
  std::array<bool, 256> t{};
  for (char c : bytes) t[static_cast<unsigned char>(c)] = true;
  return t;
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first index from `i` on that is not JSON white space, or s.size().
inline size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Lexical ends: nothing but strings and nesting is followed, so the text
// between is not checked; a reader judges it.
//
// StringEnd: `i` is at an opening quote. The index just after its closing
// quote (a backslash escapes the byte after it), or npos when the text
// ends first.
size_t StringEnd(std::string_view s, size_t i);

// ValueEnd: the end of the value that starts at s[i] (not white space).
// A string or an object or array ends after its closing quote or bracket
// (brackets of either kind matched by count outside strings), or npos when
// it does not close; anything else is the run of bytes up to white space
// or one of , : [ ] { } " (empty, `i`, when s[i] is one of those).
// `depth`, when given, receives the deepest nesting seen (0 for a scalar).
size_t ValueEnd(std::string_view s, size_t i, size_t* depth = nullptr);

// WrittenStringEnd: `i` is at an opening quote. The index just after its
// closing quote when the string is exactly as the writer (json/writer.h)
// writes one: plain bytes, valid UTF-8 other than U+2028 and U+2029, and
// the writer's escapes only; npos for any other. `plain`, when given, asks
// for a string without escapes (npos for one with any), whose text is then
// its bytes between the quotes, and receives them.
size_t WrittenStringEnd(std::string_view s, size_t i, std::string_view* plain = nullptr);

// The length of the escape that starts with the backslash at `pos` when it
// is exactly as the writer writes it, and 0 when it is not.
size_t WrittenEscapeLength(std::string_view s, size_t pos);

// What ScanWrittenText found.
struct WrittenTextScan {
  // The text is exactly what Write gives for the tree Parse reads from it
  // once every number is the double it stands for: an object, compact,
  // every object's keys sorted by bytes and unique, strings as
  // WrittenStringEnd takes them, each number as FormatDouble writes it,
  // nested at most 512 levels. Such a text is valid JSON.
  bool written = false;
  // The top-level object has a member of the key asked about.
  bool has_key = false;
};
// Scans `text` for WrittenTextScan, without building a tree, looking for
// the top-level key `key`.
WrittenTextScan ScanWrittenText(std::string_view text, std::string_view key);

// What ScanIndentedWrittenText found.
struct IndentedWrittenTextScan {
  // The value is exactly what Write(v, {.indent = true}) gives for the tree
  // v that Parse reads from it, with 2 * `level` more spaces after each of
  // its line feeds, as a value that sits `level` levels deep in an indented
  // text is laid out: every object's keys sorted by bytes, unique and
  // without escapes, strings as WrittenStringEnd takes them, numbers as
  // the reader reads them (Write keeps their text) short of an exponent of
  // more than nine digits past its leading zeros, "{}" and "[]" for empty
  // containers. Nesting is not capped: a value deeper than Parse's
  // kMaxDepth is taken as if Parse read it, and `depth` tells.
  bool written = false;
  // The index just after the value; what follows is the caller's to judge.
  size_t end = 0;
  // The deepest nesting, as ValueEnd counts it (0 for a scalar).
  size_t depth = 0;
  // Write(v), compact: the value's bytes with the layout left out.
  std::string compact;
};
// Scans the value that starts at text[at], laid out `level` levels deep,
// for IndentedWrittenTextScan, without building a tree. Any doubt answers
// "not written" (a key with an escape too, whose order its bytes do not
// tell), and the other fields then mean nothing.
IndentedWrittenTextScan ScanIndentedWrittenText(std::string_view text, size_t at, size_t level);

// ValueEnd for cutting a text into values for a reader to judge: a value
// that does not close runs to the end of the text, and a byte that cannot
// start a value is a value of its own.
size_t CutEnd(std::string_view s, size_t i, size_t* depth = nullptr);

// The bytes of a 64-byte block, one bit per byte (bit k for byte k).
struct BlockMasks {
  uint64_t quote = 0;      // "
  uint64_t backslash = 0;  // \ (backslash)
  uint64_t space = 0;      // JSON white space
  uint64_t open = 0;       // { [
  uint64_t close = 0;      // } ]
  uint64_t comma = 0;      // ,
  uint64_t digit = 0;      // 0-9
  uint64_t exponent = 0;   // e E
  uint64_t escaped = 0;    // < > &, which the writer escapes in strings
  uint64_t e2 = 0;         // 0xE2, the first byte of U+2028 and U+2029
  friend bool operator==(const BlockMasks&, const BlockMasks&) = default;
};

// The masks of the 64 bytes at `block`, sixteen bytes at a time where the
// machine has the instructions for it.
BlockMasks MasksOf(const char* block);
// The same, byte by byte: the reference the fast form is held to.
BlockMasks MasksOfByBytes(const char* block);

// A cursor that checks what it skips: JSON's grammar, strictly, but only
// within limits, refusing what lies beyond them (a reader then judges the
// text). Numbers with an exponent are refused too, so that what the cursor
// accepts is always what the reader accepts, whatever the reader makes of
// extreme exponents. Every method answers false when what is at the cursor
// is not what it reads (the cursor is then anywhere).
class Lexer {
 public:
  struct Limits {
    size_t max_depth;        // deeper containers are refused
    size_t max_number_text;  // longer numbers are refused
  };
  Lexer(std::string_view text, Limits limits) : s_(text), limits_(limits) {}

  std::string_view text() const { return s_; }
  size_t pos() const { return i_; }
  bool AtEnd() const { return i_ >= s_.size(); }
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // At '-' or a digit.
  bool AtNumber() const;
  bool Eat(char c) {
    if (!At(c)) return false;
    ++i_;
    return true;
  }
  void Space() { i_ = SkipSpace(s_, i_); }

  // A string. `plain` asks for printable ASCII without escapes, whose bytes
  // are then its text; `contents`, when given, receives the bytes between
  // the quotes.
  bool String(bool plain = false, std::string_view* contents = nullptr);
  // A number (see the class comment); `text` receives it.
  bool Number(std::string_view* text = nullptr);
  // true, false or null.
  bool Literal();
  bool Scalar();
  // A key, its colon and the white space around it, leaving the cursor at
  // the value.
  bool Key(std::string_view* key, bool plain);

  // Checks and skips any value. For a container, `elements` receives its
  // number of elements (members or items), and `keys` collects an object's
  // keys in order, which must then be plain.
  bool Skip(size_t* elements = nullptr, std::vector<std::string_view>* keys = nullptr);

  // Skip of the object or array at the cursor in text known to be valid
  // JSON, which is then only counted: its elements, and the keys of an
  // object (which must be plain). Numbers are held to the limits as Skip
  // holds them.
  bool CountValid(size_t* elements, std::vector<std::string_view>* keys);

 private:
  struct BlockCount;
  BlockCount CountBlock(const char* b, bool object, size_t& depth, size_t& commas, size_t& digits,
                        bool& key_next) const;

  std::string_view s_;
  Limits limits_;
  size_t i_ = 0;
  // Skip's open containers: true for an object.
  std::vector<bool> open_;
};

}  // namespace tervak::json

#endif  // TERVAK_JSON_LEXER_H_
