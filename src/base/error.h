// base: the small vocabulary every package shares: errors as values,
// results, quoting, Unicode white space, times, UUIDs, hashes, contexts.
#ifndef TERVAK_BASE_ERROR_H_
#define TERVAK_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervak::base {

template <class T>
class Result;

// Attachment: one immutable value of a type that only its owning package
// names, shared by every copy of the error that carries it. Base never
// looks inside; the owner reads it back with As<T>(), which yields nullptr
// for any other type, so no package can misread another's attachment.
class Attachment {
 public:
  Attachment() = default;

  template <class T>
  static Attachment Of(T value) {
    Attachment a;
    a.type_ = &kTypeKey<T>;
    a.value_ = std::make_shared<const T>(std::move(value));
    return a;
  }

  template <class T>
  const T* As() const {
    return type_ == &kTypeKey<T> ? static_cast<const T*>(value_.get()) : nullptr;
  }

  bool empty() const { return value_ == nullptr; }

 private:
  // One address per type, the same in every translation unit.
  template <class T>
  static inline const char kTypeKey = 0;

  const void* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

// The candidates a selection error offers: the typed list, read back by the
// package that made it (bridge::CandidatesOf), and its compact JSON text,
// which base cannot produce itself because it sits below the JSON layer.
struct Candidates {
  Attachment list;
  std::string text;  // empty when there are no candidates
};

// Error is an immutable value that costs one pointer: it points to a shared,
// reference-counted representation, so copies (into results, into joins)
// are one atomic increment. A moved-from Error is empty (text() "", no
// identity); only Result<void> uses the empty state, to mean success.
//
// text() is the own text followed by ": " and the cause's text when there
// is a cause, the way "what failed: %w" reads.
//
// An error has at most one identity, found through its cause chain:
// - a code (coded errors): upper-case, the same for the same condition in
//   every package; the recovery hints and the tools' error results key on
//   it, so no code belongs to a package. The own text is "CODE" or
//   "CODE: message", with "; candidates=<json>" appended to the message
//   when candidates are attached;
// - a tag (sentinels such as EOF and the context's canceled and deadline
//   errors): compared by Is(), never printed. A tagged error may carry an
//   attachment for its owner (mcp keeps a JSON-RPC error's numeric code and
//   data there, as its text is the RPC message alone and so cannot be a
//   code);
// - an errno (system-call errors built by platform::ErrnoError): a plain
//   int, read back with Errno().
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // "what: cause", with the cause kept reachable.
  static Error Wrap(std::string what, Error cause);

  // A coded error; see the class comment for its text. `code` is not empty.
  static Error Coded(std::string code, std::string message, Candidates candidates = {});

  // Several errors as one: their texts, one per line, in order. The first
  // error (with its whole chain) stays reachable for Is/Code/Errno without
  // being printed twice. One error is returned as it is; none gives an
  // empty text.
  static Error Join(const std::vector<Error>& errors);

  // A sentinel error with a tag, compared by Is().
  static Error Tagged(std::string tag, std::string message, Attachment attachment = {});

  // A failed system call: `text` already says what failed and why.
  static Error System(std::string text, int errnum);

  // The own text without code, candidates or cause.
  const std::string& message() const;
  // The printed cause, or nullptr.
  const Error* cause() const;
  const std::string& tag() const;
  // The own attachment (a tagged error's, or a coded error's candidates).
  const Attachment& attachment() const;

  std::string text() const;

  // Whether this error or any error in its chain carries `tag`.
  bool Is(std::string_view tag) const;
  // The first error in the chain (this one included) carrying `tag`, or
  // nullptr.
  const Error* Find(std::string_view tag) const;

  // The first coded error in the chain (this one included), or nullptr.
  const Error* FindCoded() const;
  // The code of FindCoded(), or empty when there is none.
  std::string_view Code() const;

  // The errno of the first system-call error in the chain.
  std::optional<int> Errno() const;

 private:
  friend class Result<void>;
  struct Rep;

  Error() = default;  // empty: only Result<void> holds one, as success
  bool empty() const { return rep_ == nullptr; }
  // The next error of the identity walk: the printed cause, or a join's
  // first error.
  const Error* next() const;
  static Rep* NewRep();

  const Rep* rep_ = nullptr;
};

static_assert(sizeof(Error) == sizeof(void*));

// Well-known tags.
inline constexpr std::string_view kTagEOF = "eof";
inline constexpr std::string_view kTagCanceled = "context.canceled";
inline constexpr std::string_view kTagDeadline = "context.deadline";

// The end-of-input sentinel ("EOF").
Error EOFError();

}  // namespace tervak::base

#endif  // TERVAK_BASE_ERROR_H_
