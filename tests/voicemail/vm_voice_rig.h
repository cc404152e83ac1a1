// In-process rig of the recording and playback tests: the DSP start-up against the
// built-in emulated DSP, a voice connection made for a channel as the connect order
// leaves it (payload type, interval, frame bytes), sized flash stores, and the link's
// transmit queue read back for the answers the engine sends the call server.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"
#include "board/host.h"
#include "link/control/link_state.h"
#include "link/stack/ptlinkmsg.h"
#include "link/stack/ptqueue.h"
#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_store.h"
#include "voicemail/voicemail.h"

using Bytes = std::vector<uint8_t>;

// One answer to the call server: its type and payload.
struct Answer {
  uint8_t type;
  Bytes payload;
  bool operator==(const Answer& o) const { return type == o.type && payload == o.payload; }
};
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  os << "{" << int(a.type) << ":";
  for (uint8_t b : a.payload) os << " " << int(b);
  return os << "}";
}

inline Bytes read_all(const char* path) {
  Bytes out;
  int fd = bfs_open(path, O_RDONLY);
  if (fd < 0) return out;
  uint8_t b[4096];
  ssize_t n;
  while ((n = bfs_read(fd, b, sizeof b)) > 0) out.insert(out.end(), b, b + n);
  bfs_close(fd);
  return out;
}
inline bool exists(const char* path) {
  struct stat st {};
  return bfs_stat(path, &st) == 0;
}
inline void put_bytes(const char* path, const Bytes& b) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  bfs_close(fd);
}
// A marked voice pattern: byte i of stream `seed` (never 0xFF, the silence byte).
inline Bytes voice(size_t n, uint8_t seed = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed * 31 + i / 251) % 255);
  return v;
}
inline Bytes file_ref(uint8_t kind, uint16_t number, uint8_t type = 0) {
  return {kind, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number), type};
}

class VoiceRig : public ::testing::Test {
 protected:
  static constexpr uint8_t kCh = 3;

  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 1u << 20, 1), 0);
    dsp_emu_reset();
    g_local_ip = htonl(0x7F000005);
    g_netmask = inet_addr("255.0.0.0");
    g_bremote = 0;
    gpio_open();
    vm_install_hooks();
    VAINIT();
    for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
    ptMsgQTableInit();
    reader_ = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
    g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
    ASSERT_GE(reader_, 0);
    g_oTraceCmdEvt = 0;
    g_ie72_value = 0;
    g_ie96_enabled = 0;
    g_bdirect = 1;
    str_durp_ipaddr.set(AddressText::of("10.10.10.2"));
    size_stores(100000, 90000);
    g_oFullLedOn = 0;
  }
  void TearDown() override {
    for (uint8_t c = 0; c < kVoiceChannels; ++c) {
      vm_play_end_quiet(c);
      vm_record_end_quiet(c, false);
      if (g_chan_conn_id[c] >= 0) destroy_port_connection(c);
      vm_channel_init(c);
    }
    reap_play_threads();
    VAPI_Close();
    port_OutClose(0);
  }
  static void size_stores(uint32_t f0, uint32_t f1) {
    ASSERT_TRUE(board_host_write_file("dev/nand1.kb", std::to_string(f0)));
    ASSERT_TRUE(board_host_write_file("dev/nand2.kb", std::to_string(f1)));
  }
  // The channel's DSP connection, as a connect order leaves it.
  static void connect(uint8_t ch, uint8_t payload_type = 0, uint16_t interval = 20) {
    create_port_connection(ch);
    ASSERT_EQ(g_chan_conn_id[ch], ch);
    // Its recordings take only the events a test sends, not the host-speech pattern.
    for (const auto& e : dsp_emu_device().channels) dsp_rtp_set_network_recorder(e.first);
    VoiceChannel& c = g_voice_channels[ch];
    c.payload_type = payload_type;
    c.packet_interval = interval;
    c.frame_bytes = static_cast<uint16_t>(interval / 10 * 80);
  }
  // The answers sent since the last call, waiting up to `ms` for at least `want`.
  std::vector<Answer> answers(size_t want = 0, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      uint8_t buf[1200];
      int n = ptMsgQReceive(reader_, buf, sizeof buf);
      if (n > 0) {
        uint32_t id;
        const uint8_t *p1, *p2;
        uint16_t s1, s2;
        if (ptMsgGetIdTwoBlocksPtr(buf, &id, &p1, &s1, &p2, &s2) == 0 && s2 >= 9) {
          uint16_t len = get_be16(p2 + 7);
          if (9u + len <= s2) got_.push_back({p2[6], Bytes(p2 + 9, p2 + 9 + len)});
        }
        continue;
      }
      if (got_.size() >= want || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Answer> out;
    out.swap(got_);
    return out;
  }
  // A speech-data event as the DSP library hands it: command header, frame header,
  // length field at bytes 18-19, voice from byte 20.
  static Bytes event(uint16_t fcode, const Bytes& v, uint16_t length_field) {
    Bytes e(20 + v.size(), 0);
    e[0] = static_cast<uint8_t>(e.size());
    put_le16(&e[4], fcode);
    put_le16(&e[18], length_field);
    std::copy(v.begin(), v.end(), e.begin() + 20);
    return e;
  }
  static Bytes tail_event(const Bytes& v8) {
    Bytes e(16, 0);
    e[0] = 16;
    put_le16(&e[4], 0x9403);
    std::copy(v8.begin(), v8.end(), e.begin() + 8);
    return e;
  }
  static void sink(uint8_t ch, const Bytes& e) { record_data_sink(ch, ch, e.data(), e.size()); }

  ptQueueHandle reader_ = -1;
  std::vector<Answer> got_;
};
