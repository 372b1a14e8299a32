// The secure storage's state and item API: the storage key (held only as
// its blob, item 1 of the first system file), the system files' stages and
// their signatures, and the open, read, write, compare, delete and close of
// items with their many-readers-or-one-writer marks.
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "nimb_trace.h"
#include "secure_ms_internal.h"
#include "tx_api.h"

secure_ms_state g_secure_ms;
secure_ms_record *g_secure_ms_fileHead[SECURE_MS_AREAS];

namespace {

constexpr uint16_t kInternalFlags = NIMB_SECURE_MS_CREATE | NIMB_SECURE_MS_ADMIN | NIMB_SECURE_MS_WRITE_ONCE |
                                    NIMB_SECURE_MS_NO_READ | NIMB_SECURE_MS_PLAIN;  // 158
constexpr uint32_t kSignature = 32, kUserArea0 = 3, kMaxCompares = 4;
// The largest data length whose record image a 16-bit command item holds.
constexpr uint32_t kMaxLength = 65488;
constexpr uint32_t kDigestSha256 = 6;

void set_error(uint32_t e) { g_secure_ms.last_error = e; }

struct fn_trace {
  const char *name;
  explicit fn_trace(const char *n) : name(n) { secure_ms_trace("[nimb_secure_ms] Function: %s : Start", n); }
  uint32_t end(uint32_t r) const {
    secure_ms_trace("[nimb_secure_ms] Function: %s : End.  Result [%d] ", name, (int)r);
    return r;
  }
};

bool in_list(uint32_t area, const secure_ms_record *rec) {
  for (secure_ms_record *r = g_secure_ms_fileHead[area]; r; r = r->next)
    if (r == rec) return true;
  return false;
}

bool valid_file_id(int32_t file_id) { return file_id == SECURE_MS_SYSTEM_FILE || (file_id >= 0 && file_id <= 11); }

secure_ms_record *record_search(secure_ms_record *list, uint16_t item_id) {
  for (secure_ms_record *r = list; r; r = r->next)
    if (r->id() == item_id) return r;
  return nullptr;
}

secure_ms_record *record_get(int32_t file_id, uint16_t item_id) {
  if (file_id != SECURE_MS_SYSTEM_FILE) return record_search(g_secure_ms_fileHead[file_id + 3], item_id);
  if (item_id == kItemSignature) return record_search(g_secure_ms_fileHead[g_secure_ms.system_file_index], item_id);
  for (int32_t i = static_cast<int32_t>(g_secure_ms.system_file_index); i >= 0; i--)
    if (secure_ms_record *r = record_search(g_secure_ms_fileHead[i], item_id)) return r;
  return nullptr;
}

void mark_locked(uint32_t area) {
  for (secure_ms_record *r = g_secure_ms_fileHead[area]; r; r = r->next)
    if (r->id() != kItemSignature) r->set_field(36, static_cast<uint16_t>(r->attr() | SA_LOCKED));
}

// Every id the upper area holds leaves the lower one (ids 1 and 2 stay).
void drop_shadowed(uint32_t upper, uint32_t lower) {
  for (secure_ms_record *r = g_secure_ms_fileHead[upper]; r; r = r->next) secure_ms_remove_record(lower, r->id());
}

void free_key_record() {
  secure_ms_record *k = g_secure_ms.key_record;
  g_secure_ms.key_record = nullptr;
  if (!k) return;
  for (uint32_t a = 0; a < SECURE_MS_AREAS; a++)
    if (in_list(a, k)) return;  // its list owns it
  nimb_os_free(k);
}

void release_key_ctx() {
  if (g_secure_ms.key_ctx) nimb_crypto_aes_deinit(g_secure_ms.key_ctx);
  g_secure_ms.key_ctx = nullptr;
}

// The open count's mark taken back, as every refused open does.
void undo_open() {
  if (g_secure_ms.open_count) g_secure_ms.open_count--;
  nimb_os_mtx_put(g_secure_ms.m_mtxRecord);
}

// The record mutex, named through a mutex attribute object. The file
// mutex of the first open and the last close is the open count under it:
// those two may be different tasks, and a mutex has an owner.
nimb_os_mtx_t make_record_mutex_once() {
  static const char kName[] = "SecureMsRecordMtx";
  nimb_os_attr_t attr = nullptr;
  nimb_os_mtx_t m = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kName)), 1u) != 0) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms_init]: error nimb_os_mtx_init(SecureMsRecordMtx)\n");
    return nullptr;
  }
  if (nimb_os_mtx_init(&m, &attr) != 0) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms_init]: error nimb_os_mtx_init(m_mtxRecord)\n");
    m = nullptr;
  }
  nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return m;
}

// Made by the first caller that wins the flag (the first open may come
// from two tasks at once); the others wait until it is there.
std::atomic<int> g_mtx_state{0};  // 0 none, 1 being made, 2 made

nimb_os_mtx_t make_record_mutex() {
  int expected = 0;
  if (g_mtx_state.compare_exchange_strong(expected, 1)) {
    g_secure_ms.m_mtxRecord = make_record_mutex_once();
    g_mtx_state = g_secure_ms.m_mtxRecord ? 2 : 0;
  }
  while (g_mtx_state == 1) tx_thread_sleep(1);
  return g_secure_ms.m_mtxRecord;
}

uint32_t get_tkey() {
  free_key_record();
  release_key_ctx();
  if (nimb_crypto_aes_init(&g_secure_ms.key_ctx) != 1) {
    g_secure_ms.key_ctx = nullptr;
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_crypto_aes_init()\n");
    return 0;
  }
  secure_ms_record *rec = nullptr;
  if (secure_ms_retrieve_item(0, kItemKey, &rec)) {
    if (nimb_crypto_aes_keyblob_import(g_secure_ms.key_ctx, rec->data(), rec->len()) != 1) {
      secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_crypto_aes_keyblob_import()\n");
      nimb_os_free(rec);
      return 0;
    }
    if (!secure_ms_record_verify(rec)) {
      secure_ms_trace("[nimb_secure_ms][get_tkey]: error secure_ms_record_verify()\n");
      nimb_os_free(rec);
      return 0;
    }
    g_secure_ms.key_record = rec;
    return 1;
  }
  if (g_secure_ms.last_error != 0) {
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error secure_ms_retrieve_item()\n");
    return 0;
  }
  if (nimb_crypto_aes_generate_key(g_secure_ms.key_ctx, 256) != 1) {
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_crypto_aes_generate_key()\n");
    return 0;
  }
  uint32_t blob_len = 0;
  if (nimb_crypto_aes_keyblob_export(g_secure_ms.key_ctx, nullptr, &blob_len) != 1 || blob_len == 0 ||
      blob_len > kMaxLength) {
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_crypto_aes_keyblob_export()\n");
    return 0;
  }
  rec = secure_ms_record_new(SECURE_MS_RECORD_HDR + secure_ms_round16(blob_len));
  if (!rec) {
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_os_malloc()\n");
    return 0;
  }
  uint32_t got = blob_len;
  if (nimb_crypto_aes_keyblob_export(g_secure_ms.key_ctx, rec->data(), &got) != 1 || got != blob_len) {
    secure_ms_trace("[nimb_secure_ms][get_tkey]: error nimb_crypto_aes_keyblob_export()\n");
    nimb_os_free(rec);
    return 0;
  }
  rec->set_field(34, kItemKey);
  rec->set_field(38, static_cast<uint16_t>(blob_len));
  g_secure_ms.key_record = rec;
  return 1;
}

uint32_t add_tkey() {
  if (secure_ms_record *r = record_search(g_secure_ms_fileHead[0], kItemKey)) {
    if (r != g_secure_ms.key_record) free_key_record();
    g_secure_ms.key_record = r;
    return 1;
  }
  nimb_secure_ms_item *h = nullptr;
  if (!nimb_secure_ms_open_(&h, SECURE_MS_SYSTEM_FILE, kItemKey, kInternalFlags, 1)) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms] add_tkey() ERROR nimb_secure_ms_open()\n");
    return 0;
  }
  secure_ms_record *k = g_secure_ms.key_record;
  if (!nimb_secure_ms_write(h, k->data(), k->len())) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms] add_tkey() ERROR nimb_secure_ms_write()\n");
    nimb_secure_ms_delete(h);
    nimb_secure_ms_close(h);
    return 0;
  }
  if (!nimb_secure_ms_close(h)) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms] add_tkey() ERROR nimb_secure_ms_close()\n");
    return 0;
  }
  return 1;
}

uint32_t calculate_file_signature(uint8_t out[kSignature]) {
  nimb_crypto_ctx *md = nullptr;
  if (nimb_crypto_md_init(&md) != 1) return 0;
  bool ok = nimb_crypto_md_setup(md, kDigestSha256) == 1;
  for (secure_ms_record *r = g_secure_ms_fileHead[g_secure_ms.system_file_index]; ok && r; r = r->next)
    if (r->id() != kItemSignature) ok = nimb_crypto_md_update(md, r->img(), r->image_len) == 1;
  ok = ok && nimb_crypto_md_final(md, out) == 1;
  nimb_crypto_md_deinit(md);
  return ok ? 1 : 0;
}

uint32_t verify_system_file() {
  nimb_secure_ms_item *h = nullptr;
  if (!nimb_secure_ms_open_(&h, SECURE_MS_SYSTEM_FILE, kItemSignature, NIMB_SECURE_MS_ADMIN, 1))
    return g_secure_ms.last_error == NIMB_SECURE_MS_ERRNO_NOT_FOUND ? 1 : 0;
  secure_ms_trace("[nimb_secure_ms] file locked\n");
  uint8_t sig[kSignature] = {};
  const bool computed = calculate_file_signature(sig) == 1;
  if (!computed) set_error(NIMB_SECURE_MS_ERRNO_CRYPTO);
  secure_ms_record *r = h->pRecord;
  const bool equal = computed && r && r->len() >= kSignature && memcmp(r->data(), sig, kSignature) == 0;
  nimb_secure_ms_close(h);
  if (!equal) {
    secure_ms_trace("[nimb_secure_ms] verify_system_file() ERROR nimb_secure_ms_compare()\n");
    return 0;
  }
  g_secure_ms.system_file_index++;
  return 1;
}

uint32_t lock_system_file() {
  uint8_t sig[kSignature] = {};
  if (!calculate_file_signature(sig)) {
    set_error(NIMB_SECURE_MS_ERRNO_CRYPTO);
    return 0;
  }
  nimb_secure_ms_item *h = nullptr;
  if (!nimb_secure_ms_open_(&h, SECURE_MS_SYSTEM_FILE, kItemSignature, kInternalFlags, 1)) return 0;
  if (!nimb_secure_ms_write(h, sig, kSignature)) {
    nimb_secure_ms_delete(h);
    nimb_secure_ms_close(h);
    return 0;
  }
  if (!nimb_secure_ms_close(h)) return 0;
  g_secure_ms.system_file_index++;
  secure_ms_load_area(g_secure_ms.system_file_index, nullptr);
  secure_ms_trace("[nimb_secure_ms] lock_system_file().end; new system file %d\n", (int)g_secure_ms.system_file_index);
  return 1;
}

// Wipes a user or system area as area removal does: refused while items
// are open.
bool wipe_area(uint32_t area) {
  if (g_secure_ms.open_count != 0) {
    set_error(NIMB_SECURE_MS_ERRNO_BUSY);
    return false;
  }
  secure_ms_remove_file(area);
  secure_ms_free_list(area);
  return true;
}

}  // namespace

void secure_ms_trace(const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  nimb_trace_log_text("nimb_secure_ms", 0, 0, 5, line);
}

uint32_t secure_ms_area_of(int32_t file_id) {
  return file_id == SECURE_MS_SYSTEM_FILE ? g_secure_ms.system_file_index : static_cast<uint32_t>(file_id + 3);
}

extern "C" uint32_t nimb_secure_ms_init(void) {
  if (g_secure_ms.key_record) return 1;
  set_error(NIMB_SECURE_MS_ERRNO_NOT_READY);
  for (uint32_t a = 0; a < SECURE_MS_AREAS; a++) secure_ms_free_list(a);
  g_secure_ms.system_file_index = 0;
  if (!make_record_mutex()) return 0;
  if (!secure_ms_init()) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms_init]: error secure_ms_init()\n");
    return 0;
  }
  if (!get_tkey()) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms_init]: error get_tkey()\n");
    return 0;
  }
  uint32_t failures = 0;
  secure_ms_load_area(0, &failures);
  if (!add_tkey()) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms_init]: error add_tkey()\n");
    return 0;
  }
  set_error(NIMB_SECURE_MS_ERRNO_NONE);
  if (!verify_system_file()) {
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_init() ERROR verify_system_file()\n");
    return 0;
  }
  if (g_secure_ms.system_file_index == 1) {
    mark_locked(0);
    secure_ms_load_area(1, &failures);
    if (!verify_system_file()) {
      secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_init() ERROR verify_system_file()\n");
      return 0;
    }
    drop_shadowed(1, 0);
  }
  if (g_secure_ms.system_file_index == 2) {
    mark_locked(1);
    secure_ms_load_area(2, &failures);
    drop_shadowed(2, 1);
  }
  for (uint32_t a = kUserArea0 + 1; a < SECURE_MS_AREAS; a++) secure_ms_load_area(a, &failures);
  secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_init().end , fail_cnt=%d \n", (int)failures);
  return failures == 0 ? 1 : 0;
}

extern "C" uint32_t nimb_secure_ms_open(nimb_secure_ms_item **handle, int32_t file_id, uint16_t item_id,
                                        uint16_t flags) {
  fn_trace t("nimb_secure_ms_open");
  return t.end(nimb_secure_ms_open_(handle, file_id, item_id, flags, 0));
}

extern "C" uint32_t nimb_secure_ms_open_(nimb_secure_ms_item **handle, int32_t file_id, uint16_t item_id,
                                         uint16_t flags, uint32_t internal) {
  if (!valid_file_id(file_id)) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!internal && item_id < 3) {
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() INVALID item_id: %d  \n", (int)item_id);
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  if (!handle || item_id == 0) {
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR !handle || !item_id\n");
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return 0;
  }
  *handle = nullptr;
  if (!make_record_mutex()) {
    set_error(NIMB_SECURE_MS_ERRNO_CRYPTO);
    return 0;
  }
  nimb_os_mtx_get(g_secure_ms.m_mtxRecord, 0xFFFFFFFFu);
  g_secure_ms.open_count++;
  if (!nimb_secure_ms_init()) {
    set_error(NIMB_SECURE_MS_ERRNO_CRYPTO);
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_init() ERROR \n");
    undo_open();
    return 0;
  }
  const bool writing = (flags & (NIMB_SECURE_MS_WRITE | NIMB_SECURE_MS_CREATE)) != 0;
  secure_ms_record *rec = record_get(file_id, item_id);
  uint32_t refused = 0;
  if (rec) {
    if (rec->WriteFlags & WF_DELETED) {
      secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR flags & WF_DELETED\n");
      refused = NIMB_SECURE_MS_ERRNO_ACCESS;
    } else if (flags & NIMB_SECURE_MS_CREATE) {
      secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR flags & NIMB_SECURE_MS_CREATE\n");
      refused = NIMB_SECURE_MS_ERRNO_EXISTS;
    } else if ((rec->attr() & SA_ADMIN) && !(flags & NIMB_SECURE_MS_ADMIN)) {
      secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR !(flags & NIMB_SECURE_MS_ADMIN)\n");
      refused = NIMB_SECURE_MS_ERRNO_ACCESS;
    } else if (!writing) {
      if (rec->WriteFlags) refused = NIMB_SECURE_MS_ERRNO_ACCESS;
      else if (rec->readers == 0xFF) refused = NIMB_SECURE_MS_ERRNO_BUSY;
      else rec->readers++;
    } else if (rec->readers || (rec->WriteFlags & WF_WRITING) || (rec->attr() & SA_WRITE_ONCE)) {
      refused = NIMB_SECURE_MS_ERRNO_ACCESS;
    } else {
      rec->WriteFlags = WF_WRITING;
    }
  } else if (!(flags & NIMB_SECURE_MS_CREATE)) {
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR record_get()\n");
    refused = NIMB_SECURE_MS_ERRNO_NOT_FOUND;
  }
  if (refused) {
    set_error(refused);
    undo_open();
    return 0;
  }
  auto *h = static_cast<nimb_secure_ms_item *>(nimb_os_calloc(1, sizeof(nimb_secure_ms_item)));
  if (!h) {
    if (rec && writing) rec->WriteFlags &= static_cast<uint8_t>(~WF_WRITING);
    else if (rec) rec->readers--;
    secure_ms_trace("[nimb_secure_ms] nimb_secure_ms_open() ERROR nimb_os_calloc()\n");
    set_error(NIMB_SECURE_MS_ERRNO_NO_MEMORY);
    undo_open();
    return 0;
  }
  h->pRecord = rec;
  h->file_id = file_id;
  h->item_id = item_id;
  // Creating is writing.
  h->flags = writing ? static_cast<uint16_t>(flags | NIMB_SECURE_MS_WRITE) : flags;
  nimb_os_mtx_put(g_secure_ms.m_mtxRecord);
  secure_ms_record *k = g_secure_ms.key_record;
  if (!k || nimb_crypto_aes_init(&h->key) != 1 || nimb_crypto_aes_keyblob_import(h->key, k->data(), k->len()) != 1) {
    secure_ms_trace(
        "[nimb_secure_ms] nimb_secure_ms_open() ERROR nimb_crypto_aes_init or nimb_crypto_aes_keyblob_import()\n");
    nimb_secure_ms_close(h);
    set_error(NIMB_SECURE_MS_ERRNO_CRYPTO);
    return 0;
  }
  *handle = h;
  return 1;
}

uint32_t secure_ms_create_record(nimb_secure_ms_item *h, uint32_t length) {
  if (!(h->flags & NIMB_SECURE_MS_WRITE)) {
    // A reader's handle never writes.
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return 0;
  }
  if (length > kMaxLength) {
    h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
  if (secure_ms_record *r = h->pRecord) {
    if ((r->WriteFlags & WF_DELETED) || r->readers || (r->attr() & SA_WRITE_ONCE)) {
      h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
      return 0;
    }
    if (secure_ms_round16(length) != secure_ms_round16(r->len())) {
      h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
      return 0;
    }
    if (h->file_id == SECURE_MS_SYSTEM_FILE) r->set_field(36, static_cast<uint16_t>(r->attr() & ~SA_LOCKED));
    r->set_field(38, static_cast<uint16_t>(length));
    return 1;
  }
  secure_ms_record *r = secure_ms_record_new(SECURE_MS_RECORD_HDR + secure_ms_round16(length));
  if (!r) {
    h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  uint16_t attr = 0;
  if (h->flags & NIMB_SECURE_MS_ADMIN) attr |= SA_ADMIN;
  if (h->flags & NIMB_SECURE_MS_WRITE_ONCE) attr |= SA_WRITE_ONCE;
  if (h->flags & NIMB_SECURE_MS_NO_READ) attr |= SA_NO_READ;
  if (h->flags & NIMB_SECURE_MS_COMPARE) attr |= SA_COMPARE;
  if (!(h->flags & NIMB_SECURE_MS_PLAIN)) attr |= SA_ENCRYPTED;
  r->WriteFlags = WF_WRITING;
  r->set_field(34, h->item_id);
  r->set_field(36, attr);
  r->set_field(38, static_cast<uint16_t>(length));
  secure_ms_push_record(secure_ms_area_of(h->file_id), r);
  h->pRecord = r;
  h->is_new = 1;
  return 1;
}

extern "C" uint32_t nimb_secure_ms_write(nimb_secure_ms_item *h, const void *data, uint32_t length) {
  fn_trace t("nimb_secure_ms_write");
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return t.end(0);
  }
  if (!data) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return t.end(0);
  }
  // The image as it was, so that a failed write leaves the item unchanged.
  secure_ms_record *kept = nullptr;
  if (h->pRecord && !(kept = secure_ms_record_new(h->pRecord->image_len))) {
    h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return t.end(0);
  }
  if (kept) memcpy(kept->img(), h->pRecord->img(), kept->image_len);
  if (!secure_ms_create_record(h, length)) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms] nimb_secure_ms_write() Error secure_ms_create_record()\n");
    nimb_os_free(kept);
    return t.end(0);
  }
  secure_ms_record *r = h->pRecord;
  memcpy(r->data(), data, length);
  memset(r->data() + length, 0, secure_ms_round16(length) - length);
  if (!secure_ms_encrypt_and_sign(h)) {
    secure_ms_trace("[nimb_secure_ms][nimb_secure_ms] nimb_secure_ms_write() Error secure_ms_encrypt_and_sign()\n");
    // The caller's clear data never stays behind: the old image comes
    // back, or a record this write made goes again.
    if (kept) {
      memcpy(r->img(), kept->img(), kept->image_len);
    } else {
      nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
      secure_ms_unlink_record(secure_ms_area_of(h->file_id), r);
      nimb_os_free(r);
      h->pRecord = nullptr;
      h->is_new = 0;
    }
    nimb_os_free(kept);
    return t.end(0);
  }
  nimb_os_free(kept);
  h->modified = 1;
  h->error = NIMB_SECURE_MS_ERRNO_NONE;
  return t.end(1);
}

extern "C" uint32_t nimb_secure_ms_read(nimb_secure_ms_item *h, uint32_t size, void *buffer, uint32_t *length) {
  fn_trace t("nimb_secure_ms_read");
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return t.end(0);
  }
  secure_ms_record *r = h->pRecord;
  if (!r) {
    h->error = NIMB_SECURE_MS_ERRNO_BAD_HANDLE;
    return t.end(0);
  }
  if (r->WriteFlags & WF_DELETED) {
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return t.end(0);
  }
  if (!buffer) {
    if (!length) {
      h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
      return t.end(0);
    }
    *length = r->len();
    h->error = NIMB_SECURE_MS_ERRNO_NONE;
    return t.end(1);
  }
  if (r->attr() & SA_NO_READ) {
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return t.end(0);
  }
  const uint32_t round = secure_ms_round16(r->len());
  if (size < round) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return t.end(0);
  }
  if (r->attr() & SA_ENCRYPTED) {
    uint8_t iv[16] = {};
    if (round && nimb_crypto_aes_cbc_encdec(h->key, 1, r->data(), static_cast<uint8_t *>(buffer), round, iv) != 1) {
      h->error = NIMB_SECURE_MS_ERRNO_CRYPTO;
      return t.end(0);
    }
  } else {
    memcpy(buffer, r->data(), r->len());
  }
  if (length) *length = r->len();
  h->error = NIMB_SECURE_MS_ERRNO_NONE;
  return t.end(1);
}

extern "C" uint32_t nimb_secure_ms_compare(nimb_secure_ms_item *h, const void *value, uint32_t length) {
  fn_trace t("nimb_secure_ms_compare");
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return t.end(0);
  }
  if (!value) {
    h->error = NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM;
    return t.end(0);
  }
  secure_ms_record *r = h->pRecord;
  if (!r) {
    h->error = NIMB_SECURE_MS_ERRNO_BAD_HANDLE;
    return t.end(0);
  }
  if (r->WriteFlags & WF_DELETED) {
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return t.end(0);
  }
  if (!(r->attr() & SA_COMPARE) || r->failed_compares >= kMaxCompares) {
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return t.end(0);
  }
  bool match = length == r->len();
  if (match && (r->attr() & SA_ENCRYPTED)) {
    const uint32_t round = secure_ms_round16(length);
    auto *tmp = static_cast<uint8_t *>(nimb_os_calloc(1, round ? round : 1));
    if (!tmp) {
      h->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
      return t.end(0);
    }
    memcpy(tmp, value, length);
    uint8_t iv[16] = {};
    if (round && nimb_crypto_aes_cbc_encdec(h->key, 0, tmp, tmp, round, iv) != 1) {
      nimb_os_free(tmp);
      h->error = NIMB_SECURE_MS_ERRNO_CRYPTO;
      return t.end(0);
    }
    match = memcmp(tmp, r->data(), round) == 0;
    nimb_os_free(tmp);
  } else if (match) {
    match = memcmp(value, r->data(), length) == 0;
  }
  {
    // Failed compares count against the item, so a value kept for
    // comparing cannot be guessed by trying them all.
    nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
    if (match) r->failed_compares = 0;
    else if (r->failed_compares < kMaxCompares) r->failed_compares++;
  }
  h->error = NIMB_SECURE_MS_ERRNO_NONE;
  return t.end(match ? 1 : 0);
}

extern "C" uint32_t nimb_secure_ms_delete(nimb_secure_ms_item *h) {
  fn_trace t("nimb_secure_ms_delete");
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return t.end(0);
  }
  secure_ms_record *r = h->pRecord;
  if (!r) return t.end(1);
  nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
  if (h->file_id == SECURE_MS_SYSTEM_FILE && (r->attr() & SA_LOCKED)) {
    h->error = NIMB_SECURE_MS_ERRNO_LOCKED;
    return t.end(0);
  }
  if (r->readers || !(h->flags & NIMB_SECURE_MS_WRITE)) {
    h->error = NIMB_SECURE_MS_ERRNO_ACCESS;
    return t.end(0);
  }
  r->WriteFlags = WF_DELETED;
  h->error = NIMB_SECURE_MS_ERRNO_NONE;
  return t.end(1);
}

extern "C" uint32_t nimb_secure_ms_close(nimb_secure_ms_item *h) {
  fn_trace t("nimb_secure_ms_close");
  if (!h) {
    set_error(NIMB_SECURE_MS_ERRNO_BAD_HANDLE);
    return t.end(0);
  }
  if (secure_ms_record *r = h->pRecord) {
    const uint32_t area = secure_ms_area_of(h->file_id);
    if (!(h->flags & NIMB_SECURE_MS_WRITE)) {
      nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
      if (r->readers) r->readers--;
    } else {
      {
        nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
        if (!(r->WriteFlags & WF_DELETED) && h->modified) r->WriteFlags |= WF_MODIFIED;
        r->WriteFlags &= static_cast<uint8_t>(~WF_WRITING);
      }
      const bool deleted = (r->WriteFlags & WF_DELETED) != 0;
      if (r->WriteFlags) {
        if (area == kUserArea0 || (deleted && h->is_new)) {
          // Nothing of it is on flash: a deleted one goes, a changed one
          // stays in memory only.
          nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
          if (deleted) {
            secure_ms_unlink_record(area, r);
            nimb_os_free(r);
          } else {
            r->WriteFlags = 0;
          }
        } else {
          if (!secure_ms_update_item(area, r, h->file_id)) {
            secure_ms_trace("[nimb_secure_ms]ERROR secure_ms_update_item() \n");
            return t.end(0);
          }
          // A system file's new version may have replaced r in memory.
          if (deleted) {
            nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
            for (secure_ms_record *x = g_secure_ms_fileHead[area], *next; x; x = next) {
              next = x->next;
              if (x->id() != 0) continue;
              secure_ms_unlink_record(area, x);
              nimb_os_free(x);
            }
            for (int32_t i = static_cast<int32_t>(g_secure_ms.system_file_index) - 1;
                 h->file_id == SECURE_MS_SYSTEM_FILE && i >= 0; i--) {
              secure_ms_record *older = nullptr;
              if (secure_ms_retrieve_item(static_cast<uint32_t>(i), h->item_id, &older)) {
                older->set_field(36, static_cast<uint16_t>(older->attr() | SA_LOCKED));
                secure_ms_insert_record(static_cast<uint32_t>(i), older);
                break;
              }
            }
          }
        }
      }
    }
  }
  if (h->key) nimb_crypto_aes_deinit(h->key);
  nimb_os_free(h);
  {
    nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
    if (g_secure_ms.open_count) g_secure_ms.open_count--;
  }
  return t.end(1);
}

extern "C" uint32_t nimb_secure_ms_remove_file(int32_t file_id) {
  fn_trace t("nimb_secure_ms_remove_file");
  if (file_id == SECURE_MS_SYSTEM_FILE || !valid_file_id(file_id) || !g_secure_ms.m_mtxRecord) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    return t.end(0);
  }
  nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
  return t.end(wipe_area(static_cast<uint32_t>(file_id + 3)) ? 1 : 0);
}

extern "C" uint32_t nimb_secure_ms_manage(uint32_t command, uint8_t *index) {
  fn_trace t("nimb_secure_ms_manage");
  if (!index || command >= 5) {
    set_error(NIMB_SECURE_MS_ERRNO_ILLEGAL_PARAM);
    if (index) *index = static_cast<uint8_t>(g_secure_ms.system_file_index);
    return t.end(0);
  }
  static const uint32_t kRequired[5] = {0xFF, 0, 1, 1, 2};
  uint32_t r = 0;
  if (!g_secure_ms.key_record || !g_secure_ms.m_mtxRecord) {
    set_error(NIMB_SECURE_MS_ERRNO_NOT_READY);
  } else if (command == 0) {
    r = 1;
  } else if (kRequired[command] == g_secure_ms.system_file_index) {
    nimb_os_mtx_guard hold(g_secure_ms.m_mtxRecord);
    switch (command) {
    case 1:
      if ((r = lock_system_file())) mark_locked(0);
      break;
    case 2:
      if (!wipe_area(1)) break;
      secure_ms_free_list(0);
      if (get_tkey()) {
        secure_ms_load_area(0, nullptr);
        add_tkey();
        mark_locked(0);
        r = 1;
      }
      secure_ms_free_list(1);
      break;
    case 3:
      secure_ms_free_list(1);
      secure_ms_load_area(1, nullptr);
      if ((r = lock_system_file())) {
        mark_locked(1);
        drop_shadowed(1, 0);
      }
      break;
    case 4:
      if (!wipe_area(2)) break;
      secure_ms_free_list(1);
      secure_ms_load_area(1, nullptr);
      mark_locked(1);
      drop_shadowed(1, 0);
      secure_ms_free_list(2);
      r = 1;
      break;
    default: break;
    }
  }
  *index = static_cast<uint8_t>(g_secure_ms.system_file_index);
  secure_ms_trace("[nimb_secure_ms]g_secure_ms_system_file_index %d\n", (int)*index);
  return t.end(r);
}

extern "C" uint32_t nimb_secure_ms_errno(nimb_secure_ms_item *h) {
  if (h) return h->error;
  const uint32_t e = g_secure_ms.last_error;
  g_secure_ms.last_error = 0;
  return e;
}

extern "C" void nimb_secure_ms_restart_for_test(int all) {
  for (uint32_t a = 0; a < SECURE_MS_AREAS; a++) secure_ms_free_list(a);
  free_key_record();
  if (!all) release_key_ctx();
  g_secure_ms.key_ctx = nullptr;
  g_secure_ms.system_file_index = 0;
  g_secure_ms.open_count = 0;
  g_secure_ms.last_error = 0;
  if (all) {
    g_secure_ms.m_mtxRecord = nullptr;
    g_mtx_state = 0;
  }
}
