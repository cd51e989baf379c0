// InitCorvaneCtx on the host kernel: a function the kernel lacks is skipped
// without a word, any other attach failure ends the process with status 1.
// The host kernel has the probed functions but no kprobes, which is exactly
// "any other failure"; a kernel with kprobes skips the failure cases.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "corvane/probe/attach.h"
#include "corvane/probe/context.h"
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

// Runs in the child of a death test: exit 0 when every check holds,
// otherwise a message on standard error and exit 2.
[[noreturn]] void InitWithOnlyAMissingFunction() {
  const AttachRow rows[] = {{kMissing, &TupleflowPrograms::kprobe_ip_output}};
  CorvaneCtx ctx = InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .kprobeRows = rows});
  auto fail = [](const char* what) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::_Exit(2);
  };
  if (!ctx.Tracker.links().empty()) fail("a link for a function the kernel lacks");
  const int fd = ctx.MapFd("tcp_send_bytes");
  if (fd < 0) fail("no tcp_send_bytes map in the context");
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur != kOpenFileLimit || nofile.rlim_max != kOpenFileLimit) fail("RLIMIT_NOFILE");

  ExitCorvaneCtx(ctx);
  if (ctx.Coll || fcntl(fd, F_GETFD) != -1) fail("collection still open after exit");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(ProbeAttachTest, MissingKernelFunctionIsSkippedSilently) {
  EXPECT_EXIT(InitWithOnlyAMissingFunction(), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("load BTF SPEC success"),
                    HasSubstr("probe set kprobe attached: none"), Not(HasSubstr("Opening kprobe")),
                    Not(HasSubstr(std::string(kMissing))), Not(HasSubstr("check failed"))));
}

TEST_F(ProbeAttachTest, AttachFailureEndsTheProcessWithTheRowsMessage) {
  if (KernelHasKprobes()) GTEST_SKIP() << "this kernel supports kprobes; attaching would succeed";
  struct Case {
    std::vector<AttachRow> rows;
    std::string expected;
    std::string absent;
  };
  const Case cases[] = {
      {{tupleflow::kAttachRows.begin(), tupleflow::kAttachRows.end()},
       "Opening kprobe kprobe_ip_output: ",
       "kprobe_tcp_sendmsg"},
      // A missing function before it changes nothing: the next row still fails.
      {{{kMissing, &TupleflowPrograms::kprobe_ip_output},
        {"tcp_sendmsg", &TupleflowPrograms::kprobe_tcp_sendmsg}},
       "Opening kprobe kprobe_tcp_sendmsg: ",
       "kprobe_ip_output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EXIT(InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .kprobeRows = c.rows}),
                ::testing::ExitedWithCode(1),
                AllOf(HasSubstr(c.expected), Not(HasSubstr(c.absent))));
  }
}

// A program the verifier refuses: the load asks for no log, so the refusal
// is told only by the level-2 log of the reload that follows.
TEST_F(ProbeAttachTest, RefusedProgramIsReportedWithTheVerifierLog) {
  auto refuse = [](TupleflowObject& object) {
    // A socket filter may not call the kernel-memory read helpers.
    bpf_program__set_type(object.progs().kprobe_ip_output, BPF_PROG_TYPE_SOCKET_FILTER);
  };
  EXPECT_EXIT(InitCorvaneCtx({.probes = ProbeChoice::Kprobe, .configure = refuse}),
              ::testing::ExitedWithCode(255),
              AllOf(HasSubstr("Failed to load objects:: Verifier error: load program "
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
