// json: the canonical writer, byte-exact with the files and plugins we share
// digests with.
#ifndef TERVAK_JSON_WRITER_H_
#define TERVAK_JSON_WRITER_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tervak::json {

struct WriteOptions {
  // Two-space indentation, "key": value, one member per line. Empty arrays
  // and objects stay "[]" and "{}". No final line feed.
  bool indent = false;
};

// Write encodes the value. Generic objects have their keys sorted by bytes;
// ordered objects keep insertion order. Strings escape <, >, & as \u003c,
// \u003e, \u0026, U+2028/U+2029 as \u2028/\u2029, other controls as \u00XX,
// and each invalid UTF-8 byte as \ufffd. Numbers are written as their text,
// raw texts as they are (also inside indented output).
// Fails only for a NaN or infinite number: "json: unsupported value: NaN".
base::Result<std::string> Write(const Value& v, WriteOptions options = {});

// Appends the encoding of `v` to `out`.
base::Status AppendJSON(std::string& out, const Value& v, WriteOptions options = {});

// Where WriteInPieces hands each piece of its text.
using PieceSink = std::function<base::Status(std::string_view)>;

// The bytes Write(v) gives, handed to `put` in order, in pieces of about
// `piece` bytes: a string longer than that is escaped a piece at a time,
// and a raw text longer than that is handed over as it stands, so that
// the whole text of a large value is never held at once. Write's error
// comes before anything is handed over; otherwise the first error `put`
// returns ends the writing and is returned. `end` follows the text, in its
// last piece.
base::Status WriteInPieces(const Value& v, size_t piece, const PieceSink& put,
                           std::string_view end = {});

// Appends one JSON string literal for `s`.
void AppendQuoted(std::string& out, std::string_view s);

// Appends `compact`, a text Write gives (compact), laid out as Write gives
// it with `indent`, as if it sat `level` levels deep: 2 * `level` more
// spaces after each line feed. The text is not checked.
void AppendIndentedText(std::string& out, std::string_view compact, int level);

// Writes `root` both as Write does, into `compact`, and as
// AppendIndentedText lays that text out `level` levels deep, into
// `laid_out`, in one walk of the tree rather than a write and then a scan
// of its text. Takes only trees that Write writes as they stand: every
// object ordered or with its keys in byte order, no raw texts, finite
// numbers. At anything else it returns false, with both outputs partly
// written.
bool WriteCompactAndIndented(const Value& root, std::string& compact, std::string& laid_out,
                             int level);

}  // namespace tervak::json

#endif  // TERVAK_JSON_WRITER_H_
