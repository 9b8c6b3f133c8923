#include "base/error.h"

#include <utility>

namespace tervak::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Wrap(std::string what, Error cause) {
  Error e;
  e.message_ = std::move(what);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Coded(std::string domain, std::string code, std::string text,
                   std::any detail) {
  Error e;
  e.message_ = std::move(text);
  e.code_ = std::move(code);
  e.domain_ = std::move(domain);
  e.detail_ = std::move(detail);
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += errors[i].text();
  }
  Error e(std::move(joined));
  if (!errors.empty()) {
    // Keep the first error's identity reachable without printing it twice.
    e.tag_ = errors.front().tag_;
    e.code_ = errors.front().code_;
    e.domain_ = errors.front().domain_;
    e.detail_ = errors.front().detail_;
  }
  return e;
}

Error Error::Tagged(std::string tag, std::string message) {
  Error e(std::move(message));
  e.tag_ = std::move(tag);
  return e;
}

std::string Error::text() const {
  if (!cause_) return message_;
  std::string out = message_;
  out += ": ";
  out += cause_->text();
  return out;
}

bool Error::Is(std::string_view tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->tag_.empty() && e->tag_ == tag) return true;
  }
  return false;
}

const Error* Error::FindDomain(std::string_view domain) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->domain_ == domain) return e;
  }
  return nullptr;
}

Error EOFError() { return Error::Tagged(std::string(kTagEOF), "EOF"); }

}  // namespace tervak::base
