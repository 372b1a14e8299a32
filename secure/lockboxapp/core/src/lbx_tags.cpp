// The label table of requests and the allowed values of enumerated tags.
#include "lbx_tags.h"

namespace {

struct label_row {
  uint32_t label;
  uint32_t tag;
};

constexpr label_row kLabels[] = {
    {51, TAG_ALGORITHM},  {52, TAG_KEY_SIZE},  {53, TAG_PURPOSE},   {54, TAG_DIGEST},
    {55, TAG_PADDING},    {56, TAG_BLOCK_MODE}, {57, TAG_EC_CURVE},  {58, TAG_NONCE},
    {59, TAG_RSA_PUBLIC_EXPONENT}, {60, TAG_MIN_MAC_LENGTH}, {61, TAG_APPLICATION_DATA},
    {0, TAG_APPLICATION_ID}, {62, TAG_CALLER_NONCE},
};

constexpr uint32_t kAlgorithms[] = {1, 3, 32, 128};
constexpr uint32_t kPurposes[] = {2, 3, 0, 1};
constexpr uint32_t kDigests[] = {0, 1, 2, 3, 4, 5, 6};
constexpr uint32_t kPaddings[] = {1, 2, 3, 4, 5, 64};
constexpr uint32_t kModes[] = {1, 2, 3, 32};
constexpr uint32_t kCurves[] = {0, 1, 2, 3};

template <unsigned N>
bool in_list(const uint32_t (&list)[N], int64_t v) {
  for (uint32_t x : list)
    if (static_cast<int64_t>(x) == v) return true;
  return false;
}

}  // namespace

uint32_t lbx_label_to_tag(uint64_t label) {
  for (const label_row &r : kLabels)
    if (r.label == label) return r.tag;
  return 0;
}

bool lbx_tag_value_allowed(uint32_t tag, int64_t value) {
  switch (tag) {
  case TAG_ALGORITHM: return in_list(kAlgorithms, value);
  case TAG_PURPOSE: return in_list(kPurposes, value);
  case TAG_DIGEST: return in_list(kDigests, value);
  case TAG_PADDING: return in_list(kPaddings, value);
  case TAG_BLOCK_MODE: return in_list(kModes, value);
  case TAG_EC_CURVE: return in_list(kCurves, value);
  default: return false;
  }
}
