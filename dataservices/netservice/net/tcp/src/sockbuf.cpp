// Socket buffers: chains of records of segment descriptors, counted in
// bytes against the reservation, and the wake-ups of those waiting on them.
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "net_sock.h"

namespace {

uint32_t chain_len(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->m_next) n += m->m_len;
  return n;
}

bool type_allowed(uint32_t type) { return type == NET_MT_DATA || type == NET_MT_HEADER || type == NET_MT_SONAME; }

uint32_t room_after(const mbuf *m) {
  if (!m->m_base) return 0;
  return static_cast<uint32_t>(m->m_base + m->m_size - (m->m_data + m->m_len));
}

mbuf *last_record(sockbuf *sb) {
  mbuf *r = sb->sb_mb;
  while (r && r->m_act) r = r->m_act;
  return r;
}

// The task whose wake-ups are held (the stack task draining its received
// packets), and whether it holds any; set under lock 4. A reader or writer
// the stack task woke under the lock used to run at once, being more urgent,
// stop again on the lock, and take one segment when it got it back: two
// hand-offs a segment, where one a burst does. The flush reads both without
// the lock, to pass by quickly when nothing is held: only the holder sets
// g_held, and the holder is the one that flushes.
std::atomic<net_task> g_holder{nullptr};
std::atomic<bool> g_held{false};

}  // namespace

extern "C" void sock_wake(sock_record *so) {
  if (!so->so_event) return;
  net_task holder = g_holder.load(std::memory_order_relaxed);
  if (holder && holder == vekt_thread_get_id()) {
    so->so_wake_held = 1;
    g_held.store(true, std::memory_order_relaxed);
    return;
  }
  net_set_event(so->so_event, 1);
}

extern "C" void sock_wake_hold(void) { g_holder.store(vekt_thread_get_id(), std::memory_order_relaxed); }

extern "C" void sock_wake_forget(void) {
  g_holder.store(nullptr, std::memory_order_relaxed);
  g_held.store(false, std::memory_order_relaxed);
}

extern "C" void sock_wake_flush(void) {
  net_task self = vekt_thread_get_id();
  net_task mine = self;
  g_holder.compare_exchange_strong(mine, nullptr, std::memory_order_relaxed);
  if (!g_held.load(std::memory_order_relaxed)) return;
  // Read while the caller holds no lock: no inherited priority is in it.
  const int priority = vekt_thread_get_priority(self);
  net_lock(NET_LOCK_SOCK, -1);
  g_held.store(false, std::memory_order_relaxed);
  // The events are set under the lock, from the socket list: a socket freed
  // since its wake-up was held is gone from it, and a waiter that checked
  // its buffer before it slept finds the bit its event keeps. Until the lock
  // is let go this task is the most urgent, so those woken wait for it to
  // let go instead of stopping on the lock.
  const bool raised = priority > 0 && vekt_thread_set_priority(self, 0) == VEKT_OK;
  for (sock_record *so = net_sock_list; so; so = so->next) {
    if (!so->so_wake_held) continue;
    so->so_wake_held = 0;
    if (so->so_event) net_set_event(so->so_event, 1);
  }
  net_unlock(NET_LOCK_SOCK);
  if (raised) vekt_thread_set_priority(self, static_cast<uint16_t>(priority));
}

extern "C" int sockbuf_reserve(sockbuf *sb, uint32_t size) {
  sb->sb_hiwat = size;
  sb->sb_lowat = 0;
  sb->sb_mbmax = 2 * size < SB_LIMIT_MAX ? 2 * size : SB_LIMIT_MAX;
  return 1;
}

extern "C" int sock_reserve(sock_record *so, uint32_t send_size, uint32_t receive_size) {
  if (!sockbuf_reserve(&so->so_snd, send_size)) return 1;
  if (!sockbuf_reserve(&so->so_rcv, receive_size)) {
    sockbuf_release(&so->so_snd);
    return 1;
  }
  return 0;
}

extern "C" void sockbuf_release(sockbuf *sb) {
  sockbuf_flush(sb);
  sb->sb_hiwat = sb->sb_mbmax = sb->sb_lowat = 0;
}

extern "C" void sockbuf_flush(sockbuf *sb) {
  if (sb->sb_flags & SB_LOCKED) net_fatal("sbflush");
  while (sb->sb_mb) {
    mbuf *next = sb->sb_mb->m_act;
    m_free_chain(sb->sb_mb);
    sb->sb_mb = next;
  }
  sb->sb_cc = 0;
  sb->sb_mbcnt = 0;
}

extern "C" void sockbuf_drop(sockbuf *sb, uint32_t length) {
  mbuf *m = sb->sb_mb;
  mbuf *next = m ? m->m_act : nullptr;
  while (length > 0) {
    if (!m) {
      if (!next) net_fatal("sbdrop");
      m = next;
      next = m->m_act;
      continue;
    }
    if (m->m_len > length) {
      m->m_data += length;
      m->m_len -= length;
      sb->sb_cc -= length;
      break;
    }
    length -= m->m_len;
    sb->sb_cc -= m->m_len;
    m = m_free(m);
  }
  while (m && m->m_len == 0) m = m_free(m);
  if (m) {
    m->m_act = next;
    sb->sb_mb = m;
  } else {
    sb->sb_mb = next;
  }
}

extern "C" void sockbuf_append(sockbuf *sb, mbuf *chain) {
  if (!chain) return;
  mbuf *record = last_record(sb);
  if (!record) {
    sockbuf_append_record(sb, chain);
    return;
  }
  mbuf *last = record;
  while (last->m_next) last = last->m_next;
  while (chain) {
    if (!type_allowed(chain->m_type)) net_fatal("sbappend type");
    // Stream data fill the tail of a buffer no one else holds, so a run of
    // sends does not pin a buffer per send: sends a little over half a
    // buffer each (a TLS record of a 1024-byte fragment) would otherwise
    // let a full send buffer hold every large buffer of the pools, and the
    // acknowledgements that free them could not be received.
    if (last->pkt && last->pkt->use_count <= 1 && chain->m_len) {
      const uint32_t room = room_after(last);
      const uint32_t n = chain->m_len < room ? chain->m_len : room;
      if (n) {
        memcpy(last->m_data + last->m_len, chain->m_data, n);
        last->m_len += n;
        sb->sb_cc += n;
      }
      if (n == chain->m_len) {
        chain = m_free(chain);
        continue;
      }
      chain->m_data += n;
      chain->m_len -= n;
      // The rest starts its own buffer, which the next sends fill in turn.
      if (chain->pkt && chain->pkt->use_count <= 1 && chain->m_base && chain->m_data != chain->m_base) {
        memmove(chain->m_base, chain->m_data, chain->m_len);
        chain->m_data = chain->m_base;
      }
    }
    last->m_next = chain;
    last = chain;
    sb->sb_cc += chain->m_len;
    chain = chain->m_next;
    last->m_next = nullptr;
  }
}

extern "C" void sockbuf_append_record(sockbuf *sb, mbuf *chain) {
  if (!chain) return;
  for (mbuf *m = chain; m; m = m->m_next)
    if (!type_allowed(m->m_type)) net_fatal("sbappendrecord type");
  sb->sb_cc += chain_len(chain);
  chain->m_act = nullptr;
  mbuf *record = last_record(sb);
  if (record)
    record->m_act = chain;
  else
    sb->sb_mb = chain;
}

extern "C" int sockbuf_append_addr(sockbuf *sb, const void *address, uint32_t address_len, mbuf *chain) {
  if (sb->sb_hiwat < sb->sb_cc || sb->sb_hiwat - sb->sb_cc < SB_ADDR_LEN) return 0;
  if (address_len > SB_ADDR_LEN) return 0;
  mbuf *a = m_getnbuf(NET_MT_SONAME, SB_ADDR_LEN);
  if (!a) return 0;
  memset(a->m_data, 0, SB_ADDR_LEN);
  memcpy(a->m_data, address, address_len);
  a->m_len = SB_ADDR_LEN;
  a->m_next = chain;
  mbuf *last = a;
  while (last->m_next) last = last->m_next;
  if (last->pkt) last->pkt->flags |= NET_PKT_F_RECORD_END;
  sockbuf_append_record(sb, a);
  return 1;
}

extern "C" uint32_t sockbuf_space(const sockbuf *sb) { return sb->sb_hiwat > sb->sb_cc ? sb->sb_hiwat - sb->sb_cc : 0; }

extern "C" int sockbuf_wait(sock_record *so, sockbuf *sb, uint16_t flag) {
  sb->sb_flags |= flag;
  int rc = net_wait_event(so->so_event, sb->sb_timeo ? sb->sb_timeo : 0xFFFFFFFFu);
  sb->sb_flags &= static_cast<uint16_t>(~flag);
  return rc;
}

extern "C" void sockbuf_wakeup(sock_record *so, sockbuf *sb) {
  if (sb->sb_flags & (SB_SEL | SB_WAIT)) {
    sb->sb_flags &= static_cast<uint16_t>(~(SB_SEL | SB_WAIT));
    sock_wake(so);
  }
}

extern "C" void sock_wake_select_all(void) {
  for (sock_record *so = net_sock_list; so; so = so->next) {
    bool waiting = false;
    for (sockbuf *sb : {&so->so_rcv, &so->so_snd}) {
      if (sb->sb_flags & SB_SEL) {
        sb->sb_flags &= static_cast<uint16_t>(~SB_SEL);
        waiting = true;
      }
    }
    if (waiting) sock_wake(so);
  }
}
