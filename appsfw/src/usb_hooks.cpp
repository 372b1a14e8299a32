// The USB stack's start-up entry: the serial adaptation layers install their
// function drivers' init before the selector builds the composition, since
// the device core leaves out a function whose adaptation layer is missing;
// the modem's identity is stored before either, since the serial number and
// the network function's MAC address are made from it at the stack's start.
#include <string.h>

#include "appsfw_image.h"
#include "dsm_pool.h"
#include "f3_msg.h"
#include "hsu_al_ser_acm.h"
#include "hsu_conf_sel.h"
#include "jos_mem.h"
#include "nexo_client.h"
#include "nimb_info_nexo.h"
#include "rcinit.h"

namespace {

// Bounded: a modem that does not answer leaves the texts to the chip, and
// the stack starts all the same.
constexpr uint32_t kIdentityConnectMs = 3000;
constexpr uint32_t kIdentityRequestMs = 2000;

// The IMEI the modem's device management service reports.
void store_modem_identity() {
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type client = 0;
  if (nexo_client_init_instance(&nimb_info_idl::kDms, 0, nullptr, nullptr, &os, kIdentityConnectMs, &client) != 0 ||
      !client) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "hsusb: no modem identity service, the chip's identity is used");
    return;
  }
  nimb_dms_serial_resp r{};
  const int32_t sent =
      nexo_client_send_msg_sync(client, NIMB_DMS_GET_SERIAL, nullptr, 0, &r, sizeof r, kIdentityRequestMs);
  r.imei[sizeof r.imei - 1] = '\0';
  if (sent != 0 || r.resp.result != 0 || !r.imei_valid || hsu_identity_store_imei_text(r.imei) != 1)
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "hsusb: no IMEI from the modem, the chip's identity is used");
  nexo_client_release(client);
}

// At shutdown the device leaves the bus and the controller driver gives its
// memory back, as a host sees the cable pulled.
void hsusb_term(void *) { hsu_conf_sel_stack_stop(nullptr); }

}  // namespace

extern "C" void appsfw_hsusb_init(void) {
  store_modem_identity();
  hsu_al_ser_acm_start(&dsm_large_item_pool);
  hsu_conf_sel_init();
  rcinit_register_termfn_group(2, hsusb_term);
}
