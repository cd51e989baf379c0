// Test object: the verifier accepts the first program and refuses the second.
#include <vmlinux.h>
// After vmlinux.h: the helper definitions use its types.
#include <bpf/bpf_helpers.h>

SEC("kprobe/accepted")
int accepted(struct pt_regs* ctx) {
  return 0;
}

// A register value read from the context is a number, not a pointer the
// program may dereference.
SEC("kprobe/refused")
int refused(struct pt_regs* ctx) {
  int* p = (int*)ctx->di;
  return *p;
}

char LICENSE[] SEC("license") = "GPL";
