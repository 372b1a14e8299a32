// The observation store of the client core. A change is told by the
// SHA-256 of the observed values; thresholds are measured from the last
// value that was let through, kept per resource instance, so a slow drift
// is caught once it adds up to a step.
#include "lwm2m_observers.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <mbedtls/sha256.h>

#define LWM2M_SRC "lwm2m_observers"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

// In seconds. It applies when neither an attribute nor the server's own defaults give a maximum
// period, so an unchanged value is still sent about once a minute.
constexpr int32_t k_default_pmax = 60;

// The flags keep "not set" apart from a threshold of 0, which is a real limit: a value can cross
// 0, so the number alone cannot tell whether the attribute exists.
struct thresholds {
  bool has_gt, has_lt, has_st;
  float gt, lt, st;
};

// Accepts a path only as an unbroken prefix, with -1 for each level left out: /3, /3/0 and /3/0/9
// pass, while a resource without an instance, an instance without an object or an id above 65534
// fails.
bool path_valid(int32_t o, int32_t i, int32_t r) {
  auto in = [](int32_t v) { return v >= -1 && v <= 65534; };
  if (!in(o) || !in(i) || !in(r)) return false;
  if (r != -1 && (i == -1 || o == -1)) return false;
  if (i != -1 && o == -1) return false;
  return o != -1;
}

// Tells whether an observation includes a changed path. A change of /3/0/9 reaches observers of
// /3, /3/0 and /3/0/9, but not /3/1. It does not work downwards: a mark of /3/0, with resource -1,
// passes by an observer of /3/0/9.
bool covers(const Lwm2mObserver *ob, int32_t o, int32_t i, int32_t r) {
  return ob->object == o && (ob->instance == i || ob->instance == -1) && (ob->resource == r || ob->resource == -1);
}

// Compares all bytes of the structure, so any padding or unused bytes in the address must match
// too.
bool same_peer(const PeerAddress *a, const PeerAddress *b) { return memcmp(a, b, sizeof *a) == 0; }

// The most specific record that sets the attribute wins.
bool attribute(Lwm2mObserveStore *s, const Lwm2mObserver *ob, int32_t o, int32_t i, int32_t r, int id, float *v) {
  // Without the callback no attribute is ever set: the periods fall back to the defaults and every
  // value passes judge.
  if (s->ops->attribute == nullptr) return false;
  // For /3/0/9 this asks at /3/0/9, then /3/0, then /3, and stops at the first hit. A level that
  // is -1 in the path is not asked, so an observer of /3 goes straight to the last call.
  if (r != -1 && s->ops->attribute(s->core, (int32_t)ob->shsid, o, i, r, id, v)) return true;
  if (i != -1 && s->ops->attribute(s->core, (int32_t)ob->shsid, o, i, -1, id, v)) return true;
  return s->ops->attribute(s->core, (int32_t)ob->shsid, o, -1, -1, id, v) != 0;
}

// Works out the periods on each call instead of storing them, so a changed attribute takes effect
// at the next pass of Lwm2m_ProcessObservers.
void periods(Lwm2mObserveStore *s, const Lwm2mObserver *ob, int32_t *pmin, int32_t *pmax) {
  int32_t dmin = 0, dmax = k_default_pmax;
  // Both defaults are set again on failure because the callback was given their addresses and may
  // have written one before it failed.
  if (s->ops->server_periods && s->ops->server_periods(s->core, (int32_t)ob->shsid, &dmin, &dmax) != 0)
    dmin = 0, dmax = k_default_pmax;
  float v;
  *pmin = attribute(s, ob, ob->object, ob->instance, ob->resource, LWM2M_ATTR_PMIN, &v) ? (int32_t)v : dmin;
  *pmax = attribute(s, ob, ob->object, ob->instance, ob->resource, LWM2M_ATTR_PMAX, &v) ? (int32_t)v : dmax;
  // A maximum below the minimum cannot be kept together with it: it counts
  // as absent, so changes wait for pmin and nothing is sent periodically.
  if (*pmax > 0 && *pmin > *pmax) *pmax = -1;
}

// A value of 1 to 8 bytes fills a zeroed 8-byte field; others count as 0.
int64_t as_int(const uint8_t *v, uint32_t n) {
  int64_t x = 0;
  if (v && n >= 1 && n <= 8) memcpy(&x, v, n);
  return x;
}
// The bytes are copied into a local and from there into the double, since v is a plain byte
// pointer that may not be aligned for a double.
double as_double(const uint8_t *v, uint32_t n) {
  uint8_t b[8] = {0};
  if (v && n >= 1 && n <= 8) memcpy(b, v, n);
  double d;
  memcpy(&d, b, sizeof d);
  return d;
}

// Finds the reference record of one resource instance, or appends a zeroed one. A single-instance
// resource uses the key -1. A new record has no value yet, which judge reads as 0. Returns null
// when memory runs out; callers then go on without a reference.
ObserverValueRecord *value_record(Lwm2mObserver *ob, int32_t riid) {
  LWM2M_LIST_FOR(ObserverValueRecord, r, &ob->values) {
    if (r->resource_instance == riid) return r;
  }
  auto *r = static_cast<ObserverValueRecord *>(nimb_os_malloc(sizeof(ObserverValueRecord)));
  if (r == nullptr) return nullptr;
  memset(r, 0, sizeof *r);
  r->resource_instance = riid;
  lwm2m_list_append(&ob->values, &r->link);
  return r;
}

// Releases the observer with all it owns: the reference values, their records and the sender
// context. The context must therefore come from the nimb_os heap. The node is unlinked before it
// is freed, so the store's list never points at released memory.
void free_observer(Lwm2mObserver *ob) {
  while (!lwm2m_list_empty(&ob->values)) {
    // The cast from list node to record relies on link being the first member of
    // ObserverValueRecord; the same holds for Lwm2mObserver.
    auto *r = reinterpret_cast<ObserverValueRecord *>(ob->values.next);
    lwm2m_list_remove(&r->link);
    nimb_os_free(r->value);
    nimb_os_free(r);
  }
  nimb_os_free(ob->sender_context);
  lwm2m_list_remove(&ob->link);
  nimb_os_free(ob);
}

// Turns the core's CoAP-style result into the store's codes: 200 to 299 becomes 0, "no definition"
// is passed on, and the rest becomes LWM2M_OBS_INVALID. The outputs are cleared first, so a failed
// read does not leave the caller with stale pointers.
int read_value(Lwm2mObserveStore *s, int32_t o, int32_t i, int32_t r, int32_t ri, const uint8_t **v, uint32_t *n) {
  *v = nullptr, *n = 0;
  if (s->ops->read == nullptr) {
    LWM2M_ERR("No resource definition /%d/X/%d", (int)o, (int)r);
    return LWM2M_OBS_NO_DEFINITION;
  }
  int res = s->ops->read(s->core, o, i, r, ri, v, n);
  if (res == LWM2M_OBS_NO_DEFINITION) return res;
  if (res < 200 || res > 299) {
    LWM2M_ERR("Read handler for /%d/%d/%d-%d returned %d\n", (int)o, (int)i, (int)r, (int)ri, res);
    return LWM2M_OBS_INVALID;
  }
  return 0;
}

// The verdict on one resource instance's new value; true lets it through.
bool judge(Lwm2mObserveStore *s, Lwm2mObserver *ob, int type, int32_t o, int32_t i, int32_t r,
           ObserverValueRecord *ref, const uint8_t *v, uint32_t n) {
  // Thresholds have a meaning for numbers only. Other types always pass, and for them the digest
  // alone decides whether there is something to notify.
  if (type != LWM2M_OBS_TYPE_INTEGER && type != LWM2M_OBS_TYPE_TIME && type != LWM2M_OBS_TYPE_FLOAT) return true;
  thresholds t{};
  t.has_gt = attribute(s, ob, o, i, r, LWM2M_ATTR_GT, &t.gt);
  t.has_lt = attribute(s, ob, o, i, r, LWM2M_ATTR_LT, &t.lt);
  t.has_st = attribute(s, ob, o, i, r, LWM2M_ATTR_ST, &t.st);
  // With no record or no stored value the old value counts as 0, so the first reading is measured
  // from 0.
  const uint8_t *old = ref ? ref->value : nullptr;
  uint32_t old_n = ref ? ref->length : 0;
  bool is_float = type == LWM2M_OBS_TYPE_FLOAT;
  // Integers are compared in float, the precision of the thresholds themselves: 16777217 is taken
  // as 16777216. The step test below goes back to the 64-bit integers before it subtracts.
  double oldv = is_float ? as_double(old, old_n) : (double)(float)as_int(old, old_n);
  double newv = is_float ? as_double(v, n) : (double)(float)as_int(v, n);
  int sh = (int)ob->shsid;
  // Crossing works in both directions, and a value equal to the threshold counts as not above it.
  // With a threshold of 50, 50 to 51 and 51 to 50 cross, but 49 to 50 does not.
  auto crossed = [&](float th) { return (oldv > (double)th) != (newv > (double)th); };
  // A crossing passes at once, whatever the step says: with gt 50 and st 10, a move from 49 to 51
  // is let through although it is only 2.
  if (t.has_gt && crossed(t.gt)) {
    LWM2M_LOG("/%d/%d/%d changed and crossed over threshold high value %.2f; notifying observer for server %d",
              (int)o, (int)i, (int)r, (double)t.gt, sh);
    return true;
  }
  if (t.has_lt && crossed(t.lt)) {
    LWM2M_LOG("/%d/%d/%d changed and crossed over threshold low value %.2f; notifying observer for server %d",
              (int)o, (int)i, (int)r, (double)t.lt, sh);
    return true;
  }
  // Limits exist but none was crossed, so the value is held back for now. Only the step test below
  // can still clear the mark.
  if (ref) ref->suppress = (t.has_gt || t.has_lt) ? 1 : ref->suppress;
  if (t.has_st) {
    float diff;
    if (is_float) {
      // The whole difference: cut to an integer, a Float's steps below 1 would never be seen.
      diff = (float)fabs(newv - oldv);
    } else {
      int64_t d = as_int(v, n) - as_int(old, old_n);
      diff = (float)(d < 0 ? -d : d);
    }
    // A move of exactly the step passes. With st 5 and a reference of 20, readings of 22 and 24
    // are held back and leave the reference at 20; 25 differs by 5, passes and becomes the new
    // reference.
    if (diff < t.st) {
      LWM2M_LOG("/%d/%d/%d changed but not by the step amount %.2f; not notifying observer for server %d", (int)o,
                (int)i, (int)r, (double)t.st, sh);
      if (ref) ref->suppress = 1;
      return false;
    }
    LWM2M_LOG("/%d/%d/%d changed by the step amount %.2f; notifying observer for server %d", (int)o, (int)i, (int)r,
              (double)t.st, sh);
    if (ref) ref->suppress = 0;
    return true;
  }
  // Reached only without a step. If there are no limits either, nothing restricts the value and it
  // passes.
  if (!t.has_gt && !t.has_lt) {
    LWM2M_LOG("/%d/%d/%d changed; notifying observer for server %d", (int)o, (int)i, (int)r, sh);
    return true;
  }
  LWM2M_LOG("/%d/%d/%d changed but did not cross any pre-existing condition: not notifying observer for server %d",
            (int)o, (int)i, (int)r, sh);
  if (ref) ref->suppress = 1;
  return false;
}

// Reads one value, adds it to the running digest and lets judge decide whether it becomes the new
// reference. The digest takes the value even when it is held back, so the caller sees both that
// something changed and, through suppress, that it should wait.
int Lwm2m_ComputeSingleInstanceResourceValue(Lwm2mObserveStore *s, Lwm2mObserver *ob, int type, int32_t o, int32_t i, int32_t r, int32_t ri,
                   mbedtls_sha256_context *sha) {
  const uint8_t *v;
  uint32_t n;
  int e = read_value(s, o, i, r, ri, &v, &n);
  if (e != 0) return e;
  if (n > 0) mbedtls_sha256_update_ret(sha, v, n);
  ObserverValueRecord *ref = value_record(ob, ri);
  // Cleared before each verdict; otherwise a mark from an earlier reading would outlive the
  // reading that caused it.
  if (ref) ref->suppress = 0;
  // The reference moves only when the value passes. Moving it on each reading would measure every
  // step from the previous sample, and a slow drift would never add up.
  if (judge(s, ob, type, o, i, r, ref, v, n) && ref) {
    if (ref) ref->suppress = 0;
    nimb_os_free(ref->value);
    ref->value = nullptr;
    ref->length = 0;
    // If the copy cannot be allocated, the record stays empty with length 0 and the next reading
    // is compared with 0.
    if (n > 0 && (ref->value = static_cast<uint8_t *>(nimb_os_malloc(n))) != nullptr) {
      memcpy(ref->value, v, n);
      ref->length = n;
    }
  }
  return 0;
}

// Feeds all existing instances of the resource into one digest, in the order the core returns
// them. An instance that cannot be read is left out and does not fail the resource, since the
// results of the single reads are not passed on.
int Lwm2m_ComputeMultipleInstanceResourceValue(Lwm2mObserveStore *s, Lwm2mObserver *ob, int type, int32_t o,
                                                int32_t i, int32_t r, mbedtls_sha256_context *sha) {
  if (s->ops->next_resource_instance == nullptr) {
    LWM2M_ERR("No resource definition for object ID %d resource ID %d\n", (int)o, (int)r);
    return LWM2M_OBS_NO_DEFINITION;
  }
  for (int32_t ri = s->ops->next_resource_instance(s->core, o, i, r, -1); ri >= 0;
       ri = s->ops->next_resource_instance(s->core, o, i, r, ri)) {
    if (type == LWM2M_OBS_TYPE_INTEGER || type == LWM2M_OBS_TYPE_FLOAT || type == LWM2M_OBS_TYPE_TIME) {
      Lwm2m_ComputeSingleInstanceResourceValue(s, ob, type, o, i, r, ri, sha);
      continue;
    }
    // Types without thresholds go into the digest only; no reference record is made for them.
    const uint8_t *v;
    uint32_t n;
    if (read_value(s, o, i, r, ri, &v, &n) == 0 && n > 0) mbedtls_sha256_update_ret(sha, v, n);
  }
  return 0;
}

// Handles one resource by its definition: a maximum instance count of 1 or less is read as a
// single value, a larger one is walked. It then gathers the suppress marks of the records into the
// observer, where Lwm2m_MarkObserversChanged looks at them.
int Lwm2m_ComputeResourceValue(Lwm2mObserveStore *s, Lwm2mObserver *ob, int32_t o, int32_t i, int32_t r,
                     mbedtls_sha256_context *sha) {
  int type = 0, maxi = 1, readable = 1, exec = 0;
  if (s->ops->resource_info == nullptr || s->ops->resource_info(s->core, o, r, &type, &maxi, &readable, &exec) != 0) {
    LWM2M_ERR("ERROR: Failed to determine resource definition - Object %d Resource %d", (int)o, (int)r);
    return LWM2M_OBS_NO_DEFINITION;
  }
  int e = 0;
  if (maxi <= 1) {
    e = Lwm2m_ComputeSingleInstanceResourceValue(s, ob, type, o, i, r, -1, sha);
  } else {
    e = Lwm2m_ComputeMultipleInstanceResourceValue(s, ob, type, o, i, r, sha);
  }
  if (e != 0) {
    LWM2M_ERR("Lwm2m_ComputeResourceValue result error.");
    return e;
  }
  LWM2M_LIST_FOR(ObserverValueRecord, rec, &ob->values) {
    // One held-back instance is enough to mark the observer. The mark is only set here;
    // Lwm2m_MarkObserversChanged clears it before each computation.
    if (rec->suppress) ob->suppressed = 1;
  }
  return 0;
}

int Lwm2m_ComputeObjectInstanceValue(Lwm2mObserveStore *s, Lwm2mObserver *ob, int32_t o, int32_t i, mbedtls_sha256_context *sha) {
  if (s->ops->next_resource == nullptr) return LWM2M_OBS_NO_DEFINITION;
  for (int32_t r = s->ops->next_resource(s->core, o, i, -1); r >= 0; r = s->ops->next_resource(s->core, o, i, r)) {
    int type, maxi, readable = 0, exec = 0;
    if (s->ops->resource_info(s->core, o, r, &type, &maxi, &readable, &exec) != 0) {
      LWM2M_ERR("ERROR: Failed to determine resource definition - Object %d Resource %d", (int)o, (int)r);
      return LWM2M_OBS_NO_DEFINITION;
    }
    // Resources that cannot be read or are executable have no value to hash. Reading them would
    // return an error and end the walk for the whole instance.
    if (!readable || exec) continue;
    int e = Lwm2m_ComputeResourceValue(s, ob, o, i, r, sha);
    if (e != 0) return e;
  }
  return 0;
}

// Runs over the object's existing instances and stops at the first error, since a digest over only
// some of them could not be compared with the stored one.
int Lwm2m_ComputeObjectValue(Lwm2mObserveStore *s, Lwm2mObserver *ob, int32_t o, mbedtls_sha256_context *sha) {
  if (s->ops->object_defined == nullptr || s->ops->object_defined(s->core, o) != 0) {
    LWM2M_ERR("ERROR: Failed to determine definition - Object %d ", (int)o);
    return LWM2M_OBS_NO_DEFINITION;
  }
  int e = 0;
  for (int32_t in = s->ops->next_instance(s->core, o, -1); in >= 0 && e == 0; in = s->ops->next_instance(s->core, o, in))
    e = Lwm2m_ComputeObjectInstanceValue(s, ob, o, in, sha);
  return e;
}

// Picks the walk by the deepest level given and writes the SHA-256 as 64 lowercase hex digits and
// a NUL, so digest needs LWM2M_OBS_DIGEST_LEN bytes. The text is written on an error too, and the
// caller must then discard it.
int compute(Lwm2mObserveStore *s, Lwm2mObserver *ob, int32_t o, int32_t i, int32_t r, char *digest) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  // The 0 selects SHA-256; 1 would select SHA-224.
  mbedtls_sha256_starts_ret(&sha, 0);
  int e = 0;
  if (r != -1) {
    e = Lwm2m_ComputeResourceValue(s, ob, o, i, r, &sha);
  } else if (i != -1) {
    e = Lwm2m_ComputeObjectInstanceValue(s, ob, o, i, &sha);
  } else {
    e = Lwm2m_ComputeObjectValue(s, ob, o, &sha);
  }
  uint8_t out[32];
  mbedtls_sha256_finish_ret(&sha, out);
  mbedtls_sha256_free(&sha);
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands at
  // index 64.
  for (int k = 0; k < 32; ++k) snprintf(digest + 2 * k, 3, "%02x", out[k]);
  return e;
}

bool args_ok(Lwm2mObserveStore *s, int32_t shsid, const char *op) {
  if (s == nullptr) {
    LWM2M_ERR("%s failed. INVALID ARGS", op);
    return false;
  }
  if (shsid < 0 || shsid > LWM2M_OBS_MAX_SHSID) {
    LWM2M_ERR("%s failed. INVALID SHSID %d", op, (int)shsid);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Must run before the other calls, which take a null list head as a store that was not set up.
// Only the pointers are kept, so core and ops must outlive the store.
void Lwm2m_ObserveStoreInit(Lwm2mObserveStore *store, void *core, const lwm2m_observe_ops *ops) {
  lwm2m_list_init(&store->observers);
  store->core = core;
  store->ops = ops;
}

// Finds the observer of exactly this path: -1 matches only -1, so an observation of /3 is not
// found by asking for /3/0.
Lwm2mObserver *LookupObserverBySHSID(Lwm2mObserveStore *s, int32_t shsid, int32_t o, int32_t i, int32_t r) {
  if (!args_ok(s, shsid, "LookupObserverBySHSID")) return nullptr;
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    if ((int32_t)ob->shsid == shsid && ob->object == o && ob->instance == i && ob->resource == r) return ob;
  }
  return nullptr;
}

// Same search by network address. A peer that the core maps to an id outside 0 to 65534 ends as
// not found, through the range check in args_ok.
Lwm2mObserver *LookupObserver(Lwm2mObserveStore *s, const PeerAddress *peer, int32_t o, int32_t i, int32_t r) {
  if (s == nullptr || peer == nullptr || s->ops->shsid_of == nullptr) return nullptr;
  return LookupObserverBySHSID(s, s->ops->shsid_of(s->core, peer), o, i, r);
}

// Recomputes the digest for each observer that covers the path and marks those with something to
// send; Lwm2m_ProcessObservers does the sending later. Returns the result of the last covering
// observer, or 0 when none covers the path.
int Lwm2m_MarkObserversChanged(Lwm2mObserveStore *s, int32_t o, int32_t i, int32_t r, int activation) {
  if (s == nullptr || s->observers.next == nullptr) return LWM2M_OBS_INVALID;
  int last = 0;
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    if (!covers(ob, o, i, r)) continue;
    ob->suppressed = 0;
    char digest[LWM2M_OBS_DIGEST_LEN];
    int e = compute(s, ob, o, i, r, digest);
    last = e;
    // Without a complete digest there is nothing to compare, so the mark is dropped and the stored
    // digest is left as it was. The other observers are still handled.
    if (e != 0) {
      ob->changed = 0;
      LWM2M_ERR("Lwm2m_MarkObserversChanged error.");
      continue;
    }
    if (strcmp(digest, ob->digest) != 0 || ob->force == 1) {
      // Thresholds hold back a change only for a mark that names a single resource, and a forced
      // observer ignores them. The stored digest is not replaced on this branch, so the difference
      // is seen again at the next mark.
      if (ob->suppressed && r != -1 && ob->force == 0)
        LWM2M_LOG("Value of /%d/%d/%d changed for server %d, but ignore notify until minimum requirements are reached.",
                  (int)o, (int)i, (int)r, (int)ob->shsid);
      else
        ob->changed = 1;
    }
    // Also entered when a change from an earlier mark is still waiting, so the stored digest
    // follows the latest values until the notification goes out.
    if (ob->changed) {
      memcpy(ob->digest, digest, sizeof digest);
      if (activation) {
        LWM2M_LOG("Removing notification request since it is happening during the Observation activation");
        ob->changed = 0;
      } else {
        LWM2M_LOG("All attributes checked out for server %d, Will notify change to /%d/%d/%d when possible.",
                  (int)ob->shsid, (int)o, (int)i, (int)r);
      }
    }
  }
  return last;
}

// Creates the observation, or renews the one this server already holds on the same path. On
// success the store owns sender_context and frees it later; on -1 it was not taken and stays with
// the caller.
int Lwm2m_Observe(Lwm2mObserveStore *s, const PeerAddress *peer, const uint8_t *token, uint32_t token_len,
                  int32_t o, int32_t i, int32_t r, int16_t cf, Lwm2mNotifySender sender, void *sender_context) {
  if (s == nullptr || s->observers.next == nullptr || peer == nullptr || token == nullptr) return -1;
  if (!path_valid(o, i, r)) {
    LWM2M_ERR("Lwm2m_Observe failed. Invalid resource details /%d/%d/%d", (int)o, (int)i, (int)r);
    return -1;
  }
  int32_t shsid = s->ops->shsid_of ? s->ops->shsid_of(s->core, peer) : -1;
  if (shsid < 0 || shsid > LWM2M_OBS_MAX_SHSID) {
    LWM2M_ERR("Lwm2m_Observe failed. Invalid SHSID %d", (int)shsid);
    return -1;
  }
  Lwm2mObserver *ob = LookupObserverBySHSID(s, shsid, o, i, r);
  if (ob == nullptr) {
    ob = static_cast<Lwm2mObserver *>(nimb_os_malloc(sizeof(Lwm2mObserver)));
    if (ob == nullptr) {
      LWM2M_ERR("Error allocating memory\n");
      return -1;
    }
    memset(ob, 0, sizeof *ob);
    // Must follow the memset, which would wipe the list head again.
    lwm2m_list_init(&ob->values);
    lwm2m_list_append(&s->observers, &ob->link);
    ob->object = o, ob->instance = i, ob->resource = r;
  } else if (ob->sender_context != sender_context) {
    // The renewed observation owns the new context; the old one goes.
    nimb_os_free(ob->sender_context);
  }
  ob->content_format = cf;
  ob->last_notify_ms = s->ops->tick_ms ? s->ops->tick_ms(s->core) : 0;
  ob->sender = sender;
  ob->sender_context = sender_context;
  ob->changed = 0;
  // The token is cut to the 8 bytes that the observer's array can hold.
  ob->token_len = token_len > 8 ? 8 : token_len;
  memcpy(ob->token, token, ob->token_len);
  // Lwm2m_ProcessObservers increments before sending, so the first notification carries 2.
  ob->sequence = 1;
  ob->wake_posted = 0;
  ob->force = 0;
  ob->shsid = (uint32_t)shsid;
  ob->peer = *peer;
  // A computed digest is never empty, so the mark below finds a difference. The server id is set
  // before it too, because the attributes are looked up by that id.
  memset(ob->digest, 0, sizeof ob->digest);
  // Called with activation set, so the values now read become the baseline without a notification
  // being queued. The result is not used: the observation stands even if the values cannot be read
  // yet.
  Lwm2m_MarkObserversChanged(s, o, i, r, 1);
  return 0;
}

int Lwm2m_CancelObserve(Lwm2mObserveStore *s, const PeerAddress *peer, int32_t o, int32_t i, int32_t r) {
  Lwm2mObserver *ob = LookupObserver(s, peer, o, i, r);
  if (ob == nullptr) {
    LWM2M_ERR("Cancel Observe /%d/%d/%d. Not Found.", (int)o, (int)i, (int)r);
    return -1;
  }
  free_observer(ob);
  return 0;
}

// Removes the observers of exactly this path for all servers; wider and narrower observations
// stay. Finding none still returns 0.
int Lwm2m_RemoveObserversOfPath(Lwm2mObserveStore *s, int32_t o, int32_t i, int32_t r) {
  if (s == nullptr || s->observers.next == nullptr) return -1;
  Lwm2mList *head = &s->observers;
  // The next node is saved before the body runs, because free_observer releases the current one.
  for (Lwm2mList *n = head->next, *next = n->next; n != head; n = next, next = n->next) {
    auto *ob = reinterpret_cast<Lwm2mObserver *>(n);
    if (ob->object == o && ob->instance == i && ob->resource == r) free_observer(ob);
  }
  return 0;
}

void Lwm2m_RemoveAllObservers(Lwm2mObserveStore *s) {
  if (s == nullptr || s->observers.next == nullptr) return;
  while (!lwm2m_list_empty(&s->observers)) free_observer(reinterpret_cast<Lwm2mObserver *>(s->observers.next));
}

// The periodic step. It sends when a change has waited beyond pmin or when pmax has run out, and
// first asks the agent to wake up ahead of time if a lead time is set. It does nothing unless the
// client is registered.
void Lwm2m_ProcessObservers(Lwm2mObserveStore *s) {
  if (s == nullptr || s->observers.next == nullptr) return;
  if (s->ops->registered == nullptr || s->ops->registered(s->core) != 1) return;
  uint64_t now = s->ops->tick_ms ? s->ops->tick_ms(s->core) : 0;
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    int32_t pmin, pmax;
    periods(s, ob, &pmin, &pmax);
    // Whole seconds, tested below with a strict "less than": a pmax of 60 fires from 61 seconds
    // on, not at 60.9. Without a clock the elapsed time stays 0 and nothing fires.
    uint64_t elapsed = (now - ob->last_notify_ms) / 1000u;
    uint32_t lead = 0;
    if (s->ops->lead_time && s->ops->lead_time(s->core, &lead) == 0 && !ob->wake_posted) {
      // With pmin 10 and a lead of 3, a waiting change posts the wake-up once 8 seconds have
      // passed, while the notification itself is due at 11.
      int32_t a = pmin - (int32_t)lead, b = pmax - (int32_t)lead;
      // A negative difference never fires.
      bool wake = (ob->changed && a >= 0 && (uint64_t)a < elapsed) || (pmax >= 0 && b >= 0 && (uint64_t)b < elapsed);
      // Posted once per notification. If posting fails the flag stays 0 and the next pass tries
      // again.
      if (wake && s->ops->post_notify_ind && s->ops->post_notify_ind(s->core) == 0) ob->wake_posted = 1;
    }
    bool due = (ob->changed && pmin >= 0 && (uint64_t)pmin < elapsed) || (pmax > 0 && (uint64_t)pmax < elapsed);
    // A disabled server keeps its pending change, which is sent once the server is enabled again
    // and the periods allow it.
    if (!due || (s->ops->server_disabled && s->ops->server_disabled(s->core, (int32_t)ob->shsid))) continue;
    ++ob->sequence;
    // Nothing is reset here, so the notification is still due at the next pass; only the sequence
    // number has moved on.
    if (s->ops->can_send && !s->ops->can_send(s->core)) continue;
    if (ob->sender)
      ob->sender(s, &ob->peer, ob->sequence, ob->token, ob->token_len, ob->object, ob->instance, ob->resource,
                 ob->content_format, ob->sender_context);
    // The observer is written after the callback returns, so a sender must not cancel the
    // observation it is called for.
    ob->changed = 0;
    ob->last_notify_ms = now;
    ob->wake_posted = 0;
  }
}

// Makes one server's observation count as changed even if the values are the same or below the
// thresholds, then runs the normal marking. Sending still waits for pmin.
int Lwm2m_ForceObserverChanged(Lwm2mObserveStore *s, int32_t shsid, int32_t o, int32_t i, int32_t r) {
  if (!args_ok(s, shsid, "Lwm2m_ForceObserverChanged")) return LWM2M_OBS_INVALID;
  Lwm2mObserver *ob = LookupObserverBySHSID(s, shsid, o, i, r);
  if (ob == nullptr) {
    LWM2M_ERR("Lwm2m_ForceObserverChanged failed");
    return LWM2M_OBS_NOT_FOUND;
  }
  // The two flags have different lives: force steers the marking and is cleared when the
  // observation is renewed, while force_state only answers Lwm2m_GetForceObserverState until
  // Lwm2m_ResetForceObserverState clears it.
  ob->force = 1;
  ob->force_state = 1;
  return Lwm2m_MarkObserversChanged(s, o, i, r, 0);
}

int Lwm2m_GetForceObserverState(Lwm2mObserveStore *s, int32_t shsid, int32_t o, int32_t i, int32_t r,
                                uint8_t *state) {
  if (state == nullptr || !args_ok(s, shsid, "Lwm2m_GetForceObserverState")) {
    if (state == nullptr) LWM2M_ERR("Lwm2m_GetForceObserverState failed. INVALID ARGS");
    return LWM2M_OBS_INVALID;
  }
  Lwm2mObserver *ob = LookupObserverBySHSID(s, shsid, o, i, r);
  // The output is not written in this case, so callers must check the result before they use it.
  if (ob == nullptr) return LWM2M_OBS_NOT_FOUND;
  *state = ob->force_state;
  return 0;
}

int Lwm2m_ResetForceObserverState(Lwm2mObserveStore *s, int32_t shsid, int32_t o, int32_t i, int32_t r) {
  if (!args_ok(s, shsid, "Lwm2m_ResetForceObserverState")) return LWM2M_OBS_INVALID;
  Lwm2mObserver *ob = LookupObserverBySHSID(s, shsid, o, i, r);
  if (ob == nullptr) return LWM2M_OBS_NOT_FOUND;
  ob->force_state = 0;
  return 0;
}

// A missing observation is an answer, not an error: the result is 0 and *exists is 0. Only bad
// arguments return an error.
int Lwm2m_CheckIfObserveExist(Lwm2mObserveStore *s, int32_t shsid, int32_t o, int32_t i, int32_t r,
                              uint8_t *exists) {
  if (exists == nullptr || !args_ok(s, shsid, "Lwm2m_CheckIfObserveExist")) return LWM2M_OBS_INVALID;
  *exists = LookupObserverBySHSID(s, shsid, o, i, r) != nullptr;
  return 0;
}

// Records the message id of a notification, so that a later reset carrying only that id can be
// traced back by Lwm2m_ResetObserveByMid.
int Lwm2m_SetObserveMid(Lwm2mObserveStore *s, const PeerAddress *peer, int32_t o, int32_t i, int32_t r,
                        uint32_t mid) {
  Lwm2mObserver *ob = LookupObserver(s, peer, o, i, r);
  if (ob == nullptr) {
    LWM2M_ERR("Error setting MID %d for Observe /%d/%d/%d. Not Found.", (int)mid, (int)o, (int)i, (int)r);
    return -1;
  }
  ob->last_mid = mid;
  return 0;
}

int Lwm2m_ResetObserveByMid(Lwm2mObserveStore *s, const PeerAddress *peer, uint32_t mid) {
  if (s == nullptr || peer == nullptr || s->observers.next == nullptr) return -1;
  LWM2M_LIST_FOR(Lwm2mObserver, ob, &s->observers) {
    if (!same_peer(&ob->peer, peer) || ob->last_mid != mid) continue;
    // Copied out because the cancel frees the observer on success. For the same reason the
    // function returns right after it and does not step on in the list.
    int32_t o = ob->object, i = ob->instance, r = ob->resource;
    if (Lwm2m_CancelObserve(s, peer, o, i, r) != 0) {
      LWM2M_ERR("Reset Observe /%d/%d/%d by MID %d. Error.", (int)o, (int)i, (int)r, (int)mid);
      return -1;
    }
    return 0;
  }
  LWM2M_ERR("Error resetting Observe by MID %d. Not Found.", (int)mid);
  return -1;
}

}  // extern "C"
