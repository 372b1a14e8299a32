// The client's small toolkit: heap and clock wrappers, the lists ordered by
// a 16-bit id, resource instance lists, number and text conversions,
// big-endian values, base64, binding letters and the persistent value
// records objects keep in files.
#include <float.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "lwm2m_core.h"
#include "lwm2m_formats.h"
#include "time_genoff.h"

// Puts plain C functions over the platform's heap, clock, log and file calls and converts values
// between memory, text and wire form. Typed resource instance lists are cast to lwm2m_list_t and
// run through the generic find, add and remove functions, which depend on ascending ids. Decimal
// output for integers, floats and paths goes through utils_intToText, which adds no terminator,
// while utils_copyValue supplies the byte reversal for floats and object links. Results handed
// back through an out pointer to a buffer come from lwm2m_malloc and belong to the caller. Failure
// is reported through the return value, so check that before using an output.
#define UTILS_FILE "utils.c"
#define UTILS_NULL() lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "%s: Passed  Argument is NULL", __func__)

// Resource instance lists share one node lookup and one removal.

template <typename T>
static T *resinst_node(T **list, uint16_t id) {
  // The casts require T to start with the same link and id layout as lwm2m_list_t.
  T *n = reinterpret_cast<T *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(*list), id));
  if (n != nullptr) return n;
  n = static_cast<T *>(lwm2m_calloc(1, sizeof(T)));
  if (n == nullptr) return nullptr;
  // The id has to be set before the node is added, because lwm2m_list_add picks the position from
  // it.
  n->id = id;
  *list = reinterpret_cast<T *>(lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(*list), reinterpret_cast<lwm2m_list_t *>(n)));
  return n;
}

// Returns 1 only when a node was unlinked and freed; a missing id gives 0. The list pointer is
// rewritten because the first node may be the one that goes.
template <typename T>
static int resinst_remove_node(T **list, uint16_t id) {
  if (list == nullptr || *list == nullptr) return 0;
  lwm2m_list_t *removed = nullptr;
  *list = reinterpret_cast<T *>(lwm2m_list_remove_id(reinterpret_cast<lwm2m_list_t *>(*list), id, &removed));
  if (removed == nullptr) return 0;
  lwm2m_free(removed);
  return 1;
}

extern "C" {

// Null and empty text both give nullptr without allocating, so a null result does not by itself
// mean the heap is exhausted. The caller frees the copy.
char *lwm2m_strdup(const char *text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  size_t n = strlen(text);
  char *copy = static_cast<char *>(lwm2m_malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// A null on either side gives -1, even when both are null, so -1 does not prove an ordering.
int lwm2m_strncmp(const char *a, const char *b, size_t n) {
  if (a == nullptr || b == nullptr) return -1;
  return strncmp(a, b, n);
}

uint32_t lwm2m_gettime(void) {
  if (lwm2m_services.gettime != nullptr) return lwm2m_services.gettime();
  return time_get_secs();
}

// Without a millisecond hook the seconds hook is preferred to the native clock, which keeps both
// functions on one time source. The value is widened before the multiplication: 5,000,000 s
// becomes 5,000,000,000 ms, too large for 32 bits.
uint64_t lwm2m_gettime_ms(void) {
  if (lwm2m_services.gettime_ms != nullptr) return lwm2m_services.gettime_ms();
  if (lwm2m_services.gettime != nullptr) return static_cast<uint64_t>(lwm2m_services.gettime()) * 1000u;
  return time_get_ms_native();
}

int lwm2m_isspace(int c) { return c == ' ' || (c >= 9 && c <= 13); }
int lwm2m_isprint(int c) { return c >= 32 && c <= 126; }

// The finished text travels as the argument of a fixed "%s", so a percent sign in it is not
// interpreted a second time. The line number is cut to 16 bits.
static void lwm2m_emit(const char *file, int line, uint32_t level, const char *text) {
  const f3_msg_const_full rec = {{static_cast<uint16_t>(line), 65u, level, {"%s"}}, file};
  f3_msg_sprintf_n(&rec, 1, text);
}

void lwm2m_printf(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  lwm2m_emit("lwm2m", 0, LWM2M_LOG_INFO, text);
}

void lwm2m_log(const char *file, int line, uint32_t level, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  // Output beyond 511 characters is cut; vsnprintf still terminates the buffer.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  lwm2m_emit(file, line, level, text);
}

// ---- ordered lists ----

lwm2m_list_t *lwm2m_list_add(lwm2m_list_t *head, lwm2m_list_t *node) {
  if (node == nullptr) return head;
  // The comparison is strict, so a node whose id equals the head's goes behind it. Together with
  // the loop below, equal ids stay in the order they were added.
  if (head == nullptr || head->id > node->id) {
    node->next = head;
    return node;
  }
  lwm2m_list_t *p = head;
  while (p->next != nullptr && p->next->id <= node->id) p = p->next;
  node->next = p->next;
  p->next = node;
  return head;
}

// The walk ends at the first larger id, so a list that is not ascending can hide a node that is
// present.
lwm2m_list_t *lwm2m_list_find(lwm2m_list_t *head, uint16_t id) {
  for (; head != nullptr && head->id <= id; head = head->next)
    if (head->id == id) return head;
  return nullptr;
}

lwm2m_list_t *lwm2m_list_remove_id(lwm2m_list_t *head, uint16_t id, lwm2m_list_t **removed) {
  if (removed != nullptr) *removed = nullptr;
  // Holding the address of the link rather than a node lets the first node be removed in the same
  // way as a later one.
  lwm2m_list_t **pp = &head;
  while (*pp != nullptr && (*pp)->id < id) pp = &(*pp)->next;
  if (*pp != nullptr && (*pp)->id == id) {
    lwm2m_list_t *n = *pp;
    *pp = n->next;
    // The node leaves with no link into the list. It is not freed here; ownership passes out
    // through removed, and of several equal ids just the first is taken.
    n->next = nullptr;
    if (removed != nullptr) *removed = n;
  }
  return head;
}

// Finds the lowest free id by counting along the ascending list: ids 0, 1, 3 give 2, and an empty
// list gives 0. It expects ids to be unique.
uint16_t lwm2m_list_newId(lwm2m_list_t *head) {
  uint16_t id = 0;
  for (; head != nullptr && head->id == id; head = head->next) {
    // Stops the 16-bit counter from wrapping back to 0.
    if (id == LWM2M_MAX_ID) break;
    id++;
  }
  return id;
}

void lwm2m_list_free(lwm2m_list_t *head) {
  while (head != nullptr) {
    // The link must be read before the node is freed. Memory that a node points to is not released
    // here.
    lwm2m_list_t *n = head->next;
    lwm2m_free(head);
    head = n;
  }
}

uint16_t lwm2m_list_count(lwm2m_list_t *head) {
  uint16_t n = 0;
  for (; head != nullptr; head = head->next) n++;
  return n;
}

// Overwrites the value of an existing id or creates the node in its sorted place, so the caller's
// list pointer may change. A return of 0 leaves the list as it was.
int resinst_set_u16(resinst_u16_t **list, uint16_t id, uint16_t value) {
  if (list == nullptr) return 0;
  resinst_u16_t *n = resinst_node(list, id);
  if (n == nullptr) return 0;
  n->value = value;
  return 1;
}

int resinst_set_u32(resinst_u32_t **list, uint16_t id, uint32_t value) {
  if (list == nullptr) return 0;
  resinst_u32_t *n = resinst_node(list, id);
  if (n == nullptr) return 0;
  n->value = value;
  return 1;
}

int resinst_set_string(resinst_string_t **list, uint16_t id, const char *value) {
  if (list == nullptr || value == nullptr) return 0;
  resinst_string_t *n = resinst_node(list, id);
  if (n == nullptr) return 0;
  // Text too long for the field is cut. strncpy also fills the rest of the field with zeros, so
  // nothing of a longer earlier value remains.
  strncpy(n->value, value, sizeof n->value - 1);
  n->value[sizeof n->value - 1] = '\0';
  return 1;
}

int resinst_add_string(resinst_string_t **list, const char *value) {
  if (list == nullptr || value == nullptr) return 0;
  // Stored text may have been cut to the field size less one, so the comparison covers just that
  // length. A long value then matches its own shortened copy and is not added again.
  for (resinst_string_t *n = *list; n != nullptr; n = n->next)
    if (strncmp(n->value, value, sizeof n->value - 1) == 0) return 1;
  return resinst_set_string(list, lwm2m_list_newId(reinterpret_cast<lwm2m_list_t *>(*list)), value);
}

int resinst_remove_u16(resinst_u16_t **list, uint16_t id) { return resinst_remove_node(list, id); }
int resinst_remove_u32(resinst_u32_t **list, uint16_t id) { return resinst_remove_node(list, id); }
int resinst_remove(resinst_string_t **list, uint16_t id) { return resinst_remove_node(list, id); }

int resinst_remove_string(resinst_string_t **list, const char *value) {
  if (list == nullptr || value == nullptr) return 0;
  // Returning straight after the removal matters, since the loop would otherwise step on through a
  // freed node.
  for (resinst_string_t *n = *list; n != nullptr; n = n->next)
    if (strncmp(n->value, value, sizeof n->value - 1) == 0) return resinst_remove_node(list, n->id);
  return 0;
}

// ---- numbers and text ----

int utils_textToInt(const uint8_t *text, size_t length, int64_t *out) {
  if (text == nullptr || out == nullptr) {
    UTILS_NULL();
    return 0;
  }
  if (length == 0) return 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  // A lone minus sign is not a number. A plus sign or a space is refused by the digit test below.
  if (i == length) return 0;
  uint64_t v = 0;
  for (; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // The limit is tested before multiplying, so v cannot overflow. With v at 922337203685477580,
    // digit 7 passes and gives INT64_MAX, while digit 8 lowers the bound to 922337203685477579 and
    // is refused.
    uint64_t d = text[i] - '0';
    // 2^63 and above is refused for both signs, the most negative value too.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return 0;
    v = v * 10 + d;
  }
  *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return 1;
}

// Accepts digits with an optional leading minus and one decimal point, but no exponent. ".5" is
// read as 0.5 and "5." is refused; the output is written only on success.
int utils_textToFloat(const uint8_t *text, size_t length, double *out) {
  if (text == nullptr || out == nullptr) {
    UTILS_NULL();
    return 0;
  }
  if (length == 0) return 0;
  size_t i = 0;
  double sign = 1.0;
  if (text[0] == '-') {
    sign = -1.0;
    i = 1;
  }
  double value = 0;
  for (; i < length && text[i] != '.'; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // Checked before the next digit is added, so value times ten stays within the range of a
    // double.
    if (!(value < 1.7976931348623158e307)) return 0;
    value = value * 10 + (text[i] - '0');
  }
  if (i < length) {  // a '.'
    i++;
    if (i == length) return 0;
    // Each further digit counts a tenth of the one before: "2.75" is built as 2 + 7 * 0.1 + 5 *
    // 0.01.
    double scale = 0.1;
    for (; i < length; i++) {
      if (text[i] < '0' || text[i] > '9') return 0;
      if (!(value <= DBL_MAX)) return 0;  // the bound of the range itself
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  *out = value * sign;
  return 1;
}

size_t utils_intToText(int64_t value, uint8_t *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  char tmp[24];
  // Negating in unsigned arithmetic is defined for the most negative value too, whose magnitude
  // 2^63 does not fit int64_t.
  uint64_t mag = value < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t n = 0;
  // The body runs at least once so that 0 gives one digit. Digits arrive lowest first and are
  // reversed when copied out.
  do {
    tmp[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  size_t len = n + (value < 0 ? 1 : 0);
  // Tested before anything is written, so a buffer that is too small stays untouched.
  if (len > size) return 0;
  size_t o = 0;
  if (value < 0) buffer[o++] = '-';
  while (n > 0) buffer[o++] = static_cast<uint8_t>(tmp[--n]);
  return len;
}

size_t utils_floatToText(double value, uint8_t *buffer, size_t size) {
  if (buffer == nullptr) return 0;
  // Converting a double outside the int64_t range is undefined, so such values and NaN are refused
  // before the cast.
  if (value <= -9223372036854775808.0 || value >= 9223372036854775808.0 || value != value) return 0;
  int64_t intPart = static_cast<int64_t>(value);
  double rest = value - static_cast<double>(intPart);
  // The added 1 protects zeros right after the point. For 2.25 the fraction runs 1.25, 12.5, 125;
  // the text "125" is placed after "2" and its leading 1 is replaced by the point, giving "2.25".
  double fraction = value >= 0 ? 1 + rest : 1 - rest;
  const double epsilon = 1.1920928955078125e-7;
  bool hasFraction = fraction > 1 + epsilon;
  size_t len;
  // The integer part of such a value is 0 and has lost the sign, so "-0" is written by hand.
  if (value > -1 && value < 0) {
    if (size < 4) return 0;
    buffer[0] = '-';
    buffer[1] = '0';
    len = 2;
  } else {
    len = utils_intToText(intPart, buffer, size);
    if (len == 0) return 0;
  }
  if (hasFraction) {
    if (size - len < 2) return 0;
    // The tolerance grows tenfold with the fraction, so digits that are just rounding noise are
    // not printed. It exceeds 1 after seven steps, which limits the output to seven decimals.
    double noise = epsilon;
    while (fraction - static_cast<double>(static_cast<int64_t>(fraction)) > noise) {
      fraction *= 10;
      noise *= 10;
      if (fraction >= 9223372036854775807.0) break;
    }
    size_t flen = utils_intToText(static_cast<int64_t>(fraction), buffer + len, size - len);
    if (flen < 2) return 0;
    buffer[len] = '.';  // the leading 1 that made the fraction above one
    len += flen;
  }
  return len;
}

// A length of 0 means the conversion before it failed, and *out is then left alone. The allocated
// copy is exactly n bytes with no terminator.
static size_t utils_plainText(const uint8_t *work, size_t n, uint8_t **out) {
  if (n == 0) return 0;
  *out = static_cast<uint8_t *>(lwm2m_malloc(n));
  if (*out == nullptr) return 0;
  memcpy(*out, work, n);
  return n;
}

size_t utils_int64ToPlainText(int64_t value, uint8_t **out) {
  if (out == nullptr) return 0;
  uint8_t work[32];
  // The inner call is an argument, so work is filled before utils_plainText reads it.
  return utils_plainText(work, utils_intToText(value, work, sizeof work), out);
}

size_t utils_float64ToPlainText(double value, uint8_t **out) {
  if (out == nullptr) return 0;
  uint8_t work[64];
  return utils_plainText(work, utils_floatToText(value, work, sizeof work), out);
}

size_t utils_boolToPlainText(uint8_t value, uint8_t **out) {
  if (out == nullptr) return 0;
  uint8_t work[32] = {static_cast<uint8_t>(value ? '1' : '0')};
  return utils_plainText(work, 1, out);
}

int utils_intCopy(char *buffer, size_t size, int32_t value) {
  if (buffer == nullptr) return -1;
  uint8_t work[16];
  size_t n = utils_intToText(value, work, sizeof work);
  // The extra byte is for the terminator: "-12" needs a size of 4.
  if (n == 0 || n + 1 > size) return -1;
  memcpy(buffer, work, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int utils_stringCopy(char *buffer, size_t size, const char *text) {
  if (buffer == nullptr || text == nullptr) return -1;
  size_t i = 0;
  for (; i < size && text[i] != '\0'; i++) buffer[i] = text[i];
  // The size ran out before the terminator could be placed: "abc" fails with size 3 and returns 3
  // with size 4. After -1 the buffer must not be used as a string.
  if (i == size) return -1;
  buffer[i] = '\0';
  return static_cast<int>(i);
}

void utils_uintToText(char *buffer, uint32_t value) {
  if (buffer == nullptr) return;
  // Ten digits are the most a 32-bit value needs, so the caller must provide 11 bytes including
  // the terminator; no size is passed to check this.
  uint8_t work[11];
  size_t n = utils_intToText(value, work, sizeof work);
  memcpy(buffer, work, n);
  buffer[n] = '\0';
}

// ---- big-endian values ----

void utils_copyValue(void *dst, const void *src, size_t length) {
  // Reversal turns a little-endian host value into big-endian bytes and back. The two ranges must
  // not overlap, since bytes would be overwritten before they are read.
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < length; i++) d[i] = s[length - 1 - i];
}

int utils_opaqueToInt(const uint8_t *buffer, size_t length, int64_t *out) {
  if (buffer == nullptr || out == nullptr) {
    UTILS_NULL();
    return 0;
  }
  if (length != 1 && length != 2 && length != 4 && length != 8) return 0;
  // Starting from all ones when the top bit is set extends the sign: the bytes FF 38 become -200.
  // For eight bytes the starting value is shifted out entirely.
  uint64_t v = (buffer[0] & 0x80) ? ~static_cast<uint64_t>(0) : 0;
  for (size_t i = 0; i < length; i++) v = (v << 8) | buffer[i];
  *out = static_cast<int64_t>(v);
  return static_cast<int>(length);
}

int utils_opaqueToFloat(const uint8_t *buffer, size_t length, double *out) {
  if (buffer == nullptr || out == nullptr) return 0;
  if (length == 4) {
    // Four bytes need a float of their own, which is then widened; copying them into the double
    // directly would give a different number.
    float f;
    utils_copyValue(&f, buffer, 4);
    *out = f;
    return 4;
  }
  if (length == 8) {
    utils_copyValue(out, buffer, 8);
    return 8;
  }
  return 0;
}

// Picks the shortest of 1, 2, 4 or 8 bytes that keeps the sign. 200 takes two bytes, 00 C8,
// because a single C8 would be read back by utils_opaqueToInt as -56.
int utils_encodeInt(int64_t value, uint8_t out[8]) {
  int length;
  if (value >= INT8_MIN && value <= INT8_MAX) {
    length = 1;
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    length = 2;
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    length = 4;
  } else {
    length = 8;
  }
  for (int i = 0; i < length; i++) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * (length - 1 - i)));
  return length;
}

int utils_encodeObjLink(uint32_t value, uint8_t out[4]) {
  utils_copyValue(out, &value, 4);
  return 4;
}

int utils_encodeFloat(double value, uint8_t out[8]) {
  // Single precision only when it holds the value exactly: 0.1 written in
  // four bytes would reach the server as 0.100000001490116.
  if (value >= -3.4028234663852886e38 && value <= 3.4028234663852886e38 &&
      static_cast<double>(static_cast<float>(value)) == value) {
    float f = static_cast<float>(value);
    utils_copyValue(out, &f, 4);
    return 4;
  }
  // NaN fails the equality test and infinities fail the range test, so both take the eight-byte
  // form.
  utils_copyValue(out, &value, 8);
  return 8;
}

// ---- base64 ----

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every started group of three bytes takes four characters, so 4 bytes need 8. No terminator is
// counted.
size_t utils_base64GetSize(size_t length) { return (length + 2) / 3 * 4; }

size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t size) {
  if (data == nullptr || buffer == nullptr) return 0;
  size_t need = utils_base64GetSize(length);
  if (size < need) return 0;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit indexes. Missing bytes count as
    // zero and their characters become '=': the single byte 4D gives "TQ==".
    uint32_t b = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) b |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) b |= data[i + 2];
    buffer[o++] = kBase64[(b >> 18) & 63];
    buffer[o++] = kBase64[(b >> 12) & 63];
    buffer[o++] = i + 1 < length ? kBase64[(b >> 6) & 63] : '=';
    buffer[o++] = i + 2 < length ? kBase64[b & 63] : '=';
  }
  return o;
}

size_t utils_opaqueToBase64(const uint8_t *data, size_t length, uint8_t **out) {
  if (data == nullptr || out == nullptr || length == 0) return 0;
  size_t need = utils_base64GetSize(length);
  *out = static_cast<uint8_t *>(lwm2m_malloc(need));
  if (*out == nullptr) return 0;
  size_t n = utils_base64Encode(data, length, *out, need);
  if (n == 0) {
    lwm2m_free(*out);
    *out = nullptr;
  }
  return n;
}

static uint8_t base64_value(uint8_t c) {
  // strchr would find the terminator when asked for 0 and yield index 64, hence the separate test.
  const char *p = c != 0 ? strchr(kBase64, c) : nullptr;
  return p != nullptr ? static_cast<uint8_t>(p - kBase64) : 0;
}

size_t utils_base64ToOpaque(const uint8_t *text, size_t length, uint8_t **out) {
  // Only whole groups of four characters are accepted, padding included. The allocation ignores
  // padding and so may be a little larger than the returned length.
  if (text == nullptr || out == nullptr || length == 0 || length % 4 != 0) return 0;
  *out = static_cast<uint8_t *>(lwm2m_malloc(length / 4 * 3));
  if (*out == nullptr) return 0;
  size_t n = length;
  while (n > 0 && text[n - 1] == '=') n--;
  size_t o = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t b = base64_value(text[i]) << 18 | base64_value(text[i + 1]) << 12 | base64_value(text[i + 2]) << 6 |
                 base64_value(text[i + 3]);
    (*out)[o++] = static_cast<uint8_t>(b >> 16);
    (*out)[o++] = static_cast<uint8_t>(b >> 8);
    (*out)[o++] = static_cast<uint8_t>(b);
  }
  size_t left = n - i;
  // One remaining character carries six bits, too few for a byte, so the input is refused. Two
  // give one byte and three give two: "TWE=" ends with three and decodes to "Ma".
  if (left == 1) {
    lwm2m_free(*out);
    *out = nullptr;
    return 0;
  }
  if (left >= 2) {
    uint32_t b = base64_value(text[i]) << 18 | base64_value(text[i + 1]) << 12 |
                 (left == 3 ? base64_value(text[i + 2]) << 6 : 0);
    (*out)[o++] = static_cast<uint8_t>(b >> 16);
    if (left == 3) (*out)[o++] = static_cast<uint8_t>(b >> 8);
  }
  return o;
}

// ---- other ----

uint8_t utils_stringToBinding(const uint8_t *letters, size_t length) {
  if (letters == nullptr || length == 0) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "Invalid arguments - binding_buf[0x%x], len[0x%x]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(letters)), static_cast<unsigned>(length));
    return 0;
  }
  // Letters may come in any order and may repeat, as each just sets its bit. One unknown letter
  // voids the whole string.
  uint8_t bits = 0;
  for (size_t i = 0; i < length; i++) {
    switch (letters[i]) {
      case 'U': bits |= LWM2M_BINDING_U; break;
      case 'S': bits |= LWM2M_BINDING_S; break;
      case 'Q': bits |= LWM2M_BINDING_Q; break;
      case 'N': bits |= LWM2M_BINDING_N; break;
      case 'T': bits |= LWM2M_BINDING_T; break;
      default: return 0;
    }
  }
  return bits;
}

uint16_t utils_convertMediaType(uint16_t format) {
  lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_INFO, "Content type %d", format);
  switch (format) {
    case LWM2M_CONTENT_TEXT:
    case LWM2M_CONTENT_LINK:
    case LWM2M_CONTENT_OPAQUE:
    case LWM2M_CONTENT_TLV: return format;
    default: return LWM2M_CONTENT_UNSUPPORTED;
  }
}

uint8_t utils_depthToDatatype(int level) {
  if (level == 0) return LWM2M_TYPE_OBJECT;
  if (level == 1) return LWM2M_TYPE_OBJECT_INSTANCE;
  return LWM2M_TYPE_UNDEFINED;
}

// Sessions are compared by address, and two null sessions do not count as the same.
int utils_isSameSession(const void *a, const void *b) { return a != nullptr && b != nullptr && a == b; }

// Accepts one segment only, because a second '/' fails the character test. A bare "/" is valid,
// and lwm2m_decode_uri treats it as no prefix.
int utils_isAltPathValid(const char *path) {
  if (path == nullptr || path[0] != '/') return 0;
  for (const char *p = path + 1; *p != '\0'; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '%';
    if (!ok) return 0;
  }
  return 1;
}

int write_stringTlv_to_file(int fd, uint32_t tag, uint8_t length, const uint8_t *value) {
  if (fd < 0 || (length > 0 && value == nullptr)) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "null args passed\n");
    return 0;
  }
  // A record is the tag in four bytes, lowest first, then one length byte and the value.
  // read_stringTlv_from_file relies on this layout. A failed write can leave part of a record in
  // the file.
  uint8_t head[5] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag >> 16),
                     static_cast<uint8_t>(tag >> 24), length};
  if (efs_write(fd, head, 4) != 4) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to store persistent value of tag[%d]\n", static_cast<int>(tag));
    return 0;
  }
  if (efs_write(fd, head + 4, 1) != 1 || (length > 0 && efs_write(fd, value, length) != length)) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to store persistent value of tag[%d]length[%d]\n",
              static_cast<int>(tag), length);
    return 0;
  }
  return 1;
}

// Returns 1 for a record, 0 at the end of the file and -1 on an error. On success the caller owns
// *value, which is allocated even when the length is 0.
int read_stringTlv_from_file(int fd, uint32_t *tag, uint8_t *length, uint8_t **value) {
  if (fd < 0 || tag == nullptr || length == nullptr || value == nullptr) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "null args passed\n");
    return -1;
  }
  uint8_t t[4];
  int32_t n = efs_read(fd, t, 4);
  // No bytes where a tag would start is the normal end; one to three bytes mean a record that was
  // cut short.
  if (n == 0) return 0;
  if (n != 4) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to read persistent value of res/resource_id\n");
    return -1;
  }
  *tag = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
  if (efs_read(fd, length, 1) != 1) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to read persistent value of device res/length\n");
    return -1;
  }
  *value = static_cast<uint8_t *>(lwm2m_malloc(*length + 1u));
  if (*value == nullptr) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "read_stringTlv_from_file/memory allocate failure\n");
    return -1;
  }
  // On a short read the buffer is released and *value cleared, but *tag and *length have already
  // been overwritten.
  if (*length > 0 && efs_read(fd, *value, *length) != *length) {
    lwm2m_log(UTILS_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to read persistent value of device res/value\n");
    lwm2m_free(*value);
    *value = nullptr;
    return -1;
  }
  (*value)[*length] = '\0';
  return 1;
}

// ---- paths ----

static int uri_segment_number(const coap_multi_option *seg, uint16_t *out) {
  // Five digits are enough for the largest 16-bit number.
  if (seg->len == 0 || seg->len > 5) return 0;
  int32_t v = uri_segment_to_id(seg->data, seg->len);
  // 65535 is the "no id" marker: a request cannot name it.
  if (v < 0 || v >= static_cast<int32_t>(LWM2M_MAX_ID)) return 0;
  *out = static_cast<uint16_t>(v);
  return 1;
}

uint8_t lwm2m_decode_uri(const char *altPath, const coap_multi_option *segments, lwm2m_uri_t *uri) {
  if (uri == nullptr) return COAP_400_BAD_REQUEST;
  // Ids start at 0, which is also a valid id, so only the flag bits tell which ones were given.
  // After an error some may already be set, so use the result only with COAP_NO_ERROR.
  memset(uri, 0, sizeof *uri);
  const coap_multi_option *seg = segments;
  // "bs" and "rd" are recognised before the prefix is checked, so they are matched without
  // altPath. "bs" must stand alone, whereas segments after "rd" are left unread.
  if (seg != nullptr && seg->len == 2 && seg->data != nullptr && memcmp(seg->data, "bs", 2) == 0) {
    if (seg->next != nullptr) return COAP_400_BAD_REQUEST;
    uri->flag = LWM2M_URI_FLAG_BOOTSTRAP;
    return COAP_NO_ERROR;
  }
  if (seg != nullptr && seg->len == 2 && seg->data != nullptr && memcmp(seg->data, "rd", 2) == 0) {
    uri->flag = LWM2M_URI_FLAG_REGISTRATION;
    return COAP_NO_ERROR;
  }
  // Segments hold no slash, so the comparison skips the leading one. Reading altPath[1] requires a
  // path of at least one character.
  if (altPath != nullptr && altPath[1] != '\0') {
    size_t n = strlen(altPath + 1);
    if (seg == nullptr || seg->data == nullptr || seg->len != n || memcmp(seg->data, altPath + 1, n) != 0)
      return COAP_404_NOT_FOUND;
    seg = seg->next;
  }
  // A path of one empty segment ("/") is the root as well.
  if (seg == nullptr || (seg->len == 0 && seg->next == nullptr)) {
    uri->flag = LWM2M_URI_FLAG_DELETE_ALL;
    return COAP_NO_ERROR;
  }
  static const uint32_t kBits[4] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID,
                                    LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  uint16_t *ids[4] = {&uri->objectId, &uri->instanceId, &uri->resourceId, &uri->resourceInstanceId};
  int depth = 0;
  for (; seg != nullptr; seg = seg->next, depth++) {
    // A trailing empty segment ("/3/0/") names the same path.
    if (seg->len == 0 && seg->next == nullptr && depth > 0) break;
    // A fifth segment with content is an error; the trailing empty one has already ended the loop
    // above.
    if (depth == 4 || seg->data == nullptr) return COAP_400_BAD_REQUEST;
    if (!uri_segment_number(seg, ids[depth])) return COAP_400_BAD_REQUEST;
    uri->flag |= kBits[depth];
  }
  return COAP_NO_ERROR;
}

int lwm2m_uri_toString(const lwm2m_uri_t *uri, char *buffer, size_t size, int *depth) {
  if (uri == nullptr || buffer == nullptr || size == 0) return -1;
  int d = 0;
  size_t o = 0;
  const uint16_t ids[4] = {uri->objectId, uri->instanceId, uri->resourceId, uri->resourceInstanceId};
  const uint32_t bits[4] = {LWM2M_URI_FLAG_OBJECT_ID, LWM2M_URI_FLAG_INSTANCE_ID, LWM2M_URI_FLAG_RESOURCE_ID,
                            LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID};
  buffer[o++] = '/';
  // Output ends at the first level whose flag is missing, even if a deeper one is set. Object 3
  // with instance 0 gives "/3/0", returns 4 and sets depth to 2; with no flags the result is "/".
  for (; d < 4 && (uri->flag & bits[d]) != 0; d++) {
    if (d > 0) {
      if (o >= size) return -1;
      buffer[o++] = '/';
    }
    size_t n = utils_intToText(ids[d], reinterpret_cast<uint8_t *>(buffer) + o, size - o);
    if (n == 0) return -1;
    o += n;
  }
  // The terminator needs a byte of its own, which the returned length does not include.
  if (o >= size) return -1;
  buffer[o] = '\0';
  if (depth != nullptr) *depth = d;
  return static_cast<int>(o);
}

}  // extern "C"
