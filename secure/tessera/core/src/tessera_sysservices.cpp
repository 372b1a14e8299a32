// The koru_* system services: thin clients of the kernel's service objects
// and system calls (identity, memory tags, fuses, GPIO, caches, shared buffers,
// interrupts, address translation, messages, listener requests).
#include <cstring>

#include "koru_selftest.h"
#include "tessera_kcall.h"

namespace {

constexpr ObjectCounts C(uint32_t bi, uint32_t bo, uint32_t oi = 0, uint32_t oo = 0) {
  return ObjectCounts_pack(bi, bo, oi, oo);
}

int32_t ok_or(kcall_result r, int32_t fail) { return (r.opened && r.result == 0) ? 0 : fail; }

int32_t version_query(uint32_t which, void *buf, uint32_t *size) {
  if (size == nullptr) return 1;
  ObjectArg a[2] = {tessera_buf(&which, 4), tessera_buf(buf, *size)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_DEVICE_INFO, 3, a, C(1, 1));
  if (!r.opened) return 1;
  *size = a[1].b.size;
  return r.result;
}

#pragma pack(push, 4)
struct tag_range {
  uint32_t tag;
  uint64_t start;
  uint64_t length;
};
#pragma pack(pop)
static_assert(sizeof(tag_range) == 20);

int32_t map_irq_result(kcall_result r) {
  if (!r.opened) return -1;
  switch (r.result) {
  case 0: return 0;
  case 10: return -2;
  case 11: return -3;
  default: return -1;
  }
}

// The interrupt-mask calls that hand back the mask (0 disable all, 2 read).
int32_t intmask_read(uint32_t op, uint32_t *mask) {
  uint32_t m = 0;
  ObjectArg a[1] = {tessera_buf(&m, 4)};
  int32_t r = map_irq_result(tessera_kcall(kcall_open::singleton, KORU_SVC_INTMASK, op, a, C(0, 1)));
  if (r == 0 && mask) *mask = m;
  return r;
}

int32_t shared_buf_call(uint32_t op, const void *in, uint32_t size, bool log_failure) {
  ObjectArg a[1] = {tessera_buf(in, size)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_SHARED_BUF, op, a, C(1, 0));
  if (r.opened && r.result == 0) return 0;
  if (log_failure) koru_log(KORU_LOG_ERROR, "%s failed: %d", "koru_register_shared_buffer", r.result);
  return -1;
}

int32_t dcache_call(uint32_t op, void *address, uint32_t length, bool as_output) {
  ObjectArg a[1] = {tessera_buf(address, length)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_DCACHE, op, a, as_output ? C(0, 1) : C(1, 0));
  if (!r.opened) {
    koru_log(KORU_LOG_ERROR, "dcache service not available");
    return -1;
  }
  return r.result == 0 ? 0 : -1;
}

uint32_t map_message_result(int32_t r) {
  if (r == 0) return 0;
  if (r >= 11 && r <= 39 && r != 13 && r != 14 && r != 22 && r != 32 && r != 36 && r != 37)
    return 0xFF001009u - static_cast<uint32_t>(r);
  return 0xFF000FFFu;
}

}  // namespace

extern "C" {

int32_t koru_request_service(uint32_t listener, const void *req, uint32_t req_size, void *rsp, uint32_t rsp_size) {
  ObjectArg a[3] = {tessera_buf(&listener, 4), tessera_buf(req, req_size), tessera_buf(rsp, rsp_size)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_LISTENER, 0, a, C(2, 1));
  if (!r.opened) return -1;
  if (r.result == Object_ERROR_SIZE_OUT) return -2;
  return r.result == 0 ? 0 : -1;
}

int32_t koru_request_service_op1(uint32_t word, uint32_t *out) {
  uint32_t value = 0;
  ObjectArg a[2] = {tessera_buf(&word, 4), tessera_buf(&value, 4)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_LISTENER, 1, a, C(1, 1));
  if (!r.opened || r.result != 0) return -1;
  if (out) *out = value;
  return 0;
}

uint32_t koru_read_jtag_id(void) {
  uint32_t id = 0;
  ObjectArg a[1] = {tessera_buf(&id, 4)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_DEVICE_INFO, 0, a, C(0, 1));
  return (r.opened && r.result == 0) ? id : 0;
}

uint32_t koru_read_serial_num(void) {
  uint32_t serial[2] = {0, 0};
  ObjectArg a[1] = {tessera_buf(serial, 8)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_DEVICE_INFO, 1, a, C(0, 1));
  return (r.opened && r.result == 0) ? serial[0] : 0;
}

int32_t koru_get_device_uuid(void *buf, uint32_t *size) {
  if (size == nullptr) return 1;
  ObjectArg a[1] = {tessera_buf(buf, *size)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_DEVICE_INFO, 2, a, C(0, 1));
  if (!r.opened) return 1;
  *size = a[0].b.size;
  return r.result;
}

int32_t koru_get_trusted_os_component_version(void *buf, uint32_t *size) { return version_query(3, buf, size); }
int32_t koru_get_fw_component_version(void *buf, uint32_t *size) { return version_query(2, buf, size); }

bool koru_is_s_tag_area(uint32_t tag, uint64_t start, uint64_t end) {
  if (end < start) return false;
  tag_range in{tag, start, end - start};
  ObjectArg a[1] = {tessera_buf(&in, sizeof in)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_MEM_TAG, 0, a, C(1, 0)), -1) == 0;
}

bool koru_is_ns_range(uint64_t address, uint64_t size) {
  uint64_t in[2] = {address, size};
  ObjectArg a[1] = {tessera_buf(in, 16)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_MEM_TAG, 1, a, C(1, 0)), -1) == 0;
}

uint32_t koru_vm_mem_count(uint32_t tag) {
  uint32_t count = 0;
  ObjectArg a[2] = {tessera_buf(&tag, 4), tessera_buf(&count, 4)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_MEM_TAG, 2, a, C(1, 1)), -1) == 0 ? count : 0;
}

int32_t koru_tag_mem(uint32_t tag, uint64_t start, uint64_t end) {
  tag_range in{tag, start, end - start};
  ObjectArg a[1] = {tessera_buf(&in, sizeof in)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_MEM_TAG, 3, a, C(1, 0));
  return r.opened ? r.result : -1;
}

int32_t koru_get_fips_info(uint32_t type, void *value, uint32_t size, uint32_t *out_size) {
  if (type == 0) return static_cast<int32_t>(selftest_integrity_value(value, size, out_size));
  if (type > 3 || size != 4 || value == nullptr) return 2;
  uint32_t word = 0;
  if (type == 2) {
    uint32_t state = tessera_record()->selftest_state;
    word = (state == 1 || state == 2) ? 1 : 0;
  } else {
    // Strict mode (types 1 and 3) is the kernel's flag of service 133; a
    // service that does not answer means no strict mode.
    uint32_t flag = 0;
    ObjectArg a[1] = {tessera_buf(&flag, 4)};
    kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_SELFTEST, 2, a, C(0, 1));
    bool ok = r.opened && r.result == 0;
    word = type == 1 ? (ok && flag == 1) : (ok && flag != 0);
  }
  std::memcpy(value, &word, 4);
  if (out_size) *out_size = 4;
  return 0;
}

// Device authentication answers 6 without the service, 77 when the invoke
// fails, else the status word the service put first in its output.
static int32_t macc_result(kcall_result r, const void *out) {
  if (!r.opened) return 6;
  if (r.result != 0) return 77;
  int32_t status = 0;
  if (out) std::memcpy(&status, out, 4);
  return status;
}

int32_t koru_macc_sign_service_data(const void *a0, uint32_t a0_len, const void *b0, uint32_t b0_len, void *out,
                                    uint32_t out_len) {
  (void)out_len;
  ObjectArg a[3] = {tessera_buf(a0, a0_len), tessera_buf(b0, b0_len), tessera_buf(out, 8)};
  return macc_result(tessera_kcall(kcall_open::plain, KORU_SVC_DEVICE_AUTH, 0, a, C(2, 1)), out);
}

int32_t koru_macc_authenticate_device(const void *a0, uint32_t a0_len, const void *b0, uint32_t b0_len,
                                      const void *c0, uint32_t c0_len, void *out, uint32_t out_len) {
  (void)out_len;
  ObjectArg a[4] = {tessera_buf(a0, a0_len), tessera_buf(b0, b0_len), tessera_buf(c0, c0_len), tessera_buf(out, 8)};
  return macc_result(tessera_kcall(kcall_open::plain, KORU_SVC_DEVICE_AUTH, 1, a, C(3, 1)), out);
}

int32_t koru_macc_provision_service_key(const void *a0, uint32_t a0_len, const void *b0, uint32_t b0_len, void *out,
                                        uint32_t *out_len) {
  ObjectArg a[3] = {tessera_buf(a0, a0_len), tessera_buf(b0, b0_len), tessera_buf(out, out_len ? *out_len : 0)};
  int32_t r = macc_result(tessera_kcall(kcall_open::plain, KORU_SVC_DEVICE_AUTH, 2, a, C(2, 1)), out);
  if (out_len) *out_len = a[2].b.size;
  return r;
}

int32_t koru_macc_get_ecc_public_key_point(uint32_t curve, void *out, uint32_t out_len) {
  (void)out_len;
  if (curve != 1) return 5;
  uint32_t one = 1;
  ObjectArg a[2] = {tessera_buf(&one, 4), tessera_buf(out, 8)};
  return macc_result(tessera_kcall(kcall_open::plain, KORU_SVC_DEVICE_AUTH, 3, a, C(1, 1)), out);
}

int32_t koru_fuse_read(uint64_t address, uint64_t *value, uint32_t *status) {
#pragma pack(push, 4)
  struct {
    uint64_t value;
    uint32_t status;
  } out{};
#pragma pack(pop)
  ObjectArg a[2] = {tessera_buf(&address, 8), tessera_buf(&out, 12)};
  if (ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_FUSE, 0, a, C(1, 1)), -1) != 0) return -1;
  if (value) *value = out.value;
  if (status) *status = out.status;
  return 0;
}

int32_t koru_fuse_write(uint32_t address, uint32_t value, uint32_t mask) {
  uint32_t in[3] = {address, value, mask};
  uint32_t status = 0;
  ObjectArg a[2] = {tessera_buf(in, 12), tessera_buf(&status, 4)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_FUSE, 1, a, C(1, 1)), -1);
}

int32_t koru_tlmm_get_gpio_id(const char *name, uint32_t *id) {
  if (name == nullptr || id == nullptr) return -1;
  ObjectArg a[2] = {tessera_buf(name, static_cast<uint32_t>(std::strlen(name)) + 1), tessera_buf(id, 4)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 0, a, C(1, 1)), -1);
}

int32_t koru_tlmm_release_gpio_id(uint32_t id) {
  ObjectArg a[1] = {tessera_buf(&id, 4)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 1, a, C(1, 0)), -1);
}

int32_t koru_tlmm_config_gpio_id(uint32_t id, const koru_gpio_config *config) {
  if (config == nullptr || config->direction >= 2 || config->pull >= 4 || config->drive >= 8) return -1;
  uint32_t in[4] = {id, config->direction, config->pull, config->drive};
  ObjectArg a[1] = {tessera_buf(in, sizeof in)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 2, a, C(1, 0)), -1);
}

int32_t koru_tlmm_gpio_id_out(uint32_t id, uint32_t value) {
  if (value >= 2) return -1;
  uint32_t in[2] = {id, value};
  ObjectArg a[1] = {tessera_buf(in, 8)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 3, a, C(1, 0)), -1);
}

int32_t koru_tlmm_gpio_id_in(uint32_t id, uint32_t *value) {
  if (value == nullptr) return -1;
  uint32_t level = 0;
  ObjectArg a[2] = {tessera_buf(&id, 4), tessera_buf(&level, 4)};
  int32_t r = ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 4, a, C(1, 1)), -1);
  *value = (r == 0 && level == 1) ? 1 : 0;
  return r;
}

int32_t koru_tlmm_select_gpio_id_mode(uint32_t id, uint32_t mode) {
  if (mode > 1) return -1;
  uint32_t in[2] = {id, mode == 0 ? 1u : 0u};
  ObjectArg a[1] = {tessera_buf(in, 8)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_GPIO, 5, a, C(1, 0)), -1);
}

int32_t koru_spin(uint32_t duration) {
  ObjectArg a[1] = {tessera_buf(&duration, 4)};
  return ok_or(tessera_kcall(kcall_open::singleton, KORU_SVC_SPIN, 0, a, C(1, 0)), -1);
}

int32_t koru_dcache_clean_region(void *address, uint32_t length) { return dcache_call(0, address, length, true); }
int32_t koru_dcache_flush_region(void *address, uint32_t length) { return dcache_call(1, address, length, true); }
int32_t koru_dcache_inval_region(void *address, uint32_t length) { return dcache_call(2, address, length, false); }

int32_t koru_register_shared_buffer(uint64_t address, uint64_t size) {
  uint64_t in[2] = {address, size};
  return shared_buf_call(0, in, 16, true);
}

int32_t koru_deregister_shared_buffer(uint64_t address) {
  uint64_t in[2] = {address, 0};
  return shared_buf_call(1, in, 16, false);
}

int32_t koru_prepare_shared_buf_for_nosecure_read(uint64_t address) { return shared_buf_call(2, &address, 8, false); }
int32_t koru_prepare_shared_buf_for_secure_read(uint64_t address) { return shared_buf_call(3, &address, 8, false); }

int32_t koru_disable_all_interrupts(uint32_t *mask) { return intmask_read(0, mask); }

int32_t koru_set_intmask(uint32_t mask) {
  ObjectArg a[1] = {tessera_buf(&mask, 4)};
  return map_irq_result(tessera_kcall(kcall_open::singleton, KORU_SVC_INTMASK, 1, a, C(1, 0)));
}

int32_t koru_get_intmask(uint32_t *mask) { return intmask_read(2, mask); }

int32_t koru_trans_ns_addr(uint64_t address, uint64_t *out) {
#pragma pack(push, 4)
  struct {
    uint64_t address;
    uint32_t pad;
  } in{address, 0};
#pragma pack(pop)
  uint64_t translated = 0;
  ObjectArg a[2] = {tessera_buf(&in, 12), tessera_buf(&translated, 8)};
  int32_t r = map_irq_result(tessera_kcall(kcall_open::singleton, KORU_SVC_NS_ADDR, 0, a, C(1, 1)));
  if (r == 0 && out) *out = translated;
  return r;
}

uint32_t koru_encapsulate_inter_app_message(const char *dest, const void *in, uint32_t in_size, void *out,
                                            uint32_t *out_size) {
  if (dest == nullptr) return 0xFF000FFCu;
  if (in == nullptr) return 0xFF000FFDu;
  if (out == nullptr || out_size == nullptr) return 0xFF000FFEu;
  ObjectArg a[3] = {tessera_buf(dest, static_cast<uint32_t>(std::strlen(dest)) + 1), tessera_buf(in, in_size),
                    tessera_buf(out, *out_size)};
  kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_INTER_APP, 0, a, C(2, 1));
  if (!r.opened) return 0xFF000FFFu;
  if (r.result == 0) *out_size = a[2].b.size;
  return map_message_result(r.result);
}

uint32_t koru_decapsulate_inter_app_message(char *source, const void *in, uint32_t in_size, void *out,
                                            uint32_t *out_size) {
  if (source == nullptr) return 0xFF000FF3u;
  if (in == nullptr) return 0xFF000FFEu;
  if (out == nullptr || out_size == nullptr) return 0xFF000FFDu;
  ObjectArg a[3] = {tessera_buf(in, in_size), tessera_buf(source, 128), tessera_buf(out, *out_size)};
  kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_INTER_APP, 1, a, C(1, 2));
  if (!r.opened) return 0xFF000FFFu;
  if (r.result == 0) *out_size = a[2].b.size;
  return map_message_result(r.result);
}

static int32_t secure_message_call(uint32_t op, const void *words, const void *msg, uint32_t msg_len, void *out,
                                   uint32_t *out_len) {
  if (out_len == nullptr) return -1;
  ObjectArg a[3] = {tessera_buf(words, 8), tessera_buf(msg, msg_len), tessera_buf(out, *out_len)};
  kcall_result r = tessera_kcall(kcall_open::plain, KORU_SVC_SECURE_MSG, op, a, C(2, 1));
  if (!r.opened || r.result != 0) return -1;
  *out_len = a[2].b.size;
  return 0;
}

int32_t koru_secure_message(const void *words, const void *msg, uint32_t msg_len, void *out, uint32_t *out_len) {
  return secure_message_call(0, words, msg, msg_len, out, out_len);
}

int32_t koru_authenticate_decrypt_message(const void *words, const void *msg, uint32_t msg_len, void *out,
                                          uint32_t *out_len) {
  return secure_message_call(1, words, msg, msg_len, out, out_len);
}

int32_t koru_get_secure_state(void *out) { return static_cast<int32_t>(tessera_svc(-75, tessera_ptr_word(out))); }

int32_t koru_is_sw_fuse_blown(uint32_t fuse, void *flag, uint32_t size) {
  return static_cast<int32_t>(tessera_svc(-9, fuse, tessera_ptr_word(flag), size));
}

int32_t koru_blow_sw_fuse(uint32_t fuse) { return static_cast<int32_t>(tessera_svc(-10, fuse)); }

int32_t koru_get_tz_app_id(void *buf, uint32_t size) {
  return static_cast<int32_t>(tessera_svc(-97, tessera_ptr_word(buf), size));
}

int32_t koru_ssd_decrypt_img(void *image, uint32_t *size) {
  return static_cast<int32_t>(tessera_svc(-34, tessera_ptr_word(image), tessera_ptr_word(size)));
}

int32_t koru_crypto_lock_engine(uint32_t lock) { return tessera_svc(-31, lock) != 0 ? 1 : 0; }

int32_t koru_set_bandwidth(const char *name, uint32_t name_len, uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<int32_t>(tessera_svc(-104, tessera_ptr_word(name), name_len, a, b, c));
}

int32_t koru_cfg_getpropval(const char *name, uint32_t name_size, uint32_t word, void *value, uint32_t value_size,
                            uint32_t *returned) {
  return static_cast<int32_t>(tessera_svc(-95, tessera_ptr_word(name), name_size, word, tessera_ptr_word(value),
                                          value_size, tessera_ptr_word(returned)));
}

int32_t koru_bulletin_board_post(koru_bulletin_record *rec) {
  if (rec == nullptr || rec->data == nullptr || rec->length == 0) return -1;
  return static_cast<int32_t>(
      tessera_svc(-114, tessera_ptr_word(rec->data), rec->length, tessera_ptr_word(rec->name), 9, 0, 0));
}

int32_t koru_bulletin_board_read(koru_bulletin_record *rec, void *out) {
  if (rec == nullptr || rec->data == nullptr || rec->length == 0 || out == nullptr) return -1;
  return static_cast<int32_t>(tessera_svc(-115, tessera_ptr_word(rec->data), tessera_ptr_word(&rec->length),
                                          tessera_ptr_word(rec->name), 9, tessera_ptr_word(out), 129));
}

}  // extern "C"
