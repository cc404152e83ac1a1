// Helpers of the library's tests: the text traced to console port 0, waiting for a
// condition another thread brings about, and callers' messages built by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/common/vapi/gtl_msg.h"
#include "platform/ports.h"

// Everything queued on output port 0 since the last call.
inline std::string read_port0() {
  std::string all;
  char buf[kPortMaxMessage];
  int n;
  while ((n = port_OutRead(0, buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// True as soon as done() is; false when it is not after `ms`.
template <typename F>
bool eventually(F done, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A caller's message in host form. The payload is allocated to its byte length exactly,
// so a read beyond it is caught.
struct Cmd {
  uint8_t len, index, type, cls;
  uint16_t fcode;
  std::vector<uint16_t> params;
};
struct Msg {
  GtlMsg m{};
  std::unique_ptr<uint8_t[]> p;
};
inline Msg host_msg(uint16_t channel, const std::vector<Cmd>& cmds, uint32_t trailing = 4) {
  uint32_t len = trailing;
  for (const auto& c : cmds) len += msp_round4(c.len);
  Msg out;
  out.p.reset(new uint8_t[len ? len : 1]());
  uint32_t at = 0;
  for (const auto& c : cmds) {
    uint8_t* q = out.p.get() + at;
    q[0] = c.len;
    q[1] = c.index;
    q[2] = c.type;
    q[3] = c.cls;
    put_le16(q + 4, c.fcode);
    for (size_t i = 0; i < c.params.size(); ++i) put_le16(q + 8 + 2 * i, c.params[i]);
    at += msp_round4(c.len);
  }
  out.m = {kGtlMsgCommand, static_cast<uint16_t>(len), channel, 0, len, out.p.get()};
  return out;
}

// A channel command (class 2, type 0) of the given parameters.
inline Cmd config(uint16_t fcode, std::vector<uint16_t> params = {}, uint8_t index = 0) {
  return {static_cast<uint8_t>(8 + 2 * params.size()), index, 0, 2, fcode, params};
}
// A supervisor command (class 6) of the given type.
inline Cmd supv(uint16_t fcode, std::vector<uint16_t> params = {}, uint8_t type = 0) {
  return {static_cast<uint8_t>(8 + 2 * params.size()), 0, type, 6, fcode, params};
}

// A caller's message of exactly these payload bytes.
inline Msg raw_msg(uint16_t channel, const std::vector<uint8_t>& bytes) {
  Msg out;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  out.p.reset(new uint8_t[len ? len : 1]());
  std::copy(bytes.begin(), bytes.end(), out.p.get());
  out.m = {kGtlMsgCommand, static_cast<uint16_t>(len), channel, 0, len, out.p.get()};
  return out;
}
