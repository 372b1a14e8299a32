// The loader: tessera is loaded once, before any application, with its symbols
// global so that applications bind to it; each application gets its own
// thread, its thread record area and its handle table. An application that
// ends (by its own request or a fatal error) leaves through a jump back to its
// thread's request loop; the kernel then drops everything it held.
#include "sw_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sw_elf_check.h"

namespace {

void *g_tessera = nullptr;
std::mutex g_tas_m;
std::map<uint32_t, std::unique_ptr<sw_ta>> g_tas;
uint32_t g_next_ta = 1;

using elf_invoke_fn = int32_t (*)(uint32_t, uint32_t, ObjectArg *, ObjectCounts);

void handle_drop(sw_ta *ta, uint32_t h) {
  uint32_t index = (h & 0xffff) - 1;
  if (index < ta->handles.size() && ta->handles[index].refs != 0 && ta->handles[index].gen == (h >> 16)) {
    if (--ta->handles[index].refs == 0) {
      ta->handles[index].obj.reset();
      ta->handles[index].gen = 0;
    }
  }
}

Object held_object(sw_ta *ta, uint32_t id) {
  auto it = ta->held.find(id);
  return it == ta->held.end() ? Object{nullptr, 0} : it->second;
}

uint32_t hold(sw_ta *ta, Object o) {
  if (o.invoke == nullptr) return 0;
  uint32_t id = ta->next_held++;
  ta->held[id] = o;
  return id;
}

void run_start(sw_ta *ta, sw_ta::job *j) {
  auto entry = reinterpret_cast<elf_invoke_fn>(dlsym(ta->dl, "CElfFile_invoke"));
  if (entry == nullptr) {
    j->result = Object_ERROR_INVALID;
    return;
  }
  uint32_t env = sw_handle_new(ta, sw_env_object());
  uint32_t mem = sw_handle_new(ta, sw_plain_object());
  ObjectArg args[3];
  args[0].o = Object{sw_halvo_ipc, env};
  args[1].o = Object{sw_halvo_ipc, mem};
  args[2].o = Object{nullptr, 0};
  j->result = entry(0, 0, args, ObjectCounts_pack(0, 0, 2, 1));
  // The application retained what it keeps; the loader's own references go.
  handle_drop(ta, env);
  handle_drop(ta, mem);
  if (j->result == 0) {
    j->target = hold(ta, args[2].o);
    if (j->target == 0) j->result = Object_ERROR;
  }
}

void run_open(sw_ta *ta, sw_ta::job *j) {
  Object app = held_object(ta, j->target);
  if (app.invoke == nullptr) {
    j->result = Object_ERROR_NO_ITEM;
    return;
  }
  uint32_t client = sw_handle_new(ta, sw_plain_object());
  uint32_t id = j->service;
  ObjectArg args[3];
  args[0].b = ObjectBuf{&id, 4};
  args[1].o = Object{sw_halvo_ipc, client};
  args[2].o = Object{nullptr, 0};
  j->result = app.invoke(app.context, 0, args, ObjectCounts_pack(1, 0, 1, 1));
  handle_drop(ta, client);
  j->target = 0;
  if (j->result == 0) j->target = hold(ta, args[2].o);
}

void run_invoke(sw_ta *ta, sw_ta::job *j) {
  Object o = held_object(ta, j->target);
  if (o.invoke == nullptr) {
    j->result = Object_ERROR_NO_ITEM;
    return;
  }
  j->out.assign(j->out_size, 0);
  ObjectArg args[3];
  uint32_t n = 0, bi = 0, bo = 0;
  if (!j->in.empty() || j->has_in2) {
    args[n++].b = ObjectBuf{j->in.data(), static_cast<uint32_t>(j->in.size())};
    bi = 1;
  }
  if (j->has_in2) {
    args[n++].b = ObjectBuf{j->in2.data(), static_cast<uint32_t>(j->in2.size())};
    bi = 2;
  }
  if (j->out_size) {
    args[n++].b = ObjectBuf{j->out.data(), j->out_size};
    bo = 1;
  }
  j->result = o.invoke(o.context, j->op, n ? args : nullptr, ObjectCounts_pack(bi, bo, 0, 0));
  if (bo) j->out.resize(args[n - 1].b.size < j->out_size ? args[n - 1].b.size : j->out_size);
}

// An invoke with several buffers each way and output objects, as the
// object interface carries them; the objects handed out stay held.
void run_invoke_args(sw_ta *ta, sw_ta::job *j) {
  Object o = held_object(ta, j->target);
  const size_t n = j->ins.size() + j->out_sizes.size() + j->out_objects;
  if (o.invoke == nullptr || n > 15 || j->ins.size() > 15 || j->out_sizes.size() > 15 || j->out_objects > 15) {
    j->result = o.invoke ? Object_ERROR_INVALID : Object_ERROR_NO_ITEM;
    return;
  }
  j->outs.assign(j->out_sizes.size(), {});
  std::vector<ObjectArg> args(n ? n : 1);
  size_t at = 0;
  for (auto &b : j->ins) args[at++].b = ObjectBuf{b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())};
  for (size_t i = 0; i < j->out_sizes.size(); ++i) {
    j->outs[i].assign(j->out_sizes[i], 0);
    args[at++].b = ObjectBuf{j->outs[i].empty() ? nullptr : j->outs[i].data(), j->out_sizes[i]};
  }
  for (uint32_t i = 0; i < j->out_objects; ++i) args[at++].o = Object{nullptr, 0};
  j->result = o.invoke(o.context, j->op, args.data(),
                       ObjectCounts_pack(j->ins.size(), j->out_sizes.size(), 0, j->out_objects));
  at = j->ins.size();
  for (size_t i = 0; i < j->out_sizes.size(); ++i, ++at)
    j->outs[i].resize(args[at].b.size < j->out_sizes[i] ? args[at].b.size : j->out_sizes[i]);
  j->objects.clear();
  for (uint32_t i = 0; i < j->out_objects; ++i, ++at) j->objects.push_back(j->result == 0 ? hold(ta, args[at].o) : 0);
}

// A GP request of a normal-world client: the application's GP object (its
// service 0) gets the request and response where it can reach them, as
// {request, request size, response, response size} in 64-bit words and the
// command. j->in carries the request in and out, j->out the response.
void run_gp_request(sw_ta *ta, sw_ta::job *j) {
  j->service = 0;
  run_open(ta, j);
  if (j->result != 0) return;
  uint32_t gp = j->target;
  Object o = held_object(ta, gp);
  j->out.assign(j->out_size, 0);
  auto word = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
  uint32_t w[9] = {word(j->in.data()), 0, static_cast<uint32_t>(j->in.size()), 0,
                   word(j->out.data()), 0, j->out_size, 0, j->op};
  ObjectArg a[1];
  a[0].b = ObjectBuf{w, sizeof w};
  j->result = o.invoke(o.context, 0, a, ObjectCounts_pack(1, 0, 0, 0));
  ta->held.erase(gp);
  o.invoke(o.context, Object_OP_release, nullptr, 0);
}

// The credentials a target sees of the application that opened the session:
// op 1 answers its 16-byte identity.
int32_t credentials_invoke(sw_object *self, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & Object_OP_METHOD_MASK) != 1 || counts != ObjectCounts_pack(1, 1, 0, 0) || args[1].b.size < 16)
    return Object_ERROR_INVALID;
  std::memcpy(args[1].b.ptr, self->state, 16);
  args[1].b.size = 16;
  return 0;
}
const sw_object_ops k_credentials_ops = {"credentials", credentials_invoke,
                                         [](sw_object *o) { delete[] static_cast<uint8_t *>(o->state); }};

// On the target's thread: its GP object's opener (id 5) gets the caller's
// open as {cancellation id, time-out, login, -, paramTypes, mask}; the new
// session stays held by the kernel, j->target names it.
void run_gp_open_from_ta(sw_ta *ta, sw_ta::job *j) {
  j->service = 0;
  run_open(ta, j);
  if (j->result != 0) return;
  uint32_t gp = j->target;
  j->target = 0;
  Object app = held_object(ta, gp);
  uint32_t id = 5;
  ObjectArg look[2];
  look[0].b = ObjectBuf{&id, 4};
  look[1].o = Object{nullptr, 0};
  j->result = app.invoke(app.context, 3, look, ObjectCounts_pack(1, 0, 0, 1));
  ta->held.erase(gp);
  app.invoke(app.context, Object_OP_release, nullptr, 0);
  Object opener = look[1].o;
  if (j->result != 0 || opener.invoke == nullptr) {
    j->result = Object_ERROR;
    return;
  }
  ObjectArg *in = j->args;
  uint32_t head[4];
  std::memcpy(head, in[0].b.ptr, sizeof head);
  uint32_t in0[6] = {head[0], head[1], 0, 0, head[2], head[3]};
  auto *uuid = new uint8_t[16];
  std::memcpy(uuid, j->client_uuid, 16);
  uint32_t cred = sw_handle_new(ta, sw_object_make(&k_credentials_ops, uuid));
  ObjectArg a[16];
  a[0].b = ObjectBuf{in0, sizeof in0};
  for (uint32_t i = 0; i < 4; ++i) {
    a[1 + i] = in[2 + i];
    a[6 + i] = in[7 + i];
    a[10 + i].o = Object{nullptr, 0};
  }
  a[5] = in[6];
  a[14].o = Object{sw_halvo_ipc, cred};
  a[15].o = Object{nullptr, 0};
  j->result = opener.invoke(opener.context, 0, a, ObjectCounts_pack(5, 5, 5, 1));
  handle_drop(ta, cred);
  opener.invoke(opener.context, Object_OP_release, nullptr, 0);
  for (uint32_t i = 0; i < 4; ++i) in[7 + i].b.size = a[6 + i].b.size;
  if (j->result == 0) j->target = hold(ta, a[15].o);
}

// On the target's thread: a call of another application on an object held here.
void run_call_local(sw_ta *ta, sw_ta::job *j) {
  Object o = held_object(ta, j->target);
  j->result = o.invoke ? o.invoke(o.context, j->op, j->args, j->counts) : Object_ERROR_NO_ITEM;
}

void run_release(sw_ta *ta, sw_ta::job *j) {
  Object o = held_object(ta, j->target);
  if (o.invoke == nullptr) {
    j->result = Object_ERROR_NO_ITEM;
    return;
  }
  ta->held.erase(j->target);
  j->result = o.invoke(o.context, Object_OP_release, nullptr, 0);
}

void run_stop(sw_ta *ta, sw_ta::job *j) {
  Object app = held_object(ta, j->target);
  j->result = app.invoke ? app.invoke(app.context, 1, nullptr, 0) : Object_ERROR_NO_ITEM;
  ta->exit_code = 0;
  ta->state = sw_ta_state::ended;
}

// Everything the kernel held for an application that has ended.
void ended_cleanup(sw_ta *ta) {
  sw_release_engine(ta);
  ta->held.clear();
  sw_handles_clear(ta);
  if (ta->dl) {
    dlclose(ta->dl);
    ta->dl = nullptr;
  }
}

void run_job(sw_ta *ta, sw_ta::job *j) {
  switch (j->kind) {
  case sw_ta::job::start:
    run_start(ta, j);
    if (j->result != 0) {
      ta->exit_code = j->result;
      ta->state = sw_ta_state::ended;
    }
    break;
  case sw_ta::job::open: run_open(ta, j); break;
  case sw_ta::job::invoke_local: run_invoke(ta, j); break;
  case sw_ta::job::release_local: run_release(ta, j); break;
  case sw_ta::job::stop: run_stop(ta, j); break;
  case sw_ta::job::gp_request: run_gp_request(ta, j); break;
  case sw_ta::job::gp_open_from_ta: run_gp_open_from_ta(ta, j); break;
  case sw_ta::job::call_local: run_call_local(ta, j); break;
  case sw_ta::job::invoke_args: run_invoke_args(ta, j); break;
  }
}

// Runs ta->current; an application that ends inside it comes back here by
// the jump, and only the record (never a local) tells which request it was.
void run_guarded(sw_ta *ta) {
  if (setjmp(ta->end_jump) == 0) {
    run_job(ta, ta->current);
  } else {
    ta->current->ended = true;
    ta->current->result = ta->exit_code;
  }
  if (ta->state == sw_ta_state::ended) ended_cleanup(ta);
}

void ta_thread_main(sw_ta *ta) {
  sw_set_current_ta(ta);
  for (;;) {
    sw_ta::job *j;
    {
      std::unique_lock<std::mutex> lk(ta->m);
      ta->cv.wait(lk, [ta] { return ta->quit || !ta->jobs.empty(); });
      if (ta->jobs.empty()) break;
      j = ta->jobs.front();
      ta->jobs.pop_front();
    }
    if (ta->state == sw_ta_state::ended) {
      j->ended = true;
      j->result = ta->exit_code;
    } else {
      ta->current = j;
      run_guarded(ta);
      ta->current = nullptr;
    }
    {
      std::lock_guard<std::mutex> lk(ta->m);
      j->done = true;
    }
    ta->cv.notify_all();
  }
  sw_set_current_ta(nullptr);
}

}  // namespace

bool sw_loader_init(const std::string &tessera_path, std::string *error) {
  g_tessera = dlopen(tessera_path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!g_tessera) {
    *error = std::string("cannot load tessera: ") + dlerror();
    return false;
  }
  sw_halvo_ipc = reinterpret_cast<ObjectInvoke>(dlsym(g_tessera, "halvoIPC"));
  if (!sw_halvo_ipc) {
    *error = "tessera has no halvoIPC";
    return false;
  }
  return true;
}

void sw_loader_shutdown() {
  std::map<uint32_t, std::unique_ptr<sw_ta>> tas;
  {
    std::lock_guard<std::mutex> lk(g_tas_m);
    tas.swap(g_tas);
  }
  for (auto &[id, ta] : tas) {
    {
      std::lock_guard<std::mutex> lk(ta->m);
      ta->quit = true;
    }
    ta->cv.notify_all();
    if (ta->thread.joinable()) ta->thread.join();
    ta->held.clear();
    sw_handles_clear(ta.get());
    // An application still running is not unloaded under its own feet at exit.
  }
}

void sw_ta_run(sw_ta *ta, sw_ta::job *j) {
  std::unique_lock<std::mutex> lk(ta->m);
  ta->jobs.push_back(j);
  ta->cv.notify_all();
  ta->cv.wait(lk, [j] { return j->done; });
}

uint32_t sw_ta_load(const std::string &path, std::string *error) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *error = "cannot load " + path + ": no such file";
    return 0;
  }
  std::string canonical = real;
  free(real);
  {
    // An image loaded twice in one process would share its data (heap and
    // all): one running instance of an application at a time.
    std::lock_guard<std::mutex> lk(g_tas_m);
    for (auto &[id, other] : g_tas) {
      if (other->path == canonical && other->state != sw_ta_state::ended) {
        *error = "already running as application " + std::to_string(id);
        return 0;
      }
    }
  }
  int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC);
  std::string why;
  if (fd < 0 || !sw_elf_check(fd, &why)) {
    if (fd >= 0) ::close(fd);
    *error = "cannot load " + path + ": " + (fd < 0 ? std::string(std::strerror(errno)) : why);
    return 0;
  }
  auto ta = std::make_unique<sw_ta>();
  ta->path = canonical;
  ::close(fd);
  // By its canonical name: the dynamic loader knows a loaded object by its
  // name, and a descriptor's name (/proc/self/fd/N) is reused by the next.
  ta->dl = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!ta->dl) {
    *error = std::string("cannot load ") + path + ": " + dlerror();
    return 0;
  }
  sw_ta *t = ta.get();
  {
    std::lock_guard<std::mutex> lk(g_tas_m);
    t->id = g_next_ta++;
    g_tas[t->id] = std::move(ta);
  }
  // The end signals belong to the control thread: an application thread
  // starts with them blocked, so they always interrupt the control loop.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  t->thread = std::thread(ta_thread_main, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sw_ta::job j{};
  j.kind = sw_ta::job::start;
  sw_ta_run(t, &j);
  if (j.ended || j.result != 0) {
    *error = j.ended ? "application ended at start with " + std::to_string(t->exit_code)
                     : "application start answered " + std::to_string(j.result);
    return 0;
  }
  t->app_object = j.target;
  t->state = sw_ta_state::running;
  return t->id;
}

sw_ta *sw_ta_find(uint32_t id) {
  std::lock_guard<std::mutex> lk(g_tas_m);
  auto it = g_tas.find(id);
  return it == g_tas.end() ? nullptr : it->second.get();
}

namespace {

constexpr int32_t kOpenerTargetDead = -90;

bool ta_identity(sw_ta *ta, uint8_t out[16]) {
  auto *uuid = ta->dl ? static_cast<const uint8_t *>(dlsym(ta->dl, "ta_uuid")) : nullptr;
  if (uuid == nullptr) return false;
  std::memcpy(out, uuid, 16);
  return true;
}

// An object of another application, reached by running the call on its
// thread. Only buffers cross: no object of the caller can be handed on.
struct ta_proxy {
  uint32_t ta;
  uint32_t held;
};

int32_t proxy_invoke(sw_object *self, sw_ta *, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  auto *p = static_cast<ta_proxy *>(self->state);
  sw_ta *t = sw_ta_find(p->ta);
  if (t == nullptr || t->state != sw_ta_state::running) return Object_ERROR;
  uint32_t first_obj = ObjectCounts_num_bi(counts) + ObjectCounts_num_bo(counts);
  if (ObjectCounts_num_oo(counts) != 0) return Object_ERROR_INVALID;
  for (uint32_t i = 0; i < ObjectCounts_num_oi(counts); ++i)
    if (args[first_obj + i].o.invoke != nullptr) return Object_ERROR_INVALID;
  sw_ta::job j{};
  j.kind = sw_ta::job::call_local;
  j.target = p->held;
  j.op = op;
  j.args = args;
  j.counts = counts;
  sw_ta_run(t, &j);
  return j.ended ? Object_ERROR : j.result;
}

void proxy_destroy(sw_object *self) {
  auto *p = static_cast<ta_proxy *>(self->state);
  sw_ta *t = sw_ta_find(p->ta);
  if (t != nullptr && t->state == sw_ta_state::running && t != sw_current_ta()) {
    sw_ta::job j{};
    j.kind = sw_ta::job::release_local;
    j.target = p->held;
    sw_ta_run(t, &j);
  }
  delete p;
}
const sw_object_ops k_proxy_ops = {"session of another application", proxy_invoke, proxy_destroy};

// Op 1: {cancellation id, time-out, paramTypes, mask}, the target's 16-byte
// identity, the four parameter buffers each way, four objects, the session out.
int32_t opener_invoke(sw_object *, sw_ta *caller, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & Object_OP_METHOD_MASK) != 1 || counts != ObjectCounts_pack(6, 5, 4, 1) || args[0].b.size != 16 ||
      args[1].b.size != 16 || args[6].b.size != 24)
    return Object_ERROR_INVALID;
  for (uint32_t i = 0; i < 4; ++i)
    if (args[11 + i].o.invoke != nullptr) return Object_ERROR_INVALID;
  args[15].o = Object{nullptr, 0};
  sw_ta *target = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_tas_m);
    for (auto &[id, t] : g_tas) {
      uint8_t uuid[16];
      if (t->state == sw_ta_state::running && ta_identity(t.get(), uuid) && std::memcmp(uuid, args[1].b.ptr, 16) == 0)
        target = t.get();
    }
  }
  // An application cannot serve a session on the thread that waits for it.
  if (target == nullptr || target == caller) return kOpenerTargetDead;
  sw_ta::job j{};
  j.kind = sw_ta::job::gp_open_from_ta;
  j.target = target->app_object;
  j.args = args;
  j.counts = counts;
  ta_identity(caller, j.client_uuid);
  sw_ta_run(target, &j);
  if (j.ended) return kOpenerTargetDead;
  if (j.result != 0) return j.result;
  if (j.target != 0) args[15].o = sw_remote(caller, sw_object_make(&k_proxy_ops, new ta_proxy{target->id, j.target}));
  return 0;
}
const sw_object_ops k_opener_ops = {"session opener", opener_invoke, nullptr};

}  // namespace

sw_ref sw_gp_opener_object() { return sw_object_make(&k_opener_ops, nullptr); }

uint32_t sw_ta_offering(uint32_t service, uint32_t *target) {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lk(g_tas_m);
    for (auto &[id, ta] : g_tas)
      if (ta->state != sw_ta_state::ended) ids.push_back(id);
  }
  for (uint32_t id : ids) {
    sw_ta *ta = sw_ta_find(id);
    if (!ta || ta->state == sw_ta_state::ended) continue;
    sw_ta::job j{};
    j.kind = sw_ta::job::open;
    j.target = ta->app_object;
    j.service = service;
    sw_ta_run(ta, &j);
    if (!j.ended && j.result == 0 && j.target != 0) {
      *target = j.target;
      return id;
    }
  }
  return 0;
}
