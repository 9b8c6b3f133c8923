// The libcurl client. Only curl's header is used at build time; the
// library itself is opened on the first request (see http.h).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "base/strings.h"
#include "selfupdate/dynlib.h"
#include "selfupdate/http.h"

namespace tervak::selfupdate {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The few entry points the client calls.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Opens the library and resolves every entry point; any missing symbol fails the whole load, so a
// returned Curl has all its pointers set.
base::Result<Curl> LoadCurl() {
  ASSIGN_OR_RETURN(DynamicLibrary lib, DynamicLibrary::Open(kLibrary));
  Curl c{};
  TRY(lib.Resolve("curl_global_init", &c.global_init));
  TRY(lib.Resolve("curl_easy_init", &c.easy_init));
  TRY(lib.Resolve("curl_easy_setopt", &c.easy_setopt));
  TRY(lib.Resolve("curl_easy_perform", &c.easy_perform));
  TRY(lib.Resolve("curl_easy_getinfo", &c.easy_getinfo));
  TRY(lib.Resolve("curl_easy_cleanup", &c.easy_cleanup));
  TRY(lib.Resolve("curl_easy_strerror", &c.easy_strerror));
  TRY(lib.Resolve("curl_slist_append", &c.slist_append));
  TRY(lib.Resolve("curl_slist_free_all", &c.slist_free_all));
  // Not thread-safe, so done once, before any handle exists.
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The message comes from curl_easy_strerror, which was already resolved above.
    return base::Error(std::string("load ") + kLibrary + ": " + c.easy_strerror(rc));
  }
  return c;
}

struct Transfer {
  // The largest accepted body; OnBody keeps at most one byte more.
  size_t max_body = 0;
  std::string body;
  // Set when the body outgrew max_body and OnBody stopped the transfer.
  bool overflow = false;
  // The reason phrase of the last status line seen (the last response of
  // a redirect chain).
  std::string reason;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Room is counted up to max_body + 1 bytes, so an oversized body keeps one byte past the limit.
  // With max_body 10, 8 bytes stored and a 5-byte chunk, room is 3: 3 bytes are kept (11 in all),
  // overflow is set, and returning 0 makes curl end with CURLE_WRITE_ERROR.
  const size_t room = t->max_body + 1 - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->overflow = true;
    return 0;  // stops the transfer: the body is already too large
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Curl calls this once per header line, status lines included, with the line ending still
  // attached.
  const std::string_view line(data, size * n);
  if (base::HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found": the phrase follows the protocol and code.
    t->reason.clear();
    const size_t code = line.find(' ');
    // For "HTTP/2 200\r\n" there is no second space, so reason stays empty and StatusText later
    // supplies "OK"; for "HTTP/1.1 404 Not Found\r\n" the trimmed reason is "Not Found".
    const size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (phrase != std::string_view::npos) {
      t->reason = std::string(base::TrimSpace(line.substr(phrase + 1)));
    }
  }
  // Returning the full length tells curl the header line was consumed.
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlOptions options) : options_(std::move(options)) {}

  base::Result<HttpResponse> Get(const std::string& url, const std::vector<std::string>& headers,
                                 size_t max_body) override {
    const std::string what = "get " + url;
    // This is checked before the library is loaded, so a non-https address fails without loading
    // it.
    if (!base::HasPrefix(url, "https://")) {
      return base::Error(what + ": only https addresses are fetched");
    }
    // The library is loaded once per process, and a failed load is returned again on every call.
    const base::Result<Curl>& loaded = LoadOnce<Curl, LoadCurl>();
    if (!loaded.ok()) return loaded.error();
    const Curl& c = *loaded;

    CURL* h = c.easy_init();
    if (h == nullptr) return base::Error(what + ": curl_easy_init failed");
    curl_slist* list = nullptr;
    for (const std::string& line : headers) list = c.slist_append(list, line.c_str());

    Transfer t;
    t.max_body = max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode rc = CURLE_OK;
    // After the first failing option no more are set, and rc keeps that failure's code for the
    // error below.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = c.easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty ca_file leaves curl's default certificate store in use.
    if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
    set(CURLOPT_HTTPHEADER, list);
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    // The transfer runs only if every option was accepted.
    if (rc == CURLE_OK) rc = c.easy_perform(h);
    long code = 0;
    // A transfer stopped by OnBody still has a response code, so an oversized body comes back as a
    // response with its truncated body rather than as an error.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.overflow)) {
      c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    }
    // The handle and header list are freed on every path past easy_init, before either return.
    c.easy_cleanup(h);
    c.slist_free_all(list);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.overflow)) {
      // Prefers curl's detailed message in errbuf and falls back to the generic text for rc.
      std::string cause = errbuf[0] != '\0' ? errbuf : c.easy_strerror(rc);
      return base::Error(what + ": " + cause);
    }
    HttpResponse r;
    r.status = static_cast<int>(code);
    r.status_text = StatusText(r.status, t.reason);
    r.body = std::move(t.body);
    return r;
  }

 private:
  CurlOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlClient(CurlOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

// The default client is curl with default CurlOptions.
std::unique_ptr<HttpClient> NewSystemClient() { return NewCurlClient(); }

}  // namespace tervak::selfupdate
