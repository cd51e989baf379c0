/* What the eBPF programs and user space agree on, byte for byte: the key of
 * the counter maps, the order of the four counter maps, the drop record, the
 * overflow record and ring, the slots of the fill counters and the default
 * capacity. Both sides compile
 * this one header, and the sizes below are checked by both compilers, so a
 * change on one side that the other does not follow fails the build. */
#ifndef CORVANE_TUPLEFLOW_CONTRACT_H
#define CORVANE_TUPLEFLOW_CONTRACT_H

/* The eBPF build takes its fixed-width types from the kernel-type header. */
#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* The flow key: 112 bytes, no gaps. Every key is zeroed in full before any
 * field is filled, because the hash maps compare all 112 bytes. Addresses are
 * in network byte order, the family in host byte order. */
struct netflow_key {
  __u32 family;          /* AF_INET or AF_INET6 */
  __u8 sip[4];           /* IPv4 local address; zero in IPv6 keys */
  __u8 dip[4];           /* IPv4 remote address; zero in IPv6 keys */
  __u8 sip6[16];         /* IPv6 local address; zero in IPv4 keys */
  __u8 dip6[16];         /* IPv6 remote address; zero in IPv4 keys */
  __u8 container_id[68]; /* reserved, always zero */
};
typedef struct netflow_key netflow_key_t;

/* What identifies a flow in user space: the four address fields, bytes 4 to 43.
 * The family, container_id and the tail never take part. */
#define NETFLOW_KEY_ADDRESSES_OFFSET 4
#define NETFLOW_KEY_ADDRESSES_SIZE 40

/* The four counter maps of a set, in this order wherever they are listed:
 * the drop records' slots, the fill counters' slots, the order user space
 * reads them in. The two send maps come first. */
enum counter_map {
  COUNTER_TCP_SEND = 0,
  COUNTER_UDP_SEND = 1,
  COUNTER_TCP_RECV = 2,
  COUNTER_UDP_RECV = 3,
  COUNTER_MAPS = 4,
};

/* Two sets of the four counter maps: the programs add to one while user space
 * empties the other. */
#define COUNTER_SETS 2

/* Flows each counter map holds unless the daemon's configuration says
 * otherwise. */
#define DEFAULT_FLOW_CAPACITY 10240

/* What a full counter map turned away in a period (one per counter map, per
 * CPU): the flows that found no room and every byte of theirs not counted. */
struct flow_drop {
  __u64 flows;
  __u64 bytes;
};

/* A count that found its counter map full, as the programs hand it to user
 * space through the overflow ring. Only the key's four address fields travel
 * (they alone identify a flow in user space), so that a record with the
 * ring's own 8-byte header takes 64 bytes. */
struct overflow_flow {
  __u8 addresses[NETFLOW_KEY_ADDRESSES_SIZE]; /* the key from NETFLOW_KEY_ADDRESSES_OFFSET on */
  __u32 counter;                              /* the counter map (enum counter_map) */
  __u32 reserved;                             /* zero */
  __u64 bytes;
};

/* Bytes of the overflow ring: 262,144 records, some 5 s of an unpaced flood
 * from one sender while the daemon is held up (a drain that grows its table
 * past millions of flows on a loaded machine took up to 5.8 s). A power of
 * two and a multiple of the page size, as the kernel requires of a ring. */
#define OVERFLOW_RING_BYTES (16u << 20)

/* The slot of set_flows that counts the new flows of counter map `which` of
 * set `set`. */
static inline __u32 set_flows_slot(__u32 set, __u32 which) {
  return set * COUNTER_MAPS + which;
}
#define SET_FLOWS_SLOTS (COUNTER_SETS * COUNTER_MAPS)

#ifdef __cplusplus
#define TUPLEFLOW_CONTRACT_ASSERT static_assert
#else
#define TUPLEFLOW_CONTRACT_ASSERT _Static_assert
#endif
TUPLEFLOW_CONTRACT_ASSERT(sizeof(struct netflow_key) == 112, "the flow key is 112 bytes");
TUPLEFLOW_CONTRACT_ASSERT(__builtin_offsetof(struct netflow_key, sip) ==
                              NETFLOW_KEY_ADDRESSES_OFFSET,
                          "the addresses start at byte 4");
TUPLEFLOW_CONTRACT_ASSERT(__builtin_offsetof(struct netflow_key, container_id) ==
                              NETFLOW_KEY_ADDRESSES_OFFSET + NETFLOW_KEY_ADDRESSES_SIZE,
                          "the addresses end at byte 44");
TUPLEFLOW_CONTRACT_ASSERT(sizeof(struct flow_drop) == 16, "a drop record is two 64-bit counters");
TUPLEFLOW_CONTRACT_ASSERT(sizeof(struct overflow_flow) == 56, "an overflow record is 56 bytes");
#undef TUPLEFLOW_CONTRACT_ASSERT

#endif
