/* Sample application of the device-information calls: makes a handle,
 * gives it a region for its change records, reads the IMEI and the cell
 * id, tries a record outside its memory and an unsupported item, and asks
 * for the cell id's changes; each change comes to on_change on the module's
 * callback thread.
 *
 * Mailbox: state 1 once set up; words[0] the handle, words[1] the region's
 * registration, words[2] the IMEI read, words[3] 1 when the IMEI was
 * param's digits ("350000000000006" when param is 0), words[4] the cell id's
 * read, words[5] the cell id, words[6] the read into memory outside the
 * module, words[7] the read of item 20, words[8] the callback's setting;
 * callbacks the changes taken, last_data the last one's value, result 1
 * while every change came in the registered region with the handle.
 *
 * The console says what it read and that it waits for the cell id's
 * changes, or "devinfo_app: failed:", the call that failed and its result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static device_info_rec region;
static device_info_rec rec;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint32_t args[10] = {a3};
  return hx_kernel_call(id, a1, a2, args);
}

static void on_change(unsigned long handle, unsigned long record, unsigned long a3, unsigned long a4,
                      unsigned long a5) {
  (void)a3;
  (void)a4;
  (void)a5;
  const device_info_rec *r = (const device_info_rec *)record;
  if (handle != hx_mb.words[0] || r != &region || r->item_id != 17) hx_mb.result = 0;
  hx_mb.last_data = (uint32_t)r->value.integer;
  hx_mb.callbacks++;
}

void hx_module_start(uint32_t param) {
  (void)param;
  static const char imei[] = "350000000000006";
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_mb.result = 1;
  uint32_t handle = 0;
  int32_t rc = call(ZUBO_DEVICE_INFO_ID_INIT, (uint32_t)&handle, 0, 0);
  hx_mb.words[0] = rc == 0 ? handle : 0;
  hx_mb.words[1] = (uint32_t)call(NET_SHM_ID_REGISTER, handle, ZUBO_DEVICE_INFO_APP_TYPE, (uint32_t)&region);
  hx_mb.words[2] = (uint32_t)call(ZUBO_DEVICE_INFO_ID_GET2, handle, 1, (uint32_t)&rec);
  uint32_t same = rec.type == 2 && rec.value.text.length == sizeof imei - 1;
  for (uint32_t i = 0; same && i < sizeof imei - 1; i++) same = rec.value.text.text[i] == imei[i];
  hx_mb.words[3] = same;
  hx_mb.words[4] = (uint32_t)call(ZUBO_DEVICE_INFO_ID_GET2, handle, 17, (uint32_t)&rec);
  hx_mb.words[5] = (uint32_t)rec.value.integer;
  hx_mb.words[6] = (uint32_t)call(ZUBO_DEVICE_INFO_ID_GET2, handle, 1, 0x1000);
  hx_mb.words[7] = (uint32_t)call(ZUBO_DEVICE_INFO_ID_GET2, handle, 20, (uint32_t)&rec);
  hx_mb.words[8] = (uint32_t)call(ZUBO_DEVICE_INFO_ID_SET_CALLBACK, handle, 17, (uint32_t)on_change);
  hx_mb.state = 1;
  if (rc != 0)
    hx_print("devinfo_app: failed: the handle, result %d", (int)rc);
  else if (hx_mb.words[1])
    hx_print("devinfo_app: failed: registering the change records' region, result %d", (int)hx_mb.words[1]);
  else if (hx_mb.words[2])
    hx_print("devinfo_app: failed: reading the IMEI, result %d", (int)hx_mb.words[2]);
  else if (hx_mb.words[4])
    hx_print("devinfo_app: failed: reading the cell id, result %d", (int)hx_mb.words[4]);
  else if (hx_mb.words[8])
    hx_print("devinfo_app: failed: asking for the cell id's changes, result %d", (int)hx_mb.words[8]);
  else
    hx_print("devinfo_app: IMEI %s, cell id %u; waiting for the cell id's changes",
             hx_mb.words[3] ? "as expected" : "read", (unsigned)hx_mb.words[5]);
}
