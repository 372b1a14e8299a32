// Finds the CORE_TOP_CSR block once, through the register-mapping device.
#include "smem_csr.h"

#include "dal.h"
#include "err.h"
#include "hwio.h"

namespace {
constexpr uint32_t kCoreTopCsrPhys = 0x01900000;
uint32_t g_base;
DalDeviceHandle *g_hwio;
}  // namespace

uint32_t smem_core_top_csr_base(void) {
  if (g_base) return g_base;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &h) != DAL_SUCCESS || !h) {
    // Until the register-mapping device is in the image, blocks are reached
    // one to one at their physical address, as that device would map them.
    g_base = kCoreTopCsrPhys;
    return g_base;
  }
  uint32_t virt = 0;
  int st = reinterpret_cast<const HWIOInterface *>(h->iface)->MapRegion(h, "CORE_TOP_CSR", &virt);
  if (st != DAL_SUCCESS || virt == 0) ERR_FATAL(st, virt, 0);
  g_base = virt;
  g_hwio = h;
  return g_base;
}

void smem_core_top_csr_forget(void) {
  if (g_hwio) DalDev_Detach(g_hwio);
  g_hwio = nullptr;
  g_base = 0;
}
