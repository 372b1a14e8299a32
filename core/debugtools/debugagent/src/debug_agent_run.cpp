// The agent's run loop, its configuration levels, line reader, tokeniser,
// keyword lookup and number syntax.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "debug_agent_internal.h"

namespace debug_agent {
debug_agent_state g;
}
using namespace debug_agent;

namespace {

constexpr const char *kConfigNames[] = {nullptr, "/debugagent/agent_cfg_buf.h", "/debugagent/agent_cfg_def.txt",
                                        "/debugagent/agent_cfg1.txt"};

// The built-in configuration: writable, so that a debugger can put another
// configuration there before the agent runs.
struct cfg_buffer {
  char text[DA_TEXT_MAX];
  cfg_buffer() {
    memset(text, 0, sizeof text);
    strcpy(text, "#DEBUG_AGENT_CONFIG_BUFFER_START\nstartup agent_cfg_def.txt\nend\n");
    size_t n = strlen(text);
    for (int i = 0; i < 80; i++) {
      memset(text + n, '#', 75);
      text[n + 75] = '\n';
      n += 76;
    }
    strcpy(text + n, "#DEBUG_AGENT_CONFIG_BUFFER_END\n");
  }
};
cfg_buffer g_buffer;

void (*g_sink)(uint32_t, const char *);

enum : uint32_t { kReadOk = 0, kReadEnd = 1, kReadError = 2 };

uint32_t read_line(cfg_level &l) {
  uint32_t n = 0;
  bool any = false;
  l.line_no++;
  while (l.pos < l.text_len) {
    char c = l.text[l.pos++];
    char prev = l.prev;
    l.prev = c;
    if (c == '\n' && prev == '\r' && !any) continue;  // the LF of a CR LF
    any = true;
    if (c == '\r' || c == '\n') break;
    if (n < DA_LINE_MAX) l.line[n++] = c;
  }
  l.line[n] = '\0';
  return (!any && l.pos >= l.text_len) ? kReadEnd : kReadOk;
}

uint32_t tokenise(const char *line, parse_context *c) {
  const char *p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (!*p || *p == '#') break;
    const char *start = p, *end;
    bool quoted = *p == '"';
    if (quoted) {
      start = ++p;
      end = strchr(p, '"');
      if (!end) break;  // no closing quote: the line ends here
      p = end + 1;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
      end = p;
    }
    if (c->count == DA_MAX_TOKENS) {
      debug_agent_msg(1, "Agent max param cnt exceeded.");
      return DA_ERR_FORMAT;
    }
    size_t len = size_t(end - start);
    if (len >= DA_TOKEN_MAX) {
      debug_agent_msg(1, "Agent max param len exceeded.");
      return DA_ERR_FORMAT;
    }
    memcpy(c->tokens[c->count], start, len);
    c->tokens[c->count][len] = '\0';
    c->count++;
  }
  char joined[128] = "";
  for (uint32_t i = 0; i < c->count; i++) {
    size_t used = strlen(joined);
    snprintf(joined + used, sizeof joined - used, i ? " %s" : "%s", c->tokens[i]);
  }
  debug_agent_msg(3, "Instruction: %s", joined);
  return DA_OK;
}

uint32_t execute_line(cfg_level &l) {
  parse_context &c = l.ctx;
  memset(&c, 0, sizeof c);
  uint32_t rc = tokenise(l.line, &c);
  if (rc == DA_OK && c.count) rc = execute_instruction(&c);
  switch (rc) {
  case DA_ERR_FORMAT: debug_agent_msg(1, "Instruction format error"); break;
  case DA_ERR_MISSING: debug_agent_msg(1, "Instruction missing param #%d", int(c.index + 1)); break;
  case DA_ERR_UNSUPPORTED:
    debug_agent_msg(1, "Instruction param%d not supported: %s", int(c.index + 1),
                    c.index < c.count ? c.tokens[c.index] : "");
    break;
  case DA_ERR_FAILED: debug_agent_msg(1, "Command failed"); break;
  default: break;
  }
  return rc;
}

// Closes the current level; false when that was level 0.
bool close_level() {
  cfg_level &l = g.levels[g.level];
  l.state = 0;
  if (g.level == 0) return false;
  g.level--;
  if (g.levels[g.level].state == 2) g.levels[g.level].state = 1;
  return true;
}

}  // namespace

uint32_t debug_agent::debug_agent_open(uint8_t config) {
  uint32_t next = g.level;
  if (g.levels[g.level].state == 1) {
    g.levels[g.level].state = 2;
    next = g.level + 1;
  } else if (g.levels[g.level].state != 0) {
    debug_agent_msg(1, "Inclusion of cfg file during invalid state.");
    return 2;
  }
  if (next >= DA_MAX_LEVELS) {
    debug_agent_msg(1, "Cfg files supported exceeded (max is %d).", int(DA_MAX_LEVELS));
    if (next != g.level) g.levels[g.level].state = 1;
    return 4;
  }
  if (g.levels[next].state != 0) {
    debug_agent_msg(1, "Reading of multiple cfg files failed.");
    return 4;
  }
  if (config < 1 || config > 3) {
    if (next != g.level) g.levels[g.level].state = 1;
    return 2;
  }
  cfg_level &l = g.levels[next];
  memset(&l, 0, sizeof l);
  const char *name = kConfigNames[config];
  if (strlen(name) > 256) {
    debug_agent_msg(1, "Agent max cfg name len exceeded.");
    return 3;
  }
  strcpy(l.name, name);
  if (config == 1) {
    size_t n = strnlen(g_buffer.text, DA_TEXT_MAX);
    if (n >= DA_TEXT_MAX) {
      debug_agent_msg(1, "Cfg buffer read error");
      return 5;
    }
    memcpy(l.text, g_buffer.text, n);
    l.text_len = uint32_t(n);
    debug_agent_msg(3, "Using buffered cfg");
  } else {
    // Configurations 2 and 3 name files this system does not read.
    strcpy(l.text, "#");
    l.text_len = 1;
    debug_agent_msg(3, "No Cfg file specified.");
  }
  l.state = 1;
  g.level = next;
  return 0;
}

uint32_t debug_agent::debug_agent_end() {
  cfg_level &l = g.levels[g.level];
  l.pos = l.text_len;
  return 0;
}

void debug_agent::tag_verified_set(uint32_t ss, uint8_t on) {
  if (ss <= 10) g.levels[g.level].tag_verified[ss] = on;
}
uint8_t debug_agent::tag_verified_get(uint32_t ss) { return ss <= 10 ? g.levels[g.level].tag_verified[ss] : 0; }

uint32_t debug_agent::debug_agent_param(parse_context *c, const char **token) {
  if (c->index >= c->count) {
    debug_agent_msg(4, "Param missing.");
    return DA_ERR_MISSING;
  }
  *token = c->tokens[c->index];
  return DA_OK;
}

uint32_t debug_agent::debug_agent_lookup(parse_context *c, const keyword *table) {
  const char *tok;
  debug_agent_msg(4, "Parser param start");
  if (debug_agent_param(c, &tok) != DA_OK) return DA_ERR_MISSING;
  for (const keyword *k = table; k->name[0]; k++) {
    debug_agent_msg(4, "Table param: %s", k->name);
    if (strcasecmp(k->name, tok) != 0) continue;
    debug_agent_msg(4, "Param found: %s", tok);
    if (!k->fn) return DA_OK;
    c->index++;
    debug_agent_msg(4, "Calling handler");
    return k->fn(c);
  }
  debug_agent_msg(1, "Param is invalid: %s", tok);
  return DA_ERR_UNSUPPORTED;
}

uint32_t debug_agent::debug_agent_number(parse_context *c, void *dest, uint32_t width) {
  const char *t;
  if (debug_agent_param(c, &t) != DA_OK) return DA_ERR_MISSING;
  if (width != 1 && width != 2 && width != 4 && width != 8) return DA_ERR_UNSUPPORTED;
  memset(dest, 0, width);
  uint64_t v = 0;
  auto add = [&](unsigned base, unsigned digit) {
    v = v > (UINT64_MAX - digit) / base ? UINT64_MAX : v * base + digit;  // saturates
  };
  if ((t[0] == '0') && (t[1] == 'x' || t[1] == 'X')) {
    const char *d = t + 2;
    while (*d == '0' && strlen(d) > 16) d++;
    if (strlen(d) > 16) return DA_ERR_UNSUPPORTED;
    for (; *d; d++) {
      if (!isxdigit(uint8_t(*d))) return DA_ERR_UNSUPPORTED;
      add(16, unsigned(isdigit(uint8_t(*d)) ? *d - '0' : tolower(uint8_t(*d)) - 'a' + 10));
    }
  } else if (t[0] == '0' && t[1]) {
    const char *d = t + 1;
    while (*d == '0' && strlen(d) > 22) d++;
    size_t n = strlen(d);
    if (n > 22 || (n == 22 && d[0] > '1')) return DA_ERR_UNSUPPORTED;
    for (; *d; d++) {
      if (*d < '0' || *d > '7') return DA_ERR_UNSUPPORTED;
      add(8, unsigned(*d - '0'));
    }
  } else {
    size_t n = strlen(t);
    if (n == 0 || n > 20 || (n == 20 && (t[0] != '1' || t[1] >= '9'))) return DA_ERR_UNSUPPORTED;
    for (const char *d = t; *d; d++) {
      if (!isdigit(uint8_t(*d))) return DA_ERR_UNSUPPORTED;
      add(10, unsigned(*d - '0'));
    }
  }
  if (width < 8 && v >> (8 * width)) return DA_ERR_UNSUPPORTED;
  memcpy(dest, &v, width);  // little-endian, as the processor stores it
  return DA_OK;
}

extern "C" void debug_agent_msg_sink_set(void (*sink)(uint32_t, const char *)) { g_sink = sink; }

extern "C" void debug_agent_msg(uint32_t level, const char *format, ...) {
  char buf[1000];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (g_sink) g_sink(level, buf);
}

extern "C" char *debug_agent_cfg_buffer(void) { return g_buffer.text; }

extern "C" uint32_t debug_agent_version(void) {
  return g.major << 24 | (g.minor & 0xFF) << 16 | (g.build & 0xFFFF);
}

extern "C" uint32_t debug_agent_run(uint8_t config, uint32_t *position, uint32_t *spare) {
  memset(&g, 0, sizeof g);
  g.major = 1, g.minor = 1, g.build = 0;
  g.msg_mode = 2;
  if (spare) *spare = 0;
  // Message flag bit 1 (a log file) is never set: nothing opens one.
  debug_agent_msg(0, "Agent starting config.");
  uint32_t reader = debug_agent_open(config), parser = 0;
  if (reader != 0) {
    debug_agent_msg(0, "Agent aborted reader error %d.", int(reader));
    if (position) *position = 0;
    return reader;
  }
  uint32_t last_level = 0, last_line = 0;
  for (;;) {
    cfg_level &l = g.levels[g.level];
    reader = read_line(l);
    last_level = g.level, last_line = l.line_no;
    if (reader == kReadOk) {
      parser = execute_line(l);
      if (parser != DA_OK) break;
    } else if (reader == kReadEnd) {
      if (!close_level()) break;
    } else {
      break;
    }
  }
  if (reader != kReadEnd && parser != 0)
    debug_agent_msg(0, "Agent aborted on err: reader %d, parser %d", int(reader), int(parser));
  else
    debug_agent_msg(0, "Config done.");
  while (close_level()) {
  }
  if (position) *position = (last_level << 12) | (last_line & 0xFFF);
  return (reader & 0xFF) | (parser & 0xFF) << 8;
}

extern "C" void debugagentconfiginit(void) { (void)debug_agent_run(1, nullptr, nullptr); }
