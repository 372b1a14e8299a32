// Inside the FOTA API: the shared record, the handles, the download
// parameters and the global context.
#ifndef FOTA_API_I_H
#define FOTA_API_I_H

#include <stdint.h>

#include "nimb_fota.h"
#include "nimb_os_task.h"
#include "tx_api.h"

struct fota_link {
  nimb_fota_handle handle;
  void *user;
};

struct fota_download_params {
  void *request;
  nimb_task_record *slots[5];
  uint32_t words[2];
  nimb_fota_cb callback;
  fota_link *link;
};

// busy and ending change only under the handle list's lock (fota_list_guard).
struct fota_shared_state {
  uint16_t verified;
  uint8_t last_result;
  fota_download_params *download;
  uint8_t busy;
  // Downloads whose callback runs: busy is clear by then, so that the
  // callback may start the next download or a check, but the record and
  // the task must outlast the callback.
  uint8_t ending;
  TX_THREAD *ending_task;  // the last of them to enter its callback
};

struct nimb_fota_handle_record {
  nimb_fota_cb callback;
  void *user;
  fota_shared_state *shared;
  nimb_fota_handle_record *next;
};

struct fota_context {
  uint16_t report_level;
  uint16_t at_instance;
  void *at_port;
  fota_shared_state *shared;
  uint32_t ftp_bytes;
  bool ftp_write_failed;  // a page of the running FTP download not stored
  nimb_fota_handle_record *handles;
  char text[110];
};
extern fota_context g_fota;
// The interface name of a cid for the download's route (the data call's;
// tests without a PDP context give their link's).
typedef int32_t (*fota_http_iface_fn)(uint8_t cid, char *name, uint32_t length);
extern fota_http_iface_fn g_fota_http_iface;
/* Times the HTTP client's task had to wait for room in the download's
 * queue (the flash writes behind the network), since the start. */
uint32_t fota_http_waits_for_room(void);

// The handle list's lock. It guards the list, the pointer to the shared
// record and the record's busy and ending flags.
struct fota_list_guard {
  fota_list_guard();
  ~fota_list_guard();
  fota_list_guard(const fota_list_guard &) = delete;
  fota_list_guard &operator=(const fota_list_guard &) = delete;
};
// The handle's check and the busy check; with claim, busy is set in the
// same step, so of two callers at once one goes on and the other is told
// busy.
bool fota_api_enter(nimb_fota_handle h, bool claim = false);
// Gives back what a claim took.
void fota_api_release(fota_shared_state *s);
// A download's end, before its callback: busy cleared, the end phase
// entered, the link taken; the record (null when there is none).
fota_shared_state *fota_end_begin(fota_download_params *p, fota_link **link);
// After the callback: the end phase left; a deinit waiting for it goes on.
void fota_end_finish(fota_shared_state *s);
uint32_t fota_api_done(nimb_fota_handle h, uint32_t code);
void fota_task_slots_force_empty(fota_download_params *p);
// Ends a download: busy cleared, the callback told, the link freed.
void fota_download_end(fota_download_params *p, uint32_t event, uint32_t result);

struct fota_writer_codes {
  int32_t page, erase, write;
  const char *write_text;
};
int32_t fota_page_write(fota_write_ctx *c, const void *data, uint32_t length, uint32_t block, uint32_t unit,
                        const fota_writer_codes &codes);
int32_t fota_page_flush(fota_write_ctx *c, uint32_t block, uint32_t unit, int32_t erase_code, int32_t write_code,
                        int32_t ok);

#endif
