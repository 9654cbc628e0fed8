// Fetching the vocabulary file over the network: https with the peer's certificate and host
// name verified, or plain http to a loopback IP literal (local servers); redirects only to
// https; bounded in size and time.
#pragma once

#include <cstddef>
#include <string>

namespace chatfmt {

struct DownloadLimits {
  size_t maxBytes = size_t(16) << 20;
  long maxRedirects = 3;
  long connectTimeoutSeconds = 30;
  long lowSpeedBytesPerSecond = 1024;  // slower than this for lowSpeedSeconds aborts
  long lowSpeedSeconds = 30;
  long totalSeconds = 600;
};

// Fetches `url` into `out`; false with a reason naming the URL. A URL that is neither https
// nor http to a loopback IP literal is refused before anything is sent.
bool download(const std::string& url, const DownloadLimits& limits, std::string& out,
              std::string& err);

// The address the vocabulary is fetched from (set when the library is built; empty when
// none was configured).
std::string vocabUrl();

// The limits downloads of the vocabulary use.
DownloadLimits vocabDownloadLimits();

namespace testing {
// Replaces the build's vocabulary address (an empty string restores it).
void setVocabUrl(const std::string& url);
// Replaces the download limits (tests shorten the time bounds).
void setDownloadLimits(const DownloadLimits& limits);
void resetDownloadLimits();
}  // namespace testing

}  // namespace chatfmt
