// Test object: writes numbered records to a ring map, one per test run of
// its program, so that a test can place records where it wants them.
#include <vmlinux.h>
// After vmlinux.h: the helper definitions use its types.
#include <bpf/bpf_helpers.h>

// The test creates the ring and hands it over before loading.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4096);
} ring SEC(".maps");

struct write_args {
  __u32 seq;
  __u32 discard;  // non-zero: reserve the record, then discard it
};

// 100 bytes: with its 8-byte header a record takes 112, which does not
// divide the data area, so records come to straddle its end.
struct ring_record {
  __u32 seq;
  __u8 fill[96];  // byte i is seq + i
};

SEC("syscall")
int write_record(struct write_args* args) {
  struct ring_record* record = bpf_ringbuf_reserve(&ring, sizeof(*record), 0);
  if (!record) return 1;
  const __u32 seq = args->seq;
  record->seq = seq;
  for (int i = 0; i < 96; i++) record->fill[i] = (__u8)(seq + i);
  if (args->discard)
    bpf_ringbuf_discard(record, 0);
  else
    bpf_ringbuf_submit(record, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
