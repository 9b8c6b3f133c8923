#include "selfupdate/selfupdate_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace tervak::selfupdate::testing {
namespace {

// The OpenSSL error queue is printed as well, because most failures here come from OpenSSL calls.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "selfupdate_testing: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Copies the memory BIO's buffer into a string, so the text outlives BIO_free.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both subject and issuer, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<Certificate> MakeCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return base::Error("generate key");
  X509* cert = X509_new();
  // The value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() % 1000000 + 1));
  // Valid from an hour ago to a day ahead, so it is already valid when a test starts.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The subjectAltName address matches Origin's host. CA:TRUE with keyCertSign lets this one
  // certificate also be the trusted root that verifies it. The && chain stops at the first
  // failure.
  const bool ok = AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1") &&
                  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
                  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                  X509_sign(cert, key, EVP_sha256()) > 0;
  // out stays empty unless every step succeeded; cert and key are freed on both paths.
  Certificate out;
  if (ok) {
    BIO* c = BIO_new(BIO_s_mem());
    BIO* k = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(c, cert);
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.cert_pem = BioText(c);
    out.key_pem = BioText(k);
    BIO_free(c);
    BIO_free(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Error("make certificate");
  return out;
}

// Only the body is set; status, reason and headers keep Route's defaults.
Route Body(std::string body) {
  Route r;
  r.body = std::move(body);
  return r;
}

Route Answer(int status, std::string reason, std::string body, std::vector<std::string> headers) {
  Route r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Keeps the OpenSSL context out of the header; the context is freed together with the server.
struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const Certificate& cert) : tls_(std::make_unique<Tls>()) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr) Die("SSL_CTX_new");
  BIO* c = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* k = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
  BIO_free(c);
  BIO_free(k);
  if (x == nullptr || pk == nullptr || SSL_CTX_use_certificate(tls_->ctx, x) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, pk) != 1) {
    Die("load certificate");
  }
  X509_free(x);
  EVP_PKEY_free(pk);

  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back for
  // Origin. The pipe created below is how the destructor wakes Serve's poll.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(listener_, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_, O_CLOEXEC) != 0) Die("pipe");
  // The thread starts last, once the listener, port and pipe that Serve uses are ready.
  thread_ = std::thread([this] { Serve(); });
}

HttpsServer::~HttpsServer() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

std::string HttpsServer::Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Locked because Serve's thread reads routes_; a second Set for the same path replaces the first.
void HttpsServer::Set(const std::string& path, Route route) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(route);
}

// Returns a copy taken under the lock, so callers never see the log change under them.
std::vector<SeenRequest> HttpsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> HttpsServer::Paths() const {
  std::vector<std::string> out;
  for (const SeenRequest& r : Requests()) out.push_back(r.path);
  return out;
}

// Connections are accepted and answered one after another on this thread. Stop is checked before
// accept, so a connection still pending when stop arrives is not served; a failed poll or accept
// just loops.
void HttpsServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

void HttpsServer::Handle(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // A connection whose handshake fails leaves no entry in Requests.
  if (SSL_accept(ssl) != 1) {  // a client that refused our certificate
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  std::string req;
  char buf[4096];
  // Reads until the blank line that ends the headers, 64 KiB, or end of stream; a request body is
  // never read.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < (1 << 16)) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  SeenRequest seen;
  // The path is the text between the first two spaces, query included: "GET /a/x?y=1 HTTP/1.1"
  // gives "/a/x?y=1", so routes match the full target.
  const size_t sp1 = req.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) seen.path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = req.find("\r\n");
  // Walks each header line after the request line. The Cache-Control name matches in any case, and
  // a later one overwrites an earlier one.
  while (pos != std::string::npos) {
    const size_t next = req.find("\r\n", pos + 2);
    if (next == std::string::npos) break;
    std::string line = req.substr(pos + 2, next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos &&
        base::EqualFoldASCII(line.substr(0, colon), "Cache-Control")) {
      seen.cache_control = std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    pos = next;
  }
  Route route = Answer(404, "Not Found", "404 page not found\n");
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(seen);
    auto it = routes_.find(seen.path);
    // The route is copied, so the response is written without holding mu_.
    if (it != routes_.end()) route = it->second;
  }
  std::string resp = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\n";
  resp += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
  resp += "Connection: close\r\n";
  // Route headers such as Location are sent verbatim after the two fixed ones.
  for (const std::string& h : route.headers) resp += h + "\r\n";
  resp += "\r\n";
  resp += route.body;
  size_t off = 0;
  // SSL_write takes an int length, so the response goes out in pieces of at most 1 MiB; a failed
  // write ends the answer.
  while (off < resp.size()) {
    int n = SSL_write(ssl, resp.data() + off,
                      static_cast<int>(std::min<size_t>(resp.size() - off, 1 << 20)));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Clears errors the shutdown may leave, so a later Die does not print them.
  ERR_clear_error();
}

SigningKey::SigningKey() {
  // key_ is stored untyped and cast back to EVP_PKEY at each use.
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_ == nullptr) Die("generate signing key");
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// An Ed25519 public key is 32 raw bytes, which encode to 44 Base64 characters.
std::string SigningKey::PublicBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len) != 1) {
    Die("public key");
  }
  return Base64(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 signs the whole message in one call with no separate digest, so the digest argument is
  // null.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    Die("sign");
  }
  EVP_MD_CTX_free(ctx);
  // The 64 signature bytes give 88 Base64 characters, followed by a line feed.
  return Base64(std::string_view(reinterpret_cast<char*>(sig), len)) + "\n";
}

// Standard Base64 with "=" padding: every 3 bytes become 4 characters, and a final 1 or 2 bytes
// become two characters plus "==" or three plus "=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The condition i + 2 < size admits only whole triples; the remaining 0, 1 or 2 bytes are
  // handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left, for example "M" (0x4D): its bits split into 19 and 16, giving "TQ==".
  if (i + 1 == bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

namespace {

// libarchive's write callback: appends each block to the string passed as user data and reports
// all of it consumed.
la_ssize_t AppendTo(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

enum class Form { kTar, kTarGzip, kZip };

// Every entry gets mode 0755. Data is written only for regular files, and a hard link is a regular
// entry of size 0 that names its target.
std::string Build(const std::vector<Entry>& entries, Form form) {
  std::string out;
  archive* a = archive_write_new();
  if (form == Form::kZip) {
    archive_write_set_format_zip(a);
  } else {
    if (form == Form::kTarGzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A value of 1 leaves the last block unpadded, so the output ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, &AppendTo, nullptr) != ARCHIVE_OK) Die("archive open");
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, 0755);
    switch (e.type) {
      case Entry::Type::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Type::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case Entry::Type::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        archive_entry_set_size(ae, 0);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK) Die(archive_error_string(a));
    if (e.type == Entry::Type::kFile && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::string TarGzip(const std::vector<Entry>& entries) { return Build(entries, Form::kTarGzip); }
std::string Tar(const std::vector<Entry>& entries) { return Build(entries, Form::kTar); }
std::string Zip(const std::vector<Entry>& entries) { return Build(entries, Form::kZip); }

// The raw format writes only the data of its single regular-file entry, so the result is the gzip
// stream of bytes.
std::string Gzip(std::string_view bytes) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, &AppendTo, nullptr) != ARCHIVE_OK) Die("archive open");
  archive_entry* ae = archive_entry_new();
  archive_entry_set_pathname(ae, "data");
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_size(ae, static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, ae) != ARCHIVE_OK) Die(archive_error_string(a));
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace tervak::selfupdate::testing
