// The BAM connections of the USB functions and the all-pipe operations the
// no-ECM state machine drives. In this system only the KELP trace
// connection has BAM-to-BAM pipes; without a registered connection the
// operations only keep their flags and logs.
#include "hsu_al_bam.h"

#include "bam.h"
#include "err.h"
#include "hsu_log.h"
#include "hsu_plat.h"
#include "kelp_usb.h"

namespace {

// Keeps a table of up to four registered connections and runs pipe operations over it, either for
// one connection or for all of them at once. Initialisation hands out pipe memory and opens the
// USB BAM if the composition uses it. Registration then gives a KELP connection its pipe template,
// and pipe creation connects the trace side before the USB side. All of this works on the single
// state `g`, whose two enabled flags make a repeated enable or disable of a direction do nothing.
// Releasing the last connection closes the BAM and lets initialisation run again.
constexpr uint32_t kUsbBamPa = 0x1b04000u, kUsbBamIrq = 175;
constexpr uint32_t kTraceBamPa = 0x6064000u, kKelpEvtThresh = 16;
constexpr uint32_t kPipeMemBase = 0x08627800u, kPipeMemEnd = 0x08628000u;
constexpr uint8_t kKindPipeMem = 2, kKindNone = 255;

// One FIFO of a connection. The address stays 0 unless the kind is pipe memory, in which case
// initialisation assigns it; a size alone reserves nothing.
struct fifo {
  uint8_t kind;
  uint32_t address;
  uint32_t size;
};
// Four connections of four FIFOs: only connection 0's data and descriptor
// FIFOs live in pipe memory.
fifo g_layout[4][4];
// Restores the sizes and clears the addresses, so that an initialisation after a full teardown
// hands out pipe memory from the start again.
void layout_reset() {
  static const fifo kInitial[4][4] = {
      {{kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindPipeMem, 0, 0x600}, {kKindPipeMem, 0, 0x200}},
      {{kKindNone, 0, 0x3000}, {kKindNone, 0, 0x1000}, {kKindNone, 0, 0x6c00}, {kKindNone, 0, 0x1c00}},
      {{kKindNone, 0, 0x3000}, {kKindNone, 0, 0x1000}, {kKindNone, 0, 0x6c00}, {kKindNone, 0, 0x1c00}},
      {{kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindNone, 0, 0}, {kKindNone, 0, 0}},
  };
  for (int c = 0; c < 4; c++)
    for (int f = 0; f < 4; f++) g_layout[c][f] = kInitial[c][f];
}

struct hsu_al_bam_state {
  // The direction flags cover the whole table, not one connection. They are what the all-pipe
  // operations test before touching hardware.
  uint8_t initialised, ul_enabled, dl_enabled;
  // Counts registrations since the last full teardown, not occupied slots: releasing one
  // connection while another stays leaves it unchanged.
  uint32_t count;
  // 0 means no BAM is open, either because the composition has none or because the last connection
  // was released.
  bam_handle handle;
  bam_info_type info;
  // Borrowed pointers: the connection belongs to its function and must stay valid until it is
  // released here.
  hsu_al_bam_connection *connections[HSU_AL_BAM_MAX_CONNECTIONS];
  // The KELP connections' pipe: the trace BAM's producer and the USB BAM's
  // consumer share connection 0's FIFOs in pipe memory.
  bam_pipe_config_type kelp_template;
  // Counted on entry to each action, so a call that is filtered or finds no BAM is counted too.
  uint32_t actions[HSU_AL_BAM_ACTS];
  uint8_t uses_bam;
};

hsu_al_bam_state g;

// Keeps the low 32 bits of a pointer. Besides logging, it carries a connection through the
// callback's data word and back, which only works where addresses fit in 32 bits.
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
bam_pipe_handle pipe_of(void *p) { return reinterpret_cast<bam_pipe_handle>(p); }

// Every event reported for the BAM as a whole is fatal; event 7 only gets a log line first. Events
// of single pipes take `connection_pipe_cb` instead.
void hsu_al_bam_utils_bam_notification_cb(bam_result_type result) {
  if (result.event == 7) HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_top_level_error, core_idx %u", 0u);
  ERR_FATAL(result.event, 0, 0);
}

// `what` tells the call sites apart in the fatal record: 0 for reading the BAM info, 1 to 15 for
// the pipe and reset calls. Give a new call its own number.
void must(uint32_t rc, uint32_t what) {
  if (rc != BAM_SUCCESS) ERR_FATAL(what, rc, 0);
}

// Events of a connection's own pipe go to the function that registered it.
void connection_pipe_cb(bam_result_type result) {
  auto *conn = reinterpret_cast<hsu_al_bam_connection *>(uintptr_t(result.cb_data));
  if (conn && conn->event_cb) conn->event_cb(result.event, conn->event_ctx);
}

// Returns 4, one past the last slot, for a connection that is not in the table. Callers use the
// result for logs and fatal records, never as an index.
uint32_t slot_of(const hsu_al_bam_connection *conn) {
  for (uint32_t i = 0; i < HSU_AL_BAM_MAX_CONNECTIONS; i++)
    if (g.connections[i] == conn) return i;
  return HSU_AL_BAM_MAX_CONNECTIONS;
}

// Copies the FIFO addresses out of the layout, so initialisation must have run before a KELP
// connection registers; otherwise the template would hold address 0. It describes the USB side,
// the consumer, with the trace BAM as its peer.
void kelp_template_fill() {
  bam_pipe_config_type &t = g.kelp_template;
  t = bam_pipe_config_type{};
  t.dir = BAM_DIR_CONSUMER;
  t.mode = BAM_MODE_BAM2BAM;
  t.desc_base_pa = g_layout[0][3].address;
  t.desc_size = g_layout[0][3].size;
  t.data_base_pa = g_layout[0][2].address;
  t.data_size = g_layout[0][2].size;
  t.evt_thresh = kKelpEvtThresh;
  t.peer_base_pa = kTraceBamPa;
}

} // namespace

// Has to come before initialisation, which reads the flag once. A later change takes effect only
// after a full teardown and a new initialisation.
extern "C" void hsu_al_bam_set_composition_uses_bam(uint32_t uses) { g.uses_bam = uses ? 1 : 0; }

// Repeated calls return at once until the last connection is released. Without BAM in the
// composition the FIFO addresses are still assigned and the layer counts as initialised, but the
// handle stays 0.
extern "C" void hsu_al_bam_init(void) {
  if (g.initialised) return;
  layout_reset();
  uint32_t cursor = kPipeMemBase;
  for (auto &conn : g_layout)
    for (fifo &f : conn)
      if (f.kind == kKindPipeMem) {
        // FIFOs are packed in table order with no gaps. Data gets 0x08627800 and its 0x600 bytes
        // move the cursor to 0x08627E00 for the descriptors; their 0x200 bytes end at 0x08628000.
        // That equals the end, so the check passes, but the window is full and one more byte would
        // be fatal.
        f.address = cursor;
        cursor += f.size;
        if (cursor > kPipeMemEnd) ERR_FATAL(cursor, 0, 0);
      }
  if (g.uses_bam) {
    // The register block is mapped one to one, as the bus layer's window;
    // the mapping device has no region for it to look up.
    bam_config_type cfg = {kUsbBamPa, kUsbBamPa, kUsbBamIrq, 6, 0x3601, {0, 0}};
    bam_callback_type cb = {hsu_al_bam_utils_bam_notification_cb, 0};
    g.handle = bam_init(&cfg, &cb);
    if (g.handle == 0) ERR_FATAL(0, 0, 0);
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_init");
    must(bam_get_info(g.handle, &g.info), 0);
  }
  g.initialised = 1;
}

// 0 stands both for an index out of range and for a FIFO that has no pipe memory.
extern "C" uint32_t hsu_al_bam_fifo_address(uint32_t connection, uint32_t index) {
  return connection < 4 && index < 4 ? g_layout[connection][index].address : 0;
}

// Acts on one connection and leaves the table-wide enabled flags alone, so the all-pipe operations
// do not learn of it. A direction whose pipe is null is skipped silently.
extern "C" void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, uint32_t ul, uint32_t dl) {
  if (ul && conn->producer_pipe) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, ul, producer_pipe 0x%08X", word(conn->producer_pipe));
    must(bam_pipe_enable(pipe_of(conn->producer_pipe)), 1);
  }
  if (dl && conn->consumer_pipe) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, dl, consumer_pipe 0x%08X", word(conn->consumer_pipe));
    must(bam_pipe_enable(pipe_of(conn->consumer_pipe)), 2);
  }
}

extern "C" void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, uint32_t ul, uint32_t dl) {
  if (ul && conn->producer_pipe) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, ul, producer_pipe 0x%08X", word(conn->producer_pipe));
    must(bam_pipe_disable(pipe_of(conn->producer_pipe)), 3);
  }
  if (dl && conn->consumer_pipe) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, dl, consumer_pipe 0x%08X", word(conn->consumer_pipe));
    must(bam_pipe_disable(pipe_of(conn->consumer_pipe)), 4);
  }
}

// Releases one connection and, once the table is empty, the BAM itself. A null connection is
// ignored, but calling with no registration on record is fatal.
extern "C" void hsu_al_bam_pipe_disable_and_deinit(hsu_al_bam_connection *conn) {
  if (conn == nullptr) return;
  if (g.count == 0) ERR_FATAL(0, 0, 0);
  for (uint32_t i = 0; i < HSU_AL_BAM_MAX_CONNECTIONS; i++) {
    // The scan goes on after a match, so every slot holding this connection is emptied. The pipes
    // are null after the first match, so a second one does not deinit them again.
    if (g.connections[i] != conn) continue;
    if (conn->producer_pipe) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, disable, producer_pipe 0x%08X", word(conn->producer_pipe));
      // The pipe is stopped before it is torn down, and each step has its own fatal number.
      must(bam_pipe_disable(pipe_of(conn->producer_pipe)), 5);
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, deinit, producer_pipe 0x%08X", word(conn->producer_pipe));
      must(bam_pipe_deinit(pipe_of(conn->producer_pipe)), 6);
    }
    if (conn->consumer_pipe) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, disable, consumer_pipe 0x%08X", word(conn->consumer_pipe));
      must(bam_pipe_disable(pipe_of(conn->consumer_pipe)), 7);
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, deinit, consumer_pipe 0x%08X", word(conn->consumer_pipe));
      must(bam_pipe_deinit(pipe_of(conn->consumer_pipe)), 8);
    }
    // Null pipes are also what lets `hsu_al_bam_allocate_pipes` register this connection again
    // later.
    conn->producer_pipe = conn->consumer_pipe = nullptr;
    g.connections[i] = nullptr;
  }
  // Any other connection still in the table keeps the BAM open and the count as it is.
  for (hsu_al_bam_connection *c : g.connections)
    if (c) return;
  if (g.handle) {
    uint32_t rc = bam_deinit(g.handle, 1);
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, deinit, all_pipes_deallocated");
    if (rc != BAM_SUCCESS) ERR_FATAL(rc, 0, 0);
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, deinit, all_pipes_deallocated");
  }
  // Clearing these three together makes the next initialisation open the BAM afresh and gives back
  // all four registrations.
  g.count = 0;
  g.handle = 0;
  g.initialised = 0;
}

// Without a consumer pipe nothing is programmed, though the log line is still written, with
// address 0.
extern "C" void hsu_al_bam_register_wakeup_event(hsu_al_bam_connection *conn) {
  if (conn->consumer_pipe) must(bam_pipe_setirqmode(pipe_of(conn->consumer_pipe), 1, 0x4000004u), 9);
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_pipe_setirqmode_reg_wakeup, consumer_pipe 0x%08X", word(conn->consumer_pipe));
}

extern "C" void hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn) {
  if (conn->consumer_pipe) must(bam_pipe_setirqmode(pipe_of(conn->consumer_pipe), 0, 0), 10);
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, consumer_pipe 0x%08X", word(conn->consumer_pipe));
}

// Stops at the first connection that counts as not empty. An empty table gives 1, as does a
// connection without a consumer pipe.
extern "C" int hsu_al_bam_utils_are_DL_pipes_empty(void) {
  for (uint32_t i = 0; i < HSU_AL_BAM_MAX_CONNECTIONS; i++) {
    hsu_al_bam_connection *c = g.connections[i];
    if (c == nullptr) continue;
    // A KELP connection answers "not empty" without its pipe being read, so a registered trace
    // connection alone makes the result 0.
    if (c->kind == HSU_AL_BAM_CONN_KELP) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, tigger_remote_wakeup_for_kelp, connection_index %u", i);
      return 0;
    }
    if (c->consumer_pipe && !bam_pipe_isempty(pipe_of(c->consumer_pipe))) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, false_log, connection_index %u", i);
      return 0;
    }
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, true_log, connection_index %u", i);
  }
  return 1;
}

extern "C" void hsu_al_bam_utils_print_all_pipe(void) {
  uint32_t consumers = 0, producers = 0;
  for (uint32_t i = 0; i < HSU_AL_BAM_MAX_CONNECTIONS; i++) {
    hsu_al_bam_connection *c = g.connections[i];
    if (c == nullptr) continue;
    // Bit i stands for table slot i: data waiting in the consumer pipes of slots 0 and 2 logs
    // 0x00000005.
    if (c->consumer_pipe && !bam_pipe_isempty(pipe_of(c->consumer_pipe))) consumers |= 1u << i;
    if (c->producer_pipe && !bam_pipe_isempty(pipe_of(c->producer_pipe))) producers |= 1u << i;
  }
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, consumer_pipe_not_empty_bitfield 0x%08X, producer_pipe_not_empty_bitfield 0x%08X",
              consumers, producers);
}

extern "C" void hsu_al_bam_utils_reset_and_enable(uint32_t ul, uint32_t dl) {
  // The reset hits the whole BAM and clears both flags, so enabling just one direction afterwards
  // would leave the other down.
  if (!ul || !dl) ERR_FATAL(ul, dl, 0);
  // With nothing registered the reset is skipped, the flags keep their values, and the enable
  // below may then be filtered.
  if (g.count) hsu_al_bam_reset();
  hsu_al_bam_utils_enable_all_pipes(ul, dl);
}

// Puts the connection in the first free slot. A fifth registration since the last full teardown is
// fatal even if a slot is free: register A and B, release A, and the count is still 2, so only two
// more are accepted.
extern "C" void hsu_al_bam_register_connection(hsu_al_bam_connection *conn) {
  if (conn == nullptr || g.count >= HSU_AL_BAM_MAX_CONNECTIONS) ERR_FATAL(g.count, 0, 0);
  if (conn->kind == HSU_AL_BAM_CONN_KELP) {
    kelp_template_fill();
    // Keeps the producer side out of `hsu_al_bam_utils_dbm_ep_init_all`; the trace BAM is the
    // producer here.
    conn->producer_ep = HSU_AL_BAM_NO_EP;
    conn->pipe_index = 0;
    // All KELP connections point at this one template, which each registration refills.
    conn->pipe_template = &g.kelp_template;
  } else if (conn->kind != HSU_AL_BAM_CONN_GENERIC) {
    ERR_FATAL(conn->kind, 0, 0);
  }
  for (hsu_al_bam_connection *&slot : g.connections)
    if (slot == nullptr) {
      slot = conn;
      g.count++;
      return;
    }
}

// Takes null pipes as the sign that the connection is not registered yet. It creates no pipes
// itself, and it always returns 1.
extern "C" int hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn) {
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, connection 0x%08X", word(conn));
  if (conn->producer_pipe == nullptr && conn->consumer_pipe == nullptr) hsu_al_bam_register_connection(conn);
  return 1;
}

extern "C" void hsu_al_bam_reset(void) {
  g.actions[HSU_AL_BAM_ACT_RESET]++;
  // Cleared before the handle check, so that the next enable of all pipes is not filtered, with or
  // without a BAM.
  g.ul_enabled = g.dl_enabled = 0;
  if (g.handle == 0) return; // no BAM in this composition
  // The reset is bracketed by the PHY layer's BAM switch: off before it, on again after it.
  hsu_phy_utils_disable_BAM();
  must(bam_reset(g.handle), 11);
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_reset");
  hsu_phy_utils_enable_BAM();
}

extern "C" void hsu_al_bam_utils_disable_all_pipe(uint32_t ul, uint32_t dl) {
  g.actions[HSU_AL_BAM_ACT_DISABLE_ALL]++;
  // A direction that is already down is left alone, so a second call does not touch the pipes. The
  // "filtered" log also appears when the direction was simply not asked for.
  if (ul && g.ul_enabled) {
    g.ul_enabled = 0;
    for (hsu_al_bam_connection *c : g.connections)
      if (c && c->producer_pipe) must(bam_pipe_disable(pipe_of(c->producer_pipe)), 12);
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, ul");
  }
  if (dl && g.dl_enabled) {
    g.dl_enabled = 0;
    for (hsu_al_bam_connection *c : g.connections)
      if (c && c->consumer_pipe) must(bam_pipe_disable(pipe_of(c->consumer_pipe)), 13);
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, dl");
  }
}

extern "C" void hsu_al_bam_utils_enable_all_pipes(uint32_t ul, uint32_t dl) {
  g.actions[HSU_AL_BAM_ACT_ENABLE_ALL]++;
  // The flag must be 0 for the pipes to be touched. After a reset both are, which is why the reset
  // comes first in a full start.
  if (ul && !g.ul_enabled) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, rst_bam, enable_all_ul_pipe");
    for (hsu_al_bam_connection *c : g.connections)
      if (c && c->producer_pipe) must(bam_pipe_enable(pipe_of(c->producer_pipe)), 14);
    g.ul_enabled = 1;
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_ul_pipe");
  }
  if (dl && !g.dl_enabled) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, rst_bam, enable_all_dl_pipe");
    for (hsu_al_bam_connection *c : g.connections)
      if (c && c->consumer_pipe) must(bam_pipe_enable(pipe_of(c->consumer_pipe)), 15);
    // Set even if no connection had a consumer pipe, so later calls are filtered until a reset or
    // a disable clears it.
    g.dl_enabled = 1;
  } else {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, filtered, rst_bam, enable_all_dl_pipe");
  }
}

extern "C" void hsu_al_bam_utils_peer_all_pipe_disable(void) {
  g.actions[HSU_AL_BAM_ACT_PEER_DISABLE]++;
  // A freed slot stays empty in the table (the count is not lowered), so
  // every slot is looked at.
  for (hsu_al_bam_connection *c : g.connections)
    if (c && c->kind == HSU_AL_BAM_CONN_KELP) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, kelp_bam_pipe_disable");
      kelp_usb_bam_pipe_disable();  // 1 until the stack has connected the trace BAM
    }
}

// Only switches the trace side on. The USB side's flags are not consulted, so each call reaches
// the trace BAM again.
extern "C" void hsu_al_bam_utils_peer_all_pipe_enable(void) {
  g.actions[HSU_AL_BAM_ACT_PEER_ENABLE]++;
  for (hsu_al_bam_connection *c : g.connections)
    if (c && c->kind == HSU_AL_BAM_CONN_KELP) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, kelp_bam_pipe_enable");
      kelp_usb_bam_pipe_enable();
    }
}

// Starts the endless transfers of each KELP connection that runs in BAM mode, is enabled by the
// host and has none running. The other cases are only logged, so the state machine can call this
// on every start and resume.
extern "C" void hsu_al_bam_enable_read_write_infinite_kelp_bam_ep(void) {
  g.actions[HSU_AL_BAM_ACT_INFINITE]++;
  for (hsu_al_bam_connection *c : g.connections) {
    if (c == nullptr || c->kind != HSU_AL_BAM_CONN_KELP) continue;
    if (!c->bam_mode) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, not_bam_mode");
    } else if (c->infinite_running) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, already_done");
    } else if (!c->instance_enabled) {
      HSU_ULOG_FN(HSU_LOG_BAM, "%s, instance_not_enabled");
    } else {
      // A missing operation and a refused transfer are both fatal, so the running flag below is
      // set only after a successful start.
      if (!c->ops || !c->ops->read_write_infinite || c->ops->read_write_infinite(c) != 0) ERR_FATAL(slot_of(c), 0, 0);
      c->infinite_running = 1;
    }
  }
}

// A KELP connection must be registered first, since that sets its template, and the BAM must be
// open. A generic connection gets no pipes here, only the flags.
extern "C" void hsu_al_bam_init_pipes_for_ipa_and_bam(hsu_al_bam_connection *conn) {
  if (conn == nullptr) ERR_FATAL(0, 0, 0);
  if (conn->kind == HSU_AL_BAM_CONN_KELP) {
    if (g.handle == 0 || conn->pipe_template == nullptr) ERR_FATAL(g.handle, 0, 0);
    const auto *own = static_cast<const bam_pipe_config_type *>(conn->pipe_template);
    // The trace side's copy: its producer, whose peer is this BAM's pipe.
    bam_pipe_config_type peer = *own;
    // The copy shares the FIFO addresses and sizes with the template, so both ends work on the
    // same memory; only direction and peer are turned round.
    peer.dir = BAM_DIR_PRODUCER;
    peer.peer_base_pa = kUsbBamPa;
    peer.peer_pipe_num = conn->pipe_index;
    peer.evt_thresh = kKelpEvtThresh;
    bam_pipe_handle peer_pipe = 0;
    uint32_t second = 0;
    if (kelp_usb_bam_connect(&peer, &peer_pipe, &second) != 0) ERR_FATAL(conn->pipe_index, 0, 0);
    conn->peer_word = second;
    // The pipe's events find their way back through this address, so the connection must outlive
    // the pipe.
    bam_callback_type cb = {connection_pipe_cb, word(conn)};
    bam_pipe_handle h = bam_pipe_init(g.handle, conn->pipe_index, own, &cb);
    if (h == 0) ERR_FATAL(conn->pipe_index, 0, 0);
    conn->consumer_pipe = reinterpret_cast<void *>(h);
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, kelp, con_idx %u", slot_of(conn));
  } else if (conn->kind != HSU_AL_BAM_CONN_GENERIC) {
    ERR_FATAL(conn->kind, 0, 0);
  }
  // The new pipes count as enabled: a following enable of all pipes is filtered, and a disable of
  // all pipes acts.
  g.ul_enabled = g.dl_enabled = 1;
}

// Every registered connection needs a context and the operation, even when neither direction is
// asked for. What the operation returns is not looked at.
extern "C" void hsu_al_bam_utils_dbm_ep_init_all(uint32_t ul, uint32_t dl) {
  for (hsu_al_bam_connection *c : g.connections) {
    if (c == nullptr) continue;
    if (c->core_ctx == nullptr || c->ops == nullptr || c->ops->dbm_ep_init == nullptr) ERR_FATAL(slot_of(c), 0, 0);
    if (ul && c->producer_ep != HSU_AL_BAM_NO_EP && !(c->fn_flags & HSU_AL_BAM_FN_NO_OUT_XFER))
      c->ops->dbm_ep_init(c, c->producer_ep);
    if (dl && c->consumer_ep != HSU_AL_BAM_NO_EP) c->ops->dbm_ep_init(c, c->consumer_ep);
  }
}

extern "C" void hsu_al_bam_utils_dbm_ep_reset_all(uint32_t ul, uint32_t dl) {
  for (hsu_al_bam_connection *c : g.connections) {
    if (c == nullptr) continue;
    if (c->core_ctx == nullptr || c->ops == nullptr || c->ops->dbm_ep_reset == nullptr) ERR_FATAL(slot_of(c), 0, 0);
    // The trace connection's producer side is never reset.
    if (ul && c->kind != HSU_AL_BAM_CONN_KELP && c->producer_ep != HSU_AL_BAM_NO_EP &&
        !(c->fn_flags & HSU_AL_BAM_FN_NO_OUT_XFER))
      c->ops->dbm_ep_reset(c, c->producer_ep);
    if (dl && c->consumer_ep != HSU_AL_BAM_NO_EP) c->ops->dbm_ep_reset(c, c->consumer_ep);
  }
}

// Before the first initialisation all four values are 0. Afterwards they are 0x08627800, 0x600,
// 0x08627E00 and 0x200.
extern "C" void hsu_al_bam_kelp_fifos(uint32_t *data_pa, uint32_t *data_size, uint32_t *desc_pa, uint32_t *desc_size) {
  *data_pa = g_layout[0][2].address;
  *data_size = g_layout[0][2].size;
  *desc_pa = g_layout[0][3].address;
  *desc_size = g_layout[0][3].size;
}

extern "C" int hsu_al_bam_is_used(void) { return 1; }

extern "C" uint32_t hsu_al_bam_action_count(uint32_t action) {
  return action < HSU_AL_BAM_ACTS ? g.actions[action] : 0;
}

// Forgets everything without disabling or deinitialising a pipe, so live connections must be
// released beforehand. The composition flag goes too and has to be set again before the next
// initialisation.
void hsu_al_bam_utils_reset_state() { g = hsu_al_bam_state{}; }
