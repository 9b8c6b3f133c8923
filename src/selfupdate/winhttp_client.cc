// The WinHTTP client (Windows builds). winhttp.dll is opened from the
// system folder on the first request (see http.h), so no other command
// loads it. Redirects are followed here, not by WinHTTP, so that each one
// is held to the rules of RedirectTarget and the whole chain to one time
// limit, as the libcurl client does.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "platform/windows_util.h"
#include "selfupdate/dynlib.h"
#include "selfupdate/http.h"

namespace tervak::selfupdate {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The library's file name, handed to DynamicLibrary::Open each time LoadWinHttp runs.
constexpr const char* kLibrary = "winhttp.dll";

// The entry points the client calls, typed from WinHTTP's declarations.
struct WinHttp {
  // Handle of the loaded winhttp.dll, kept so ErrorText can ask FormatMessageW for the library's
  // own message texts; when it is null, ErrorText uses the system's text instead.
  HMODULE module;
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpOpenRequest) open_request;
  decltype(&WinHttpSetOption) set_option;
  decltype(&WinHttpSetTimeouts) set_timeouts;
  decltype(&WinHttpSendRequest) send_request;
  decltype(&WinHttpReceiveResponse) receive_response;
  decltype(&WinHttpQueryHeaders) query_headers;
  decltype(&WinHttpReadData) read_data;
  decltype(&WinHttpCloseHandle) close_handle;
  decltype(&WinHttpCrackUrl) crack_url;
};

// Opens the library and resolves every entry point into one WinHttp. The first symbol that fails
// to resolve returns its error, so a caller never gets a half-filled table. Get reaches this only
// through LoadOnce.
base::Result<WinHttp> LoadWinHttp() {
  ASSIGN_OR_RETURN(DynamicLibrary lib, DynamicLibrary::Open(kLibrary));
  WinHttp w{};
  // Looked up by name after Open has loaded the library, so it names the module whose functions
  // are resolved below.
  w.module = ::GetModuleHandleW(L"winhttp.dll");
  TRY(lib.Resolve("WinHttpOpen", &w.open));
  TRY(lib.Resolve("WinHttpConnect", &w.connect));
  TRY(lib.Resolve("WinHttpOpenRequest", &w.open_request));
  TRY(lib.Resolve("WinHttpSetOption", &w.set_option));
  TRY(lib.Resolve("WinHttpSetTimeouts", &w.set_timeouts));
  TRY(lib.Resolve("WinHttpSendRequest", &w.send_request));
  TRY(lib.Resolve("WinHttpReceiveResponse", &w.receive_response));
  TRY(lib.Resolve("WinHttpQueryHeaders", &w.query_headers));
  TRY(lib.Resolve("WinHttpReadData", &w.read_data));
  TRY(lib.Resolve("WinHttpCloseHandle", &w.close_handle));
  TRY(lib.Resolve("WinHttpCrackUrl", &w.crack_url));
  return w;
}

// Closes a WinHTTP handle on every way out.
class Handle {
 public:
  // Takes over h, which is null when the WinHTTP call that made it failed; callers test get()
  // before use, and the destructor skips a null handle.
  Handle(const WinHttp& api, HINTERNET h) : api_(api), h_(h) {}
  ~Handle() {
    if (h_ != nullptr) api_.close_handle(h_);
  }
  // Copies are disabled so that each handle is closed exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  // Held by reference, so the WinHttp table must outlive every Handle; in Get that table is the
  // one LoadOnce returns.
  const WinHttp& api_;
  HINTERNET h_;
};

// The texts of the WinHTTP codes a download meets most, as Windows words
// them: Wine's winhttp.dll carries no texts, and these read the same on
// every system. Other codes take winhttp.dll's text, or the system's.
std::string_view KnownText(DWORD code) {
  // Any other code gives an empty view, which ErrorText reads as "no fixed text".
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "an error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "a security error occurred";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate is for another host name";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate was issued by an authority that is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    default:
      return "";
  }
}

// Turns a failure code into a lower-case clause with no final period, ready to follow "get <url>:
// ". It tries the fixed texts first, then winhttp.dll's table for codes in WinHTTP's range, then
// the system's text.
std::string ErrorText(const WinHttp& api, DWORD code) {
  if (std::string_view known = KnownText(code); !known.empty()) return std::string(known);
  // FormatMessageW is pointed at winhttp.dll only for codes in WinHTTP's own range, and only when
  // the module handle was found; plain Win32 codes go to the system text below.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST && api.module != nullptr) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         api.module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message;
    // n counts the wide characters written, so the view covers the message without its terminator.
    if (n > 0 && buffer != nullptr) {
      message = platform::windows::Narrow(std::wstring_view(buffer, n));
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the buffer, so it is released
    // with LocalFree whenever one came back.
    if (buffer != nullptr) ::LocalFree(buffer);
    // Message texts end in a line break and a period; both are removed. For example, "The
    // operation timed out.\r\n" becomes "the operation timed out" once the first letter is lowered
    // below.
    message = std::string(base::TrimSpace(message));
    while (!message.empty() && message.back() == '.') message.pop_back();
    // When nothing usable is left, the text falls back to the bare code, as "winhttp error
    // <code>".
    if (message.empty()) return "winhttp error " + std::to_string(code);
    // Only an ASCII capital is lowered, by adding 32, the distance from 'A' to 'a'; any other
    // first character stays as it is.
    if (message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] + 32);
    return message;
  }
  // The system's text, without the empty "what: " before it.
  const std::string text = platform::windows::WindowsError("", code).text();
  // WindowsError with an empty what gives ": <text>", so the first two characters are dropped; min
  // keeps substr in range when the text is shorter.
  return text.substr(std::min<size_t>(text.size(), 2));
}

class WinHttpClient final : public HttpClient {
 public:
  // options_.timeout bounds the whole Get, every redirect hop included.
  explicit WinHttpClient(WinHttpOptions options) : options_(options) {}

  base::Result<HttpResponse> Get(const std::string& url, const std::vector<std::string>& headers,
                                 size_t max_body) override {
    const std::string what = "get " + url;
    // Checked before the library is loaded, so an http address fails without touching winhttp.dll.
    if (!base::HasPrefix(url, "https://")) {
      return base::Error(what + ": only https addresses are fetched");
    }
    // A failed load is returned unchanged, without the "get <url>: " prefix the other errors
    // carry.
    const base::Result<WinHttp>& loaded = LoadOnce<WinHttp, LoadWinHttp>();
    if (!loaded.ok()) return loaded.error();
    const WinHttp& api = *loaded;

    // One deadline covers the whole chain. Each Fetch gets it and sets its WinHTTP limits from the
    // time that remains, so three slow hops cannot each take the full timeout.
    const steady_clock::time_point deadline = steady_clock::now() + options_.timeout;
    HINTERNET opened = api.open(L"tervak-mcp", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (opened == nullptr) {
      // Windows before 8.1 knows no automatic proxy.
      opened = api.open(L"tervak-mcp", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // The session is wrapped only after both open attempts, so whichever one succeeded is closed
    // on return; GetLastError then speaks for the second attempt.
    Handle session(api, opened);
    if (session.get() == nullptr)
      return base::Error(what + ": " + ErrorText(api, ::GetLastError()));

    std::wstring header_lines;
    // Each header gets its own CRLF. The same block is sent on every hop, so the headers follow
    // redirects.
    for (const std::string& h : headers) header_lines += platform::windows::Widen(h) + L"\r\n";
    std::string current = url;
    // redirects counts the hops already followed. With kMaxRedirects at N, N redirects are
    // followed and a redirect answer on hop N+1 fails.
    for (int redirects = 0;; ++redirects) {
      base::Result<Answer> answer =
          Fetch(api, session.get(), current, header_lines, max_body, deadline);
      if (!answer.ok()) return base::Error(what + ": " + answer.error().text());
      // Any status that is not a redirect, 404 and 500 included, comes back as a response rather
      // than as an error.
      if (!IsRedirect(answer->status)) {
        HttpResponse r;
        r.status = answer->status;
        r.status_text = StatusText(answer->status, answer->reason);
        r.body = std::move(answer->body);
        return r;
      }
      if (redirects >= kMaxRedirects) {
        return base::Error(what + ": Maximum (" + std::to_string(kMaxRedirects) +
                           ") redirects followed");
      }
      // RedirectTarget picks the next URL from the current one and the Location text, which is
      // empty when the header was absent; if it refuses, the chain ends with its text.
      base::Result<std::string> next = RedirectTarget(current, answer->location);
      if (!next.ok()) return base::Error(what + ": " + next.error().text());
      // The next hop opens fresh connection and request handles but reuses the session and the
      // deadline.
      current = std::move(next).value();
    }
  }

 private:
  // One response, redirects not followed. Its errors are worded without
  // the "get <url>: " that Get puts before them.
  struct Answer {
    int status = 0;
    // Trimmed status-line text; left empty for redirects.
    std::string reason;
    // Filled only for redirect statuses.
    std::string location;
    // Holds at most max_body + 1 bytes, so a length above max_body shows the body was cut short.
    std::string body;
  };

  // Names the configured total timeout, not the time spent on the hop that ran out.
  base::Error TimedOut() const {
    return base::Error("operation timed out after " + std::to_string(options_.timeout.count()) +
                       " milliseconds");
  }

  // The failure of the last WinHTTP call, worded.
  base::Error Failed(const WinHttp& api) const {
    // Read at once, before any other call can overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT) return TimedOut();
    return base::Error(ErrorText(api, code));
  }

  // The time left before `deadline`, for WinHTTP's limits (at least 1 ms:
  // 0 would mean none).
  base::Result<int> Left(steady_clock::time_point deadline) const {
    // ceil rounds up, so 0.4 ms left becomes 1 ms; only a deadline already passed gives 0 or less.
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return TimedOut();
    // Capped because WinHTTP takes int timeouts; 30 days is 2,592,000,000 ms, which would overflow
    // an int.
    return static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
  }

  // A header's text; empty when the response has none.
  base::Result<std::string> QueryText(const WinHttp& api, HINTERNET request, DWORD which) const {
    // The first call passes no buffer and only learns the size in bytes; the expected outcome is
    // ERROR_INSUFFICIENT_BUFFER.
    DWORD size = 0;
    api.query_headers(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::string();
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed(api);
    // size is in bytes; the extra wchar_t leaves room for the terminator WinHTTP writes.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (!api.query_headers(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
      return Failed(api);
    }
    // After the second call, size counts the bytes written without the terminator, so the resize
    // drops it.
    buf.resize(size / sizeof(wchar_t));
    return platform::windows::Narrow(buf);
  }

  base::Result<Answer> Fetch(const WinHttp& api, HINTERNET session, const std::string& url,
                             const std::wstring& header_lines, size_t max_body,
                             steady_clock::time_point deadline) const {
    std::wstring wide = platform::windows::Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A nonzero length with a null pointer asks WinHttpCrackUrl to point into wide rather than
    // copy, so wide must live until host and path are built.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!api.crack_url(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
      return Failed(api);
    }
    // Checked on every hop, since redirect targets never pass Get's https test.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return base::Error("only https addresses are fetched");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle connection(api, api.connect(session, host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return Failed(api);
    Handle request(
        api, api.open_request(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (request.get() == nullptr) return Failed(api);
    // Redirects are turned off for each request, so this hop returns the redirect itself and Get
    // follows it under its own rules.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!api.set_option(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                        sizeof no_redirects)) {
      return Failed(api);
    }
    // The resolve, connect, send and receive limits all get the time left on the shared deadline.
    ASSIGN_OR_RETURN(int left, Left(deadline));
    if (!api.set_timeouts(request.get(), left, left, left, left)) return Failed(api);
    if (!api.send_request(
            request.get(),
            header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str(),
            static_cast<DWORD>(header_lines.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !api.receive_response(request.get(), nullptr)) {
      return Failed(api);
    }
    Answer a;
    DWORD status = 0;
    DWORD size = sizeof status;
    // With FLAG_NUMBER the code comes back as a DWORD, so size is that DWORD's size, not a text
    // length.
    if (!api.query_headers(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failed(api);
    }
    a.status = static_cast<int>(status);
    // A redirect's body is never read; only Location is kept before the handles close.
    if (IsRedirect(a.status)) {
      ASSIGN_OR_RETURN(a.location, QueryText(api, request.get(), WINHTTP_QUERY_LOCATION));
      return a;
    }
    ASSIGN_OR_RETURN(a.reason, QueryText(api, request.get(), WINHTTP_QUERY_STATUS_TEXT));
    a.reason = std::string(base::TrimSpace(a.reason));

    // At most one byte past the limit: that shows an oversize body.
    const size_t want = max_body + 1;
    // A 64 KiB scratch buffer; each read appends only the bytes it got.
    std::string buf(64 << 10, '\0');
    // Stops at want bytes, or when ReadData reports 0 bytes at the end of the body.
    while (a.body.size() < want) {
      // The receive limit is reset before each read to the time still left, so a slow trickle
      // cannot run past the deadline.
      ASSIGN_OR_RETURN(int receive, Left(deadline));
      DWORD receive_ms = static_cast<DWORD>(receive);
      if (!api.set_option(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_ms,
                          sizeof receive_ms)) {
        return Failed(api);
      }
      DWORD got = 0;
      // Never asks past want: with max_body 100 one read requests at most 101 bytes, even with 64
      // KiB free.
      const DWORD ask = static_cast<DWORD>(std::min(buf.size(), want - a.body.size()));
      if (!api.read_data(request.get(), buf.data(), ask, &got)) return Failed(api);
      if (got == 0) break;
      a.body.append(buf.data(), got);
    }
    return a;
  }

  WinHttpOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> NewWinHttpClient(WinHttpOptions options) {
  return std::make_unique<WinHttpClient>(options);
}

// On Windows builds the system client is WinHTTP with default options.
std::unique_ptr<HttpClient> NewSystemClient() { return NewWinHttpClient(); }

}  // namespace tervak::selfupdate
