// The replay driver of the fuzz entries that run inside a booted service,
// for compilers without libFuzzer: the seed corpus, then deterministic
// random mutations of it (the byte edits a fuzzer starts with, plus the
// entry's own dictionary of pieces), each handed to LLVMFuzzerTestOneInput.
// With a file argument it replays just that input. With resets set, the
// inputs run in child processes and a designed reset ends its input only
// (fuzz_reset.h).
//   <target> CORPUS_DIR [MUTATIONS [SEED]]
//   <target> FILE
#ifndef HARNESS_FUZZ_CORPUS_REPLAY_H
#define HARNESS_FUZZ_CORPUS_REPLAY_H

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace harness {

using replay_bytes = std::vector<uint8_t>;

struct replay_spec {
  uint32_t default_mutations;
  std::vector<replay_bytes> pieces;  // inserted whole by one of the mutations
  size_t max_size;                   // 0: no cap
  // Runs the inputs inside what the entry needs booted.
  std::function<void(const std::function<void()> &)> around;
};

// For entries whose inputs may end in a designed reset of the board: the
// inputs then run in child processes, and count (the entry's own count,
// answers say) is summed over them.
struct replay_resets {
  std::function<uint64_t()> count;
};

struct replay_result {
  uint32_t runs = 0;         // inputs run, those ended by a designed reset with them
  uint32_t resets = 0;       // inputs ended by a designed reset
  uint64_t count = 0;        // the entry's count over every input
  uint64_t count_after = 0;  // the same, from the first designed reset on
  uint32_t runs_after = 0;   // inputs run to their end after the first designed reset
};

namespace replay_detail {

struct rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

inline replay_bytes read_file(const std::string &path) {
  replay_bytes out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

inline std::vector<replay_bytes> read_corpus(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<replay_bytes> corpus;
  for (const auto &n : names) corpus.push_back(read_file(n));
  return corpus;
}

inline replay_bytes mutate(const std::vector<replay_bytes> &corpus, const replay_spec &spec, rng &r) {
  replay_bytes b = corpus[r.below((uint32_t)corpus.size())];
  uint32_t steps = 1 + r.below(4);
  for (uint32_t i = 0; i < steps; i++) {
    uint32_t at = r.below((uint32_t)b.size() + 1);
    switch (r.below(7)) {
    case 0:
      if (!b.empty()) b[at % b.size()] ^= (uint8_t)(1u << r.below(8));
      break;
    case 1:
      if (!b.empty()) b[at % b.size()] = (uint8_t)r.next();
      break;
    case 2:
      b.insert(b.begin() + at, (uint8_t)r.next());
      break;
    case 3:
      if (!b.empty()) b.erase(b.begin() + at % b.size());
      break;
    case 4:
      if (!spec.pieces.empty()) {
        const replay_bytes &p = spec.pieces[r.below((uint32_t)spec.pieces.size())];
        b.insert(b.begin() + at, p.begin(), p.end());
      }
      break;
    case 5: {
      const replay_bytes &other = corpus[r.below((uint32_t)corpus.size())];
      b.insert(b.begin() + at, other.begin(), other.end());
      break;
    }
    case 6:
      b.resize(at);
      break;
    }
  }
  if (spec.max_size && b.size() > spec.max_size) b.resize(spec.max_size);
  return b;
}

}  // namespace replay_detail

// Returns the process status: 0 when every input ran, 2 for a bad
// argument, 1 when an input ended the run by anything but a designed reset.
inline int replay_corpus_main(int argc, char **argv, const replay_spec &spec, replay_result *out,
                              const replay_resets *resets = nullptr) {
  using namespace replay_detail;
  *out = {};
  if (argc < 2) {
    fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS [SEED]] | FILE\n", argv[0]);
    return 2;
  }
  struct stat st;
  if (stat(argv[1], &st) != 0) {
    fprintf(stderr, "%s: no such corpus or file\n", argv[1]);
    return 2;
  }
  bool one = S_ISREG(st.st_mode);
  std::vector<replay_bytes> corpus = one ? std::vector<replay_bytes>{read_file(argv[1])} : read_corpus(argv[1]);
  if (corpus.empty()) {
    fprintf(stderr, "%s: empty corpus\n", argv[1]);
    return 2;
  }
  uint32_t mutations = one ? 0 : (argc > 2 ? (uint32_t)strtoul(argv[2], nullptr, 0) : spec.default_mutations);
  const uint64_t seed = argc > 3 ? strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull;
  const uint64_t total = corpus.size() + mutations;
  reset_shared *shared = reset_state();
  // The inputs from first on; the mutations before it are made again (and
  // dropped) so that every input is the one an uninterrupted run makes.
  auto run_from = [&](uint64_t first) {
    rng r{seed};
    spec.around([&] {
      for (uint64_t i = 0; i < total; i++) {
        replay_bytes m = i < corpus.size() ? replay_bytes{} : mutate(corpus, spec, r);
        if (i < first) continue;
        const replay_bytes &b = i < corpus.size() ? corpus[i] : m;
        shared->current = i;
        shared->due = 0;
        uint64_t before = resets && resets->count ? resets->count() : 0;
        LLVMFuzzerTestOneInput(b.data(), b.size());
        uint64_t got = resets && resets->count ? resets->count() - before : 0;
        shared->count += got;
        if (shared->resets) {
          shared->count_after += got;
          shared->runs_after++;
        }
        shared->runs++;
        shared->next = i + 1;
      }
    });
  };
  memset(shared, 0, sizeof *shared);
  if (!resets) {
    run_from(0);
  } else {
    while (shared->next < total) {
      fflush(nullptr);
      pid_t pid = fork();
      if (pid < 0) {
        perror("fork");
        return 1;
      }
      if (pid == 0) {
        run_from(shared->next);
        exit(0);
      }
      int status = 0;
      while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
      if (WIFEXITED(status) && WEXITSTATUS(status) == BOARD_EXIT_RESET && shared->due) {
        shared->resets++;
        shared->runs++;
        shared->next = shared->current + 1;
        continue;
      }
      fprintf(stderr, "%s: input %llu ended the run (%s %d)\n", argv[0], (unsigned long long)shared->current,
              WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      return 1;
    }
  }
  out->runs = (uint32_t)shared->runs;
  out->resets = (uint32_t)shared->resets;
  out->count = shared->count;
  out->count_after = shared->count_after;
  out->runs_after = (uint32_t)shared->runs_after;
  return 0;
}

inline int replay_corpus_main(int argc, char **argv, const replay_spec &spec, uint32_t *runs) {
  replay_result r;
  int rc = replay_corpus_main(argc, argv, spec, &r);
  *runs = r.runs;
  return rc;
}

}  // namespace harness

#endif
