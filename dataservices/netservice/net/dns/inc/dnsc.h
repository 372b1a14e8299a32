/* The stack's DNS client: per interface slot (0 to 3, the data links) a
 * list of query records that double as the cache of their answers, and a
 * table of up to four servers written by the DNS-client API. Queries go out
 * over the stack's UDP to port 53, one server per try; UDP input hands every
 * datagram from port 53 to dnsc_input first. All state under net lock 7. */
#ifndef NET_DNSC_H
#define NET_DNSC_H

#include <stdint.h>

#include "net_os.h"
#include "net_pkt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DNSC_SLOTS 4u
#define DNSC_MAX_SERVERS 4u
#define DNSC_MAX_ANSWERS 5u
#define DNSC_NAME_MAX 256u
#define DNSC_PORT 53u
#define DNSC_STATUS_PENDING 255u

#define DNSC_T_A 1u
#define DNSC_T_CNAME 5u
#define DNSC_T_PTR 12u
#define DNSC_T_TXT 16u
#define DNSC_T_AAAA 28u

/* Results of dnsc_start_query and dnsc_input. */
#define DNSC_E_NAME (-10)
#define DNSC_E_FULL (-22)
#define DNSC_E_PENDING (-24)
#define DNSC_E_NOT_STARTED (-27)
#define DNSC_E_SHORT (-32)
#define DNSC_E_NO_MEMORY (-20)

/* Record errors. */
#define DNSC_ERR_NOT_RESPONSE 2u
#define DNSC_ERR_OPCODE 3u
#define DNSC_ERR_NO_ANSWER 4u
#define DNSC_ERR_RCODE 5u
#define DNSC_ERR_CLASS 6u
#define DNSC_ERR_A_LENGTH 7u

/* A server: family 2 IPv4, 3 IPv6, anything else an empty entry. */
typedef struct dnsc_server {
  uint16_t family;
  uint16_t pad;
  uint32_t v4;     /* network order */
  uint8_t v6[16];
  uint32_t scope_id;
  uint32_t reserved[2];
} dnsc_server;

/* A host entry in the stack's form. */
typedef struct dnsc_hostent {
  char *h_name;
  char **h_aliases;
  int16_t h_addrtype; /* 2 or 3 */
  int16_t h_length;   /* 4 or 16 */
  char **h_addr_list; /* null-terminated */
} dnsc_hostent;

/* One TXT string of an answer (a heap copy). */
typedef struct dnsc_txt {
  struct dnsc_txt *next;
  uint32_t length;
  char text[1];
} dnsc_txt;

typedef struct dnsc_query {
  struct dnsc_query *next;
  uint32_t sent_at; /* cticks of the last send */
  uint32_t expires; /* cticks when the cached answer dies; 0 none yet */
  uint16_t tries;
  uint16_t src_port;
  uint16_t id;
  uint16_t replies;
  uint32_t a_count;
  uint32_t a[DNSC_MAX_ANSWERS]; /* network order */
  uint32_t error;
  uint32_t status; /* 255 pending, else the reply's response code */
  char name[DNSC_NAME_MAX];
  char *cname; /* the canonical name when an alias was answered */
  char text[DNSC_NAME_MAX]; /* PTR answer */
  dnsc_txt *txt;
  uint32_t aaaa_count;
  uint8_t aaaa[DNSC_MAX_ANSWERS][16];
  uint8_t qtype;
  uint8_t slot;
  uint8_t busy;   /* a sender is sending or waiting for it */
  uint8_t orphan; /* the client was stopped under a busy sender */
  char cname_buf[DNSC_NAME_MAX];
  net_event *wake; /* its sender's reply event */
  dnsc_hostent host;
  char *host_aliases[2];
  char *host_addrs[DNSC_MAX_ANSWERS + 1];
} dnsc_query;

typedef struct dnsc_state {
  dnsc_query *lists[DNSC_SLOTS];
  dnsc_server *servers[DNSC_SLOTS]; /* DNSC_MAX_SERVERS entries each */
  uint32_t server_count[DNSC_SLOTS];
  uint32_t pending;
  uint32_t reply_timeout_ms;
} dnsc_state;

/* The client's state, null while the client is not started. */
extern dnsc_state *dnscstatep;
extern const uint8_t dnsc_max_servers;

int dnsc_init(void);
void dnsc_deinit(void);
/* Caller holds lock 7; *record is valid while it does. */
int dnsc_start_query(const char *name, uint8_t qtype, const void *address, uint16_t family, uint32_t ttl,
                     dnsc_query **record, uint32_t slot);
int dnsc_find(const char *name, dnsc_query **record, int qtype, uint32_t slot);
/* Copies the record for the caller; the copy's pointers point into the copy
 * (or are null), never into the client's record. */
int dnsc_query_copy(const char *name, dnsc_query *copy, uint8_t qtype, uint32_t slot);
dnsc_query *dnsc_lookup(const char *name, uint8_t qtype);
dnsc_hostent *dnsc_gethostbyname(const char *name);
dnsc_hostent *dnsc_gethostbyname2(const char *name, int family);
/* The packet's data starts at the UDP payload; 0 when it answered a
 * pending query, 2 when it is not the client's (UDP gives it to the
 * sockets), -20 without memory to read it. The packet stays the caller's. */
int dnsc_input(net_pkt *packet, uint16_t local_port);
void dnsc_tick(void);
/* 1 while any slot holds a record ("dnstick" runs while it does). */
int dnsc_busy(void);
int dnsc_hostname_valid(const char *name);
uint32_t dnsc_encode_name(uint8_t *buffer, const char *name);

/* A reply message against its pending record, whose id, port and question
 * have matched (dnsc_reply_matches): fills the record's answers, status and
 * error. Every length is checked against len. */
void dnsc_parse_reply(const uint8_t *msg, uint32_t len, dnsc_query *record, uint32_t now);
/* 1 when the message's id is the record's and its one question asks for the
 * record's name and type in class IN. */
int dnsc_reply_matches(const uint8_t *msg, uint32_t len, const dnsc_query *record);
/* Points the record's host-entry view (and canonical name) at its own
 * fields: after its answers change and in a copy. */
void dnsc_host_view(dnsc_query *record);
/* Frees what a record holds beside itself (TXT strings, its event). */
void dnsc_query_release(dnsc_query *record);

/* Forgets the state of an earlier boot (tests boot a fresh board). */
void dnsc_reset(void);

#ifdef __cplusplus
}
#endif

#endif
