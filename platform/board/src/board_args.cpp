// Command-line options of the image: --clock, --for, --state, --console.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board_internal.h"

namespace {
// "90", "90s", "250ms", "2m", "1h" -> counts; false on anything else.
bool parse_duration(const char *text, uint64_t *counts) {
  char *end = nullptr;
  unsigned long long n = strtoull(text, &end, 10);
  if (end == text) return false;
  uint64_t unit = BOARD_COUNTS_PER_SECOND;
  if (!strcmp(end, "ms")) unit = BOARD_COUNTS_PER_MS;
  else if (!strcmp(end, "m")) unit = 60 * BOARD_COUNTS_PER_SECOND;
  else if (!strcmp(end, "h")) unit = 3600 * BOARD_COUNTS_PER_SECOND;
  else if (*end && strcmp(end, "s")) return false;
  if (n == 0 || n > (1ull << 40) / unit) return false;
  *counts = n * unit;
  return true;
}

const char *value_of(int argc, char **argv, int *i, const char *opt) {
  size_t len = strlen(opt);
  if (!strncmp(argv[*i], opt, len) && argv[*i][len] == '=') return argv[*i] + len + 1;
  if (!strcmp(argv[*i], opt) && *i + 1 < argc) return argv[++*i];
  return nullptr;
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
    if (!strcmp(argv[i], "--console")) {
      cfg->console = 1;
    } else if ((v = value_of(argc, argv, &i, "--clock"))) {
      if (!strcmp(v, "real")) cfg->clock = BOARD_CLOCK_REAL;
      else if (!strcmp(v, "virtual")) cfg->clock = BOARD_CLOCK_VIRTUAL;
      else {
        fprintf(stderr, "%s: --clock takes real or virtual, not '%s'\n", argv[0], v);
        return -1;
      }
    } else if ((v = value_of(argc, argv, &i, "--for"))) {
      if (!parse_duration(v, &cfg->run_for_counts)) {
        fprintf(stderr, "%s: --for takes a positive duration such as 5s or 250ms, not '%s'\n", argv[0], v);
        return -1;
      }
    } else if ((v = value_of(argc, argv, &i, "--state"))) {
      if (!*v) {
        fprintf(stderr, "%s: --state needs a directory\n", argv[0]);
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
