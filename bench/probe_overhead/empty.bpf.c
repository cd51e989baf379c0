// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
// Programs that do nothing, on the hooks of both probe sets: the baseline of
// the per-program cost benchmark. One kprobe and one return probe serve every
// probed function; the benchmark attaches them to one function at a time.
#include <vmlinux.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

SEC("tp_btf/net_dev_queue")
int BPF_PROG(empty_net_dev_queue) {
  return 0;
}

SEC("tp_btf/tcp_sendmsg_locked")
int BPF_PROG(empty_tcp_sendmsg_locked) {
  return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(empty_sock_recv_length) {
  return 0;
}

SEC("kprobe")
int BPF_KPROBE(empty_kprobe) {
  return 0;
}

SEC("kretprobe")
int BPF_KRETPROBE(empty_kretprobe) {
  return 0;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
