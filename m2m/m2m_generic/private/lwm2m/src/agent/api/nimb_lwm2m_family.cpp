// The application API as request family 25 sees it: the same operations
// behind opaque handles and records, and the bytes of the lists and values
// an event names in the agent's memory, which an application cannot reach.
#include <string.h>

#include <stddef.h>

#include "nimb_lwm2m.h"
#include "nimb_rm_lwm2m.h"

namespace {

NIMB_LWM2M_HANDLE as_handle(void *h) { return static_cast<NIMB_LWM2M_HANDLE>(h); }
const NIMB_LWM2M_URI_T *as_uri(const void *u) { return static_cast<const NIMB_LWM2M_URI_T *>(u); }

int32_t f_init(void **h, nimb_rm_lwm2m_cb cb, void *user) {
  NIMB_LWM2M_HANDLE made = nullptr;
  int32_t r = nimb_lwm2m_init(&made, cb, user);
  *h = made;
  return r;
}
int32_t f_deinit(void *h) { return nimb_lwm2m_deinit(as_handle(h)); }
int32_t f_enable(void *h, const void *p) {
  return nimb_lwm2m_enable(as_handle(h), static_cast<const NIMB_LWM2M_ENABLE_PARAMS_T *>(p));
}
int32_t f_disable(void *h) { return nimb_lwm2m_disable(as_handle(h)); }
int32_t f_ack(void *h, const uint8_t *a) { return nimb_lwm2m_ack(as_handle(h), a); }
int32_t f_read(void *h, const void *u, void *b, uint32_t n) { return nimb_lwm2m_read(as_handle(h), as_uri(u), b, n); }
int32_t f_write(void *h, const void *u, const void *d, uint32_t n) {
  return nimb_lwm2m_write(as_handle(h), as_uri(u), d, n);
}
int32_t f_exec(void *h, const void *u) { return nimb_lwm2m_exec(as_handle(h), as_uri(u)); }
int32_t f_set(void *h, const void *u, const void *d, uint32_t n) { return nimb_lwm2m_set(as_handle(h), as_uri(u), d, n); }
int32_t f_get(void *h, const void *u, void *b, uint32_t n) { return nimb_lwm2m_get(as_handle(h), as_uri(u), b, n); }
int32_t f_get_stat(void *h) { return nimb_lwm2m_get_stat(as_handle(h)); }
int32_t f_sts(void *h, const void *q) { return nimb_lwm2m_sts(as_handle(h), static_cast<const NIMB_LWM2M_STS_REQ_T *>(q)); }
int32_t f_mon(void *h, const void *u, const uint8_t v[2]) { return nimb_lwm2m_mon(as_handle(h), as_uri(u), v); }
int32_t f_newinst(void *h, const void *u, const uint8_t a[2]) { return nimb_lwm2m_newinst(as_handle(h), as_uri(u), a); }
int32_t f_nfy_status(void *h, uint8_t op, uint8_t v) { return nimb_lwm2m_nfy_ack_status(as_handle(h), op, v); }
int32_t f_nfy_uri(void *h, uint8_t a, const void *u) { return nimb_lwm2m_nfy_ack_uri(as_handle(h), a, as_uri(u)); }
int32_t f_nfy_list(void *h, void *l, uint16_t n) {
  return nimb_lwm2m_nfy_ack_list(as_handle(h), static_cast<NIMB_LWM2M_URI_T *>(l), n);
}

// The monitoring list lives on the agent's stack and an information value
// in its heap: their bytes travel with the event.
uint32_t f_event_data(uint32_t event, const void *payload, uint32_t size, uint8_t *out, uint32_t room) {
  const void *from = nullptr;
  uint32_t n = 0;
  if (event == NIMB_LWM2M_MON_RES && size >= sizeof(NIMB_LWM2M_MON_RES_T)) {
    NIMB_LWM2M_MON_RES_T m;
    memcpy(&m, payload, sizeof m);
    from = m.list;
    n = m.entries * static_cast<uint32_t>(sizeof(NIMB_LWM2M_URI_T));
  } else if (event == NIMB_LWM2M_INFO_IND && size >= sizeof(NIMB_LWM2M_INFO_IND_T)) {
    NIMB_LWM2M_INFO_IND_T i;
    memcpy(&i, payload, sizeof i);
    from = i.value;
    n = i.length;
  }
  if (!from || !n) return 0;
  if (n > room) n = room;
  memcpy(out, from, n);
  return n;
}

}  // namespace

extern "C" const nimb_rm_lwm2m_ops nimb_lwm2m_family_ops = {
    .uri_size = sizeof(NIMB_LWM2M_URI_T),
    .enable_size = sizeof(NIMB_LWM2M_ENABLE_PARAMS_T),
    .sts_size = sizeof(NIMB_LWM2M_STS_REQ_T),
    .sts_uri_offset = offsetof(NIMB_LWM2M_STS_REQ_T, uri),
    .sts_length_offset = offsetof(NIMB_LWM2M_STS_REQ_T, uri_len),
    .init = f_init,
    .deinit = f_deinit,
    .enable = f_enable,
    .disable = f_disable,
    .ack = f_ack,
    .read = f_read,
    .write = f_write,
    .exec = f_exec,
    .set = f_set,
    .get = f_get,
    .get_stat = f_get_stat,
    .sts = f_sts,
    .mon = f_mon,
    .newinst = f_newinst,
    .nfy_ack_status = f_nfy_status,
    .nfy_ack_uri = f_nfy_uri,
    .nfy_ack_list = f_nfy_list,
    .event_data = f_event_data,
};
