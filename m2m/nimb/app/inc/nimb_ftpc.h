/* The nimb FTP client: a control connection per client, passive or active
 * data connections, the single-reply commands and the transfer engines
 * that move a file between the server and a caller's buffer. Sockets go
 * over the image's data call (the zubo socket layer). Results: 1 success,
 * 0 the operation failed, -1 bad handle or argument. */
#ifndef NIMB_FTPC_H
#define NIMB_FTPC_H

#include <stdint.h>

#include "zubo_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_FTPC_MODE_PASSIVE 1
#define NIMB_FTPC_MODE_ACTIVE 2
#define NIMB_FTPC_MODE_EXT 4

#define NIMB_FTPC_CFG_CID 0
#define NIMB_FTPC_CFG_CID_GET 1
#define NIMB_FTPC_CFG_SSL 2
#define NIMB_FTPC_CFG_MODE 3
#define NIMB_FTPC_CFG_TIMEOUT 4
#define NIMB_FTPC_CFG_PRIVATE_IP_IGNORE 5
#define NIMB_FTPC_CFG_PORT 6
#define NIMB_FTPC_CFG_PDP_TYPE 7
#define NIMB_FTPC_CFG_PDP_HANDLE 8

/* Connection directions. */
#define FTPC_LIB_CONTROL 0
#define FTPC_LIB_READ 1
#define FTPC_LIB_WRITE 2
#define FTPC_LIB_APPEND 3

/* Transfer types. */
#define FTPC_LIB_NLST 1
#define FTPC_LIB_LIST 2
#define FTPC_LIB_FILE_READ 3
#define FTPC_LIB_FILE_WRITE 4
#define FTPC_LIB_FILE_APPEND 5

/* Transfer events. */
#define NIMB_FTPC_RX_START_EVT 1
#define NIMB_FTPC_RX_EVT 2
#define NIMB_FTPC_RX_END_EVT 3
#define NIMB_FTPC_TX_START_EVT 4
#define NIMB_FTPC_TX_EVT 5
#define NIMB_FTPC_TX_END_EVT 6

#define FTPC_BUF_SIZE 8192
#define FTPC_RESPONSE_SIZE 1024

typedef void *nimb_ssl_config;
typedef void *nimb_ssl_ctxt;
typedef void *nimb_ssl_connection;

typedef struct nimb_ftpc_client nimb_ftpc_client;
typedef nimb_ftpc_client *nimb_ftpc_handle;

typedef void (*nimb_ftpc_event_cb)(nimb_ftpc_handle client, int32_t event, uint16_t length, void *buffer,
                                   void *argument);

typedef struct ftpc_conn ftpc_conn;
typedef int (*ftpc_idle_fn)(ftpc_conn *connection, int32_t transferred, void *argument);

struct ftpc_conn {
  char *put;
  char *get;
  int32_t handle;
  int32_t available;
  int32_t space_left;
  char *buf;
  int32_t dir;
  ftpc_conn *control;
  ftpc_conn *data;
  int32_t mode;
  uint32_t idle_time[2]; /* seconds, microseconds */
  ftpc_idle_fn idle_cb;
  void *idle_arg;
  int32_t transferred;
  int32_t cb_bytes;
  int32_t bytes_since_cb;
  char response[FTPC_RESPONSE_SIZE];
  int8_t cid;
  uint8_t ps_ss_family;
  zubo_sockaddr_in6 server; /* a zubo_sockaddr_in for family 2 */
  uint8_t ignore_private;
  uint32_t rcv_timeout_ms;
  nimb_ssl_config ssl_config;
  nimb_ssl_ctxt ssl_ctxt;
  uint8_t issecure;
  nimb_ssl_connection sslConnHndl;
  uint8_t at_eof; /* the peer ended the stream */
};

struct nimb_ftpc_client {
  nimb_ftpc_event_cb event_cb;
  void *cb_arg;
  ftpc_conn *control;
  int8_t cid;
  uint8_t connected;
  uint8_t pdp_type;
  void *pdp_handle;
  zubo_sockaddr_in server4;
  zubo_sockaddr_in6 server6;
  uint8_t mode;
  uint32_t timeout_ms;
  uint8_t ignore_private;
  nimb_ssl_config ssl_config;
  nimb_ssl_ctxt ssl_ctxt;
};

/* The caller's transfer descriptor: kind 0 a local file, 1 a buffer. */
typedef struct {
  char *path;
  uint32_t expected_size;
} nimb_ftpc_file_info;

typedef struct {
  void *buffer;
  uint32_t size;
  uint32_t expected_total;
} nimb_ftpc_buff_info;

typedef struct {
  uint8_t kind;
  union {
    nimb_ftpc_file_info fileInfo;
    nimb_ftpc_buff_info buffInfo;
  } payload;
} nimb_ftpc_xfer_info;

typedef struct {
  nimb_ftpc_handle client;
  ftpc_conn *nControl;
  nimb_ftpc_event_cb event_cb;
  void *cb_arg;
  uint32_t typ;
  uint32_t mode;
  uint32_t offset;
} ftpc_xfer_par;

/* Client management and the control connection. */
int32_t nimb_ftpc_init(nimb_ftpc_handle *handle, nimb_ftpc_event_cb callback, void *argument);
int32_t nimb_ftpc_deinit(nimb_ftpc_handle handle);
int32_t nimb_ftpc_conf(nimb_ftpc_handle handle, int32_t count, int32_t option, ...);
int32_t nimb_ftpc_connect(nimb_ftpc_handle handle, const char *host);
int32_t ftpc_socket_create_cid(int32_t family, int32_t type, int32_t protocol, int8_t cid);
int32_t ftpc_socket_control_set(ftpc_conn **connection, int32_t socket);

int32_t nimb_ftpc_login(nimb_ftpc_handle handle, const char *user, const char *password);
int32_t nimb_ftpc_abort(nimb_ftpc_handle handle);
int32_t nimb_ftpc_quit(nimb_ftpc_handle handle);
int32_t nimb_ftpc_size(nimb_ftpc_handle handle, const char *path, uint32_t *size, char type);
int32_t nimb_ftpc_mod_date(nimb_ftpc_handle handle, const char *path, char *out, uint32_t out_length);
int32_t nimb_ftpc_cdup(nimb_ftpc_handle handle);
int32_t nimb_ftpc_chdir(nimb_ftpc_handle handle, const char *path);
int32_t nimb_ftpc_mkdir(nimb_ftpc_handle handle, const char *path);
int32_t nimb_ftpc_rmdir(nimb_ftpc_handle handle, const char *path);
int32_t nimb_ftpc_dele(nimb_ftpc_handle handle, const char *path);
int32_t nimb_ftpc_rename(nimb_ftpc_handle handle, const char *old_path, const char *new_path);
int32_t nimb_ftpc_pwd(nimb_ftpc_handle handle, char *out, uint32_t size);
int32_t nimb_ftpc_pwd_verbose(nimb_ftpc_handle handle, char *out);
const char *nimb_ftpc_get_server_message(nimb_ftpc_handle handle);

/* The connection layer. */
int32_t ftpc_send_cmd(const char *command, int32_t expected, ftpc_conn *connection);
int32_t ftpc_read_resp(int32_t expected, ftpc_conn *connection);
int32_t ftpc_read_line(char *buffer, int32_t max, ftpc_conn *connection);
void ftpc_flush(ftpc_conn *connection);
/* io: a socket descriptor, or with secure set a secure connection
 * (nimb_ssl_connection). */
int32_t ftpc_net_read(intptr_t io, void *buffer, int32_t length, uint8_t secure);
int32_t ftpc_net_write(intptr_t io, const void *buffer, int32_t length, uint8_t secure);
int32_t ftpc_socket_wait(ftpc_conn *connection);

/* Data connections and transfers. */
int32_t ftpc_open_port(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir);
int32_t ftpc_open_port_extended(ftpc_conn *control, ftpc_conn **data, char mode, int32_t dir);
int32_t ftpc_accept_connection(ftpc_conn *data, ftpc_conn *control);
int32_t ftpc_access(const char *path, int32_t typ, char mode, ftpc_conn *control, ftpc_conn **data, uint32_t offset);
int32_t nimb_ftpc_utility_access(const char *path, int32_t typ, char mode, ftpc_conn *control, ftpc_conn **data,
                                 uint32_t offset, int32_t skip_type);
int32_t ftpc_read(void *buffer, int32_t max, ftpc_conn *data);
int32_t nimb_ftpc_utility_read(void *buffer, int32_t max, ftpc_conn *data);
int32_t ftpc_write(const void *buffer, int32_t length, ftpc_conn *data);
int32_t nimb_ftpc_utility_write(const void *buffer, int32_t length, ftpc_conn *data);
int32_t ftpc_write_line(const void *buffer, int32_t length, ftpc_conn *data);
int32_t ftpc_close(ftpc_conn *connection);
int32_t nimb_ftpc_utility_close(ftpc_conn *connection);
int32_t ftpc_xfer_file(nimb_ftpc_file_info *info, const char *path, ftpc_xfer_par *par);
int32_t ftpc_xfer_buffer(nimb_ftpc_buff_info *info, const char *path, ftpc_xfer_par *par);
int32_t ftpc_idle_cb(ftpc_conn *connection, int32_t transferred, void *argument);

int32_t nimb_ftpc_get(nimb_ftpc_handle handle, nimb_ftpc_xfer_info *info, const char *path, char mode);
int32_t nimb_ftpc_put(nimb_ftpc_handle handle, nimb_ftpc_xfer_info *info, const char *path, char mode);
int32_t nimb_ftpc_put_or_append(nimb_ftpc_handle handle, nimb_ftpc_xfer_info *info, const char *path, char mode,
                                int32_t typ, uint32_t offset);
int32_t nimb_ftpc_get_or_list(nimb_ftpc_handle handle, nimb_ftpc_xfer_info *info, const char *path, char mode,
                              int32_t typ, uint32_t offset);

#ifdef __cplusplus
}
#endif

#endif
