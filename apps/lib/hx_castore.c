/*
 * Loads a PEM file into a static buffer, wraps it as a one-entry CA list and passes that to the
 * certificate store through a kernel call. The buffer and both records are static and refilled on
 * each call, so two calls must not overlap.
 */
#include "hx_castore.h"

#include "hx_app.h"

/* The store's record for a CA list (the firmware's layout). */
typedef struct {
  const uint8_t *buf;
  uint32_t size;
} ca_buf;
typedef struct {
  uint8_t kind;
  uint32_t count;
  const ca_buf *certs[10];
} ca_info;

#define HX_SSL_ID_CA_STORE 0x102C1u
#define HX_CA_KIND_PEM 2u

static uint8_t pem[HX_CA_PEM_MAX + 1];
static ca_buf entry;
static ca_info info;

int32_t hx_ca_store(const char *pem_path, const char *name) {
  int32_t fd = -1, done = 0;
  uint32_t open_args[10] = {(uint32_t)&fd};
  if (hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)pem_path, 0, open_args) != ZUBO_FS_OK) return 1;
  uint32_t read_args[10] = {HX_CA_PEM_MAX, (uint32_t)&done};
  hx_kernel_call(ZUBO_FS_READ, (uint32_t)fd, (uint32_t)pem, read_args);
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)fd, 0, none);
  entry.buf = pem;
  entry.size = done > 0 ? (uint32_t)done : 0;
  info.kind = HX_CA_KIND_PEM;
  info.count = 1;
  info.certs[0] = &entry;
  int32_t rc = hx_kernel_call(HX_SSL_ID_CA_STORE, (uint32_t)&info, (uint32_t)name, none);
  /* Only a stored list costs the file: after a refusal it stays for a later run. */
  if (rc == 0) hx_kernel_call(ZUBO_FS_UNLINK, (uint32_t)pem_path, 0, none);
  return rc;
}
