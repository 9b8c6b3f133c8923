/*
 * Keeps each Error as one pointer to a shared Rep, counted by reference. Every constructor and
 * factory allocates a fresh Rep whose count starts at one; copies add one, and the last owner to
 * let go deletes it. An empty Error has a null pointer, and every accessor answers for it with an
 * empty or null value. Identity lookups (tags, codes, errno) walk next(), which follows the
 * printed cause first and otherwise a join's first error.
 */
#include "base/error.h"

#include <atomic>

namespace tervak::base {

struct Error::Rep {
  // Mutable and atomic because rep_ points to a const Rep, yet copies on any thread must still
  // change the count.
  mutable std::atomic<long> refs{1};
  std::string message;
  std::string code;
  std::string tag;
  std::string candidates_text;
  Attachment attachment;
  Error cause;                // printed after ": "
  Error joined_first;         // reachable for identity, never printed
  std::optional<int> errnum;  // set for system-call errors
};

namespace {

// A lasting empty string, so accessors returning references have something to point at for an
// empty Error.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

Error::Rep* Error::NewRep() { return new Rep(); }

Error::Error(std::string message) {
  Rep* rep = NewRep();
  rep->message = std::move(message);
  rep_ = rep;
}

Error::Error(const Error& other) noexcept : rep_(other.rep_) {
  // Relaxed is enough here: the copy comes from a live reference, so the Rep cannot vanish
  // meanwhile.
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Copy-and-swap: the old Rep is released when `copy` is destroyed, and self-assignment only adds
// one and then takes it away.
Error& Error::operator=(const Error& other) noexcept {
  Error copy(other);
  std::swap(rep_, copy.rep_);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  Error taken(std::move(other));
  std::swap(rep_, taken.rep_);
  return *this;
}

Error::~Error() {
  // fetch_sub returns the count from before the call, so 1 means this was the last owner; acq_rel
  // makes the other owners' writes visible before the delete.
  if (rep_ != nullptr && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
}

Error Error::Wrap(std::string what, Error cause) {
  Rep* rep = NewRep();
  rep->message = std::move(what);
  rep->cause = std::move(cause);
  Error e;
  e.rep_ = rep;
  return e;
}

Error Error::Coded(std::string code, std::string message, Candidates candidates) {
  Rep* rep = NewRep();
  rep->code = std::move(code);
  rep->message = std::move(message);
  rep->candidates_text = std::move(candidates.text);
  rep->attachment = std::move(candidates.list);
  Error e;
  e.rep_ = rep;
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  // A single error comes back unchanged, identity included. An empty vector still gives a Rep,
  // with "" as its text and no joined_first.
  if (errors.size() == 1) return errors.front();
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += '\n';
    // For errors "x" and "y: z" the message becomes "x\ny: z".
    joined += errors[i].text();
  }
  Rep* rep = NewRep();
  rep->message = std::move(joined);
  if (!errors.empty()) rep->joined_first = errors.front();
  Error e;
  e.rep_ = rep;
  return e;
}

Error Error::Tagged(std::string tag, std::string message, Attachment attachment) {
  Rep* rep = NewRep();
  rep->tag = std::move(tag);
  rep->message = std::move(message);
  rep->attachment = std::move(attachment);
  Error e;
  e.rep_ = rep;
  return e;
}

Error Error::System(std::string text, int errnum) {
  Rep* rep = NewRep();
  rep->message = std::move(text);
  rep->errnum = errnum;
  Error e;
  e.rep_ = rep;
  return e;
}

const std::string& Error::message() const { return empty() ? EmptyString() : rep_->message; }

const Error* Error::cause() const {
  return empty() || rep_->cause.empty() ? nullptr : &rep_->cause;
}

const std::string& Error::tag() const { return empty() ? EmptyString() : rep_->tag; }

const Attachment& Error::attachment() const {
  static const Attachment none;
  return empty() ? none : rep_->attachment;
}

const Error* Error::next() const {
  if (empty()) return nullptr;
  if (!rep_->cause.empty()) return &rep_->cause;
  if (!rep_->joined_first.empty()) return &rep_->joined_first;
  return nullptr;
}

std::string Error::text() const {
  if (empty()) return std::string();
  std::string out;
  // With code "C", message "m", candidates "[1]" and cause text "c" the text is "C: m;
  // candidates=[1]: c"; with no message and no candidates it is just "C", but candidates with no
  // message give "C: ; candidates=[1]".
  if (rep_->code.empty()) {
    out = rep_->message;
  } else {
    std::string own = rep_->message;
    if (!rep_->candidates_text.empty()) {
      own += "; candidates=";
      own += rep_->candidates_text;
    }
    out = rep_->code;
    if (!own.empty()) {
      out += ": ";
      out += own;
    }
  }
  if (const Error* c = cause()) {
    out += ": ";
    out += c->text();
  }
  return out;
}

bool Error::Is(std::string_view tag) const { return Find(tag) != nullptr; }

const Error* Error::Find(std::string_view tag) const {
  // An empty tag is refused, since every untagged error holds an empty tag and would match.
  if (tag.empty()) return nullptr;
  // The walk follows next(), so a join's errors after the first are never searched.
  for (const Error* e = this; e != nullptr; e = e->next()) {
    if (!e->empty() && e->rep_->tag == tag) return e;
  }
  return nullptr;
}

const Error* Error::FindCoded() const {
  for (const Error* e = this; e != nullptr; e = e->next()) {
    if (!e->empty() && !e->rep_->code.empty()) return e;
  }
  return nullptr;
}

std::string_view Error::Code() const {
  const Error* coded = FindCoded();
  return coded == nullptr ? std::string_view() : std::string_view(coded->rep_->code);
}

std::optional<int> Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->next()) {
    // Tests whether the optional holds a value, so an errno of 0 still counts as found.
    if (!e->empty() && e->rep_->errnum) return e->rep_->errnum;
  }
  return std::nullopt;
}

// Each call allocates a new Rep; callers tell EOF apart with Is(kTagEOF), not by comparing
// pointers.
Error EOFError() { return Error::Tagged(std::string(kTagEOF), "EOF"); }

}  // namespace tervak::base
