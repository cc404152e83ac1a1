// Values that threads other than their writer read. `Guarded<T>` keeps a value of a few
// bytes (a MAC, an address text) behind a lock of its own: every access copies the
// whole value, so no reader sees half of an update. `Text<N>` is a bounded text as
// such a value. Both are trivially destructible, so a thread that still runs while the
// process exits never reads a torn-down value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

template <size_t N>
struct Text {
  char s[N];

  // `text` cut to N - 1 characters; NULL is empty.
  static Text of(const char* text) {
    Text t{};
    if (text != nullptr) std::snprintf(t.s, N, "%s", text);
    return t;
  }
  const char* c_str() const { return s; }
  bool empty() const { return s[0] == '\0'; }
  bool operator==(const char* other) const { return other != nullptr && std::strncmp(s, other, N) == 0; }
  bool operator!=(const char* other) const { return !(*this == other); }
};

using MacBytes = std::array<uint8_t, 6>;

// The six bytes at `p` as a value.
inline MacBytes mac_of(const uint8_t* p) {
  MacBytes m{};
  if (p != nullptr) std::memcpy(m.data(), p, 6);
  return m;
}

template <class T>
class Guarded {
 public:
  constexpr Guarded() : value_{} {}
  constexpr explicit Guarded(const T& value) : value_(value) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }
  void set(const T& value) {
    std::lock_guard<std::mutex> hold(lock_);
    value_ = value;
  }

 private:
  mutable std::mutex lock_;
  T value_;
};
