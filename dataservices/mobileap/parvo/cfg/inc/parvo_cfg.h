/* The mobile access point manager's settings: "/datatx/parvo_config", text
 * lines of a key, "=" and a value, read into a locked list and looked up by
 * key, and written whole from the in-memory copy. */
#ifndef PARVO_CFG_H
#define PARVO_CFG_H

#include <stdint.h>

#include "efs.h"
#include "locked_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PARVO_CFG_PATH "/datatx/parvo_config"
#define PARVO_CFG_TEXT 128u

#define PARVO_CFG_INT 0
#define PARVO_CFG_STRING 1

typedef struct parvo_cfg_addr {
  uint16_t family; /* always 2 */
  uint32_t v4;     /* network order */
} parvo_cfg_addr;

typedef struct parvo_cfg_t {
  int32_t profile;
  char tech[8];
  char gateway[PARVO_CFG_TEXT];
  char subnet[PARVO_CFG_TEXT];
  char dhcp_start[PARVO_CFG_TEXT];
  char dhcp_end[PARVO_CFG_TEXT];
  int32_t lease;
  int32_t autoconnect;
  int32_t roaming;
  parvo_cfg_addr gateway_addr, subnet_addr, start_addr, end_addr;
} parvo_cfg_t;

extern parvo_cfg_t parvo_cfg;

typedef struct parvo_cfg_record {
  char key[PARVO_CFG_TEXT];
  char value[PARVO_CFG_TEXT];
} parvo_cfg_record;

/* Read at the first client's registration (parvo_client_reg_cb). */
int parvo_read_config_file(void);
int parvo_write_default_config(void);
/* Rewrites the file from parvo_cfg (after a client changed the autoconnect
 * or roaming switch); 0, or -1 when the file could not be made. */
int parvo_write_config_file(void);
locked_list *parvo_cfg_read_file(const char *path);
int32_t parvo_cfg_read_line(char **buffer, uint32_t *capacity, int fd);
int parvo_cfg_get_value(locked_list *list, const char *key, int kind, void *out);
void parvo_cfg_free(locked_list *list);

#ifdef __cplusplus
}
#endif

#endif
