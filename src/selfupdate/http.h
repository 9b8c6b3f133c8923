// selfupdate: the HTTPS client the update downloads with, on the system's
// library loaded at the first request (libcurl on Linux, WinHTTP on
// Windows) so that no other command pays for it.
#ifndef TERVAK_SELFUPDATE_HTTP_H_
#define TERVAK_SELFUPDATE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervak::selfupdate {

struct HttpResponse {
  int status = 0;
  // The status line's text after the protocol, such as "404 Not Found".
  std::string status_text;
  // At most max_body + 1 bytes: one more than allowed shows an oversize
  // body without reading all of it.
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One GET with the extra header lines ("Name: value"), redirects
  // followed. Errors: failures to connect, to agree on TLS, to follow a
  // redirect, or to read, as "get <url>: <cause>".
  virtual base::Result<HttpResponse> Get(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         size_t max_body) = 0;
};

// The time limit of one request, redirects included, and the most
// redirects one request follows.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(60);
inline constexpr int kMaxRedirects = 10;

// The client of this build: NewCurlClient on Linux, NewWinHttpClient on
// Windows, each with its production options.
std::unique_ptr<HttpClient> NewSystemClient();

// "<code> <reason>" for HttpResponse::status_text: the reason the server
// sent, else the standard one for the code (HTTP/2 sends none), else the
// code alone.
std::string StatusText(int code, std::string_view reason);

// Whether a response with this status is a redirect the client follows
// (301, 302, 303, 307, 308).
bool IsRedirect(int status);

// Where a redirect from `from` (an absolute https address) with the
// Location header `location` leads: the reference resolved as RFC 3986
// says, its fragment dropped. Errors: "redirect without a Location",
// "redirect to <target>: only https addresses are fetched".
base::Result<std::string> RedirectTarget(std::string_view from, std::string_view location);

struct CurlOptions {
  // Time limit of one request, redirects included.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Trusted certificates instead of the system's; tests point it at the
  // certificate of their loopback server. Production code leaves it empty.
  std::string ca_file;
};

// A client on libcurl ("libcurl.so.4", opened on the first Get; a failure
// to open it is that Get's error, "load libcurl.so.4: <cause>"). Only
// https addresses are fetched, and redirects are followed only to https
// addresses (at most kMaxRedirects). Linux builds only.
std::unique_ptr<HttpClient> NewCurlClient(CurlOptions options = {});

struct WinHttpOptions {
  // Time limit of one request, redirects included.
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// A client on WinHTTP ("winhttp.dll" from the system folder, opened on the
// first Get; a failure to open it is that Get's error, "load winhttp.dll:
// <cause>"), with the rules of NewCurlClient: only https addresses, and
// redirects followed (at most kMaxRedirects) only to https addresses;
// certificates checked against the system's store. Its errors are worded
// as the libcurl client's: "get <url>: <cause>". Windows builds only.
std::unique_ptr<HttpClient> NewWinHttpClient(WinHttpOptions options = {});

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_HTTP_H_
