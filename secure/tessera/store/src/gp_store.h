// The GP trusted storage's lower layers, shared by tessera's own files: the
// storage and object contexts, the file-listener client, the file layout of
// the object store, the protection of its files and the anti-rollback
// version table. The persistent-object API builds on these.
#pragma once

#include <cstdint>

#include "koru_fts.h"
#include "tee_internal_api.h"
#include "tessera_internal.h"

#ifndef TEE_ERROR_CORRUPT_OBJECT
#define TEE_ERROR_CORRUPT_OBJECT 0xF0100001u
#endif
#ifndef TEE_ERROR_STORAGE_NOT_AVAILABLE
#define TEE_ERROR_STORAGE_NOT_AVAILABLE 0xF0100003u
#endif
#ifndef TEE_ERROR_MAC_INVALID
#define TEE_ERROR_MAC_INVALID 0xFFFF3071u
#endif
#ifndef TEE_ERROR_OVERFLOW
#define TEE_ERROR_OVERFLOW 0xFFFF300Fu
#endif
#ifndef TEE_ERROR_ACCESS_CONFLICT
#define TEE_ERROR_ACCESS_CONFLICT 0xFFFF0003u
#endif
#ifndef TEE_TYPE_DATA
#define TEE_TYPE_DATA 0xA00000BFu
#endif
#ifndef TEE_ATTR_FLAG_VALUE
#define TEE_ATTR_FLAG_VALUE 0x20000000u
#endif

// ---- sizes and places ----
constexpr uint32_t kGpListenerId = 0x7000;
constexpr uint32_t kGpPathMax = 128;        // characters the file-I/O layer takes
constexpr uint32_t kGpPathBuf = 128;        // every path buffer
constexpr uint32_t kGpBakPathBuf = 132;     // a path with ".bak" appended
constexpr uint32_t kGpDirNameSize = 48;     // 47 characters and NUL
constexpr uint32_t kGpFileNameSize = 21;    // 20 characters and NUL
constexpr uint32_t kGpMaxIdLen = 64;
constexpr uint32_t kGpOpenObjects = 52;
constexpr uint32_t kGpMetaSize = 4096;
constexpr uint32_t kGpSegments = 70;
constexpr uint32_t kGpSegmentEntrySize = 56;
constexpr uint32_t kGpKeySize = 32;
constexpr uint32_t kGpIvSize = 16;
constexpr uint32_t kGpDigestSize = 32;
constexpr uint32_t kGpIndexHeader = 88;
constexpr uint32_t kGpIndexEntrySize = 25;
constexpr uint32_t kVTableSize = 512;
constexpr uint32_t kVTableFileSize = 593;
constexpr uint32_t kVTableCapacity = 9;
constexpr uint32_t kVTableEntrySize = 53;
extern const char kGpLegacyRoot[];    // "/persist/data/"
extern const char kGpAlphabet[];      // the 64 characters of names
extern const char kVTableName[];      // "vTable"

// ---- the meta block (gp_meta_block): byte offsets in its 4096 bytes ----
namespace gp_meta_block {
constexpr uint32_t tag = 0, version = 32, file_name = 36, object_id = 57, object_id_len = 121, data_size = 125,
                   object_size = 129, max_object_size = 133, object_type = 137, object_usage = 141, reserved = 145,
                   attr_count = 149, attr_len = 153, attr_slots = 157, entries_used = 161, segments = 165,
                   tail = 4085;
}
// A segment entry (gp_segment_entry) at segments + 56 i: file offset, length,
// IV, SHA-256 of the stored ciphertext.
namespace gp_seg {
constexpr uint32_t offset = 0, length = 4, iv = 8, digest = 24;
}
// The index file (gp_index_file) and its 25-byte entries (gp_index_entry).
namespace gp_index_file {
constexpr uint32_t tag = 0, dir_name = 32, version = 80, count = 84, entries = 88;
constexpr uint32_t entry_name = 0, entry_version = 21;
}
// The version-table file around its 512-byte table.
namespace gp_vfile {
constexpr uint32_t tag = 0, dir_name = 32, table = 80, flag = 592;
}

static inline uint32_t gp_get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
static inline void gp_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
static inline uint8_t *gp_segment_entry(uint8_t *meta, uint32_t i) {
  return meta + gp_meta_block::segments + i * kGpSegmentEntrySize;
}
static inline uint8_t *gp_index_entry(uint8_t *index, uint32_t i) {
  return index + gp_index_file::entries + i * kGpIndexEntrySize;
}

// ---- contexts ----
struct gp_open_entry {
  uint8_t in_use;
  uint8_t object_id[64];
  uint32_t object_id_len;
  uint32_t open_count;
  uint8_t counters[5];
};
static_assert(sizeof(gp_open_entry) == 84);

// The version table's state (the RPMB handles are two words each).
struct gp_version_state {
  uint32_t device[2];
  uint32_t partition[2];
  uint8_t dir_digest[32];
  uint8_t digest_ready;
  uint32_t partition_id;
  uint8_t table[kVTableSize];
  uint8_t file[kVTableFileSize];
  uint8_t table_ready;
  uint8_t rpmb_in_use;
  uint8_t property_read;
};

struct gp_storage_context {
  uint8_t probed;
  uint8_t legacy;
  uint8_t cipher_key[kGpKeySize];
  uint8_t hmac_key[kGpKeySize];
  uint8_t keys_ready;
  uint8_t *meta_cache;
  char meta_cache_name[kGpFileNameSize];
  uint32_t open_count;
  gp_open_entry open[kGpOpenObjects];
  uint8_t *index_cache;
  char index_cache_name[kGpDirNameSize];
  gp_version_state version;
  uint32_t listener_size;
};
static_assert(sizeof(gp_storage_context) == 5688);

struct gp_object_context {
  uint8_t object_id[kGpMaxIdLen];
  uint32_t object_id_len;
  uint32_t flags;
  char dir_name[kGpDirNameSize];
  uint8_t app_info_ready;
  char index_dir_name[kGpDirNameSize];
  char file_name[kGpFileNameSize];
  uint32_t version;
  uint8_t backup;
  uint8_t legacy;
  uint8_t no_persist;
  uint8_t cipher_key[kGpKeySize];
  uint8_t hmac_key[kGpKeySize];
  uint8_t keys_copied;
};

static inline gp_storage_context *gp_storage() {
  return static_cast<gp_storage_context *>(tessera_record()->gp_storage);
}

// The storage context of the application, its caches, and their end.
extern "C" uint32_t gpCommon_Init(void);
extern "C" void gp_storage_shutdown(void);
uint32_t gpIndex_Allocate_Index_Cache(gp_storage_context *s);
uint32_t gpData_Allocate_MetaData_Cache(gp_storage_context *s);
uint32_t gp_index_file_size();  // S = TA_MAX_STORAGE_FILES x 25 + 88
// Wipes the keys of an object context and frees it.
void gp_object_context_free(gp_object_context *ctx);

// ---- the file-listener client ----
int32_t gpGetListenerSize(uint32_t *size);
int32_t gpFileRead(const char *path, void *buffer, uint32_t length, uint32_t offset, uint32_t *read, bool group0,
                   bool group1);
int32_t gpFileWrite(const char *path, const void *data, uint32_t length, uint32_t offset, uint32_t *written,
                    bool backup, bool group0, bool group1);
int32_t gpFileRemove(const char *path, bool group0, bool group1);
int32_t gpFileRename(const char *path, const char *new_path, bool group0, bool group1);
uint32_t gpFileIO_Read_File(gp_object_context *ctx, const char *path, void *buffer, uint32_t length, uint32_t offset,
                            uint32_t *read);
uint32_t gpFileIO_Write_File(gp_object_context *ctx, const char *path, const void *data, uint32_t length,
                             uint32_t offset, uint32_t *written);
uint32_t gpFileIO_Remove_File(gp_object_context *ctx, const char *path);
uint32_t gpFileIO_Rename_File(gp_object_context *ctx, const char *path, const char *new_path);
// The listener probe of the location; the storage context keeps its answer.
uint32_t gp_listener_probe(gp_storage_context *s);

// ---- the layout ----
uint32_t gpCommon_Init_App_Info(gp_object_context *ctx);
uint32_t gpCommon_Gen_Random_Filename(const void *id, uint32_t id_len, char *out, uint32_t out_size);
uint32_t gpCommon_Get_File_Path(gp_object_context *ctx, const char *name, char *out, uint32_t out_size);
// The path of a file with ".bak" appended when copy is 1 (a 132-byte output).
uint32_t gp_file_path_copy(gp_object_context *ctx, const char *name, uint32_t copy, char *out, uint32_t out_size);
int32_t gp_index_compare(const void *a, const void *b);
void gp_index_sort(uint8_t *index);
uint32_t index_File_Binary_Search(gp_object_context *ctx, const void *id, uint32_t id_len, char *name_out);
void gp_index_entry_fill(const gp_object_context *ctx, uint8_t *entry);

// ---- protection ----
uint32_t crypto_Generate_Keys(gp_object_context *ctx);
uint32_t crypto_Generate_IV(void *iv, uint32_t iv_len);
uint32_t gpCrypto_Encrypt(gp_object_context *ctx, void *data, uint32_t length, void *iv, uint32_t iv_len);
uint32_t gpCrypto_Decrypt(gp_object_context *ctx, void *data, uint32_t length, const void *iv, uint32_t iv_len);
uint32_t gpCrypto_Integrity_Protect(gp_object_context *ctx, const void *data, uint32_t length, void *digest,
                                    uint32_t digest_size, void *tag, uint32_t tag_size);
uint32_t gpCrypto_Integrity_Verify(gp_object_context *ctx, const void *data, uint32_t length, const void *digest,
                                   uint32_t digest_size, const void *tag, uint32_t tag_size);

// What a verified meta block tells the object's handle.
struct gp_object_info {
  uint32_t data_size;
  uint32_t object_size;
  uint32_t max_object_size;
  uint32_t object_type;
  uint32_t object_usage;
  uint32_t reserved;
  uint32_t attr_count;
  uint32_t attr_slots;
};
// One attribute as the attribute segment holds it; a buffer attribute owns
// its bytes (heap).
struct gp_stored_attr {
  uint32_t id;
  uint32_t a, b;
  uint8_t *buffer;
  uint32_t length;
};
// The attributes of an object after reading its attribute segment.
struct gp_attr_list {
  gp_stored_attr *attrs;
  uint32_t count;
};
void gp_attr_list_free(gp_attr_list *list);
// The attribute buffer of L = max(4096, encoded) bytes; TEE_ERROR_OVERFLOW when
// the encoded size wraps. *out is heap memory of *out_len bytes.
uint32_t gp_attr_buffer_encode(const gp_stored_attr *attrs, uint32_t count, uint8_t **out, uint32_t *out_len);
uint32_t data_Parse_Attribute_Buffer(const uint8_t *buffer, uint32_t length, uint32_t count, gp_attr_list *out);

uint32_t data_Rename_Backup_File(gp_object_context *ctx);
uint32_t data_Protect_And_Write_Segment(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length);
uint32_t data_Read_And_Verify_Segment_File(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length,
                                           uint32_t copy);
uint32_t data_Read_And_Verify_Segment(gp_object_context *ctx, uint32_t entry, uint8_t *buffer, uint32_t length);
uint32_t data_Read_And_Verify_Meta_Data_File(gp_object_context *ctx, uint32_t copy, gp_object_info *info);
uint32_t data_Read_And_Verify_Meta_Data(gp_object_context *ctx, gp_object_info *info);
uint32_t data_Protect_And_Write_Meta_Data(gp_object_context *ctx);
uint32_t data_Read_And_Verify_Attributes_File(gp_object_context *ctx, uint32_t copy, gp_attr_list *attrs);
// Meta block and attributes of an object, each file tried before its backup.
uint32_t data_Open_Object(gp_object_context *ctx, gp_object_info *info, gp_attr_list *attrs);

uint32_t index_Read_File(gp_object_context *ctx, uint32_t copy);
uint32_t index_Read_Index_File(gp_object_context *ctx);
uint32_t index_Write_Index_file(gp_object_context *ctx);
uint32_t index_Rename_Backup_File(gp_object_context *ctx);

// ---- the anti-rollback version table ----
uint32_t version_Is_Rpmb_Usage_Enabled(void);
uint32_t version_Init_Table(gp_object_context *ctx);
uint32_t version_Read_And_Verify_Rpmb_File(gp_object_context *ctx, uint32_t copy);
uint32_t version_Protect_And_Write_Rpmb_File(gp_object_context *ctx);
uint32_t version_Rename_Backup_File(gp_object_context *ctx);
uint32_t version_Write_Rpmb_Partition(gp_object_context *ctx);
uint32_t version_Get_Max_Version(gp_object_context *ctx, uint32_t *version);
uint32_t gpVersion_Get_Version(gp_object_context *ctx, const char *key, uint32_t key_len, uint32_t *version);
uint32_t gpVersion_Set_Version(gp_object_context *ctx, const char *key, uint32_t key_len, uint32_t version);
uint32_t gpVersion_Inc_Version(uint32_t *version);
uint32_t gpVersion_Delete_Version(gp_object_context *ctx, const char *key, uint32_t key_len);
