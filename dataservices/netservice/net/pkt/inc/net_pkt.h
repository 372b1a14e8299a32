/* Packet buffers of the IP stack: at most three fixed pools of buffers with
 * a header each, buffer chains, counted queues, the TCP layer's segment
 * descriptors and the Internet checksum. Pools take lock 2 themselves
 * except where said; the chain routines take none (a packet has one holder). */
#ifndef NET_PKT_H
#define NET_PKT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct net_iface;

#define NET_PKT_F_MCAST 0x0002u
#define NET_PKT_F_ALLOC 0x0010u
#define NET_PKT_F_WINDOW 0x0040u
#define NET_PKT_F_RECORD_END 0x0200u
#define NET_PKT_F_TCP_REF 0x0400u
#define NET_PKT_F_OWNS_OPTS 0x0800u

#define NET_LINK_IPV4 0x0008u /* 0x0800 in network order */
#define NET_LINK_ARP 0x0608u  /* 0x0806 */
#define NET_LINK_IPV6 0xDD86u /* 0x86DD */

typedef struct net_pkt {
  struct net_pkt *qlink;
  struct net_pkt *prev;
  struct net_pkt *next;
  uint8_t *buf_start;
  uint32_t buf_len;
  uint8_t *data;
  uint32_t pkt_len;  /* over the chain, on the first buffer */
  uint32_t data_len; /* in this buffer */
  uint32_t ticks;
  struct net_iface *iface;
  uint32_t fhost;     /* next hop or foreign host, network order */
  uint16_t link_type; /* network order */
  uint16_t use_count;
  uint16_t flags;
  uint32_t proto[4]; /* multicast options, IPv6 header, IPv6 options, IPv6 MTU */
  void *opts;        /* byte 0 type of service, byte 1 time to live */
  uint32_t proto5;
  uint32_t id; /* pool index * 100 + buffer index */
} net_pkt;

typedef struct net_queue {
  void *head;
  void *tail;
  int32_t len;
  int32_t max;
  int32_t min;
} net_queue;

void net_queue_put(net_queue *q, void *record);
void *net_queue_get(net_queue *q);
void *net_queue_del(net_queue *q, void *record);

/* Pools. */
#define NET_PKT_POOLS 3u
#define NET_PKT_MIN_SIZE 128
#define NET_PKT_MAX_SIZE 5120
#define NET_PKT_MAX_COUNT 60

typedef struct mbuf {
  struct mbuf *qlink;
  net_pkt *pkt;
  uint32_t m_len;
  uint8_t *m_data;
  uint8_t *m_base;
  uint32_t m_size;
  struct mbuf *m_next;
  struct mbuf *m_act;
  uint32_t m_type;
  uint32_t owner;
} mbuf;

typedef struct {
  int32_t size;
  int32_t count;
  net_pkt *headers;
  uint32_t headers_bytes;
  uint8_t *area;
  net_queue freeq;
  uint8_t retiring;
  net_pkt *held;
  int32_t pktXcount;
  int32_t delCount;
  int32_t mbuf_count;
  mbuf *mbufs;
  uint32_t mbufs_bytes;
  mbuf *mheld;
  int32_t mbufXcount;
  char name[6];
} net_pkt_pool;

typedef struct {
  uint32_t pools;
  int32_t free_bytes;
  uint32_t mbufs;
  int32_t free_bufs;
  int32_t large_bytes;
} net_pkt_totals;

typedef struct {
  uint32_t bad_length;
  uint32_t guard_band;
  uint32_t multiple_frees;
  uint32_t bad_location;
} net_pkt_errors;

extern net_pkt_pool net_pkt_pools[NET_PKT_POOLS];
extern net_pkt_totals net_pkt_total;
extern net_pkt_errors net_pkt_err;
extern net_queue mfreeq;
extern net_queue mbufq;

int net_pkt_pool_add(int32_t size, int32_t count); /* lock 2 held by the caller */
net_pkt *net_pkt_alloc(uint32_t length, int single);
void net_pkt_free(net_pkt *packet);
int net_pkt_pool_hold(int32_t size, int32_t count, int retire);
int net_pkt_pool_release(int32_t size, int32_t count);
int32_t net_pkt_pool_free_bytes(int index);
int32_t net_pkt_free_count(void);
int32_t net_pkt_capacity(void);
int32_t net_pkt_largest_free(void);
int32_t net_pkt_smallest_free(void);
char *net_pkt_pool_name(const net_pkt *packet, char out[4]);
void net_pkt_print_errors(void);
/* Forgets every pool, buffer and descriptor (a fresh start of the stack). */
void net_pkt_reset(void);
/* Sockets waiting for buffers: called when the free count reaches 4 (waits
 * for the socket core). */
extern void (*net_pkt_buffers_back)(void);

/* Segment descriptors. */
mbuf *m_getnbuf(uint32_t type, uint32_t length);
mbuf *m_free(mbuf *m);
void m_free_chain(mbuf *m);
mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t length);
void m_trim(mbuf *m, int32_t n);
mbuf *dtom(const void *pointer);
mbuf *mbuf_prepend(mbuf *m, uint32_t n);

/* Chain data. */
int32_t net_pkt_write(net_pkt *p, int32_t offset, const void *src, int32_t n);
int32_t net_pkt_read(const net_pkt *p, int32_t offset, void *dst, int32_t n);
int net_pkt_write_raw(net_pkt *p, int32_t offset, const void *src, int32_t n, int extend);
int net_pkt_write_at(net_pkt *p, int32_t offset, const void *src, int32_t n, int extend);
int net_pkt_copy_range(net_pkt *target, int32_t target_offset, const net_pkt *source, int32_t source_offset,
                       int32_t n);
int net_pkt_append_chain(const net_pkt *source, net_pkt *target, int32_t n);
int net_pkt_fill(net_pkt *p, int32_t offset, uint8_t byte, int32_t n);
net_pkt *net_pkt_trim_head(net_pkt *p, uint32_t n, void *out);
int net_pkt_trim_tail(net_pkt *p, uint32_t n, net_pkt *out);
int net_pkt_pullup(net_pkt **ref, uint32_t n, uint32_t mask);
int32_t net_pkt_locate(const net_pkt *p, int32_t offset, net_pkt **buffer_out);
int32_t net_pkt_find_byte(const net_pkt *p, int32_t offset, uint8_t byte);
int net_pkt_compare(const net_pkt *p, int32_t offset, const void *bytes, int32_t n);
uint32_t net_pkt_contiguous(const net_pkt *p, uint32_t n, int *ok_out);
net_pkt *net_pkt_from_bytes(const void *bytes, uint32_t n, int32_t headroom);
net_pkt *net_pkt_dequeue_bytes(void *target, net_pkt *p, uint32_t n, uint32_t *left_out);
net_pkt *net_pkt_duplicate(const net_pkt *p);
int net_pkt_in_chain(const net_pkt *p, const net_pkt *buffer);
net_pkt *net_pkt_prepend(net_pkt *p, uint32_t length);
net_pkt *net_pkt_flatten(net_pkt *p, uint32_t headroom);
net_pkt *net_pkt_headroom(net_pkt *p, uint32_t headroom);
uint32_t net_pkt_buffer_total(const net_pkt *p);
static inline uint32_t net_pkt_room_front(const net_pkt *p) { return (uint32_t)(p->data - p->buf_start); }
static inline uint32_t net_pkt_room_back(const net_pkt *p) {
  return p->buf_len - net_pkt_room_front(p) - p->data_len;
}

/* Checksums. */
uint16_t net_cksum(const void *words, uint32_t count);
uint16_t net_pkt_cksum(net_pkt *p, uint32_t offset, uint32_t start_sum);
static inline uint16_t net_swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

#ifdef __cplusplus
}
#endif

#endif
