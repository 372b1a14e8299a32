// The stream layer: the port registry, the driver tables by major, stream
// ids and the routing of every call to the driver of the stream's port. It
// never touches data: received chains go from the driver to the caller's
// queue or callback, transmitted chains go to the driver unchanged.
#include "sio.h"

#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "rdm.h"
#include "sio_internal.h"
#include "ulog.h"
#include "vekt.h"

namespace {

// Marks a port_entry as registered. sio_init zeroes the entries, so a port nobody registered fails
// the comparison in sio_get_port_driver.
constexpr uint32_t kPortMagic = 0xDEADBEEFu;
constexpr uint32_t kLogSize = 5120;
constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;

// One per major, shared by the ports of that major. Port entries point into fns, so the tables
// have to stay at a fixed address.
struct driver_table {
  sio_port_driver_fns fns;
  bool registered;
};

// What one registration left behind for a port. table points at the major's functions, or at the
// null driver's when the registration had no driver available.
struct port_entry {
  uint32_t magic;
  uint32_t port_word;
  uint8_t flag;
  uint8_t driver_available;
  uint16_t attribute;
  const sio_port_driver_fns *table;
};

struct sio_state {
  driver_table drivers[SIO_MAJOR_COUNT];
  port_entry ports[SIO_MAJOR_COUNT][SIO_MINOR_COUNT];
  bool in_use[SIO_STREAM_COUNT];
  // 0 means no port. While a driver's open runs, its id is already in use but still has 0 here, so
  // sio_stream_to_port does not find it yet.
  sio_port_id stream_port[SIO_STREAM_COUNT];
  uint32_t next_search;
};

sio_state g;
// Has to allow the owning thread to take it again: close_common holds it while sio_stream_to_port,
// sio_get_port_driver and sio_stream_free each lock it themselves.
vekt_mutex_t g_lock;

// The image's driver-init table, handed over before the boot. Until then
// sio_init registers the null driver alone and every port stays unknown.
const sio_driver_init_fn *g_driver_inits;
uint32_t g_driver_init_count;
ULogHandle g_log;

// ---- the default entries: what a slot a driver left empty does ---------------

sio_status default_open(sio_open_type *open) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "open on port 0x%x without a driver", open ? open->port_id : 0);
  return SIO_OPEN_UNAVAILABLE;
}
// Only logs; done is not called from here. The same goes for the flush and control close defaults.
void default_close(sio_stream_id stream, sio_port_id, sio_done_cb) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "close of stream %d without a driver", stream);
}
void default_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd, sio_ioctl_param *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ioctl on port 0x%x without a driver", port);
}
void default_transmit(sio_stream_id, sio_port_id port, dsm_item_type *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "transmit on port 0x%x without a driver", port);
  // A chain nobody can send would be lost or leaked: the caller is wrong.
  ERR_FATAL(port, 0, 0);
}
void default_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "flush on port 0x%x without a driver", port);
}
void default_disable_device(sio_port_id port) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "disable of port 0x%x without a driver", port);
}
sio_status default_control_open(sio_open_type *open) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "control open on port 0x%x without a driver", open ? open->port_id : 0);
  return SIO_OPEN_UNAVAILABLE;
}
void default_control_close(sio_stream_id, sio_port_id port, sio_done_cb) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "control close on port 0x%x without a driver", port);
}
void default_control_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd, sio_ioctl_param *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "control ioctl on port 0x%x without a driver", port);
}
// Unlike default_transmit this returns, and it does not free the chain, which therefore stays with
// the caller.
void default_control_transmit(sio_stream_id, sio_port_id port, dsm_item_type *) {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "control transmit on port 0x%x without a driver", port);
}

// Fills all ten slots, so a table that starts as a copy of it has no null entry.
constexpr sio_port_driver_fns kDefaults = {
    .open = default_open,
    .close = default_close,
    .ioctl = default_ioctl,
    .transmit = default_transmit,
    .flush_tx = default_flush_tx,
    .disable_device = default_disable_device,
    .control_open = default_control_open,
    .control_close = default_control_close,
    .control_ioctl = default_control_ioctl,
    .control_transmit = default_control_transmit,
};

// Lays the driver's non-null entries over the defaults. A null list gives a table of defaults
// alone, which is how the null driver gets its functions.
void fill_table(sio_port_driver_fns *out, const sio_port_driver_fns *list) {
  *out = kDefaults;
  if (!list) return;
  if (list->open) out->open = list->open;
  if (list->close) out->close = list->close;
  if (list->ioctl) out->ioctl = list->ioctl;
  if (list->transmit) out->transmit = list->transmit;
  if (list->flush_tx) out->flush_tx = list->flush_tx;
  if (list->disable_device) out->disable_device = list->disable_device;
  if (list->control_open) out->control_open = list->control_open;
  if (list->control_close) out->control_close = list->control_close;
  if (list->control_ioctl) out->control_ioctl = list->control_ioctl;
  if (list->control_transmit) out->control_transmit = list->control_transmit;
}

// Guards the indexing of g.ports and g.drivers. 0x0102 is major 1, minor 2 and passes; 0x1D00
// (major 29) and 0x0140 (minor 64) are fatal.
void check_port(sio_port_id port) {
  if (SIO_PORT_MAJOR(port) >= SIO_MAJOR_COUNT || SIO_PORT_MINOR(port) >= SIO_MINOR_COUNT) ERR_FATAL(port, 0, 0);
}

const sio_port_driver_fns &null_driver() { return g.drivers[SIO_MAJOR_NULL_DRIVER].fns; }

// The table of the stream's port, after the slot to be called is checked.
template <typename Slot> const sio_port_driver_fns *table_with(sio_port_id port, Slot slot) {
  // A stream without a port arrives here as port 0, which is in range. Unless someone registered
  // port 0, it resolves to the null driver, so the call is logged or, for a transmit, fatal.
  const sio_port_driver_fns *t = sio_get_port_driver(port);
  // Tables built by fill_table pass. A table that is still zeroed, as the null driver's is before
  // sio_init registers it, stops here instead of jumping through a null pointer.
  if (!(t->*slot)) ERR_FATAL(port, 0, 0);
  return t;
}

// Takes an id, checks the record, calls the driver's open and only then ties the port to the id.
// Each path that returns clears port_id, so a caller reusing the record must set it again.
sio_stream_id open_common(sio_open_type *open, bool control) {
  if (!open) ERR_FATAL(0, 0, 0);
  ULogFront_Printf(g_log, 1, control ? "+sio_control_open () - Port ID : 0x%08x" : "+sio_open () - Port ID : 0x%08x",
                   open->port_id);
  // Taken before the driver is called because the driver reads its stream id from the record.
  sio_stream_id id = sio_stream_alloc();
  if (id == SIO_NO_STREAM_ID) {
    static const f3_msg_const_full kNoStream = {{__LINE__, F3_SSID_DFLT, F3_LVL_ERROR, {"no free stream id for port 0x%x"}},
                                                __FILE_NAME__};
    f3_msg_send3_log(&kNoStream, open->port_id, 0, 0);
    open->port_id = 0;
    return SIO_NO_STREAM_ID;
  }
  open->stream_id = (uint16_t)id;
  bool rx_side = open->rx_queue || open->rx_func_ptr;
  // A control stream needs both directions. Its stream_mode is not checked and its stream_type is
  // left as the caller set it.
  if (control) {
    if (!open->tx_queue || !rx_side) ERR_FATAL(open->port_id, 0, 0);
  } else {
    if (open->stream_mode >= SIO_MODE_COUNT) ERR_FATAL(open->stream_mode, 0, 0);
    if (!rx_side && !open->tx_queue) ERR_FATAL(open->port_id, 0, 0);
    // A record with neither side was stopped above, so the last arm can only mean transmit alone.
    open->stream_type = rx_side && open->tx_queue ? SIO_DIR_BOTH : rx_side ? SIO_DIR_RX : SIO_DIR_TX;
  }
  // Kept apart from the record, whose port_id is cleared before the last log line needs the value.
  sio_port_id port = open->port_id;
  const sio_port_driver_fns *t =
      control ? table_with(port, &sio_port_driver_fns::control_open) : table_with(port, &sio_port_driver_fns::open);
  sio_status st = control ? t->control_open(open) : t->open(open);
  // The id goes back so a refused open does not use up one of the 128. The driver's status is not
  // passed on; the caller just sees SIO_NO_STREAM_ID.
  if (st != SIO_OPEN_OK) {
    sio_stream_free(id);
    open->port_id = 0;
    return SIO_NO_STREAM_ID;
  }
  {
    vekt_mutex_guard lock(&g_lock);
    g.stream_port[id] = port;
  }
  if (!control) {
    // Lives on this stack frame, so the driver may use the block only until its ioctl returns.
    sio_ioctl_param flow{};
    flow.flow.tx_flow = open->tx_flow;
    flow.flow.rx_flow = open->rx_flow;
    table_with(port, &sio_port_driver_fns::ioctl)->ioctl(id, port, SIO_CTL_SET_FLOW, &flow);
  }
  open->port_id = 0;
  ULogFront_Printf(g_log, 2,
                   control ? "-sio_control_open () - Port ID : 0x%08x, Stream ID : 0x%08x"
                           : "-sio_open () - Port ID : 0x%08x, Stream ID : 0x%08x",
                   port, id);
  return id;
}

// Looks up the port, runs the driver's close, then frees the id. A stream without a port still
// goes through all three steps, and an id out of range becomes fatal in sio_stream_free.
void close_common(sio_stream_id stream, sio_done_cb done, bool control) {
  // Held across the driver's close: a stream is never seen half closed.
  vekt_mutex_guard lock(&g_lock);
  sio_port_id port = sio_stream_to_port(stream);
  ULogFront_Printf(g_log, 2,
                   control ? "+sio_control_close () - Port ID : 0x%08x, Stream ID : 0x%08x"
                           : "+sio_close () - Port ID : 0x%08x, Stream ID : 0x%08x",
                   port, stream);
  const sio_port_driver_fns *t = control ? table_with(port, &sio_port_driver_fns::control_close)
                                         : table_with(port, &sio_port_driver_fns::close);
  auto fn = control ? t->control_close : t->close;
  // Runs with g_lock held, so a driver's close must not wait for another thread that needs this
  // layer. If it calls done directly, the id is still in use at that moment.
  fn(stream, port, done);
  ULogFront_Printf(g_log, 2,
                   control ? "-sio_control_close () - Port ID : 0x%08x, close fn: 0x%08x"
                           : "-sio_close () - Port ID : 0x%08x, close fn: 0x%08x",
                   port, (uint32_t)(uintptr_t)fn);
  // Comes after the driver's close so that the driver can still look up the port, and the id
  // cannot be given to a new open while the old stream is shutting down.
  sio_stream_free(stream);
}

}  // namespace


// The returned pointer is used after the lock is released. That holds because a major's table is
// not rewritten after its first registration; only sio_init clears it.
const sio_port_driver_fns *sio_get_port_driver(sio_port_id port) {
  check_port(port);
  vekt_mutex_guard lock(&g_lock);
  const port_entry &e = g.ports[SIO_PORT_MAJOR(port)][SIO_PORT_MINOR(port)];
  if (e.magic != kPortMagic) {
    static const f3_msg_const_full kUnknown = {{__LINE__, F3_SSID_DFLT, F3_LVL_ERROR, {"port 0x%x is not registered"}},
                                               __FILE_NAME__};
    f3_msg_send3_log(&kUnknown, port, 0, 0);
    return &null_driver();
  }
  if (!e.table) ERR_FATAL(port, 0, 0);
  return e.table;
}

// Searches from next_search and wraps. With ids 0 and 1 handed out and 0 closed again, the next
// call gives 2; after 127 the search goes on at 0.
sio_stream_id sio_stream_alloc(void) {
  vekt_mutex_guard lock(&g_lock);
  for (uint32_t n = 0; n < SIO_STREAM_COUNT; n++) {
    uint32_t id = (g.next_search + n) % SIO_STREAM_COUNT;
    if (g.in_use[id]) continue;
    g.in_use[id] = true;
    // Ids rotate, so a just-closed id is not handed out again at once.
    g.next_search = (id + 1) % SIO_STREAM_COUNT;
    return (sio_stream_id)id;
  }
  return SIO_NO_STREAM_ID;
}

// Clears the port too, so the id's next owner does not show the old port while its open is still
// running.
void sio_stream_free(sio_stream_id stream) {
  if (stream < 0 || (uint32_t)stream >= SIO_STREAM_COUNT) ERR_FATAL(stream, 0, 0);
  vekt_mutex_guard lock(&g_lock);
  g.in_use[stream] = false;
  g.stream_port[stream] = 0;
}

extern "C" sio_port_id sio_stream_to_port(sio_stream_id stream) {
  vekt_mutex_guard lock(&g_lock);
  // The range tests come first because the later ones index by stream.
  if (stream < 0 || (uint32_t)stream >= SIO_STREAM_COUNT || !g.in_use[stream] || g.stream_port[stream] == 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "stream %d has no port", stream);
    return 0;
  }
  return g.stream_port[stream];
}

extern "C" uint32_t sio_register_device_driver(sio_device_registration *reg) {
  if (!reg) ERR_FATAL(0, 0, 0);
  // Only the low 16 bits choose the entry; port_word keeps the whole word.
  sio_port_id port = (sio_port_id)(reg->port_id & 0xFFFFu);
  check_port(port);
  vekt_mutex_guard lock(&g_lock);
  // Registering a port again overwrites its entry, but not the functions of its major.
  port_entry &e = g.ports[SIO_PORT_MAJOR(port)][SIO_PORT_MINOR(port)];
  e.magic = kPortMagic;
  e.port_word = reg->port_id;
  e.flag = reg->flag;
  e.driver_available = reg->driver_available;
  e.attribute = reg->attribute;
  // The first registration of a major fixes its functions.
  driver_table &d = g.drivers[SIO_PORT_MAJOR(port)];
  // Done even when driver_available is 0. After port 0x0501 is registered with a null list, major
  // 5 holds the defaults and a later list for that major is not read.
  if (!d.registered) {
    fill_table(&d.fns, reg->driver_list);
    d.registered = true;
  }
  e.table = reg->driver_available ? &d.fns : &null_driver();
  // A bad port is fatal rather than reported, so this function has no zero result.
  return 1;
}

// Keeps the pointer, not a copy, so the table must still exist when sio_init runs. A null table
// forces the count to 0 and the loop there is skipped.
extern "C" void sio_driver_init_table_set(const sio_driver_init_fn *table, uint32_t count) {
  g_driver_inits = table;
  g_driver_init_count = table ? count : 0;
}

// Makes the port known but points it at the null driver: an open fails with SIO_OPEN_UNAVAILABLE,
// without the log line for an unregistered port.
extern "C" uint32_t sio_third_party_os_init(sio_register_fn register_fn) {
  sio_device_registration reg{};
  reg.port_id = SIO_PORT_THIRD_PARTY_OS;
  reg.driver_available = 0;
  return register_fn(&reg);
}

extern "C" sio_stream_id sio_open(sio_open_type *open) { return open_common(open, false); }
extern "C" sio_stream_id sio_control_open(sio_open_type *open) { return open_common(open, true); }
extern "C" void sio_close(sio_stream_id stream, sio_done_cb done) { close_common(stream, done, false); }
extern "C" void sio_control_close(sio_stream_id stream, sio_done_cb done) { close_common(stream, done, true); }

extern "C" void sio_transmit(sio_stream_id stream, dsm_item_type *chain) {
  if (!chain) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "transmit of no chain on stream %d", stream);
    return;
  }
  // The lock is released again before the driver runs, so unlike a close, a transmit does not hold
  // up other users of the layer.
  sio_port_id port = sio_stream_to_port(stream);
  table_with(port, &sio_port_driver_fns::transmit)->transmit(stream, port, chain);
}

extern "C" void sio_control_transmit(sio_stream_id stream, dsm_item_type *chain) {
  if (!chain) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "control transmit of no chain on stream %d", stream);
    return;
  }
  sio_port_id port = sio_stream_to_port(stream);
  table_with(port, &sio_port_driver_fns::control_transmit)->control_transmit(stream, port, chain);
}

// The command and its block go to the driver unread, so a null param reaches it as null.
extern "C" void sio_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  sio_port_id port = sio_stream_to_port(stream);
  table_with(port, &sio_port_driver_fns::ioctl)->ioctl(stream, port, cmd, param);
}

extern "C" void sio_control_ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  sio_port_id port = sio_stream_to_port(stream);
  table_with(port, &sio_port_driver_fns::control_ioctl)->control_ioctl(stream, port, cmd, param);
}

extern "C" void sio_flush_tx(sio_stream_id stream, sio_done_cb done) {
  sio_port_id port = sio_stream_to_port(stream);
  table_with(port, &sio_port_driver_fns::flush_tx)->flush_tx(stream, port, done);
}

// Takes a port, not a stream, so a port out of range is fatal in check_port.
extern "C" void sio_disable_device(sio_port_id port) {
  table_with(port, &sio_port_driver_fns::disable_device)->disable_device(port);
}

extern "C" void sio_init(void) {
  // Must come first, as the table reset and each registration below take this lock.
  vekt_pimutex_init(&g_lock);
  rdm_init_tables();
  int rc = ULogFront_CreateLog(&g_log, "SIO Log", kLogSize, kLogFlags, ULOG_LOCK_OS);
  // A log left from an earlier start is accepted and used on.
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) g_log = nullptr;
  {
    vekt_mutex_guard lock(&g_lock);
    memset(g.in_use, 0, sizeof g.in_use);
    memset(g.stream_port, 0, sizeof g.stream_port);
    g.next_search = 0;
    memset(g.drivers, 0, sizeof g.drivers);
    memset(g.ports, 0, sizeof g.ports);
  }
  // Registered before the driver inits because ports without an available driver point at this
  // table. Port 0x0F00 with a null list gives major 15 the defaults.
  sio_device_registration null_reg{};
  null_reg.port_id = SIO_MAJOR_NULL_DRIVER << 8;
  null_reg.driver_available = 1;
  sio_register_device_driver(&null_reg);
  // The null driver's entry is not a port anyone opens: only its table is.
  g.ports[SIO_MAJOR_NULL_DRIVER][0] = port_entry{};
  for (uint32_t slot = 0; slot < g_driver_init_count; slot++) {
    if (!g_driver_inits[slot]) continue;
    // Ports registered by earlier slots, or by this one before it failed, stay registered.
    if (g_driver_inits[slot](sio_register_device_driver) == 0) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "driver init %u failed: the rest are not run", slot);
      break;
    }
  }
}
