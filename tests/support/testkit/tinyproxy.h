// A real forwarding HTTP proxy for tests: Debian's tinyproxy, run in the
// foreground on a loopback port with a configuration of the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "testkit/temp_dir.h"

namespace corvane::testkit {

class TinyProxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  static bool Available() { return ::access(kProgram, X_OK) == 0; }

  // Listens on 127.0.0.1:port. Requests for hosts under `upstreamDomain`
  // (".invalid") are handed on to the HTTP proxy at 127.0.0.1:upstreamPort,
  // so a test can receive what the proxy forwards without any name resolution.
  TinyProxy(uint16_t port, uint16_t upstreamPort, const std::string& upstreamDomain)
      : dir_("tinyproxy"), port_(port) {
    const std::string conf = dir_ / "tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port) +
                        "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 8\n"
                        "LogLevel Info\nLogFile \"" +
                        (dir_ / "tinyproxy.log") + "\"\nUpstream http 127.0.0.1:" +
                        std::to_string(upstreamPort) + " \"" + upstreamDomain + "\"\n");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::execl(kProgram, kProgram, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (!waitListening(std::chrono::seconds(5))) {
      stop();
      throw std::runtime_error("tinyproxy did not start listening on port " + std::to_string(port));
    }
  }
  ~TinyProxy() { stop(); }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(dir_ / "tinyproxy.log"); }

 private:
  bool waitListening(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace corvane::testkit
