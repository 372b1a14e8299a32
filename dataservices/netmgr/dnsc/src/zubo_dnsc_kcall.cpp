// The DNS-client family's kernel calls: a loaded application starts and
// stops the client, sets its servers and resolves names. Texts and records
// are copied between the application's memory (checked for the length used)
// and the firmware's; the host-record calls, whose results point into the
// firmware, are not served.
#include <string.h>

#include "zubo_dnsc.h"
#include "zubo_handles.h"

namespace {

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

bool read_text(uint32_t address, char *out, uint32_t cap) {
  if (!address) return false;
  for (uint32_t i = 0; i < cap; i++) {
    if (!mine(address + i, 1)) return false;
    out[i] = static_cast<const char *>(ptr(address))[i];
    if (!out[i]) return true;
  }
  return false;
}

}  // namespace

extern "C" int32_t zubo_dnsc_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t, uint32_t,
                                           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  char text[256], link[32];
  switch (id) {
    case ZUBO_DNSC_ID_COMMAND: return zubo_dnsc_command(static_cast<int>(a1));
    case ZUBO_DNSC_ID_IS_STARTED: return zubo_dnsc_is_started();
    case ZUBO_DNSC_ID_ADD_SERVER:
      if (!read_text(a1, text, 64) || !read_text(a3, link, sizeof link)) return -1;
      return zubo_dnsc_add_server(text, static_cast<uint16_t>(a2), link);
    case ZUBO_DNSC_ID_DEL_SERVER:
      if (!read_text(a2, link, sizeof link)) return -1;
      return zubo_dnsc_del_server(static_cast<uint16_t>(a1), link);
    case ZUBO_DNSC_ID_GET_SERVER_LIST: {
      zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
      if (!a1 || !mine(a1, sizeof list) || a2 > 0xFF) return -1;
      const int rc = zubo_dnsc_get_server_list(list, static_cast<uint8_t>(a2));
      if (rc == 0) memcpy(ptr(a1), list, sizeof list);
      return rc;
    }
    case ZUBO_DNSC_ID_GET_SERVER_INDEX: {
      if (!read_text(a1, text, 64) || !a2 || !mine(a2, 2) || !read_text(a3, link, sizeof link)) return -2;
      uint16_t index = 0;
      const int rc = zubo_dnsc_get_server_index(text, &index, link);
      if (rc == 0) memcpy(ptr(a2), &index, 2);
      return rc;
    }
    case ZUBO_DNSC_ID_RESHOST: {
      zubo_dnsc_server_entry e;
      if (!read_text(a1, text, sizeof text) || !a2 || !mine(a2, sizeof e) || !read_text(a3, link, sizeof link))
        return -1;
      memcpy(&e, ptr(a2), sizeof e);
      const int rc = zubo_dnsc_reshost(text, &e, link);
      if (rc == 0) memcpy(ptr(a2), &e, sizeof e);
      return rc;
    }
    case ZUBO_DNSC_ID_SET_CLIENT_TIMEOUT: return zubo_dnsc_set_client_timeout(a1);
    default: return -1;
  }
}
