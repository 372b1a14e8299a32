// The agent's run record and the parse context its commands work on.
#ifndef DEBUG_AGENT_INTERNAL_H
#define DEBUG_AGENT_INTERNAL_H

#include <stdint.h>

#include "debug_agent.h"

namespace debug_agent {

struct parse_context {
  char tokens[DA_MAX_TOKENS][DA_TOKEN_MAX];
  uint32_t count;
  uint32_t index;
  void *data;  // the data record of the command being parsed
};

struct cfg_level {
  uint32_t state;  // 0 closed, 1 open, 2 suspended
  uint8_t tag_verified[11];
  char text[DA_TEXT_MAX];
  uint32_t text_len;
  char name[257];
  char line[DA_LINE_MAX + 1];
  char prev;
  uint32_t pos;
  uint32_t line_no;
  parse_context ctx;
};

struct debug_agent_state {
  uint32_t major, minor, build;
  uint32_t msg_mode, msg_flags;
  uint32_t level;
  uint32_t chip_id_verified;
  cfg_level levels[DA_MAX_LEVELS];
};
extern debug_agent_state g;

typedef uint32_t (*handler)(parse_context *c);
struct keyword {
  char name[80];
  handler fn;
};

uint32_t debug_agent_lookup(parse_context *c, const keyword *table);
uint32_t debug_agent_param(parse_context *c, const char **token);
uint32_t debug_agent_number(parse_context *c, void *dest, uint32_t width);
uint32_t debug_agent_subsystem(parse_context *c, uint8_t *ss);
uint32_t debug_agent_open(uint8_t config);
uint32_t debug_agent_end();
void tag_verified_set(uint32_t ss, uint8_t on);
uint8_t tag_verified_get(uint32_t ss);
uint32_t execute_instruction(parse_context *c);

// The remote trace-control service (debug_agent_remote.cpp): true when the
// subsystem answered with a zero result (and, for a get, the value).
bool remote_get(uint8_t ss, uint16_t msg_id, const uint32_t *arg, uint32_t *state);
bool remote_set(uint8_t ss, uint16_t msg_id, uint32_t value);
bool remote_set_pair(uint8_t ss, uint16_t msg_id, uint32_t id, uint32_t value);
bool remote_entities(uint8_t ss, uint8_t mask[32]);
bool remote_tag(uint8_t ss, char tag[13]);
bool remote_etm_config_get(uint8_t ss, const char *name, char out[129]);
bool remote_etm_config_set(uint8_t ss, const char *text);
bool remote_rpm_event(uint32_t destination, uint32_t group, uint64_t mask);
bool remote_rpm_etm(uint32_t state);

}  // namespace debug_agent

#endif
