// The TLS wrapper's buffers: zeroed heap blocks or packet buffers with room
// for the headers in front, and the network-services calls that give them
// to loaded applications. An application gets a handle of its own table,
// never the buffer's address, and copies only its own memory into a buffer
// of its own, inside the buffer.
#include <string.h>

#include "memheap.h"
#include "net_pkt.h"
#include "ssl_internal.h"
#include "zubo_handles.h"

namespace {

constexpr uint32_t kHeadroom = 88;
// An application's buffer is at most a record's largest plain fragment
// with its headers: the calls cannot drain the firmware's heap.
constexpr uint32_t kAppBufferMax = 16384 + 2048;

bool packet_mode(uint32_t mode) { return (mode & 3u) == 1u; }
bool refused_mode(uint32_t mode) { return (mode & 3u) == 3u; }

struct app_buffer {
  void *buffer;
  uint32_t length;
  uint32_t mode;
};
zubo_handles::family_lock g_lock;
zubo_handles::table<app_buffer, 8, 4, 5> g_buffers;

bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

}  // namespace

extern "C" void *ssl_alloc_buffer(uint32_t length, uint32_t mode) {
  if (refused_mode(mode)) return nullptr;
  if (!packet_mode(mode)) return sys_calloc(1, length ? length : 1);
  net_pkt *p = net_pkt_alloc(length + kHeadroom, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + kHeadroom;
  p->pkt_len = p->data_len = length;
  return p;
}

extern "C" int32_t ssl_free_buffer(void *buffer, uint32_t mode) {
  if (!buffer || refused_mode(mode)) return -1;
  if (packet_mode(mode))
    net_pkt_free(static_cast<net_pkt *>(buffer));
  else
    sys_free(buffer);
  return 0;
}

extern "C" int32_t ssl_copy_to_buffer(void *buffer, uint32_t offset, const void *data, uint32_t length,
                                      uint32_t mode) {
  if (!buffer || !data || refused_mode(mode)) return -1;
  if (!packet_mode(mode)) {
    memcpy(static_cast<uint8_t *>(buffer) + offset, data, length);
    return 0;
  }
  auto *p = static_cast<net_pkt *>(buffer);
  return net_pkt_write(p, static_cast<int32_t>(offset), data, static_cast<int32_t>(length)) ==
                 static_cast<int32_t>(length)
             ? 0
             : -1;
}

extern "C" int32_t zubo_ssl_buffer_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                        uint32_t a5) {
  const void *module = zubo_handles::caller_module();
  if (!module) return -1;
  zubo_handles::guard g(g_lock);
  switch (id) {
  case ZUBO_SSL_BUFFER_ALLOC: {
    if (!a1 || a1 > kAppBufferMax || refused_mode(a2)) return 0;
    void *b = ssl_alloc_buffer(a1, a2);
    if (!b) return 0;
    uint32_t h = g_buffers.add(module, app_buffer{b, a1, a2 & 3u});
    if (!h) ssl_free_buffer(b, a2);
    return static_cast<int32_t>(h);
  }
  case ZUBO_SSL_BUFFER_FREE: {
    app_buffer *b = g_buffers.find(module, a1);
    if (!b || (a2 & 3u) != b->mode) return -1;
    ssl_free_buffer(b->buffer, b->mode);
    g_buffers.remove(module, a1);
    return 0;
  }
  case ZUBO_SSL_BUFFER_COPY: {
    app_buffer *b = g_buffers.find(module, a1);
    if (!b || (a5 & 3u) != b->mode || !a4 || a2 > b->length || a4 > b->length - a2 || !mine(a3, a4)) return -1;
    return ssl_copy_to_buffer(b->buffer, a2, reinterpret_cast<const void *>(static_cast<uintptr_t>(a3)), a4,
                              b->mode);
  }
  default: return -1;
  }
}

void ssl_buffers_module_stopped(const void *module) {
  zubo_handles::guard g(g_lock);
  g_buffers.remove_module(module, [](app_buffer &b) { ssl_free_buffer(b.buffer, b.mode); });
}

void ssl_buffers_reset(void) {
  zubo_handles::guard g(g_lock);
  g_buffers.reset();
}
