// What the parts of the object storage share: the stage directories' files,
// the value lines of an instance file and the objects they are read from and
// written to.
#ifndef LWM2M_STORAGE_INTERNAL_H
#define LWM2M_STORAGE_INTERNAL_H

#include "lwm2m_storage.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "efs.h"
#include "lwm2m_core_objects.h"
#include "nimb_os.h"

// Every part of the storage logs as lwm2m_storage.
#define LWM2M_SRC "lwm2m_storage"
#include "ostra_lwm2m_utils_debug.h"

namespace lwm2m_storage_impl {

// A file's text, or one being put together, in the nimb pool: files come
// from flash and values from servers, and the pool's shortage is one the
// storage answers. A shortage marks the text short and keeps what it had;
// whoever made it fails the operation, and nothing is written. The bytes
// are cleared before they go back: the texts hold opened secrets.
class storage_text {
public:
  storage_text() = default;
  storage_text(const storage_text &) = delete;
  storage_text &operator=(const storage_text &) = delete;
  ~storage_text() {
    wipe();
    nimb_os_free(p_);
  }
  storage_text &add(const void *s, size_t n);
  storage_text &add(std::string_view s) { return add(s.data(), s.size()); }
  storage_text &add_int(long long v);
  void resize(size_t n) {
    if (n < len_) len_ = n, p_[len_] = '\0';
  }
  void clear() { resize(0); }
  void wipe() {
    if (p_) memset(p_, 0, cap_);
  }
  char *data() { return p_; }
  const char *c_str() const { return p_ ? p_ : ""; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const { return {c_str(), len_}; }
  bool short_of_memory() const { return short_; }

private:
  char *p_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  bool short_ = false;
};

// A path of the storage put together from its parts; one longer than the
// file system takes is not ok, and every operation on it fails.
struct storage_path {
  char text[EFS_PATH_MAX];
  bool ok;
  const char *c_str() const { return text; }
};
storage_path join(const char *a, const char *b = "", const char *c = "");

// The lines of a text one at a time, without their ends ("\n", "\r\n").
class line_cursor {
public:
  explicit line_cursor(std::string_view text) : text_(text) {}
  bool next(std::string_view *line) {
    if (at_ >= text_.size()) return false;
    size_t nl = text_.find('\n', at_);
    *line = text_.substr(at_, nl == std::string_view::npos ? std::string_view::npos : nl - at_);
    at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }

private:
  std::string_view text_;
  size_t at_ = 0;
};

// The files of the stage directories (lwm2m_storage.cpp).
extern const lwm2m_storage_crypt_ops *g_crypt;
bool efs(const char *p, char *out, size_t size);
bool read_file(const storage_path &p, storage_text *out);
bool write_file(const storage_path &p, std::string_view text);
storage_path stage_path(const char *path, int status, const char *name = "");
// "o_i" of an instance, its file's name.
struct instance_name {
  char text[24];
};
instance_name name_of(int32_t o, int32_t i);
// sscanf over the head of a line (rest null for a format of two numbers):
// the numbers of a storage line are far shorter than the head.
int scan_head(std::string_view line, const char *format, int32_t *a, int32_t *b, char *rest);

// The objects and the value lines (lwm2m_storage_values.cpp).
Lwm2mCoreObjects *builtin(const Lwm2mCore *core, int32_t o);
void *context_of(Lwm2mCoreObjects *b, int32_t o);
DefinitionRegistry *registry_of(const Lwm2mCore *core, int32_t o);
bool instance_exists(Lwm2mCore *core, int32_t o, int32_t i);
int create_instance(Lwm2mCore *core, int32_t o, int32_t i);
int read_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void **v,
               uint32_t *n);
int write_value(Lwm2mCore *core, const ResourceDefinition *d, int32_t o, int32_t i, int32_t ri, const void *v,
                uint32_t n);
extern const char kHex[];
constexpr uint32_t kSecretMax = 256;
bool format_value(int32_t o, const ResourceDefinition *d, const uint8_t *v, uint32_t n, storage_text *out);
bool open_secret(std::string_view text, uint8_t clear[kSecretMax], uint32_t *n);
bool whole_int(std::string_view t, long *out);
bool parse_value(int32_t o, const ResourceDefinition *d, std::string_view text, storage_text *bytes);
bool parse_prefix(std::string_view line, int32_t *a, int32_t *b, size_t *value_at);

}  // namespace lwm2m_storage_impl

#endif
