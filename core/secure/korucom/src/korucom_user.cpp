// The KORUCom user API a listener's service calls: a listener with its
// shared buffer, and its receive and send.
#include "korucom_internal.h"
#include "memheap.h"

using namespace korucom_drv;

struct korucom_handle {
  uint32_t sb_length;
  uint32_t listener_id;
  uint32_t dev;
  uint32_t version;
  uint32_t mem;
};

extern "C" int KORUCom_register_listener(korucom_handle **handle, uint32_t listener_id, uint32_t sb_length) {
  KLOG("KORUCom_register_listener %d sb_length = 0x%x\n", (int)listener_id, sb_length);
  if (!handle || *handle) return -1;
  auto *h = static_cast<korucom_handle *>(sys_calloc(1, sizeof(korucom_handle)));
  if (!h) return -1;
  h->sb_length = sb_length;
  h->listener_id = listener_id;
  int dev = korucom_ioctl(KORUCOM_IOCTL_OPEN, 0, nullptr);
  if (dev < 0) {
    sys_free(h);
    return -1;
  }
  h->dev = (uint32_t)dev;
  int rc = korucom_ioctl(KORUCOM_IOCTL_VERSION, h->dev, &h->version);
  if (rc == 0 && listener_id == 0x7000 && sb_length != 0x80000 && h->version < 0x1401000u) {
    KERR("Error: Invalid SFS listener size");
    rc = -1;
  }
  if (rc == 0 && sb_length >= 0xFFFFF001u) rc = -1;
  if (rc == 0) {
    korucom_mem_alloc_req mreq = {(sb_length + 4095u) & ~4095u, 4096, 0};
    int mem = korucom_ioctl(KORUCOM_IOCTL_MEM_ALLOC, 0, &mreq);
    if (mem <= 0) rc = -1;
    else h->mem = (uint32_t)mem;
  }
  if (rc == 0) {
    korucom_register_req rreq = {listener_id, h->mem, sb_length};
    rc = korucom_ioctl(KORUCOM_IOCTL_REGISTER_LISTENER, h->dev, &rreq);
    if (rc == KORUCOM_ERR_DUPLICATE) {
      KERR("Warning::lstnr ID %d already registered", (int)listener_id);
      rc = -2;
    } else if (rc != 0) {
      KERR("Error::Register listener ioctl failed for lstnr ID %d & ret=%d\n", (int)listener_id, rc);
      rc = -1;
    }
  }
  if (rc != 0) {
    if (h->mem) korucom_ioctl(KORUCOM_IOCTL_MEM_FREE, h->mem, nullptr);
    korucom_ioctl(KORUCOM_IOCTL_CLOSE, h->dev, nullptr);
    sys_free(h);
    return rc;
  }
  // The listener entry holds its own reference to the memory object.
  korucom_ioctl(KORUCOM_IOCTL_MEM_FREE, h->mem, nullptr);
  h->mem = 0;
  *handle = h;
  return 0;
}

extern "C" int KORUCom_unregister_listener(korucom_handle *h) {
  if (!h) return -1;
  KLOG("KORUCom_unregister_listener %u \n", h->listener_id);
  // Whatever the answer, the handle names no registration afterwards (the
  // driver releases the listener even when the secure OS refuses): the
  // device and the record go too, and the failure is still reported.
  int rc = korucom_ioctl(KORUCOM_IOCTL_UNREGISTER_LISTENER, h->dev, nullptr);
  korucom_ioctl(KORUCOM_IOCTL_CLOSE, h->dev, nullptr);
  sys_free(h);
  return rc;
}

extern "C" int KORUCom_receive_req(korucom_handle *h, void *buf, uint32_t len) {
  if (!h || !buf || !len) return -1;
  korucom_xfer_req req = {buf, 0, len};
  return korucom_ioctl(KORUCOM_IOCTL_RECEIVE_REQ, h->dev, &req);
}

extern "C" int KORUCom_send_resp(korucom_handle *h, const void *buf, uint32_t len) {
  if (!h || !buf || len > h->sb_length) return -1;
  korucom_xfer_req req = {const_cast<void *>(buf), 0, len};
  return korucom_ioctl(KORUCOM_IOCTL_SEND_RESP, h->dev, &req);
}
