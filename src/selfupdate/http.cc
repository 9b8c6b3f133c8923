/*
 * Builds HTTP status texts and resolves redirect Location values against the requested address.
 * RedirectTarget splits both addresses into scheme, authority, path and query with Split, merges
 * them as RFC 3986 section 5.2 does, and normalizes paths with RemoveDotSegments. It accepts only
 * results that are https with a non-empty authority. StatusText prefers the server's reason phrase
 * and falls back to a fixed table of common codes.
 */
#include "selfupdate/http.h"

#include <optional>

#include "base/strings.h"

namespace tervak::selfupdate {
namespace {

// The standard reason phrases, for status lines that carry none (HTTP/2).
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // An unknown code gives no phrase, so StatusText(418, "") is just "418".
      return "";
  }
}

// An address split as RFC 3986 section 3 does; the parts left out are
// nullopt, which differs from present and empty.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

bool SchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Reference Split(std::string_view s) {
  Reference r;
  // The fragment is dropped first so that a '#' cannot end up inside any other component.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  size_t colon = s.find(':');
  // A colon at position 0, or one after a character a scheme cannot hold, does not start a scheme:
  // in "/a:b" the '/' fails the check, so the whole text is a path.
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t i = 0; i < colon && scheme; ++i) scheme = SchemeChar(s[i], i == 0);
    if (scheme) {
      // Only the scheme is lowercased, so "HTTPS:" still compares equal to "https" later.
      r.scheme = base::ToLowerASCII(s.substr(0, colon));
      s.remove_prefix(colon + 1);
    }
  }
  if (base::HasPrefix(s, "//")) {
    s.remove_prefix(2);
    const size_t end = s.find_first_of("/?");
    r.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  r.path = std::string(s);
  return r;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (base::HasPrefix(in, "../")) {
      in.remove_prefix(3);
    } else if (base::HasPrefix(in, "./")) {
      in.remove_prefix(2);
    } else if (base::HasPrefix(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (base::HasPrefix(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last copied segment together with its slash; an empty out stays empty.
      // "/a/b/../c/./d" thus becomes "/a/c/d".
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading slash, up to the next slash.
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

std::string StatusText(int code, std::string_view reason) {
  std::string_view phrase = reason.empty() ? ReasonPhrase(code) : reason;
  return std::to_string(code) + (phrase.empty() ? "" : " " + std::string(phrase));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Result<std::string> RedirectTarget(std::string_view from, std::string_view location) {
  location = base::TrimSpace(location);
  if (location.empty()) return base::Error("redirect without a Location");
  const Reference base = Split(from);
  const Reference ref = Split(location);
  Reference t;
  // An absolute location is taken whole, with its path normalized.
  if (ref.scheme.has_value()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
  } else {
    t.scheme = base.scheme;
    // A scheme-relative "//host/x" inherits only the base scheme.
    if (ref.authority.has_value()) {
      t.authority = ref.authority;
      t.path = RemoveDotSegments(ref.path);
      t.query = ref.query;
    } else {
      t.authority = base.authority;
      if (ref.path.empty()) {
        t.path = base.path;
        // A location of just "?p" keeps the base path and takes query "p"; one with neither a path
        // nor a query keeps the base query.
        t.query = ref.query.has_value() ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = RemoveDotSegments(ref.path);
        } else if (base.authority.has_value() && base.path.empty()) {
          t.path = RemoveDotSegments("/" + ref.path);
        } else {
          const size_t slash = base.path.rfind('/');
          // A relative path replaces the base's last segment: base "/dir/file" and "next" give
          // "/dir/next".
          const std::string dir = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
          t.path = RemoveDotSegments(dir + ref.path);
        }
        t.query = ref.query;
      }
    }
  }
  std::string target = t.scheme.value_or("") + ":";
  if (t.authority.has_value()) target += "//" + *t.authority;
  target += t.path;
  if (t.query.has_value()) target += "?" + *t.query;
  if (t.scheme != "https" || !t.authority.has_value() || t.authority->empty()) {
    return base::Error("redirect to " + target + ": only https addresses are fetched");
  }
  return target;
}

}  // namespace tervak::selfupdate
