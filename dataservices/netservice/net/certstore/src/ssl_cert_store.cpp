// The certificate store's files, their encryption through the
// key-management application, and the shared cache of decrypted items.
// Every item carries a nonce of its own, drawn from the secure world when it
// is written: one nonce for every item under one GCM key would let anyone
// holding two items recover the keystream and forge both.
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "memheap.h"
#include "net_os.h"
#include "shark_ssl.h"
#include "ssl_cert_store.h"
#include "ssl_km_ta.h"
#include "ssl_store_internal.h"
#include "tz_prng.h"
#include "vekt.h"

namespace {

// Seals credentials into files, opens them again and shares the opened copies between users.
// ssl_km_register has to come first, then ssl_store_init, which makes the folders and loads or
// creates the key blob; without that blob neither writing nor decrypting works. A write runs from
// SSL_cert_store through the path check to ssl_store_write. A read runs through ssl_store_get,
// which finds or loads a counted cache entry, and must be paired with ssl_store_release.
// Encryption and decryption run under NET_LOCK_TLS, while each cache has a mutex of its own for
// its list and counts.
#define SLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define SERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

constexpr const char *kKeyDir = "/datatx/private/ssl/keyblob/";
constexpr const char *kBlobPath = "/datatx/private/ssl/keyblob/takey.blob";
constexpr const char *kNoncePath = "/datatx/private/ssl/keyblob/takey.nonce";
// Indexed by kind - 1, so the order has to follow the values 1 to 4 of ssl_cert_kind. Sessions,
// kind 5, have a cache but no folder here.
constexpr const char *kFolders[4] = {"/datatx/private/ssl/certs/", "/datatx/private/ssl/ca_lists/",
                                     "/datatx/private/ssl/psk_table/", "/datatx/private/ssl/di_certs/"};
// Sizes up to and including the limit are passed on where they lie; only larger ones are copied to
// an aligned buffer by aligned_copy.
constexpr uint32_t kAlignLimit = 2048;
constexpr uint32_t kAlign = 4096;

// Null until ssl_km_register is called. Only the pointer is kept, so the registered table has to
// outlive its use.
const ssl_km_ops *g_km;

// The blob is heap memory owned by this state and released by drop_key. A non-null blob is the
// sign that the store is ready.
struct key_state {
  uint8_t *blob;
  uint32_t blob_length;
  // The single nonce items of the first layout were written with; kept only
  // to read them back.
  uint8_t old_nonce[SSL_ITEM_NONCE_LEN];
  bool have_old_nonce;
};
key_state g_key;

// The volatile pointer keeps these stores from being optimised away when the memory is freed right
// after.
void wipe(void *p, uint32_t n) {
  volatile uint8_t *v = static_cast<uint8_t *>(p);
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
}

bool exists(const char *path) {
  efs_stat_type st;
  return efs_stat(path, &st) == 0;
}

// An existing path counts as success, which lets ssl_store_init run at each start over folders
// made earlier.
int make_dir(const char *path) {
  if (exists(path)) return 0;
  return efs_mkdir(path, 0700);
}

// The whole file into a sys_malloc'd buffer: 0, -1 unreadable, -3 no memory.
int read_whole(const char *path, uint8_t **out, uint32_t *length) {
  efs_stat_type st;
  if (efs_stat(path, &st) != 0 || (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) return -1;
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return -1;
  // An empty file still gets one byte, so success always gives a non-null buffer that the caller
  // must free, with length 0.
  auto *buf = static_cast<uint8_t *>(sys_malloc(st.st_size ? st.st_size : 1));
  if (!buf) {
    efs_close(fd);
    return -3;
  }
  uint32_t got = 0;
  // A read may return less than asked, so it repeats until the size from efs_stat is reached.
  // Ending short of that is an error, and no partial content is handed out.
  while (got < st.st_size) {
    int32_t n = efs_read(fd, buf + got, st.st_size - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  efs_close(fd);
  if (got != st.st_size) {
    sys_free(buf);
    return -1;
  }
  *out = buf;
  *length = got;
  return 0;
}

// The old content is truncated on opening, so a failed write does not leave the previous file in
// place. Success needs all bytes written and a clean close, since an error may only show up at the
// close.
int write_whole(const char *path, const uint8_t *data, uint32_t length) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0600);
  if (fd < 0) return -1;
  uint32_t put = 0;
  while (put < length) {
    int32_t n = efs_write(fd, data + put, length - put);
    if (n <= 0) break;
    put += static_cast<uint32_t>(n);
  }
  return efs_close(fd) == 0 && put == length ? 0 : -1;
}

// Also clears the old nonce and its flag, so a later get_key_blob starts from nothing. It may be
// called with no blob present.
void drop_key() {
  if (g_key.blob) {
    wipe(g_key.blob, g_key.blob_length);
    sys_free(g_key.blob);
  }
  g_key = key_state{};
}

// Loads the stored blob, or makes and stores a new one when there is no file. Each failure goes
// through drop_key, so g_key never stays half filled and a later call can try again.
int get_key_blob() {
  if (g_key.blob) return 0;
  if (!g_km) return -1;
  if (!exists(kBlobPath)) {
    net_lock_guard l(NET_LOCK_TLS);
    // An empty answer is no key: storing it would leave every item
    // unreadable at the next start.
    if (g_km->generate_key_blob(&g_key.blob, &g_key.blob_length) != 0 || !g_key.blob || !g_key.blob_length) {
      SERR("SSL_cert_store: Generating new Key blob");
      drop_key();
      return -1;
    }
    // A key that could not be saved is dropped at once: items sealed with it could not be opened
    // after the next start.
    if (write_whole(kBlobPath, g_key.blob, g_key.blob_length) != 0) {
      SERR("SSL_cert_store: Unable to store Key blob into EFS");
      drop_key();
      return -1;
    }
    return 0;
  }
  if (read_whole(kBlobPath, &g_key.blob, &g_key.blob_length) != 0) {
    SERR("SSL_cert_store: Reading keyblob from EFS failed failed!");
    drop_key();
    return -1;
  }
  uint8_t *nonce = nullptr;
  uint32_t nonce_length = 0;
  // A missing nonce file is normal and just leaves have_old_nonce false. A file that is there but
  // has the wrong length fails the whole load.
  if (exists(kNoncePath)) {
    if (read_whole(kNoncePath, &nonce, &nonce_length) != 0 || nonce_length != SSL_ITEM_NONCE_LEN) {
      SERR("SSL_cert_store: Reading nonce from EFS failed failed!");
      if (nonce) sys_free(nonce);
      drop_key();
      return -1;
    }
    memcpy(g_key.old_nonce, nonce, SSL_ITEM_NONCE_LEN);
    g_key.have_old_nonce = true;
    sys_free(nonce);
  }
  return 0;
}

// A copy the key-management application can take whole: data above 2 KB
// go to a 4 KB-aligned buffer rounded up to whole 4 KB.
struct aligned_copy {
  uint8_t *raw = nullptr;
  const uint8_t *data;
  explicit aligned_copy(const uint8_t *d) : data(d) {}
  // The caller's pointer stays in use for small data, so that buffer must outlive this object. For
  // 5000 bytes, rounded is 8192 and 12288 are allocated, since moving the start up to a 4096
  // boundary can cost up to 4095 bytes. The tail after the data is zeroed, yet callers still pass
  // the true size, not the rounded one.
  int make(const uint8_t *d, uint32_t size) {
    if (size <= kAlignLimit) return 0;
    uint32_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
    SLOG("Allocating 4KB aligned memory size%d, aligned size%d", size, rounded);
    raw = static_cast<uint8_t *>(sys_malloc(rounded + kAlign));
    if (!raw) return -3;
    auto *p = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) + kAlign - 1) & ~uintptr_t(kAlign - 1));
    memcpy(p, d, size);
    memset(p + size, 0, rounded - size);
    data = p;
    return 0;
  }
  ~aligned_copy() {
    if (raw) {
      wipe(raw, 1);
      sys_free(raw);
    }
  }
};

int crypt(const uint8_t nonce[SSL_ITEM_NONCE_LEN], const uint8_t *in, uint32_t length, uint8_t **out,
          uint32_t *out_length, int op) {
  // Held for the whole operation, so two tasks of this store do not run encryptions or decryptions
  // at the same time. The key is checked under the lock as well.
  net_lock_guard l(NET_LOCK_TLS);
  if (!g_km || !g_key.blob) return -1;
  return g_km->crypt(g_key.blob, g_key.blob_length, nonce, in, length, out, out_length, op);
}

// One cache a kind (and one for session files).
enum class cache_state : int { loading, ready, failed };

// One item, known by its full path. refs counts the loading task, the waiting tasks and each
// holder of data; the last one to leave unlinks and frees the entry. data and length are
// meaningful only once state is ready.
struct cache_entry {
  cache_entry *next;
  uint8_t *data;
  uint32_t length;
  uint32_t refs;
  char *name;
  cache_state state;  // loading while zeroed from the allocation
  net_event event;
};
// The mutex guards the list and the reference counts, not the loading itself, which runs outside
// it.
struct cache {
  vekt_mutex_t mutex;
  bool made;
  cache_entry *head;
};
cache g_caches[5];

// The mutex is made on the first use of a kind, and ssl_store_reset clears made so that it is
// created afresh afterwards. Null means an unknown kind or a mutex that could not be made.
cache *cache_of(uint32_t kind) {
  if (kind < 1 || kind > 5) return nullptr;
  cache &c = g_caches[kind - 1];
  if (!c.made) {
    if (vekt_pimutex_init(&c.mutex) != VEKT_OK) return nullptr;
    c.made = true;
  }
  return &c;
}

// The decrypted data are wiped before the memory goes back to the heap. The entry must already be
// off its list, with nobody waiting on its event.
void entry_free(cache_entry *e) {
  if (e->data) {
    wipe(e->data, e->length);
    sys_free(e->data);
  }
  sys_free(e->name);
  net_event_destroy(&e->event);
  sys_free(e);
}

// The count drops and the entry leaves the list in one locked step, so no other task can find an
// entry whose count has reached zero. Freeing can then happen outside the mutex.
void unref(cache *c, cache_entry *e) {
  vekt_pimutex_lock(&c->mutex);
  bool last = --e->refs == 0;
  if (last)
    for (cache_entry **pp = &c->head; *pp; pp = &(*pp)->next)
      if (*pp == e) {
        *pp = e->next;
        break;
      }
  vekt_pimutex_unlock(&c->mutex);
  if (last) entry_free(e);
}

}  // namespace

namespace {

// The engine's private operations of a held key go to the registered
// operations as they stand when the handshake asks.
int held_rsa(int op, const uint8_t *ref, size_t ref_length, const uint8_t *in, size_t length, uint8_t *out,
             size_t room, size_t *out_length) {
  const ssl_km_ops *km = g_km;
  // The engine counts in size_t and the operations in uint32_t. Inputs too long for that are
  // refused, as cutting them would change their meaning, whereas the room is merely capped:
  // promising less space than there is does no harm.
  if (!km || !km->rsa || ref_length > UINT32_MAX || length > UINT32_MAX) return -1;
  uint32_t got = 0;
  const uint32_t r = room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
  if (km->rsa(ref, static_cast<uint32_t>(ref_length), op, in, static_cast<uint32_t>(length), out, r, &got) != 0)
    return -1;
  *out_length = got;
  return 0;
}
int held_sign(const uint8_t *ref, size_t ref_length, const uint8_t *in, size_t length, uint8_t *out, size_t room,
              size_t *out_length) {
  return held_rsa(SSL_KM_RSA_SIGN, ref, ref_length, in, length, out, room, out_length);
}
int held_decrypt(const uint8_t *ref, size_t ref_length, const uint8_t *in, size_t length, uint8_t *out,
                 size_t room, size_t *out_length) {
  return held_rsa(SSL_KM_RSA_DECRYPT, ref, ref_length, in, length, out, room, out_length);
}
const SharkSslKeyHolder kHolder = {held_sign, held_decrypt};

}  // namespace

// The engine gets the key holder only when the table has an rsa operation. Passing null takes back
// both the table and the holder.
extern "C" void ssl_km_register(const ssl_km_ops *ops) {
  g_km = ops;
  SharkSsl_setKeyHolder(ops && ops->rsa ? &kHolder : nullptr);
}

// Gives the conversion code the table registered at this moment, or null, so that it can tell
// whether RSA keys can be moved.
const ssl_km_ops *ssl_store_km(void) { return g_km; }

// The entries follow the member order of ssl_km_ops. Import and rsa are both present, so with this
// table registered convert_cert keeps an RSA key as a blob.
extern "C" const ssl_km_ops ssl_km_lockboxapp_ops = {ssl_KM_TA_generate_key_blob, ssl_KM_TA_crypt,
                                                     ssl_KM_TA_import_rsa_key, ssl_KM_TA_rsa};

extern "C" int ssl_store_init(void) {
  SLOG("ssl init\n");
  // Without the key-management application nothing could be sealed or
  // opened: the folders are not made for nothing at every boot.
  if (!g_km) {
    SERR("Cert Key genreation failed");
    return -1;
  }
  // Folders are made from the top down, each after its parent.
  if (make_dir("/datatx/") != 0) {
    SERR("Unable to create /datatx/ folder. efs_errno: %d", efs_errno);
    return -1;
  }
  if (make_dir("/datatx/private/") != 0 || make_dir("/datatx/private/ssl/") != 0) {
    SERR("Unable to create private certs folder. efs_errno %d", efs_errno);
    return -1;
  }
  for (const char *f : kFolders)
    if (make_dir(f) != 0) {
      SERR("Unable to create private certs folder. efs_errno %d", efs_errno);
      return -1;
    }
  // Has to come before get_key_blob, which writes a new blob into this folder.
  if (make_dir(kKeyDir) != 0) {
    SERR("Unable to create keyblob folder. efs_errno %d", efs_errno);
    return -1;
  }
  if (get_key_blob() != 0) {
    SERR("Cert Key genreation failed");
    return -1;
  }
  return 0;
}

// Entries are freed whatever their count, so no pointer from ssl_store_get may be in use and no
// task may be inside the store. The registered operations stay, but ssl_store_init must run again
// before anything can be written.
extern "C" void ssl_store_reset(void) {
  drop_key();
  for (cache &c : g_caches) {
    while (c.head) {
      cache_entry *e = c.head;
      c.head = e->next;
      entry_free(e);
    }
    if (c.made) vekt_pimutex_destroy(&c.mutex);
    c = cache{};
  }
}

extern "C" int ssl_cert_abs_path(const char *name, uint32_t kind, char path[SSL_CERT_PATH_MAX], uint32_t name_max) {
  if (!name || !path) {
    SERR("SSL_cert_get_abs_path: Invalid EFS file name or path ");
    return -2;
  }
  if (kind < 1 || kind > 4) {
    SERR("SSL_cert_get_abs_path: Invalid EFS type");
    return -2;
  }
  // A length equal to name_max means no terminator was found within the limit, so SSL_cert_store
  // accepts at most 63 characters. The names "." and ".." are refused too, as they mean folders.
  // With kind 1, "web" gives 26 + 3 characters, and copying n + 1 bytes brings the terminator
  // along.
  const size_t n = strnlen(name, name_max);
  const size_t folder = strlen(kFolders[kind - 1]);
  // A name with a separator would reach out of the kind's folder.
  if (n == 0 || n >= name_max || folder + n >= SSL_CERT_PATH_MAX || memchr(name, '/', n) ||
      (name[0] == '.' && (n == 1 || (n == 2 && name[1] == '.')))) {
    SERR("Invalid EFS length");
    return -1;
  }
  memcpy(path, kFolders[kind - 1], folder);
  memcpy(path + folder, name, n + 1);
  return 0;
}

const char *ssl_store_folder(uint32_t kind) { return kind >= 1 && kind <= 4 ? kFolders[kind - 1] : nullptr; }

extern "C" int ssl_store_write(const char *path, const uint8_t *data, uint32_t size) {
  if (!data || !size || !path) {
    SERR("SSL_cert_store: %s Certificate decryption buffer is empty !", path ? path : "");
    return -1;
  }
  // The blob is loaded by ssl_store_init alone; this function does not try to fetch it.
  if (!g_key.blob) {
    SERR("SSL_cert_store: Key blob is not available !");
    return -1;
  }
  uint8_t nonce[SSL_ITEM_NONCE_LEN];
  // A fresh nonce is drawn for each write, even when the same item is rewritten. If none can be
  // had the write fails, as there is no fallback to an older nonce.
  if (ssl_tz_get_prng_data(sizeof nonce, nonce) != 0) {
    SERR("SSL_cert_store: Unable to generate TA nonce ");
    return -1;
  }
  aligned_copy in(data);
  if (in.make(data, size) != 0) {
    SERR("SSL_cert_store: 4K aligned memory allocation failure!");
    return -3;
  }
  uint8_t *out = nullptr;
  uint32_t out_length = 0;
  // The true size goes in, not the padded one, so decryption gives back exactly size bytes. Even
  // after an error the output is freed if there is one.
  if (crypt(nonce, in.data, size, &out, &out_length, 0) != 0) {
    SERR("SSL_cert_store: Certificate encrypt error ");
    if (out) sys_free(out);
    return -1;
  }
  if (!out || !out_length) {
    SERR("SSL_cert_store: Key blob is not available !");
    if (out) sys_free(out);
    return -1;
  }
  // The item: magic, its nonce, then what the application's cipher gave.
  const uint32_t total = SSL_ITEM_HEADER_LEN + out_length;
  // The header and the sealed bytes are joined in one buffer so that write_whole can write the
  // file in a single pass. The nonce stands there unencrypted because ssl_store_decrypt needs it
  // first.
  auto *file = static_cast<uint8_t *>(sys_malloc(total));
  int rc = -3;
  if (file) {
    memcpy(file, kSslItemMagic, 4);
    memcpy(file + 4, nonce, SSL_ITEM_NONCE_LEN);
    memcpy(file + SSL_ITEM_HEADER_LEN, out, out_length);
    rc = write_whole(path, file, total);
    if (rc != 0) SERR("SSL_cert_store: storing Encrypted certificate in EFS failed!");
    sys_free(file);
  }
  sys_free(out);
  return rc;
}

// An item's stored form from its file: the nonce it carries, or for an item
// of the first layout (no magic, or a magic that was only ciphertext) the
// store's one old nonce.
extern "C" int ssl_item_split(const uint8_t *file, uint32_t length, const uint8_t **nonce, const uint8_t **sealed,
                              uint32_t *sealed_length) {
  // Shorter files cannot hold the header and a 16-byte tag, so they count as the first layout
  // whatever they begin with. In that case the three outputs are left untouched.
  if (!file || length < SSL_ITEM_HEADER_LEN + 16 || memcmp(file, kSslItemMagic, 4) != 0) return 1;
  *nonce = file + 4;
  *sealed = file + SSL_ITEM_HEADER_LEN;
  *sealed_length = length - SSL_ITEM_HEADER_LEN;
  return 2;
}

// Tries the file's own nonce first, then the old nonce over the whole file. The tag check decides
// which reading is right, so a first-layout file that happens to begin with the magic is still
// opened. On success the caller owns *out; on failure it is null.
int ssl_store_decrypt(const uint8_t *file, uint32_t length, uint8_t **out, uint32_t *out_length) {
  *out = nullptr;
  const uint8_t *nonce = nullptr, *sealed = nullptr;
  uint32_t sealed_length = 0;
  if (ssl_item_split(file, length, &nonce, &sealed, &sealed_length) == 2) {
    aligned_copy in(sealed);
    if (in.make(sealed, sealed_length) != 0) return -3;
    if (crypt(nonce, in.data, sealed_length, out, out_length, 1) == 0 && *out) return 0;
    if (*out) sys_free(*out);
    *out = nullptr;
  }
  // Without an old nonce there is no second reading to try, and a file of 16 bytes or less has no
  // content besides a tag.
  if (!g_key.have_old_nonce || length <= 16) return -1;
  aligned_copy in(file);
  if (in.make(file, length) != 0) return -3;
  if (crypt(g_key.old_nonce, in.data, length, out, out_length, 1) == 0 && *out) return 0;
  if (*out) sys_free(*out);
  *out = nullptr;
  return -1;
}

namespace {

// On success the output belongs to the caller, here the cache entry, and entry_free later wipes
// it. The file buffer holds only sealed bytes and is freed without wiping.
int load_item(const char *path, uint8_t **out, uint32_t *out_length) {
  uint8_t *file = nullptr;
  uint32_t length = 0;
  int rc = read_whole(path, &file, &length);
  if (rc == -3) {
    SERR("SSL_cert_store: ZUBO_ERR_NO_MEMORY ");
    return -3;
  }
  if (rc != 0) {
    SERR("SSL_cert_store: Reading EFS file failed");
    return -1;
  }
  rc = ssl_store_decrypt(file, length, out, out_length);
  if (rc != 0) SERR("SSL_cert_store: Certificate decryption error");
  sys_free(file);
  return rc;
}

}  // namespace

// The first task to ask for a path puts a loading entry on the list and does the work; later ones
// find that entry and wait. Each successful call adds a reference and needs its own
// ssl_store_release, and the data must be treated as read-only because all holders share them.
extern "C" int ssl_store_get(uint32_t kind, const char *path, const uint8_t **data, uint32_t *length) {
  cache *c = cache_of(kind);
  if (!c || !path || !data || !length) return -2;
  vekt_pimutex_lock(&c->mutex);
  cache_entry *e = c->head;
  while (e && strcmp(e->name, path) != 0) e = e->next;
  if (e) {
    // Counted before the mutex is released, so the entry cannot be freed while this task waits on
    // its event.
    e->refs++;
    vekt_pimutex_unlock(&c->mutex);
    // Another task is loading it: wait for its outcome without the mutex.
    while (e->state == cache_state::loading) net_wait_event(&e->event, 19200000u);
    // A failed entry stays listed until its last waiter leaves. A caller arriving in that time
    // gets -2 as well; only after that does a new call load the file again.
    if (e->state != cache_state::ready) {
      unref(c, e);
      return -2;
    }
    *data = e->data;
    *length = e->length;
    return 0;
  }
  e = static_cast<cache_entry *>(sys_calloc(1, sizeof *e));
  const size_t n = strlen(path);
  char *name = static_cast<char *>(sys_malloc(n + 1));
  // The mutex is still held here, so the entry gets on the list before another task can search for
  // the same path and start a second load.
  if (!e || !name || vekt_signal_init(&e->event) != VEKT_OK) {
    vekt_pimutex_unlock(&c->mutex);
    if (name) sys_free(name);
    if (e) sys_free(e);
    return -3;
  }
  memcpy(name, path, n + 1);
  e->name = name;
  e->refs = 1;
  e->next = c->head;
  c->head = e;
  // Reading and decrypting run without the mutex, so users of other items of this kind are not
  // held up.
  vekt_pimutex_unlock(&c->mutex);
  uint8_t *out = nullptr;
  uint32_t out_length = 0;
  if (load_item(path, &out, &out_length) != 0) {
    // The state must be set before the event, because a woken waiter checks it and would go back
    // to waiting. The loader then gives up its own reference.
    e->state = cache_state::failed;
    net_set_event(&e->event, 1);
    unref(c, e);
    return -4;
  }
  // Data and length are filled in before the state turns ready, as waiters read them as soon as
  // they see that state.
  e->data = out;
  e->length = out_length;
  e->state = cache_state::ready;
  net_set_event(&e->event, 1);
  *data = out;
  *length = out_length;
  return 0;
}

extern "C" void ssl_store_release(uint32_t kind, const uint8_t *data) {
  cache *c = cache_of(kind);
  // Null has to be turned away: an entry still loading has null data too, and the search below
  // would match it and drop a reference that is not the caller's.
  if (!c || !data) return;
  vekt_pimutex_lock(&c->mutex);
  cache_entry *e = c->head;
  while (e && e->data != data) e = e->next;
  vekt_pimutex_unlock(&c->mutex);
  // The mutex was released after the search, but the caller's own reference keeps the entry alive
  // until unref takes it away.
  if (e) unref(c, e);
}

// The session files of a credential: "<path>_<session>.session" beside it.
void ssl_store_delete_sessions(uint32_t kind, const char *name) {
  const char *folder = ssl_store_folder(kind);
  if (!folder) return;
  EFSDIR *dir = efs_opendir(folder);
  if (!dir) return;
  const size_t n = strlen(name);
  char victims[SSL_CERT_LIST_MAX][SSL_CERT_PATH_MAX];
  uint32_t count = 0;
  while (struct efs_dirent *d = efs_readdir(dir)) {
    const size_t dn = strlen(d->d_name);
    // The 9 stands for '_' and ".session", so there must be at least one character between them:
    // for "web", "web_1.session" with 13 characters matches, while "web_.session" with 12 does
    // not.
    if (dn > n + 9 && strncmp(d->d_name, name, n) == 0 && d->d_name[n] == '_' &&
        strcmp(d->d_name + dn - 8, ".session") == 0 && count < SSL_CERT_LIST_MAX &&
        strlen(folder) + dn < SSL_CERT_PATH_MAX) {
      strcpy(victims[count], folder);
      strcat(victims[count], d->d_name);
      count++;
    }
  }
  // Files are removed only after the folder is closed, so it does not change while it is being
  // read.
  efs_closedir(dir);
  for (uint32_t i = 0; i < count; i++) efs_unlink(victims[i]);
}

extern "C" int32_t SSL_cert_store(const char *name, uint32_t kind, const void *data, uint32_t size) {
  if (!name) {
    SERR("SSL_cert_store: Invalid EFS file name");
    return -2;
  }
  char path[SSL_CERT_PATH_MAX];
  if (ssl_cert_abs_path(name, kind, path, SSL_CERT_NAME_MAX) != 0) {
    SERR("SSL_cert_store: Invalid abs path for the file name:%s type:%d", name, kind);
    return -1;
  }
  // Null data or a zero size means deletion, which is how SSL_cert_delete uses this function.
  // Storing leaves the sessions alone; SSL_cert_convert_and_store clears them itself.
  if (data && size) return ssl_store_write(path, static_cast<const uint8_t *>(data), size);
  if (efs_unlink(path) != 0) {
    SERR("Unable to delete EFS file name");
    return -1;
  }
  ssl_store_delete_sessions(kind, name);
  return 0;
}

extern "C" int32_t SSL_cert_delete(const char *name, uint32_t kind) { return SSL_cert_store(name, kind, nullptr, 0); }

// Returns the number of names filled in, at most 10, or a negative value. Slots beyond that number
// are not touched.
extern "C" int32_t SSL_cert_list(uint32_t kind, char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX]) {
  if (!names) {
    SERR("Cert List is Null.");
    return -2;
  }
  const char *folder = ssl_store_folder(kind);
  if (!folder) {
    SERR("Invalid Cert Type: %d", kind);
    return -2;
  }
  EFSDIR *dir = efs_opendir(folder);
  if (!dir) {
    SERR("Opening EFS folder failed");
    return -1;
  }
  int32_t count = 0;
  int rc = 0;
  while (count < SSL_CERT_LIST_MAX) {
    struct efs_dirent *d = efs_readdir(dir);
    if (!d) break;
    if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
    char path[SSL_CERT_PATH_MAX + 336];
    strcpy(path, folder);
    // The bound leaves room for the terminator, so a very long entry name is cut rather than
    // written past the buffer.
    strncat(path, d->d_name, sizeof path - strlen(path) - 1);
    efs_stat_type st;
    // One entry that cannot be examined fails the whole listing, but only by leaving the loop, so
    // the folder is still closed.
    if (efs_stat(path, &st) != 0) {
      SERR("efs_stat failed %d", efs_errno);
      rc = -1;
      break;
    }
    const uint32_t type = st.st_mode & EFS_S_IFMT;
    // Folders and other special entries are passed over without using up a slot.
    if (type != EFS_S_IFREG && type != EFS_S_IFITM) continue;
    // At most 63 characters are copied, which keeps the last byte of the slot for the terminator.
    const size_t n = strnlen(d->d_name, SSL_CERT_NAME_MAX - 1);
    memcpy(names[count], d->d_name, n);
    names[count][n] = 0;
    count++;
  }
  if (efs_closedir(dir) != 0) {
    SERR("closing EFS folder failed");
    return -1;
  }
  return rc ? rc : count;
}

// Looks only at the file, not at the cache or whether it can be decrypted. Returns 0 when it is
// there, -1 when it is missing or cannot be examined, and -2 for a bad name or a kind outside 1 to
// 4.
extern "C" int32_t Is_SSL_cert_file_exist(const char *name, uint32_t kind) {
  char path[SSL_CERT_PATH_MAX];
  if (ssl_cert_abs_path(name, kind, path, SSL_CERT_NAME_MAX) != 0) {
    SERR("Invalid file name or path ");
    return -2;
  }
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) {
    if (efs_errno == EFS_ENOENT)
      SERR("Is_SSL_cert_file_exist: File :%s is not exist \n", name);
    else
      SERR("Is_SSL_cert_file_exist: Error reading File :%s\n", name);
    return -1;
  }
  return 0;
}
