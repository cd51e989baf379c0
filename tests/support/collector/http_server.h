// A small threaded HTTP/1.1 server for tests: one thread per connection, one
// request per connection ("Connection: close"), every request recorded and
// answered by the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "collector.h"

namespace corvane::collector {

// Serve adds Content-Length and Connection: close itself, so the handler's headers should leave
// those out.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The serving thread then blocks on wake_ until the destructor sets stopping_.
  bool hang = false;  // accept the request and never answer
};

// The constructor starts the acceptor thread, each accepted connection gets a thread, and the
// destructor joins them all. mu_ guards stopping_, connections_ and requests_.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const Request&)>;

  // Listens on 127.0.0.1:port (0: an ephemeral port).
  explicit HttpServer(Handler handler, uint16_t port = 0)
      : handler_(std::move(handler)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int one = 1;
    socklen_t len = sizeof addr;
    // Any failing step throws the same error; getsockname rewrites addr with the port that was
    // assigned.
    if (!listener_ ||
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.Get(), 16) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The acceptor starts last, once port_ and the listener are set, because its loop uses them.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Steps: set stopping_ under the lock, wake hanging Serve threads, shut the listener so accept4
  // fails, then join the acceptor before the connection threads, so connections_ no longer grows.
  ~HttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_.Get(), SHUT_RDWR);  // ends the blocked accept
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }

  uint16_t Port() const { return port_; }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      // A connection accepted after stopping is dropped, and its fd closes here.
      if (stopping_) return;
      // The fd is moved into the thread's callable, so it stays open for as long as Serve runs.
      connections_.emplace_back([this, fd = std::move(fd)] { Serve(fd.Get()); });
    }
  }

  void Serve(int fd) {
    if (auto req = collector::ReadRequest(fd)) {
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so Requests() lists it even when the
        // response hangs.
        requests_.push_back(*req);
      }
      const HttpResponse resp = handler_(*req);
      if (resp.hang) {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_; });
      } else {
        // The reason phrase is always "Status", whatever the code.
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Status\r\n";
        for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + resp.body;
        std::string_view rest = out;
        // Partial sends are resumed; an error or a zero return gives up on the rest.
        while (!rest.empty()) {
          const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
    }
  }

  Handler handler_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<Request> requests_;
};

// A loopback port that nothing listens on.
inline uint16_t ClosedPort() {
  // The socket is bound to an ephemeral loopback port but never listens, and it closes on return,
  // so connecting to that port is refused.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

}  // namespace corvane::collector
