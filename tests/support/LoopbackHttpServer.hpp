// An in-process HTTP/1.1 server on 127.0.0.1 for download tests: it listens on a port the
// system picks, answers one connection at a time on a thread of its own according to its
// current behaviour, counts the requests it read, and stops by itself after its lifetime.
// The https variant presents a self-signed certificate made when the server starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tevra::test {

class LoopbackHttpServer {
 public:
  struct Options {
    bool tls = false;
    std::chrono::seconds lifetime{120};
  };

  explicit LoopbackHttpServer(Options options);
  LoopbackHttpServer() : LoopbackHttpServer(Options{}) {}
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Behaviours, for the requests that follow.
  void serve(std::string body);           // 200 with the body
  void serveBytes(size_t count);          // 200 with `count` bytes of filler, streamed
  void truncate(std::string body);        // announces the body's length, sends half, closes
  void redirect(std::string location);    // 302 to `location`
  void notFound();                        // 404
  void stall();                           // reads the request and answers nothing

  uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port><path>" (https for the TLS variant).
  std::string url(std::string_view path = "/o200k_base.tiktoken") const;
  size_t requests() const { return m_requests.load(); }

  void stop();

 private:
  enum class Mode { Serve, ServeBytes, Truncate, Redirect, NotFound, Stall };
  struct Tls;

  void run();
  void handle(int fd);

  Options m_options;
  std::chrono::steady_clock::time_point m_deadline;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::unique_ptr<Tls> m_tls;
  std::atomic<size_t> m_requests{0};
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  Mode m_mode = Mode::NotFound;  // guarded by m_mutex, like the two below
  std::string m_body;
  size_t m_count = 0;
  std::thread m_thread;
};

// A loopback port nothing listens on: held bound, not listening, until the process ends.
uint16_t closedLoopbackPort();

}  // namespace tevra::test
