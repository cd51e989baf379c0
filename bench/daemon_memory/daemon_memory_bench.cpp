// Peak memory of the real daemon against the size of its two location
// databases, in the guest: for each set of databases it lays out an
// installation tree under /opt/corvane, starts the daemon (built with a short
// period and a collector on 127.0.0.1), drives traffic through a few
// collection cycles, then reads the daemon's VmHWM from /proc. The tree and the
// device identity live on tmpfs mounts of the bench's own mount namespace, so a
// run leaves nothing behind, wherever it runs.
//
//   daemon_memory_bench --daemon BIN --key KEYFILE [--cycles N]
//                       --set NAME:IPV4DB:IPV6DB [--set ...]
//
// scripts/bench-daemon-memory.sh builds the databases and runs it in the guest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector.h"
#include "common/local_isp.h"
#include "loopback.h"
#include "whole_number.h"

#ifndef MEMORY_BENCH_PORT
#error "MEMORY_BENCH_PORT must be defined by the build"
#endif
#ifndef MEMORY_BENCH_PERIOD
#error "MEMORY_BENCH_PERIOD must be defined by the build"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bench = corvane::bench;

const fs::path kRoot = "/opt/corvane";
constexpr auto kPeriod = std::chrono::seconds(MEMORY_BENCH_PERIOD);
constexpr double kMiB = 1024.0 * 1024.0;

struct DatabaseSet {
  std::string name;
  fs::path ipv4, ipv6;
};

struct Options {
  fs::path daemon, key;
  int cycles = 2;
  std::vector<DatabaseSet> sets;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--daemon") {
      o.daemon = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--cycles") {
      const auto cycles = bench::WholeNumber(value);
      if (!cycles || *cycles < 1) return std::nullopt;
      o.cycles = *cycles;
    } else if (flag == "--set") {
      const size_t a = value.find(':');
      const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
      if (b == std::string::npos) return std::nullopt;
      o.sets.push_back({value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1)});
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.daemon.empty() || o.key.empty() || o.sets.empty()) return std::nullopt;
  return o;
}

void writeFile(const fs::path& path, std::string_view content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, perms);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh installation tree with this set's databases and the device identity.
void install(const Options& o, const DatabaseSet& set) {
  for (const char* dir : {"bin", "conf", "log"}) fs::remove_all(kRoot / dir);
  fs::create_directories(kRoot / "bin");
  fs::create_directories(kRoot / "log");
  fs::copy_file(o.daemon, kRoot / "bin/corvane");
  fs::permissions(kRoot / "bin/corvane", fs::perms(0755));
  fs::create_directories(kRoot / "conf");
  fs::copy_file(set.ipv4, kRoot / "conf/ipv4.mmdb");
  fs::copy_file(set.ipv6, kRoot / "conf/ipv6.mmdb");
  fs::copy_file(o.key, kRoot / "conf/mmdb.key");
  fs::permissions(kRoot / "conf/mmdb.key", fs::perms(0600));
  writeFile(kRoot / "conf/cfg.json",
            R"({"log_dir":"/opt/corvane/log/corvane.log","log_backup":2,"log_level":"info",)"
            R"("interval":1,"elapsed_time":1,"report_on_stop":false})",
            fs::perms(0644));
  if (auto identity = corvane::exceptflow::InitLocalIspInfo(
          (kRoot / "conf/local_isp.json").string(), 47, 12, 1);
      !identity) {
    throw std::runtime_error(identity.error().message);
  }
  writeFile("/tmp/.efuse_sn", "MEMBENCH0001\n", fs::perms(0600));
  writeFile("/tmp/.efuse_rkey", "memory-bench-device-key", fs::perms(0600));
}

// A mount namespace of the bench's own (the daemon inherits it) with empty
// tmpfs mounts where the tree and the identity go, so that a run changes
// nothing outside it, wherever it runs; an identity of the host's own under
// /etc/kelmo or /tmp is hidden too, as the daemon would prefer it. The inputs
// are copied into the tree's mount first, as the mounts may hide them.
Options privateInstallDirs(Options o) {
  if (::unshare(CLONE_NEWNS) != 0) {
    throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("private mounts: ") + std::strerror(errno));
  }
  const auto tmpfs = [](const fs::path& dir) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      throw std::runtime_error("tmpfs on " + dir.string() + ": " + std::strerror(errno));
    }
  };
  fs::create_directories(kRoot);
  tmpfs(kRoot);
  const fs::path staged = kRoot / "inputs";
  fs::create_directories(staged);
  const auto stage = [&](fs::path& input, const std::string& as) {
    fs::copy_file(input, staged / as);
    input = staged / as;
  };
  stage(o.daemon, "corvane");
  stage(o.key, "mmdb.key");
  for (auto& set : o.sets) {
    stage(set.ipv4, set.name + "-ipv4.mmdb");
    stage(set.ipv6, set.name + "-ipv6.mmdb");
  }
  for (const char* dir : {"/tmp", "/etc/kelmo"}) {
    if (fs::is_directory(dir)) tmpfs(dir);
  }
  return o;
}

// Owns the daemon's process: stopped and reaped on every way out.
class Daemon {
 public:
  Daemon() {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out =
          ::open((kRoot / "log/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl((kRoot / "bin/corvane").c_str(), "corvane", nullptr);
      ::_exit(127);
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t Pid() const { return pid_; }

  // A "VmHWM:"-style field of /proc/<pid>/status, in bytes.
  uint64_t StatusBytes(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    throw std::runtime_error("no " + std::string(field) + " for the daemon (has it exited?)");
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the daemon has logged its load of the probes after the
// `after`th ("probe set ... attached"), whichever set it chose. Returns the
// loads logged so far.
size_t waitForProbes(size_t after, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = readFile(kRoot / "log/corvane.log");
    size_t loads = 0;
    for (size_t at = log.find("probe set "); at != std::string::npos;
         at = log.find("probe set ", at + 1)) {
      ++loads;
    }
    if (loads > after) return loads;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the daemon's probes were not attached in time; its output:\n" +
                           readFile(kRoot / "log/stdout.txt"));
}

// Traffic for one period: a TCP stream, a UDP flood, and one datagram to each
// of many addresses so that the maps hold many flows and every cycle looks
// many addresses up.
void driveTraffic() {
  (void)bench::TcpStream("127.0.0.2", "127.0.0.3", 300ms, 64 * 1024, false);
  (void)bench::UdpFlood("127.0.0.2", "127.0.0.3", 200ms, 64, false);
  bench::Fd udp = bench::BoundSocket(SOCK_DGRAM, "127.0.0.2");
  for (int i = 0; i < 1000; ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x7f100000u + static_cast<uint32_t>(i));  // 127.16.x.y
    (void)::sendto(udp.Get(), "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
}

struct Figures {
  uint64_t databaseBytes = 0;
  uint64_t peakRss = 0;
};

Figures measure(const Options& o, const DatabaseSet& set) {
  install(o, set);
  Figures f;
  f.databaseBytes =
      fs::file_size(kRoot / "conf/ipv4.mmdb") + fs::file_size(kRoot / "conf/ipv6.mmdb");

  corvane::collector::Collector collector("127.0.0.1", MEMORY_BENCH_PORT);
  Daemon daemon;
  size_t load = 0;
  for (int cycle = 0; cycle < o.cycles; ++cycle) {
    load = waitForProbes(load, kPeriod * 6);
    std::printf("  %s: probes attached, VmRSS %.1f MiB, VmHWM %.1f MiB\n", set.name.c_str(),
                daemon.StatusBytes("VmRSS:") / kMiB, daemon.StatusBytes("VmHWM:") / kMiB);
    driveTraffic();
    const auto report = collector.Next(kPeriod * 4);
    if (!report) {
      throw std::runtime_error("no report from the daemon; its output:\n" +
                               readFile(kRoot / "log/stdout.txt") + "\nits log:\n" +
                               readFile(kRoot / "log/corvane.log"));
    }
    std::printf("  %s: cycle %d reported (%zu bytes), VmRSS %.1f MiB, VmHWM %.1f MiB\n",
                set.name.c_str(), cycle + 1, report->body.size(),
                daemon.StatusBytes("VmRSS:") / kMiB, daemon.StatusBytes("VmHWM:") / kMiB);
    std::fflush(stdout);
  }
  f.peakRss = daemon.StatusBytes("VmHWM:");
  return f;
}

int run(const Options& given) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "daemon_memory_bench: needs root (the daemon loads eBPF programs)\n");
    return 1;
  }
  const Options o = privateInstallDirs(given);
  std::printf("daemon peak RSS (VmHWM) after %d collection cycles of %lld s, per database set\n",
              o.cycles, static_cast<long long>(kPeriod.count()));
  std::vector<Figures> all;
  for (const auto& set : o.sets) all.push_back(measure(o, set));

  std::printf("\n");
  for (size_t i = 0; i < o.sets.size(); ++i) {
    const auto& f = all[i];
    std::printf("%-10s peak RSS %.1f MiB for databases of %.2f MiB (ratio %.1f)\n",
                o.sets[i].name.c_str(), f.peakRss / kMiB, f.databaseBytes / kMiB,
                static_cast<double>(f.peakRss) / static_cast<double>(f.databaseBytes));
  }
  if (all.size() >= 2 && all.back().databaseBytes > all.front().databaseBytes) {
    const double grow = static_cast<double>(all.back().peakRss) - all.front().peakRss;
    const double dbGrow = static_cast<double>(all.back().databaseBytes) - all.front().databaseBytes;
    std::printf(
        "from %s to %s: peak RSS grows %.2f MiB for %.2f MiB more database (%.2f per byte)\n",
        o.sets.front().name.c_str(), o.sets.back().name.c_str(), grow / kMiB, dbGrow / kMiB,
        grow / dbGrow);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --daemon BIN --key KEYFILE [--cycles N] --set NAME:IPV4DB:IPV6DB...\n",
                 argv[0]);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "daemon_memory_bench: %s\n", e.what());
    return 1;
  }
}
