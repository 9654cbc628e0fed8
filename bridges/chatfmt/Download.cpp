/*
 * Fetches a URL into memory with libcurl, after first deciding which protocol that URL may use.
 * download() rejects a disallowed URL before creating a transfer handle, then gives curl the
 * limits and a Sink that writeBody fills and caps. On success out holds the whole body; once a
 * transfer has started, a failure leaves it empty with a reason in err. The address and limits for
 * the vocabulary come from defaults or from overrides, which one mutex guards for readers and
 * writers alike.
 */
#include "chatfmt/Download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "chatfmt/PinnedVocab.hpp"

#ifndef TEVRA_HARMONY_VOCAB_URL
#error "TEVRA_HARMONY_VOCAB_URL must be defined by the build"
#endif

namespace chatfmt {

namespace {

std::mutex g_settingsMutex;
std::string g_urlOverride;                     // guarded by g_settingsMutex
std::optional<DownloadLimits> g_limitsOverride;  // guarded by g_settingsMutex

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Accepts only numeric addresses, since inet_pton resolves no names: "localhost" is refused,
// because what it resolves to is not known here. For IPv4 only the top byte is compared, after
// conversion to host order, so 0x7F000001 >> 24 gives 127 and the whole loopback block passes.
bool isLoopbackLiteral(std::string host) {
  // An IPv6 host stands in brackets within a URL, and inet_pton takes it only without them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The protocol the URL may use ("https" or "http"), or a reason to refuse it.
bool allowedProtocol(const std::string& url, const char*& protocol, std::string& err) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    err = "\"" + url + "\" is not a URL";
    return false;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    err = "\"" + url + "\" names no scheme";
    return false;
  }
  CurlString scheme(raw);
  if (std::strcmp(scheme.get(), "https") == 0) {
    protocol = "https";
    return true;
  }
  if (std::strcmp(scheme.get(), "http") == 0) {
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
      CurlString host(raw);
      if (isLoopbackLiteral(host.get())) {
        protocol = "http";
        return true;
      }
    }
    err = "refused \"" + url + "\": plain http is allowed only to a loopback address";
    return false;
  }
  err = "refused \"" + url + "\": only https is allowed";
  return false;
}

struct Sink {
  std::string* out;
  size_t maxBytes;
  bool overCap = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The body never exceeds maxBytes, so this subtraction cannot wrap, whereas adding n to the size
  // could. With a cap of 100 and 90 bytes held, 10 more fit and 11 stop the transfer.
  if (n > sink->maxBytes - sink->out->size()) {
    sink->overCap = true;
    return 0;  // aborts the transfer
  }
  sink->out->append(data, n);
  return n;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool download(const std::string& url, const DownloadLimits& limits, std::string& out,
              std::string& err) {
  globalInit();
  const char* protocol = nullptr;
  if (!allowedProtocol(url, protocol, err)) return false;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    err = "cannot start a download of \"" + url + "\"";
    return false;
  }
  out.clear();
  out.reserve(pinned::fileSize());
  Sink sink{&out, limits.maxBytes};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocol);
  // Narrower than the first request's protocol: a loopback http server may redirect, but only to
  // https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.totalSeconds);
  // Lets curl refuse early when the server announces a larger length; writeBody holds the cap when
  // no length is given.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  // Without this, the body of an HTTP error page (status 400 and above) would be returned as a
  // successful download.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // A local server is reached directly, never through a configured proxy.
  if (std::strcmp(protocol, "http") == 0) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return true;
  const std::string prefix = "download of \"" + url + "\" failed: ";
  // A write stopped by the cap surfaces from curl as a general write error, so the flag is what
  // tells it apart.
  if (sink.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
    err = prefix + "larger than " + std::to_string(limits.maxBytes) + " bytes";
  } else {
    err = prefix + (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc));
  }
  out.clear();
  return false;
}

std::string vocabUrl() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_urlOverride.empty() ? std::string(TEVRA_HARMONY_VOCAB_URL) : g_urlOverride;
}

DownloadLimits vocabDownloadLimits() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_limitsOverride.value_or(DownloadLimits{});
}

namespace testing {
void setVocabUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_urlOverride = url;
}
void setDownloadLimits(const DownloadLimits& limits) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_limitsOverride = limits;
}
void resetDownloadLimits() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_limitsOverride.reset();
}
}  // namespace testing

}  // namespace chatfmt
