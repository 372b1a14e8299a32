/* What the router offers its transports (one per link to another node):
 * registration, the link's events and received packets, the packet and
 * queue operations, the wire header codec and the worker facility. */
#ifndef IPC_ROUTER_XPORT_H
#define IPC_ROUTER_XPORT_H

#include <stdint.h>

#include "ipc_router.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define IPC_ROUTER_MSG_DATA 1u
#define IPC_ROUTER_MSG_HELLO 2u
#define IPC_ROUTER_MSG_BYE 3u
#define IPC_ROUTER_MSG_NEW_SERVER 4u
#define IPC_ROUTER_MSG_REMOVE_SERVER 5u
#define IPC_ROUTER_MSG_REMOVE_CLIENT 6u
#define IPC_ROUTER_MSG_RESUME_TX 7u
#define IPC_ROUTER_MSG_DATA_TO_NAME 8u

#define IPC_ROUTER_CTRL_MSG_SIZE 20u
#define IPC_ROUTER_HELLO_MAGIC 0xE110u
#define IPC_ROUTER_CAP_V3 0x8u
#define IPC_ROUTER_HELLO_CAPS 0xAu
#define IPC_ROUTER_V1_HEADER_SIZE 32u
#define IPC_ROUTER_V3_HEADER_SIZE 16u
/* A version-3 node or port field at or above this widens on receipt to
 * 0xFFFFxxxx (the control port, the all-nodes mark): no port may own one. */
#define IPC_ROUTER_V3_SHORT_RESERVED 0xFFF0u
#define IPC_ROUTER_HEADROOM 32u
#define IPC_ROUTER_PACKET_GUARD 0xDEADBEEFu

/* The decoded form of every wire version. For type 8 the destination
 * fields carry the name (service, instance). */
typedef struct {
  uint32_t version;
  uint32_t type;
  uint32_t src_node_id;
  uint32_t src_port_id;
  uint32_t confirm_rx;
  uint32_t size;
  uint32_t dst_node_id;
  uint32_t dst_port_id;
} ipc_router_header;

/* Word 0 the type; the other four as the type gives them. */
typedef struct {
  uint32_t type;
  uint32_t w[4];
} ipc_router_ctrl_msg;

/* One buffer of a packet's chain; a packet is its first buffer. */
typedef struct ipc_router_packet {
  struct ipc_router_packet *next;
  uint32_t used;
  uint8_t *data;
  uint8_t *start;
  uint32_t capacity;
  void (*release)(void *data, void *cookie); /* for a wrapped buffer */
  void *cookie;
  struct ipc_router_packet *queue_link;
  uint32_t guard;
} ipc_router_packet;

typedef struct {
  void *mutex; /* the router's OS mutex */
  uint32_t count;
  ipc_router_packet *head;
  ipc_router_packet *tail;
} ipc_router_packet_queue;

struct ipc_router_xport;
typedef struct {
  /* 0 on success; out handle is the transport's own. */
  int (*open)(void *config, struct ipc_router_xport *xport, void **handle);
  int (*close)(void *handle);
  /* 0 when the transport took the packet. */
  int (*send)(void *handle, ipc_router_packet *packet);
} ipc_router_xport_ops;

struct ipc_router_worker;
typedef struct ipc_router_xport {
  struct ipc_router_xport *next;
  char name[16];
  int32_t ref_count;
  uint32_t remote_node_id; /* 0xFFFFFFFF until the peer's hello */
  uint32_t remote_port_id; /* 0xFFFFFFFE until the peer's hello */
  const ipc_router_xport_ops *ops;
  uint32_t version; /* of the headers sent */
  uint32_t link_bit;
  uint32_t link_level;
  uint64_t link_tag;
  void *handle;
  uint8_t link_up;
  uint8_t hello_sent;
  struct ipc_router_worker *worker;
} ipc_router_xport;

/* Options word of registration: bits 0-7 link bit (0 gives 1), 8-9 link
 * level (0 gives 2), 12-15 header version (0 gives 1; only 1 to 3). */
int ipc_router_core_init(uint32_t local_node_id);
ipc_router_xport *ipc_router_xport_register(const ipc_router_xport_ops *ops, void *config, uint32_t options,
                                            const char *name);
void ipc_router_xport_unregister(ipc_router_xport *xport);
void ipc_router_xport_opened(ipc_router_xport *xport);
void ipc_router_xport_closed(ipc_router_xport *xport);
/* Takes the packet, whatever becomes of it. */
void ipc_router_xport_rx(ipc_router_packet *packet, ipc_router_xport *xport);
/* Sends one message on a link: header in front, then the transport. */
int ipc_router_xport_send(ipc_router_xport *xport, ipc_router_header *header, ipc_router_packet *packet);

/* Packets. A router-built packet keeps IPC_ROUTER_HEADROOM bytes free in
 * front for its header. */
ipc_router_packet *ipc_router_packet_new(uint32_t headroom, uint32_t size);
void ipc_router_packet_free(ipc_router_packet *packet);
ipc_router_packet *ipc_router_packet_attach(void *data, uint32_t length, void (*release)(void *data, void *cookie),
                                            void *cookie);
int ipc_router_packet_push(ipc_router_packet **packet, const void *data, uint32_t length);
int ipc_router_packet_append(ipc_router_packet **packet, const void *data, uint32_t length);
uint32_t ipc_router_packet_length(const ipc_router_packet *packet);
/* The first n bytes when the first buffer holds them, else null. */
const uint8_t *ipc_router_packet_peek(const ipc_router_packet *packet, uint32_t n);
void ipc_router_packet_trim(ipc_router_packet *packet, uint32_t length);
/* Copies and consumes up to length bytes; returns how many. */
uint32_t ipc_router_packet_pull(ipc_router_packet **packet, void *dst, uint32_t length);
ipc_router_packet *ipc_router_packet_dup(const ipc_router_packet *packet);
/* Frees with a wrong guard word counted here. */
uint32_t ipc_router_packet_corruptions(void);

void ipc_router_packet_queue_init(ipc_router_packet_queue *queue);
void ipc_router_packet_queue_put(ipc_router_packet_queue *queue, ipc_router_packet *packet);
ipc_router_packet *ipc_router_packet_queue_get(ipc_router_packet_queue *queue);
void ipc_router_packet_queue_flush(ipc_router_packet_queue *queue);
void ipc_router_packet_queue_deinit(ipc_router_packet_queue *queue);

/* The wire header: parse from flat bytes (0, or -1 for bytes that are no
 * header), encode in front of a packet by the header's version, and the
 * total length of a packet from its first bytes (0 when they are no
 * header or too few to tell). */
int ipc_router_header_parse(const uint8_t *bytes, uint32_t length, ipc_router_header *header,
                            uint32_t *header_length);
int ipc_router_header_encode(const ipc_router_header *header, ipc_router_packet **packet);
int ipc_router_header_decode(ipc_router_packet **packet, ipc_router_header *header);
uint32_t ipc_router_header_total_length(const uint8_t *bytes, uint32_t length);
void ipc_router_ctrl_msg_parse(const uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE], ipc_router_ctrl_msg *msg);
void ipc_router_ctrl_msg_format(const ipc_router_ctrl_msg *msg, uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE]);
/* The ones'-complement sum over a hello's ten 16-bit words, inverted. */
uint16_t ipc_router_hello_checksum(const uint8_t bytes[IPC_ROUTER_CTRL_MSG_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
