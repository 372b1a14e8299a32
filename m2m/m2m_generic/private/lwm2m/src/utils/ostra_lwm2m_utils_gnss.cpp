// The agent's GNSS service: the position service of the nimb GNSS API run
// from start to stop on handle slot 17, and the last location record it
// delivered, shared by the location object's reads.
#include <math.h>
#include <string.h>

#include "nimb_gnss.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_lwm2m_utils_gnss"
#include "ostra_lwm2m_utils_debug.h"

namespace {

lwm2m_gnss_position g_position;
nimb_os_mtx_t g_gnss_mtx;

bool ensure_mutex() {
  if (g_gnss_mtx) return true;
  nimb_os_mtx_guard g(lwm2m_mtx_app_config());
  if (g_gnss_mtx) return true;
  nimb_os_attr_t attr = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 2, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, 0u,
                              reinterpret_cast<uint32_t>("lwm2mGnssMtx")) != 0) {
    LWM2M_ERR("%s@%d: error in setting mutex", __func__, __LINE__);
    return false;
  }
  nimb_os_mtx_t m = nullptr;
  uint32_t r = nimb_os_mtx_init(&m, &attr);
  if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0 || !m) {
    LWM2M_ERR("%s@%d: error in initializing mutex", __func__, __LINE__);
    return false;
  }
  g_gnss_mtx = m;
  return true;
}

void on_event(nimb_gnss_handle, uint32_t event, uint32_t size, void *data, void *) {
  if (event != NIMB_GNSS_EVENT_POSITION || !data || size < NIMB_GNSS_REPORT_BYTES || !g_gnss_mtx) return;
  nimb_os_mtx_guard g(g_gnss_mtx);
  memcpy(g_position.Report, data, NIMB_GNSS_REPORT_BYTES);
  g_position.Valid = 1;
}

int32_t ostra_lwm2m_utils_gnss_init() {
  if (getTaskLwm2mHandle(0, LWM2M_HND_GNSS)) return -1;
  if (!ensure_mutex()) return -1;
  nimb_gnss_handle h = nullptr;
  if (nimb_gnss_init(&h, on_event, nullptr) != 1 || !h) {
    LWM2M_ERR("%s@%d: failed initializing gnss service", __func__, __LINE__);
    return -1;
  }
  setTaskLwm2mHandle(0, LWM2M_HND_GNSS, reinterpret_cast<uint32_t>(h));
  return 0;
}

void ostra_lwm2m_utils_gnss_deinit(nimb_gnss_handle h) {
  nimb_gnss_deinit(h);
  setTaskLwm2mHandle(0, LWM2M_HND_GNSS, 0);
}

}  // namespace

extern "C" {

int32_t ostra_lwm2m_utils_gnss_start(void) {
  if (ostra_lwm2m_utils_gnss_init() != 0) return -1;
  auto h = reinterpret_cast<nimb_gnss_handle>(getTaskLwm2mHandle(0, LWM2M_HND_GNSS));
  if (static_cast<int32_t>(nimb_gnss_enable(h, NIMB_GNSS_SERVICE_POSITION)) <= 0) {
    LWM2M_ERR("%s@%d: error in gnss enabling", __func__, __LINE__);
    ostra_lwm2m_utils_gnss_deinit(h);  // a later start may try again
    return -1;
  }
  if (nimb_gnss_start(h) == 0) {
    LWM2M_ERR("%s@%d: error in gnss starting", __func__, __LINE__);
    nimb_gnss_disable(h, NIMB_GNSS_SERVICE_POSITION);
    ostra_lwm2m_utils_gnss_deinit(h);
    return -1;
  }
  return 0;
}

int32_t ostra_lwm2m_utils_gnss_stop(void) {
  auto h = reinterpret_cast<nimb_gnss_handle>(getTaskLwm2mHandle(0, LWM2M_HND_GNSS));
  if (!h) return 0;
  int32_t r = 0;
  if (static_cast<int32_t>(nimb_gnss_stop(h)) <= 0) {
    LWM2M_ERR("%s@%d: error in gnss stopping", __func__, __LINE__);
    r = -1;
  }
  if (nimb_gnss_disable(h, NIMB_GNSS_SERVICE_POSITION) == 0) {
    LWM2M_ERR("%s@%d: error in gnss disabling", __func__, __LINE__);
    r = -1;
  }
  ostra_lwm2m_utils_gnss_deinit(h);
  return r;
}

int32_t ostra_lwm2m_utils_gnss_get_data(lwm2m_gnss_position **out) {
  if (!out) return -2;
  if (!ensure_mutex()) return -1;
  nimb_os_mtx_guard g(g_gnss_mtx);
  g_position.Speed = sqrt(g_position.VelocityEast * g_position.VelocityEast +
                          g_position.VelocityNorth * g_position.VelocityNorth);
  *out = &g_position;
  return 0;
}

// A copy of the record taken under its mutex, for a reader that must not
// see an event overwrite it half-way.
int32_t ostra_lwm2m_utils_gnss_copy(lwm2m_gnss_position *out) {
  lwm2m_gnss_position *p = nullptr;
  if (!out || ostra_lwm2m_utils_gnss_get_data(&p) != 0) return -1;
  nimb_os_mtx_guard g(g_gnss_mtx);
  *out = *p;
  return 0;
}

void ostra_lwm2m_utils_gnss_reset_state(void) {
  g_position = lwm2m_gnss_position{};
  g_gnss_mtx = nullptr;
}

void ostra_lwm2m_utils_gnss_set_report(const void *report) {
  if (!report || !ensure_mutex()) return;
  on_event(nullptr, NIMB_GNSS_EVENT_POSITION, NIMB_GNSS_REPORT_BYTES, const_cast<void *>(report), nullptr);
}

}  // extern "C"
