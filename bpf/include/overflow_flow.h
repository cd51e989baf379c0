/* A count that found its counter map full, as the programs hand it to user
 * space through the overflow ring: shared by the eBPF programs and the daemon.
 *
 * Only the key's four address fields travel (they alone identify a flow in
 * user space), so that a record with the ring's own 8-byte header takes 64
 * bytes. */
#ifndef CORVANE_OVERFLOW_FLOW_H
#define CORVANE_OVERFLOW_FLOW_H

#include "netflow_key.h"

struct overflow_flow {
  __u8 addresses[NETFLOW_KEY_ADDRESSES_SIZE]; /* the key from NETFLOW_KEY_ADDRESSES_OFFSET on */
  __u32 counter;                              /* the counter map, in flow_drops' slot order */
  __u32 reserved;                             /* zero */
  __u64 bytes;
};

/* Bytes of the overflow ring: 262,144 records, some 5 s of an unpaced flood
 * from one sender while the daemon is held up (a drain that grows its table
 * past millions of flows on a loaded machine took up to 5.8 s). A power of
 * two and a multiple of the page size, as the kernel requires of a ring. */
#define OVERFLOW_RING_BYTES (16u << 20)

#ifdef __cplusplus
static_assert(sizeof(struct overflow_flow) == 56, "an overflow record is 56 bytes");
#else
_Static_assert(sizeof(struct overflow_flow) == 56, "an overflow record is 56 bytes");
#endif

#endif
