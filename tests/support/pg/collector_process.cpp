/*
 * Starts the real collector as a child process on a loopback port and waits until it answers HTTP
 * on /metrics. Its output is appended to a log file. The object keeps the pid until Terminate
 * reaps the child with SIGTERM, or the destructor kills it with SIGKILL.
 */
#include "pg/collector_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvane::testpg {

// Binding port 0, left zero by the value-initialised address, lets the kernel pick a port, which
// getsockname then reads back. The socket is closed before returning, so another process may take
// the port first.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string CollectorProgram() {
  return std::string(CORVANE_BINARY_DIR) + "/src/corvane-collector/corvane-collector";
}

CollectorProcess::CollectorProcess(const std::string& program, const std::string& database,
                                   const std::string& logFile, std::vector<std::string> extra,
                                   int port) {
  port_ = port != 0 ? port : FreePort();
  std::vector<std::string> args{program, "--listen", "127.0.0.1:" + std::to_string(port_),
                                "--database", database};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of other children; the dup2 copies in the child do not
  // carry the flag, so the collector keeps them.
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + logFile);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = client.Get("/metrics"); r && r->status == 200) return;
    int status = 0;
    // A child that dies at start ends the wait at once instead of after the full 30 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("corvane-collector exited at start; see " + logFile);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("corvane-collector did not answer within 30 s; see " + logFile);
}

int CollectorProcess::Terminate() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by a signal, or one ignoring SIGTERM until killed, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CollectorProcess::~CollectorProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace corvane::testpg
