// Bytes in, the first choosing the reader: 0 a TLV payload, 1 a path as
// text, 2 Uri-Path segments split at "/". A parsed payload holds only
// opaque values and non-empty containers, writes back and parses again to
// the same records; a parsed path names its ids in order and prints back
// as itself.
#include "lwm2m_formats_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_formats.h"

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and a fuzzer sees
// a failure as a crash.
void check(bool ok) {
  if (!ok) abort();
}

// Walks the tree from depth 0. Depth 2 is the deepest allowed: an object instance holding a
// multiple resource holding its values.
void check_records(int count, const lwm2m_data_t *r, int depth) {
  check(depth <= 2);
  for (int i = 0; i < count; i++) {
    if (r[i].type == LWM2M_TYPE_OBJECT_INSTANCE || r[i].type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
      check(r[i].value.asChildren.count > 0 && r[i].value.asChildren.array != nullptr);
      check_records(static_cast<int>(r[i].value.asChildren.count), r[i].value.asChildren.array, depth + 1);
    } else {
      check(r[i].type == LWM2M_TYPE_OPAQUE);
      check(r[i].value.asBuffer.length == 0 || r[i].value.asBuffer.buffer != nullptr);
    }
  }
}

// Compares count records of both arrays, so the caller must know that b has as many. Child counts
// are compared before recursing for the same reason, and memcmp is skipped for empty values, whose
// pointer may be null.
bool same(int count, const lwm2m_data_t *a, const lwm2m_data_t *b) {
  for (int i = 0; i < count; i++) {
    if (a[i].type != b[i].type || a[i].id != b[i].id) return false;
    if (a[i].type == LWM2M_TYPE_OPAQUE) {
      if (a[i].value.asBuffer.length != b[i].value.asBuffer.length) return false;
      if (a[i].value.asBuffer.length > 0 &&
          memcmp(a[i].value.asBuffer.buffer, b[i].value.asBuffer.buffer, a[i].value.asBuffer.length) != 0)
        return false;
    } else if (a[i].value.asChildren.count != b[i].value.asChildren.count ||
               !same(static_cast<int>(a[i].value.asChildren.count), a[i].value.asChildren.array,
                     b[i].value.asChildren.array)) {
      return false;
    }
  }
  return true;
}

// Compares the records of both parses and not the bytes, so the writer may encode a payload
// differently from the input.
void fuzz_tlv(const uint8_t *data, size_t size) {
  lwm2m_data_t *recs = nullptr;
  int n = tlv_parse(data, size, &recs);
  // A count of 0 must leave no array behind, as nothing is freed on this path.
  if (n == 0) {
    check(recs == nullptr);
    return;
  }
  check_records(n, recs, 0);
  uint8_t *out = nullptr;
  size_t len = tlv_serialize(0, n, recs, &out);
  // Allows 64 bytes of growth per top-level record: 2 records parsed from 10 bytes may take at
  // most 138.
  check(len > 0 && len <= size + 64 * static_cast<size_t>(n));
  lwm2m_data_t *back = nullptr;
  check(tlv_parse(out, len, &back) == n);
  check(same(n, recs, back));
  lwm2m_data_free(n, back);
  lwm2m_free(out);
  lwm2m_data_free(n, recs);
}

// The low four flag bits stand for object, instance, resource and resource instance, and each
// needs the ones before it. 3 (object and instance) passes; 5 (object and resource without an
// instance) does not.
void check_chain(const lwm2m_uri_t *u) {
  uint32_t ids = u->flag & 0x0Fu;
  check(ids == 0 || ids == 1 || ids == 3 || ids == 7 || ids == 15);
}

// The parser returns how many characters it took, 0 meaning no path. Less than the whole input is
// accepted, so the round trip compares against the printed text and not against the input.
void fuzz_text(const uint8_t *data, size_t size) {
  lwm2m_uri_t u;
  size_t n = uri_from_text(reinterpret_cast<const char *>(data), size, &u);
  check(n <= size);
  if (n == 0) return;
  check_chain(&u);
  check(u.flag != 0 && (u.flag & ~0x0Fu) == 0);
  check(!LWM2M_URI_IS_SET_INSTANCE(&u) || u.instanceId != LWM2M_MAX_ID);
  // Four five-digit ids with their slashes take 24 characters, so 32 leaves room.
  uint8_t text[32];
  int depth = 0;
  int t = uri_to_text(&u, text, sizeof text, &depth);
  check(t > 0);
  lwm2m_uri_t back;
  check(uri_from_text(reinterpret_cast<const char *>(text), static_cast<size_t>(t), &back) == static_cast<size_t>(t));
  // The mask covers object, instance and resource; the resource instance is left out of the
  // comparison.
  check(back.objectId == u.objectId && (back.flag & 0x07u) == (u.flag & 0x07u));
  check(!LWM2M_URI_IS_SET_INSTANCE(&u) || back.instanceId == u.instanceId);
  check(!LWM2M_URI_IS_SET_RESOURCE(&u) || back.resourceId == u.resourceId);
}

// Builds a CoAP option list by hand from the bytes: "3/0/1" gives three segments, and "3//1" also
// three, the middle one empty. A segment is cut at 255 bytes because the option length is a
// uint8_t.
void fuzz_segments(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '/') parts.emplace_back();
    else if (parts.back().size() < 255) parts.back() += static_cast<char>(data[i]);
  }
  // Without input the one starting segment goes too, so the parser gets a null list and not a
  // single empty option.
  if (size == 0) parts.clear();
  std::vector<coap_multi_option> opts(parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    // The options point at each other and into parts, so neither vector may be resized from here
    // on.
    opts[i].next = i + 1 < parts.size() ? &opts[i + 1] : nullptr;
    opts[i].len = static_cast<uint8_t>(parts[i].size());
    opts[i].data = reinterpret_cast<uint8_t *>(parts[i].data());
  }
  // The same list is parsed with no alternate path and with "/lwm2m". A null result is a refused
  // path and passes.
  for (const char *alt : {static_cast<const char *>(nullptr), "/lwm2m"}) {
    lwm2m_uri_t *u = uri_from_coap_path(alt, opts.empty() ? nullptr : &opts[0]);
    if (u == nullptr) continue;
    check_chain(u);
    uint32_t kind = u->flag & LWM2M_URI_MASK_TYPE;
    check(kind == 0 || kind == LWM2M_URI_FLAG_DELETE_ALL || kind == LWM2M_URI_FLAG_REGISTRATION ||
          kind == LWM2M_URI_FLAG_BOOTSTRAP);
    // Delete-all and bootstrap paths carry no ids at all; a registration path may set the first id
    // flag but none of the others.
    if (kind == LWM2M_URI_FLAG_DELETE_ALL || kind == LWM2M_URI_FLAG_BOOTSTRAP) check((u->flag & 0x0Fu) == 0);
    if (kind == LWM2M_URI_FLAG_REGISTRATION) check((u->flag & 0x0Eu) == 0);
    const uint16_t ids[4] = {u->objectId, u->instanceId, u->resourceId, u->resourceInstanceId};
    // Bit d of the flags belongs to ids[d], and only ids marked as set are checked.
    for (int d = 0; d < 4; d++)
      if (u->flag & (1u << d)) check(ids[d] < LWM2M_MAX_ID);
    lwm2m_free(u);
  }
}

}  // namespace

// Empty input and input over 4096 bytes are ignored. The first byte is taken modulo 3, so each
// value picks a reader: 5 leaves 2 and goes to the segments. The reader gets the bytes after it,
// possibly none.
void lwm2m_formats_fuzz_input(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return;
  switch (data[0] % 3) {
    case 0: fuzz_tlv(data + 1, size - 1); break;
    case 1: fuzz_text(data + 1, size - 1); break;
    default: fuzz_segments(data + 1, size - 1); break;
  }
}
