// corvane-test-collector ADDRESS PORT [COUNT [SECONDS]]
// Receives COUNT reports (default: forever) within SECONDS (default: no limit),
// printing each as a table, and its raw body to standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "collector.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT [COUNT [SECONDS]]\n", argv[0]);
    return 2;
  }
  try {
    corvane::collector::Collector c(argv[1], static_cast<uint16_t>(std::stoul(argv[2])));
    const long count = argc > 3 ? std::stol(argv[3]) : -1;
    const auto limit = std::chrono::seconds(argc > 4 ? std::stol(argv[4]) : 24L * 3600 * 365);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (long n = 0; count < 0 || n < count; ++n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto req = c.Next(left);
      if (!req) {
        std::fprintf(stderr, "collector: no report within the time limit\n");
        return 1;
      }
      std::fprintf(stderr, "%s %s %s\n", req->method.c_str(), req->target.c_str(),
                   req->body.c_str());
      std::fputs(corvane::collector::RenderReport(req->body).c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collector: %s\n", e.what());
    return 1;
  }
  return 0;
}
