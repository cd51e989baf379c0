/* The flow key of the counter maps, shared by the eBPF programs and user space.
 *
 * 112 bytes, no gaps. Every key is zeroed in full before any field is filled,
 * because the hash maps compare all 112 bytes. Addresses are in network byte
 * order, the family in host byte order. */
#ifndef CORVANE_NETFLOW_KEY_H
#define CORVANE_NETFLOW_KEY_H

/* The eBPF build takes its fixed-width types from the kernel-type header. */
#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

struct netflow_key {
  __u32 family;           /* AF_INET or AF_INET6 */
  __u8 sip[4];            /* IPv4 local address; zero in IPv6 keys */
  __u8 dip[4];            /* IPv4 remote address; zero in IPv6 keys */
  __u8 sip6[16];          /* IPv6 local address; zero in IPv4 keys */
  __u8 dip6[16];          /* IPv6 remote address; zero in IPv4 keys */
  __u8 container_id[68];  /* reserved, always zero */
};
typedef struct netflow_key netflow_key_t;

/* What identifies a flow in user space: the four address fields, bytes 4 to 43.
 * The family, container_id and the tail never take part. */
#define NETFLOW_KEY_ADDRESSES_OFFSET 4
#define NETFLOW_KEY_ADDRESSES_SIZE 40

#ifdef __cplusplus
#define NETFLOW_KEY_ASSERT static_assert
#else
#define NETFLOW_KEY_ASSERT _Static_assert
#endif
NETFLOW_KEY_ASSERT(sizeof(struct netflow_key) == 112, "the flow key is 112 bytes");
NETFLOW_KEY_ASSERT(__builtin_offsetof(struct netflow_key, sip) == NETFLOW_KEY_ADDRESSES_OFFSET,
                   "the addresses start at byte 4");
NETFLOW_KEY_ASSERT(__builtin_offsetof(struct netflow_key, container_id) ==
                   NETFLOW_KEY_ADDRESSES_OFFSET + NETFLOW_KEY_ADDRESSES_SIZE,
               "the addresses end at byte 44");
#undef NETFLOW_KEY_ASSERT

#endif
