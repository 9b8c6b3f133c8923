// selfupdate/selfupdate_testing: what the update's tests build at run
// time: a loopback HTTPS server with its own certificate, Ed25519 signing
// keys, and release archives.
#ifndef TERVAK_SELFUPDATE_SELFUPDATE_TESTING_H_
#define TERVAK_SELFUPDATE_SELFUPDATE_TESTING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tervak::selfupdate::testing {

// A self-signed certificate for 127.0.0.1 and its private key, in PEM.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};
base::Result<Certificate> MakeCertificate();

// What the server answers for one path.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // Extra header lines, such as "Location: https://...".
  std::vector<std::string> headers;
};

// A 200 answer with `body`, and any other answer.
Route Body(std::string body);
Route Answer(int status, std::string reason, std::string body = "",
             std::vector<std::string> headers = {});

// One request as the server received it.
struct SeenRequest {
  std::string path;
  std::string cache_control;  // empty when the header was not sent
};

// An HTTPS server on 127.0.0.1 (a free port), answering from a path table,
// one connection at a time, on its own thread. Unknown paths get 404.
class HttpsServer {
 public:
  // Fails the test process (aborts) only when the socket or TLS set-up
  // fails, which no test can go on without.
  explicit HttpsServer(const Certificate& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string Origin() const;
  void Set(const std::string& path, Route route);
  std::vector<SeenRequest> Requests() const;
  // The paths requested, in order.
  std::vector<std::string> Paths() const;

 private:
  void Serve();
  void Handle(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// An Ed25519 key pair made at run time.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 32 public key bytes in base64: the form the build carries.
  std::string PublicBase64() const;
  // The signature of `message` in base64, one line.
  std::string Sign(std::string_view message) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// One archive entry.
struct Entry {
  enum class Type { kFile, kDir, kSymlink, kHardlink };
  Entry(std::string name, std::string data = "", Type type = Type::kFile, std::string target = "")
      : name(std::move(name)), data(std::move(data)), type(type), target(std::move(target)) {}
  std::string name;
  std::string data;  // a file's content
  Type type = Type::kFile;
  std::string target;  // a link's target
};
// A gzip-compressed tar (PAX format, so long names are kept), the same tar
// uncompressed, and a ZIP.
std::string TarGzip(const std::vector<Entry>& entries);
std::string Tar(const std::vector<Entry>& entries);
std::string Zip(const std::vector<Entry>& entries);
// `bytes` compressed with gzip, for archives a test has altered.
std::string Gzip(std::string_view bytes);

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace tervak::selfupdate::testing

#endif  // TERVAK_SELFUPDATE_SELFUPDATE_TESTING_H_
