// Command-line options of the image: --clock, --for, --state, --console.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board_internal.h"

namespace {
// "90", "90s", "250ms", "2m", "1h" -> counts; false on anything else. Any
// duration the 64-bit count holds is taken (some thirty thousand years).
bool parse_duration(const char *text, uint64_t *counts) {
  if (*text < '0' || *text > '9') return false;  // strtoull would take "-5" or " 5"
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  uint64_t unit = BOARD_COUNTS_PER_SECOND;
  if (!strcmp(end, "ms")) unit = BOARD_COUNTS_PER_MS;
  else if (!strcmp(end, "m")) unit = 60 * BOARD_COUNTS_PER_SECOND;
  else if (!strcmp(end, "h")) unit = 3600 * BOARD_COUNTS_PER_SECOND;
  else if (*end && strcmp(end, "s")) return false;
  if (n == 0 || n > UINT64_MAX / unit) return false;
  *counts = n * unit;
  return true;
}

// The option's value ("--opt=v" or "--opt v"); matched is set when argv[*i]
// is the option at all, so that one given without its value is told so.
const char *value_of(int argc, char **argv, int *i, const char *opt, bool *matched) {
  size_t len = strlen(opt);
  if (!strncmp(argv[*i], opt, len) && argv[*i][len] == '=') {
    *matched = true;
    return argv[*i] + len + 1;
  }
  if (strcmp(argv[*i], opt)) return nullptr;
  *matched = true;
  return *i + 1 < argc ? argv[++*i] : nullptr;
}

void usage(const char *prog) {
  fprintf(stderr,
          "usage: %s [--clock real|virtual] [--for DURATION] [--state DIR] [--console]\n"
          "  DURATION is a number with s (default), ms, m or h\n",
          prog);
}
}  // namespace

extern "C" int board_parse_args(int argc, char **argv, board_config *cfg) {
  for (int i = 1; i < argc; i++) {
    const char *v;
    bool matched = false;
    if (!strcmp(argv[i], "--console")) {
      cfg->console = 1;
    } else if ((v = value_of(argc, argv, &i, "--clock", &matched)) || matched) {
      if (v && !strcmp(v, "real")) cfg->clock = BOARD_CLOCK_REAL;
      else if (v && !strcmp(v, "virtual")) cfg->clock = BOARD_CLOCK_VIRTUAL;
      else if (!v) {
        fprintf(stderr, "%s: --clock needs a value: real or virtual\n", argv[0]);
        return -1;
      } else {
        fprintf(stderr, "%s: --clock takes real or virtual, not '%s'\n", argv[0], v);
        return -1;
      }
    } else if ((v = value_of(argc, argv, &i, "--for", &matched)) || matched) {
      if (!v) {
        fprintf(stderr, "%s: --for needs a value: a duration such as 5s or 250ms\n", argv[0]);
        return -1;
      }
      if (!parse_duration(v, &cfg->run_for_counts)) {
        fprintf(stderr, "%s: --for takes a positive duration such as 5s or 250ms, not '%s'\n", argv[0], v);
        return -1;
      }
    } else if ((v = value_of(argc, argv, &i, "--state", &matched)) || matched) {
      if (!v || !*v) {
        fprintf(stderr, "%s: --state needs a value: a directory\n", argv[0]);
        return -1;
      }
      cfg->state_dir = v;
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(argv[0]);
      return -1;
    } else {
      fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
      usage(argv[0]);
      return -1;
    }
  }
  return 0;
}
