/* Sockets over router ports for firmware clients that want descriptors,
 * blocking calls with time-outs and poll rather than callbacks. Each
 * socket owns one router port. Results: a descriptor or byte count when
 * positive, 0 success, or one of the negative IPCR_E* codes. */
#ifndef IPCR_SOCKET_H
#define IPCR_SOCKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AF_IPC_ROUTER 27
#define IPCR_SOCK_DGRAM 1
#define IPCR_SOCK_SEQPACKET 2

#define IPCR_ADDR_PORT 0u
#define IPCR_ADDR_NAME 1u

#define IPCR_EBADF (-1)
#define IPCR_ENOTFOUND (-2)     /* no such destination, or the connected peer has gone */
#define IPCR_ENODEST (-3)
#define IPCR_EROUTER (-4)
#define IPCR_EINVAL (-5)
#define IPCR_EISCONN (-6)
#define IPCR_EMSGSIZE (-7)
#define IPCR_ENOMEM (-9)
#define IPCR_ENAMETYPE (-11)    /* sending to a name on a socket of type 2 */
#define IPCR_EBUSY (-12)        /* flow control */
#define IPCR_EAFNOSUPPORT (-14)
#define IPCR_EOPNOTSUPP (-15)
#define IPCR_ETIMEDOUT (-16)
#define IPCR_ENEVERCONN (-17)   /* no destination and never connected */
#define IPCR_EAGAIN (-19)

/* Flags of send and receive. */
#define IPCR_MSG_PEEK 0x1u     /* receive: the size of the first message only */
#define IPCR_MSG_DONTWAIT 0x2u
#define IPCR_MSG_TRUNC 0x4u

/* Poll events. */
#define IPCR_POLLIN 0x1u
#define IPCR_POLLOUT 0x2u
#define IPCR_POLLHUP 0x4u
#define IPCR_POLLNVAL 0x8u

/* Options. */
#define IPCR_SOL_IPC_ROUTER 0
#define IPCR_SO_CONTROL 1     /* turn into a control socket */
#define IPCR_SO_WATCH_SERVICE 2
#define IPCR_SOL_SOCKET 1
#define IPCR_SO_RCVTIMEO 1
#define IPCR_SO_SNDTIMEO 2

#define IPCR_CTRL_NODE 0xFFFFFFFFu /* source of a control socket's messages */

/* 44 bytes; only family, type and the two words are read. */
typedef struct {
  uint16_t family;
  uint16_t reserved0;
  uint8_t addrtype;
  uint8_t reserved1[3];
  union {
    struct {
      uint32_t node_id;
      uint32_t port_id;
    } port;
    struct {
      uint32_t service;
      uint32_t instance;
    } name;
  } address;
  uint8_t reserved2[28];
} ipc_router_sockaddr;

typedef struct {
  int32_t fd;
  uint32_t events;
  uint32_t revents;
} ipcr_pollfd;

void ipcr_init(void);
int ipcr_socket(int domain, int type, int protocol);
int ipcr_bind(int fd, const ipc_router_sockaddr *addr, uint32_t addrlen);
int ipcr_connect(int fd, const ipc_router_sockaddr *addr, uint32_t addrlen);
int ipcr_sendto(int fd, const void *buf, uint32_t len, uint32_t flags, const ipc_router_sockaddr *addr,
                uint32_t addrlen);
int ipcr_send(int fd, const void *buf, uint32_t len, uint32_t flags);
int ipcr_recvfrom(int fd, void *buf, uint32_t len, uint32_t flags, ipc_router_sockaddr *addr, uint32_t *addrlen);
int ipcr_recv(int fd, void *buf, uint32_t len, uint32_t flags);
int ipcr_poll(ipcr_pollfd *fds, uint32_t count, int32_t timeout_ms);
/* As ipcr_poll, but an idle processor does not wake for the time-out: it
 * ends at the first wake-up after it. */
int ipcr_poll_deferrable(ipcr_pollfd *fds, uint32_t count, int32_t timeout_ms);
int ipcr_setsockopt(int fd, int level, int option, const void *value, uint32_t length);
int ipcr_shutdown(int fd, int how);
int ipcr_close(int fd);
int ipcr_find_all_servers(int ignored, const ipc_router_sockaddr *name, ipc_router_sockaddr *addrs,
                          uint32_t *instances, uint32_t *count, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
