// What the parts of the object storage share: the stage directories' files,
// the value lines of an instance file and the objects they are read from and
// written to.
#ifndef LWM2M_STORAGE_INTERNAL_H
#define LWM2M_STORAGE_INTERNAL_H

#include "lwm2m_storage.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "lwm2m_core_objects.h"
#include "nimb_os.h"

// Every part of the storage logs as lwm2m_storage.
#define LWM2M_SRC "lwm2m_storage"
#include "ostra_lwm2m_utils_debug.h"

namespace lwm2m_storage_impl {

// A piece of a text read in place (pointer and length): the lines of a file
// and the values in them, never copied to be looked at.
struct storage_span {
  static constexpr size_t npos = static_cast<size_t>(-1);
  const char *p = "";
  size_t n = 0;

  storage_span() = default;
  storage_span(const char *text, size_t length) : p(text), n(length) {}
  storage_span(const char *text) : p(text), n(strlen(text)) {}
  const char *data() const { return p; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  char operator[](size_t i) const { return p[i]; }
  char back() const { return p[n - 1]; }
  void remove_suffix(size_t k) { n -= k; }
  // From pos to its end, or k bytes of it.
  storage_span substr(size_t pos, size_t k = npos) const { return {p + pos, k < n - pos ? k : n - pos}; }
  size_t find(char c, size_t from = 0) const {
    for (size_t i = from; i < n; i++)
      if (p[i] == c) return i;
    return npos;
  }
  size_t find(const char *s) const {
    const size_t k = strlen(s);
    for (size_t i = 0; i + k <= n; i++)
      if (memcmp(p + i, s, k) == 0) return i;
    return npos;
  }
  size_t find_first_of(const char *set) const {
    for (size_t i = 0; i < n; i++)
      if (strchr(set, p[i]) != nullptr && p[i] != '\0') return i;
    return npos;
  }
  bool starts_with(const char *s) const {
    const size_t k = strlen(s);
    return k <= n && memcmp(p, s, k) == 0;
  }
  bool operator==(const char *s) const { return strlen(s) == n && memcmp(p, s, n) == 0; }
};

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
  storage_text &add(storage_span s) { return add(s.data(), s.size()); }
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
  storage_span view() const { return {c_str(), len_}; }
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
  explicit line_cursor(storage_span text) : text_(text) {}
  bool next(storage_span *line) {
    if (at_ >= text_.size()) return false;
    size_t nl = text_.find('\n', at_);
    *line = text_.substr(at_, nl == storage_span::npos ? storage_span::npos : nl - at_);
    at_ = nl == storage_span::npos ? text_.size() : nl + 1;
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }

private:
  storage_span text_;
  size_t at_ = 0;
};

// The files of the stage directories (lwm2m_storage.cpp).
extern const lwm2m_storage_crypt_ops *g_crypt;
bool efs(const char *p, char *out, size_t size);
bool read_file(const storage_path &p, storage_text *out);
bool write_file(const storage_path &p, storage_span text);
storage_path stage_path(const char *path, int status, const char *name = "");
// "o_i" of an instance, its file's name.
struct instance_name {
  char text[24];
};
instance_name name_of(int32_t o, int32_t i);
// sscanf over the head of a line (rest null for a format of two numbers):
// the numbers of a storage line are far shorter than the head.
int scan_head(storage_span line, const char *format, int32_t *a, int32_t *b, char *rest);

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
bool open_secret(storage_span text, uint8_t clear[kSecretMax], uint32_t *n);
bool whole_int(storage_span t, long *out);
bool parse_value(int32_t o, const ResourceDefinition *d, storage_span text, storage_text *bytes);
bool parse_prefix(storage_span line, int32_t *a, int32_t *b, size_t *value_at);

}  // namespace lwm2m_storage_impl

#endif
