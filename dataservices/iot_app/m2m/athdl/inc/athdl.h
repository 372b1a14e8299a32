/* The host's +M2M AT commands: the host acts as an LwM2M application of the
 * service's client through commands the AT forwarding daemon hands over.
 * Everything but the callbacks runs on the daemon's task, one record at a
 * time, so the handler's state needs no lock. */
#ifndef ATHDL_H
#define ATHDL_H

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_core.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATHDL_MAX_ARGS 13
#define ATHDL_RESP_LEN 100
/* The longest quoted argument, its quotes included. */
#define ATHDL_QUOTED_MAX 512u
#define ATHDL_MAP_LINE_MAX 128
#define ATHDL_MAP_FILE "/datatx/lwm2m_id_map.txt"

/* Kinds of the daemon's records. */
#define ATHDL_KIND_CMD 6
#define ATHDL_KIND_EVENT 7
#define ATHDL_KIND_OBJCHANGE 8

typedef struct {
  const char *argv[ATHDL_MAX_ARGS];
  uint16_t argc;
} athdl_args;

typedef int (*athdl_handler)(const char *name, athdl_args *args);

typedef struct {
  const char *name;
  athdl_handler test, set, exec, read;
} athdl_cmd_row;

typedef struct athdl_cmd_table {
  struct athdl_cmd_table *next;
  uint16_t count;
  const athdl_cmd_row *rows;
} athdl_cmd_table;

typedef struct {
  lwm2m_object_info_v2 *objects;
  lwm2m_obj_uri last_path;
  uint32_t pieces_left;
  uint8_t type;
} athdl_set_stage;

typedef struct {
  char *text;
  size_t length;
  uint32_t pieces_left;
} athdl_map_stage;

typedef struct athdl_pending_request {
  struct athdl_pending_request *next;
  uint16_t id;
  uint8_t type;
  uint8_t token_len;
  uint8_t token[ZUBO_LWM2M_MSG_ID_MAX];
  uint32_t notify_count;
  uint16_t last_msg_id;
  uint8_t confirmable;
  uint16_t ack_id;
  lwm2m_obj_uri path;
} athdl_pending_request;

typedef struct {
  uint16_t request_id;
  lwm2m_obj_uri last_path;
  lwm2m_write_attr_info *attributes;
  lwm2m_data_t *root; /* type object, one record */
  uint16_t format;
  uint32_t pieces_left;
  uint8_t type;
} athdl_msg_data;

typedef struct {
  uint32_t handle;
  uint8_t event_urc;
  uint8_t event_text;
  athdl_set_stage *set_stage;
  athdl_msg_data *msg_data;
  athdl_map_stage *map_stage;
  uint8_t req_urc;
  uint8_t req_text;
  athdl_pending_request *pending;
} athdl_state_t;

extern athdl_state_t athdl_state;

/* The record a forwarded command is posted with. */
typedef struct {
  int32_t kind;
  char *name;
  char *params;
  uint8_t mask;
  uint32_t word;
} athdl_cmd_record;

/* Where the handler's records and answers go: the AT forwarding daemon
 * unless a test put its own. */
typedef struct {
  int (*post)(int32_t kind, void *record);
  int (*send_response)(const char *name, const char *text, int32_t result);
  int (*send_urc)(const char *name, const char *text);
} athdl_io;
void athdl_set_io(const athdl_io *io); /* null restores the daemon's */
int athdl_send_urc(const char *name, const char *text);
int athdl_send_ok(const char *name, const char *text);
/* Hands the handler's kinds to the AT forwarding daemon (kernel start-up,
 * before the daemon's service comes up or after). */
void lwm2m_athdl_install(void);

/* Start-up, on the daemon's task. */
void athdl_start(void);
int cmdtbl_init(void);
int cmd_list_extend(athdl_cmd_table **node);
void cmdtbl_reg(void);
void athdl_atfwd_callback(int32_t kind, const char *name, const char *params, uint8_t mask, uint32_t word);
int athdl_post(int32_t kind, void *record);
/* The daemon's three kinds; each frees its payload. */
int athdl_reg_cmds(void *payload);
int athdl_send_m2mevent_urc(void *payload);
int athdl_send_m2mreq_urc(void *payload);
int athdl_send_m2mobjchanges_urc(void *payload);
/* A record of those kinds that the daemon drops unrun (it stopped). */
void athdl_free_record(int32_t kind, void *payload);
int athdl_dispatch(athdl_cmd_record *record);
int athdl_split_params(const char *packed, athdl_args *args);
/* Back to the start state: handle 0, stages and requests freed, tables dropped. */
void athdl_reset(void);

/* Parsing. */
bool athdl_parse_int(const char *text, int32_t *out);
char *athdl_parse_quoted(char *text);
bool athdl_parse_float(const char *text, double *out);
char *athdl_float_text(double value);
bool athdl_parse_objlink(const char *text, uint32_t *out);
bool athdl_text_to_bytes(uint8_t **out, uint32_t *out_len, const char *text, size_t len_with_nul, uint8_t type);
bool athdl_bytes_to_text(char **out, uint32_t *out_len, const uint8_t *bytes, uint32_t len, uint8_t type);
bool athdl_parse_value(char *text, uint8_t type, lwm2m_data_t *record);
bool athdl_parse_uri(const char *text, lwm2m_obj_uri *out);
bool athdl_parse_attributes(char *text, lwm2m_write_attr_info *record);
bool athdl_resource_type_ok(const lwm2m_obj_uri *path, uint8_t type);
bool athdl_response_code_ok(int32_t code);
bool athdl_path_match(int mode, const lwm2m_obj_uri *a, const lwm2m_obj_uri *b);
bool athdl_append_piece(uint8_t **buffer, uint32_t *length, const uint8_t *piece, uint32_t piece_len, uint8_t type);
int athdl_tree_insert(lwm2m_data_t *root, const lwm2m_obj_uri *path, lwm2m_data_t *value);
void athdl_ext_object_free(lwm2m_object_info_v2 **list);
int athdl_ext_object_stage(lwm2m_object_info_v2 **list, const lwm2m_obj_uri *path, lwm2m_data_t *value);
void athdl_attr_chain_free(lwm2m_write_attr_info **chain);
void msgid_copy(const uint8_t *token, uint8_t *dest, uint8_t len);
uint16_t athdl_request_id(void);
/* The source of request ids (the secure world's by default; null restores it). */
void athdl_set_random(uint32_t (*random_u32)(void));

/* Identifier map. */
int lwm2m_id_map_load(void);
int lwm2m_id_map_write_line(const char *text, size_t length, bool close);
/* direction 1 host to client, 0 client to host; 0 or -40. */
int lwm2m_id_map_translate(void *list, uint16_t *id, int direction);
int lwm2m_id_map_object(uint16_t *id, int direction);
int lwm2m_id_map_path(lwm2m_obj_uri *path, int direction);
int lwm2m_id_map_values(lwm2m_data_t *values, int count, uint16_t object_id, int direction);
void lwm2m_id_map_free(void);

/* Server requests and replies. */
int32_t athdl_event_callback(uint32_t handle, lwm2m_app_info *info, void *user_data);
void athdl_objchange_callback(uint32_t handle, lwm2m_object_info_v2 *changes, int32_t *result);
void athdl_reply_error(uint32_t handle, uint16_t request_id, int error);
int athdl_values_to_urcs(const char *name, const char *prefix, size_t limit, const lwm2m_data_t *values, int count);
int athdl_value_to_urc(const char *name, const char *prefix, size_t limit, const lwm2m_data_t *value, bool last);
int athdl_attributes_to_urcs(const char *name, const char *header, const lwm2m_write_attr_info *chain);
int athdl_ext_object_to_text(const char *name, char **out, const lwm2m_object_info_v2 *list, size_t limit);
int athdl_setmsgdata(const char *name, athdl_args *args);
int athdl_sendmsg(const char *name, athdl_args *args);
void athdl_msg_data_free(void);
void athdl_pending_free_all(void);

void athdl_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
