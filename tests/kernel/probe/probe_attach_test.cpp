// InitCorvaneCtx on the host kernel: a function the kernel lacks is skipped
// without a word, any other attach failure is the row's message.
// The host kernel has the probed functions but no kprobes, which is exactly
// "any other failure"; a kernel with kprobes skips the failure cases.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/collect/attach.h"
#include "corvane/collect/context.h"
#include "probe_env.h"

namespace corvane {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using tupleflow::AttachRow;

constexpr std::string_view kMissing = "corvane_test_no_such_function";

bool KernelHasKprobes() {
  struct stat st {};
  return stat("/sys/bus/event_source/devices/kprobe", &st) == 0 ||
         stat("/sys/kernel/tracing/kprobe_events", &st) == 0 ||
         stat("/sys/kernel/debug/tracing/kprobe_events", &st) == 0;
}

class ProbeAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::BpfUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST(KernelHasFunction, AnswersFromTheRunningKernel) {
  EXPECT_TRUE(tupleflow::KernelHasFunction("ip_output", nullptr));
  EXPECT_TRUE(tupleflow::KernelHasFunction("tcp_cleanup_rbuf", nullptr));
  EXPECT_FALSE(tupleflow::KernelHasFunction(kMissing, nullptr));
  // A prefix of a real name is not that name.
  EXPECT_FALSE(tupleflow::KernelHasFunction("ip_outpu", nullptr));
}

// Descriptors the process holds: a failed bring-up leaves none behind.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST_F(ProbeAttachTest, MissingKernelFunctionIsSkippedSilently) {
  const AttachRow rows[] = {{kMissing, &TupleflowPrograms::kprobe_ip_output}};
  ::testing::internal::CaptureStderr();
  auto ctx = InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .kprobeRows = rows});
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_THAT(
      out, AllOf(HasSubstr("load BTF SPEC success"), HasSubstr("probe set kprobe attached: none"),
                 Not(HasSubstr("Opening kprobe")), Not(HasSubstr(std::string(kMissing)))));
  EXPECT_TRUE(ctx->Tracker.links().empty());
  const int fd = bpf_map__fd(ctx->Coll.maps().tcp_send_bytes);
  ASSERT_GE(fd, 0);
  rlimit nofile{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  EXPECT_EQ(nofile.rlim_cur, kOpenFileLimit);
  EXPECT_EQ(nofile.rlim_max, kOpenFileLimit);

  ExitCorvaneCtx(*ctx);
  EXPECT_FALSE(ctx->Coll);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "collection still open after exit";
}

TEST_F(ProbeAttachTest, AttachFailureIsTheRowsMessageAndLeavesNothingLoaded) {
  if (KernelHasKprobes()) GTEST_SKIP() << "this kernel supports kprobes; attaching would succeed";
  struct Case {
    std::vector<AttachRow> rows;
    std::string expected;
    std::string absent;
  };
  const Case cases[] = {
      {{tupleflow::kAttachRows.begin(), tupleflow::kAttachRows.end()},
       "Opening kprobe kprobe_ip_output: attaching kprobe to ip_output: ",
       "kprobe_tcp_sendmsg"},
      // A missing function before it changes nothing: the next row still fails.
      {{{kMissing, &TupleflowPrograms::kprobe_ip_output},
        {"tcp_sendmsg", &TupleflowPrograms::kprobe_tcp_sendmsg}},
       "Opening kprobe kprobe_tcp_sendmsg: attaching kprobe to tcp_sendmsg: ",
       "kprobe_ip_output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const size_t before = OpenDescriptors();
    const auto ctx = InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .kprobeRows = c.rows});
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind, ProbeStartError::Kind::Attach);
    EXPECT_THAT(ctx.error().message,
                AllOf(::testing::StartsWith(c.expected), Not(HasSubstr(c.absent))));
    // Not a line of its own: the entry adds the line end.
    EXPECT_FALSE(ctx.error().message.ends_with('\n'));
    EXPECT_EQ(OpenDescriptors(), before) << "maps, programs or links left open";
  }
}

// A program the verifier refuses: the load asks for no log, so the refusal
// is told only by the level-2 log of the reload that follows.
TEST_F(ProbeAttachTest, RefusedProgramIsReportedWithTheVerifierLog) {
  auto refuse = [](TupleflowObject& object) {
    // A socket filter may not call the kernel-memory read helpers.
    bpf_program__set_type(object.progs().kprobe_ip_output, BPF_PROG_TYPE_SOCKET_FILTER);
  };
  const auto ctx = InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .configure = refuse});
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, ProbeStartError::Kind::BringUp);
  EXPECT_THAT(ctx.error().message,
              AllOf(::testing::StartsWith("Failed to load objects:: Verifier error: load program "
                                          "kprobe_ip_output: "),
                    // the instruction-level log, one line per log line after a tab
                    ContainsRegex("\n\t0: R1=ctx"), HasSubstr("\n\tprocessed ")));
}

TEST(MemlockLimit, ModernKernelChargesBpfMemoryToTheMemoryCgroup) {
  if (auto why = testing::BpfUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // Memory-cgroup accounting of eBPF memory arrived in Linux 5.11.
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(uts.release, "%d.%d", &major, &minor), 2) << uts.release;
  EXPECT_EQ(KernelChargesBpfToMemcg(), major > 5 || (major == 5 && minor >= 11)) << uts.release;
}

}  // namespace
}  // namespace corvane
