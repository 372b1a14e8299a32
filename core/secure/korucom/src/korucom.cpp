// The KORUCom driver, the normal world's client of the secure OS.
// app_access_lock serialises every control command and secure call; the
// listener exchange lets go of it while a listener thread serves the parked
// call, so that the listener's receive and send can run.
#include <string.h>

#include "korucom_internal.h"
#include "memheap.h"

namespace korucom_drv {
korucom_driver g;
}  // namespace korucom_drv

using namespace korucom_drv;

extern "C" int korucom_ioctl(uint32_t cmd, uint32_t handle, void *arg) {
  switch (cmd) {
  case KORUCOM_IOCTL_OPEN: {
    auto *c = static_cast<client *>(sys_calloc(1, sizeof(client)));
    if (!c) return KORUCOM_ERR_NOMEM;
    c->type = kClientOpen;
    int h = drv_obj_open(client_invoke, c, 0);
    if (h < 0) {
      sys_free(c);
      return h;
    }
    return h;
  }
  case KORUCOM_IOCTL_CLOSE:
  case KORUCOM_IOCTL_MEM_FREE:
    return drv_obj_remove((int)handle, 0) == 0 ? 0 : -4;
  case KORUCOM_IOCTL_MEM_ALLOC: {
    korucom_mem_alloc_req req;
    if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
    if (req.pool > 1) {
      KERR("Invalid pool id: 0x%x", req.pool);
      return 0;
    }
    auto *m = static_cast<mem_object *>(sys_calloc(1, sizeof(mem_object)));
    if (!m || !make_region(req.size, &m->region, &m->virt, &m->phys)) {
      sys_free(m);
      return -3;
    }
    m->size = req.size;
    // The table's reference is the object's only one.
    int h = drv_obj_open(mem_invoke, m, 0);
    if (h < 0) {
      vekt_mem_region_delete(m->region);
      sys_free(m);
      return -7;
    }
    return h;
  }
  default:
    break;
  }
  if (cmd == KORUCOM_IOCTL_FS_READ_TO_KERNEL_BUF) {
    mem_object *m = nullptr;
    if (!lookup(handle, mem_invoke, reinterpret_cast<void **>(&m))) return -4;
    vekt_pimutex_lock(&g.app_access_lock);
    int rc = fs_read_locked(m, arg);
    vekt_pimutex_unlock(&g.app_access_lock);
    put_ref(mem_invoke, m);
    return rc;
  }
  client *c = nullptr;
  if (!lookup(handle, client_invoke, reinterpret_cast<void **>(&c))) return -4;
  if (!c) {
    KERR("Invalid/uninitialized device handle\n");
    return KORUCOM_ERR_INVALID;
  }
  vekt_pimutex_lock(&g.app_access_lock);
  int rc;
  if (c->abort) {
    KERR("Aborting korucom driver\n");
    rc = KORUCOM_ERR_ABORT;
  } else {
    switch (cmd) {
    case KORUCOM_IOCTL_LOAD_APP:
      if (c->type != kClientOpen && c->type != kClientApp) {
        KERR("load app req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_load_app(c, arg);
      }
      break;
    case KORUCOM_IOCTL_REGISTER_LISTENER:
      if (c->type != kClientOpen) {
        KERR("reg lstnr req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_register_listener(c, arg);
      }
      break;
    case KORUCOM_IOCTL_UNREGISTER_LISTENER:
      if (c->type != kClientListener) {
        KERR("unreg lstnr req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_unregister_listener(c);
      }
      break;
    case KORUCOM_IOCTL_RECEIVE_REQ:
      if (c->type != kClientListener) {
        KERR("receive req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_receive_req(c, arg);
      }
      break;
    case KORUCOM_IOCTL_SEND_RESP:
      if (c->type != kClientListener) {
        KERR("send resp req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_reentrancy_send_resp(c, arg);
      }
      break;
    case KORUCOM_IOCTL_VERSION:
      rc = copy_to_caller(arg, 4, &g.koruos_version, 4) == 0 ? 0 : KORUCOM_ERR_INVALID;
      break;
    case KORUCOM_IOCTL_APP_LOADED_QUERY: {
      char name[kNameMax];
      uint32_t id = 0;
      rc = app_name_from(arg, name) ? query_app(name, &id) : KORUCOM_ERR_INVALID;
      break;
    }
    case KORUCOM_IOCTL_UNLOAD_APP:
      if (c->type != kClientApp) {
        KERR("unload app req: invalid handle (%d)\n", (int)c->type);
        rc = KORUCOM_ERR_INVALID;
      } else {
        rc = korucom_unload_app(c);
      }
      break;
    default:
      KERR("Invalid IOCTL: 0x%x\n", cmd);
      rc = KORUCOM_ERR_INVALID;
      break;
    }
  }
  vekt_pimutex_unlock(&g.app_access_lock);
  put_ref(client_invoke, c);
  return rc;
}

extern "C" int korucom_driver_init(void) {
  if (!g.made) {
    if (vekt_pimutex_init(&g.app_access_lock) != 0 || vekt_pimutex_init(&g.registered_listeners_mutex) != 0 ||
        vekt_pimutex_init(&g.send_resp_mutex) != 0)
      return -1;
    vekt_cond_init(&g.app_block_cond);
    vekt_cond_init(&g.send_resp_cond);
    g.made = true;
  }
  g.koruos_version = kInitialVersion;
  vekt_pimutex_lock(&g.app_access_lock);
  int rc = 0;
  do {
    uint32_t feature = kFeatureVersion;
    scm_resp resp;
    rc = korucom_scm_call(kFeatureSvc, kFeatureVersionCmd, &feature, 1, &resp);
    if (rc != 0) {
      KERR("Failed to get KORU version info %d\n", rc);
      break;
    }
    g.koruos_version = resp.result;
    KLOG("korucom.koru_version = 0x%x\n", g.koruos_version);
    g.reentrancy_phase = kReentrancyPhase1;
    g.whitelist_support = 0;
    if (g.koruos_version >= kSecappVersion) {
      int clk = secure_clock(true);
      if (clk != 0) {
        KERR("CLK_KORU enabling failed (%d)\n", clk);
        secure_clock(false);
        rc = KORUCOM_ERR_LOAD;
        break;
      }
      uint32_t words[2] = {kSecappBase, kSecappSize};
      int send = korucom_scm_call(KORUOS, kCmdSecappRegion, words, 2, &resp);
      secure_clock(false);
      if (send != 0 || resp.result != 0) {
        KERR("send secapp reg fail %d resp.res %d\n", send, (int)resp.result);
        rc = KORUCOM_ERR_INVALID;
        break;
      }
    }
    if (!g.log_region) {
      uint32_t phys = 0;
      if (!make_region(KORUCOM_LOG_BUF_SIZE, &g.log_region, &g.log_virt, &phys)) {
        KERR("log buffer allocation failed\n");
        rc = KORUCOM_ERR_NOMEM;
        break;
      }
      uint32_t words[2] = {phys, KORUCOM_LOG_BUF_SIZE};
      int send = korucom_scm_call(KORUOS, kCmdRegisterLogBuffer, words, 2, &resp);
      if (send != 0 || resp.result != 0) {
        KERR("log buffer registration failed %d %d\n", send, (int)resp.result);
        vekt_mem_region_delete(g.log_region);
        g.log_region = nullptr;
        g.log_virt = nullptr;
        rc = send != 0 ? send : KORUCOM_ERR_INVALID;
        break;
      }
    }
  } while (false);
  vekt_pimutex_unlock(&g.app_access_lock);
  if (rc != 0) return rc;
  if (g.koruos_version > kInitialVersion && !g.tessera_loaded) {
    vekt_pimutex_lock(&g.app_access_lock);
    int load = korucom_load_tessera("tessera");
    vekt_pimutex_unlock(&g.app_access_lock);
    if (load == 0) {
      KLOG("tessera is loaded\n");
      g.tessera_loaded = true;
    } else {
      KERR("failed to load tessera\n");
    }
  }
  if (drv_obj_init() != 0) {
    KERR("Driver object init failed\n");
    return -1;
  }
  g.state = kDriverInitialised;
  return 0;
}

extern "C" void *korucom_log_buffer(uint32_t *size) {
  if (size) *size = g.log_virt ? KORUCOM_LOG_BUF_SIZE : 0;
  return g.log_virt;
}

extern "C" uint32_t korucom_version(void) { return g.koruos_version; }

extern "C" int korucom_tessera_loaded(void) { return g.tessera_loaded ? 1 : 0; }

extern "C" void korucom_reset_for_test(void) {
  // Called inside the kernel run whose regions it gives back.
  while (g.registered_listeners) {
    listener_entry *e = g.registered_listeners;
    g.registered_listeners = e->next;
    put_ref(mem_invoke, e->mem);
    sys_free(e);
  }
  if (g.log_region) vekt_mem_region_delete(g.log_region);
  g.log_region = nullptr;
  g.log_virt = nullptr;
  g.tessera_loaded = false;
  g.app_block_count = 0;
  g.send_resp_flag = false;
  g.smcinvoke_listener = false;
  g.state = kDriverUninitialised;
  g.made = false;
  crypto_vote_reset();
}
