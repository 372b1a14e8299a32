// What the GP store's unit tests put around tessera: the normal world's GP
// storage listener (records as appsfw answers them, over a map of files),
// the kernel's listener service that carries them, the crypto engine's
// AES, HMAC and key derivation, a random source, the system calls of the
// application identity, fuse, secure state and configuration, and an RPMB
// partition behind the version table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "koru_object.h"
#include "tessera_fake_kernel.h"

struct fake_gp_listener {
  std::map<std::string, std::vector<uint8_t>> files;
  uint32_t size = 12288;           // the listener's buffer
  uint32_t per_transfer = 8192;    // what appsfw moves per request
  int32_t forced_error = 0;        // answered for every request when non-zero
  // A power cut: once this many requests have come, none reaches the files
  // any more (each answers -1). 0: no cut.
  size_t cut_after = 0;
  uint32_t utc_seconds = 1000;     // what listener 11 answers for the clock
  int size_out_times = 0;          // kernel answers "response too small" this often
  int size_queries = 0;
  struct request {
    uint32_t command;
    std::string path;
    uint32_t offset, count, backup;
    uint32_t size;
  };
  std::vector<request> requests;
  std::vector<std::vector<uint8_t>> raw;  // every request as sent
  std::vector<uint8_t> answer(const uint8_t *req, uint32_t n);
  Object obj();
};

struct fake_rpmb {
  std::vector<uint8_t> sector = std::vector<uint8_t>(512, 0);
  bool present = false;
  bool partition_exists = true;
  int writes = 0, adds = 0, inits = 0;
};

struct fake_world {
  fake_world(fake_kernel &fk);
  ~fake_world();
  fake_kernel &fk;
  fake_gp_listener listener;
  fake_rpmb rpmb;
  uint8_t app_id[32] = {};
  uint8_t fuse_alt = 0;
  uint32_t secure_state = 0x20;    // RPMB off: the file form of the table
  bool has_rpmb_property = true;
  uint32_t rpmb_property = 0;      // third word of the property record
  int cfg_reads = 0;
  std::vector<uint8_t> device_secret = std::vector<uint8_t>(32, 0xA7);
  uint32_t random_counter = 1;
  counted_obj dummy;
  // Every byte the normal world ever saw: files, backups and requests.
  std::vector<uint8_t> everything_sent() const;
};

extern fake_world *g_world;
