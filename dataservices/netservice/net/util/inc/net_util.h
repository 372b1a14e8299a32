/* The stack's utility layer: the registry of application memory regions,
 * the set-up of a named interface's addresses, and the stack console. */
#ifndef NET_UTIL_H
#define NET_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_SHM_MAX_APP_TYPE 10u
#define NET_SHM_MAX_ENTRIES 50
#define NET_SHM_ID_REGISTER 0x1031Cu
#define NET_SHM_ID_LOOKUP 0x1031Du
#define NET_SHM_ID_COUNT 2u
/* The kernel call's refusal of an address outside the calling module. */
#define NET_SHM_ERR_ADDRESS (-4)

typedef struct net_shm_entry {
  uint32_t handle;
  uint32_t region;
  uint32_t app_type; /* 0 to 10 */
  uint32_t word;
} net_shm_entry;

typedef struct net_shm_node {
  struct net_shm_node *prev;
  struct net_shm_node *next;
  net_shm_entry *entry;
} net_shm_node;

typedef struct {
  net_shm_node *head;
  net_shm_node *tail;
  net_shm_node *last;
  int32_t count;
} net_shm_registry;
extern net_shm_registry *net_shm_reg;

int net_shm_registry_init(void);
int net_shm_add(net_shm_registry *header, net_shm_entry *entry);
int net_shm_register(uint32_t handle, uint32_t app_type, uint32_t address, uint32_t word);
net_shm_entry *net_shm_find(uint32_t handle, uint32_t app_type);
int net_shm_remove(net_shm_registry *header, uint32_t handle, uint32_t app_type);
int net_shm_lookup(uint32_t handle, uint32_t app_type, uint32_t *address);
int32_t net_shm_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                              uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                              uint32_t w9);
void net_shm_reset(void);

typedef struct {
  uint16_t family; /* 2 IPv4, 3 IPv6 */
  uint8_t addr[16];
  uint8_t gateway[16];
  uint32_t mask;
} net_iface_addr_config;

#define NET_IFACE_ADDR_INVALID (-20021)

int net_addr_is_valid_unicast(uint16_t family, const uint8_t *address);
int net_iface_set_addr(const char *name, net_iface_addr_config *config, uint32_t mtu);
int net_iface_clear_addr(const char *name, uint16_t family);

void net_console_write(uint32_t length, const char *text);
void net_console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Where the printer's pieces go (net_console_write; tests replace it, null
 * restores it). */
void net_console_set_writer(void (*writer)(uint32_t length, const char *text));
/* Opens the console's stream when "/datatx/lumo_config" asks for it. */
void net_console_setup(void);

#ifdef __cplusplus
}
#endif

#endif
