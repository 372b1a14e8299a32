// What the parts of the object storage share: the stage directories' files,
// the value lines of an instance file and the objects they are read from and
// written to.
#ifndef LWM2M_STORAGE_INTERNAL_H
#define LWM2M_STORAGE_INTERNAL_H

#include "lwm2m_storage.h"

#include <string>
#include <vector>

#include "lwm2m_core_objects.h"

// Every part of the storage logs as lwm2m_storage.
#define LWM2M_SRC "lwm2m_storage"
#include "ostra_lwm2m_utils_debug.h"

namespace lwm2m_storage_impl {

// The files of the stage directories (lwm2m_storage.cpp).
extern const lwm2m_storage_crypt_ops *g_crypt;
std::string efs(const std::string &p);
bool read_file(const std::string &p, std::string *out);
bool write_file(const std::string &p, const std::string &text);
std::string stage_path(const char *path, int status);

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
bool format_value(int32_t o, const ResourceDefinition *d, const uint8_t *v, uint32_t n, std::string *out);
bool open_secret(const std::string &text, std::string *bytes);
std::vector<std::string> lines_of(const std::string &text);
bool whole_int(const std::string &t, long *out);
bool parse_value(int32_t o, const ResourceDefinition *d, const std::string &text, std::string *bytes);
bool parse_prefix(const std::string &line, int32_t *a, int32_t *b, size_t *value_at);

}  // namespace lwm2m_storage_impl

#endif
