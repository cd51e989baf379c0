// The real corvane-collector program run as a child process on a loopback
// port, for the tests that talk to it over HTTP.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testpg {

class CollectorProcess {
 public:
  // Starts `program --listen 127.0.0.1:<port> --database <url>` plus the
  // extra arguments, and waits until it answers on /metrics (throws when it
  // does not within 30 s). The log goes to logFile. Port 0: a free port.
  CollectorProcess(const std::string& program, const std::string& database,
                   const std::string& logFile, std::vector<std::string> extra = {}, int port = 0);
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  int Port() const { return port_; }
  // Sends SIGTERM and returns the exit status (-1 when killed by a signal).
  int Terminate();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The collector program of this build tree.
std::string CollectorProgram();

}  // namespace corvane::testpg
