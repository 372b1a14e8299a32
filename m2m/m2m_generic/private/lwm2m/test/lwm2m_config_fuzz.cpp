// The configuration reader's fuzz entry: any bytes as the INI file. The
// record afterwards holds only terminated strings inside their fields, a
// second parse of the same bytes gives the same record, and every refused
// line names a line of the file.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lwm2m_fuzz.h"
#include "ostra_lwm2m_appconfig.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct count {
  int32_t lines;
  int32_t refused;
};

void on_refused(void *user, int32_t line, int32_t why, const char *section, const char *key) {
  auto *c = static_cast<count *>(user);
  check(line >= 1 && line <= c->lines);
  check(why >= LWM2M_CFG_UNKNOWN_KEY && why <= LWM2M_CFG_MALFORMED);
  check(section && key);
  c->refused++;
}

}  // namespace

void lwm2m_config_fuzz_input(const uint8_t *data, size_t size) {
  // An exact-size copy with no terminator, so ASan sees any read past it.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  count c{1, 0};
  for (size_t i = 0; i < size; i++)
    if (data[i] == '\n') c.lines++;
  lwm2m_client_config a, b;
  lwm2m_config_defaults(&a);
  lwm2m_config_defaults(&b);
  int32_t ra = lwm2m_config_parse(&a, text.get(), size, on_refused, &c);
  int32_t rb = lwm2m_config_parse(&b, text.get(), size, nullptr, nullptr);
  check(ra == rb && ra >= 0);
  check(memcmp(&a, &b, sizeof a) == 0);
  lwm2m_config_finish(&a, "VZW");
  for (const lwm2m_config_key *k = lwm2m_config_keys; strcmp(k->section, "END_CONFIG") != 0; k++) {
    if (k->type != LWM2M_CFG_STRING) continue;
    const char *s = reinterpret_cast<const char *>(&a) + k->position;
    size_t room = sizeof a - k->position;
    check(memchr(s, 0, room) != nullptr);
  }
  check(a.operator_name[sizeof a.operator_name - 1] == 0 && a.ep_name[sizeof a.ep_name - 1] == 0 &&
        a.identity[sizeof a.identity - 1] == 0 && a.secret[sizeof a.secret - 1] == 0 &&
        a.misc_dev_type[sizeof a.misc_dev_type - 1] == 0 && a.dm_binding_mode[sizeof a.dm_binding_mode - 1] == 0);
  check(a.customization < LWM2M_CUSTOMIZATIONS);
  int64_t v = 0;
  std::unique_ptr<char[]> z(new char[size + 1]);
  if (size) memcpy(z.get(), data, size);
  z[size] = 0;
  int32_t r = parseConfigNumber(z.get(), &v);
  check(r == 0 || r == -1 || r == -2);
  if (r == 0) check(v >= INT32_MIN && v <= static_cast<int64_t>(UINT32_MAX));
}
