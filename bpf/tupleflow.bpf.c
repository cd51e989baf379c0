// SPDX-License-Identifier: (BSD-2-Clause OR GPL-2.0)
//
// Byte counters per flow for the host's TCP and UDP sockets.
//
// Two probe sets fill the same maps with the same keys; the daemon loads one.
// The kprobe set counts sent bytes where IPv4 packets enter ip_output() and
// IPv6 packets ip6_output(), and received bytes where the kernel hands socket
// data to the reading process. The tracepoint set counts sent bytes where
// packets are queued to a device (net:net_dev_queue) and received bytes where
// a read returns to the reader (sock:sock_recv_length); stable tracepoints
// need no kprobe support and cost no breakpoint trap. Loopback traffic and
// traffic between two equal addresses is left out. All state lives in the
// maps below; user space reads the four counter maps back, key bytes and all,
// so the key layout and the map declarations are a byte-level contract with
// the daemon (include/tupleflow_contract.h holds it for both).
#include <vmlinux.h>
// vmlinux.h first: the libbpf headers below rely on its kernel types.
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "tupleflow_contract.h"

// The kernel-type header carries no macros, so the few we need live here.
#define AF_INET 2
#define AF_INET6 10
#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define MSG_PEEK 0x2
#define MSG_ERRQUEUE 0x2000
#define AF_PACKET 17
#define ETH_ALEN 6
#define MACVLAN_F_PASSTHRU 1  // of struct macvlan_port's flags
// The low bit of sk_buff._skb_refdst marks a route the packet holds no
// reference to; the rest is the route's address.
#define SKB_DST_NOREF 1UL
// 127.0.0.1 as it lies in memory. Only this one address is loopback here: the
// rest of 127.0.0.0/8 is counted like any other address.
#define LOOP_ADDR bpf_htonl(0x7f000001)
// ::ffff:0.0.0.0 prefix word of an IPv4-mapped IPv6 address.
#define V4_MAPPED_PREFIX bpf_htonl(0x0000ffff)

// Default capacities; the daemon sets the counter maps' and tcpsock's from
// its configuration before it creates them.
#define TCPSOCK_MAX_ENTRIES (2 * DEFAULT_FLOW_CAPACITY)
#define COUNTER_MAX_ENTRIES DEFAULT_FLOW_CAPACITY
// Lost flows told apart at one time (see lost_flows).
#define LOST_FLOWS_MAX_ENTRIES 10240
// TCP reads in progress at one time (see tcp_reads).
#define TCP_READS_MAX_ENTRIES 10240
// Packets between an ipvlan and its lower device at one time (see ipvlan_sends).
#define IPVLAN_SENDS_MAX_ENTRIES 1024

// Socket address -> the socket's key as tcp_sendmsg() last built it. ip_output()
// counts a TCP packet under this key when there is one and it is still the
// socket's (entries outlive their sockets: see stored_key_fits), so an IPv6
// socket that talks to an IPv4 peer keeps its IPv6-form key for what it sends.
// LRU eviction bounds the map; an evicted socket falls back to its packets'
// header key.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TCPSOCK_MAX_ENTRIES);
  __type(key, __u64);
  __type(value, netflow_key_t);
} tcpsock SEC(".maps");

// Per-CPU counters: each CPU adds to its own copy, so the hot paths need no
// atomics and no lock; the reader sums the copies.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} tcp_send_bytes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} udp_send_bytes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} tcp_recv_bytes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} udp_recv_bytes SEC(".maps");

// One drop record per counter map (enum counter_map).
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, COUNTER_MAPS);
  __type(key, __u32);
  __type(value, struct flow_drop);
} flow_drops SEC(".maps");

// A flow turned away by a full counter map: its key and the map's slot.
struct lost_flow {
  netflow_key_t key;
  __u32 slot;
};

// The flows already counted in flow_drops, so that a lost flow's later packets
// add bytes but not another flow. LRU: when more lost flows are active than it
// holds, the least recently seen ones are forgotten and counted again when they
// come back, so `flows` is exact up to its capacity and an upper bound beyond.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, LOST_FLOWS_MAX_ENTRIES);
  __type(key, struct lost_flow);
  __type(value, __u8);
} lost_flows SEC(".maps");

// The TCP read in progress on a thread, from the entry of tcp_recvmsg() to its
// return (see kprobe_tcp_recvmsg).
struct tcp_read {
  __u64 sk;         // the socket read from
  __u32 start_seq;  // its copied_seq when the read began
  __u32 counted;    // bytes of this read counted so far
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TCP_READS_MAX_ENTRIES);
  __type(key, __u64);  // thread id (bpf_get_current_pid_tgid)
  __type(value, struct tcp_read);
} tcp_reads SEC(".maps");

// Packets an ipvlan device sent, by the address of their buffer, with the
// key they were counted under, until they reach the ipvlan's lower device
// (see sent_through_ipvlan). LRU: a packet that never reaches it (delivered to
// another ipvlan of the same device, or dropped) is forgotten in time.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, IPVLAN_SENDS_MAX_ENTRIES);
  __type(key, __u64);
  __type(value, netflow_key_t);
} ipvlan_sends SEC(".maps");

// The second set of the four counter maps. The programs add to one set at a
// time, as counter_set says; user space switches a filling set out, waits
// until no program can still be adding to it, and then reads it out and
// empties it while the programs count into the other set. So no count is lost
// or lands on another flow when a map has to be emptied during the period.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} tcp_send_bytes2 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} udp_send_bytes2 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} tcp_recv_bytes2 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, COUNTER_MAX_ENTRIES);
  __type(key, netflow_key_t);
  __type(value, __u64);
} udp_recv_bytes2 SEC(".maps");

// Entry 0: the counter map set the programs add to (0 the first, 1 the second).
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} counter_set SEC(".maps");

// Per counter map of each set (set_flows_slot), per CPU: flows the programs
// added to the map (or failed to add to it when full) since user space last
// emptied the set. The fill level user space watches without walking the maps.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SET_FLOWS_SLOTS);
  __type(key, __u32);
  __type(value, __u64);
} set_flows SEC(".maps");

// Where a count goes when its counter map is full: a flood of new flows can
// fill the active set faster than the daemon switches and drains it, and the
// daemon reads this ring as soon as records arrive, into the same period's
// table. Only what the ring has no room for either is lost (and counted in
// flow_drops).
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, OVERFLOW_RING_BYTES);
} overflow SEC(".maps");

static __always_inline bool check_local_traffic(__u32 sip, __u32 dip) {
  return sip == LOOP_ADDR || dip == LOOP_ADDR || sip == dip;
}

// 16-byte addresses are compared as four 32-bit words: no loop, no memcmp
// call, which the BPF target cannot emit.
static __always_inline bool ipv6_is_loopback(const __u32* a) {
  return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == bpf_htonl(1);
}

static __always_inline bool ipv6_is_mapped_loopback(const __u32* a) {
  return a[0] == 0 && a[1] == 0 && a[2] == V4_MAPPED_PREFIX && a[3] == LOOP_ADDR;
}

static __always_inline bool ipv6_equal(const __u32* a, const __u32* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

static __always_inline bool check_local_traffic_v6(const __u32* sip, const __u32* dip) {
  return ipv6_is_loopback(sip) || ipv6_is_loopback(dip) || ipv6_is_mapped_loopback(sip) ||
         ipv6_is_mapped_loopback(dip) || ipv6_equal(sip, dip);
}

// A socket's family and addresses, read once per event: through CO-RE reads
// (helper calls) by the kprobes and the raw_tp programs, straight from the
// typed argument by the tp_btf ones, which saves most of their cost.
struct sock_fields {
  __u32 family;
  __u32 saddr[4];  // an IPv4 address in the first word
  __u32 daddr[4];
};

static __always_inline void read_sock(struct sock* sk, struct sock_fields* f) {
  f->family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (f->family == AF_INET) {
    f->saddr[0] = BPF_CORE_READ((struct inet_sock*)sk, inet_saddr);
    f->daddr[0] = BPF_CORE_READ(sk, __sk_common.skc_daddr);
  } else if (f->family == AF_INET6) {
    BPF_CORE_READ_INTO(&f->saddr, sk, __sk_common.skc_v6_rcv_saddr);
    BPF_CORE_READ_INTO(&f->daddr, sk, __sk_common.skc_v6_daddr);
  }
}

// The typed form. inet_saddr lies beyond struct sock, where the verifier lets
// no typed load reach, so it alone still takes a helper call.
static __always_inline void load_sock(const struct sock* sk, struct sock_fields* f) {
  f->family = sk->__sk_common.skc_family;
  if (f->family == AF_INET) {
    f->saddr[0] = BPF_CORE_READ((const struct inet_sock*)sk, inet_saddr);
    f->daddr[0] = sk->__sk_common.skc_daddr;
  } else if (f->family == AF_INET6) {
    __builtin_memcpy(f->saddr, &sk->__sk_common.skc_v6_rcv_saddr, sizeof(f->saddr));
    __builtin_memcpy(f->daddr, &sk->__sk_common.skc_v6_daddr, sizeof(f->daddr));
  }
}

// Loopback traffic, traffic between equal addresses and other families are
// not counted.
static __always_inline bool sock_is_local(const struct sock_fields* f) {
  if (f->family == AF_INET) return check_local_traffic(f->saddr[0], f->daddr[0]);
  if (f->family == AF_INET6) return check_local_traffic_v6(f->saddr, f->daddr);
  return true;
}

// 0: count the packet; non-zero: skip it. A failed read leaves the header
// zeroed, which reads as version 0 or as equal addresses, so it is skipped.
static __always_inline int skb_lo_filter(struct sk_buff* skb) {
  unsigned char* head = BPF_CORE_READ(skb, head);
  __u16 network_header = BPF_CORE_READ(skb, network_header);
  const void* ip = head + network_header;

  __u8 first = 0;
  bpf_probe_read(&first, sizeof(first), ip);
  switch (first >> 4) {
    case 4: {
      struct iphdr iph = {};
      bpf_probe_read(&iph, sizeof(iph), ip);
      return check_local_traffic(iph.saddr, iph.daddr);
    }
    case 6: {
      struct ipv6hdr ip6h = {};
      bpf_probe_read(&ip6h, sizeof(ip6h), ip);
      return check_local_traffic_v6(ip6h.saddr.in6_u.u6_addr32, ip6h.daddr.in6_u.u6_addr32);
    }
    default:
      return 1;
  }
}

// Whether two keys hold the same addresses, compared as 32-bit words (the rest
// of a key is always zero).
static __always_inline bool same_addresses(const netflow_key_t* a, const netflow_key_t* b) {
  const __u32* x = (const __u32*)a->sip;
  const __u32* y = (const __u32*)b->sip;
#pragma unroll
  for (int i = 0; i < NETFLOW_KEY_ADDRESSES_SIZE / 4; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Fills a zeroed key from the socket's own addresses; false for any family
// other than IPv4 and IPv6 (the caller drops the event).
static __always_inline bool sock_key(netflow_key_t* key, const struct sock_fields* f) {
  key->family = f->family;
  if (f->family == AF_INET) {
    __builtin_memcpy(key->sip, &f->saddr[0], sizeof(key->sip));
    __builtin_memcpy(key->dip, &f->daddr[0], sizeof(key->dip));
    return true;
  }
  if (f->family == AF_INET6) {
    __builtin_memcpy(key->sip6, f->saddr, sizeof(key->sip6));
    __builtin_memcpy(key->dip6, f->daddr, sizeof(key->dip6));
    return true;
  }
  return false;
}

static __always_inline void* counter_map_in_set(__u32 set, enum counter_map which) {
  switch (which) {
    case COUNTER_TCP_SEND:
      return set ? (void*)&tcp_send_bytes2 : (void*)&tcp_send_bytes;
    case COUNTER_UDP_SEND:
      return set ? (void*)&udp_send_bytes2 : (void*)&udp_send_bytes;
    case COUNTER_TCP_RECV:
      return set ? (void*)&tcp_recv_bytes2 : (void*)&tcp_recv_bytes;
    default:
      return set ? (void*)&udp_recv_bytes2 : (void*)&udp_recv_bytes;
  }
}

// A new flow did not fit into its counter map: its bytes are lost for the
// period, which the daemon learns from flow_drops.
static __always_inline void count_drop(enum counter_map which, const netflow_key_t* key, __u64 n) {
  __u32 slot = which;
  struct flow_drop* drop = bpf_map_lookup_elem(&flow_drops, &slot);
  if (!drop) return;
  drop->bytes += n;

  struct lost_flow lost;
  __builtin_memset(&lost, 0, sizeof(lost));
  __builtin_memcpy(&lost.key, key, sizeof(lost.key));
  lost.slot = slot;
  __u8 seen = 0;
  if (bpf_map_update_elem(&lost_flows, &lost, &seen, BPF_NOEXIST) == 0) drop->flows += 1;
}

// The value is this CPU's own copy, so a plain add is safe. An insert fails
// when the map is full; the count then goes to the overflow ring, and is
// counted as dropped only when the ring is full too.
// A new flow counts towards its set's fill level either way.
static __always_inline void count_bytes(enum counter_map which, const netflow_key_t* key, __u64 n) {
  __u32 zero = 0;
  const __u32* active = bpf_map_lookup_elem(&counter_set, &zero);
  __u32 set = active && *active ? 1 : 0;
  void* map = counter_map_in_set(set, which);
  __u64* value = bpf_map_lookup_elem(map, key);
  if (value) {
    *value += n;
    return;
  }
  if (bpf_map_update_elem(map, key, &n, BPF_ANY) != 0) {
    struct overflow_flow record;
    __builtin_memcpy(record.addresses, (const __u8*)key + NETFLOW_KEY_ADDRESSES_OFFSET,
                     sizeof(record.addresses));
    record.counter = which;
    record.reserved = 0;
    record.bytes = n;
    if (bpf_ringbuf_output(&overflow, &record, sizeof(record), 0) != 0) count_drop(which, key, n);
  }
  __u32 slot = set_flows_slot(set, which);
  __u64* added = bpf_map_lookup_elem(&set_flows, &slot);
  if (added) *added += 1;
}

static __always_inline bool ipv4_equal(const __u8* a, const __u8* b) {
  return *(const __u32*)a == *(const __u32*)b;
}

static __always_inline bool ipv6_maps_ipv4(const __u8* v6, const __u8* v4) {
  const __u32* a = (const __u32*)v6;
  return a[0] == 0 && a[1] == 0 && a[2] == V4_MAPPED_PREFIX && a[3] == *(const __u32*)v4;
}

// Whether the key tcpsock holds for a packet's socket address belongs to the
// socket that sent the packet. Entries outlive their sockets, and the kernel
// hands a closed TCP socket's memory straight to the next TCP socket it
// creates, anywhere on the host: until that socket's own first send call
// replaces the entry, its packets (the handshake, the FIN of a connection
// that never sent data, every ACK of a socket that only reads) would count
// under the closed socket's flow. A key that names the packet's own addresses
// is the one the socket itself would store; the IPv4-mapped form of them only
// for an IPv6 socket, so the socket's family is read for that form alone.
static __always_inline bool stored_key_fits(const netflow_key_t* stored,
                                            const netflow_key_t* header_key, __u64 sk_addr) {
  if (header_key->family == AF_INET6) {
    return stored->family == AF_INET6 &&
           ipv6_equal((const __u32*)stored->sip6, (const __u32*)header_key->sip6) &&
           ipv6_equal((const __u32*)stored->dip6, (const __u32*)header_key->dip6);
  }
  if (stored->family == AF_INET) {
    return ipv4_equal(stored->sip, header_key->sip) && ipv4_equal(stored->dip, header_key->dip);
  }
  if (stored->family != AF_INET6 || !ipv6_maps_ipv4(stored->sip6, header_key->sip) ||
      !ipv6_maps_ipv4(stored->dip6, header_key->dip)) {
    return false;
  }
  return BPF_CORE_READ((struct sock*)sk_addr, __sk_common.skc_family) == AF_INET6;
}

// Counts one outgoing packet: UDP under its header key, TCP under the key its
// socket's last send call stored in tcpsock when that key is the socket's,
// else under its header key. The stored key is used where it lies; a send
// call on another CPU replaces it whole, so either version is a complete key
// of this socket.
static __always_inline void count_send(__u8 protocol, __u64 sk_addr,
                                       const netflow_key_t* header_key, __u64 len) {
  if (protocol == IPPROTO_UDP) {
    count_bytes(COUNTER_UDP_SEND, header_key, len);
    return;
  }
  if (protocol == IPPROTO_TCP) {
    const netflow_key_t* stored = sk_addr ? bpf_map_lookup_elem(&tcpsock, &sk_addr) : 0;
    if (!stored || !stored_key_fits(stored, header_key, sk_addr)) stored = header_key;
    count_bytes(COUNTER_TCP_SEND, stored, len);
  }
}

// Stores the socket's own key in tcpsock, so that its outgoing packets count
// under it.
// Every send call of a socket brings the same key, and an update of an LRU
// map (a new element, the old one freed) costs several times a lookup, so a
// key already stored is left as it is; the lookup marks it as used all the same.
static __always_inline void remember_tcp_socket(__u64 sk_addr, const struct sock_fields* f) {
  if (sock_is_local(f)) return;

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  if (!sock_key(&key, f)) return;

  const netflow_key_t* stored = bpf_map_lookup_elem(&tcpsock, &sk_addr);
  if (stored && stored->family == key.family && same_addresses(stored, &key)) return;
  bpf_map_update_elem(&tcpsock, &sk_addr, &key, BPF_ANY);
}

// tcp_sendmsg() is the one place where a TCP send is still tied to the task
// and the socket's own addresses; remembering the key here lets ip_output()
// count an IPv6 socket talking to an IPv4 peer under its IPv6 key.
SEC("kprobe/tcp_sendmsg")
int BPF_KPROBE(kprobe_tcp_sendmsg, struct sock* sk) {
  struct sock_fields f = {};
  read_sock(sk, &f);
  remember_tcp_socket((__u64)sk, &f);
  return 0;
}

// tcp_recvmsg() marks the start of a read on this thread. Its read loop calls
// tcp_cleanup_rbuf() with the running total of the call each time it waits for
// more data (MSG_WAITALL, a raised SO_RCVLOWAT) and once more at the end, and
// a peek passes what it copied without taking it off the queue. The socket's
// copied_seq is where the reader has consumed the stream up to, so within one
// read the bytes really taken are the smaller of the running total and how
// far copied_seq moved since the read began (it does not move for a peek; it
// may move further when another thread reads the same socket meanwhile).
SEC("kprobe/tcp_recvmsg")
int BPF_KPROBE(kprobe_tcp_recvmsg, struct sock* sk) {
  struct tcp_read read = {};
  read.sk = (__u64)sk;
  read.start_seq = BPF_CORE_READ((struct tcp_sock*)sk, copied_seq);
  __u64 thread = bpf_get_current_pid_tgid();
  bpf_map_update_elem(&tcp_reads, &thread, &read, BPF_ANY);
  return 0;
}

// Ends the read, so that a later clean-up of this thread outside tcp_recvmsg()
// (splice, zero-copy receive) is counted on its own.
SEC("kretprobe/tcp_recvmsg")
int BPF_KRETPROBE(kretprobe_tcp_recvmsg) {
  __u64 thread = bpf_get_current_pid_tgid();
  bpf_map_delete_elem(&tcp_reads, &thread);
  return 0;
}

// tcp_cleanup_rbuf() runs after data has been copied to the reader, with the
// number of payload bytes the read consumed. Counting here sees each byte the
// application received once, without retransmitted, duplicate or dropped
// segments that a probe on the receive path would also see. Inside a read that
// tcp_recvmsg() began, only what the read took since its last clean-up counts.
SEC("kprobe/tcp_cleanup_rbuf")
int BPF_KPROBE(kprobe_tcp_cleanup_rbuf, struct sock* sk, int copied) {
  if (copied <= 0) return 0;

  __u64 n = (__u64)copied;
  __u64 thread = bpf_get_current_pid_tgid();
  struct tcp_read* read = bpf_map_lookup_elem(&tcp_reads, &thread);
  if (read && read->sk == (__u64)sk) {
    __u32 consumed = BPF_CORE_READ((struct tcp_sock*)sk, copied_seq) - read->start_seq;
    __u32 taken = consumed < (__u32)copied ? consumed : (__u32)copied;
    if (taken <= read->counted) return 0;
    n = taken - read->counted;
    read->counted = taken;
  }

  struct sock_fields f = {};
  read_sock(sk, &f);
  if (sock_is_local(&f)) return 0;

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  if (!sock_key(&key, &f)) return 0;

  count_bytes(COUNTER_TCP_RECV, &key, n);
  return 0;
}

// skb_consume_udp() is called once per datagram handed to the reader, with
// the length returned to it. The local test looks at the packet, because an
// unconnected socket has no peer address of its own.
SEC("kprobe/skb_consume_udp")
int BPF_KPROBE(kprobe_skb_consume_udp, struct sock* sk, struct sk_buff* skb, int len) {
  if (len <= 0) return 0;
  if (skb_lo_filter(skb) != 0) return 0;

  struct sock_fields f = {};
  read_sock(sk, &f);
  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  if (!sock_key(&key, &f)) return 0;

  count_bytes(COUNTER_UDP_RECV, &key, (__u64)len);
  return 0;
}

// Whether a device is an ipvlan (or its tap form). The kernel marks neither
// an ipvlan nor its lower device with a flag; the device's link kind names
// the driver, whether it is built in or a module loaded after this object.
static __always_inline bool is_ipvlan(const struct net_device* dev) {
  const struct rtnl_link_ops* ops = BPF_CORE_READ(dev, rtnl_link_ops);
  if (!ops) return false;
  __u64 kind = 0;
  bpf_probe_read_kernel_str(&kind, sizeof(kind), BPF_CORE_READ(ops, kind));
  const __u64 ipvlan = 0x6e616c767069;  // "ipvlan", little-endian, NUL-padded
  const __u64 ipvtap = 0x706174767069;  // "ipvtap"
  return kind == ipvlan || kind == ipvtap;
}

// An ipvlan hands what it sends to its lower device: in L2 mode it queues the
// frame there, in L3 mode it routes the packet anew, out through the lower
// device (a second ip_output and a second queueing). Nothing on the packet
// tells the lower device's copy apart from that device's own traffic: both
// share one hardware address, and the lower device gets a route of its own.
// The packet's buffer stays the same all the way, so a packet counted on an
// ipvlan is remembered by its buffer and key, and the same buffer with the
// same key on a device below (one with a receive handler: something sits on
// it) was counted already. `dev`: the device the packet is queued on, or
// routed to.
static __always_inline bool sent_through_ipvlan(const struct net_device* dev, __u64 skb,
                                                const netflow_key_t* key) {
  if (!dev) return false;
  if (is_ipvlan(dev)) {
    bpf_map_update_elem(&ipvlan_sends, &skb, key, BPF_ANY);
    return false;
  }
  if (!BPF_CORE_READ(dev, rx_handler)) return false;
  const netflow_key_t* seen = bpf_map_lookup_elem(&ipvlan_sends, &skb);
  if (!seen || seen->family != key->family || !same_addresses(seen, key)) return false;
  bpf_map_delete_elem(&ipvlan_sends, &skb);
  return true;
}

// The device a packet is routed to, none without a route.
static __always_inline const struct net_device* route_device(struct sk_buff* skb) {
  const struct dst_entry* dst =
      (const struct dst_entry*)(BPF_CORE_READ(skb, _skb_refdst) & ~SKB_DST_NOREF);
  return dst ? BPF_CORE_READ(dst, dev) : 0;
}

// ip_output() sees every locally generated IPv4 packet once, TCP and UDP alike,
// retransmissions included, with its length (IP header included) and its
// socket: what actually leaves, rather than what the application asked to send.
SEC("kprobe/ip_output")
int BPF_KPROBE(kprobe_ip_output, struct net* net, struct sock* sk, struct sk_buff* skb) {
  __u64 len = BPF_CORE_READ(skb, len);

  unsigned char* head = BPF_CORE_READ(skb, head);
  __u16 network_header = BPF_CORE_READ(skb, network_header);
  struct iphdr iph = {};
  bpf_probe_read(&iph, sizeof(iph), head + network_header);
  if (check_local_traffic(iph.saddr, iph.daddr)) return 0;

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  key.family = AF_INET;
  __builtin_memcpy(key.sip, &iph.saddr, sizeof(key.sip));
  __builtin_memcpy(key.dip, &iph.daddr, sizeof(key.dip));
  if (sent_through_ipvlan(route_device(skb), (__u64)skb, &key)) return 0;

  count_send(iph.protocol, (__u64)sk, &key, len);
  return 0;
}

// ip6_output() is ip_output()'s counterpart for IPv6: every locally generated
// IPv6 packet once, before fragmentation, with its length from the IPv6 header
// on. Packets whose first header is an extension header are not TCP or UDP at
// this level and are not counted.
SEC("kprobe/ip6_output")
int BPF_KPROBE(kprobe_ip6_output, struct net* net, struct sock* sk, struct sk_buff* skb) {
  __u64 len = BPF_CORE_READ(skb, len);

  unsigned char* head = BPF_CORE_READ(skb, head);
  __u16 network_header = BPF_CORE_READ(skb, network_header);
  struct ipv6hdr ip6h = {};
  bpf_probe_read(&ip6h, sizeof(ip6h), head + network_header);
  if (check_local_traffic_v6(ip6h.saddr.in6_u.u6_addr32, ip6h.daddr.in6_u.u6_addr32)) return 0;

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  key.family = AF_INET6;
  __builtin_memcpy(key.sip6, &ip6h.saddr, sizeof(key.sip6));
  __builtin_memcpy(key.dip6, &ip6h.daddr, sizeof(key.dip6));
  if (sent_through_ipvlan(route_device(skb), (__u64)skb, &key)) return 0;

  count_send(ip6h.nexthdr, (__u64)sk, &key, len);
  return 0;
}

// ---- The tracepoint set ----
//
// Each program comes twice: as tp_btf (typed arguments, no extra copy) and as
// raw_tp for kernels that refuse tp_btf. The daemon loads one of the two and
// turns the other off before loading. The tp_btf form loads the kernel's
// fields straight from its arguments, the raw_tp form reads them through
// CO-RE reads; one body then serves both.

// UDP receives at the socket: the datagram is gone by the time the read
// returns, so the local test looks at the socket's own addresses. A socket
// without a peer (unconnected) is counted under its wildcard key, since its
// senders cannot be seen here; only the local address is tested then.
static __always_inline bool udp_sock_is_local(const struct sock_fields* f) {
  if (f->family == AF_INET) {
    if (f->daddr[0] == 0) return f->saddr[0] == LOOP_ADDR;
    return check_local_traffic(f->saddr[0], f->daddr[0]);
  }
  if (f->family == AF_INET6) {
    const __u32* d6 = f->daddr;
    if ((d6[0] | d6[1] | d6[2] | d6[3]) == 0) {
      return ipv6_is_loopback(f->saddr) || ipv6_is_mapped_loopback(f->saddr);
    }
    return check_local_traffic_v6(f->saddr, f->daddr);
  }
  return true;
}

// What a read returned to the reader counts once per read, whatever number of
// pieces it waited for (MSG_WAITALL), never for a peek (the bytes count when
// they are read) or for the error queue (no payload of the flow), and only for
// TCP and UDP: the receive map it counts in, or -1. Decided before the
// socket's addresses are read, since most reads of a host are of other
// sockets (local, netlink).
static __always_inline int recv_counter(int ret, int flags, __u16 protocol) {
  if (ret <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE))) return -1;
  if (protocol == IPPROTO_TCP) return COUNTER_TCP_RECV;
  if (protocol == IPPROTO_UDP) return COUNTER_UDP_RECV;
  return -1;
}

static __always_inline void count_sock_recv(enum counter_map map, const struct sock_fields* f,
                                            int ret) {
  if (map == COUNTER_TCP_RECV ? sock_is_local(f) : udp_sock_is_local(f)) return;

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  if (!sock_key(&key, f)) return;
  count_bytes(map, &key, (__u64)ret);
}

// Every packet IP output queues to a device, IPv4 and IPv6: its length from
// the network header on (the link-layer header that is already in front of it
// is not part of the IP packet, so the amount matches ip_output's), under the
// sending socket's tcpsock key for TCP when there is one, else under the
// header's addresses.
//
// The caller reads the packet's fields: a tp_btf program loads them directly
// from its typed argument, a raw_tp one through CO-RE reads; on the busiest
// hook the difference is most of the program's cost.
struct queued_packet {
  __u64 skb;  // the buffer's address
  unsigned char* head;
  unsigned char* data;
  __u64 sk;
  __u64 dev;
  __u64 refdst;          // _skb_refdst: the packet's route, if it still holds one
  __u64 dev_priv_flags;  // the device's
  __u32 dev_flags;       // the device's
  __u32 vlan_all;        // an offloaded VLAN tag, when non-zero
  __u32 len;
  __u16 network_header;
  __u16 protocol;
  __u16 sk_family;  // of the packet's socket, 0 without one
};

// A macvlan hands its frames down to its lower device with the macvlan's own
// source address, while the lower device's own frames carry the lower
// device's: at a macvlan's lower device, a frame from another address came
// from above.
static __always_inline bool sent_from_own_address(const struct queued_packet* skb) {
  const struct net_device* dev = (const struct net_device*)skb->dev;
  __u64 own = 0, source = 0;
  bpf_probe_read_kernel(&own, ETH_ALEN, BPF_CORE_READ(dev, dev_addr));
  bpf_probe_read_kernel(&source, ETH_ALEN, skb->data + ETH_ALEN);
  return own == source;
}

// The macvlan driver's port, which its lower device keeps in
// rx_handler_data. Declared here rather than taken from vmlinux.h, which
// lacks it where the driver is a module.
struct macvlan_port___corvane {
  __u32 flags;
} __attribute__((preserve_access_index));

// A macvlan in passthru mode takes its lower device's address, and every
// frame the device receives: the device has no traffic of its own then, so
// whatever is queued on it came from the macvlan. Where the driver is a
// module that was not loaded when this object was, the port's type is not
// known and passthru macvlans are not told apart.
static __always_inline bool below_passthru_macvlan(const struct queued_packet* skb) {
  if (!bpf_core_type_exists(struct macvlan_port___corvane) ||
      !bpf_core_field_exists(struct macvlan_port___corvane, flags)) {
    return false;
  }
  const struct net_device* dev = (const struct net_device*)skb->dev;
  const struct macvlan_port___corvane* port = BPF_CORE_READ(dev, rx_handler_data);
  return port && (BPF_CORE_READ(port, flags) & MACVLAN_F_PASSTHRU);
}

// A packet is queued once per device it passes: on a bridge and again on the
// port it leaves by, on a VLAN device, a bond or a macvlan and again on the
// device below. It counts on the first of them, the one IP output routed it
// to, as it counts once at ip_output. Most devices let go of the route just
// before the tracepoint, so the devices below are told apart by what they
// are: a bridge's or Open vSwitch's port, a bond's or team's slave, the device
// below a VLAN (the packet carries the VLAN's tag) or below a macvlan (the
// frame carries the macvlan's address). A device that keeps the route and is
// not the route's own device was handed the packet from above too.
static __always_inline bool queued_below_route(const struct queued_packet* skb) {
  if (skb->vlan_all != 0 || (skb->dev_flags & IFF_SLAVE)) return true;
  __u64 ports = bpf_core_enum_value(enum netdev_priv_flags, IFF_BRIDGE_PORT);
  if (bpf_core_enum_value_exists(enum netdev_priv_flags, IFF_TEAM_PORT)) {
    ports |= bpf_core_enum_value(enum netdev_priv_flags, IFF_TEAM_PORT);
  }
  if (bpf_core_enum_value_exists(enum netdev_priv_flags, IFF_OVS_DATAPATH)) {
    ports |= bpf_core_enum_value(enum netdev_priv_flags, IFF_OVS_DATAPATH);
  }
  if (skb->dev_priv_flags & ports) return true;
  if (bpf_core_enum_value_exists(enum netdev_priv_flags, IFF_MACVLAN_PORT) &&
      (skb->dev_priv_flags & bpf_core_enum_value(enum netdev_priv_flags, IFF_MACVLAN_PORT)) &&
      (!sent_from_own_address(skb) || below_passthru_macvlan(skb))) {
    return true;
  }
  const struct dst_entry* dst = (const struct dst_entry*)(skb->refdst & ~SKB_DST_NOREF);
  return dst && (__u64)BPF_CORE_READ(dst, dev) != skb->dev;
}

static __always_inline void count_dev_queue(const struct queued_packet* skb) {
  if (skb->protocol != bpf_htons(ETH_P_IP) && skb->protocol != bpf_htons(ETH_P_IPV6)) return;
  // A packet socket's frame never passed IP output, whatever it carries.
  if (skb->sk_family == AF_PACKET) return;
  if (queued_below_route(skb)) return;

  const unsigned char* head = skb->head;
  const unsigned char* data = skb->data;
  __u16 network_header = skb->network_header;
  __u32 skb_len = skb->len;
  __u16 protocol = skb->protocol;

  const unsigned char* ip = head + network_header;
  if (ip < data || ip - data > skb_len) return;
  __u64 len = skb_len - (__u32)(ip - data);

  netflow_key_t key;
  __builtin_memset(&key, 0, sizeof(key));
  __u8 l4;
  if (protocol == bpf_htons(ETH_P_IP)) {
    struct iphdr iph = {};
    bpf_probe_read_kernel(&iph, sizeof(iph), ip);
    if (check_local_traffic(iph.saddr, iph.daddr)) return;
    key.family = AF_INET;
    __builtin_memcpy(key.sip, &iph.saddr, sizeof(key.sip));
    __builtin_memcpy(key.dip, &iph.daddr, sizeof(key.dip));
    l4 = iph.protocol;
  } else if (protocol == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr ip6h = {};
    bpf_probe_read_kernel(&ip6h, sizeof(ip6h), ip);
    if (check_local_traffic_v6(ip6h.saddr.in6_u.u6_addr32, ip6h.daddr.in6_u.u6_addr32)) return;
    key.family = AF_INET6;
    __builtin_memcpy(key.sip6, &ip6h.saddr, sizeof(key.sip6));
    __builtin_memcpy(key.dip6, &ip6h.daddr, sizeof(key.dip6));
    l4 = ip6h.nexthdr;
  } else {
    return;
  }

  if (sent_through_ipvlan((const struct net_device*)skb->dev, skb->skb, &key)) return;

  count_send(l4, skb->sk, &key, len);
}

// tcp_sendmsg_locked runs for every send call that carries data, with the
// socket locked: the tracepoint twin of the tcp_sendmsg kprobe.
SEC("tp_btf/tcp_sendmsg_locked")
int BPF_PROG(tp_btf_tcp_sendmsg_locked, const struct sock* sk) {
  struct sock_fields f = {};
  load_sock(sk, &f);
  remember_tcp_socket((__u64)sk, &f);
  return 0;
}

SEC("raw_tp/tcp_sendmsg_locked")
int BPF_PROG(raw_tp_tcp_sendmsg_locked, struct sock* sk) {
  struct sock_fields f = {};
  read_sock(sk, &f);
  remember_tcp_socket((__u64)sk, &f);
  return 0;
}

// net_dev_queue sees every packet the host transmits, whatever its IP
// version, just before the queueing discipline; ip_output() sees only IPv4.
SEC("tp_btf/net_dev_queue")
int BPF_PROG(tp_btf_net_dev_queue, struct sk_buff* skb) {
  struct sock* sk = skb->sk;
  struct net_device* dev = skb->dev;
  struct queued_packet packet = {
      .skb = (__u64)skb,
      .head = skb->head,
      .data = skb->data,
      .sk = (__u64)sk,
      .dev = (__u64)dev,
      .refdst = skb->_skb_refdst,
      .dev_priv_flags = BPF_CORE_READ_BITFIELD(dev, priv_flags),
      .dev_flags = dev->flags,
      .vlan_all = skb->vlan_all,
      .len = skb->len,
      .network_header = skb->network_header,
      .protocol = skb->protocol,
      .sk_family = sk ? sk->__sk_common.skc_family : 0,
  };
  count_dev_queue(&packet);
  return 0;
}

SEC("raw_tp/net_dev_queue")
int BPF_PROG(raw_tp_net_dev_queue, struct sk_buff* skb) {
  struct sock* sk = BPF_CORE_READ(skb, sk);
  struct net_device* dev = BPF_CORE_READ(skb, dev);
  struct queued_packet packet = {
      .skb = (__u64)skb,
      .head = BPF_CORE_READ(skb, head),
      .data = BPF_CORE_READ(skb, data),
      .sk = (__u64)sk,
      .dev = (__u64)dev,
      .refdst = BPF_CORE_READ(skb, _skb_refdst),
      .dev_priv_flags = BPF_CORE_READ_BITFIELD_PROBED(dev, priv_flags),
      .dev_flags = BPF_CORE_READ(dev, flags),
      .vlan_all = BPF_CORE_READ(skb, vlan_all),
      .len = BPF_CORE_READ(skb, len),
      .network_header = BPF_CORE_READ(skb, network_header),
      .protocol = BPF_CORE_READ(skb, protocol),
      .sk_family = sk ? BPF_CORE_READ(sk, __sk_common.skc_family) : 0,
  };
  count_dev_queue(&packet);
  return 0;
}

// sock_recv_length fires when a receive call returns, with what it returned
// and the caller's flags: one event per read, for TCP and UDP alike.
SEC("tp_btf/sock_recv_length")
int BPF_PROG(tp_btf_sock_recv_length, struct sock* sk, int ret, int flags) {
  const int map = recv_counter(ret, flags, sk->sk_protocol);
  if (map < 0) return 0;
  struct sock_fields f = {};
  load_sock(sk, &f);
  count_sock_recv(map, &f, ret);
  return 0;
}

SEC("raw_tp/sock_recv_length")
int BPF_PROG(raw_tp_sock_recv_length, struct sock* sk, int ret, int flags) {
  const int map = recv_counter(ret, flags, BPF_CORE_READ(sk, sk_protocol));
  if (map < 0) return 0;
  struct sock_fields f = {};
  read_sock(sk, &f);
  count_sock_recv(map, &f, ret);
  return 0;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
