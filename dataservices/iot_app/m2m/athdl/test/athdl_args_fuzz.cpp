// The bytes are a forwarded command's parameter block (texts each ended by
// a NUL); every parameter goes through every parser, as some command would
// hand it, and what the parsers accept must hold together.
#include "athdl_args_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "athdl.h"

void athdl_args_fuzz_input(const uint8_t *data, size_t size) {
  // The daemon's block always ends in an empty text.
  std::string block(reinterpret_cast<const char *>(data), size);
  block.append(2, '\0');
  athdl_args args{};
  if (athdl_split_params(block.data(), &args) != 0) return;
  for (uint16_t k = 0; k < args.argc; k++) {
    const char *arg = args.argv[k];
    int32_t v = 0;
    if (!athdl_parse_int(arg, &v) && v != 0) abort();
    double f = 0;
    athdl_parse_float(arg, &f);
    uint32_t link = 0;
    athdl_parse_objlink(arg, &link);
    lwm2m_obj_uri p{};
    if (athdl_parse_uri(arg, &p)) {
      // Levels fill from the object down.
      if (p.id_set != 0 && p.id_set != 1 && p.id_set != 3 && p.id_set != 7 && p.id_set != 15) abort();
      athdl_resource_type_ok(&p, LWM2M_TYPE_STRING);
    } else if (p.id_set != 0) {
      abort();
    }
    std::string copy = arg;
    if (char *in = athdl_parse_quoted(copy.data())) {
      if (strlen(in) + 2 != strlen(arg)) abort();
      lwm2m_obj_uri q{};
      athdl_parse_uri(in, &q);
      lwm2m_free(in);
    }
    for (uint8_t type = 4; type <= 9; type++) {
      copy = arg;
      lwm2m_data_t d{};
      if (athdl_parse_value(copy.data(), type, &d) && d.type != type) abort();
      if (type == LWM2M_TYPE_STRING || type == LWM2M_TYPE_OPAQUE) {
        char *t = nullptr;
        uint32_t n = 0;
        if (d.value.asBuffer.buffer != nullptr &&
            athdl_bytes_to_text(&t, &n, d.value.asBuffer.buffer, d.value.asBuffer.length, type))
          lwm2m_free(t);
        lwm2m_free(d.value.asBuffer.buffer);
      }
    }
    copy = arg;
    lwm2m_write_attr_info a{};
    athdl_parse_attributes(copy.data(), &a);
  }
}
