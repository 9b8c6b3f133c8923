// selfupdate: the HTTPS client the update downloads with, on libcurl
// loaded at the first request so that no other command pays for it.
#ifndef TERVAK_SELFUPDATE_HTTP_H_
#define TERVAK_SELFUPDATE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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

struct CurlOptions {
  // Time limit of one request, redirects included.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Trusted certificates instead of the system's; tests point it at the
  // certificate of their loopback server. Production code leaves it empty.
  std::string ca_file;
};

// A client on libcurl ("libcurl.so.4", opened on the first Get; a failure
// to open it is that Get's error, "load libcurl.so.4: <cause>"). Only
// https addresses are fetched, and redirects are followed only to https
// addresses (at most 10).
std::unique_ptr<HttpClient> NewCurlClient(CurlOptions options = {});

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_HTTP_H_
