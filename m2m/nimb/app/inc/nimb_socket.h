/* The nimb socket API for firmware callers (the FTP and NTP clients, the
 * update downloads, the AT socket commands, the LwM2M agent): BSD-style
 * calls over the platform's sockets with nimb's own address families (2,
 * 10), socket options (level 0xFFFF) and error numbers, the caller's last
 * error kept per task, and sockets tied to PDP contexts: bound to a cid's
 * address, names resolved through a cid's DNS servers. Descriptors are the
 * platform's (-1 invalid). Loaded applications reach the same calls through
 * family 5 of the request dispatcher. */
#ifndef NIMB_SOCKET_H
#define NIMB_SOCKET_H

#include <stdint.h>

#include "zubo_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_SOCKET_FAMILY_INET 2
#define NIMB_SOCKET_FAMILY_INET6 10
#define NIMB_SOCKET_LEVEL 0xFFFF
#define NIMB_SO_RCVTIMEO 0x1006u
#define NIMB_SO_ERROR 0x1007u

/* Name-resolution error words. */
#define NIMB_SOCKET_EAI_BADARG 17
#define NIMB_SOCKET_EAI_NOIFACE 4
#define NIMB_SOCKET_EAI_NOTFOUND 210
#define NIMB_SOCKET_EAI_BUFFER 214

/* A socket address with a length byte: 16 bytes for family 2, 28 for 10. */
typedef struct {
  uint8_t length; /* written as 0 */
  uint8_t family;
  uint16_t port; /* network order */
  union {
    struct {
      uint32_t address; /* network order */
      uint8_t zero[8];
    } v4;
    struct {
      uint32_t flow;
      uint8_t address[16];
      uint32_t scope;
    } v6;
  } u;
} nimb_sockaddr;

/* The platform's form: the same with a u16 family (2 or 3) first. */
typedef struct {
  uint16_t family;
  uint16_t port;
  uint8_t rest[24];
} zubo_sockaddr;

typedef struct {
  uint32_t seconds;
  uint32_t microseconds;
} nimb_socket_timeval;

/* What name resolution fills; the pointers lead into the caller's buffer. */
typedef struct {
  char *h_name;
  char **h_aliases;
  int32_t h_addrtype; /* 2 or 10 */
  int32_t h_length;   /* 4 or 16 */
  char **h_addr_list;
} nimb_hostent;

int32_t nimb_socket_bsd_socket(int32_t family, int32_t type, int32_t protocol);
int32_t nimb_socket_bsd_bind(int32_t s, const nimb_sockaddr *address, uint32_t length);
int32_t nimb_socket_bsd_connect(int32_t s, const nimb_sockaddr *address, uint32_t length);
int32_t nimb_socket_bsd_listen(int32_t s, int32_t backlog);
int32_t nimb_socket_bsd_accept(int32_t s, nimb_sockaddr *address, uint32_t *length);
int32_t nimb_socket_bsd_close(int32_t s);
int32_t nimb_socket_bsd_get_peer_name(int32_t s, nimb_sockaddr *address, uint32_t *length);
int32_t nimb_socket_bsd_get_sock_name(int32_t s, nimb_sockaddr *address, uint32_t *length);
int32_t nimb_socket_bsd_recv(int32_t s, void *buffer, int32_t length, int32_t flags);
int32_t nimb_socket_bsd_recvfrom(int32_t s, void *buffer, int32_t length, int32_t flags, nimb_sockaddr *from,
                                 uint32_t *from_length);
int32_t nimb_socket_bsd_send(int32_t s, const void *buffer, int32_t length, int32_t flags);
int32_t nimb_socket_bsd_sendto(int32_t s, const void *buffer, int32_t length, int32_t flags, const nimb_sockaddr *to,
                               uint32_t to_length);
/* -1 for a level other than 0xFFFF or an option the platform does not offer. */
int32_t nimb_socket_bsd_get_sock_opt(int32_t s, int32_t level, uint32_t option, void *value, uint32_t *length);
int32_t nimb_socket_bsd_set_sock_opt(int32_t s, int32_t level, uint32_t option, const void *value, uint32_t length);
/* Request 1 (non-blocking mode from the word at argument) only. */
int32_t nimb_socket_bsd_ioctl(int32_t s, uint32_t request, const uint32_t *argument);
/* A null time-out waits without limit. */
int32_t nimb_socket_bsd_select(int32_t count, zubo_fd_set_t *read, zubo_fd_set_t *write, zubo_fd_set_t *error,
                               const nimb_socket_timeval *timeout);
int32_t nimb_socket_errno(void);
int32_t nimb_socket_bsd_inet_ntop(int32_t family, const void *address, char *text, uint32_t size);
/* 1 parsed, 0 not an address of the family. */
int32_t nimb_socket_bsd_inet_pton(int32_t family, const char *text, void *address);
/* 0 with *result = host and *error = 0; -1 with *error one of the
 * NIMB_SOCKET_EAI_ words. */
int32_t nimb_socket_bsd_get_host_by_name_2_r_cid(const char *name, int32_t family, nimb_hostent *host, char *buffer,
                                                 uint32_t buffer_length, nimb_hostent **result, int32_t *error,
                                                 uint8_t cid);
/* Binds the socket to the cid's address (IPv6: keeping its port). */
int32_t nimb_socket_set_cid(int32_t s, uint8_t cid);

/* Firmware only: the cid's DNS servers onto / off its interface (1, 0). */
int32_t nimb_socket_cid_dns_add(uint8_t cid);
int32_t nimb_socket_cid_dns_clean(uint8_t cid);
int32_t _nimb_kx_dns_add(uint8_t cid, const char *iface);
int32_t _nimb_kx_dns_remove(const char *iface);

/* The translations: the platform option (0: not offered) and nimb's error. */
uint32_t nimb_socket_map_sockopt(int32_t level, uint32_t option);
int32_t nimb_socket_map_errno(int32_t platform);
/* After a call on descriptor d: its platform error, translated, becomes the
 * calling task's last error (nothing for d == -1). */
void nimb_socket_store_errno(int32_t d);
void nimb_socket_set_errno(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
