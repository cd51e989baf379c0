// Probe reloads under blocked readers: brings the kprobe set (or some of its
// rows) up and down again in a tight loop while many threads sit in TCP and
// UDP receives on loopback connections that a writer feeds in small pieces,
// so that tcp_recvmsg() is in flight (its return probe armed) at every
// detach. Watches the kernel log for oopses the whole time and prints the
// cycles, the reads and the oopses seen.
//
//   probe_reload_stress [--seconds S] [--readers N] [--waitall N] [--udp N]
//                       [--mode reload|relink|kprobe-events|function-tracer]
//                       [--rows all|recvmsg|retprobe|entry] [--hold-ms MS]
//   (defaults: 120 s, 64 readers, 8 MSG_WAITALL readers, 4 UDP readers, reload,
//    all rows, 20 ms attached per cycle)
//
// reload brings the probes up and down as the daemon does every period (load,
// attach, detach, destroy); relink loads the object once and only attaches
// and detaches its probes, which cycles much faster. The rows: every probe of
// the set, the tcp_recvmsg() entry and return pair, its return probe alone, or
// every probe but that return probe. The other two modes leave eBPF out and
// turn the kernel's own tracing on and off on the rows' functions through the
// tracing file system: kprobe-events enables and disables kprobe events
// (return probes as kretprobe events), function-tracer switches the function
// tracer on and off with its filter set to those functions (ftrace alone, no
// kprobe).
//
// Runs as root on a kernel with kprobes (scripts/stress-probe-reload.sh boots
// the test guest for it). Exit status 1 when the kernel logged an oops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/collect/context.h"
#include "loopback.h"
#include "whole_number.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bench = corvane::bench;
namespace tf = corvane::tupleflow;
using corvane::UniqueFd;

constexpr const char* kAddress = "127.0.0.1";

struct Options {
  int seconds = 120;
  int readers = 64;
  int waitall = 8;
  int udp = 4;
  std::string mode = "reload";
  std::string rows = "all";
  int holdMs = 20;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--mode" && (value == "reload" || value == "relink" || value == "kprobe-events" ||
                             value == "function-tracer")) {
      o.mode = value;
      continue;
    }
    if (flag == "--rows" &&
        (value == "all" || value == "recvmsg" || value == "retprobe" || value == "entry")) {
      o.rows = value;
      continue;
    }
    int* target = flag == "--seconds"   ? &o.seconds
                  : flag == "--readers" ? &o.readers
                  : flag == "--waitall" ? &o.waitall
                  : flag == "--udp"     ? &o.udp
                  : flag == "--hold-ms" ? &o.holdMs
                                        : nullptr;
    const auto n = bench::WholeNumber(value);
    if (target == nullptr || !n) return std::nullopt;
    *target = *n;
  }
  if (argc % 2 == 0) return std::nullopt;  // a flag without its value
  return o;
}

std::vector<tf::AttachRow> chosenRows(std::string_view which) {
  std::vector<tf::AttachRow> rows;
  for (const tf::AttachRow& row : tf::kAttachRows) {
    const bool recvmsg = row.function == "tcp_recvmsg";
    const bool keep = which == "all" || (which == "recvmsg" && recvmsg) ||
                      (which == "retprobe" && recvmsg && row.atReturn) ||
                      (which == "entry" && !row.atReturn);
    if (keep) rows.push_back(row);
  }
  return rows;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "probe-reload-stress: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// Lines of the kernel log that tell of an oops, as they come.
class OopsWatch {
 public:
  OopsWatch() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd_) fail("open /dev/kmsg");
    // Only what is logged from now on.
    if (::lseek(fd_.Get(), 0, SEEK_END) < 0) fail("seek /dev/kmsg");
  }

  // Reads what the kernel logged since the last poll; prints and counts the
  // oops lines.
  void Poll() {
    char record[8192];
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), record, sizeof(record) - 1);
      if (n < 0 && errno == EPIPE) continue;  // overwritten records: read on
      if (n <= 0) return;
      record[n] = '\0';
      const std::string_view text(record, static_cast<size_t>(n));
      const size_t body = text.find(';');
      const std::string_view message = text.substr(body == std::string_view::npos ? 0 : body + 1);
      // Each oops opens with one of the first three; its "Oops:" and "RIP:" lines
      // follow and are shown, not counted again.
      constexpr std::string_view kOpening[] = {"BUG:", "kernel BUG at", "general protection fault"};
      constexpr std::string_view kShown[] = {"Oops", "RIP: "};
      bool opening = false;
      for (std::string_view mark : kOpening)
        opening = opening || message.find(mark) != message.npos;
      bool shown = opening;
      for (std::string_view mark : kShown) shown = shown || message.find(mark) != message.npos;
      if (opening) ++oopses_;
      if (shown) {
        std::printf("probe-reload-stress: kernel: %.*s", static_cast<int>(message.size()),
                    message.data());
        std::fflush(stdout);
      }
    }
  }

  int oopses() const { return oopses_; }

 private:
  UniqueFd fd_;
  int oopses_ = 0;
};

// Loopback TCP connections and UDP sockets with a reader thread on each, fed
// a few bytes at a time by one writer thread.
class Traffic {
 public:
  Traffic(int readers, int waitall, int udp) {
    UniqueFd listener = bench::BoundSocket(SOCK_STREAM, kAddress);
    if (::listen(listener.Get(), readers + waitall) != 0) fail("listen");
    const bench::SocketAddress server = bench::LocalAddress(listener.Get());
    for (int i = 0; i < readers + waitall; ++i) {
      UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!client || ::connect(client.Get(), server.Get(), server.length) != 0) fail("connect");
      UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) fail("accept");
      tcpWriters_.push_back(std::move(accepted));
      tcpReaders_.push_back(std::move(client));
    }
    for (int i = 0; i < udp; ++i) {
      UniqueFd reader = bench::BoundSocket(SOCK_DGRAM, kAddress);
      UniqueFd writer = bench::BoundSocket(SOCK_DGRAM, kAddress);
      const bench::SocketAddress to = bench::LocalAddress(reader.Get());
      if (::connect(writer.Get(), to.Get(), to.length) != 0) fail("connect udp");
      udpWriters_.push_back(std::move(writer));
      udpReaders_.push_back(std::move(reader));
    }
    for (int i = 0; i < readers + waitall; ++i) {
      const bool all = i >= readers;
      threads_.emplace_back([this, fd = tcpReaders_[static_cast<size_t>(i)].Get(), all] {
        // A MSG_WAITALL read of 256 bytes waits through many of the writer's
        // pieces inside one tcp_recvmsg() call.
        char buf[256];
        while (::recv(fd, buf, all ? sizeof(buf) : 64, all ? MSG_WAITALL : 0) > 0) ++reads_;
      });
    }
    for (const UniqueFd& reader : udpReaders_) {
      threads_.emplace_back([this, fd = reader.Get()] {
        char buf[64];
        while (::recv(fd, buf, sizeof(buf), 0) > 0) ++reads_;
      });
    }
    threads_.emplace_back([this] { write(); });
  }

  ~Traffic() {
    stop_ = true;
    for (const UniqueFd& fd : tcpReaders_) ::shutdown(fd.Get(), SHUT_RDWR);
    for (const UniqueFd& fd : udpReaders_) ::shutdown(fd.Get(), SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
  }

  uint64_t reads() const { return reads_; }

 private:
  void write() {
    const char piece[16] = {};
    size_t next = 0;
    while (!stop_) {
      if (!tcpWriters_.empty()) {
        const UniqueFd& fd = tcpWriters_[next++ % tcpWriters_.size()];
        if (::send(fd.Get(), piece, sizeof(piece), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          return;
        }
      }
      if (!udpWriters_.empty() && next % 8 == 0) {
        (void)::send(udpWriters_[next / 8 % udpWriters_.size()].Get(), piece, sizeof(piece),
                     MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(200us);
    }
  }

  std::vector<UniqueFd> tcpReaders_, tcpWriters_, udpReaders_, udpWriters_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reads_{0};
};

// One way of bringing probes up and taking them down again.
class Cycle {
 public:
  virtual ~Cycle() = default;
  virtual corvane::Expected<void> Up() = 0;
  virtual void Down() = 0;
};

corvane::ProbeOptions kprobeOptions(std::span<const tf::AttachRow> rows, bool attach) {
  corvane::ProbeOptions options;
  options.probes = corvane::ProbeChoice::Kprobe;
  options.kprobeRows = rows;
  options.attach = attach;
  return options;
}

// As the daemon reloads: load, attach; detach, destroy.
class ReloadCycle final : public Cycle {
 public:
  explicit ReloadCycle(std::span<const tf::AttachRow> rows) : options_(kprobeOptions(rows, true)) {}
  corvane::Expected<void> Up() override {
    auto ctx = corvane::InitCorvaneCtx(options_);
    if (!ctx) return corvane::MakeError(ctx.error().message);
    ctx_ = std::move(*ctx);
    return {};
  }
  void Down() override { corvane::ExitCorvaneCtx(ctx_); }

 private:
  corvane::ProbeOptions options_;
  corvane::CorvaneCtx ctx_;
};

// One loaded object whose probes come and go.
class RelinkCycle final : public Cycle {
 public:
  explicit RelinkCycle(std::span<const tf::AttachRow> rows) : rows_(rows) {
    auto ctx = corvane::InitCorvaneCtx(kprobeOptions(rows, false));
    if (!ctx) throw std::runtime_error(ctx.error().message);
    ctx_ = std::move(*ctx);
  }
  corvane::Expected<void> Up() override {
    auto tracker = tf::AttachKprobes(ctx_.Coll, rows_);
    if (!tracker) return corvane::MakeError(tracker.error().message);
    tracker_ = std::move(*tracker);
    return {};
  }
  void Down() override { tracker_.Detach(); }

 private:
  std::span<const tf::AttachRow> rows_;
  corvane::CorvaneCtx ctx_;
  tf::TupleflowTracker tracker_;
};

corvane::Expected<void> writeTracefs(const std::string& file, std::string_view text,
                                     int flags = O_TRUNC) {
  static const std::string root = ::access("/sys/kernel/tracing/kprobe_events", F_OK) == 0
                                      ? "/sys/kernel/tracing"
                                      : "/sys/kernel/debug/tracing";
  const std::string path = root + "/" + file;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags));
  if (!fd || ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return corvane::MakeErrorf("write {}: {}", path, std::strerror(errno));
  }
  return {};
}

void orThrow(const corvane::Expected<void>& done) {
  if (!done) throw std::runtime_error(done.error().message);
}

// The kernel's own kprobe events on the rows' functions, enabled and disabled.
class KprobeEventsCycle final : public Cycle {
 public:
  explicit KprobeEventsCycle(std::span<const tf::AttachRow> rows) {
    orThrow(writeTracefs("kprobe_events", ""));  // none left from before
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string event = std::string(rows[i].atReturn ? "r" : "p") + ":corvane_stress/e" +
                                std::to_string(i) + " " + std::string(rows[i].function) + "\n";
      orThrow(writeTracefs("kprobe_events", event, O_APPEND));
    }
  }
  ~KprobeEventsCycle() override {
    (void)writeTracefs("events/corvane_stress/enable", "0");
    (void)writeTracefs("kprobe_events", "");
  }
  corvane::Expected<void> Up() override {
    return writeTracefs("events/corvane_stress/enable", "1");
  }
  void Down() override { orThrow(writeTracefs("events/corvane_stress/enable", "0")); }
};

// The function tracer alone (ftrace, no kprobe) on the rows' functions.
class FunctionTracerCycle final : public Cycle {
 public:
  explicit FunctionTracerCycle(std::span<const tf::AttachRow> rows) {
    orThrow(writeTracefs("set_ftrace_filter", ""));
    for (const tf::AttachRow& row : rows) {
      orThrow(writeTracefs("set_ftrace_filter", std::string(row.function) + "\n", O_APPEND));
    }
  }
  ~FunctionTracerCycle() override { (void)writeTracefs("current_tracer", "nop"); }
  corvane::Expected<void> Up() override { return writeTracefs("current_tracer", "function"); }
  void Down() override { orThrow(writeTracefs("current_tracer", "nop")); }
};

std::unique_ptr<Cycle> makeCycle(std::string_view mode, std::span<const tf::AttachRow> rows) {
  if (mode == "relink") return std::make_unique<RelinkCycle>(rows);
  if (mode == "kprobe-events") return std::make_unique<KprobeEventsCycle>(rows);
  if (mode == "function-tracer") return std::make_unique<FunctionTracerCycle>(rows);
  return std::make_unique<ReloadCycle>(rows);
}

int run(const Options& o) {
  const std::vector<tf::AttachRow> rows = chosenRows(o.rows);
  const std::unique_ptr<Cycle> cycle = makeCycle(o.mode, rows);

  OopsWatch watch;
  Traffic traffic(o.readers, o.waitall, o.udp);
  std::printf(
      "probe-reload-stress: mode %s, rows %s (%zu probes), %d readers, %d MSG_WAITALL, %d "
      "UDP, %d ms attached per cycle, %d s\n",
      o.mode.c_str(), o.rows.c_str(), rows.size(), o.readers, o.waitall, o.udp, o.holdMs,
      o.seconds);
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  auto report = start + 10s;
  uint64_t cycles = 0;
  while (Clock::now() < end) {
    if (auto up = cycle->Up(); !up) {
      std::fprintf(stderr, "probe-reload-stress: %s\n", up.error().message.c_str());
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
    cycle->Down();
    ++cycles;
    watch.Poll();
    if (Clock::now() >= report) {
      report += 10s;
      std::printf(
          "probe-reload-stress: %llu cycles, %llu reads, %d oopses after %lld s\n",
          static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(traffic.reads()),
          watch.oopses(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
      std::fflush(stdout);
    }
  }
  std::this_thread::sleep_for(1s);  // the log of a late oops
  watch.Poll();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  std::printf(
      "probe-reload-stress: RESULT mode %s rows %s readers %d waitall %d udp %d: %llu "
      "cycles in %lld s, %llu reads, %d kernel oopses\n",
      o.mode.c_str(), o.rows.c_str(), o.readers, o.waitall, o.udp,
      static_cast<unsigned long long>(cycles), static_cast<long long>(elapsed.count()),
      static_cast<unsigned long long>(traffic.reads()), watch.oopses());
  std::fflush(stdout);
  // After an oops a reader may never come back from the kernel: do not wait for it.
  if (watch.oopses() > 0) std::_Exit(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (const auto options = parse(argc, argv)) return run(*options);
    std::fprintf(stderr,
                 "usage: %s [--seconds S] [--readers N] [--waitall N] [--udp N] "
                 "[--mode reload|relink|kprobe-events|function-tracer] "
                 "[--rows all|recvmsg|retprobe|entry] [--hold-ms MS]\n",
                 argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe-reload-stress: %s\n", e.what());
  }
  return 2;
}
