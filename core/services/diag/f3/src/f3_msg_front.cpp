// The sends' entry points: every layer calls these, the message service
// behind the registered sink stores what they are given.
#include "f3_msg_sink.h"

namespace {

// Until the image registers the message service a send is dropped: there is
// nothing yet to store it in.
const f3_msg_sink *g_sink;

const f3_msg_sink *sink() { return g_sink; }

void send(const f3_msg_const *rec, uint32_t hashed, uint32_t nargs, const uint32_t *args) {
  if (const f3_msg_sink *s = sink()) s->send(rec, hashed, nargs, args);
}

void send_ext(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t nargs,
              const uint32_t *args) {
  if (const f3_msg_sink *s = sink()) s->send_ext(rec, id_kind, id, nargs, args);
}

} // namespace

extern "C" void f3_msg_sink_set(const f3_msg_sink *s) { g_sink = s; }

extern "C" void f3_msg_send0(const f3_msg_const *rec) { send(rec, 0, 0, nullptr); }

extern "C" void f3_msg_send1(const f3_msg_const *rec, uint32_t a1) { send(rec, 0, 1, &a1); }

extern "C" void f3_msg_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2) {
  const uint32_t a[] = {a1, a2};
  send(rec, 0, 2, a);
}

extern "C" void f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[] = {a1, a2, a3};
  send(rec, 0, 3, a);
}

extern "C" void f3_msg_hash_send0(const f3_msg_const *rec) { send(rec, 1, 0, nullptr); }

extern "C" void f3_msg_hash_send1(const f3_msg_const *rec, uint32_t a1) { send(rec, 1, 1, &a1); }

extern "C" void f3_msg_hash_send2(const f3_msg_const *rec, uint32_t a1, uint32_t a2) {
  const uint32_t a[] = {a1, a2};
  send(rec, 1, 2, a);
}

extern "C" void f3_msg_hash_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t a[] = {a1, a2, a3};
  send(rec, 1, 3, a);
}

extern "C" void f3_msg_send_var(const f3_msg_const *rec, uint32_t count, ...) {
  const f3_msg_sink *s = sink();
  if (!s) return;
  va_list ap;
  va_start(ap, count);
  s->send_var(rec, count, ap);
  va_end(ap);
}

extern "C" void f3_msg_send3_log(const f3_msg_const_full *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (const f3_msg_sink *s = sink()) s->send_log(rec, a1, a2, a3);
}

extern "C" void f3_msg_sprintf(const f3_msg_const_full *rec, ...) {
  const f3_msg_sink *s = sink();
  if (!s) return;
  va_list ap;
  va_start(ap, rec);
  s->send_sprintf(rec, ap);
  va_end(ap);
}

extern "C" uint32_t f3_msg_sprintf_wanted(const f3_msg_const_full *rec) {
  const f3_msg_sink *s = sink();
  if (!s || !rec) return 0;
  return s->wants_sprintf ? s->wants_sprintf(rec) : 1;
}

extern "C" void f3_msg_sprintf_n(const f3_msg_const_full *rec, uint32_t count, ...) {
  uint32_t a[F3_MSG_MAX_ARGS] = {};
  if (count > F3_MSG_MAX_ARGS) count = F3_MSG_MAX_ARGS;
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; ++i) a[i] = va_arg(ap, uint32_t);
  va_end(ap);
  f3_msg_sprintf(rec, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

extern "C" void f3_msg_send_n(const f3_msg_const_full *rec, uint32_t count, ...) {
  if (!rec) return;
  uint32_t a[F3_MSG_MAX_ARGS] = {};
  if (count > F3_MSG_MAX_ARGS) count = F3_MSG_MAX_ARGS;
  va_list ap;
  va_start(ap, count);
  for (uint32_t i = 0; i < count; ++i) a[i] = va_arg(ap, uint32_t);
  va_end(ap);
  switch (count) {
  case 0: f3_msg_send_ext0(rec, F3_MSG_ID_NONE, nullptr); break;
  case 1: f3_msg_send_ext1(rec, F3_MSG_ID_NONE, nullptr, a[0]); break;
  case 2: f3_msg_send_ext2(rec, F3_MSG_ID_NONE, nullptr, a[0], a[1]); break;
  case 3: f3_msg_send_ext3(rec, F3_MSG_ID_NONE, nullptr, a[0], a[1], a[2]); break;
  default:
    f3_msg_send_ext_var(rec, F3_MSG_ID_NONE, nullptr, count, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  }
}

extern "C" void f3_msg_send_ext0(const f3_msg_const_full *rec, uint32_t id_kind, const void *id) {
  send_ext(rec, id_kind, id, 0, nullptr);
}

extern "C" void f3_msg_send_ext1(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1) {
  send_ext(rec, id_kind, id, 1, &a1);
}

extern "C" void f3_msg_send_ext2(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1,
                                 uint32_t a2) {
  const uint32_t a[] = {a1, a2};
  send_ext(rec, id_kind, id, 2, a);
}

extern "C" void f3_msg_send_ext3(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t a1,
                                 uint32_t a2, uint32_t a3) {
  const uint32_t a[] = {a1, a2, a3};
  send_ext(rec, id_kind, id, 3, a);
}

extern "C" void f3_msg_send_ext_var(const f3_msg_const_full *rec, uint32_t id_kind, const void *id, uint32_t count,
                                    ...) {
  const f3_msg_sink *s = sink();
  if (!s) return;
  va_list ap;
  va_start(ap, count);
  s->send_ext_var(rec, id_kind, id, count, ap);
  va_end(ap);
}
