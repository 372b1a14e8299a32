// The anti-rollback version table: per application directory name, the
// version of its index file, kept in an RPMB partition when the device is
// there, else in the tagged file "vTable" with its ".bak" copy.
#include <cstring>

#include "gp_store.h"
#include "gp_version_rpmb.h"
#include "koru_stor.h"
#include "koru_sw.h"

namespace {

// Adapts the koru_stor calls to the untyped signatures of gp_version_rpmb, through which the table
// code reaches its partition. Lookups and updates first run version_Init_Table, which loads the
// table once into the shared gp_version_state, from the partition or from the file. Lookups then
// read that memory, while updates change it and store the whole table again. The rpmb_in_use flag
// picks the store for loading and writing alike, so both ends stay on the same medium.
int32_t stor_device_init(uint32_t id, const void *guid, void *device) {
  return koru_stor_device_init(id, static_cast<const uint8_t *>(guid), static_cast<koru_stor_handle *>(device));
}
int32_t stor_open_partition(const void *device, uint32_t id, void *client) {
  return koru_stor_open_partition(static_cast<const koru_stor_handle *>(device), id,
                                  static_cast<koru_stor_handle *>(client));
}
int32_t stor_add_partition(const void *device, uint32_t id, uint32_t sectors) {
  return koru_stor_add_partition(static_cast<const koru_stor_handle *>(device), id, sectors);
}
int32_t stor_read_sectors(const void *client, uint32_t first, uint32_t count, void *out) {
  return koru_stor_read_sectors(static_cast<const koru_stor_handle *>(client), first, count, out);
}
int32_t stor_write_sectors(const void *client, uint32_t first, uint32_t count, const void *data) {
  return koru_stor_write_sectors(static_cast<const koru_stor_handle *>(client), first, count, data);
}

}  // namespace

// The adapters cast the two-word arrays of gp_version_state to koru_stor_handle, so the sizes have
// to agree.
static_assert(sizeof(koru_stor_handle) == sizeof(gp_version_state::device) &&
              sizeof(koru_stor_handle) == sizeof(gp_version_state::partition));

gp_version_rpmb_ops gp_version_rpmb = {stor_device_init, stor_open_partition, stor_add_partition, stor_read_sectors,
                                       stor_write_sectors};

namespace {

constexpr char kRpmbProperty[] = "tessera_gppo_rpmb_enablement";
constexpr uint32_t kRpmbDevice = 3, kPartitionSectors = 4, kNoPartition = static_cast<uint32_t>(-4);
constexpr uint32_t kSecureStateNoRpmb = 0x20;
// The tagged file is 32 bytes of tag, 48 of directory name, 512 of table and 1 flag byte, 593 in
// all; the untagged form ends before the flag.
constexpr uint32_t kTagged = 593, kUntagged = 592;

// The table starts with the used count in byte 0, the capacity in byte 1 and the highest version
// in bytes 2 to 5. An entry is an in-use byte, a 48-byte name and a 4-byte version at offset 49,
// 53 bytes together. Entry 8, the last, starts at 6 + 8 x 53 = 430 and ends before 483, inside the
// 512 bytes.
uint8_t *entry(uint8_t *table, uint32_t k) { return table + 6 + k * kVTableEntrySize; }

// An empty table still carries its capacity, because the loading code takes byte 1 as the mark of
// a table in this layout.
void clear_table(uint8_t *table) {
  std::memset(table, 0, kVTableSize);
  table[1] = kVTableCapacity;
}

// A zero first word means "not open" to rpmb_start, so clearing both handles makes the next
// attempt begin again at the device.
void clear_handles(gp_version_state *v) {
  std::memset(v->device, 0, sizeof v->device);
  std::memset(v->partition, 0, sizeof v->partition);
}

uint32_t vtable_path(gp_object_context *ctx, uint32_t copy, char *path) {
  return gp_file_path_copy(ctx, kVTableName, copy, path, kGpBakPathBuf);
}

// The whole table goes out as sector 0 in a single call, so count, highest version and entries are
// written together.
int32_t rpmb_write(gp_version_state *v) {
  if (gp_version_rpmb.write_sectors == nullptr) return -1;
  return gp_version_rpmb.write_sectors(v->partition, 0, 1, v->table);
}

// The value use_file means the device state rules RPMB out and the file takes over; failed stops
// the start without trying the file.
enum class rpmb_init { ready, use_file, failed };

// The RPMB form of the table's start. The partition of the application is
// named by the first word of the SHA-256 of its directory-name field.
rpmb_init rpmb_start(gp_object_context *ctx, gp_version_state *v) {
  // The digest is computed once per storage context and kept. A digest beginning 12 34 56 78 gives
  // partition id 0x78563412, as gp_get32 reads the low byte first.
  if (!v->digest_ready) {
    uint32_t h = 0;
    koru_sw_buf in{ctx->index_dir_name, kGpDirNameSize}, d{v->dir_digest, sizeof v->dir_digest};
    koru_sw_buf_list list{&d, 1};
    uint32_t r = koru_SW_Hash_Init(&h, KORU_SW_SHA256);
    if (r == KORU_SW_OK) r = koru_SW_Hash_Update(h, &in, 1);
    if (r == KORU_SW_OK) r = koru_SW_Hash_Final(h, &list);
    // Runs after success and failure alike, so a handle obtained by the init is released even when
    // a later hash step fails.
    if (h) koru_SW_Hash_Deinit(&h);
    if (r != KORU_SW_OK) return rpmb_init::failed;
    v->partition_id = gp_get32(v->dir_digest);
    v->digest_ready = 1;
  }
  // An open device or partition handle is reused, so a start that failed later on, such as at the
  // sector read, can be repeated without opening them again.
  if (v->device[0] == 0) {
    // A table of calls left empty has no device to reach.
    const gp_version_rpmb_ops &o = gp_version_rpmb;
    bool linked = o.device_init && o.open_partition && o.add_partition && o.read_sectors && o.write_sectors;
    int32_t r = linked ? o.device_init(kRpmbDevice, nullptr, v->device) : -1;
    if (r != 0) {
      uint32_t state[2] = {0, 0};
      // Only a successful state query with this bit set moves the table to the file. Clearing
      // rpmb_in_use sends later writes there too. Any other device error is reported as a failure.
      if (koru_get_secure_state(state) == 0 && (state[0] & kSecureStateNoRpmb)) {
        v->rpmb_in_use = 0;
        return rpmb_init::use_file;
      }
      std::memset(v->device, 0, sizeof v->device);
      return rpmb_init::failed;
    }
  }
  if (v->partition[0] == 0) {
    int32_t r = gp_version_rpmb.open_partition(v->device, v->partition_id, v->partition);
    // A partition that does not exist yet is added, opened again and given the table in memory,
    // which version_Init_Table has just cleared. The read below then finds a well-formed empty
    // table.
    if (static_cast<uint32_t>(r) == kNoPartition) {
      r = gp_version_rpmb.add_partition(v->device, v->partition_id, kPartitionSectors);
      if (r == 0) r = gp_version_rpmb.open_partition(v->device, v->partition_id, v->partition);
      if (r == 0) r = rpmb_write(v);
    }
    if (r != 0) {
      clear_handles(v);
      return rpmb_init::failed;
    }
  }
  if (gp_version_rpmb.read_sectors(v->partition, 0, 1, v->table) != 0) return rpmb_init::failed;
  // A sector without the capacity mark is replaced by an empty table, which must be stored before
  // the start counts as ready.
  if (v->table[1] != kVTableCapacity) {
    std::memset(v->table, 0, kVTableSize);
    v->table[1] = kVTableCapacity;
    if (rpmb_write(v) != 0) {
      clear_handles(v);
      return rpmb_init::failed;
    }
  }
  return rpmb_init::ready;
}

// Returns the slot number or -1. Slots freed by a delete leave gaps, so all nine are scanned
// instead of stopping at the used count.
int find(uint8_t *table, const char *key) {
  for (uint32_t k = 0; k < kVTableCapacity; ++k) {
    uint8_t *e = entry(table, k);
    if (e[0] == 1 && std::strncmp(reinterpret_cast<const char *>(e + 1), key, kGpDirNameSize) == 0)
      return static_cast<int>(k);
  }
  return -1;
}

// Null until gpCommon_Init has made the storage context; callers that have passed
// version_Init_Table may use the result unchecked.
gp_version_state *state() {
  gp_storage_context *s = gp_storage();
  return s ? &s->version : nullptr;
}

// A table change that could not be stored is undone, so the table in
// memory never runs ahead of the one the next start reads.
uint32_t store_or_undo(gp_object_context *ctx, gp_version_state *v, const uint8_t *before) {
  // The caller must copy the table into "before" ahead of its first change, or the undo would
  // restore a half-made edit.
  uint32_t r = version_Write_Rpmb_Partition(ctx);
  if (r != TEE_SUCCESS) std::memcpy(v->table, before, kVTableSize);
  return r;
}

}  // namespace

uint32_t version_Is_Rpmb_Usage_Enabled(void) {
  gp_version_state *v = state();
  if (v == nullptr) return 0;
  // The property is asked for once per context, and the mark is set before the call, so a failed
  // query is not repeated. RPMB stays on by default, as gpCommon_Init set it; only a successful
  // read with a zero third word turns it off.
  if (!v->property_read) {
    v->property_read = 1;
    uint32_t value[3] = {0, 0, 0}, returned = 0;
    // The name goes with its terminator, as the kernel reads it.
    if (koru_cfg_getpropval(kRpmbProperty, sizeof kRpmbProperty, 0, value, sizeof value, &returned) == 0 &&
        value[2] == 0)
      v->rpmb_in_use = 0;
  }
  return v->rpmb_in_use;
}

// Loads the main file (copy 0) or its backup (copy 1). The bytes go through v->file, and v->table
// is replaced only after the checks pass. Read errors are returned unchanged, because
// version_Init_Table treats a missing file differently from other failures.
uint32_t version_Read_And_Verify_Rpmb_File(gp_object_context *ctx, uint32_t copy) {
  gp_version_state *v = state();
  if (ctx == nullptr || v == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  char path[kGpBakPathBuf];
  uint32_t r = vtable_path(ctx, copy, path);
  if (r != TEE_SUCCESS) return r;
  std::memset(v->file, 0, sizeof v->file);
  uint32_t got = 0;
  r = gpFileIO_Read_File(ctx, path, v->file, kTagged, 0, &got);
  if (r != TEE_SUCCESS) return r;
  const uint8_t *table = v->file + gp_vfile::table;
  bool ok;
  if (got == kTagged && v->file[gp_vfile::flag] != 0) {
    // The tag in the first 32 bytes covers the other 561: directory name, table and flag.
    r = gpCrypto_Integrity_Verify(ctx, v->file + 32, kTagged - 32, nullptr, 0, v->file, 32);
    // Only a tag mismatch counts as a corrupt file. Another failure of the check itself returns
    // here and leaves the file in place.
    if (r != TEE_SUCCESS && r != TEE_ERROR_MAC_INVALID) return r;
    ok = r == TEE_SUCCESS;
  } else {
    // The untagged form: only its shape can be checked.
    ok = (got == kUntagged || got == kTagged) && table[1] == kVTableCapacity && table[1] >= table[0];
  }
  // The stored name ties the table to one application directory, and all 48 bytes must match. The
  // name in the context has to be filled first, hence gpCommon_Init_App_Info early in
  // version_Init_Table.
  ok = ok && table[0] <= kVTableCapacity &&
       std::memcmp(v->file + gp_vfile::dir_name, ctx->index_dir_name, kGpDirNameSize) == 0;
  if (!ok) {
    gpFileIO_Remove_File(ctx, path);
    return TEE_ERROR_CORRUPT_OBJECT;
  }
  std::memcpy(v->table, table, kVTableSize);
  return TEE_SUCCESS;
}

// Puts the ".bak" copy in the main file's place, after version_Init_Table has accepted that copy.
uint32_t version_Rename_Backup_File(gp_object_context *ctx) {
  char path[kGpBakPathBuf], bak[kGpBakPathBuf];
  uint32_t r = vtable_path(ctx, 0, path);
  if (r == TEE_SUCCESS) r = vtable_path(ctx, 1, bak);
  if (r == TEE_SUCCESS) r = gpFileIO_Rename_File(ctx, bak, path);
  return r;
}

uint32_t version_Protect_And_Write_Rpmb_File(gp_object_context *ctx) {
  gp_version_state *v = state();
  if (ctx == nullptr || v == nullptr) return TEE_ERROR_GENERIC;
  std::memset(v->file, 0, sizeof v->file);
  std::memcpy(v->file + gp_vfile::dir_name, ctx->index_dir_name, kGpDirNameSize);
  std::memcpy(v->file + gp_vfile::table, v->table, kVTableSize);
  // Set before the tag is computed, since the tag covers this byte; the reader checks the tag when
  // it is not zero.
  v->file[gp_vfile::flag] = 1;
  char path[kGpBakPathBuf];
  uint32_t r = gpCrypto_Integrity_Protect(ctx, v->file + 32, kTagged - 32, nullptr, 0, v->file, 32);
  if (r == TEE_SUCCESS) r = vtable_path(ctx, 0, path);
  if (r != TEE_SUCCESS) return TEE_ERROR_GENERIC;
  uint32_t written = 0;
  // The backup mark applies to this one write and is cleared whatever the result, so later file
  // calls on the same context do not inherit it.
  ctx->backup = 1;
  r = gpFileIO_Write_File(ctx, path, v->file, kTagged, 0, &written);
  ctx->backup = 0;
  // A short write counts as a failure even when the call reports success.
  if (r == TEE_SUCCESS && written == kTagged) return TEE_SUCCESS;
  gpFileIO_Remove_File(ctx, path);
  return TEE_ERROR_GENERIC;
}

uint32_t version_Write_Rpmb_Partition(gp_object_context *ctx) {
  gp_version_state *v = state();
  if (v == nullptr) return TEE_ERROR_GENERIC;
  // The flag may have been cleared by the property or by rpmb_start, so it is read at each write.
  if (v->rpmb_in_use) return rpmb_write(v) == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
  return version_Protect_And_Write_Rpmb_File(ctx) == TEE_SUCCESS ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

uint32_t version_Init_Table(gp_object_context *ctx) {
  gp_version_state *v = state();
  if (ctx == nullptr || v == nullptr) return TEE_ERROR_GENERIC;
  // Later calls stop here and work on the table in memory. The flag is set only after a complete
  // load, so a failed start is tried again by the next call.
  if (v->table_ready) return TEE_SUCCESS;
  clear_table(v->table);
  if (gpCommon_Init_App_Info(ctx) != TEE_SUCCESS) return TEE_ERROR_GENERIC;
  if (version_Is_Rpmb_Usage_Enabled()) {
    rpmb_init how = rpmb_start(ctx, v);
    if (how == rpmb_init::failed) return TEE_ERROR_GENERIC;
    if (how == rpmb_init::ready) {
      v->table_ready = 1;
      return TEE_SUCCESS;
    }
    clear_table(v->table);
  }
  uint32_t r = version_Read_And_Verify_Rpmb_File(ctx, 0);
  // The first read's result is kept in r while the backup is tried. A good backup is renamed into
  // place and used; with no usable backup, a missing main file leads to a new empty table being
  // written, while a corrupt one ends this call with an error.
  if (r == TEE_ERROR_CORRUPT_OBJECT || r == TEE_ERROR_ITEM_NOT_FOUND) {
    if (version_Read_And_Verify_Rpmb_File(ctx, 1) == TEE_SUCCESS) {
      version_Rename_Backup_File(ctx);
      r = TEE_SUCCESS;
    } else if (r == TEE_ERROR_ITEM_NOT_FOUND) {
      clear_table(v->table);
      r = version_Protect_And_Write_Rpmb_File(ctx);
    }
  }
  if (r != TEE_SUCCESS) {
    clear_table(v->table);
    return TEE_ERROR_GENERIC;
  }
  v->table_ready = 1;
  return TEE_SUCCESS;
}

// Gives the highest version the table has recorded over all names, kept in its header apart from
// the entries.
uint32_t version_Get_Max_Version(gp_object_context *ctx, uint32_t *version) {
  if (version == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = version_Init_Table(ctx);
  if (r != TEE_SUCCESS) return r;
  *version = gp_get32(state()->table + 2);
  return TEE_SUCCESS;
}

uint32_t gpVersion_Get_Version(gp_object_context *ctx, const char *key, uint32_t key_len, uint32_t *version) {
  // A null key asks for the highest version instead of one entry's, so it is not an error as long
  // as there is somewhere to put the answer.
  if (key == nullptr && version != nullptr) return version_Get_Max_Version(ctx, version);
  if (key == nullptr || version == nullptr || key_len > kGpDirNameSize) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = version_Init_Table(ctx);
  if (r != TEE_SUCCESS) return r;
  int k = find(state()->table, key);
  if (k < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  *version = gp_get32(entry(state()->table, static_cast<uint32_t>(k)) + 49);
  return TEE_SUCCESS;
}

// Updates the entry of a known key or takes a free slot for a new one. A full table refuses only
// new keys, and does so before anything has changed, so that path needs no undo.
uint32_t gpVersion_Set_Version(gp_object_context *ctx, const char *key, uint32_t key_len, uint32_t version) {
  if (key == nullptr || key_len > kGpDirNameSize) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = version_Init_Table(ctx);
  if (r != TEE_SUCCESS) return r;
  gp_version_state *v = state();
  uint8_t before[kVTableSize];
  std::memcpy(before, v->table, kVTableSize);
  int k = find(v->table, key);
  if (k < 0) {
    if (v->table[0] >= kVTableCapacity) return TEE_ERROR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < kVTableCapacity && k < 0; ++i)
      if (entry(v->table, i)[0] == 0) k = static_cast<int>(i);
    if (k < 0) return TEE_ERROR_OUT_OF_MEMORY;
    uint8_t *e = entry(v->table, static_cast<uint32_t>(k));
    std::memset(e, 0, kVTableEntrySize);
    // Copies at most 47 characters and the NUL into the zeroed entry, so the stored name is always
    // terminated.
    koru_strlcpy(reinterpret_cast<char *>(e + 1), key, kGpDirNameSize);
    e[0] = 1;
    v->table[0] = static_cast<uint8_t>(v->table[0] + 1);
  }
  gp_put32(entry(v->table, static_cast<uint32_t>(k)) + 49, version);
  // The header's maximum only rises. With a maximum of 7, setting an entry to 5 stores 5 and keeps
  // 7; setting it to 9 raises both.
  if (version > gp_get32(v->table + 2)) gp_put32(v->table + 2, version);
  return store_or_undo(ctx, v, before);
}

// Changes only the caller's number; the table sees it once gpVersion_Set_Version stores it.
uint32_t gpVersion_Inc_Version(uint32_t *version) {
  if (version == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  *version += 1;
  return TEE_SUCCESS;
}

uint32_t gpVersion_Delete_Version(gp_object_context *ctx, const char *key, uint32_t key_len) {
  if (key == nullptr || key_len > kGpDirNameSize) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t r = version_Init_Table(ctx);
  if (r != TEE_SUCCESS) return r;
  gp_version_state *v = state();
  int k = find(v->table, key);
  if (k < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  uint8_t before[kVTableSize];
  std::memcpy(before, v->table, kVTableSize);
  // Zeroing the in-use byte with the rest frees the slot for a new key. The header's maximum
  // stays: after the entry with version 7 is deleted, version_Get_Max_Version still reports at
  // least 7.
  std::memset(entry(v->table, static_cast<uint32_t>(k)), 0, kVTableEntrySize);
  if (v->table[0] > 0) v->table[0] = static_cast<uint8_t>(v->table[0] - 1);
  return store_or_undo(ctx, v, before);
}
