// The G-Link transport to the power processor: commands and whole packets in
// two ring buffers of the RPM's message RAM, an IPC interrupt each way, and
// polling with the receive interrupt masked for callers that cannot block.
#include "xport_rpm.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "board.h"
#include "err.h"
#include "glink_internal.h"
#include "xport_rpm_wire.h"

namespace xport_rpm {

namespace {
// Offsets may run past the end of the data area. The modulo folds them back, so callers can add to
// a read index freely.
uint32_t at(word_reader rd, void *ctx, uint32_t size, uint32_t offset) { return rd(ctx, offset % size); }
// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays. Values above 0xFFFFFFF8 wrap to 0,
// which callers have to rule out.
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
}  // namespace

// Parses one command without moving the index in the FIFO; the caller stores out->next_read once
// the command is handled. That field is set only on DECODED. Packet data is not copied, only
// located by offset and size.
verdict decode(word_reader rd, void *ctx, uint32_t size, uint32_t read, command *out) {
  *out = command{};
  // The first word holds the id in its low half and param1 in its high half: 0x00050002 gives id 2
  // and param1 5.
  uint32_t w = at(rd, ctx, size, read);
  out->id = (uint16_t)(w & 0xFFFF);
  out->param1 = (uint16_t)(w >> 16);
  out->param2 = at(rd, ctx, size, read + 4);
  uint32_t length = 8;
  switch (out->id) {
  case CMD_VERSION:
  case CMD_VERSION_ACK:
  case CMD_CLOSE:
  case CMD_OPEN_ACK:
  case CMD_CLOSE_ACK:
  case CMD_SIGNALS:
    break;
  case CMD_OPEN: {
    uint32_t name_len = round8(out->param2);
    // The name_len == 0 test catches a huge length that wrapped in round8. A name as large as the
    // data area cannot be genuine either.
    if (out->param2 == 0 || name_len == 0 || name_len >= size) return BAD_NAME_LEN;
    uint32_t copy = name_len < sizeof out->name ? name_len : (uint32_t)sizeof out->name;
    for (uint32_t i = 0; i < copy; i += 4) {
      uint32_t v = at(rd, ctx, size, read + 8 + i);
      memcpy(out->name + i, &v, 4);
    }
    // A name longer than the buffer is cut and still terminated. One that fits ends at its own
    // counted terminator, whatever byte the sender put there.
    out->name[sizeof out->name - 1] = 0;
    if (out->param2 <= sizeof out->name) out->name[out->param2 - 1] = 0;
    length += name_len;
    break;
  }
  case CMD_TX_DATA:
    out->data_size = at(rd, ctx, size, read + 8);
    // This also keeps round8 below from overflowing.
    if (out->data_size >= size) return BAD_DATA_SIZE;
    // The data follows a 16-byte header and may wrap. With size 1024, read 1016 and 20 bytes of
    // data, it starts at 8, length is 40 and next_read is 32.
    out->data_offset = (read + 16) % size;
    length = 16 + round8(out->data_size);
    break;
  default:
    return BAD_COMMAND;
  }
  // Commands start on multiples of 8, so a 4-byte command also takes up 8 bytes.
  out->next_read = round8(read + length) % size;
  return DECODED;
}

}  // namespace xport_rpm

using namespace xport_rpm;

namespace {

// One direction of the link. size counts the data area only, without the two index words in front
// of it.
struct fifo {
  uint32_t base;  // read index, write index, then the data area
  uint32_t size;
};

uint32_t read_index(const fifo &f) { return board_reg_read32(f.base); }
uint32_t write_index(const fifo &f) { return board_reg_read32(f.base + 4); }
uint32_t data_at(const fifo &f, uint32_t offset) { return board_reg_read32(f.base + 8 + offset % f.size); }

struct rpm_xport {
  glink_transport_if_type xif;  // first: the core's pointer is ours
  fifo tx, rx;
  glink_os_mutex tx_lock, rx_lock;
  // Place of the current packet in mirror, set by receive for in_place_provider and overwritten by
  // the next packet.
  uint32_t pkt_offset, pkt_size;
  // Set by ssr and cleared by the next receive pass. Until then write_locked drops commands and
  // still reports success.
  bool reset_pending;
  bool rx_masked;
  glink_os_irq *irq;
  uint8_t *mirror;  // the receive data area, copied out word by word
};
rpm_xport g;

uint32_t no_features(glink_transport_if_type *, const glink_core_version_type *, uint32_t) { return 0; }
const glink_core_version_type kVersions[] = {{.version = 1, .features = 0, .negotiate_features = no_features}};

// The writer's index must be a multiple of 8, the reader's of 4, both
// inside the FIFO; anything else is logged and the pass abandoned.
bool indices_ok(const char *which, uint32_t write, uint32_t read, uint32_t size) {
  if (write < size && write % 8 == 0 && read < size && read % 4 == 0) return true;
  char text[96];
  snprintf(text, sizeof text, "Invalid %s indices write_ind=0x%X, read_ind=0x%X, ctx_ptr=0x%p", which, write, read,
           static_cast<void *>(&g));
  ULogFront_String(glink_err_log, text);
  return false;
}

// header_len 4, 8 or 16; the payload follows, padded to 8 with zero fill.
// Transmit lock held. *sent when the command went into the FIFO.
glink_err_type write_locked(const uint32_t *header, uint32_t header_len, const void *payload, uint32_t payload_len,
                            bool *sent) {
  if (g.reset_pending) {
    return GLINK_STATUS_SUCCESS;
  }
  uint32_t read = read_index(g.tx), write = board_reg_read32(g.tx.base + 4);
  uint32_t size = g.tx.size;
  if (!indices_ok("TX", write, read, size)) {
    return GLINK_STATUS_BUSY;
  }
  uint32_t total = header_len + ((payload_len + 7u) & ~7u);
  // Equal indices mean an empty FIFO and give the full size. With size 1024, write 1000 and read
  // 200, the space is 1024 - 1000 + 200 = 224.
  uint32_t space = write < read ? read - write : size - write + read;
  // Eight bytes always stay free. Otherwise a completely filled FIFO would have equal indices and
  // look empty.
  if (space < total + 8) {
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  uint32_t pos = write;
  auto put = [&](uint32_t v) {
    board_reg_write32(g.tx.base + 8 + pos, v);
    pos = (pos + 4) % size;
  };
  for (uint32_t i = 0; i < header_len / 4; i++) put(header[i]);
  const auto *p = static_cast<const uint8_t *>(payload);
  for (uint32_t i = 0; i < payload_len; i += 4) {
    uint32_t v = 0;
    // The last word may have fewer than 4 bytes left; copying only those avoids reading past the
    // payload.
    memcpy(&v, p + i, payload_len - i < 4 ? payload_len - i : 4);
    put(v);
  }
  pos = ((pos + 7u) & ~7u) % size;
  // The index is stored last, so the reader never sees a command whose words are not all written.
  board_reg_write32(g.tx.base + 4, pos);
  *sent = true;
  return GLINK_STATUS_SUCCESS;
}

glink_err_type write_cmd(const uint32_t *header, uint32_t header_len, const void *payload, uint32_t payload_len) {
  bool sent = false;
  glink_err_type rc;
  {
    glink_os_lock_guard hold(&g.tx_lock);
    rc = write_locked(header, header_len, payload, payload_len, &sent);
  }
  // The interrupt goes out after the lock is released, and only if something was queued; a command
  // dropped during a reset raises none.
  if (sent) glink_os_send_interrupt(XPORT_RPM_OUT_PROC, XPORT_RPM_OUT_IRQ);
  return rc;
}

glink_err_type write_two(uint16_t id, uint32_t param1, uint32_t param2) {
  // Only the low 16 bits of param1 survive the shift.
  uint32_t h[2] = {id | param1 << 16, param2};
  return write_cmd(h, 8, nullptr, 0);
}

// For commands whose callbacks return nothing: a full FIFO or bad indices cannot be reported to
// the core, so they are fatal.
void must(glink_err_type rc) {
  if (rc != GLINK_STATUS_SUCCESS) GLINK_FATAL(rc, 0, 0);
}

void tx_cmd_version(glink_transport_if_type *, uint32_t version, uint32_t features) {
  must(write_two(CMD_VERSION, version, features));
}
void tx_cmd_version_ack(glink_transport_if_type *, uint32_t version, uint32_t features) {
  must(write_two(CMD_VERSION_ACK, version, features));
}
uint32_t set_version(glink_transport_if_type *, uint32_t, uint32_t) {
  return GLINK_CAPABILITY_SIG_SUPPORT | GLINK_CAPABILITY_INTENTLESS;
}
glink_err_type tx_cmd_ch_open(glink_transport_if_type *, uint32_t lcid, const char *name, uint32_t) {
  // The length includes the terminator: "abc" counts 4 and is padded to 8 in the FIFO.
  uint32_t len = (uint32_t)strlen(name) + 1;
  uint32_t h[2] = {CMD_OPEN | lcid << 16, len};
  return write_cmd(h, 8, name, len);
}
glink_err_type tx_cmd_ch_close(glink_transport_if_type *, uint32_t lcid) {
  // Only one word is written. The write index still moves by 8, so the second word keeps whatever
  // the FIFO held before.
  uint32_t h[1] = {CMD_CLOSE | lcid << 16};
  return write_cmd(h, 4, nullptr, 0);
}
void tx_cmd_ch_remote_open_ack(glink_transport_if_type *, uint32_t rcid, uint32_t) {
  uint32_t h[1] = {CMD_OPEN_ACK | rcid << 16};
  must(write_cmd(h, 4, nullptr, 0));
}
void tx_cmd_ch_remote_close_ack(glink_transport_if_type *, uint32_t rcid) {
  uint32_t h[1] = {CMD_CLOSE_ACK | rcid << 16};
  must(write_cmd(h, 4, nullptr, 0));
}

glink_err_type tx(glink_transport_if_type *, uint32_t lcid, glink_tx_pkt_type *pkt) {
  // The whole packet goes at once; gather it from the provider's segments.
  auto *flat = static_cast<uint8_t *>(glink_os_calloc(pkt->size ? pkt->size : 1));
  // At least one byte is requested above, so a null here means failure even for an empty packet.
  if (!flat) return GLINK_STATUS_OUT_OF_RESOURCES;
  size_t off = 0;
  while (off < pkt->size) {
    size_t len = 0;
    void *seg = pkt->vprovider ? pkt->vprovider(pkt->iovec, off, &len) : nullptr;
    // A provider that ends early leaves off short of pkt->size, and the packet is then refused
    // instead of sent in part.
    if (!seg || !len) break;
    if (len > pkt->size - off) len = pkt->size - off;
    memcpy(flat + off, seg, len);
    off += len;
  }
  uint32_t h[4] = {CMD_TX_DATA | lcid << 16, 0, (uint32_t)pkt->size, 0};
  glink_err_type rc = off == pkt->size ? write_cmd(h, 16, flat, (uint32_t)pkt->size) : GLINK_STATUS_INVALID_PARAM;
  glink_os_free(flat);
  // There are no partial sends, so success leaves nothing for the core to resume.
  if (rc == GLINK_STATUS_SUCCESS) pkt->size_remaining = 0;
  return rc;
}

glink_err_type tx_cmd_set_sigs(glink_transport_if_type *, uint32_t lcid, uint32_t sigs) {
  return write_two(CMD_SIGNALS, lcid, sigs);
}

// Takes both locks so that no other thread's write or receive loop runs while the indices are
// being zeroed.
void ssr(glink_transport_if_type *) {
  glink_os_lock_guard tx(&g.tx_lock);
  glink_os_lock_guard rx(&g.rx_lock);
  for (const fifo *f : {&g.tx, &g.rx}) {
    board_reg_write32(f->base, 0);
    board_reg_write32(f->base + 4, 0);
  }
  g.reset_pending = true;
}

// The received packet as the data area has it: up to two segments, the second
// from the start of the area when the packet wraps.
void *in_place_provider(void *iovec, size_t offset, size_t *size) {
  // Successive calls walk the packet. With size 1024, pkt_offset 1016 and pkt_size 20, offset 0
  // yields 8 bytes at 1016 and offset 8 yields 12 bytes from the start of the mirror.
  auto *x = static_cast<rpm_xport *>(iovec);
  if (!x || !size || offset >= x->pkt_size) return nullptr;
  uint32_t before = x->rx.size - x->pkt_offset;
  if (before > x->pkt_size) before = x->pkt_size;
  if (offset < before) {
    *size = before - offset;
    return x->mirror + x->pkt_offset + offset;
  }
  *size = x->pkt_size - offset;
  return x->mirror + (offset - before);
}

// Adapts data_at to decode's reader type. It reads the FIFO itself, not g.mirror.
uint32_t mirror_word(void *, uint32_t offset) { return data_at(g.rx, offset); }

// Shared by the interrupt handler and poll. Handles commands until the FIFO is empty, a reset
// intervenes, or a polled data packet was delivered.
glink_err_type receive() {
  glink_core_if_type *core = g.xif.glink_core_if_ptr;
  if (g.reset_pending) {
    // Cleared before link_up, since commands sent from inside that call would otherwise be
    // dropped.
    g.reset_pending = false;
    core->link_up(&g.xif);
  }
  glink_os_lock_guard hold(&g.rx_lock);
  uint32_t write = write_index(g.rx), read = board_reg_read32(g.rx.base);
  uint32_t size = g.rx.size;
  if (!indices_ok("RX", write, read, size)) return GLINK_STATUS_BUSY;
  while (read != write) {
    command c;
    verdict v = decode(mirror_word, nullptr, size, read, &c);
    // Without a valid length the next command cannot be found, so there is no way to skip a bad
    // one.
    if (v != DECODED) GLINK_FATAL(v, c.id, read);
    bool stop = false;
    switch (c.id) {
    case CMD_VERSION: core->rx_cmd_version(&g.xif, c.param1, c.param2); break;
    case CMD_VERSION_ACK: core->rx_cmd_version_ack(&g.xif, c.param1, c.param2); break;
    case CMD_OPEN: core->rx_cmd_ch_remote_open(&g.xif, c.param1, c.name, 100); break;
    case CMD_OPEN_ACK: core->rx_cmd_ch_open_ack(&g.xif, c.param1, 100); break;
    case CMD_CLOSE: core->rx_cmd_ch_remote_close(&g.xif, c.param1); break;
    case CMD_CLOSE_ACK: core->rx_cmd_ch_close_ack(&g.xif, c.param1); break;
    case CMD_SIGNALS: core->rx_cmd_remote_sigs(&g.xif, c.param1, c.param2); break;
    case CMD_TX_DATA: {
      // Copies whole words to the same offsets in the mirror, so up to 3 bytes beyond the packet
      // may come along; pkt_size hides them.
      for (uint32_t i = 0; i < c.data_size; i += 4) {
        uint32_t off = (c.data_offset + i) % size;
        uint32_t word = data_at(g.rx, off);
        memcpy(g.mirror + off, &word, 4);
      }
      g.pkt_offset = c.data_offset;
      g.pkt_size = c.data_size;
      glink_rx_intent_type pkt{};
      pkt.iovec = &g;
      pkt.vprovider = in_place_provider;
      pkt.pkt_sz = c.data_size;
      pkt.size = c.data_size;
      pkt.used = c.data_size;
      core->rx_put_pkt_ctx(&g.xif, c.param1, &pkt, 1);
      // With the interrupt masked, a pass delivers at most one data packet. The flag is read after
      // the callback, so masking done there counts too.
      stop = g.rx_masked;
      break;
    }
    }
    // A reset during the callback has zeroed the indices; storing the old next_read would undo
    // that.
    if (g.reset_pending) break;
    read = c.next_read;
    // The space is given back only after the core has handled the command.
    board_reg_write32(g.rx.base, read);
    if (stop) break;
    // Read again to pick up commands that arrived meanwhile. A bad index ends the pass.
    write = write_index(g.rx);
    if (write >= size || write % 8) break;
  }
  return GLINK_STATUS_SUCCESS;
}

void rx_isr(void *) { receive(); }

glink_err_type poll(glink_transport_if_type *) { return receive(); }

glink_err_type mask_rx_irq(glink_transport_if_type *, int mask) {
  bool m = mask != 0;
  // The interrupt is touched only on a change, so repeated calls do not stack disables or enables.
  // Before registration only the flag is kept.
  if (m != g.rx_masked && g.irq) {
    if (m) glink_os_irq_disable(g.irq);
    else glink_os_irq_enable(g.irq);
  }
  g.rx_masked = m;
  return GLINK_STATUS_SUCCESS;
}

}  // namespace

// Any early return before registration leaves the core without this transport.
extern "C" void xport_rpm_init(void) {
  g = rpm_xport{};
  const uint32_t toc = XPORT_RPM_MSG_RAM_BASE + XPORT_RPM_TOC_OFFSET;
  if (board_reg_read32(toc) != XPORT_RPM_TOC_MAGIC) return;
  uint32_t count = board_reg_read32(toc + 4);
  if (count == 0) return;
  // The table's own window limits the walk.
  const uint32_t max_entries = (0x3000u - XPORT_RPM_TOC_OFFSET - 8) / 12;
  if (count > max_entries) count = max_entries;
  // Each entry is three words: id, offset and size. The walk ends once both FIFOs are found.
  for (uint32_t i = 0; i < count && !(g.tx.base && g.rx.base); i++) {
    uint32_t e = toc + 8 + 12 * i;
    uint32_t id = board_reg_read32(e), offset = board_reg_read32(e + 4), size = board_reg_read32(e + 8);
    // A FIFO must lie inside the message RAM, with room for its indices.
    if (size == 0 || size % 8 || offset % 4 || offset > 0x3000u || size > 0x3000u - offset - 8 + 0u) continue;
    fifo f{XPORT_RPM_MSG_RAM_BASE + offset, size};
    if (id == XPORT_RPM_TX_FIFO_ID) g.tx = f;
    else if (id == XPORT_RPM_RX_FIFO_ID) g.rx = f;
  }
  if (!g.tx.base || !g.rx.base) return;
  g.mirror = static_cast<uint8_t *>(glink_os_calloc(g.rx.size + 4));
  if (!g.mirror) GLINK_FATAL(g.rx.size, 0, 0);
  // Only the indices this side advances are cleared; the other two belong to the remote processor.
  board_reg_write32(g.tx.base + 4, 0);
  board_reg_write32(g.rx.base, 0);
  glink_os_mutex_init(&g.tx_lock);
  glink_os_mutex_init(&g.rx_lock);
  g.xif.tx_cmd_version = tx_cmd_version;
  g.xif.tx_cmd_version_ack = tx_cmd_version_ack;
  g.xif.set_version = set_version;
  g.xif.tx_cmd_ch_open = tx_cmd_ch_open;
  g.xif.tx_cmd_ch_close = tx_cmd_ch_close;
  g.xif.tx_cmd_ch_remote_open_ack = tx_cmd_ch_remote_open_ack;
  g.xif.tx_cmd_ch_remote_close_ack = tx_cmd_ch_remote_close_ack;
  g.xif.tx = tx;
  g.xif.tx_cmd_set_sigs = tx_cmd_set_sigs;
  g.xif.ssr = ssr;
  g.xif.poll = poll;
  g.xif.mask_rx_irq = mask_rx_irq;
  g.xif.glink_priority = 100;
  glink_core_transport_cfg_type cfg{"RPM", "rpm", kVersions, 1, 0xFF};
  if (glink_register_transport(&g.xif, &cfg) != GLINK_STATUS_SUCCESS) return;
  // Registered after the transport, because receive calls through glink_core_if_ptr, which nothing
  // in this file sets.
  g.irq = glink_os_irq_register(XPORT_RPM_IN_IRQ, rx_isr, nullptr);
  if (!g.irq) return;
  g.xif.glink_core_if_ptr->link_up(&g.xif);
}
