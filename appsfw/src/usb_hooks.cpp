// The USB stack's start-up entry: the serial adaptation layers install their
// function drivers' init before the selector builds the composition, since
// the device core leaves out a function whose adaptation layer is missing.
#include "appsfw_image.h"
#include "dsm_pool.h"
#include "hsu_al_ser_acm.h"
#include "hsu_conf_sel.h"
#include "rcinit.h"

namespace {

// At shutdown the device leaves the bus and the controller driver gives its
// memory back, as a host sees the cable pulled.
void hsusb_term(void *) { hsu_conf_sel_stack_stop(nullptr); }

}  // namespace

extern "C" void appsfw_hsusb_init(void) {
  hsu_al_ser_acm_start(&dsm_large_item_pool);
  hsu_conf_sel_init();
  rcinit_register_termfn_group(2, hsusb_term);
}
