// The DWC3 driver in the stack's driver framework: its attach on a
// controller device brings up the driver on the stack's OS layers and
// registers it with its device core; detach undoes both.
#include <new>

#include "hsu_core.h"
#include "jstart.h"
#include "snps_dcd.h"

namespace {

int fw_attach(jdevice_t dev) {
  auto *sc = new (j_device_get_softc(dev)) snps_dcd_softc{};
  sc->os_layers = 1;
  int rc = snps_usb3_dcd_attach(sc, dev);
  if (rc) return rc;
  core_t *core = nullptr;
  rc = core_register_dcd(sc, &snps_dcd_ops, &core);
  if (rc) {
    snps_usb3_dcd_detach(sc);
    return rc;
  }
  return 0;
}

int fw_detach(jdevice_t dev) {
  auto *sc = static_cast<snps_dcd_softc *>(j_device_get_softc(dev));
  if (sc->state >= SNPS_STATE_ENABLED) snps_dcd_ops_disable(sc);
  if (sc->core) core_unregister_dcd(static_cast<core_t *>(sc->core));
  return snps_usb3_dcd_detach(sc);
}

int fw_ioctl(jdevice_t dev, uint32_t cmd, void *arg) {
  return snps_usb3_dcd_ioctl(static_cast<snps_dcd_softc *>(j_device_get_softc(dev)), cmd, arg);
}

const jdriver_ops kOps = {nullptr, fw_attach, fw_detach, nullptr, nullptr, fw_ioctl, nullptr};

}  // namespace

extern "C" int snps_dcd_driver_register(void) {
  return jdriver_register(JDRIVER_CONTROLLER, &kOps, "snps_usb3_dcd", SNPS_USB3_DCD_TYPE_ID, sizeof(snps_dcd_softc));
}
