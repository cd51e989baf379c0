// What the guest of the VM layer must offer every guest test: the running kernel's
// BTF, working kprobes (plain and with an eBPF program attached), two CPUs and the
// loopback test addresses.
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "net.h"

namespace corvane::vmtest {
namespace {

// Reads the kprobe PMU's dynamic type from sysfs, then opens a counting event on `function` for
// this process on any CPU. If sysfs gives no type, it returns an empty UniqueFd; a failed
// perf_event_open is returned as is, leaving errno for the caller's message.
UniqueFd OpenKprobe(const char* function) {
  std::ifstream typeFile("/sys/bus/event_source/devices/kprobe/type");
  int type = -1;
  typeFile >> type;
  if (type < 0) {
    ADD_FAILURE() << "no kprobe PMU in /sys/bus/event_source/devices";
    return UniqueFd();
  }
  perf_event_attr attr{};
  attr.size = sizeof(attr);
  attr.type = static_cast<uint32_t>(type);
  // config1 carries the address of the function's name, and config2 the offset into the function,
  // here its entry.
  attr.config1 = reinterpret_cast<uint64_t>(function);
  attr.config2 = 0;
  // The event starts disabled so that only hits after PERF_EVENT_IOC_ENABLE are counted.
  attr.disabled = 1;
  return UniqueFd(
      static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC)));
}

TEST(Guest, KernelBtfIsPresent) {
  struct stat st {};
  ASSERT_EQ(stat("/sys/kernel/btf/vmlinux", &st), 0) << std::strerror(errno);
  EXPECT_GT(st.st_size, 1 << 20);
}

// Three separate sends of 100 bytes should each enter tcp_sendmsg once, so the counter reads 3.
TEST(Guest, KprobeOnTcpSendmsgFiresForEverySend) {
  UniqueFd probe = OpenKprobe("tcp_sendmsg");
  ASSERT_TRUE(probe) << "perf_event_open(kprobe tcp_sendmsg): " << std::strerror(errno);
  ASSERT_EQ(ioctl(probe.Get(), PERF_EVENT_IOC_ENABLE, 0), 0);

  TcpPair pair = ConnectTcp(AF_INET, "127.0.0.2", "127.0.0.3");
  for (int i = 0; i < 3; ++i) SendAll(pair.client.Get(), 100);
  ReadExactly(pair.server.Get(), 300, 100);

  uint64_t hits = 0;
  // Without read_format flags, reading a perf event returns its count as a single 64-bit value.
  ASSERT_EQ(read(probe.Get(), &hits, sizeof(hits)), static_cast<ssize_t>(sizeof(hits)));
  EXPECT_EQ(hits, 3u);
}

TEST(Guest, EbpfProgramAttachesToKprobe) {
  // The program is just "r0 = 0; exit", the smallest program the verifier accepts.
  const bpf_insn program[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  UniqueFd prog(bpf_prog_load(BPF_PROG_TYPE_KPROBE, "guest_probe", "GPL", program, 2, nullptr));
  ASSERT_TRUE(prog) << "bpf_prog_load: " << std::strerror(errno);
  UniqueFd probe = OpenKprobe("ip_output");
  ASSERT_TRUE(probe) << "perf_event_open(kprobe ip_output): " << std::strerror(errno);
  // PERF_EVENT_IOC_SET_BPF attaches the loaded program to the kprobe event.
  EXPECT_EQ(ioctl(probe.Get(), PERF_EVENT_IOC_SET_BPF, prog.Get()), 0) << std::strerror(errno);
}

TEST(Guest, HasTwoCpusAndTheLoopbackTestAddresses) {
  EXPECT_GE(sysconf(_SC_NPROCESSORS_ONLN), 2);
  // Binding a datagram socket to an address succeeds only if the guest has that address
  // configured.
  for (const char* address : {"127.0.0.2", "127.0.0.3", "2001:db8::1", "2001:db8::2"}) {
    Endpoint local = Endpoint::Parse(address);
    UniqueFd fd = BoundSocket(local.Family(), SOCK_DGRAM, local);
    EXPECT_TRUE(fd) << address;
  }
}

}  // namespace
}  // namespace corvane::vmtest
