// Text the AT handler puts together on the IoT client's heap, never the
// host's: a peer's long value meets the client's shortage, not the host's.
#ifndef ATHDL_TEXT_H
#define ATHDL_TEXT_H

#include <stdio.h>
#include <string.h>

#include "lwm2m_core.h"

// Text put together on the client's heap: a line of a result, or a whole
// response. A shortage marks it short and keeps what it had; the caller
// answers -60.
class athdl_text {
public:
  athdl_text() = default;
  athdl_text(const athdl_text &) = delete;
  athdl_text &operator=(const athdl_text &) = delete;
  ~athdl_text() { lwm2m_free(p_); }

  athdl_text &add(const char *s, size_t n) {
    if (short_ || n == 0) return *this;
    if (n >= cap_ - len_ || cap_ == 0) {
      size_t cap = cap_ ? cap_ : 64;
      while (cap - len_ <= n) cap *= 2;
      auto *p = static_cast<char *>(lwm2m_malloc(cap));
      if (p == nullptr) {
        short_ = true;
        return *this;
      }
      if (len_) memcpy(p, p_, len_);
      lwm2m_free(p_);
      p_ = p;
      cap_ = cap;
    }
    memcpy(p_ + len_, s, n);
    len_ += n;
    p_[len_] = '\0';
    return *this;
  }
  athdl_text &add(const char *s) { return add(s, strlen(s)); }
  athdl_text &add(const athdl_text &t) { return add(t.c_str(), t.size()); }
  athdl_text &add_int(long long v) {
    char b[24];
    snprintf(b, sizeof b, "%lld", v);
    return add(b);
  }
  void clear() {
    len_ = 0;
    if (p_) p_[0] = '\0';
  }
  const char *c_str() const { return p_ ? p_ : ""; }
  size_t size() const { return len_; }
  bool short_of_memory() const { return short_; }

private:
  char *p_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  bool short_ = false;
};

#endif
