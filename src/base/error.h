// base: the small vocabulary every package shares: errors as values,
// results, quoting, Unicode white space, times, UUIDs, hashes, contexts.
#ifndef TERVAK_BASE_ERROR_H_
#define TERVAK_BASE_ERROR_H_

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::base {

// Error is an immutable value: a message, an optional wrapped cause, and
// optional machine-readable facets (a tag for sentinel identity, a code and
// domain for coded errors, and an arbitrary detail payload).
//
// text() is the message followed by ": " and the cause's text when there is
// a cause, the way "what failed: %w" reads.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);

  // "what: cause", with the cause kept reachable.
  static Error Wrap(std::string what, Error cause);

  // A coded error. `text` is the full own text (for example "CODE: msg");
  // `domain` names the package that owns the code ("bridge", ...).
  static Error Coded(std::string domain, std::string code, std::string text,
                     std::any detail = {});

  // Several errors as one: their texts, one per line, in order. The first
  // error stays reachable as the cause chain for Is/Find.
  static Error Join(const std::vector<Error>& errors);

  // A sentinel error with a tag, compared by Is().
  static Error Tagged(std::string tag, std::string message);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const std::string& code() const { return code_; }
  const std::string& domain() const { return domain_; }
  const std::string& tag() const { return tag_; }
  const std::any& detail() const { return detail_; }

  std::string text() const;

  // Whether this error or any error in its cause chain carries `tag`.
  bool Is(std::string_view tag) const;

  // The first error in the chain (this one included) whose domain matches,
  // or nullptr.
  const Error* FindDomain(std::string_view domain) const;

 private:
  Error() = default;

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string code_;
  std::string domain_;
  std::string tag_;
  std::any detail_;
};

// Well-known tags.
inline constexpr std::string_view kTagEOF = "eof";
inline constexpr std::string_view kTagCanceled = "context.canceled";
inline constexpr std::string_view kTagDeadline = "context.deadline";

// The end-of-input sentinel ("EOF").
Error EOFError();

}  // namespace tervak::base

#endif  // TERVAK_BASE_ERROR_H_
