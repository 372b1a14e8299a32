// The agents' NV items: the identity and host texts in their slots, whole items
// read and written, each request answered through the agent's NV callback.
#include "ostra_lwm2m_utils_internal.h"

#include <string.h>

#include "nimb_nv.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_os.h"

using namespace ostra_lwm2m_utils_impl;

namespace {

// ---- NV items ----

constexpr uint32_t kIdentityItem = 50155;
constexpr uint32_t kHostItem = 50200;
constexpr uint32_t kNvSlot = 65;
constexpr uint32_t kNvSection = 130;

// One NV request of the calling agent: sent, then the callback's answer
// waited for on the agent's NV event; the status the callback left.
template <typename Send>
int32_t nv_exchange(Send send, const char *refused) {
  uint32_t h = slot(LWM2M_HND_NV);
  auto ev = reinterpret_cast<nimb_os_ev_t>(slot(LWM2M_HND_NV_EV));
  if (!h || !ev) {
    LWM2M_ERR(refused, -1);
    return -1;
  }
  uint32_t actual = 0;
  nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_NV, TX_OR_CLEAR, &actual, TX_NO_WAIT);  // a stale answer is no answer
  setTaskLwm2mNVStatus(0, -1);
  int32_t r = send(h);
  if (r != 1) {
    LWM2M_ERR(refused, static_cast<int>(r));
    return -1;
  }
  if (nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_NV, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER) != 0) return -1;
  return getTaskLwm2mNVStatus(0) == 0 ? 0 : -1;
}

uint32_t nv_size(uint32_t item) {
  uint32_t size = slot(LWM2M_HND_NV) ? nimb_nv_get_size(slot(LWM2M_HND_NV), item) : 0;
  if (size == 0) LWM2M_ERR("nimb_nv_get_size Item %d SizeRead %d", static_cast<int>(item), static_cast<int>(size));
  return size;
}

// The whole item into a block of the nimb pool (the caller frees it).
int32_t nv_read_whole(uint32_t item, uint8_t **out, uint32_t *size) {
  *out = nullptr;
  *size = nv_size(item);
  if (*size == 0) return -1;
  auto *scratch = static_cast<uint8_t *>(nimb_os_calloc(1, *size));
  auto *copy = static_cast<uint8_t *>(nimb_os_calloc(1, *size + 1));
  int32_t r = -1;
  if (scratch && copy) {
    const uint32_t n = *size;
    r = nv_exchange([&](uint32_t h) { return nimb_nv_read(h, item, n, scratch); }, "nimb_nv_read error %d");
    if (r == 0 && getTaskLwm2mHandleNVData(0, reinterpret_cast<char *>(copy), *size + 1) != 0) r = -1;
  }
  nimb_os_free(scratch);
  if (r != 0) {
    nimb_os_free(copy);
    return -1;
  }
  *out = copy;
  return 0;
}

int32_t nv_write_whole(uint32_t item, const uint8_t *data, uint32_t size) {
  return nv_exchange([&](uint32_t h) { return nimb_nv_write(h, item, size, data); }, "nimb_nv_write error %d");
}

// The text slot at offset of the item into buffer (at most 65 bytes and
// never past the item's end, then terminated): 0, or -1.
int32_t nv_get_text(uint32_t item, uint32_t offset, char *buffer) {
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0 || offset >= size) {
    nimb_os_free(v);
    return -1;
  }
  const uint32_t n = size - offset < kNvSlot ? size - offset : kNvSlot;
  memcpy(buffer, v + offset, n);
  buffer[n] = 0;
  nimb_os_free(v);
  return 0;
}

// The text into its zeroed slot (a text of 65 characters or more fills it
// without a terminator), the item written back whole.
int32_t nv_set_text(uint32_t item, uint32_t offset, const char *text) {
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0 || offset >= size) {
    nimb_os_free(v);
    return -1;
  }
  const uint32_t room = size - offset < kNvSlot ? size - offset : kNvSlot;
  const size_t len = strnlen(text, room);
  memset(v + offset, 0, room);
  memcpy(v + offset, text, len);
  int32_t r = nv_write_whole(item, v, size);
  nimb_os_free(v);
  return r;
}

}  // namespace

extern "C" {

int32_t ostra_lwm2m_utils_nv_init(void) {
  lwm2m_task_details *record = getTaskDetails(0);
  if (!record) {
    LWM2M_ERR("ostra_lwm2m_utils_nv_init failed - NULL data ptr");
    return -1;
  }
  if (!slot(LWM2M_HND_NV)) {
    uint32_t h = 0;
    if (nimb_nv_init(&h, lwm2m_nvCallback, record) != 1 || !h) {
      LWM2M_ERR("ostra_lwm2m_utils_nv_init failed");
      return -1;
    }
    if (setTaskLwm2mHandle(0, LWM2M_HND_NV, h) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_nv_init failed - Not able to store handle value");
      nimb_nv_deinit(h);
      return -1;
    }
  }
  if (!slot(LWM2M_HND_NV_EV)) {
    nimb_os_ev_t ev = nullptr;
    if (ostra_lwm2m_utils_os_ev_init(&ev) != 0 || !ev) {
      LWM2M_ERR("nvOS init failed - Not well initialized");
      return -1;
    }
    if (setTaskLwm2mHandle(0, LWM2M_HND_NV_EV, reinterpret_cast<uint32_t>(ev)) != 0) {
      LWM2M_ERR("nvOS init failed - Not able to store handle value");
      ostra_lwm2m_utils_os_ev_deinit(ev);
      return -1;
    }
  }
  return 0;
}

int32_t ostra_lwm2m_utils_nv_deinit(void) {
  int32_t r = 0;
  if (uint32_t h = slot(LWM2M_HND_NV)) {
    if (nimb_nv_deinit(h) != 1) r = -1;
    setTaskLwm2mHandle(0, LWM2M_HND_NV, 0);
  }
  if (uint32_t ev = slot(LWM2M_HND_NV_EV)) {
    if (ostra_lwm2m_utils_os_ev_deinit(reinterpret_cast<nimb_os_ev_t>(ev)) != 0) r = -1;
    setTaskLwm2mHandle(0, LWM2M_HND_NV_EV, 0);
  }
  return r;
}

void lwm2m_nvCallback(uint32_t handle, uint32_t event, uint32_t, const void *event_data, void *user_data) {
  LWM2M_DBG("lwm2m_nvCallback - H %x event %d usedData %x", static_cast<unsigned>(handle), static_cast<int>(event),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(user_data)));
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d) {
    LWM2M_ERR("Error updating NV Data %x", static_cast<unsigned>(handle));
    return;
  }
  const uint32_t task = d->task_handle;
  setTaskLwm2mNVStatus(task, -1);
  const auto *e = static_cast<const nimb_nv_event_data *>(event_data);
  const bool ours = e && (e->item == kIdentityItem || e->item == kHostItem);
  if (event == NIMB_NV_EV_READ) {
    if (!e) {
      LWM2M_ERR("H %x - NV READ ERROR: null pData", static_cast<unsigned>(handle));
    } else if (ours && e->result == 1 && e->data && e->length) {
      if (setTaskLwm2mHandleNVData(task, e->data, e->length) == 0) setTaskLwm2mNVStatus(task, 0);
      LWM2M_DBG("H %x - ITEM %d VALUE %s DATALEN %d", static_cast<unsigned>(handle), static_cast<int>(e->item),
                static_cast<const char *>(e->data), static_cast<int>(e->length));
    } else {
      LWM2M_ERR("H %x - NV READ ERROR: wrong pData - item %d data %s len %d", static_cast<unsigned>(handle),
                static_cast<int>(e->item), e->data ? "OK" : "NOK", static_cast<int>(e->length));
    }
  } else if (event == NIMB_NV_EV_WRITE) {
    if (!e) {
      LWM2M_ERR("H %x - NV WRITE ERROR: null pData", static_cast<unsigned>(handle));
    } else if (ours && e->result == 1) {
      setTaskLwm2mNVStatus(task, 0);
      LWM2M_DBG("H %x - WRITE ID %d ", static_cast<unsigned>(handle), static_cast<int>(e->item));
    } else {
      LWM2M_ERR("H %x - NV WRITE ERROR: wrong pData - item %d", static_cast<unsigned>(handle),
                static_cast<int>(e->item));
    }
  } else {
    LWM2M_ERR("H %x - Unexpected NV callback! (%d)", static_cast<unsigned>(handle), static_cast<int>(event));
  }
  auto ev = reinterpret_cast<nimb_os_ev_t>(d->handles[LWM2M_HND_NV_EV]);
  if (!ev || nimb_os_ev_set(ev, LWM2M_SIGNAL_MASK_NV, TX_OR) != 0)
    LWM2M_ERR("Error updating NV Data %x", static_cast<unsigned>(handle));
}

int32_t ostra_lwm2m_utils_nv_read_item(uint8_t **place, uint32_t item) {
  if (!place) return -2;
  uint8_t *v = nullptr;
  uint32_t size = 0;
  if (nv_read_whole(item, &v, &size) != 0) return -1;
  // A caller's buffer of up to 4 bytes is kept (it holds such an item);
  // a bigger item gets a buffer of its size.
  if (*place && size <= 4) {
    memcpy(*place, v, size);
    nimb_os_free(v);
  } else {
    nimb_os_free(*place);
    *place = v;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_nv_write_item(const uint8_t *buffer, uint32_t item) {
  if (!buffer) return -2;
  uint32_t size = nv_size(item);
  if (size == 0) return -1;
  return nv_write_whole(item, buffer, size);
}

int32_t ostra_lwm2m_utils_nv_get_identity(char *buffer, uint32_t instance) {
  if (!buffer || instance > 2) return -1;
  if (nv_get_text(kIdentityItem, instance * kNvSlot, buffer) != 0) {
    LWM2M_ERR("nimb_nv_read error %d", -1);
    return -1;
  }
  LWM2M_DBG("nimb_nv_read item %d DATA %s", static_cast<int>(kIdentityItem), buffer);
  return 0;
}

int32_t ostra_lwm2m_utils_nv_set_identity(const char *text, uint32_t instance) {
  if (!text || instance > 2) {
    LWM2M_ERR("nimb_nv_write error %d - invalid instance %d", -1, static_cast<int>(instance));
    return -1;
  }
  if (nv_set_text(kIdentityItem, instance * kNvSlot, text) != 0) {
    LWM2M_ERR("nimb_nv_write error %d", -1);
    return -1;
  }
  LWM2M_DBG("nimb_nv_write item %d DATA %s", static_cast<int>(kIdentityItem), text);
  return 0;
}

// Slot (section s, instance i) at s x 130 + i x 65; instance 2 of a section
// shares its bytes with instance 0 of the next, as the item is laid out.
int32_t ostra_lwm2m_utils_nv_get_host_text(char *buffer, uint32_t instance, uint32_t section) {
  if (!buffer || instance > 2 || section > 2 ||
      nv_get_text(kHostItem, section * kNvSection + instance * kNvSlot, buffer) != 0) {
    LWM2M_ERR("nimb_nv_read error %d SECTION %d", -1, static_cast<int>(section));
    return -1;
  }
  LWM2M_DBG("nimb_nv_read item %d SECTION %d DATA %s", static_cast<int>(kHostItem), static_cast<int>(section), buffer);
  return 0;
}

int32_t ostra_lwm2m_utils_nv_set_host_text(const char *text, uint32_t instance, uint32_t section) {
  if (!text || instance > 2 || section > 2 ||
      nv_set_text(kHostItem, section * kNvSection + instance * kNvSlot, text) != 0) {
    LWM2M_ERR("nimb_nv_write error %d SECTION %d", -1, static_cast<int>(section));
    return -1;
  }
  LWM2M_DBG("nimb_nv_write item %d SECTION %d DATA %s", static_cast<int>(kHostItem), static_cast<int>(section), text);
  return 0;
}

}  // extern "C"
