// Batching: the engine's batch of fixes set up, started, stopped and read back,
// and the batch-full event passed on.
#include "loc_api_v02_internal.h"

#include <string.h>

#include "loc_platform.h"
#include "loc_log.h"

namespace ravel_core {

// Clears only the local state; nothing is sent to the engine. With mBatchSize at 0 the next
// startBatching sets the batch up again, and with mInSession at 0 the next registration leaves out
// the session-only events.
uint32_t RavelApiV02::resetBatchingState() {
  mBatchSize = 0;
  mInSession = mDistanceTracking = mBatching = 0;
  return 0;
}

// size is only a wish: mBatchSize takes the size the engine answers with, which later limits
// getBatchedLocations. A granted size of 0 counts as failure, since 0 also means "not set up".
uint32_t RavelApiV02::initBatching(uint32_t size) {
  uint8_t req[loc_nexo::kInitBatchingBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, 1);
  loc_nexo::put<uint32_t>(req, 4, size);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kInitBatching, req, 1000, loc_nexo::kInitBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("initBatching failed, status %s", loc_get_v02_client_status_name(st));
    mBatchSize = 0;
    return 1;
  }
  mBatchSize = loc_nexo::get<uint32_t>(ind, 4);
  return mBatchSize ? 0 : 1;
}

uint32_t RavelApiV02::startBatching(uint32_t requestId, const LocationOptions &o, uint32_t accuracy,
                                    uint32_t timeout, uint8_t batchAll) {
  namespace b = loc_nexo::start_batch;
  // Sets the batch up on first use, or again after a release, a reset or a failed set-up.
  if (mBatchSize == 0 && initBatching(mDesiredBatchSize) != 0) return 1;
  uint8_t req[loc_nexo::kStartBatchingBytes] = {};
  // 0xFFFFFFFF means "not given" for both the interval and the distance; the field is then left
  // out. A value of 0 is sent as a real 0.
  if (o.minInterval != 0xFFFFFFFFu) {
    req[b::kIntervalValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kInterval, o.minInterval);
  }
  req[b::kAccuracyValid] = 1;
  // 0 to 2 become 1 to 3. Larger values are sent as 1 here, whereas startFix sends them as 3.
  loc_nexo::put<uint32_t>(req, b::kAccuracy, accuracy <= 2 ? accuracy + 1 : 1);
  if (timeout) {
    req[b::kTimeoutValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kTimeout, timeout);
  }
  if (o.minDistance != 0xFFFFFFFFu) {
    LOC_LOGD("Batching distance is %d.", (int)o.minDistance);
    req[b::kDistanceValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kDistance, o.minDistance);
  }
  req[b::kBatchAllValid] = 1;
  loc_nexo::put<uint32_t>(req, b::kBatchAll, batchAll);
  req[b::kRequestIdValid] = 1;
  loc_nexo::put<uint32_t>(req, b::kRequestId, requestId);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStartBatching, req, 1000, loc_nexo::kStartBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("startBatching %u failed, status %s", (unsigned)requestId, loc_get_v02_client_status_name(st));
    return 1;
  }
  mBatching = 1;
  return 0;
}

// mBatching is cleared only once the engine confirms. mBatchSize stays, so a following
// startBatching needs no new set-up.
uint32_t RavelApiV02::stopBatching(uint32_t requestId) {
  uint8_t req[loc_nexo::kStopBatchingBytes] = {};
  req[4] = 1;
  loc_nexo::put<uint32_t>(req, 8, requestId);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStopBatching, req, 1000, loc_nexo::kStopBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("stopBatching %u failed, status %s", (unsigned)requestId, loc_get_v02_client_status_name(st));
    return 1;
  }
  mBatching = 0;
  return 0;
}

// Returns 1 without asking the engine when no batch is set up. If the engine refuses, mBatchSize
// is kept, so the release can be tried again.
uint32_t RavelApiV02::releaseBatching() {
  if (mBatchSize == 0) return 1;
  uint8_t req[loc_nexo::kReleaseBatchingBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, 1);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kReleaseBatching, req, 1000, loc_nexo::kReleaseBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) return 1;
  mBatchSize = 0;
  return 0;
}

// Reads one message's worth of fixes into out and returns how many were written. A failed request
// also gives 0, so the caller can't tell it from an empty batch.
uint32_t RavelApiV02::readBatch(uint32_t count, Location *out, uint32_t capacity) {
  namespace b = loc_nexo::batch;
  uint8_t req[loc_nexo::kReadBatchBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, count);
  if (count) {
    req[4] = 1;
    loc_nexo::put<uint32_t>(req, 8, 1);
  }
  static uint8_t ind[loc_nexo::kReadBatchIndBytes];  // only the message task reads
  // The buffer is static and still holds the previous answer; clearing it keeps old fixes from
  // being read as new ones.
  memset(ind, 0, sizeof ind);
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kReadBatch, req, 1000, loc_nexo::kReadBatch, ind);
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, b::kStatus) != 0 || !ind[b::kListValid]) return 0;
  // Never more than asked, nor than the message holds.
  uint32_t n = get<uint32_t>(ind, b::kCount);
  // The count comes from the message, so it is cut to both out's capacity and the entries ind can
  // hold before it drives the loop.
  n = n < capacity ? n : capacity;
  n = n < loc_nexo::kBatchEntriesMax ? n : loc_nexo::kBatchEntriesMax;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = ind + b::kEntries + i * loc_nexo::kBatchEntryBytes;
    const uint32_t valid = get<uint32_t>(e, b::kValid);
    Location &l = out[i];
    // Each entry starts from zero, and a value is taken only if its valid bit is set and it passes
    // its check. A rejected value leaves its flag clear and the field at 0, while the fix itself
    // is still counted.
    memset(&l, 0, sizeof l);
    l.size = sizeof l;
    const double lat = get<double>(e, b::kLat), lon = get<double>(e, b::kLon);
    if ((valid & 0x1) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
      l.flags |= LOCATION_HAS_LAT_LONG_BIT;
      l.latitude = lat;
      l.longitude = lon;
    }
    float v;
    if ((valid & 0x2) && finite_f(v = get<float>(e, b::kAlt))) {
      l.flags |= LOCATION_HAS_ALTITUDE_BIT;
      l.altitude = v;
    }
    // The time has no flag of its own; 0 means the engine gave none.
    if (valid & 0x20) l.timestamp = get<uint64_t>(e, b::kTime);
    if ((valid & 0x10) && finite_f(v = get<float>(e, b::kHunc)) && v >= 0) {
      l.flags |= LOCATION_HAS_ACCURACY_BIT;
      l.accuracy = v;
    }
    if ((valid & 0x4) && finite_f(v = get<float>(e, b::kSpeed)) && v >= 0) {
      l.flags |= LOCATION_HAS_SPEED_BIT;
      l.speed = v;
    }
    if ((valid & 0x8) && finite_f(v = get<float>(e, b::kHeading))) {
      l.flags |= LOCATION_HAS_BEARING_BIT;
      l.bearing = v;
    }
  }
  return n;
}

// Collects up to count fixes in several reads and reports them in one call, oldest first. The
// return value is 0 in every case, even when memory runs out and nothing is reported.
uint32_t RavelApiV02::getBatchedLocations(uint32_t count) {
  const uint32_t n = mBatchSize < count ? mBatchSize : count;
  if (n == 0) {
    LOC_LOGD("getBatchedLocations: no batch");
    reportLocations(nullptr, 0);
    return 0;
  }
  // One slot more than n, because the array is filled downwards from index n; index 0 stays
  // unused.
  auto *all = static_cast<Location *>(sys_calloc(n + 1, sizeof(Location)));
  auto *chunk = static_cast<Location *>(sys_calloc(loc_nexo::kBatchEntriesMax, sizeof(Location)));
  if (!all || !chunk) {
    LOC_LOGE("getBatchedLocations: no memory for %u fixes", (unsigned)n);
    sys_free(all);
    sys_free(chunk);
    return 0;
  }
  uint32_t read = 0;
  uint32_t want = n < loc_nexo::kBatchEntriesMax ? n : loc_nexo::kBatchEntriesMax;
  while (want) {
    memset(chunk, 0, loc_nexo::kBatchEntriesMax * sizeof(Location));
    const uint32_t got = readBatch(want, chunk, want);
    // The engine gives the newest first: the array ends with the oldest.
    for (uint32_t j = 0; j < got; j++) all[n - (read + j)] = chunk[j];
    read += got;
    // An empty or failed read ends the loop; without this, want would never reach 0. What was read
    // before is still reported.
    if (got == 0) break;
    want = n - read < loc_nexo::kBatchEntriesMax ? n - read : loc_nexo::kBatchEntriesMax;
  }
  sys_free(chunk);
  // The fixes fill the top of the array, so the oldest is at n - read + 1. With n = 3 and all
  // read, the newest is at 3 and the list starts at 1; with only 2 read, they are at 3 and 2 and
  // the list starts at 2.
  reportLocations(read ? all + n - read + 1 : nullptr, read);
  // Freed right after the report, so the array can be used only during the reportLocations call.
  sys_free(all);
  return 0;
}

// Called on the callback thread, so it only posts a message. Reading the batch here would use
// readBatch's static buffer outside the message task.
void RavelApiV02::handleBatchFullEvent(uint32_t count) {
  LocMsg *m = new FlpGetBatchedLocations(this, count);
  if (m) sendMsg(m);
  else LOC_LOGE("no memory for a batch-full event");
}

}  // namespace ravel_core
