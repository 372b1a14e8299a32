// The TLS kernel-call family of loaded applications: every pointer a
// module passes is checked to lie in its own memory for the length it
// claims, and names and records are copied into the firmware's memory
// before use, so a second thread of the module cannot change what was
// checked. Objects and connections answer only the module that made them.
#include <string.h>

#include "f3_msg.h"
#include "ssl_internal.h"
#include "zubo_handles.h"

namespace {

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

// A terminated name of fewer than `max` characters out of the module.
bool copy_name(uint32_t address, char *out, uint32_t max) {
  // Each byte is checked before it is read, since the length is not known until the zero is found.
  // With max 4, abc passes and abcd fails; after a failure out may lack its terminator and must
  // not be used.
  for (uint32_t i = 0; i < max; i++) {
    if (!mine(address + i, 1)) return false;
    out[i] = *static_cast<const char *>(ptr(address + i));
    if (!out[i]) return true;
  }
  return false;
}

// Two levels are copied: the record, then the SNI name it points to, after which the copy's
// pointer is turned to the local name. SSL_configure makes its own heap copy, so sni may go on
// return.
int32_t configure(uint32_t con, uint32_t address) {
  if (!mine(address, sizeof(SSL_config))) return SSL_ERR_INVALID;
  SSL_config cfg;
  memcpy(&cfg, ptr(address), sizeof cfg);
  char sni[256];
  // SSL_configure makes the same test, so a pointer skipped here unchecked is not read there
  // either.
  if (cfg.sni_name_len && cfg.sni_name) {
    const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cfg.sni_name));
    if (cfg.sni_name_len >= sizeof sni || !mine(at, cfg.sni_name_len)) return SSL_ERR_INVALID;
    memcpy(sni, cfg.sni_name, cfg.sni_name_len);
    sni[cfg.sni_name_len] = 0;
    cfg.sni_name = sni;
  }
  return SSL_configure(con, &cfg);
}

// The conversion's record with every buffer it names checked and the
// record itself (and its CA list's entries) copied.
int32_t convert_and_store(uint32_t info_address, uint32_t name_address) {
  char name[SSL_CERT_NAME_MAX];
  if (!mine(info_address, sizeof(ssl_cert_info)) || !copy_name(name_address, name, sizeof name)) return -2;
  ssl_cert_info info;
  memcpy(&info, ptr(info_address), sizeof info);
  auto buf_ok = [](const void *p, uint32_t size) {
    return p && size && mine(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), size);
  };
  // Declared outside the switch because info points into them until the conversion returns.
  ssl_cert_buf entries[SSL_CA_LIST_MAX];
  char pass[256];
  switch (info.kind) {
  case SSL_CERT_KIND_CERT: {
    auto &c = info.info.cert;
    if (!buf_ok(c.cert_buf, c.cert_size) || !buf_ok(c.key_buf, c.key_size)) return -2;
    if (c.pass_key) {
      if (!copy_name(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.pass_key)), pass, sizeof pass)) return -2;
      c.pass_key = pass;
    }
    break;
  }
  case SSL_CERT_KIND_CA_LIST: {
    auto &l = info.info.ca_list;
    if (l.count < 1 || l.count > SSL_CA_LIST_MAX) return -2;
    for (uint32_t i = 0; i < l.count; i++) {
      // Two levels again: the entry must lie in the module's memory before it is copied, and the
      // copied entry's own buffer is checked next. The list is then pointed at the copies.
      const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.certs[i]));
      if (!mine(at, sizeof(ssl_cert_buf))) return -2;
      memcpy(&entries[i], ptr(at), sizeof entries[i]);
      if (!buf_ok(entries[i].buf, entries[i].size)) return -2;
      l.certs[i] = &entries[i];
    }
    break;
  }
  case SSL_CERT_KIND_PSK_TABLE:
    if (!buf_ok(info.info.psk.text, info.info.psk.size)) return -2;
    break;
  case SSL_CERT_KIND_DI_CERT:
    if (!buf_ok(info.info.di.buf, info.info.di.size)) return -2;
    break;
  default:
    return -8;
  }
  int32_t rc = SSL_cert_convert_and_store(&info, name);
  // The pass phrase's copy is overwritten after use; volatile keeps the compiler from dropping
  // writes to an array nobody reads again.
  volatile char *v = pass;
  for (size_t i = 0; i < sizeof pass; i++) v[i] = 0;
  return rc;
}

}  // namespace

// The meaning of a1 to a4 changes with id. Only pointers and lengths are checked here; whether a
// handle belongs to the caller is settled by ssl_obj_of and ssl_con_of inside the calls.
extern "C" int32_t zubo_ssl_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t,
                                          uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_LOW, "zubo_SSL_Handler %d %d %d ", id, a1, a2);
  char name[SSL_CERT_NAME_MAX];
  switch (id) {
  // Handles are random 32-bit values, so a good one can come back negative; only 0 means failure.
  case 0x102B3: return static_cast<int32_t>(SSL_obj_new(a1));
  case 0x102B4: return static_cast<int32_t>(SSL_con_new(a1, a2));
  case 0x102B5: return configure(a1, a2);
  case 0x102B6:
    if (!copy_name(a1, name, sizeof name)) return -2;
    return SSL_cert_delete(name, a2);
  case 0x102B7:
    if (!copy_name(a1, name, sizeof name)) return -2;
    // A null address is allowed and goes on as no data with length 0, whatever a4 says.
    if (a3 && !mine(a3, a4)) return -2;
    return SSL_cert_store(name, a2, a3 ? ptr(a3) : nullptr, a3 ? a4 : 0);
  case 0x102B8:
    if (!copy_name(a3, name, sizeof name)) return -2;
    return SSL_cert_load(a1, a2, name);
  case 0x102B9: {
    if (!mine(a2, SSL_CERT_LIST_MAX * SSL_CERT_NAME_MAX)) return -2;
    // Zeroed because the whole array is copied back, whatever the result: rows left unfilled reach
    // the module as zeros, not old stack bytes.
    char names[SSL_CERT_LIST_MAX][SSL_CERT_NAME_MAX] = {};
    int32_t rc = SSL_cert_list(a1, names);
    memcpy(ptr(a2), names, sizeof names);
    return rc;
  }
  case 0x102BA: return SSL_fd_set(a1, static_cast<int32_t>(a2));
  case 0x102BB: return SSL_accept(a1);
  case 0x102BC: return SSL_connect(a1);
  case 0x102BD: return SSL_shutdown(a1);
  case 0x102BE: return SSL_obj_free(a1);
  case 0x102BF:
    // The size is tested as signed first: 0xFFFFFFFF would be -1 to SSL_read.
    if (static_cast<int32_t>(a3) <= 0 || !mine(a2, a3)) return SSL_ERR_INVALID;
    return SSL_read(a1, ptr(a2), static_cast<int32_t>(a3));
  case 0x102C0:
    if (static_cast<int32_t>(a3) <= 0 || !mine(a2, a3)) return SSL_ERR_INVALID;
    return SSL_write(a1, ptr(a2), static_cast<int32_t>(a3));
  case 0x102C1: return convert_and_store(a1, a2);
  case 0x102C2: {
    if (!mine(a2, SSL_DI_IDENTIFIER_LEN) || !copy_name(a3, name, sizeof name)) return -2;
    // Needs no initial value: with both pointers non-null the call clears all 68 bytes before it
    // can fail, so the copy back is defined on errors too.
    uint8_t id[SSL_DI_IDENTIFIER_LEN];
    int32_t rc = SSL_cert_load_get_identifier(a1, id, name);
    memcpy(ptr(a2), id, sizeof id);
    return rc;
  }
  case 0x102C3:
    if (!copy_name(a1, name, sizeof name)) return -2;
    return Is_SSL_cert_file_exist(name, a2);
  case 0x102C4: {
    // The value is copied: the option's reader takes at most 256 bytes.
    if (!a3 || !a4 || a4 > 256 || !mine(a3, a4)) return SSL_ERR_INVALID;
    uint8_t value[256];
    memcpy(value, ptr(a3), a4);
    return SSL_Set_Extended_Option(a1, a2, value, a4);
  }
  default: return -1;
  }
}
