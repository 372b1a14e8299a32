// The GP storage listener's client: reads, writes, removals and renames of
// the normal world's files as request and response records of listener
// 0x7000, cut to the listener's buffer, and the GP results they give.
#include <cstring>

#include "gp_store.h"

namespace {

// Offsets count from the start of the record. A read reply has its error at 4, its byte count at 8
// and the data from 12. A write request has the command at 0, the path at 4, the offset at 260,
// the count at 264, the backup flag at 268 and the data from 272.
constexpr uint32_t kReadHeader = 12, kWriteHeader = 272;
constexpr uint32_t kReadReq = 268, kRemoveReq = 260, kRenameReq = 516;
constexpr uint32_t kProbe = 12;
constexpr uint32_t kPathField = 256;
// A kernel that keeps answering "response too small" is not asked forever:
// each retry asks it for the buffer size again.
constexpr int kMaxResizes = 4;

// Four operations per group: a read is 0, 4 or 8 and a rename 3, 7 or 11. group0 wins when both
// flags are set.
uint32_t command(uint32_t op, bool group0, bool group1) {
  uint32_t group = group0 ? 0 : group1 ? 1 : 2;
  return op + 4 * group;
}

void put_path(uint8_t *field, const char *path) {
  koru_strlcpy(reinterpret_cast<char *>(field), path, kPathField);
}

// Zero stands for "not known", so the next gpGetListenerSize asks the kernel again.
void forget_listener_size() {
  if (gp_storage_context *s = gp_storage()) s->listener_size = 0;
}

// The bounded strnlen looks at no more than kGpPathMax + 1 bytes, so an overlong or unterminated
// string is refused without a longer scan.
bool path_ok(const char *path) { return path != nullptr && strnlen(path, kGpPathMax + 1) <= kGpPathMax; }

// Only the value 2 is told apart, as a missing file. Local failures, such as -1 for no memory, and
// transport errors become "storage not available", which the readers with a backup copy do not
// take as a reason to switch to it.
uint32_t gp_result(int32_t r) {
  if (r == 0) return TEE_SUCCESS;
  if (r == 2) return TEE_ERROR_ITEM_NOT_FOUND;
  return TEE_ERROR_STORAGE_NOT_AVAILABLE;
}

// Without a context the file goes to group 0. With one, legacy wins over no_persist, and a context
// with neither flag uses group 2. Both flags must be settled before the first file call, or the
// same path is sent under another group's command.
void groups_of(const gp_object_context *ctx, bool *group0, bool *group1) {
  *group0 = ctx ? ctx->legacy != 0 : true;
  *group1 = ctx ? ctx->no_persist != 0 : false;
}

// One exchange of a chunked transfer. A listener that finds the buffer too
// large for it (-2) has its size asked again and the chunk is cut anew, a
// bounded number of times; a transport failure or the listener's own error
// ends the transfer with that code in *result.
enum class step { done, resize, failed };
// The counter belongs to the whole transfer, not to one chunk: four -2 answers are retried and the
// fifth ends it.
step exchange(uint8_t *req, uint32_t req_size, uint8_t *rsp, uint32_t rsp_size, int *resizes, int32_t *result) {
  const int32_t r = koru_request_service(kGpListenerId, req, req_size, rsp, rsp_size);
  if (r == -2) {
    forget_listener_size();
    if (++*resizes <= kMaxResizes) return step::resize;
    *result = -2;
    return step::failed;
  }
  const int32_t err = r != 0 ? r : static_cast<int32_t>(gp_get32(rsp + 4));
  if (err == 0) return step::done;
  *result = err;
  return step::failed;
}

// Remove and rename: one record each way.
int32_t simple_request(uint8_t *req, uint32_t req_size) {
  uint8_t *rsp = static_cast<uint8_t *>(TEE_Malloc(8, 0));
  if (rsp == nullptr) return -1;
  int32_t r = koru_request_service(kGpListenerId, req, req_size, rsp, 8);
  if (r == 0) r = static_cast<int32_t>(gp_get32(rsp + 4));
  TEE_Free(rsp);
  return r;
}

}  // namespace

// One kernel call serves later transfers through the cached size. A size of 0 is never taken from
// the cache, and without a storage context each call asks.
int32_t gpGetListenerSize(uint32_t *size) {
  gp_storage_context *s = gp_storage();
  if (s != nullptr && s->listener_size != 0) {
    *size = s->listener_size;
    return 0;
  }
  uint32_t v = 0;
  int32_t r = koru_request_service_op1(kGpListenerId, &v);
  if (r != 0) return r;
  if (s != nullptr) s->listener_size = v;
  *size = v;
  return 0;
}

// Returns 0 for a file shorter than length too, so the caller must compare *read with length. With
// a listener buffer of 512 bytes, 1200 bytes arrive as 500, 500 and 200, since each reply gives 12
// bytes to its header.
int32_t gpFileRead(const char *path, void *buffer, uint32_t length, uint32_t offset, uint32_t *read, bool group0,
                   bool group1) {
  uint8_t *req = static_cast<uint8_t *>(TEE_Malloc(kReadReq, 0));
  if (req == nullptr) return -1;
  gp_put32(req, command(0, group0, group1));
  put_path(req + 4, path);
  *read = 0;
  uint8_t *rsp = nullptr;
  uint32_t chunk = 0, done = 0;
  int resizes = 0;
  int32_t result = 0;
  auto *out = static_cast<uint8_t *>(buffer);
  for (;;) {
    // A null rsp marks the first round and the round after a resize. Size and chunk are then
    // worked out anew while done is kept, so finished chunks are not read again.
    if (rsp == nullptr) {
      uint32_t size = 0;
      result = gpGetListenerSize(&size);
      if (result != 0) break;
      // Guards the subtraction below, which would wrap for a buffer smaller than the header and
      // leave no data bytes for one of equal size.
      if (size <= kReadHeader) {
        result = static_cast<int32_t>(TEE_ERROR_BAD_PARAMETERS);
        break;
      }
      chunk = length < size - kReadHeader ? length : size - kReadHeader;
      rsp = static_cast<uint8_t *>(TEE_Malloc(chunk + kReadHeader, 0));
      if (rsp == nullptr) {
        result = -1;
        break;
      }
    }
    // The sum is 32 bits wide: a result below offset means that it wrapped and would address the
    // start of the file.
    uint32_t at = offset + done;
    if (at < offset || done > length) {
      result = -1;
      break;
    }
    uint32_t count = length - done < chunk ? length - done : chunk;
    gp_put32(req + 260, at);
    gp_put32(req + 264, count);
    std::memset(rsp, 0, chunk + kReadHeader);
    const step st = exchange(req, kReadReq, rsp, chunk + kReadHeader, &resizes, &result);
    if (st == step::resize) {
      TEE_Free(rsp);
      rsp = nullptr;
      continue;
    }
    if (st == step::failed) break;
    uint32_t n = gp_get32(rsp + 8);
    if (n > chunk) break;
    // The last round may ask for less than a chunk, while a reply can claim up to a whole one. The
    // copy is held to the room left in the caller's buffer.
    uint32_t take = n < length - done ? n : length - done;
    std::memcpy(out + done, rsp + kReadHeader, take);
    done += take;
    *read = done;
    // A reply of zero bytes ends the transfer; without this test a file shorter than length would
    // be asked for without end.
    if (done >= length || n == 0) break;
  }
  if (rsp) TEE_Free(rsp);
  TEE_Free(req);
  return result;
}

// Same loop as gpFileRead with the roles swapped: the request carries the data, so it is the
// record rebuilt on a resize, and the 12-byte reply is allocated once.
int32_t gpFileWrite(const char *path, const void *data, uint32_t length, uint32_t offset, uint32_t *written,
                    bool backup, bool group0, bool group1) {
  uint8_t *rsp = static_cast<uint8_t *>(TEE_Malloc(12, 0));
  if (rsp == nullptr) return -1;
  *written = 0;
  uint8_t *req = nullptr;
  uint32_t chunk = 0, done = 0;
  bool accepted = false;
  int resizes = 0;
  int32_t result = 0;
  const auto *in = static_cast<const uint8_t *>(data);
  for (;;) {
    if (req == nullptr) {
      uint32_t size = 0;
      result = gpGetListenerSize(&size);
      if (result != 0) break;
      if (size <= kWriteHeader) {
        result = static_cast<int32_t>(TEE_ERROR_BAD_PARAMETERS);
        break;
      }
      chunk = length < size - kWriteHeader ? length : size - kWriteHeader;
      req = static_cast<uint8_t *>(TEE_Malloc(chunk + kWriteHeader, 0));
      if (req == nullptr) {
        result = -1;
        break;
      }
      gp_put32(req, command(1, group0, group1));
      put_path(req + 4, path);
      // A request rebuilt after a resize may ask for the backup only while no chunk has been
      // accepted; after that the file already holds part of the new content.
      gp_put32(req + 268, backup && !accepted ? 1 : 0);
    }
    uint32_t at = offset + done;
    if (at < offset || done > length) {
      result = -1;
      break;
    }
    uint32_t count = length - done < chunk ? length - done : chunk;
    gp_put32(req + 260, at);
    gp_put32(req + 264, count);
    std::memcpy(req + kWriteHeader, in + done, count);
    std::memset(rsp, 0, 12);
    const step st = exchange(req, chunk + kWriteHeader, rsp, 12, &resizes, &result);
    if (st == step::resize) {
      TEE_Free(req);
      req = nullptr;
      continue;
    }
    if (st == step::failed) break;
    uint32_t n = gp_get32(rsp + 8);
    // A listener that claims more than it was sent has not written what it says.
    if (n > count) {
      result = -1;
      break;
    }
    // Advances by what the listener reports as written, so the rest of a partly written chunk goes
    // out in the next round.
    done += n;
    *written = done;
    accepted = true;
    gp_put32(req + 268, 0);
    if (n == 0 || done >= length) break;
  }
  if (req) TEE_Free(req);
  TEE_Free(rsp);
  return result;
}

int32_t gpFileRemove(const char *path, bool group0, bool group1) {
  uint8_t *req = static_cast<uint8_t *>(TEE_Malloc(kRemoveReq, 0));
  if (req == nullptr) return -1;
  gp_put32(req, command(2, group0, group1));
  put_path(req + 4, path);
  int32_t r = simple_request(req, kRemoveReq);
  TEE_Free(req);
  return r;
}

int32_t gpFileRename(const char *path, const char *new_path, bool group0, bool group1) {
  uint8_t *req = static_cast<uint8_t *>(TEE_Malloc(kRenameReq, 0));
  if (req == nullptr) return -1;
  gp_put32(req, command(3, group0, group1));
  put_path(req + 4, path);
  put_path(req + 260, new_path);
  int32_t r = simple_request(req, kRenameReq);
  TEE_Free(req);
  return r;
}

uint32_t gpFileIO_Read_File(gp_object_context *ctx, const char *path, void *buffer, uint32_t length, uint32_t offset,
                            uint32_t *read) {
  if (!path_ok(path) || buffer == nullptr || length == 0 || read == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  bool g0, g1;
  groups_of(ctx, &g0, &g1);
  return gp_result(gpFileRead(path, buffer, length, offset, read, g0, g1));
}

uint32_t gpFileIO_Write_File(gp_object_context *ctx, const char *path, const void *data, uint32_t length,
                             uint32_t offset, uint32_t *written) {
  if (!path_ok(path) || data == nullptr || length == 0 || written == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  bool g0, g1;
  groups_of(ctx, &g0, &g1);
  return gp_result(gpFileWrite(path, data, length, offset, written, ctx ? ctx->backup != 0 : false, g0, g1));
}

uint32_t gpFileIO_Remove_File(gp_object_context *ctx, const char *path) {
  if (!path_ok(path)) return TEE_ERROR_BAD_PARAMETERS;
  bool g0, g1;
  groups_of(ctx, &g0, &g1);
  return gp_result(gpFileRemove(path, g0, g1));
}

uint32_t gpFileIO_Rename_File(gp_object_context *ctx, const char *path, const char *new_path) {
  if (!path_ok(path) || !path_ok(new_path)) return TEE_ERROR_BAD_PARAMETERS;
  bool g0, g1;
  groups_of(ctx, &g0, &g1);
  return gp_result(gpFileRename(path, new_path, g0, g1));
}

// Asks until one probe succeeds, then keeps the answer in the storage context, where it decides
// whether paths get the legacy root. A reply with 2 and then 0 clears legacy; any other reply sets
// it.
uint32_t gp_listener_probe(gp_storage_context *s) {
  if (s == nullptr) return TEE_ERROR_BAD_STATE;
  if (s->probed) return TEE_SUCCESS;
  uint32_t req = kProbe;
  uint8_t rsp[12] = {};
  // A failed transport leaves the probe for the next path.
  if (koru_request_service(kGpListenerId, &req, 4, rsp, sizeof rsp) != 0) return TEE_ERROR_STORAGE_NOT_AVAILABLE;
  s->legacy = !(gp_get32(rsp + 4) == 2 && gp_get32(rsp + 8) == 0);
  s->probed = 1;
  return TEE_SUCCESS;
}

extern "C" {

// The null context puts this call and the three below in group 0 without a backup request. The
// path is taken as given: no root or application directory is added.
uint32_t koru_fts_read_file(const char *path, void *buffer, uint32_t length, uint32_t offset, uint32_t *read) {
  return gpFileIO_Read_File(nullptr, path, buffer, length, offset, read);
}

uint32_t koru_fts_write_file(const char *path, const void *data, uint32_t length, uint32_t offset,
                             uint32_t *written) {
  return gpFileIO_Write_File(nullptr, path, data, length, offset, written);
}

uint32_t koru_fts_remove_file(const char *path) { return gpFileIO_Remove_File(nullptr, path); }

uint32_t koru_fts_rename_file(const char *path, const char *new_path) {
  return gpFileIO_Rename_File(nullptr, path, new_path);
}

}  // extern "C"
