// Key-and-value configuration files of the location stack: one line a key,
// "=", the value; "#" starts a comment; numbers and strings. A table names
// the settings a caller wants; keys nobody names are ignored.
#ifndef LOC_CFG_H
#define LOC_CFG_H

#include <stdint.h>

#define LOC_MAX_PARAM_NAME 80
#define LOC_MAX_PARAM_STRING 80
#define LOC_MAX_LINE_LEN 160

struct loc_param_s_type {
  const char *param_name;
  int32_t *param_ptr;
  uint8_t *param_set;  // 1 once the key was found; null for none
  // 'n' a number; 's' a string: param_ptr then points to a char buffer of
  // at least LOC_MAX_PARAM_STRING bytes, which gets the value cut to fit.
  char param_type;
};

struct loc_param_v_type {
  char *param_name;
  char *param_str_value;
  int32_t param_int_value;
  uint8_t param_int_valid;  // the value was a number in range
};

#define LOC_PATH_CONF "/location/location.conf"

// Reads path into the table; then DEBUG_LEVEL and TIMESTAMP, which become
// the active log settings. A missing file changes nothing.
void loc_read_conf(const char *path, const loc_param_s_type *table, uint32_t count);
// -1 for a descriptor of -1, else 0.
int loc_read_conf_r(int fd, const loc_param_s_type *table, uint32_t count);
// The same syntax from a buffer: the number of lines parsed, -1 for a
// missing argument.
int loc_update_conf(const char *text, int32_t length, const loc_param_s_type *table, uint32_t count);
// 0 when the entry took the line.
int loc_set_config_entry(const loc_param_s_type *entry, const loc_param_v_type *line);

// String utilities shared by the location clients.
void loc_util_trim_space(char *text);
int loc_util_split_string(char *text, char **out, int max, char delimiter);
double loc_util_string_to_double(const char *text);
uint64_t loc_util_string_to_uint64(const char *text);
// Decimal digits of value into out (at least 21 bytes); false when they
// do not fit.
bool loc_util_uint64_to_string(uint64_t value, char *out, uint32_t size);
// A new string (system heap) of a then b; null without memory.
char *loc_util_string_join(const char *a, const char *b);
// The whole file in a new buffer (system heap, the caller frees it): 0,
// -1 for a missing argument or a failed read, -3 without memory.
int loc_util_read_file(const char *path, uint8_t **buffer, uint32_t *size);

#endif
