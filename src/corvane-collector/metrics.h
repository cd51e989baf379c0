// The collector's own figures, served at /metrics in the Prometheus text
// exposition format. Every name starts with corvane_collector_; counters end
// in _total and count from the start; times are seconds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fleet {

// Why a report was refused.
enum class RejectReason : std::size_t {
  Malformed,  // 400: not a report (its reason says why)
  Future,     // 400: time stamp more than a day ahead
  Expired,    // 400: time stamp older than the raw rows are kept
  TooLarge,   // 413
  Conflict,   // 409: another body under a stored (sn, timestamp)
  Count
};
std::string_view RejectReasonName(RejectReason r);

// A cumulative histogram with fixed upper bounds.
class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> bounds);
  void Observe(double v);
  void Render(std::string& out, std::string_view name, std::string_view help) const;

 private:
  mutable std::mutex mu_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bound, then +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

class Metrics {
 public:
  Metrics();

  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void Duplicate() { duplicates_.fetch_add(1, std::memory_order_relaxed); }
  void Rejected(RejectReason r) {
    rejected_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  void Unavailable() { unavailable_.fetch_add(1, std::memory_order_relaxed); }
  void RowsWritten(uint64_t n) { rows_.fetch_add(n, std::memory_order_relaxed); }
  void DatabaseError() { dbErrors_.fetch_add(1, std::memory_order_relaxed); }
  void Batch(std::size_t reports, double seconds) {
    batchSize_.Observe(static_cast<double>(reports));
    batchLatency_.Observe(seconds);
  }

  std::string Render() const;

 private:
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> duplicates_{0};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(RejectReason::Count)> rejected_{};
  std::atomic<uint64_t> unavailable_{0};
  std::atomic<uint64_t> rows_{0};
  std::atomic<uint64_t> dbErrors_{0};
  Histogram batchSize_;
  Histogram batchLatency_;
};

}  // namespace corvane::fleet
