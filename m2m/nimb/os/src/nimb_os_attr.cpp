// The attribute setter that every nimb OS kind shares: {command, value}
// pairs built in the nimb memory pool, applied in order, freed afterwards.
#include "nimb_os_internal.h"

namespace nimb_os {

struct attr_pair {
  uint32_t command;
  uint32_t value;
};

uint32_t attr_apply(const attr_kind &kind, nimb_os_attr_t *attr, uint32_t count, va_list ap) {
  if (!attr) return kind.null_result;
  count &= 0xFFu;  // a u8 by its definition
  if (count == 0) return 0;
  auto *pairs = static_cast<attr_pair *>(nimb_os_malloc(count * sizeof(attr_pair)));
  if (!pairs) return NIMB_OS_RESULT_NO_MEMORY;
  for (uint32_t i = 0; i < count; i++) pairs[i].command = va_arg(ap, uint32_t);
  for (uint32_t i = 0; i < count; i++) pairs[i].value = va_arg(ap, uint32_t);
  uint32_t last_error = 0;
  for (uint32_t i = 0; i < count; i++) {
    const attr_pair &p = pairs[i];
    if (i != 0 || p.command != NIMB_OS_ATTR_CREATE) {
      uint32_t bad = attr_check(kind, attr);
      if (bad) {
        last_error = bad;
        break;
      }
    }
    if (p.command == NIMB_OS_ATTR_CREATE) {
      auto *a = static_cast<nimb_os_attr_record *>(nimb_os_calloc(1, sizeof(nimb_os_attr_record)));
      if (!a) {
        last_error = kind.no_memory;
        break;
      }
      a->magic = kind.magic;
      a->made_by_setter = 1;
      *attr = a;
      continue;
    }
    if (p.command == NIMB_OS_ATTR_DELETE) {
      nimb_os_attr_record *a = *attr;
      a->magic = 0;
      // A pool's attribute may live on its caller's stack: only the setter's
      // own object goes back to the pool.
      if (a->made_by_setter) nimb_os_free(a);
      *attr = nullptr;
      if (i + 1 < count) last_error = kind.delete_trailing;
      break;
    }
    uint32_t r = p.command > kind.highest_command ? kind.wrong_result : kind.store(*attr, p.command, p.value);
    if (r) last_error = r;
  }
  nimb_os_free(pairs);
  return last_error;
}

void attr_consume(nimb_os_attr_t *attr) {
  nimb_os_attr_record *a = *attr;
  a->magic = 0;
  if (a->made_by_setter) nimb_os_free(a);
  *attr = nullptr;
}

uint32_t copy_name(const char *name, void *out, uint32_t length) {
  if (!out) return NIMB_OS_RESULT_NULL;
  if (length == 0) {
    store_word(out, reinterpret_cast<uint32_t>(name));
    return 0;
  }
  size_t n = name ? strlen(name) : 0;
  if (n < length) {
    memset(out, 0, length);
    if (n) memcpy(out, name, n);
  } else {
    memcpy(out, name, length);
  }
  return 0;
}

}  // namespace nimb_os
