// The diagnostic task's stored request files: ".DIAGCFG" (the saved
// event-report setting), ".DIAGIN" (a request script) and ".DIAGINTMP"
// (host input captured while the others replay), replayed at task start,
// and ".DIAGCFG" written again after a live event-report command.
//
// A host writes these files through the file-system commands, so their
// bytes are outside input: every frame is checked by the decoder, and a
// file with a damaged frame is dropped whole with a message. Without a
// root file system every call fails and the files count as missing.
#include <initializer_list>

#include "diag_event.h"
#include "diag_hdlc.h"
#include "diag_internal.h"
#include "diagcomm_port.h"
#include "diagpkt.h"
#include "efs.h"
#include "f3_msg.h"

namespace {

enum : uint32_t { kCfg = 0, kIn = 1, kTmp = 2, kFiles = 3 };
constexpr uint32_t kChunk = 256;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint16_t kFileMode = 0600;  // owner read and write
constexpr uint8_t kCmdEventReport = 0x60;

struct stored_file {
  uint32_t rd;
  uint32_t wr;
  uint32_t limit;
  int fd;
  const char *name;
};

stored_file g_files[kFiles] = {
    {0, 0, kNoLimit, -1, ".DIAGCFG"},
    {0, 0, kNoLimit, -1, ".DIAGIN"},
    {0, 0, 16384, -1, ".DIAGINTMP"},
};
bool g_opened;
diag_hdlc_decoder g_dec;   // stored requests, into the receive buffer
diag_hdlc_decoder g_probe; // host input while the tool is not yet active

bool host_active() { return (diag_activity_get() & DIAG_ACTIVITY_HOST) != 0; }

void remove_file(const char *name, uint32_t index) {
  if (efs_unlink(name) != 0 && efs_errno != EFS_ENOENT)
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not deleted", index);
}

void close_and_delete(uint32_t index) {
  stored_file &f = g_files[index];
  if (f.fd < 0) return;
  if (efs_close(f.fd) != 0) F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not closed", index);
  f.fd = -1;
  remove_file(f.name, index);
}

void open_stored(uint32_t index) {
  stored_file &f = g_files[index];
  f.rd = f.wr = 0;
  f.fd = efs_open(f.name, EFS_O_RDONLY);
  if (f.fd < 0) return;
  efs_stat_type st{};
  if (efs_fstat(f.fd, &st) != 0 || (st.st_mode & EFS_S_IFMT) != EFS_S_IFREG) {
    // Not a file a host could have written requests into: left alone.
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d is not a regular file", index);
    efs_close(f.fd);
    f.fd = -1;
  }
}

void damaged(uint32_t index) {
  F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d damaged, rest ignored", index);
  close_and_delete(index);
}

// One request from the file: decoded from 256-byte chunks read at the read
// position, which then moves only over the bytes the decoder used. End of
// file, a read error or a bad frame closes and deletes the file. False when
// no chunk could be had (the pass ends).
bool process_one(uint32_t index) {
  stored_file &f = g_files[index];
  auto *chunk = static_cast<uint8_t *>(diag_request_malloc(kChunk));
  if (!chunk) return false;
  diag_hdlc_decoder_reset(&g_dec);
  bool partial = false;
  while (f.fd >= 0) {
    if (f.rd > 0x7FFFFFFFu || efs_lseek(f.fd, (int32_t)f.rd, 0) != (int32_t)f.rd) {
      damaged(index);
      break;
    }
    int32_t n = efs_read(f.fd, chunk, kChunk);
    if (n <= 0 || (uint32_t)n > kChunk) {
      // A request cut off by the end of the file is damage; a clean end is not.
      if (partial) {
        damaged(index);
      } else {
        close_and_delete(index);
      }
      break;
    }
    uint32_t pos = 0, length = 0;
    diag_hdlc_result r = diag_hdlc_decode(&g_dec, chunk, (uint32_t)n, &pos, &length);
    if (pos == 0 || pos > (uint32_t)n) {
      damaged(index);
      break;
    }
    f.rd += pos;
    if (r == DIAG_HDLC_PACKET) {
      if (length > 0 && length <= DIAG_RX_BUF_SIZE)
        diagpkt_process_request(diag_rx_buffer(), (uint16_t)length, nullptr, nullptr, 0);
      break;
    }
    if (r != DIAG_HDLC_MORE) {
      damaged(index);
      break;
    }
    // Only bytes between frames (flags) so far do not make a partial request.
    partial = g_dec.dst_pos > 0 || g_dec.escape;
  }
  diag_request_free(chunk);
  return true;
}

bool create_tmp() {
  stored_file &t = g_files[kTmp];
  remove_file(t.name, kTmp);
  t.rd = t.wr = 0;
  t.fd = efs_open(t.name, EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL, kFileMode);
  if (t.fd < 0) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not created", kTmp);
    return false;
  }
  diag_hdlc_decoder_init(&g_probe, diag_rx_buffer(), DIAG_RX_BUF_SIZE);
  return true;
}

// Host input that arrives while stored requests replay: dropped until a
// whole request shows the tool is there, then kept raw in ".DIAGINTMP"
// (from the packet that completed that request on) to be replayed last.
void capture_host_input() {
  stored_file &t = g_files[kTmp];
  if (t.fd < 0 && !create_tmp()) return;
  while (t.fd >= 0 && t.wr < t.limit) {
    uint32_t len = 0;
    const uint8_t *pkt = diagcomm_sio_inbound_pkt(&len);
    if (!pkt) break;
    if (!host_active()) {
      uint32_t pos = 0;
      while (pos < len) {
        uint32_t length = 0, before = pos;
        diag_hdlc_result r = diag_hdlc_decode(&g_probe, pkt, len, &pos, &length);
        if (pos <= before) break;
        if (r == DIAG_HDLC_PACKET) {
          diag_activity_set(DIAG_ACTIVITY_HOST);
          break;
        }
      }
    }
    if (host_active() && len > 0) {
      if (efs_lseek(t.fd, (int32_t)t.wr, 0) != (int32_t)t.wr || efs_write(t.fd, pkt, len) != (int32_t)len) {
        F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not written", kTmp);
        close_and_delete(kTmp);
      } else {
        t.wr += len;
      }
    }
    diagcomm_sio_inbound_complete(pkt);
  }
}

// One pass: true while a file was processed.
bool stored_files_pass() {
  if (!g_opened) {
    g_opened = true;
    diag_hdlc_decoder_init(&g_dec, diag_rx_buffer(), DIAG_RX_BUF_SIZE);
    open_stored(kCfg);
    open_stored(kIn);
  }
  for (uint32_t index : {kCfg, kIn}) {
    if (g_files[index].fd < 0) continue;
    if (!process_one(index)) return false;
    if (g_files[index].fd >= 0) capture_host_input();
    return true;
  }
  if (g_files[kTmp].fd < 0) return false;
  if (!host_active()) {
    while (g_files[kTmp].fd >= 0)
      if (!process_one(kTmp)) return false;
  } else {
    if (!process_one(kTmp)) return false;
    if (g_files[kTmp].fd >= 0) capture_host_input();
  }
  return true;
}

} // namespace

void diag_stored_files_replay() {
  g_opened = false;
  while (stored_files_pass()) diag_kick_watchdog();
  // A pass that ended for want of memory leaves nothing open behind it.
  for (stored_file &f : g_files)
    if (f.fd >= 0) {
      efs_close(f.fd);
      f.fd = -1;
    }
}

void diag_cfg_write() {
  stored_file &f = g_files[kCfg];
  remove_file(f.name, kCfg);
  int fd = efs_open(f.name, EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL, kFileMode);
  if (fd < 0) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not created", kCfg);
    return;
  }
  const uint8_t payload[2] = {kCmdEventReport, (uint8_t)((diag_event_report_config() & 1u) ? 1 : 0)};
  uint8_t framed[DIAG_HDLC_ENCODED_MAX(sizeof payload)];
  uint32_t n = diag_hdlc_encode(payload, sizeof payload, framed, sizeof framed);
  bool ok = n > 0 && efs_write(fd, framed, n) == (int32_t)n;
  if (efs_close(fd) != 0) ok = false;
  if (!ok) {
    // A half-written setting would replay as a damaged file: none is better.
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: stored file %d not written", kCfg);
    remove_file(f.name, kCfg);
  }
}
