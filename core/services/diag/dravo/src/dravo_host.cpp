// The file logger's host channel: the start-up that opens the configured
// serial port, the receive ring the port's callback fills, "DRAVO Thread"
// that runs one frame at a time through the command dispatcher, and the
// commands: hello, file pushes, pulls and deletes under "/datatx/", log
// forwarding, log pulls and settings, and an image pushed into a flash
// partition.
#include <stdio.h>
#include <string.h>

#include "dravo.h"
#include "dravo_internal.h"
#include "dsm.h"
#include "efs.h"
#include "err.h"
#include "f3_msg.h"
#include "flash_part.h"
#include "memheap.h"
#include "sio.h"
#include "timer.h"
#include "vekt.h"

namespace dravo {

namespace {

#define LOG0(text) F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, text)
#define LOGF(...) F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)
#define LOG2(...) F3_MSG_2(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)

constexpr uint16_t kDirMode = 0777;
constexpr uint32_t kPathMax = 2 * DRAVO_NAME_MAX + 32;
constexpr uint32_t kTxBytes = 0x20000;
constexpr uint32_t kSlotBit = 0x1;
constexpr uint64_t kFrameGapMs = 10;

enum : uint8_t {
  kHello = 0, kOkFromScript = 1, kPush = 2, kPull = 3, kDelete = 4, kForwardOn = 6, kForwardOff = 7,
  kLwm2mPush = 8, kPull9 = 9, kDelete10 = 10, kCertFilePush = 11, kCertDelete = 13, kAppConfigPush = 14,
  kAppConfigPull = 15, kDelete16 = 16, kCertPush1 = 17, kIgnored19 = 19, kCertPush2 = 20, kIgnored22 = 22,
  kCertPush3 = 23, kIgnored25 = 25, kCertPush4 = 26, kIgnored28 = 28, kLogPull = 29, kPullDone = 32,
  kPullKeep = 33, kLogConfig = 34, kFlashPush = 35,
};

struct transfer_state {
  uint8_t tid = 0;
  uint32_t received = 0;
  uint32_t total = 0;
  uint16_t last_packet = 0;
  char path[kPathMax] = {};
  char pulled[kPathMax] = {};
  char pulled_base[kPathMax] = {};
  int fd = -1;
  bool complete = false;
};

transfer_state g_tx;

// A flash partition push: the open partition and the page being filled.
struct flash_state {
  zubo_flash_handle part = 0;
  bool open = false;
  uint8_t *page = nullptr;
  uint32_t fill = 0;
  uint32_t page_index = 0;
  uint32_t page_size = 0;
  uint32_t total = 0;
  uint32_t received = 0;
  uint16_t last_packet = 0;
  char name[DRAVO_NAME_MAX] = {};
};
flash_state g_flash;
constexpr uint32_t kFlashPageMax = 2048;

// An application certificate push: the certificate's name and its first
// file, kept across the two transfers until the next hello.
struct cert_state {
  char name[DRAVO_NAME_MAX] = {};
  char first[kPathMax] = {};
};
cert_state g_cert;
dravo_cert_store_fn g_cert_store;

struct ring_slot {
  uint8_t data[DRAVO_FRAME_MAX];
  uint32_t length;
};
ring_slot g_ring[DRAVO_RING_SLOTS];
uint32_t g_ring_write, g_ring_read;
volatile uint32_t g_ring_free = DRAVO_RING_SLOTS;
vekt_signal_t g_signal;
bool g_signal_ready;

sio_stream_id g_stream = SIO_NO_STREAM_ID;
dsm_watermark_type g_tx_wm;
queue_type g_tx_q;
dsm_pool_type g_pool;
bool g_pool_ready;
vekt_thread_t g_thread;

void (*g_sender)(const uint8_t *, uint32_t);

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The serial port's transmit: one item of the private pool per frame.
void sio_send(const uint8_t *frame, uint32_t length) {
  if (g_stream == SIO_NO_STREAM_ID || !g_pool_ready) return;
  dsm_item_type *item = dsm_new_buffer(&g_pool, __FILE__, __LINE__);
  if (!item) {
    LOG0("DRAVO no transmit item");
    return;
  }
  memcpy(item->data, frame, length);
  item->used = static_cast<uint16_t>(length);
  sio_transmit(g_stream, item);
}

void close_transfer() {
  if (g_tx.fd >= 0) efs_close(g_tx.fd);
  g_tx.fd = -1;
}

void close_flash() {
  if (g_flash.open) zubo_Flash_Close(&g_flash.part);
  if (g_flash.page) sys_free(g_flash.page);
  g_flash = flash_state{};
}

void reset_transfer() {
  close_transfer();
  close_flash();
  g_tx = transfer_state{};
  g_logger.forward = false;
}

// base + relative, refused when relative is empty, absolute or holds a
// ".." component: a host payload stays inside its base directory.
bool build_path(char *out, const char *base, const uint8_t *payload, uint32_t length) {
  if (!payload || length == 0 || length >= DRAVO_NAME_MAX || payload[0] == '/') return false;
  char rel[DRAVO_NAME_MAX];
  memcpy(rel, payload, length);
  rel[length] = 0;
  if (strlen(rel) != length) return false;
  for (const char *c = rel; *c;) {
    const char *slash = strchr(c, '/');
    const size_t n = slash ? static_cast<size_t>(slash - c) : strlen(c);
    if (n == 2 && c[0] == '.' && c[1] == '.') return false;
    if (!slash) break;
    c = slash + 1;
  }
  snprintf(out, kPathMax, "%s%s", base, rel);
  return true;
}

// File push: packet 1 names the file, the following ones carry its bytes.
void push(const uint8_t *f, uint32_t length, const char *base) {
  const uint16_t packet = le16(f + 2);
  const uint32_t total = le32(f + 4);
  const uint8_t *payload = f + DRAVO_FRAME_HEADER;
  const uint32_t n = length - DRAVO_FRAME_HEADER;
  if (packet == 1) {
    close_transfer();
    g_tx.total = total;
    g_tx.last_packet = 1;
    g_tx.complete = false;
    if (!build_path(g_tx.path, base, payload, n)) {
      LOG0("DRAVO Process Push Command File creation failed\n");
      return;
    }
    efs_unlink(g_tx.path);
    g_tx.fd = efs_open(g_tx.path, EFS_O_RDWR | EFS_O_CREAT | EFS_O_APPEND, 0644);
    if (g_tx.fd < 0) LOG0("DRAVO Process Push Command File creation failed\n");
    return;
  }
  if (packet != g_tx.last_packet + 1u || g_tx.fd < 0) {
    LOG2("DRAVO Process push command Out of order packet received expected ID  %d and received id %d\n",
         g_tx.last_packet + 1u, packet);
    send_status(f[0], DRAVO_FAIL);
    close_transfer();
    if (g_tx.path[0]) efs_unlink(g_tx.path);
    return;
  }
  if (n && efs_write(g_tx.fd, payload, n) != static_cast<int32_t>(n)) {
    close_transfer();
    efs_unlink(g_tx.path);
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  g_tx.received += n;
  g_tx.last_packet = packet;
  if (g_tx.received >= g_tx.total) {
    g_tx.complete = true;
    close_transfer();
    send_status(f[0], DRAVO_OK);
  }
}

// Packet 1: "<partition>:<image>", the partition erased whole before any
// page of the image is written.
bool flash_begin(const uint8_t *payload, uint32_t n, uint32_t total) {
  close_flash();
  const uint8_t *colon = static_cast<const uint8_t *>(memchr(payload, ':', n));
  const uint32_t name_len = colon ? static_cast<uint32_t>(colon - payload) : 0;
  if (name_len < 3 || name_len >= sizeof g_flash.name || memchr(payload, 0, name_len) || total == 0) return false;
  memcpy(g_flash.name, payload, name_len);
  if (zubo_Flash_Open(&g_flash.part, g_flash.name) != 0) return false;
  g_flash.open = true;
  zubo_flash_info info{};
  if (zubo_Flash_Get_Info(g_flash.part, &info) != 0) return false;
  const uint64_t capacity = static_cast<uint64_t>(info.block_count) * info.block_size_kb * 1024u;
  g_flash.page_size = info.page_size_kb * 1024u;
  if (total > capacity || g_flash.page_size == 0 || g_flash.page_size > kFlashPageMax) return false;
  if (zubo_Flash_Erase(g_flash.part, 0, info.block_count) != 0) return false;
  g_flash.page = static_cast<uint8_t *>(sys_malloc(kFlashPageMax));
  if (!g_flash.page) return false;
  g_flash.total = total;
  g_flash.last_packet = 1;
  return true;
}

bool flash_write_page() {
  // The tail of a last, partly filled page reads as erased flash.
  memset(g_flash.page + g_flash.fill, 0xFF, g_flash.page_size - g_flash.fill);
  if (zubo_Flash_Write(g_flash.part, g_flash.page_index, 1, g_flash.page) != 0) return false;
  g_flash.page_index++;
  g_flash.fill = 0;
  return true;
}

void flash_push(const uint8_t *f, uint32_t length) {
  const uint16_t packet = le16(f + 2);
  const uint8_t *payload = f + DRAVO_FRAME_HEADER;
  uint32_t n = length - DRAVO_FRAME_HEADER;
  if (packet == 1) {
    if (!flash_begin(payload, n, le32(f + 4))) {
      close_flash();
      send_status(f[0], DRAVO_FAIL);
    }
    return;
  }
  if (!g_flash.page || packet != g_flash.last_packet + 1u) {
    LOG2("Dravo_Push_Ftl_util: Out of order packet received expected ID  %d and received id %d\n",
         g_flash.last_packet + 1u, packet);
    close_flash();
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  // Bytes past the announced size would land beyond what was checked to fit.
  if (n > g_flash.total - g_flash.received) {
    close_flash();
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  g_flash.last_packet = packet;
  g_flash.received += n;
  while (n > 0) {
    const uint32_t take = n < g_flash.page_size - g_flash.fill ? n : g_flash.page_size - g_flash.fill;
    memcpy(g_flash.page + g_flash.fill, payload, take);
    g_flash.fill += take;
    payload += take;
    n -= take;
    if (g_flash.fill == g_flash.page_size && !flash_write_page()) {
      close_flash();
      send_status(f[0], DRAVO_FAIL);
      return;
    }
  }
  if (g_flash.received < g_flash.total) return;
  const bool ok = g_flash.fill == 0 || flash_write_page();
  close_flash();
  send_status(f[0], ok ? DRAVO_OK : DRAVO_FAIL);
}

void remove_file(const uint8_t *f, uint32_t length, const char *base) {
  reset_transfer();
  const uint32_t n = length - DRAVO_FRAME_HEADER;
  if (n == 0) {
    LOG0("DRAVO Process NULL Payload received ");
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  g_tx.tid = f[0];
  char path[kPathMax];
  const bool ok = build_path(path, base, f + DRAVO_FRAME_HEADER, n) && efs_unlink(path) == 0;
  send_status(f[0], ok ? DRAVO_OK : DRAVO_FAIL);
}

void pull(const uint8_t *f, uint32_t length) {
  const uint32_t n = length - DRAVO_FRAME_HEADER;
  char rel[DRAVO_NAME_MAX];
  if (n == 0 || n >= sizeof rel) {
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  memcpy(rel, f + DRAVO_FRAME_HEADER, n);
  rel[n] = 0;
  if (!pull_file(f[0], rel)) send_status(f[0], DRAVO_FAIL);
}

// A pushed file read whole into the heap (the caller wipes and frees it).
uint8_t *read_whole(const char *path, uint32_t *size) {
  efs_stat_type st{};
  if (efs_stat(path, &st) != 0 || st.st_size == 0) return nullptr;
  auto *buf = static_cast<uint8_t *>(sys_malloc(st.st_size));
  const int fd = buf ? efs_open(path, EFS_O_RDONLY) : -1;
  uint32_t got = 0;
  if (fd >= 0) {
    for (int32_t n; got < st.st_size && (n = efs_read(fd, buf + got, st.st_size - got)) > 0;) got += static_cast<uint32_t>(n);
    efs_close(fd);
  }
  if (fd < 0 || got != st.st_size) {
    if (buf) sys_free(buf);
    return nullptr;
  }
  *size = got;
  return buf;
}

void drop(uint8_t *buf, uint32_t size) {
  if (!buf) return;
  volatile uint8_t *v = buf;
  for (uint32_t i = 0; i < size; i++) v[i] = 0;
  sys_free(buf);
}

// The files of a complete certificate push go to the store; on success
// they are deleted (the key's file holds it in the clear).
void hand_to_store(uint32_t kind, const char *first, const char *second) {
  uint32_t first_size = 0, second_size = 0;
  uint8_t *a = read_whole(first, &first_size);
  uint8_t *b = second ? read_whole(second, &second_size) : nullptr;
  if (!a || (second && !b)) {
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "DRAVO: Read Cert/PSK from Failed %s and KeyPath  %s", first,
                   second ? second : "");
    drop(a, first_size);
    drop(b, second_size);
    return;
  }
  const int32_t rc = g_cert_store ? g_cert_store(kind, g_cert.name, a, first_size, kind == 1 ? b : nullptr,
                                                 kind == 1 ? second_size : 0)
                                  : -1;
  drop(a, first_size);
  drop(b, second_size);
  if (rc != 0) {
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "DRAVO_ssl_convert_and_store failied ret=%d", (int)rc);
    return;
  }
  efs_unlink(first);
  if (second) efs_unlink(second);
}

// Application certificate push of a kind (1 to 4): packet 1 names
// "<application>/<certificate>". Kind 3 is one file; the others are two,
// the second (the key's) pushed as a new transfer of transaction 0.
void cert_push(const uint8_t *f, uint32_t length, uint32_t kind) {
  if (le16(f + 2) == 1) {
    const uint32_t n = length - DRAVO_FRAME_HEADER;
    const uint8_t *p = f + DRAVO_FRAME_HEADER;
    const uint8_t *slash = static_cast<const uint8_t *>(memchr(p, '/', n));
    const uint32_t an = slash ? static_cast<uint32_t>(slash - p) : 0;
    char app[DRAVO_NAME_MAX], dir[kPathMax];
    if (!slash || an == 0 || an >= sizeof app || n - an - 1 == 0 || n - an - 1 >= sizeof g_cert.name ||
        !build_path(dir, "/datatx/", p, an)) {
      LOG0("DRAVO Process Push Command File creation failed\n");
      return;
    }
    memcpy(app, p, an);
    app[an] = 0;
    if (!name_ok(app)) {
      LOG0("DRAVO Process Push Command File creation failed\n");
      return;
    }
    if (!g_cert.name[0]) {
      memcpy(g_cert.name, slash + 1, n - an - 1);
      g_cert.name[n - an - 1] = 0;
    }
    efs_mkdir("/datatx", kDirMode);
    efs_mkdir(dir, kDirMode);
  }
  const bool was_complete = g_tx.complete;
  push(f, length, "/datatx/");
  if (was_complete || !g_tx.complete) return;
  if (kind == 3) {
    hand_to_store(kind, g_tx.path, nullptr);
  } else if (!g_cert.first[0]) {
    // The first file is in; the key's comes as a new transfer.
    snprintf(g_cert.first, sizeof g_cert.first, "%s", g_tx.path);
    reset_transfer();
  } else {
    hand_to_store(kind, g_cert.first, g_tx.path);
  }
}

void app_config_push(const uint8_t *f, uint32_t length) {
  if (le16(f + 2) == 1) {
    const uint32_t n = length - DRAVO_FRAME_HEADER;
    const uint8_t *slash = static_cast<const uint8_t *>(memchr(f + DRAVO_FRAME_HEADER, '/', n));
    if (!slash) {
      LOG0(" DRAVO_App_Config_Push_Cmd App name not found\n");
      return;
    }
    char app[DRAVO_NAME_MAX];
    const uint32_t an = static_cast<uint32_t>(slash - (f + DRAVO_FRAME_HEADER));
    char dir[kPathMax];
    if (an == 0 || an >= sizeof app || !build_path(dir, "/datatx/", f + DRAVO_FRAME_HEADER, an)) {
      LOG0("DRAVO Process Push Command File creation failed\n");
      return;
    }
    memcpy(app, f + DRAVO_FRAME_HEADER, an);
    app[an] = 0;
    if (!name_ok(app)) {
      LOG0("DRAVO Process Push Command File creation failed\n");
      return;
    }
    efs_mkdir("/datatx", kDirMode);
    efs_mkdir(dir, kDirMode);
  }
  push(f, length, "/datatx/");
}

void pull_result(const uint8_t *f, uint32_t length) {
  const uint32_t n = length - DRAVO_FRAME_HEADER;
  const bool match = n > 0 && n == strlen(g_tx.pulled_base) && memcmp(f + DRAVO_FRAME_HEADER, g_tx.pulled_base, n) == 0;
  const bool ok = match && efs_unlink(g_tx.pulled) == 0;
  send_status(f[0], ok ? DRAVO_OK : DRAVO_FAIL);
}

void log_pull(const uint8_t *f, uint32_t length) {
  const uint32_t n = length - DRAVO_FRAME_HEADER;
  if (n == 0) {
    LOG0("DRAVO Process NULL Payload received ");
    send_status(f[0], DRAVO_FAIL);
    return;
  }
  char name[DRAVO_NAME_MAX];
  char rel[kPathMax];
  bool ok = n < sizeof name;
  if (ok) {
    memcpy(name, f + DRAVO_FRAME_HEADER, n);
    name[n] = 0;
    ok = strlen(name) == n && log_pull_prepare(name);
  }
  if (ok) {
    snprintf(rel, sizeof rel, "%s/%s.log", name, name);
    ok = pull_file(f[0], rel);
  }
  if (!ok) {
    LOG0("DRAVO Process Log Pull Command failed. ");
    send_status(f[0], DRAVO_FAIL);
  }
}

bool needs_tid(uint8_t cmd) {
  switch (cmd) {
  case kPush: case kLwm2mPush: case kDelete10: case kCertFilePush: case kCertDelete: case kAppConfigPush:
  case kDelete16: case kCertPush1: case kCertPush2: case kCertPush3: case kCertPush4: case kFlashPush:
    return true;
  default:
    return false;
  }
}

void *thread_main(void *) {
  dravo_logger_init();
  LOG0("DRAVO Initialized ");
  for (;;) {
    while (g_ring_free == DRAVO_RING_SLOTS) {
      vekt_signal_wait(&g_signal, kSlotBit, 0);
      vekt_signal_clear(&g_signal, kSlotBit);
    }
    ring_slot &slot = g_ring[g_ring_read];
    dravo_process_frame(slot.data, slot.length);
    g_ring_read = (g_ring_read + 1) % DRAVO_RING_SLOTS;
    __atomic_add_fetch(&g_ring_free, 1, __ATOMIC_SEQ_CST);
    timer_sleep(kFrameGapMs, TIMER_UNIT_MSEC, 1);
  }
  return nullptr;
}

void rx_cb(dsm_item_type **chain) {
  uint8_t frame[DRAVO_FRAME_MAX];
  const uint16_t n = dsm_extract(*chain, 0, frame, sizeof frame);
  dsm_free_packet(chain, __FILE__, __LINE__);
  dravo_ring_put(frame, n);
}

} // namespace

void send_frame(uint8_t tid, uint8_t cmd, uint16_t packet, uint32_t total, const uint8_t *payload, uint32_t length) {
  if (length > DRAVO_FRAME_MAX - DRAVO_FRAME_HEADER) return;
  uint8_t f[DRAVO_FRAME_MAX] = {tid, cmd, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8),
                                static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                                static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24),
                                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0};
  if (length) memcpy(f + DRAVO_FRAME_HEADER, payload, length);
  void (*send)(const uint8_t *, uint32_t) = g_sender ? g_sender : sio_send;
  send(f, DRAVO_FRAME_HEADER + length);
}

void send_status(uint8_t tid, uint8_t status) { send_frame(tid, status, 0, 0, nullptr, 0); }

bool pull_file(uint8_t tid, const char *relative) {
  if (!relative || !*relative) return false;
  char path[kPathMax];
  if (!build_path(path, "/datatx/", reinterpret_cast<const uint8_t *>(relative), static_cast<uint32_t>(strlen(relative))))
    return false;
  const char *slash = strrchr(path, '/');
  snprintf(g_tx.pulled, sizeof g_tx.pulled, "%s", path);
  snprintf(g_tx.pulled_base, sizeof g_tx.pulled_base, "%s", slash ? slash + 1 : path);
  const int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return false;
  const uint32_t base_len = static_cast<uint32_t>(strlen(g_tx.pulled_base));
  send_frame(tid, kPull, 1, 0, reinterpret_cast<const uint8_t *>(g_tx.pulled_base), base_len);
  efs_stat_type st{};
  efs_fstat(fd, &st);
  uint8_t chunk[DRAVO_PULL_CHUNK];
  uint32_t sent = 0;
  for (uint16_t index = 0; sent < st.st_size; index++) {
    const int32_t n = efs_read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    send_frame(tid, kPull, static_cast<uint16_t>(index + 2), st.st_size, chunk, static_cast<uint32_t>(n));
    sent += static_cast<uint32_t>(n);
    timer_sleep(kFrameGapMs, TIMER_UNIT_MSEC, 1);
  }
  efs_close(fd);
  return true;
}

} // namespace dravo

using namespace dravo;

extern "C" void dravo_set_sender(void (*send)(const uint8_t *, uint32_t)) { g_sender = send; }

extern "C" uint16_t dravo_config_port(const char *text, uint32_t length) {
  if (!text || length == 0 || text[0] != '1') return 0;
  if (length >= 2 && text[1] == ';') {
    if (length >= 6 && memcmp(text + 2, "UART", 4) == 0) return SIO_PORT_UART1;
    if (length >= 10 && memcmp(text + 2, "USB_SER3", 8) == 0) return SIO_PORT_USB_SER3;
  }
  return SIO_PORT_USB_SER5;
}

extern "C" bool dravo_ring_put(const uint8_t *data, uint32_t length) {
  if (__atomic_load_n(&g_ring_free, __ATOMIC_SEQ_CST) == 0) return false; // the frame is lost
  ring_slot &slot = g_ring[g_ring_write];
  slot.length = length > DRAVO_FRAME_MAX ? DRAVO_FRAME_MAX : length;
  memcpy(slot.data, data, slot.length);
  g_ring_write = (g_ring_write + 1) % DRAVO_RING_SLOTS;
  __atomic_sub_fetch(&g_ring_free, 1, __ATOMIC_SEQ_CST);
  if (g_signal_ready) vekt_signal_set(&g_signal, kSlotBit);
  return true;
}

extern "C" uint32_t dravo_ring_free(void) { return g_ring_free; }

extern "C" void dravo_process_frame(const uint8_t *f, uint32_t length) {
  if (!logger_lock()) return;
  if (length >= 2) LOGF("Dravo_Process_Input_Data Command Type %d", f[1]);
  // A frame shorter than its header, or whose payload length disagrees
  // with what came, is no command.
  if (length < DRAVO_FRAME_HEADER || le16(f + 8) != length - DRAVO_FRAME_HEADER) {
    if (length) LOGF("DRAVO frame of %d bytes ignored", length);
    logger_unlock();
    return;
  }
  const uint8_t cmd = f[1];
  if (needs_tid(cmd) && f[0] != g_tx.tid) {
    logger_unlock();
    return;
  }
  switch (cmd) {
  case kHello:
    reset_transfer();
    g_cert = cert_state{};
    g_tx.tid = f[0];
    send_status(f[0], DRAVO_OK);
    break;
  case kOkFromScript:
    LOG0("DRAVO process OK Command ");
    break;
  case kPush:
    push(f, length, "/datatx/");
    break;
  case kLwm2mPush:
    efs_mkdir("/datatx", kDirMode);
    push(f, length, "/datatx/");
    break;
  case kCertFilePush:
    efs_mkdir("/datatx", kDirMode);
    efs_mkdir("/datatx/ssl", kDirMode);
    push(f, length, "/datatx/ssl/");
    break;
  case kPull:
  case kPull9:
  case kAppConfigPull:
    pull(f, length);
    break;
  case kDelete:
  case kDelete10:
  case kDelete16:
    remove_file(f, length, "/datatx/");
    break;
  case kCertDelete:
    remove_file(f, length, "/datatx/ssl/");
    break;
  case kForwardOn:
    g_logger.forward = true;
    break;
  case kForwardOff:
    g_logger.forward = false;
    break;
  case kAppConfigPush:
    app_config_push(f, length);
    break;
  case kCertPush1:
    cert_push(f, length, 1);
    break;
  case kCertPush2:
    cert_push(f, length, 2);
    break;
  case kCertPush3:
    cert_push(f, length, 3);
    break;
  case kCertPush4:
    cert_push(f, length, 4);
    break;
  case kFlashPush:
    flash_push(f, length);
    break;
  case kIgnored19:
  case kIgnored22:
  case kIgnored25:
  case kIgnored28:
    break;
  case kLogPull:
    log_pull(f, length);
    break;
  case kPullDone:
    pull_result(f, length);
    break;
  case kPullKeep:
    send_status(f[0], DRAVO_OK);
    break;
  case kLogConfig:
    log_config(f[0], f + DRAVO_FRAME_HEADER, length - DRAVO_FRAME_HEADER);
    break;
  default:
    break;
  }
  logger_unlock();
}

extern "C" void dravo_set_cert_store(dravo_cert_store_fn store) { g_cert_store = store; }

extern "C" void dravo_app_start(void) {
  g_ring_write = g_ring_read = 0;
  g_ring_free = DRAVO_RING_SLOTS;
  efs_stat_type st{};
  if (efs_stat(DRAVO_CONFIG_PATH, &st) != 0 || st.st_size == 0) return;
  char *text = static_cast<char *>(sys_malloc(st.st_size + 1u));
  if (!text) return;
  const int fd = efs_open(DRAVO_CONFIG_PATH, EFS_O_RDONLY);
  if (fd < 0) {
    sys_free(text);
    return;
  }
  const int32_t n = efs_read(fd, text, st.st_size);
  text[n > 0 ? n : 0] = 0;
  const uint16_t port = dravo_config_port(text, n > 0 ? static_cast<uint32_t>(n) : 0);
  if (port == 0) {
    sys_free(text);
    efs_close(fd);
    return;
  }
  dsm_queue_init(&g_tx_wm, kTxBytes, &g_tx_q);
  g_tx_wm.low_mark = g_tx_wm.high_mark = kTxBytes;
  sio_open_type o;
  memset(&o, 0, sizeof o);
  o.stream_mode = SIO_MODE_PACKET;
  o.tx_queue = &g_tx_wm;
  o.port_id = port;
  o.rx_func_ptr = rx_cb;
  g_stream = sio_open(&o);
  if (g_stream == SIO_NO_STREAM_ID) {
    sys_free(text);
    efs_close(fd);
    return;
  }
  void *block = sys_malloc(kTxBytes);
  if (block) {
    dsm_init_pool(&g_pool, block, kTxBytes, DRAVO_FRAME_MAX, 0, 0, __FILE__, __LINE__);
    g_pool_ready = true;
  }
  sys_free(text);
  efs_close(fd);
  LOG0("DRAVO callback set and WM initialized ");
  vekt_signal_init(&g_signal);
  g_signal_ready = true;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "DRAVO Thread");
  vekt_thread_attr_set_priority(&attr, 152);
  vekt_thread_attr_set_stack_size(&attr, 8192);
  if (vekt_thread_create(&g_thread, &attr, thread_main, nullptr) != 0) {
    static const char kFailed[] = "Failed to start DRAVO thread.\r\n\r\n";
    sio_send(reinterpret_cast<const uint8_t *>(kFailed), sizeof kFailed - 1);
  }
  LOG0("DRAVO Thread Created\n");
}
