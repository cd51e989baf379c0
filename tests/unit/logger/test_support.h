// Small helpers shared by the logger tests: a scratch directory, whole-file
// reads, and running a piece of code in a child process (the logger is
// process-wide and is set up only once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace corvane::logger::testing {

using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A few integers that a forked child can set and its parent read afterwards,
// such as the line numbers of the child's calls.
class SharedInts {
 public:
  explicit SharedInts(size_t n) : n_(n) {
    void* p =
        ::mmap(nullptr, n * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    v_ = static_cast<int*>(p);
  }
  ~SharedInts() { ::munmap(v_, n_ * sizeof(int)); }
  SharedInts(const SharedInts&) = delete;
  SharedInts& operator=(const SharedInts&) = delete;
  int& operator[](size_t i) { return v_[i]; }

 private:
  size_t n_;
  int* v_;
};

// What a child process left behind.
struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with standard output and standard error sent
// to files; the child's exit status is body's result unless body ends the
// process itself.
inline ChildResult RunInChild(const std::function<int()>& body) {
  TempDir dir;
  const std::string outPath = dir / "stdout";
  const std::string errPath = dir / "stderr";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (!std::freopen(outPath.c_str(), "w", stdout) ||
        !std::freopen(errPath.c_str(), "w", stderr)) {
      ::_exit(120);
    }
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

}  // namespace corvane::logger::testing
