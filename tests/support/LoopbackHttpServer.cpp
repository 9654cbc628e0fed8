/*
 * Answers HTTP requests on a loopback port with whichever canned reply the test has chosen. The
 * constructor prepares TLS if asked, binds, listens and starts the thread last, so the URL is
 * usable once it returns. That thread accepts connections one by one in run() and passes each to
 * handle(). The test's thread sets mode, body and count under m_mutex, and handle() copies them
 * after reading a request's head, so a change reaches a connection that is already open but has
 * not sent its head. stop() ends the thread before the destructor closes the listening socket.
 */
#include "support/LoopbackHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tevra::test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The socket is bound to port 0, so only getsockname tells which port the system picked.
uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(a.sin_port);
}

// A connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;

  // Loops because one call may take only part of the data; false means an error, a timeout or a
  // closed peer. SSL_write takes an int length, hence the 1 MiB cap per call. MSG_NOSIGNAL covers
  // plain sockets only; TLS writes rely on SIGPIPE being ignored in the constructor.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)))
                        : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  int recv(char* buf, size_t len) {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(len)) : static_cast<int>(::recv(fd, buf, len, 0));
  }
};

}  // namespace

struct LoopbackHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so this also works when the constructor throws because no context
  // could be made.
  ~Tls() { SSL_CTX_free(ctx); }
};

// A self-signed certificate for 127.0.0.1 over a new P-256 key.
static void makeSelfSigned(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key below:
  // that makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients that connect by address match it against an IP entry here. The extension must be added
  // before X509_sign, since the signature covers it.
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  // The context takes its own references to the certificate and key, so both local ones are
  // released whether or not this succeeds.
  const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot make a test certificate");
}

LoopbackHttpServer::LoopbackHttpServer(Options options)
    : m_options(options), m_deadline(std::chrono::steady_clock::now() + options.lifetime) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  if (m_options.tls) {
    m_tls = std::make_unique<Tls>();
    m_tls->ctx = SSL_CTX_new(TLS_server_method());
    if (!m_tls->ctx) throw std::runtime_error("cannot make a TLS context");
    makeSelfSigned(m_tls->ctx);
  }
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(0);
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m_listen, 8) != 0)
    throw std::runtime_error("cannot listen on a loopback port");
  m_port = boundPort(m_listen);
  // Started last because run() reads the socket, the TLS context and the deadline without a lock.
  m_thread = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
  if (m_listen >= 0) ::close(m_listen);
}

// A second call finds nothing to join, so a test may stop the server before the destructor does.
// An idle server notices the flag within one 50 ms poll; a connection in progress is finished
// first.
void LoopbackHttpServer::stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
         std::string(path);
}

void LoopbackHttpServer::serve(std::string body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::Serve;
  m_body = std::move(body);
}
void LoopbackHttpServer::serveBytes(size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::ServeBytes;
  m_count = count;
}
void LoopbackHttpServer::truncate(std::string body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::Truncate;
  m_body = std::move(body);
}
void LoopbackHttpServer::redirect(std::string location) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::Redirect;
  // The body field doubles as the Location value in this mode.
  m_body = std::move(location);
}
void LoopbackHttpServer::notFound() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::NotFound;
}
void LoopbackHttpServer::stall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mode = Mode::Stall;
}

void LoopbackHttpServer::run() {
  while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
    pollfd p{m_listen, POLLIN, 0};
    // The short timeout lets the loop look at m_stop and the deadline again; a blocking accept
    // would leave stop() waiting in join.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Five seconds for each blocking read or write, the TLS handshake included, so a silent client
    // cannot hold the only thread for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::handle(int fd) {
  Conn c{fd};
  if (m_tls) {
    c.ssl = SSL_new(m_tls->ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {  // e.g. a client that refuses the certificate
      SSL_free(c.ssl);
      ERR_clear_error();
      return;
    }
  }
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the head. The size is tested before each read, so the
  // request can reach 16383 + 4096 = 20479 bytes.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const int n = c.recv(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    // Counted before the reply goes out, so a client that has its answer is already in requests().
    // A connection that ends before its head is complete is neither counted nor answered.
    ++m_requests;
    Mode mode;
    std::string body;
    size_t count;
    {
      // Copied so that the lock is not held while sending or stalling, which would block a test
      // that switches the behaviour meanwhile.
      std::lock_guard<std::mutex> lock(m_mutex);
      mode = m_mode;
      body = m_body;
      count = m_count;
    }
    // The length is what the caller announces, not what is sent; Truncate depends on that. `extra`
    // must bring its own line end.
    const auto head = [](const char* status, size_t length, const std::string& extra = {}) {
      return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(length) +
             "\r\nConnection: close\r\n" + extra + "\r\n";
    };
    switch (mode) {
      case Mode::Serve:
        c.send(head("200 OK", body.size()) + body);
        break;
      case Mode::ServeBytes: {
        if (!c.send(head("200 OK", count))) break;
        const std::string chunk(64 * 1024, 'x');
        // For 150000 bytes this sends 65536, 65536 and 18928, and gives up at the first failed
        // send.
        for (size_t left = count; left > 0;) {
          const size_t n = std::min(left, chunk.size());
          if (!c.send(std::string_view(chunk).substr(0, n))) break;
          left -= n;
        }
        break;
      }
      case Mode::Truncate:
        // For the body "hello" it announces 5 bytes and sends 2.
        c.send(head("200 OK", body.size()) + body.substr(0, body.size() / 2));
        break;
      case Mode::Redirect:
        c.send(head("302 Found", 0, "Location: " + body + "\r\n"));
        break;
      case Mode::NotFound:
        c.send(head("404 Not Found", 9) + "not found");
        break;
      case Mode::Stall:
        // Until the client hangs up, the server stops or its lifetime ends.
        while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
          pollfd p{fd, POLLIN, 0};
          // Reads the raw socket even under TLS, because only the hang-up matters; whatever the
          // client sends is dropped.
          if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
        }
        break;
    }
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    // OpenSSL's error queue belongs to the thread, so leftovers would reach the next connection's
    // calls.
    ERR_clear_error();
  }
}

uint16_t closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  // The socket stays bound, never listening, for the rest of the process: a connection is
  // refused, and no other test's server (in this process or another) is handed the port.
  return boundPort(fd);
}

}  // namespace tevra::test
