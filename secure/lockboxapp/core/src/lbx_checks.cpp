// Access checks before a key is used: the user, the authorisation token, the
// use counters since start, and the key's validity dates.
#include <cstring>

#include "koru_services.h"
#include "lbx_crypto.h"
#include "lbx_internal.h"

namespace {

// Lives on the heap and belongs to the g_counters slot that points at it, until lbx_checks_clear
// frees it.
struct use_counter {
  uint64_t key_id;
  uint64_t time_last_op;
  uint32_t num_uses;
};

// Keys with a rate or use limit each take a slot, and slots aren't given back one by one, so at
// most 16 such keys can be counted between two calls of lbx_checks_clear.
lbx_handle_slot g_counters[16];
uint8_t g_token_key[32];
bool g_token_key_made = false;

enum class token_stage { begin, update, finish };

use_counter *find_counter(uint64_t key_id) {
  for (lbx_handle_slot &s : g_counters)
    if (s.handle != 0 && s.key == key_id) return static_cast<use_counter *>(s.record);
  return nullptr;
}

// Draws the key at first need and keeps it, so later calls see the same one. The flag is set after
// a full draw, so a short one is retried next time. The caller gets a copy and has to wipe it.
int32_t token_key(uint8_t out[32]) {
  if (!g_token_key_made) {
    if (koru_prng_getdata(g_token_key, sizeof g_token_key) != sizeof g_token_key) {
      LBX_FAIL("getDerivedKey", 165, LBX_ERROR_RANDOM_SHORT);
      return LBX_ERROR_RANDOM_SHORT;
    }
    g_token_key_made = true;
  }
  std::memcpy(out, g_token_key, 32);
  return 0;
}

// Token layout: bytes 0 to 36 are covered by the HMAC-SHA-256 in bytes 37 to 68. Inside lie the
// challenge at 1, user id at 9, authenticator id at 17, type at 25 and timestamp at 29, the last
// two big-endian. authToken must therefore hold 69 bytes.
int32_t validateAuthToken(token_stage stage, lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  if (k.noAuthRequired) return 0;
  if (!k.userAuthType_present || k.userSecureIdCount == 0) return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  bool per_use;
  if (stage != token_stage::begin) {
    // A token accepted once holds for the rest of the operation, including one accepted at begin
    // for a key with a timeout.
    if (op->authorised) return 0;
    per_use = true;
  } else {
    // Without a timeout the key wants a token for this very operation, whose challenge is
    // op->handle. That check is left to update and finish, so begin lets the operation through
    // unauthorised.
    if (!k.auth_timeout_present && k.auth_timeout == 0) return 0;
    per_use = false;
  }
  uint8_t *t = op->authToken;
  const uint64_t now = lbx_uptime_ms();
  uint8_t key[32], mac[32];
  int32_t r = token_key(key);
  if (r != 0) {
    LBX_FAIL("validateAuthToken", 57, r);
    return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  }
  r = lbx2_hmac(LBX_DIGEST_SHA_2_256, t, 37, key, sizeof key, mac, sizeof mac);
  // Wiped before r is looked at, so the copy is gone on the failure path as well.
  lbx_wipe(key, sizeof key);
  if (r != 0) {
    LBX_FAIL("validateAuthToken", 61, r);
    return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  }
  // The fields are read after the tag has matched, so no decision rests on unauthenticated bytes.
  if (!lbx_equal_ct(mac, t + 37, 32)) {
    LBX_FAIL("validateAuthToken", 63, LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
    return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  }
  uint64_t challenge, user_id, authenticator_id;
  std::memcpy(&challenge, t + 1, 8);
  std::memcpy(&user_id, t + 9, 8);
  std::memcpy(&authenticator_id, t + 17, 8);
  const uint32_t type = lbx_be32(t + 25);
  const uint64_t timestamp = lbx_be64(t + 29);
  if (per_use) {
    if (challenge != op->handle) {
      LBX_LOG("Challenge did not match for Per-Use authentication");
      return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
    }
  } else if (now < timestamp || now - timestamp > k.auth_timeout) {
    LBX_LOG("Auth token verification failed");
    LBX_LOG("Current uptime: %llu", static_cast<unsigned long long>(now));
    LBX_LOG("auth_token->timestamp: %llu", static_cast<unsigned long long>(timestamp));
    LBX_LOG("genkey_key_header->header.auth_timeout: %u", k.auth_timeout);
    return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  }
  // One secure id has to equal the token's user or authenticator id, and the two type masks must
  // share a bit: token type 2 fits a key mask of 3, but not 1.
  for (uint32_t i = k.userSecureIdCount; i-- > 0;) {
    const uint64_t sid = k.userSecureIds[i];
    if ((sid == user_id || sid == authenticator_id) && (type & k.userAuthType) != 0) op->authorised = 1;
  }
  if (op->authorised) return 0;
  LBX_LOG("auth_token->user_id: %llu", static_cast<unsigned long long>(user_id));
  LBX_LOG("auth_token->authenticator_id: %llu", static_cast<unsigned long long>(authenticator_id));
  LBX_LOG("auth_token->authenticator_type: %u", type);
  LBX_LOG("operation->keyblob.teeParams.userAuthType: %u", k.userAuthType);
  return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
}

// Called for keys with a rate or use limit. The first use creates the counter and passes; later
// ones are measured against it.
int32_t verifyVelocity(lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  const uint64_t now = lbx_uptime_ms();
  use_counter *c = find_counter(op->keyblob.teeParams.keyId);
  if (c != nullptr) {
    // Counted before the tests, so refused attempts use up the allowance too. With maxUsesPerBoot
    // 3 the first use stores 1, the next two reach 2 and 3 and pass, and the fourth is refused.
    const uint32_t uses = ++c->num_uses;
    if (k.minSecondsBetweenOps_present &&
        (now < c->time_last_op || now - c->time_last_op < static_cast<uint64_t>(k.minSecondsBetweenOps) * 1000)) {
      LBX_LOG("Time between operations failed");
      LBX_LOG("Current uptime:%u", static_cast<uint32_t>(now));
      LBX_LOG("checks->time_last_op:%u", static_cast<uint32_t>(c->time_last_op));
      LBX_LOG("operation->keyblob.teeParams.minSecondsBetweenOps:%u", k.minSecondsBetweenOps);
      return LBX_ERROR_KEY_RATE_LIMIT_EXCEEDED;
    }
    if (k.maxUsesPerBoot_present && uses > k.maxUsesPerBoot) {
      LBX_LOG("Uses per boot check failed");
      LBX_LOG("checks->num_uses:%u", uses);
      LBX_LOG("operation->keyblob.teeParams.maxUsesPerBoot:%u", k.maxUsesPerBoot);
      return LBX_ERROR_KEY_MAX_OPS_EXCEEDED;
    }
    // Updated for accepted uses alone, so a refused attempt doesn't lengthen the wait.
    c->time_last_op = now;
    return 0;
  }
  auto *n = static_cast<use_counter *>(koru_malloc(sizeof(use_counter)));
  if (n == nullptr) {
    LBX_FAIL("verifyVelocity", 145, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  n->key_id = op->keyblob.teeParams.keyId;
  n->num_uses = k.maxUsesPerBoot_present ? 1 : 0;
  n->time_last_op = k.minSecondsBetweenOps_present ? now : 0;
  if (lbx_add_handle_in(g_counters, n->key_id, n, "lbx_add_handle_velocity", 91) == 0) {
    // The record found no slot, so nobody else would free it.
    koru_free(n);
    LBX_FAIL("verifyVelocity", 152, LBX_ERROR_TOO_MANY_OPERATIONS);
    return LBX_ERROR_TOO_MANY_OPERATIONS;
  }
  return 0;
}

int32_t check_dates(lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  if (!k.active_date_present && !k.origination_expire_present && !k.usage_expire_present) return 0;
  const uint64_t now = lbx_curr_time_date();
  const uint32_t purpose = op->algCtx.purpose;
  // All bounds are inclusive: a key works at exactly its active date and at exactly its expiry.
  if (k.active_date_present && k.active_date > now) {
    LBX_LOG("Current date/ time less than active date");
    LBX_LOG("curr_time_date: %llu", static_cast<unsigned long long>(now));
    LBX_LOG("genkey_key_header->header.active_date: %llu", static_cast<unsigned long long>(k.active_date));
    return LBX_ERROR_KEY_NOT_YET_VALID;
  }
  // Encrypting and signing answer to origination_expire, other purposes to usage_expire. Data made
  // in time can thus still be read or verified after the key has stopped producing more.
  const bool originating = purpose == LBX_PURPOSE_ENCRYPT || purpose == LBX_PURPOSE_SIGN;
  if (originating && k.origination_expire_present && k.origination_expire < now) {
    LBX_LOG("Key creation date expired");
    LBX_LOG("curr_time_date: %llu", static_cast<unsigned long long>(now));
    LBX_LOG("genkey_key_header->header.origination_expire: %llu",
            static_cast<unsigned long long>(k.origination_expire));
    return LBX_ERROR_KEY_EXPIRED;
  }
  if (!originating && k.usage_expire_present && k.usage_expire < now) {
    LBX_LOG("Key creation date expired");
    LBX_LOG("curr_time_date: %llu", static_cast<unsigned long long>(now));
    LBX_LOG("genkey_key_header->header.usage_expire: %llu", static_cast<unsigned long long>(k.usage_expire));
    return LBX_ERROR_KEY_EXPIRED;
  }
  return 0;
}

}  // namespace

int32_t user_auth_begin(lbx_operation *op, uint8_t public_only) {
  if (public_only) return 0;
  const lbx_tee_params &k = op->keyblob.teeParams;
  int32_t r = 0;
  // A key bound to a user needs the same user id in the operation; a missing id counts as a
  // mismatch. allUsers lifts the binding.
  if (k.userId_present && !k.allUsers &&
      (!op->algCtx.userId_present || op->algCtx.userId != k.userId)) {
    LBX_FAIL("user_auth_begin", 321, LBX_ERROR_KEY_USER_NOT_AUTHENTICATED);
    return LBX_ERROR_KEY_USER_NOT_AUTHENTICATED;
  }
  if ((r = validateAuthToken(token_stage::begin, op)) != 0) {
    LBX_FAIL("user_auth_begin", 322, r);
    return r;
  }
  // Comes after the token check, so a begin without valid authentication doesn't use up the key's
  // allowance. A begin that fails on its dates afterwards has already been counted.
  if ((k.minSecondsBetweenOps_present || k.maxUsesPerBoot_present) && (r = verifyVelocity(op)) != 0) {
    LBX_FAIL("user_auth_begin", 323, r);
    return r;
  }
  if ((r = check_dates(op)) != 0) LBX_FAIL("user_auth_begin", 324, r);
  return r;
}

int32_t user_auth_update(lbx_operation *op, uint8_t public_only) {
  if (public_only) return 0;
  const int32_t r = validateAuthToken(token_stage::update, op);
  if (r) LBX_FAIL("user_auth_update", 307, r);
  return r;
}

int32_t user_auth_finish(lbx_operation *op, uint8_t public_only) {
  if (public_only) return 0;
  const int32_t r = validateAuthToken(token_stage::finish, op);
  if (r) LBX_FAIL("user_auth_finish", 293, r);
  return r;
}

// Frees the counters and forgets the token key. Use counts start afresh, and the next token check
// draws a new key, under which tags made with the old one don't match.
void lbx_checks_clear() {
  for (lbx_handle_slot &s : g_counters) {
    if (s.record) koru_free(s.record);
    s = lbx_handle_slot{};
  }
  lbx_wipe(g_token_key, sizeof g_token_key);
  g_token_key_made = false;
}
