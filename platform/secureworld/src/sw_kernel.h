// The secure world's kernel as trusted applications see it: kernel objects,
// per-application handle tables, the system-call gateway, the loader's
// record of each application and its thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "koru_object.h"
#include "sw_entry.h"

struct sw_ta;
struct sw_object;

// A kernel object is a table of operations and its state; the handle tables
// and the kernel's own holders share it.
struct sw_object_ops {
  const char *name;
  int32_t (*invoke)(sw_object *self, sw_ta *caller, uint32_t op, ObjectArg *args, ObjectCounts counts);
  void (*destroy)(sw_object *self);
};

struct sw_object {
  const sw_object_ops *ops;
  void *state;
};

using sw_ref = std::shared_ptr<sw_object>;
sw_ref sw_object_make(const sw_object_ops *ops, void *state);

// Outcome of a request run on an application's thread.
enum class sw_ta_state { starting, running, ended };

struct sw_ta_local {
  Object obj;  // an object of the application itself
};

struct sw_ta {
  uint32_t id = 0;
  std::string path;
  void *dl = nullptr;
  alignas(16) uint8_t area[SW_THREAD_AREA_SIZE] = {};

  // Handles given to the application: index + 1 in the low half, generation in the high.
  struct handle_entry {
    uint16_t gen = 0;
    uint32_t refs = 0;
    sw_ref obj;
  };
  std::vector<handle_entry> handles;
  uint16_t next_gen = 1;

  // Objects of the application that the kernel holds, by the id the control side uses.
  std::map<uint32_t, Object> held;
  uint32_t next_held = 1;

  std::map<uint32_t, uint32_t> opens;  // kernel opens per service id
  uint32_t selftest_report = 0;        // last state the application reported
  std::map<std::string, std::array<uint32_t, 3>> bandwidth_votes;

  std::atomic<sw_ta_state> state{sw_ta_state::starting};
  std::atomic<int32_t> exit_code{0};
  std::jmp_buf end_jump;
  bool jump_armed = false;

  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  struct job;
  std::deque<job *> jobs;
  job *current = nullptr;
  uint32_t app_object = 0;  // held id of the application object the loader received
  bool quit = false;
};

// Requests the control side hands to an application's thread.
struct sw_ta::job {
  enum kind_t { start, open, invoke_local, release_local, stop, gp_request, gp_open_from_ta, call_local, invoke_args } kind;
  uint32_t target = 0;  // held object id
  uint32_t op = 0;
  std::vector<uint8_t> in;
  // invoke_local: a second input buffer, for calls that send a selector
  // word ahead of their request (a crypto application's commands).
  std::vector<uint8_t> in2;
  bool has_in2 = false;
  uint32_t out_size = 0;
  uint32_t service = 0;
  // gp_open_from_ta and call_local: the calling application's own arguments
  // (one address space), and for the open its identity.
  ObjectArg *args = nullptr;
  ObjectCounts counts = 0;
  uint8_t client_uuid[16] = {};
  // invoke_args: several input and output buffers and output objects; the
  // output buffers and the held ids of the output objects come back.
  std::vector<std::vector<uint8_t>> ins;
  std::vector<uint32_t> out_sizes;
  uint32_t out_objects = 0;
  std::vector<std::vector<uint8_t>> outs;
  std::vector<uint32_t> objects;
  // answer
  int32_t result = 0;
  std::vector<uint8_t> out;
  bool ended = false;
  bool done = false;
};

uint32_t sw_handle_new(sw_ta *ta, sw_ref obj);
sw_object *sw_handle_lookup(sw_ta *ta, uint32_t handle);
void sw_handles_clear(sw_ta *ta);
Object sw_remote(sw_ta *ta, sw_ref obj);

// The kernel's address of tessera's invoke for objects of another domain.
extern ObjectInvoke sw_halvo_ipc;

// The application whose thread is calling, or null on the kernel's own threads.
sw_ta *sw_current_ta();
void sw_set_current_ta(sw_ta *ta);

// Kernel services by id; null when the service is not offered.
sw_ref sw_service_open(uint32_t id);
uint64_t sw_uptime_ms();

// The environment, memory-space and client-environment objects of an application.
sw_ref sw_env_object();
sw_ref sw_plain_object();

// Gives the crypto engine back when its holder ends.
void sw_release_engine(sw_ta *ta);

// The kernel's log transport.
void sw_log_line(const std::string &line);

// Ends the calling application: does not return.
[[noreturn]] void sw_end_current_ta(int32_t code);
