/* The agent's addresses and datagram sockets: coap:// and coaps:// URIs
 * resolved into shared, reference-counted address records, non-blocking
 * UDP sockets on the agent's PDP context over the nimb sockets, and DTLS
 * with pre-shared keys between them for coaps peers. The client core's own
 * NetworkAddress (lwm2m_util_skerry.h) is the flat peer; this layer's
 * record is net_address. */
#ifndef NETWORK_ABSTRACTION_H
#define NETWORK_ABSTRACTION_H

#include <stdint.h>

#include "nimb_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_PSK_IDENTITY_MAX 126u
#define NET_PSK_KEY_MAX 127u
#define NET_URI_MAX 140u
#define NET_ADDRESS_CACHE 5u

typedef struct net_address {
  nimb_sockaddr sa;
  uint8_t secure;
  uint32_t refs;
  char *psk_identity;
  uint8_t *psk_key;
  uint8_t psk_key_len;
  char uri[NET_URI_MAX];
} net_address;

/* The flat copy handed to the observation store and the core. */
typedef struct PeerAddress {
  uint32_t length;
  nimb_sockaddr sa;
  uint8_t secure;
} PeerAddress;

enum net_socket_kind { NET_SOCKET_UDP = 1, NET_SOCKET_STREAM = 2, NET_SOCKET_COAPS = 4 };
enum net_socket_error { NET_ERR_NONE = 0, NET_ERR_ARGS = 2, NET_ERR_RECEIVE = 3, NET_ERR_NETWORK_GONE = 4,
                        NET_ERR_CLOSED = 5 };
enum net_send_result { NET_SEND_OK = 0, NET_SEND_PENDING = 1, NET_SEND_FAILED = 2, NET_SEND_NOT_UDP = 3 };

typedef struct NetworkSocket {
  int32_t fd4;
  int32_t fd6;
  net_address *bound;
  uint8_t kind;
  uint16_t port;
  uint8_t last_error;
} NetworkSocket;

net_address *NetworkAddress_Resolve(const char *uri, int length);
net_address *NetworkAddress_New(const char *address, uint16_t port);
void NetworkAddress_Free(net_address **address);
int NetworkAddress_Compare(const net_address *a, const net_address *b);
void NetworkAddress_SetPSK(net_address *address, const char *identity, const uint8_t *key, int key_length);
void NetworkAddress_ToPeer(const net_address *address, PeerAddress *out);
int NetworkAddress_IsSecure(const net_address *address);
/* Forgets the cached server records: a new run of the kernel, whose heap
   the records of the run before went with. */
void network_address_reset_state(void);

NetworkSocket *NetworkSocket_New(const char *address, uint8_t kind, uint16_t port);
int NetworkSocket_StartListening(NetworkSocket *socket);
int NetworkSocket_BindToCid(NetworkSocket *socket, uint8_t cid);
int32_t NetworkSocket_GetDescriptor(const NetworkSocket *socket);
/* Whether the socket can still carry datagrams: 1 when it has a descriptor
 * and its last error is neither a lost network nor a close, 0 otherwise,
 * -1 for none. The value is the caller's and names no further check. */
int NetworkSocket_Check(const NetworkSocket *socket, uint8_t value);
int NetworkSocket_Read(NetworkSocket *socket, uint8_t *buffer, int size, net_address **from, int *length);
int32_t NetworkSocket_Send(NetworkSocket *socket, net_address *to, const uint8_t *data, int length);
int32_t NetworkAddress_ForceHSResume(net_address *address);
void NetworkSocket_Free(NetworkSocket **socket);

/* The raw datagram send under DTLS (the socket's own UDP send). */
int sendUDP(NetworkSocket *socket, const net_address *to, const uint8_t *data, int length);

#ifdef __cplusplus
}
#endif

#endif
