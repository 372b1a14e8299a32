// Text of a bounded length in a fixed buffer, for the names, URLs, paths and
// settings the location clients keep: text that does not fit is refused,
// never grown, so no peer's or file's text takes memory nobody set aside.
#ifndef LOC_TEXT_H
#define LOC_TEXT_H

#include <stddef.h>
#include <string.h>

#include <array>

template <size_t N>
class LocText {
  std::array<char, N + 1> mBuf{};
  size_t mLen = 0;

public:
  static constexpr size_t npos = (size_t)-1;
  static constexpr size_t capacity = N;

  LocText() = default;
  // Construction cuts to the capacity; callers that must know use assign.
  LocText(const char *s) { (void)assign(s ? s : "", s ? strnlen(s, N + 1) : 0, true); }

  // false (and the text unchanged) when it does not fit, unless cut is set.
  bool assign(const char *s, size_t n, bool cut = false) {
    if (n > N) {
      if (!cut) return false;
      n = N;
    }
    memmove(mBuf.data(), s, n);
    mLen = n;
    mBuf[n] = 0;
    return true;
  }
  bool assign(const char *s) { return assign(s, strnlen(s, N + 1)); }
  // false (and the text unchanged) when the result would not fit.
  bool append(const char *s, size_t n) {
    if (n > N - mLen) return false;
    memmove(mBuf.data() + mLen, s, n);
    mLen += n;
    mBuf[mLen] = 0;
    return true;
  }
  bool append(const char *s) { return append(s, strnlen(s, N + 1)); }
  bool append(char c) { return append(&c, 1); }
  template <size_t M>
  bool append(const LocText<M> &t) { return append(t.c_str(), t.size()); }

  const char *c_str() const { return mBuf.data(); }
  const char *data() const { return mBuf.data(); }
  size_t size() const { return mLen; }
  bool empty() const { return mLen == 0; }
  char operator[](size_t i) const { return mBuf[i]; }
  void set(size_t i, char c) {
    if (i < mLen && c != 0) mBuf[i] = c;
  }
  void clear() { mLen = 0; mBuf[0] = 0; }
  // Cuts to n; a longer n leaves the text as it is.
  void cut(size_t n) {
    if (n < mLen) {
      mLen = n;
      mBuf[n] = 0;
    }
  }

  size_t find(char c, size_t from = 0) const {
    for (size_t i = from; i < mLen; i++)
      if (mBuf[i] == c) return i;
    return npos;
  }
  size_t find(const char *s, size_t from = 0) const {
    const size_t n = strlen(s);
    for (size_t i = from; i + n <= mLen; i++)
      if (memcmp(mBuf.data() + i, s, n) == 0) return i;
    return npos;
  }
  size_t rfind(char c) const {
    for (size_t i = mLen; i > 0; i--)
      if (mBuf[i - 1] == c) return i - 1;
    return npos;
  }
  bool starts_with(const char *p) const {
    const size_t n = strlen(p);
    return n <= mLen && memcmp(mBuf.data(), p, n) == 0;
  }
  bool operator==(const char *s) const { return strcmp(mBuf.data(), s) == 0 && strlen(s) == mLen; }
  template <size_t M>
  bool operator==(const LocText<M> &t) const { return t.size() == mLen && memcmp(t.c_str(), mBuf.data(), mLen) == 0; }
};

// A short list of texts, as the engine hands the clients (at most Count).
template <size_t N, size_t Count>
struct LocTextList {
  std::array<LocText<N>, Count> item{};
  size_t count = 0;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const LocText<N> &operator[](size_t i) const { return item[i]; }
  LocText<N> &operator[](size_t i) { return item[i]; }
  const LocText<N> *begin() const { return item.data(); }
  const LocText<N> *end() const { return item.data() + count; }
  void clear() { count = 0; }
  // false when the list is full or the text longer than an item holds.
  bool push(const char *s) {
    if (count == Count || !item[count].assign(s)) return false;
    count++;
    return true;
  }
  bool contains(const char *s) const {
    for (size_t i = 0; i < count; i++)
      if (item[i] == s) return true;
    return false;
  }
};

#endif
