// Connection-state changes of a socket and the listen queues of a
// listening socket, with the wake-ups each change owes its waiters.
#include "net_sock.h"
#include "ssl_transport.h"
#include "tcp.h"

// Moves sockets through connecting, connected and disconnecting states, and creates and frees the
// sockets a listener hands out. sock_new_conn puts each new socket on the listener's incomplete
// queue, so_q0; sock_set_connected later moves it to so_q. Both queues link through so_qnext, so a
// socket can be on just one at a time. sock_free undoes this, taking the socket off net_sock_list
// and its queue before its memory goes.
sock_record *net_sock_list;

namespace {

// Sets the event at once, whereas sockbuf_wakeup goes through sock_wake, which may hold the
// wake-up until the stack task flushes.
void wake(sock_record *so) {
  if (so->so_event) net_set_event(so->so_event, 1);
}

void list_remove(sock_record *so) {
  for (sock_record **p = &net_sock_list; *p; p = &(*p)->next)
    if (*p == so) {
      *p = so->next;
      so->next = nullptr;
      return;
    }
}

}  // namespace

extern "C" void sock_set_connecting(sock_record *so) {
  net_task_wake(NET_TASK_TCP_TICK);
  so->so_state = static_cast<uint16_t>((so->so_state & ~(SS_ISCONNECTED | SS_ISDISCONNECTING)) | SS_ISCONNECTING);
  wake(so);
}

extern "C" void sock_set_connected(sock_record *so) {
  // Read before the move, because sock_queue_remove clears so_head.
  sock_record *head = so->so_head;
  if (head) {
    if (!sock_queue_remove(so, 0)) net_fatal("soisconnected");
    sock_queue_insert(head, so, 1);
    // A select or wait for a connection to accept is flagged on the listener's receive buffer.
    sockbuf_wakeup(head, &head->so_rcv);
    wake(head);
  }
  so->so_state =
      static_cast<uint16_t>((so->so_state & ~(SS_ISCONNECTING | SS_ISDISCONNECTING)) | SS_ISCONNECTED);
  so->so_error = 0;
  wake(so);
}

// SS_ISCONNECTED stays set here; sock_set_disconnected clears it.
extern "C" void sock_set_disconnecting(sock_record *so) {
  so->so_state = static_cast<uint16_t>((so->so_state & ~SS_ISCONNECTING) | SS_ISDISCONNECTING | SS_CANTSENDMORE |
                                       SS_CANTRCVMORE);
  sockbuf_wakeup(so, &so->so_snd);
  sockbuf_wakeup(so, &so->so_rcv);
  wake(so);
}

extern "C" void sock_set_disconnected(sock_record *so) {
  // Must come before the next statement, which clears the SS_ISCONNECTING bit tested here.
  if (so->so_state & SS_ISCONNECTING) so->so_state |= SS_CONNFAILED;
  so->so_state = static_cast<uint16_t>((so->so_state & ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING)) |
                                       SS_CANTSENDMORE | SS_CANTRCVMORE);
  sockbuf_wakeup(so, &so->so_snd);
  sockbuf_wakeup(so, &so->so_rcv);
  wake(so);
  if (so->so_ssl) ssl_socket_failed(so);
}

extern "C" void sock_cant_send_more(sock_record *so) {
  so->so_state |= SS_CANTSENDMORE;
  sockbuf_wakeup(so, &so->so_snd);
  wake(so);
}

// Closes the receive direction only; sending stays as it was.
extern "C" void sock_cant_recv_more(sock_record *so) {
  so->so_state |= SS_CANTRCVMORE;
  sockbuf_wakeup(so, &so->so_rcv);
  wake(so);
  if (so->so_ssl) ssl_peer_closed(so);
}

// Appends at the tail, so the first entry of so_q0 is the oldest, which drop_oldest_incomplete
// relies on.
extern "C" void sock_queue_insert(sock_record *head, sock_record *so, int complete) {
  sock_record **q = complete ? &head->so_q : &head->so_q0;
  while (*q) q = &(*q)->so_qnext;
  *q = so;
  so->so_qnext = nullptr;
  so->so_head = head;
  if (complete)
    head->so_qlen++;
  else
    head->so_q0len++;
}

// Returns 0 and leaves so_head alone when the socket is not on the chosen queue, so sock_free can
// try one queue and then the other.
extern "C" int sock_queue_remove(sock_record *so, int complete) {
  sock_record *head = so->so_head;
  if (!head) return 0;
  for (sock_record **q = complete ? &head->so_q : &head->so_q0; *q; q = &(*q)->so_qnext) {
    if (*q != so) continue;
    *q = so->so_qnext;
    so->so_qnext = nullptr;
    so->so_head = nullptr;
    if (complete)
      head->so_qlen--;
    else
      head->so_q0len--;
    return 1;
  }
  return 0;
}

extern "C" void sock_free(sock_record *so) {
  if (so->so_ssl) ssl_socket_freed(so);
  // Unlinked before the memory is released, since sock_wake_flush walks this list.
  list_remove(so);
  if (so->so_head && !sock_queue_remove(so, 0)) sock_queue_remove(so, 1);
  sockbuf_release(&so->so_snd);
  sockbuf_release(&so->so_rcv);
  if (so_core_defer_free(so)) return;
  // A socket of the socket core deletes its own event there: so_event may
  // be a select's, which outlives the socket.
  if (so->so_event && !so->so_own_event) net_event_delete(so->so_event);
  so_core_release(so);
  net_free(so);
}

namespace {

// A queue full of handshakes that never complete would lock out every real
// client until they time out (75 s): the oldest incomplete connection gives
// way, aborted by its protocol. Completed connections waiting for accept
// are never dropped. True when one went.
bool drop_oldest_incomplete(sock_record *head) {
  sock_record *oldest = head->so_q0;
  if (!oldest || !oldest->so_proto || !oldest->so_proto->pr_usrreq) return false;
  const uint8_t before = head->so_q0len;
  oldest->so_req = NET_PRU_ABORT;
  oldest->so_proto->pr_usrreq(oldest, nullptr, nullptr, nullptr);
  // The abort may free the socket, so success is judged from the listener's count; without a drop
  // the caller's loop would never end.
  return head->so_q0len < before;
}

}  // namespace

extern "C" sock_record *sock_new_conn(sock_record *head) {
  // With so_qlimit 5 the bound is 15 / 2 = 7: at 8 queued sockets one is dropped, and the new one
  // makes 8 again.
  while (static_cast<uint32_t>(head->so_q0len + head->so_qlen) > 3u * head->so_qlimit / 2u)
    if (!drop_oldest_incomplete(head)) return nullptr;
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  if (!so) return nullptr;
  so->next = net_sock_list;
  net_sock_list = so;
  so->so_type = head->so_type;
  so->so_options = static_cast<uint16_t>(head->so_options & ~SO_ACCEPTCONN);
  so->so_linger = head->so_linger;
  // With SS_NOFDREF set, net_pcb_detach frees the socket together with its control block.
  so->so_state = static_cast<uint16_t>(head->so_state | SS_NOFDREF);
  so->so_proto = head->so_proto;
  so->so_family = head->so_family;
  so->so_callback = head->so_callback;
  so->so_rcv_callback = head->so_rcv_callback;  // the socket layer reads through it
  if (sock_reserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat)) {
    sock_free(so);
    return nullptr;
  }
  sock_queue_insert(head, so, 0);
  so->so_event = net_event_create();
  so->so_req = NET_PRU_ATTACH;
  if (!so->so_event || !so->so_proto || !so->so_proto->pr_usrreq ||
      so->so_proto->pr_usrreq(so, nullptr, nullptr, nullptr) != 0) {
    // Already queued by now, so sock_free also lowers the listener's so_q0len.
    sock_free(so);
    return nullptr;
  }
  return so;
}
