// Turns stored ULog messages back into text: time stamps, printf formats
// over the stored argument words, byte and word dumps, vectors, and the
// messages inside a multipart message.
#include <stdio.h>
#include <string.h>

#include "ulog_internal.h"

namespace {

using namespace ulog;

// Renders one stored message as text into the caller's fixed-size buffer. ULogParsers_FormatMsg
// checks the length and calls format_message, which branches on the type and is called again for
// messages inside a multipart one. One ULogParseState is shared by all of it: text and item append
// while keeping room for the cut marker, and once stopped is set only the closing newline can
// follow. Format strings and %s arguments are stored as addresses, so they are read at formatting
// time and must still be there.
constexpr uint32_t kItemRoom = 15;  // what a number or a dump item needs
constexpr uint32_t kMarkRoom = 6;   // "<...>" and its 0
// The longest decimal stamp is 20 digits plus ": ", 22 characters; with the marker's 6 bytes that
// is 28, so a stamp that passes this check fits.
constexpr uint32_t kStampRoom = 29;
constexpr uint32_t kMaxSpec = 127;
constexpr char kIndent[] = "\n            ";
constexpr char kConversions[] = "%EGXcdefgimnopstux";
constexpr char kSpecChars[] = "-+ #'0123456789.hlLqjzZ";

uint32_t load32(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

// The contained messages of the multipart message being formatted.
struct Contained {
  const uint8_t *next;
  const uint8_t *end;
};

struct ULogParseState {
  char *out;
  uint32_t size;
  uint32_t pos;
  bool stopped;
  bool nested;
  Contained *multipart;  // null outside a multipart message

  uint32_t left() const { return size - pos; }

  // A second call adds no second marker, and with fewer than six bytes left there is none at all.
  // The copy includes the 0 but pos moves by 5, so pos stays on the terminator.
  void truncate() {
    if (!stopped && left() > 5) {
      memcpy(out + pos, "<...>", kMarkRoom);
      pos += 5;
    }
    stopped = true;
  }

  bool need(uint32_t n) {
    if (stopped) return false;
    if (left() < n) {
      truncate();
      return false;
    }
    return true;
  }

  bool text(const char *s, uint32_t n) {
    // The extra six bytes keep room for the marker after a success: with 20 bytes left, 14
    // characters fit and 15 give the marker instead.
    if (!need(n + kMarkRoom)) return false;
    memcpy(out + pos, s, n);
    pos += n;
    out[pos] = 0;
    return true;
  }
  bool text(const char *s) { return text(s, static_cast<uint32_t>(strlen(s))); }

  // One snprintf item that must fit whole, leaving room for the marker.
  template <typename... A>
  bool item(uint32_t min_room, const char *format, A... args) {
    if (!need(min_room)) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = snprintf(out + pos, left(), format, args...);
#pragma GCC diagnostic pop
    // snprintf returns the length the whole item would have had, so a cut item shows up here; its
    // partial text is wiped before the marker takes its place.
    if (n < 0 || static_cast<uint32_t>(n) + kMarkRoom > left()) {
      out[pos] = 0;
      truncate();
      return false;
    }
    pos += static_cast<uint32_t>(n);
    return true;
  }
};

bool format_message(ULogParseState &st, const uint8_t *msg, uint32_t length);

// Takes the next message out of the multipart message being formatted.
bool next_contained(Contained &c, const uint8_t **msg, uint32_t *length) {
  if (c.end - c.next < 4) return false;
  uint32_t n = load32(c.next) >> 16;
  // The length counts its own word, so anything under 4 ends the walk. The padding must fit too: a
  // length of 10 needs, and skips, 12 bytes.
  if (n < 4 || align4(n) > static_cast<uint32_t>(c.end - c.next)) return false;
  *msg = c.next;
  *length = n;
  c.next += align4(n);
  return true;
}

bool format_next_contained(ULogParseState &st) {
  const uint8_t *msg;
  uint32_t length;
  // This advances the same cursor as format_multipart's loop, so a message shown through %m is not
  // shown again by the loop.
  if (!st.multipart || !next_contained(*st.multipart, &msg, &length)) return st.text("<Mutipart Err>");
  return format_message(st, msg, length);
}

// The conversion from '%' at spec: the snprintf form of it (flags, width
// and precision kept, length modifiers replaced by what the stored words
// hold), its character, and whether it takes a 64-bit value. Null end for a
// conversion character outside the set.
const char *parse_spec(const char *spec, char *form, char *conversion, bool *wide) {
  const char *q = spec + 1;
  uint32_t f = 0, longs = 0;
  form[f++] = '%';
  while (*q && !strchr(kConversions, *q)) {
    if (!strchr(kSpecChars, *q) || q - spec >= static_cast<long>(kMaxSpec)) return nullptr;
    // An integer takes one 32-bit word unless two l's were seen: %5lu becomes %5u, while %llx
    // stays as it is and takes two words. A '*' is in neither set, so a width taken from the
    // arguments makes a bad format.
    if (*q == 'l') longs++;
    else if (!strchr("LqjzZ", *q)) form[f++] = *q;  // what changes the argument's size goes
    q++;
  }
  if (!*q) return nullptr;
  *conversion = *q;
  *wide = longs >= 2 && strchr("diouxX", *q);
  if (*wide) {
    form[f++] = 'l';
    form[f++] = 'l';
  }
  form[f++] = *q;
  form[f] = 0;
  return q + 1;
}

void format_printf(ULogParseState &st, const char *format, const uint8_t *args, uint32_t nargs) {
  if (!format) {
    st.text("<NULL REFERENCE FORMAT STRING>");
    return;
  }
  uint32_t used = 0;
  auto arg = [&](uint32_t *value) {
    if (used >= nargs) return false;
    *value = load32(args + 4 * used++);
    return true;
  };
  const char *p = format;
  while (*p && !st.stopped) {
    if (*p != '%') {
      const char *run = p;
      while (*p && *p != '%') p++;
      // Goes character by character so that a long run fills the buffer up to the marker; passed
      // whole, a run that does not fit would be dropped entirely.
      for (const char *c = run; c < p && st.text(c, 1); c++) {
      }
      continue;
    }
    char form[kMaxSpec + 8];
    char conversion;
    bool wide;
    const char *after = parse_spec(p, form, &conversion, &wide);
    if (!after) {
      st.text("<bad printf format>");
      // Resumes after the specifier characters and one more: %5*d prints the error text and then
      // d.
      p++;
      while (*p && strchr(kSpecChars, *p)) p++;
      if (*p) p++;
      continue;
    }
    p = after;
    uint32_t lo = 0, hi = 0;
    // These conversions use no argument word, so they are handled before arg is called. %t shows
    // the time of formatting, not of logging.
    switch (conversion) {
    case '%': st.text("%"); continue;
    case 't': st.item(kItemRoom, "0x%016llX", static_cast<unsigned long long>(system_time())); continue;
    case 'm':
      if (!st.multipart) st.text("<mpm>");
      else format_next_contained(st);
      continue;
    default: break;
    }
    if (!arg(&lo) || (wide && !arg(&hi))) {
      st.text("<Format Specified Without Arg>");
      // Ends an enclosing vector or multipart message as well, since they share this state.
      st.stopped = true;
      return;
    }
    switch (conversion) {
    case 'n':
      // The stored word is not a place to write to: the count is dropped.
      break;
    case 's':
      if (!lo) {
        st.text("<NULL REFERENCE>");
      } else {
        const char *s = reinterpret_cast<const char *>(static_cast<uintptr_t>(lo));
        st.item(kMarkRoom, form, s);
      }
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G': {
      float f;
      // The word holds a float's bits, while snprintf expects a double: 0x3FC00000 is 1.5.
      memcpy(&f, &lo, sizeof f);
      st.item(kItemRoom, form, static_cast<double>(f));
      break;
    }
    case 'p': st.item(kItemRoom, form, reinterpret_cast<void *>(static_cast<uintptr_t>(lo))); break;
    default:
      // The low word is stored first: lo 1 and hi 2 give 0x200000001.
      if (wide) st.item(kItemRoom, form, static_cast<unsigned long long>(lo) | (static_cast<unsigned long long>(hi) << 32));
      else st.item(kItemRoom, form, lo);
      break;
    }
  }
}

void format_bytes(ULogParseState &st, const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n && st.item(kItemRoom, "%02X ", p[i]); i++) {
    if (i + 1 == n) break;
    if ((i + 1) % 24 == 0) st.text(kIndent);
    else if ((i + 1) % 4 == 0) st.text(" ");
  }
}

void format_words(ULogParseState &st, const uint8_t *p, uint32_t n, bool lines) {
  for (uint32_t i = 0; i < n && st.item(kItemRoom, "0x%08X ", load32(p + 4 * i)); i++)
    if (lines && (i + 1) % 8 == 0 && i + 1 < n) st.text(kIndent);
}

void format_vector(ULogParseState &st, const uint8_t *body, uint32_t body_len) {
  if (body_len < 8) return;
  const char *format = reinterpret_cast<const char *>(static_cast<uintptr_t>(load32(body)));
  uint32_t shape = load32(body + 4);
  uint32_t count = shape & 0xFFFFu, width = shape >> 16;
  if (width != 1 && width != 2 && width != 4) return;
  if (!format) {
    st.text("<NULL REFERENCE FORMAT STRING>");
    return;
  }
  const uint8_t *e = body + 8;
  // Cuts the count to what the body holds: shape 0x00020003 asks for three 2-byte elements, but a
  // 12-byte body has room for (12 - 8) / 2 = 2.
  if (count > (body_len - 8) / width) count = (body_len - 8) / width;
  for (uint32_t i = 0; i < count && !st.stopped; i++, e += width) {
    uint32_t v = 0;
    if (width == 1) v = e[0];
    else if (width == 2) v = static_cast<uint32_t>(e[0] | (e[1] << 8));
    else v = load32(e);
    // Elements are zero-extended to one argument word, so a 1-byte 0xFF prints as 255 under %d. A
    // format that wants a second word stops the output.
    uint8_t word[4];
    memcpy(word, &v, sizeof word);
    format_printf(st, format, word, 1);
  }
}

void format_multipart(ULogParseState &st, const uint8_t *body, uint32_t body_len) {
  Contained c = {body, body + body_len};
  // c lives in this stack frame, so the outer cursor must be put back before returning. While
  // nested is set, the messages inside print no stamps.
  Contained *outer = st.multipart;
  bool was_nested = st.nested;
  st.multipart = &c;
  st.nested = true;
  bool any = false;
  const uint8_t *msg;
  uint32_t length;
  while (!st.stopped && next_contained(c, &msg, &length)) {
    any = true;
    format_message(st, msg, length);
  }
  if (!any) st.text("<Mutipart Err>");
  st.multipart = outer;
  st.nested = was_nested;
}

// Needs a length of at least 4, or body_len would wrap; FormatMsg and next_contained both check
// that first.
bool format_message(ULogParseState &st, const uint8_t *msg, uint32_t length) {
  uint32_t type = load32(msg) & 0xFFFFu;
  const uint8_t *body = msg + 4;
  uint32_t body_len = length - 4;
  if (type >= 1 && type <= 9) {
    if (body_len < 8) return !st.stopped;
    unsigned long long stamp = load32(body) | (static_cast<unsigned long long>(load32(body + 4)) << 32);
    body += 8;
    body_len -= 8;
    if (!st.nested) {
      if (!st.need(kStampRoom)) return false;
      st.item(kStampRoom, type == ULOG_TYPE_WORDS_FLAT ? "%llu: " : "0x%016llX: ", stamp);
    }
  }
  switch (type) {
  case ULOG_TYPE_PRINTF:
    if (body_len >= 4)
      format_printf(st, reinterpret_cast<const char *>(static_cast<uintptr_t>(load32(body))), body + 4,
                    (body_len - 4) / 4);
    break;
  case ULOG_TYPE_BYTES: format_bytes(st, body, body_len); break;
  case ULOG_TYPE_STRING:
    for (uint32_t i = 0; i < body_len && st.item(kMarkRoom + 1, "%c", body[i]); i++) {
    }
    break;
  case ULOG_TYPE_WORDS:
  case ULOG_TYPE_WORDS_FLAT: format_words(st, body, body_len / 4, type == ULOG_TYPE_WORDS); break;
  case ULOG_TYPE_VECTOR: format_vector(st, body, body_len); break;
  case ULOG_TYPE_MULTIPART: format_multipart(st, body, body_len); break;
  case ULOG_TYPE_RAW:
  case ULOG_TYPE_RAW8:
    if (st.text("- "))
      for (uint32_t i = 0; i < body_len && st.item(kItemRoom, "%02X, ", body[i]); i++) {
      }
    break;
  case ULOG_TYPE_RAW16:
    for (uint32_t i = 0; i + 2 <= body_len && st.item(kItemRoom, "%04X, ", body[i] | (body[i + 1] << 8)); i += 2) {
    }
    break;
  case ULOG_TYPE_RAW32:
    for (uint32_t i = 0; i + 4 <= body_len && st.item(kItemRoom, "%8X, ", load32(body + i)); i += 4) {
    }
    break;
  default: break;
  }
  return !st.stopped;
}

}  // namespace

// Cut text or an unknown type still returns success; failure means a null argument, no output room
// or a length out of range. consumed is 0 on failure and otherwise the padded size: a length of 13
// moves the caller on by 16.
extern "C" int ULogParsers_FormatMsg(const void *message, char *output, uint32_t size, uint32_t *consumed) {
  if (consumed) *consumed = 0;
  if (!output || size == 0) return ULOG_ERR_FAILED;
  output[0] = 0;
  if (!message) return ULOG_ERR_FAILED;
  const auto *msg = static_cast<const uint8_t *>(message);
  uint32_t length = load32(msg) >> 16;
  if (length < 5 || length > ULOG_MAX_MSG_BYTES) return ULOG_ERR_FAILED;
  if (consumed) *consumed = align4(length);
  ULogParseState st = {output, size, 0, false, false, nullptr};
  format_message(st, msg, length);
  // A marker written into the last six bytes leaves just its 0, and then the newline is omitted.
  if (st.left() >= 2) {
    output[st.pos++] = '\n';
    output[st.pos] = 0;
  }
  return ULOG_SUCCESS;
}
