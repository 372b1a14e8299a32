/* The descriptor-based socket API of the IP stack and its kernel-call
 * family (0x10277-0x10294), as loaded applications and the firmware's own
 * clients use it. A descriptor is a slot of the stack's table with its
 * family tag (0x4000 IPv4 and non-IP, 0x8000 IPv6) and belongs to the
 * application that opened it: another application's descriptor does not
 * resolve. Descriptor sets hold descriptors, each checked again by select.
 * Plain C: loaded applications compile against it. */
#ifndef ZUBO_SOCKET_H
#define ZUBO_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_AF_INET 2
#define ZUBO_AF_INET6 3
#define ZUBO_AF_NONIP 11
#define ZUBO_SOCK_STREAM 1
#define ZUBO_SOCK_DGRAM 2
#define ZUBO_SOCK_RAW 3
#define ZUBO_SOCK_NONIP 4

#define ZUBO_SOCK_TAG_V4 0x4000
#define ZUBO_SOCK_TAG_V6 0x8000
#define ZUBO_SOCK_MAX 12
#define ZUBO_FD_SETSIZE 16

/* Socket error numbers zubo_errno returns. */
#define ZUBO_ENOBUFS 1
#define ZUBO_ECONNFAILED 2
#define ZUBO_EWOULDBLOCK 6
#define ZUBO_ECONNREFUSED 7
#define ZUBO_ENOTCONN 9
#define ZUBO_EINVAL 11
#define ZUBO_EMSGSIZE 12
#define ZUBO_EINPROGRESS 22
#define ZUBO_ENOTSOCK 24

/* Message flags. */
#define ZUBO_MSG_OOB 0x01
#define ZUBO_MSG_PEEK 0x02
#define ZUBO_MSG_DONTWAIT 0x20

/* Socket options (level 0xFFFF or any level but 1). */
#define ZUBO_SO_REUSEADDR 4
#define ZUBO_SO_KEEPALIVE 8
#define ZUBO_SO_LINGER 128
#define ZUBO_SO_SNDBUF 4097
#define ZUBO_SO_RCVBUF 4098
#define ZUBO_SO_SNDTIMEO 4101
#define ZUBO_SO_RCVTIMEO 4102
#define ZUBO_SO_ERROR 4103
#define ZUBO_SO_TYPE 4104
#define ZUBO_SO_NBIO 4116
#define ZUBO_SO_BIO 4117
#define ZUBO_TCP_NODELAY 8196
#define ZUBO_IP_MULTICAST_IF 9
#define ZUBO_IP_MULTICAST_TTL 10
#define ZUBO_IP_MULTICAST_LOOP 11
#define ZUBO_IP_ADD_MEMBERSHIP 12
#define ZUBO_IP_DROP_MEMBERSHIP 13

/* Addresses: network byte order except the family (and the scope id). */
typedef struct zubo_sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
} zubo_sockaddr_in;

typedef struct zubo_sockaddr_in6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
} zubo_sockaddr_in6;

/* A descriptor set: the caller's descriptors, checked one by one when the
 * set is used. */
typedef struct zubo_fd_set_t {
  uint32_t fd_count;
  int32_t fd_array[ZUBO_FD_SETSIZE];
} zubo_fd_set_t;

/* The kernel calls: hx_kernel_call(id, a1, a2, {a3, a4, a5, a6, ...}). */
#define ZUBO_SOCKET_ID_BASE 0x10277u
#define ZUBO_SOCKET_ID_COUNT 30u
#define ZUBO_SOCKET_ID_SOCKET 0x10277u      /* (family, type, {protocol}) */
#define ZUBO_SOCKET_ID_BIND 0x10278u        /* (d, addr, {addrlen}) */
#define ZUBO_SOCKET_ID_LISTEN 0x10279u      /* (d, backlog) */
#define ZUBO_SOCKET_ID_ACCEPT 0x1027Au      /* (d, addr, {addrlenp}) */
#define ZUBO_SOCKET_ID_CONNECT 0x1027Bu     /* (d, addr, {addrlen}) */
#define ZUBO_SOCKET_ID_SETSOCKOPT 0x1027Cu  /* (d, level, {name, value, len}) */
#define ZUBO_SOCKET_ID_GETSOCKOPT 0x1027Du  /* (d, level, {name, value, lenp}) */
#define ZUBO_SOCKET_ID_CLOSE 0x1027Eu       /* (d) */
#define ZUBO_SOCKET_ID_ERRNO 0x1027Fu       /* (d) */
#define ZUBO_SOCKET_ID_RECVFROM 0x10280u    /* (d, buf, {len, flags, from, fromlenp}) */
#define ZUBO_SOCKET_ID_RECV 0x10281u        /* (d, buf, {len, flags}) */
#define ZUBO_SOCKET_ID_SENDTO 0x10282u      /* (d, buf, {len, flags, to, tolen}) */
#define ZUBO_SOCKET_ID_SEND 0x10283u        /* (d, buf, {len, flags}) */
#define ZUBO_SOCKET_ID_SELECT 0x10284u      /* (readset, writeset, {exceptset, timeout_ms}) */
#define ZUBO_SOCKET_ID_FD_ZERO 0x10285u     /* (set) */
#define ZUBO_SOCKET_ID_FD_CLR 0x10286u      /* (d, set) */
#define ZUBO_SOCKET_ID_FD_SET 0x10287u      /* (d, set) */
#define ZUBO_SOCKET_ID_FD_ISSET 0x10288u    /* (d, set) */
#define ZUBO_SOCKET_ID_GETSOCKNAME 0x10289u /* (d, addr, {lenp}) */
#define ZUBO_SOCKET_ID_GETPEERNAME 0x1028Au /* (d, addr, {lenp}) */
#define ZUBO_SOCKET_ID_SHUTDOWN 0x1028Bu    /* (d, how) */

/* The firmware's side (a module reaches it through hx_kernel_call). */
int zubo_socket_init(void);
void zubo_socket_release(void);
int32_t zubo_socket(int32_t family, int32_t type, int32_t protocol);
int32_t zubo_bind(int32_t d, const void *addr, uint32_t addrlen);
int32_t zubo_listen(int32_t d, int32_t backlog);
int32_t zubo_accept(int32_t d, void *addr, uint32_t *addrlenp);
int32_t zubo_connect(int32_t d, const void *addr, uint32_t addrlen);
int32_t zubo_setsockopt(int32_t d, int32_t level, int32_t name, const void *value, uint32_t len);
int32_t zubo_getsockopt(int32_t d, int32_t level, int32_t name, void *value, uint32_t *lenp);
int32_t zubo_socketclose(int32_t d);
int32_t zubo_errno(int32_t d);
int32_t zubo_recvfrom(int32_t d, void *buf, int32_t len, int32_t flags, void *from, uint32_t *fromlenp);
int32_t zubo_recv(int32_t d, void *buf, int32_t len, int32_t flags);
int32_t zubo_sendto(int32_t d, const void *buf, int32_t len, int32_t flags, const void *to, uint32_t tolen);
int32_t zubo_send(int32_t d, const void *buf, int32_t len, int32_t flags);
int32_t zubo_getsockname(int32_t d, void *addr, uint32_t *lenp);
int32_t zubo_getpeername(int32_t d, void *addr, uint32_t *lenp);
int32_t zubo_shutdown(int32_t d, int32_t how);
int32_t zubo_fd_zero(zubo_fd_set_t *set);
int32_t zubo_fd_set(int32_t d, zubo_fd_set_t *set);
int32_t zubo_fd_clr(int32_t d, zubo_fd_set_t *set);
int32_t zubo_fd_isset(int32_t d, const zubo_fd_set_t *set);
int32_t zubo_select(zubo_fd_set_t *readset, zubo_fd_set_t *writeset, zubo_fd_set_t *exceptset, int32_t timeout_ms);
/* Firmware code running on an application's thread (a client behind its
 * own kernel calls) enters (1) and leaves (0) a scope in which the socket
 * calls of that thread act for the firmware, not the application. */
void zubo_socket_firmware_scope(int enter);
/* A stopped module's descriptors are closed and their slots freed. */
void zubo_socket_module_stopped(const void *module);
int32_t zubo_socket_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                  uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                  uint32_t w9);

#ifdef __cplusplus
}
#endif

#endif
