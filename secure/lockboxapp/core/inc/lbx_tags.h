// The key-parameter vocabulary: a tag is its type class times 2^28 plus an
// identifier; the class says what form the value takes.
#pragma once

#include <cstdint>

enum lbx_tag_class : uint32_t {
  LBX_CLASS_ENUM = 1,
  LBX_CLASS_ENUM_REP = 2,
  LBX_CLASS_UINT = 3,
  LBX_CLASS_UINT_REP = 4,
  LBX_CLASS_ULONG = 5,
  LBX_CLASS_DATE = 6,
  LBX_CLASS_BOOL = 7,
  LBX_CLASS_BIGNUM = 8,
  LBX_CLASS_BYTES = 9,
  LBX_CLASS_ULONG_REP = 10
};

constexpr uint32_t lbx_tag_class_of(uint32_t tag) { return tag >> 28; }

enum lbx_tag : uint32_t {
  TAG_PURPOSE = 0x20000001,
  TAG_ALGORITHM = 0x10000002,
  TAG_KEY_SIZE = 0x30000003,
  TAG_BLOCK_MODE = 0x20000004,
  TAG_DIGEST = 0x20000005,
  TAG_PADDING = 0x20000006,
  TAG_CALLER_NONCE = 0x70000007,
  TAG_MIN_MAC_LENGTH = 0x30000008,
  TAG_EC_CURVE = 0x1000000A,
  TAG_RSA_PUBLIC_EXPONENT = 0x500000C8,
  TAG_INCLUDE_UNIQUE_ID = 0x700000CA,
  TAG_ACTIVE_DATETIME = 0x60000190,
  TAG_ORIGINATION_EXPIRE_DATETIME = 0x60000191,
  TAG_USAGE_EXPIRE_DATETIME = 0x60000192,
  TAG_MIN_SECONDS_BETWEEN_OPS = 0x30000193,
  TAG_MAX_USES_PER_BOOT = 0x30000194,
  TAG_ALL_USERS = 0x700001F4,
  TAG_USER_ID = 0x300001F5,
  TAG_USER_SECURE_ID = 0xA00001F6,
  TAG_NO_AUTH_REQUIRED = 0x700001F7,
  TAG_USER_AUTH_TYPE = 0x100001F8,
  TAG_AUTH_TIMEOUT = 0x300001F9,
  TAG_ALLOW_WHILE_ON_BODY = 0x700001FA,
  TAG_ALL_APPLICATIONS = 0x70000258,
  TAG_APPLICATION_ID = 0x90000259,
  TAG_EXPORTABLE = 0x7000025A,
  TAG_APPLICATION_DATA = 0x900002BC,
  TAG_ASSOCIATED_DATA = 0x900003E8,
  TAG_NONCE = 0x900003E9,
  TAG_AUTH_TOKEN = 0x900003EA,
  TAG_MAC_LENGTH = 0x300003EB
};

// The tag a request label stands for; 0 when the label is not in the table.
uint32_t lbx_label_to_tag(uint64_t label);
// Whether an enumerated tag takes the value.
bool lbx_tag_value_allowed(uint32_t tag, int64_t value);
