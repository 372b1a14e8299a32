// Bounded text formatting for the fault paths: every character goes through
// one bounded store, so a full buffer stops the output instead of overrunning.
#include "fault_snprintf.h"

#include <stdint.h>

namespace {

// Wide enough for 32 binary digits; widths beyond any buffer gain nothing, so
// the parse stops growing there rather than overflow.
constexpr int kWorkDigits = 33;
constexpr unsigned kWidthCap = 1u << 20;

char *put_fill(char *pos, size_t *room, char fill, unsigned count) {
  while (count-- && *room) pos = fault_putc(pos, room, fill);
  return pos;
}

char *put_string(char *pos, size_t *room, const char *s, char flag, unsigned width) {
  // A null string here would fault inside the fault path.
  if (!s) s = "(null)";
  unsigned len = 0;
  while (s[len] && len < width) len++;
  unsigned fill = width > len ? width - len : 0;
  if (flag != '-') pos = put_fill(pos, room, ' ', fill);
  pos = fault_puts(pos, room, s);
  if (flag == '-') pos = put_fill(pos, room, ' ', fill);
  return pos;
}

char *put_number(char *pos, size_t *room, uint32_t magnitude, bool negative, unsigned base, bool upper, char flag,
                 unsigned width) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char work[kWorkDigits];
  int n = 0;
  do {
    work[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude && n < kWorkDigits);
  unsigned len = (unsigned)n + (negative ? 1u : 0u);
  unsigned fill = width > len ? width - len : 0;
  if (flag == '0') {
    if (negative) pos = fault_putc(pos, room, '-');
    pos = put_fill(pos, room, '0', fill);
  } else {
    if (flag != '-') pos = put_fill(pos, room, ' ', fill);
    if (negative) pos = fault_putc(pos, room, '-');
  }
  while (n > 0) pos = fault_putc(pos, room, work[--n]);
  if (flag == '-') pos = put_fill(pos, room, ' ', fill);
  return pos;
}

}  // namespace

extern "C" char *fault_putc(char *pos, size_t *room, int c) {
  if (*room == 0) return pos;
  *pos = (char)c;
  --*room;
  return pos + 1;
}

extern "C" char *fault_puts(char *pos, size_t *room, const char *s) {
  while (*s && *room) pos = fault_putc(pos, room, *s++);
  return pos;
}

extern "C" int fault_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
  if (!buf || size == 0 || !format) return 0;
  char *pos = buf;
  size_t room = size - 1;  // the last byte is kept for the terminator
  const char *f = format;
  while (*f && room) {
    if (*f != '%') {
      pos = fault_putc(pos, &room, *f++);
      continue;
    }
    f++;
    char flag = 0;
    if (*f == '0' || *f == '-') flag = *f++;
    unsigned width = 0;
    for (; *f >= '0' && *f <= '9'; f++)
      if (width < kWidthCap) width = width * 10 + (unsigned)(*f - '0');
    if (*f == 'l' || *f == 'L') f++;
    char conv = *f;
    if (!conv) break;  // a format cut short after '%'
    f++;
    switch (conv) {
    case 'c':
    case 'C':
      pos = fault_putc(pos, &room, (char)va_arg(args, int));
      break;
    case 's':
    case 'S':
      pos = put_string(pos, &room, va_arg(args, const char *), flag, width);
      break;
    case 'd':
    case 'D': {
      int v = va_arg(args, int);
      // The magnitude of INT_MIN only exists unsigned.
      uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
      pos = put_number(pos, &room, mag, v < 0, 10, false, flag, width);
      break;
    }
    case 'u':
    case 'U':
      pos = put_number(pos, &room, va_arg(args, unsigned), false, 10, false, flag, width);
      break;
    case 'o':
    case 'O':
      pos = put_number(pos, &room, va_arg(args, unsigned), false, 8, false, flag, width);
      break;
    case 'x':
    case 'X':
      pos = put_number(pos, &room, va_arg(args, unsigned), false, 16, conv == 'X', flag, width);
      break;
    case 'b':
    case 'B':
      pos = put_number(pos, &room, va_arg(args, unsigned), false, 2, false, flag, width);
      break;
    default:
      pos = fault_putc(pos, &room, conv);
      break;
    }
  }
  *pos = 0;
  return (int)(pos - buf) + 1;
}

extern "C" int fault_snprintf(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = fault_vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}
