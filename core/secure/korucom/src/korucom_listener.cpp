// The KORUCom driver's listeners: their registration, the exchange of a call
// the secure OS parks on a listener, and the blocked calls it resumes.
#include "efs.h"
#include "korucom_internal.h"
#include "memheap.h"

namespace korucom_drv {

namespace {

void set_abort(client *c) {
  vekt_mutex_guard hold(&g.send_resp_mutex);
  c->abort = true;
  // A call parked on this listener waits for its answer there.
  vekt_cond_broadcast(&g.send_resp_cond);
}

}  // namespace

int korucom_register_listener(client *c, const void *arg) {
  korucom_register_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  if (find_listener(req.listener_id)) {
    KERR("Service is not unique and is already registered\n");
    return KORUCOM_ERR_DUPLICATE;
  }
  mem_object *m = nullptr;
  if (!lookup(req.mem_handle, mem_invoke, reinterpret_cast<void **>(&m))) return KORUCOM_ERR_INVALID;
  auto *e = static_cast<listener_entry *>(sys_calloc(1, sizeof(listener_entry)));
  if (!e || req.sb_length > m->size) {
    sys_free(e);
    put_ref(mem_invoke, m);
    return KORUCOM_ERR_NOMEM;
  }
  uint32_t words[3] = {req.listener_id, m->phys, req.sb_length};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, kCmdRegisterListener, words, 3, &resp);
  if (rc != 0 || resp.result != 0) {
    if (rc == 0) KERR("Error SB registration req: resp.result = %d\n", (int)resp.result);
    sys_free(e);
    put_ref(mem_invoke, m);
    return rc != 0 ? KORUCOM_ERR_INVALID : KORUCOM_ERR_REFUSED;
  }
  e->id = req.listener_id;
  e->mem_handle = req.mem_handle;
  e->sb_length = req.sb_length;
  e->mem = m;  // the lookup's reference is the entry's
  vekt_cond_init(&e->rcv_cond);
  vekt_cond_init(&e->resp_cond);
  e->client = c;
  vekt_pimutex_lock(&g.registered_listeners_mutex);
  listener_entry **tail = &g.registered_listeners;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  vekt_pimutex_unlock(&g.registered_listeners_mutex);
  c->type = kClientListener;
  c->listener_id = e->id;
  return 0;
}

// A call parked on the listener is given up first (its answer goes with
// status -1): the deregistration waits, as every request of the secure OS
// does, until no call is parked. The listener is released whatever command 5
// answers, as at the client's last release: a failure is reported, and the
// entry never outlives the client it points at.
int korucom_unregister_listener(client *c) {
  listener_entry *e = find_listener(c->listener_id);
  if (!e) return KORUCOM_ERR_NO_LISTENER;
  set_abort(c);
  vekt_cond_broadcast(&e->rcv_cond);
  // A woken waiter (a receiver, a blocked call) still has to leave the
  // entry's condition and read the entry: it is freed only once no waiter
  // and no exchange uses it.
  while (e->in_use || e->waiters != 0) vekt_cond_wait(&e->resp_cond, &g.app_access_lock);
  uint32_t words[1] = {e->id};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, kCmdDeregisterListener, words, 1, &resp);
  if (rc != 0) {
    KERR("scm_call() failed with err: %d (lstnr id=%d)\n", rc, (int)e->id);
    rc = KORUCOM_ERR_INVALID;
  } else if (resp.result != 0) {
    KERR("Failed resp.result=%d,(lstnr id=%d)\n", (int)resp.result, (int)e->id);
    rc = KORUCOM_ERR_REFUSED;
  }
  vekt_pimutex_lock(&g.registered_listeners_mutex);
  for (listener_entry **p = &g.registered_listeners; *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      break;
    }
  }
  vekt_pimutex_unlock(&g.registered_listeners_mutex);
  vekt_cond_destroy(&e->rcv_cond);
  vekt_cond_destroy(&e->resp_cond);
  put_ref(mem_invoke, e->mem);
  sys_free(e);
  c->type = kClientOpen;
  return rc;
}

int korucom_receive_req(client *c, const void *arg) {
  korucom_xfer_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0 || !req.buf || !req.length)
    return KORUCOM_ERR_INVALID;
  listener_entry *e = find_listener(c->listener_id);
  if (!e) {
    KERR("Invalid listener ID\n");
    return KORUCOM_ERR_NO_LISTENER;
  }
  e->waiters++;
  while (!e->rcv_req_flag && !c->abort) vekt_cond_wait(&e->rcv_cond, &g.app_access_lock);
  e->waiters--;
  if (c->abort) {
    KERR("Aborting Listener Service = %d\n", (int)e->id);
    // The unregistration waits for this thread to be out of the entry.
    vekt_cond_broadcast(&e->resp_cond);
    return KORUCOM_ERR_ABORT;
  }
  e->rcv_req_flag = false;
  if (req.length > e->sb_length) {
    KERR("[korucom_receive_req] Overflow\n");
    return KORUCOM_ERR_NOMEM;
  }
  return copy_to_caller(req.buf, req.length, e->mem->virt, req.length) == 0 ? 0 : KORUCOM_ERR_LOAD;
}

int korucom_reentrancy_send_resp(client *c, const void *arg) {
  korucom_xfer_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  listener_entry *e = find_listener(c->listener_id);
  if (!e) return KORUCOM_ERR_NO_LISTENER;
  if (req.length > e->sb_length) {
    KERR("[korucom_reentrancy_send_resp] Overflow\n");
    return KORUCOM_ERR_NOMEM;
  }
  if (copy_from_caller(e->mem->virt, req.length, req.buf, req.length) != 0) return KORUCOM_ERR_LOAD;
  e->send_resp_flag = true;
  vekt_mutex_guard hold(&g.send_resp_mutex);
  g.send_resp_flag = true;
  vekt_cond_broadcast(&g.send_resp_cond);
  return 0;
}

// Reads from a file descriptor into a memory object at an offset: the whole
// span must lie inside the object.
int fs_read_locked(mem_object *m, void *arg) {
  korucom_fs_read_req req;
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) return KORUCOM_ERR_INVALID;
  if ((uint64_t)req.offset + req.length > m->size) return KORUCOM_ERR_INVALID;
  uint32_t done = 0;
  while (done < req.length) {
    int32_t n = efs_read((int)req.fd, m->virt + req.offset + done, req.length - done);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  req.count = done;
  return copy_to_caller(arg, sizeof req, &req, sizeof req) == 0 ? 0 : KORUCOM_ERR_LOAD;
}

int unblock_locked(uint32_t listener, uint32_t session) {
  listener_entry *e = find_listener(listener);
  if (!e) {
    KERR("Invalid listener ID\n");
    return KORUCOM_ERR_INVALID;
  }
  e->waiters++;
  while (e->in_use) {
    KLOG("lsntr %d in_use = %d\n", (int)listener, 1);
    vekt_cond_wait(&e->resp_cond, &g.app_access_lock);
  }
  e->waiters--;
  // An unregistration waiting for the entry goes on once this call is out.
  vekt_cond_broadcast(&e->resp_cond);
  KLOG("Lsntr %d is available, unblock session(%d) in TZ\n", (int)listener, (int)session);
  uint32_t words[1] = {session};
  scm_resp resp;
  int rc = korucom_scm_call(KORUOS, kCmdContinueBlocked, words, 1, &resp);
  if (rc != 0) KERR("scm_call for continue blocked req for session %d failed, ret %d\n", (int)session, rc);
  return rc;
}

}  // namespace korucom_drv

using namespace korucom_drv;

extern "C" int korucom_process_listener_result(scm_desc *desc) {
  if (!desc) {
    KERR("desc is NULL\n");
    return KORUCOM_ERR_INVALID;
  }
  vekt_pimutex_lock(&g.app_access_lock);
  scm_resp resp = {(uint32_t)desc->ret[0], (uint16_t)desc->ret[1], (uint32_t)desc->ret[2]};
  const uint32_t first_listener = resp.data;
  int rc = 0;
  if (resp.result == KORUOS_RESULT_BLOCKED) {
    KLOG("App(%d) %s is blocked on listener %d\n", 0, "", (int)resp.data);
    rc = unblock_locked(resp.data, 0);
    if (rc != 0) KERR("failed to process App(%d) %s is blocked on listener %d\n", 0, "", (int)first_listener);
  } else if (resp.result == KORUOS_RESULT_INCOMPLETE) {
    g.app_block_count++;
    while (rc == 0 && resp.result == KORUOS_RESULT_INCOMPLETE) {
      listener_entry *e = find_listener(resp.data);
      if (!e) {
        KERR("Listener Svc %d does not exist\n", (int)resp.data);
        rc = KORUCOM_ERR_INVALID;
        break;
      }
      client *lc = e->client;
      if (!lc) {
        KERR("Client handle is not initialized\n");
        rc = KORUCOM_ERR_INVALID;
        break;
      }
      const uint32_t id = e->id;
      // The entry and its client stay while in_use is set: unregistering
      // waits for it.
      e->in_use = true;
      e->rcv_req_flag = true;
      vekt_cond_broadcast(&e->rcv_cond);
      KLOG("waking up rcv_req_cw and waiting for send_resp_cw\n");
      vekt_pimutex_unlock(&g.app_access_lock);
      vekt_pimutex_lock(&g.send_resp_mutex);
      while (!g.send_resp_flag && !lc->abort) vekt_cond_wait(&g.send_resp_cond, &g.send_resp_mutex);
      const bool aborted = !g.send_resp_flag;
      g.send_resp_flag = false;
      vekt_pimutex_unlock(&g.send_resp_mutex);
      vekt_pimutex_lock(&g.app_access_lock);
      e->send_resp_flag = false;
      uint32_t status = 0;
      if (aborted) {
        KERR("Abort clnt %d waiting on lstnr svc %d, ret %d", 0, (int)id, -1);
        status = (uint32_t)-1;
      }
      int send = 0;
      if (vekt_mem_cache_clean((uint32_t)(uintptr_t)e->mem->virt, e->sb_length, VEKT_CACHE_OP_CLEAN,
                               VEKT_CACHE_DATA) != 0) {
        KERR("cache operation failed %d\n", -1);
        send = KORUCOM_ERR_INVALID;
      } else {
        const bool clocked = id == kClockedListener;
        if (clocked && secure_clock(true) != 0) KERR("CLK_KORU enabling failed (%d)\n", KORUCOM_ERR_LOAD);
        uint32_t words[2] = {id, status};
        send = korucom_scm_call(KORUOS, kCmdListenerResponse, words, 2, &resp);
        if (clocked) secure_clock(false);
      }
      e->in_use = false;
      vekt_cond_broadcast(&e->resp_cond);
      if (send != 0) {
        KERR("scm_call() failed with err: %d (app_id = %d)\n", send, 0);
        rc = send;
        break;
      }
      if (aborted) break;
      if (resp.result == KORUOS_RESULT_SUCCESS || resp.result == KORUOS_RESULT_INCOMPLETE) continue;
      if (resp.result == KORUOS_RESULT_BLOCKED) {
        if (resp.data == id) {
          KERR("lstnr %d should not be blocked!\n", (int)id);
          rc = KORUCOM_ERR_INVALID;
        } else {
          KLOG("send lsr %d rsp, but app %d block on lsr %d\n", (int)id, 0, (int)resp.data);
          rc = unblock_locked(resp.data, 0);
        }
        break;
      }
      KERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)resp.result, 0, (int)id);
      rc = KORUCOM_ERR_INVALID;
    }
    g.app_block_count--;
    vekt_cond_broadcast(&g.app_block_cond);
    if (rc != 0) KERR("process_incomplete_cmd failed err: %d\n", rc);
  }
  desc->ret[0] = resp.result;
  desc->ret[1] = resp.resp_type;
  desc->ret[2] = resp.data;
  if (rc != 0) KERR("Failed on cmd %d for lsnr %d session %d, ret = %d\n", 0, (int)resp.data, 0, rc);
  vekt_pimutex_unlock(&g.app_access_lock);
  return rc;
}
