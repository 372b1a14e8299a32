// A trusted application for the secure world's tests, built on tessera as a
// real one is: its entry starts the library, and service 1 offers one
// operation per behaviour the tests drive.
#include <dlfcn.h>

#include <cstring>

#include "gp_store.h"
#include "koru_services.h"
#include "tessera.h"

// The software hash of tessera's crypto, when the library carries it: weak,
// so that the application still loads on a library without it.
extern "C" {
struct sw_buf {
  void *data;
  uint32_t len;
};
struct sw_buf_list {
  sw_buf *bufs;
  uint32_t count;
};
uint32_t koru_SW_Hash_Init(uint32_t *handle, uint32_t hash_id) __attribute__((weak));
uint32_t koru_SW_Hash_Update(uint32_t handle, const sw_buf *bufs, uint32_t count) __attribute__((weak));
uint32_t koru_SW_Hash_Final(uint32_t handle, sw_buf_list *out) __attribute__((weak));
uint32_t koru_SW_Hash_Deinit(uint32_t *handle) __attribute__((weak));
// The GP store's file functions, through the storage listener.
uint32_t koru_fts_read_file(const char *path, void *buffer, uint32_t length, uint32_t offset, uint32_t *read)
    __attribute__((weak));
uint32_t koru_fts_write_file(const char *path, const void *data, uint32_t length, uint32_t offset,
                             uint32_t *written) __attribute__((weak));
uint32_t koru_fts_remove_file(const char *path) __attribute__((weak));
uint32_t koru_fts_rename_file(const char *path, const char *new_path) __attribute__((weak));
uint32_t koru_fts_encrypt(void *data, uint32_t length, void *iv, uint32_t iv_length) __attribute__((weak));
uint32_t koru_fts_decrypt(void *data, uint32_t length, const void *iv, uint32_t iv_length) __attribute__((weak));
uint32_t koru_fts_integrity_protect(const void *data, uint32_t length, void *digest, uint32_t digest_size, void *tag,
                                    uint32_t tag_size) __attribute__((weak));
uint32_t koru_fts_integrity_verify(const void *data, uint32_t length, const void *digest, uint32_t digest_size,
                                   const void *tag, uint32_t tag_size) __attribute__((weak));
uint32_t gpCommon_Init(void) __attribute__((weak));

void gp_storage_shutdown(void) __attribute__((weak));
}

namespace {

alignas(16) uint8_t g_heap[32768];
koru_heap_ctl g_heap_ctl;
uint32_t g_heap_ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
uint16_t g_heap_idx[5] = {0, 1, 2, 3, 4};
koru_heap_cookies g_cookies{g_heap_ids, g_heap_idx, 0};
}  // namespace

// The identity the secure world derives the application's own id from.
extern "C" __attribute__((visibility("default"))) const uint8_t ta_uuid[16] = {0x5e, 0xc0, 0x7e, 0x57};

namespace {
void *g_leak = nullptr;

enum test_op : uint32_t {
  OP_SINGLETON_TWICE = 1,
  OP_LOG = 2,
  OP_DOUBLE_FREE = 3,
  OP_DEVICE_KDF = 4,
  OP_KDF_WITH_KEY = 5,
  OP_DEVICE_CMAC = 6,
  OP_RANDOM = 7,
  OP_SHA256 = 8,
  OP_HMAC_SHA256 = 9,
  OP_AES256_CTR = 10,
  OP_LEAK = 11,
  OP_DEVICE_UUID = 12,
  OP_HASHCIPHER = 13,
  OP_SW_SHA256 = 14,
  OP_FILE_REQUEST = 15,  // in {listener id, request}, out the listener's response
  // in {u32 action (1 write, 2 read, 3 remove, 4 rename), u32 offset, u32
  // length, path[128], new path[128], data}, out {u32 result, u32 count, data}
  OP_GP_FILE = 16,
  // A blob sealed with the storage's keys: in {u32 action (1 seal and
  // write, 2 read and open), path[128], data}, out {u32 result, data}. The
  // file holds {HMAC tag[32], IV[16], ciphertext}, the tag over IV and
  // ciphertext.
  OP_GP_SEAL = 17,
  // The store's own layers without the object API: in {u32 action (1 store
  // an object of one segment and enter it in the index, 2 read it with the
  // meta block read afresh), u32 identifier length, identifier[64], data},
  // out {u32 result, data}.
  OP_GP_STORE = 18,
  // Persistent objects through the GP calls: in {u32 action (1 create with
  // the data, 2 read it all, 3 rename to the data as identifier, 4 truncate
  // to arg, 5 delete, 6 list the identifiers, 7 write the data at offset
  // arg), u32 identifier length, identifier[64], u32 arg, data}, out {u32
  // result, u32 count, data}.
  OP_GP_OBJECT = 19,
  // The POSIX-style files of the normal world: in {u32 action (1 create or
  // truncate, write the data, seek to arg, read to the end, close; 2 open
  // and read it all; 3 remove), path[128], u32 arg, data}, out {i32 result,
  // i32 error number after a failure, data read}.
  OP_POSIX_FILE = 20,
};

// The library's own exports of the POSIX-style calls: in the peer the
// application's plain calls bind to the host's C library, loaded first.
struct posix_calls {
  int32_t (*open)(const char *, int32_t);
  int32_t (*read)(int32_t, void *, uint32_t);
  int32_t (*write)(int32_t, const void *, uint32_t);
  int32_t (*lseek)(int32_t, int32_t, int32_t);
  int32_t (*close)(int32_t);
  int32_t (*remove)(const char *);
  int32_t (*get_error_number)(void);
};

int tessera_posix_calls(posix_calls *c) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&TEE_Malloc), &info) == 0 || info.dli_fname == nullptr) return -1;
  void *lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  c->open = reinterpret_cast<int32_t (*)(const char *, int32_t)>(dlsym(lib, "open"));
  c->read = reinterpret_cast<int32_t (*)(int32_t, void *, uint32_t)>(dlsym(lib, "read"));
  c->write = reinterpret_cast<int32_t (*)(int32_t, const void *, uint32_t)>(dlsym(lib, "write"));
  c->lseek = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t)>(dlsym(lib, "lseek"));
  c->close = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(lib, "close"));
  c->remove = reinterpret_cast<int32_t (*)(const char *)>(dlsym(lib, "remove"));
  c->get_error_number = reinterpret_cast<int32_t (*)(void)>(dlsym(lib, "get_error_number"));
  // The handle stays counted: the library lives as long as the peer.
  return c->open && c->read && c->write && c->lseek && c->close && c->remove && c->get_error_number ? 0 : -1;
}

Object g_env{nullptr, 0};

int32_t out_fit(ObjectArg *out, uint32_t n) {
  if (out->b.size < n) return 3;
  out->b.size = n;
  return 0;
}

int32_t service_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if (op >= Object_OP_retain) return 0;
  bool has_in = ObjectCounts_num_bi(counts) == 1;
  ObjectArg *in = has_in ? &args[0] : nullptr;
  ObjectArg *out = ObjectCounts_num_bo(counts) == 1 ? &args[has_in ? 1 : 0] : nullptr;
  const auto *in_p = in ? static_cast<const uint8_t *>(in->b.ptr) : nullptr;
  uint32_t in_n = in ? in->b.size : 0;
  auto *out_p = out ? static_cast<uint8_t *>(out->b.ptr) : nullptr;
  switch (op) {
  case OP_SINGLETON_TWICE: {
    Object a{}, b{};
    koru_open_singleton(&a, KORU_SVC_RANDOM);
    koru_open_singleton(&b, KORU_SVC_RANDOM);
    int32_t r = (a.invoke && b.invoke && a.context == b.context) ? 0 : 1;
    if (a.invoke) Object_release(a);
    if (b.invoke) Object_release(b);
    return r;
  }
  case OP_LOG:
    koru_log(KORU_LOG_ERROR, "%.*s", static_cast<int>(in_n), reinterpret_cast<const char *>(in_p));
    return 0;
  case OP_DOUBLE_FREE: {
    void *p = koru_malloc(24);
    koru_free(p);
    koru_free(p);
    return 0;
  }
  case OP_DEVICE_KDF:
    if (!out) return 2;
    return koru_kdf(nullptr, 0, in_p, in_n, "test context", 12, out_p, out->b.size);
  case OP_KDF_WITH_KEY:
    if (!out || in_n == 0) return 2;
    return koru_kdf(in_p, in_n, "test label", 10, "test context", 12, out_p, out->b.size);
  case OP_DEVICE_CMAC:
    if (!out || out_fit(out, 16)) return 2;
    return koru_cmac(2, in_p, in_n, nullptr, 0, out_p, 16);
  case OP_RANDOM:
    if (!out) return 2;
    return koru_prng_getdata(out_p, out->b.size) == out->b.size ? 0 : 1;
  case OP_SHA256:
    if (!out || out_fit(out, 32)) return 2;
    return koru_hash(2, in_p, in_n, out_p, 32);
  case OP_HMAC_SHA256:
    if (!out || out_fit(out, 32)) return 2;
    return koru_hmac(2, in_p, in_n, "key", 3, out_p);
  case OP_AES256_CTR:
  case OP_HASHCIPHER: {
    // input: key[32] iv[16] data
    if (!out || in_n < 48) return 2;
    koru_cipher_ctx *c = nullptr;
    if (koru_cipher_init(1, &c) != 0) return 1;
    uint32_t mode = 2, len = out->b.size;
    int32_t r = koru_cipher_set_param(c, 0, in_p, 32);
    if (r == 0) r = koru_cipher_set_param(c, 1, in_p + 32, 16);
    if (r == 0) r = koru_cipher_set_param(c, 2, &mode, 4);
    if (op == OP_AES256_CTR) {
      if (r == 0) r = koru_cipher_encrypt(c, in_p + 48, in_n - 48, out_p, &len);
      if (r == 0) out->b.size = len;
    } else {
      // ciphertext then the SHA-256 of the plaintext
      koru_hash_ctx *h = nullptr;
      if (r == 0) r = koru_hash_init(2, &h);
      if (r == 0 && out->b.size < in_n - 48 + 32) r = 1;
      if (r == 0) r = koru_hashcipher_encrypt(h, c, in_p + 48, in_n - 48, out_p, in_n - 48, out_p + in_n - 48, 32);
      if (r == 0) out->b.size = in_n - 48 + 32;
      koru_hash_free_ctx(h);
    }
    koru_cipher_free_ctx(c);
    return r;
  }
  case OP_LEAK:
    g_leak = koru_malloc(40);
    return g_leak ? 0 : 1;
  case OP_DEVICE_UUID: {
    if (!out) return 2;
    uint32_t size = out->b.size;
    int32_t r = koru_get_device_uuid(out_p, &size);
    out->b.size = size;
    return r;
  }
  case OP_SW_SHA256: {
    if (!out || out_fit(out, 32)) return 2;
    if (!koru_SW_Hash_Init) return 4;  // the library has no software crypto
    uint32_t h = 0;
    sw_buf data{const_cast<uint8_t *>(in_p), in_n}, digest{out_p, 32};
    sw_buf_list list{&digest, 1};
    uint32_t r = koru_SW_Hash_Init(&h, 3);
    if (r == 0) r = koru_SW_Hash_Update(h, &data, 1);
    if (r == 0) r = koru_SW_Hash_Final(h, &list);
    if (h) koru_SW_Hash_Deinit(&h);
    return static_cast<int32_t>(r);
  }
  case OP_FILE_REQUEST: {
    // The kernel's listener service carries the request to the normal world.
    if (!out || in_n < 4) return 2;
    uint32_t id = 48;
    ObjectArg open_args[2];
    open_args[0].b = {&id, 4};
    open_args[1].o = Object{nullptr, 0};
    int32_t rc = Object_invoke(g_env, 0, open_args, ObjectCounts_pack(1, 0, 0, 1));
    if (rc != 0) return rc;
    Object svc = open_args[1].o;
    ObjectArg req[2];
    req[0].b = {const_cast<uint8_t *>(in_p), in_n};
    req[1].b = {out_p, out->b.size};
    rc = Object_invoke(svc, 0, req, ObjectCounts_pack(1, 1, 0, 0));
    if (rc == 0) out->b.size = req[1].b.size;
    Object_release(svc);
    return rc;
  }
  case OP_GP_FILE: {
    if (!out || in_n < 268 || out->b.size < 8) return 2;
    if (!koru_fts_read_file) return 4;
    uint32_t w[3];
    std::memcpy(w, in_p, 12);
    char path[129] = {}, path2[129] = {};
    std::memcpy(path, in_p + 12, 128);
    std::memcpy(path2, in_p + 140, 128);
    uint32_t result = 2, count = 0;
    switch (w[0]) {
    case 1: result = koru_fts_write_file(path, in_p + 268, in_n - 268, w[1], &count); break;
    case 2:
      if (w[2] > out->b.size - 8) return 3;
      result = koru_fts_read_file(path, out_p + 8, w[2], w[1], &count);
      break;
    case 3: result = koru_fts_remove_file(path); break;
    case 4: result = koru_fts_rename_file(path, path2); break;
  default: return 2;
    }
    std::memcpy(out_p, &result, 4);
    std::memcpy(out_p + 4, &count, 4);
    out->b.size = 8 + (w[0] == 2 ? count : 0);
    return 0;
  }
  case OP_GP_SEAL: {
    constexpr uint32_t kMax = 1024, kHead = 48;
    if (!out || in_n < 132 || out->b.size < 4 || in_n - 132 > kMax) return 2;
    if (!gpCommon_Init || !koru_fts_encrypt) return 4;
    uint32_t action, result;
    std::memcpy(&action, in_p, 4);
    char path[129] = {};
    std::memcpy(path, in_p + 4, 128);
    static uint8_t blob[kHead + kMax];
    uint32_t n = 0;
    result = gpCommon_Init();
    if (result == 0 && action == 1) {
      n = in_n - 132;
      std::memcpy(blob + kHead, in_p + 132, n);
      result = koru_fts_encrypt(blob + kHead, n, blob + 32, 16);
      if (result == 0) result = koru_fts_integrity_protect(blob + 32, 16 + n, nullptr, 0, blob, 32);
      uint32_t written = 0;
      if (result == 0) result = koru_fts_write_file(path, blob, kHead + n, 0, &written);
      n = 0;
    } else if (result == 0 && action == 2) {
      uint32_t got = 0;
      result = koru_fts_read_file(path, blob, sizeof blob, 0, &got);
      if (result == 0 && (got <= kHead || got - kHead > out->b.size - 4)) result = 0xFFFF0006u;
      if (result == 0) result = koru_fts_integrity_verify(blob + 32, got - 32, nullptr, 0, blob, 32);
      if (result == 0) result = koru_fts_decrypt(blob + kHead, got - kHead, blob + 32, 16);
      if (result == 0) {
        n = got - kHead;
        std::memcpy(out_p + 4, blob + kHead, n);
      }
    } else if (result == 0) {
      return 2;
    }
    std::memcpy(out_p, &result, 4);
    out->b.size = 4 + n;
    return 0;
  }
  case OP_GP_STORE: {
    if (!out || in_n < 72 || out->b.size < 4) return 2;
    uint32_t action, id_len;
    std::memcpy(&action, in_p, 4);
    std::memcpy(&id_len, in_p + 4, 4);
    if (id_len > 64 || in_n - 72 > 4096 || (action != 1 && action != 2)) return 2;
    uint32_t r = gpCommon_Init(), n = 0;
    auto *c = static_cast<gp_object_context *>(TEE_Malloc(sizeof(gp_object_context), 0));
    static uint8_t seg[4096];
    std::memset(seg, 0, sizeof seg);
    if (c == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
    if (r == 0) {
      std::memset(c, 0, sizeof *c);
      std::memcpy(c->object_id, in_p + 8, id_len);
      c->object_id_len = id_len;
      r = gpCommon_Init_App_Info(c);
    }
    gp_storage_context *st = gp_storage();
    if (r == 0) {
      r = index_Read_Index_File(c);
      if (r == TEE_ERROR_ITEM_NOT_FOUND) {
        std::memset(st->index_cache, 0, gp_index_file_size());
        r = 0;
      }
    }
    uint32_t count = r == 0 ? gp_get32(st->index_cache + gp_index_file::count) : 0;
    if (r == 0 && action == 1) {
      uint32_t len = in_n - 72;
      r = gpCommon_Gen_Random_Filename(c->object_id, id_len, c->file_name, 21);
      if (r == 0) r = version_Get_Max_Version(c, &c->version);
      if (r == 0 && count >= 4) r = TEE_ERROR_OUT_OF_MEMORY;
      if (r == 0) {
        uint8_t *meta = st->meta_cache;
        std::memset(meta, 0, kGpMetaSize);
        gp_put32(meta + gp_meta_block::version, c->version);
        std::memcpy(meta + gp_meta_block::file_name, c->file_name, 21);
        std::memcpy(meta + gp_meta_block::object_id, c->object_id, id_len);
        gp_put32(meta + gp_meta_block::object_id_len, id_len);
        gp_put32(meta + gp_meta_block::data_size, len);
        gp_put32(meta + gp_meta_block::max_object_size, 0x7FFFFFFF);
        gp_put32(meta + gp_meta_block::object_type, TEE_TYPE_DATA);
        gp_put32(meta + gp_meta_block::attr_len, kGpMetaSize);
        gp_put32(meta + gp_meta_block::entries_used, 1);
        gp_put32(gp_segment_entry(meta, 0) + gp_seg::offset, kGpMetaSize);
        gp_put32(gp_segment_entry(meta, 0) + gp_seg::length, sizeof seg);
        std::memcpy(seg, in_p + 72, len);
        r = data_Protect_And_Write_Segment(c, 0, seg, sizeof seg);
      }
      if (r == 0) r = data_Protect_And_Write_Meta_Data(c);
      if (r == 0) {
        gp_index_entry_fill(c, gp_index_entry(st->index_cache, count));
        gp_put32(st->index_cache + gp_index_file::count, count + 1);
        gp_index_sort(st->index_cache);
        r = index_Write_Index_file(c);
      }
    } else if (r == 0) {
      char name[21];
      uint32_t at = index_File_Binary_Search(c, c->object_id, id_len, name);
      if (at >= count) r = TEE_ERROR_ITEM_NOT_FOUND;
      gp_object_info info{};
      if (r == 0) {
        std::memcpy(c->file_name, name, 21);
        c->version = gp_get32(gp_index_entry(st->index_cache, at) + gp_index_file::entry_version);
        std::memset(st->meta_cache_name, 0, sizeof st->meta_cache_name);
        r = data_Read_And_Verify_Meta_Data(c, &info);
      }
      if (r == 0) r = data_Read_And_Verify_Segment(c, 0, seg, sizeof seg);
      if (r == 0 && (info.data_size > sizeof seg || info.data_size > out->b.size - 4)) r = TEE_ERROR_SHORT_BUFFER;
      if (r == 0) {
        n = info.data_size;
        std::memcpy(out_p + 4, seg, n);
      }
    }
    secure_fill(seg, 0, sizeof seg);
    gp_object_context_free(c);
    std::memcpy(out_p, &r, 4);
    out->b.size = 4 + n;
    return 0;
  }
  case OP_GP_OBJECT: {
    if (!out || in_n < 76 || out->b.size < 8) return 2;
    uint32_t action, id_len, arg, count = 0;
    std::memcpy(&action, in_p, 4);
    std::memcpy(&id_len, in_p + 4, 4);
    std::memcpy(&arg, in_p + 72, 4);
    const uint8_t *id = in_p + 8, *data = in_p + 76;
    const uint32_t n = in_n - 76, room = out->b.size - 8;
    if (id_len > 64 || n > 8192) return 2;
    constexpr uint32_t kAll = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;
    uint32_t r = gpCommon_Init();
    // Data passed on must lie in the application's own memory.
    auto *buf = static_cast<uint8_t *>(TEE_Malloc(n > room ? n : room, 0));
    if (buf == nullptr) r = TEE_ERROR_OUT_OF_MEMORY;
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    if (r == 0) std::memcpy(buf, data, n);
    if (r == 0 && action == 1) {
      r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id, id_len, kAll, nullptr, n ? buf : nullptr, n, &h);
    } else if (r == 0 && action == 6) {
      TEE_ObjectEnumHandle e = TEE_HANDLE_NULL;
      r = TEE_AllocatePersistentObjectEnumerator(&e);
      if (r == 0) r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
      uint8_t one[64];
      uint32_t len = 0, at = 0;
      while (r == 0 && TEE_GetNextPersistentObject(e, nullptr, one, &len) == 0 && at + len + 1 <= room) {
        std::memcpy(out_p + 8 + at, one, len);
        out_p[8 + at + len] = '\n';
        at += len + 1;
        ++count;
      }
      if (e) TEE_FreePersistentObjectEnumerator(e);
      out->b.size = 8 + at;
    } else if (r == 0) {
      r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id, id_len, kAll, &h);
      if (r == 0 && action == 2) {
        r = TEE_ReadObjectData(h, buf, room, &count);
        if (r == 0) std::memcpy(out_p + 8, buf, count);
      } else if (r == 0 && action == 3) {
        r = TEE_RenamePersistentObject(h, buf, n);
      } else if (r == 0 && action == 4) {
        r = TEE_TruncateObjectData(h, arg);
      } else if (r == 0 && action == 5) {
        r = TEE_CloseAndDeletePersistentObject1(h);
        h = TEE_HANDLE_NULL;
      } else if (r == 0 && action == 7) {
        r = TEE_SeekObjectData(h, static_cast<int32_t>(arg), TEE_DATA_SEEK_SET);
        if (r == 0) r = TEE_WriteObjectData(h, buf, n);
      }
    }
    // A handle the library found corrupt is freed by the library itself.
    if (h != TEE_HANDLE_NULL && r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
    if (buf) {
      secure_fill(buf, 0, n > room ? n : room);
      TEE_Free(buf);
    }
    std::memcpy(out_p, &r, 4);
    std::memcpy(out_p + 4, &count, 4);
    if (action != 6) out->b.size = 8 + (action == 2 && r == 0 ? count : 0);
    return 0;
  }
  case OP_POSIX_FILE: {
    if (!out || in_n < 136 || out->b.size < 8) return 2;
    posix_calls c{};
    if (tessera_posix_calls(&c) != 0) return 2;
    uint32_t action, arg;
    std::memcpy(&action, in_p, 4);
    std::memcpy(&arg, in_p + 132, 4);
    char path[129] = {};
    std::memcpy(path, in_p + 4, 128);
    const uint32_t n = in_n - 136, room = out->b.size - 8;
    // What crosses to the listener lies in the application's own memory.
    auto *buf = static_cast<uint8_t *>(TEE_Malloc(n > room ? n : room, 0));
    if (buf == nullptr) return 2;
    std::memcpy(buf, in_p + 136, n);
    constexpr int32_t kCreate = 0x40, kReadWrite = 0x2, kTruncate = 0x200;
    int32_t r = 0, got = 0;
    if (action == 3) {
      r = c.remove(path);
    } else {
      const int32_t fd = c.open(path, action == 1 ? kCreate | kReadWrite | kTruncate : 0);
      r = fd;
      if (fd >= 0 && action == 1) {
        r = c.write(fd, buf, n);
        if (r == static_cast<int32_t>(n)) r = c.lseek(fd, static_cast<int32_t>(arg), 0);
      }
      if (fd >= 0 && r >= 0) {
        // Read to the end, in the pieces the listener gives.
        for (int32_t k; static_cast<uint32_t>(got) < room && (k = c.read(fd, buf + got, room - got)) != 0; got += k)
          if (k < 0) {
            r = k;
            break;
          }
      }
      if (fd >= 0 && c.close(fd) != 0 && r >= 0) r = -1;
    }
    int32_t err = r < 0 ? c.get_error_number() : 0;
    std::memcpy(out_p, &r, 4);
    std::memcpy(out_p + 4, &err, 4);
    std::memcpy(out_p + 8, buf, r >= 0 ? got : 0);
    out->b.size = 8 + (r >= 0 ? got : 0);
    secure_fill(buf, 0, n > room ? n : room);
    TEE_Free(buf);
    return 0;
  }
  default: return 2;
  }
}

int32_t app_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op) {
  case Object_OP_retain:
  case Object_OP_release: return 0;
  case 0: {
    if (counts != ObjectCounts_pack(1, 0, 1, 1) || args[0].b.size != 4) return 2;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    if (id != 1) {
      args[2].o = Object{nullptr, 0};
      return 2;
    }
    args[2].o = Object{service_invoke, 0};
    return 0;
  }
  case 1:
    // The storage context a sealing call made goes before the heap's check.
    if (gp_storage_shutdown) gp_storage_shutdown();
    return static_cast<int32_t>(tessera_release()) == 1 ? 0 : 1;
  case 3: return 0;  // registration of the library's local objects
  default: return 2;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CElfFile_invoke(uint32_t, uint32_t op, ObjectArg *args,
                                                                          ObjectCounts counts) {
  if (op == Object_OP_retain || op == Object_OP_release) return 0;
  if (op != 0 || counts != ObjectCounts_pack(0, 0, 2, 1)) return 2;
  Object env = args[0].o;
  Object_retain(env);
  g_env = env;
  tessera_start_record rec{};
  rec.version = 0x20001;
  rec.heap = &g_heap_ctl;
  rec.heap_cookies = &g_cookies;
  rec.env = env;
  rec.app = Object{app_invoke, 0};
  rec.props.ta_heapAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_heap));
  rec.props.ta_heapSize = sizeof g_heap;
  rec.props.ta_uuid = ta_uuid;
  rec.props.TA_MAX_STORAGE_FILES = 4;
  rec.props.TA_APP_NAME = SW_TEST_TA_NAME;
  rec.props.ta_minExecTimeout = 800;
  rec.props.ta_minWaitTimeout = 50;
  if (tessera_init(&rec) != 0) return 1;
  args[2].o = Object{app_invoke, 0};
  return 0;
}
