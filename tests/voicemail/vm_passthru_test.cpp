// The prepared DSP command rows against the emulated DSP: their bytes as prepared, the
// senders' levels and connections, the DSP mode rule, the timeslot loop, the rows'
// locks under two threads, and the multicast group table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sstream>
#include <thread>

#include "link/control/link_state.h"
#include "tests/vapi/vapi_rig.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_mcast.h"
#include "voicemail/vm_passthru.h"

namespace {

// Row, level (D device, C connection), class, type, function, command length, byte
// length, parameter words; "special" rows hold byte fields checked on their own.
const char* const kGolden[] = {
    "0 C C2 116 0E01 10 10 0001",
    "1 C C2 116 0E01 10 10 0000",
    "2 C C2 116 0E00 10 10 0001",
    "3 C C2 116 0E00 10 10 0000",
    "4 C C2 116 00FB 10 10 0001",
    "5 C C2 116 00FB 10 10 0000",
    "6 C 02 0 8000 22 24 0001 0080 0000 0000 0000 3412 7856",
    "7 C 02 0 8000 10 12 0000",
    "8 C 02 0 8001 16 16 1433 0000 0004 0404",
    "9 C 02 0 8001 16 16 1439 0000 0004 0404",
    "10 C 02 0 8001 16 16 1433 8000 0004 0404",
    "11 C 02 0 8092 10 12 0000",
    "12 C 02 0 8092 10 12 0101",
    "13 C 02 0 8000 10 12 0010",
    "14 C 02 0 9400 12 16 0401 0402",
    "15 C 02 5 9402 12 12 0000 0000",
    "16 D 06 0 0011 10 12 0000",
    "17 C 02 0 8002 12 12 0030 0000",
    "18 D 06 0 9310 8 8 ",
    "19 D 06 0 9312 16 16 0000 0000 0002 0000",
    "20 D 06 0 9312 16 16 0000 0000 0003 0000",
    "21 D 06 0 0111 16 16 0000 0001 145E 3213",
    "22 D 05 0 0000 8 10 ",
    "23 D 06 0 0111 16 16 0000 0001 145E 2913",
    "24 C 02 0 9002 14 16 0000 E000 0100",
    "25 C 02 0 9010 24 26 special",
    "26 C 02 0 9000 38 40 special",
    "27 D 06 1 0702 8 10 ",
    "28 D 06 1 0703 10 10 0009",
    "29 D 06 1 0706 10 10 0009",
    "30 D 06 0 0701 14 16 0005 0001 0000",
    "31 D 06 0 0701 14 16 0001 0000 0000",
    "32 D 06 0 0701 14 16 0010 0000 0000",
    "33 D 06 0 0706 34 36 0901 0001 0002 0000 FFFF 0000 1770 0000 9C40 0001 0005 0001 0000",
    "34 C 02 0 8006 10 12 9007",
    "35 C 02 0 8006 10 12 0000",
    "36 C 02 0 8002 10 12 0030",
    "37 C 02 0 8002 10 12 0033",
    "38 D 06 0 0424 12 12 01FF 0001",
    "39 D 06 0 0425 12 12 0000 0000",
    "40 C 02 0 9400 14 16 0402 0420 0014",
    "41 C 02 0 9404 12 12 0001 0000",
    "42 C 02 0 9403 8 8 ",
    "43 C 02 0 9402 8 8 ",
    "44 C 02 0 8200 76 76 special",
    "45 D 06 0 9332 28 28 01FF 011F 0004 001C 0014 001C 0008 001C 0018 001C",
    "46 D 06 0 9331 14 16 0000 0001 0001",
    "47 D 06 0 9330 16 16 0000 0001 001F 0000",
    "48 D 06 0 0702 14 16 0000 0000 0000",
    "49 D 06 0 0703 16 16 0009 0000 0000 0000",
    "50 D 06 0 0701 14 16 0001 0000 0000",
    "51 D 06 0 0706 10 10 0009",
    "52 D 06 1 0025 8 10 ",
    "53 C 02 0 8200 18 20 8812 0000 0070 0070 28A0",
    "54 C 02 0 8201 84 86 special",
    "55 C C2 116 0803 10 12 0001",
    "56 C C2 116 0803 10 12 0000",
    "57 C C2 116 0802 10 12 0001",
    "58 C C2 116 0802 10 12 0000",
    "59 C C2 116 1010 10 12 0001",
    "60 C C2 116 1011 10 12 0001",
    "61 C C2 116 1012 10 12 0001",
    "62 C C2 116 00FB 10 12 0001",
    "63 C C2 116 00FB 10 12 0000",
    "64 C 02 0 8002 12 12 0001 0000",
};

// The rows are global and senders write into them: the timeslot sender, for one, leaves 31 in row
// 38 where 01FF is expected here. This test has no fixture to restore them, so it must run before
// such senders in the same process.
TEST(PassThruRows, EveryRowHoldsItsPreparedCommand) {
  ASSERT_EQ(sizeof kGolden / sizeof kGolden[0], kPassThruRows);
  for (const char* line : kGolden) {
    std::istringstream in(line);
    unsigned row, cls, type, fcode, cmd_len, byte_len;
    std::string level;
    in >> std::dec >> row >> level >> std::hex >> cls >> std::dec >> type >> std::hex >> fcode >> std::dec >>
        cmd_len >> byte_len;
    const PassThruTemplate& t = g_passthru_tmpl[row];
    SCOPED_TRACE(line);
    EXPECT_EQ(t.flags, 3);
    // Device rows carry 0xFFFF as their channel. Connection rows hold 0 until a sender addresses
    // them.
    EXPECT_EQ(t.channel, level == "D" ? 0xFFFF : 0);
    EXPECT_EQ(t.byte_length, byte_len);
    // Rows 0 to 5 have a message length of 12 although their byte length is 10. In the other rows
    // the two agree.
    EXPECT_EQ(t.msg_length, row < 6 ? 12u : byte_len);
    // The command starts with an 8-byte head: length, zero, type, class, then the function code
    // and a zero word, both low byte first. Parameter word k therefore lies at byte 8 + 2k.
    EXPECT_EQ(t.payload[0], cmd_len);
    EXPECT_EQ(t.payload[1], 0);
    EXPECT_EQ(t.payload[2], type);
    EXPECT_EQ(t.payload[3], cls);
    EXPECT_EQ(get_le16(t.payload + 4), fcode);
    EXPECT_EQ(get_le16(t.payload + 6), 0);
    std::string word;
    unsigned k = 0;
    bool special = false;
    while (in >> word) {
      if (word == "special") {
        special = true;
        break;
      }
      EXPECT_EQ(tmpl_param(t, k), std::stoul(word, nullptr, 16)) << "word " << k;
      ++k;
    }
    if (!special) {  // nothing behind the words, up to the byte length
      // The byte length may exceed the command length. Row 7 has one word and 12 bytes, so bytes
      // 10 and 11 are padding and must be zero.
      for (size_t b = 8 + 2 * k; b < byte_len; ++b) EXPECT_EQ(t.payload[b], 0) << "byte " << b;
    }
  }
}

// The first `n` parameter words of a logged command (its words start with word 6).
std::vector<uint16_t> words(const DspLogEntry& e, size_t n) {
  // Word 6 is skipped, so the entry must hold at least that one. A command shorter than `n` gives
  // fewer words instead of reading past its end.
  std::vector<uint16_t> w(e.words.begin() + 1, e.words.begin() + static_cast<long>(std::min(e.words.size(), n + 1)));
  return w;
}

// `from` counts from the start of the payload, its 8-byte head included, and `from + n` must stay
// inside the payload.
std::vector<uint8_t> bytes(const PassThruTemplate& t, size_t from, size_t n) {
  return std::vector<uint8_t>(t.payload + from, t.payload + from + n);
}

TEST(PassThruRows, KeyHeaderAndRedirectRowsHoldTheirByteFields) {
  const PassThruTemplate& r44 = g_passthru_tmpl[44];
  EXPECT_EQ(tmpl_param(r44, 0), 0xA392);
  EXPECT_EQ(tmpl_param(r44, 4), 0x14A0);
  // Five parameter words end at byte 18, and 58 more bytes reach the row's length of 76, so the
  // whole rest of the command is covered.
  EXPECT_EQ(bytes(r44, 18, 58), std::vector<uint8_t>(58, 0));  // key, salt and the further key field: zero
  const PassThruTemplate& r54 = g_passthru_tmpl[54];
  EXPECT_EQ(tmpl_param(r54, 0), 0x0800);
  EXPECT_EQ(bytes(r54, 10, 74), std::vector<uint8_t>(74, 0));
  const PassThruTemplate& r25 = g_passthru_tmpl[25];
  EXPECT_EQ(tmpl_param(r25, 0), 1);
  // The Ethernet header starts at byte 10, behind one parameter word. The low bit of its first
  // byte is the group bit, and the EtherType follows 12 bytes on, at byte 22.
  EXPECT_EQ(r25.payload[10] & 1, 1);  // a multicast destination
  EXPECT_EQ(bytes(r25, 22, 2), (std::vector<uint8_t>{0x08, 0x00}));
  const PassThruTemplate& r26 = g_passthru_tmpl[26];
  // The IP header starts at byte 10: version 4 with five header words, protocol 17 (UDP) at offset
  // 9, and the UDP ports behind its 20 bytes, at byte 30.
  EXPECT_EQ(r26.payload[10], 0x45);
  EXPECT_EQ(r26.payload[19], 17);
  EXPECT_EQ(bytes(r26, 30, 4), (std::vector<uint8_t>{0x80, 0xE8, 0x80, 0xE8}));  // 33000 -> 33000

  const PassThruTemplate& ip = g_redirect_tmpl[0];
  EXPECT_EQ(ip.channel, 0xFFFF);
  EXPECT_EQ(ip.payload[0], 52);
  EXPECT_EQ(ip.payload[2], 120);
  EXPECT_EQ(ip.payload[3], 0xC2);
  EXPECT_EQ(get_le16(ip.payload + 4), 0x0004);
  EXPECT_EQ(tmpl_param(ip, 0), 4);
  // Here a whole frame head lies in the row: Ethernet from byte 10, IP from 24 and UDP from 44,
  // which ends at the command length of 52. 0x4000 is the don't-fragment bit, 128 the time to
  // live.
  EXPECT_EQ(bytes(ip, 22, 12), (std::vector<uint8_t>{0x08, 0x00, 0x45, 0, 0, 0, 0, 0, 0x40, 0x00, 128, 17}));
  EXPECT_EQ(bytes(ip, 44, 8), (std::vector<uint8_t>{0x80, 0xE8, 0x1F, 0x42, 0, 0, 0, 0}));  // 33000, 8002
  const PassThruTemplate& csme = g_redirect_tmpl[1];
  EXPECT_EQ(csme.payload[0], 24);
  EXPECT_EQ(get_le16(csme.payload + 4), 0x0001);
  // The EtherType is the last field: bytes 22 and 23 complete the command length of 24.
  EXPECT_EQ(bytes(csme, 22, 2), (std::vector<uint8_t>{0x88, 0x9B}));
  const PassThruTemplate& r2 = g_redirect_tmpl[2];
  EXPECT_EQ(r2.payload[2], 116);
  EXPECT_EQ(get_le16(r2.payload + 4), 0x00FB);
  EXPECT_EQ(tmpl_param(r2, 0), 1);
  EXPECT_EQ(g_redirect_index, 1);

  // Each voice channel has its own pair of frame commands, prepared as bare 8-byte heads with the
  // same function codes as rows 42 and 43.
  for (unsigned ch = 0; ch < kVoiceChannels; ++ch) {
    for (const PassThruTemplate* t : {&g_playframe_short_tmpl[ch], &g_playframe_long_tmpl[ch]}) {
      EXPECT_EQ(t->flags, 3);
      EXPECT_EQ(t->msg_length, 8);
      EXPECT_EQ(t->channel, 0);
      EXPECT_EQ(t->byte_length, 8u);
      EXPECT_EQ(bytes(*t, 0, 4), (std::vector<uint8_t>{8, 0, 0, 2}));
    }
    EXPECT_EQ(get_le16(g_playframe_short_tmpl[ch].payload + 4), 0x9403);
    EXPECT_EQ(get_le16(g_playframe_long_tmpl[ch].payload + 4), 0x9402);
  }
}

// The engine's rows against the emulated DSP; channel 2 has a connection.
class PassThruSend : public VapiRig {
 protected:
  void SetUp() override {
    VapiRig::SetUp();
    for (auto& id : g_chan_conn_id) id = -1;
    ASSERT_EQ(VAPI_CreateConnection(0, 2, 2, 2, 0, nullptr, nullptr), 0);
    g_chan_conn_id[2] = 2;
    // No valid mode equals -1, so the first mode a test asks for counts as a change and is sent,
    // whatever an earlier test left behind.
    g_dsp_mode = -1;
    // Set last, so that the commands of creating the connection stay out of what `since()`
    // returns.
    mark();
  }
  void TearDown() override {
    g_chan_conn_id[2] = -1;
    VapiRig::TearDown();
  }
  void mark() { from_ = dsp_emu_log().size(); }
  // The commands the DSP took since the mark, of function `fcode` (all for 0).
  std::vector<DspLogEntry> since(uint16_t fcode = 0) {
    // Works on a copy of the log and leaves the mark where it is, so repeated calls return the
    // same commands plus any new ones.
    std::vector<DspLogEntry> all = dsp_emu_log(), out;
    for (size_t i = from_; i < all.size(); ++i)
      if (fcode == 0 || all[i].fcode == fcode) out.push_back(all[i]);
    return out;
  }
  static std::string traces() {
    std::string out;
    char buf[kPortMaxMessage + 1];
    // Reads until the port has nothing more, which also empties it. The buffer has one byte beyond
    // the longest message.
    for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  size_t from_ = 0;
};

TEST_F(PassThruSend, RowsGoToTheDeviceOrTheChannelsConnection) {
  Set_PassThru_Cmd_Device(31);
  Set_PassThru_Cmd(2, kRowSpeechOut);
  auto log = since();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].channel, 0xFFFF);
  EXPECT_EQ(log[0].fcode, 0x0701);
  EXPECT_EQ(words(log[0], 3), (std::vector<uint16_t>{1, 0, 0}));
  EXPECT_NE(log[1].channel, 0xFFFF);
  EXPECT_EQ(dsp_emu_device().channels.count(log[1].channel), 1u);  // the connection's own channel
  EXPECT_EQ(log[1].fcode, 0x9404);
  EXPECT_EQ(log[1].cls, 2);

  // A channel without a connection: the library refuses, the sender traces it.
  UT_SetDebugLevel(0, 1);
  // Drops earlier trace text, so the two failure lines looked for below come from the two sends
  // that follow.
  traces();
  mark();
  Set_PassThru_Cmd(5, kRowSpeechOut);
  Set_PassThru_Cmd_ConID(-1, kRowVoiceOff);
  EXPECT_TRUE(since().empty());
  std::string out = traces();
  EXPECT_NE(out.find("Set_PassThru_Cmd : FAIL = -68002 !!!!!!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Set_PassThru_Cmd_ConID : FAIL = -68002 !!!!!!\n"), std::string::npos) << out;
}

TEST_F(PassThruSend, TheDspModeIsSentOnlyWhenItChanges) {
  EXPECT_EQ(va_set_dsp_mode(2), 0);
  EXPECT_EQ(va_set_dsp_mode(2), 0);
  // Modes 6 and -2 are out of range: they return -1, send no command and leave the stored mode at
  // 2.
  EXPECT_EQ(va_set_dsp_mode(6), -1);
  EXPECT_EQ(va_set_dsp_mode(-2), -1);
  auto log = since(0x0701);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(words(log[0], 3), (std::vector<uint16_t>{5, 1, 0}));
  EXPECT_EQ(g_dsp_mode, 2);
  mark();
  // The start-up's sequence: codes 1 (ports), 17 (address), 5 (row 48), none (row 49).
  va_passthru_cmd33(0, 60000, 64095);
  va_passthru_cmd33_pair(4, 0x0A0A0AF6, 8002, 8990);
  // Mode 2 was sent at the top of the test, but the two calls before this one moved the DSP to
  // modes 0 and 4, so code 5 has to go again. The next call asks for mode 2 once more and sends
  // just its row.
  va_passthru_cmd48(2, 16);
  va_passthru_cmd49(2, 3, 16);
  std::vector<uint16_t> codes, fcodes;
  for (const auto& e : since()) {
    fcodes.push_back(e.fcode);
    // `words[0]` is word 6 of the command, so the mode code, its first parameter, is `words[1]`.
    if (e.fcode == 0x0701) codes.push_back(e.words[1]);
  }
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 17, 5}));
  EXPECT_EQ(fcodes, (std::vector<uint16_t>{0x0701, 0x0706, 0x0701, 0x0706, 0x0706, 0x0701, 0x0702, 0x0703}));
  auto filters = dsp_emu_device().filters;
  ASSERT_EQ(filters.size(), 3u);
  // The address 0x0A0A0AF6 goes in as the words 0A0A and 0AF6, high half first, and appears twice.
  // The ports have a filter of their own, the next one.
  EXPECT_EQ(filters[1], (std::vector<uint16_t>{0x0301, 1, 16, 0xFFFF, 0xFFFF, 0x0A0A, 0x0AF6, 0x0A0A, 0x0AF6, 2,
                                               0x0900, 0, 0}));
  EXPECT_EQ(filters[2], (std::vector<uint16_t>{0x0901, 1, 2, 0, 0xFFFF, 0, 8002, 0, 8990, 1, 5, 1, 0}));
  EXPECT_EQ(dsp_emu_device().cmd0703, (std::vector<uint16_t>{3, 16, 0, 0}));
}

TEST_F(PassThruSend, TheTimeslotRowGoesOncePerTimeslotAndEndsAt31) {
  Set_PassThru_TimeSlot_Mode(kRowTimeslot);
  auto log = since(0x0424);
  ASSERT_EQ(log.size(), 32u);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(log[i].words[1], i);
  // The loop writes the timeslot into the row itself and does not put the prepared 01FF back, so
  // the last value stays.
  EXPECT_EQ(tmpl_param(g_passthru_tmpl[kRowTimeslot], 0), 31);
  EXPECT_EQ(tmpl_param(g_passthru_tmpl[kRowTimeslot], 1), 1);
  EXPECT_EQ(dsp_emu_device().timeslots.size(), 32u);
}

TEST_F(PassThruSend, TwoThreadsSendingOneRowEachSendTheirOwnValues) {
  constexpr int kRounds = 150;
  // Both threads fill and send the same row. Value 5 brings a second word of 1 and value 7 one of
  // 0, so a lock that did not span both the filling and the sending could show up as 5 0 0 or 7 1
  // 0.
  auto sender = [](uint16_t value) {
    for (int i = 0; i < kRounds; ++i) va_passthru_cmd48(-1, value);  // the mode is refused, the row goes
  };
  std::thread a(sender, 5), b(sender, 7);
  a.join();
  b.join();
  int fives = 0, sevens = 0;
  for (const auto& e : since(0x0702)) {
    std::vector<uint16_t> w = words(e, 3);
    if (w == std::vector<uint16_t>{5, 1, 0})
      ++fives;
    else if (w == std::vector<uint16_t>{7, 0, 0})
      ++sevens;
    else
      ADD_FAILURE() << "mixed values " << w[0] << " " << w[1];
  }
  // Exact counts also show that no command was lost or sent twice, which a check for mixed values
  // alone would miss.
  EXPECT_EQ(fives, kRounds);
  EXPECT_EQ(sevens, kRounds);
}

TEST_F(PassThruSend, MulticastGroupsEnterTheDspOnceUpToTwenty) {
  // The group table is global and 0 marks a free entry. Groups left by another test would bring
  // the limit of twenty forward.
  for (auto& g : g_mcast_groups) g = 0;
  uint32_t all_hosts = inet_addr("224.0.0.1");
  EXPECT_EQ(vc_mcast_group_add(all_hosts), 1);
  // The result is 1 for a new group, 2 for one already in the table and 0 when the table is full.
  // Just the first case sends a command.
  EXPECT_EQ(vc_mcast_group_add(all_hosts), 2);
  auto log = since(0x0111);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(dsp_param_bytes(log[0].words, 2), (std::vector<uint8_t>{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
  EXPECT_EQ(log[0].channel, 0xFFFF);
  for (int i = 1; i < 20; ++i) {
    std::string group = "239.1.2." + std::to_string(i);
    EXPECT_EQ(vc_mcast_group_add(inet_addr(group.c_str())), 1) << group;
  }
  EXPECT_EQ(vc_mcast_group_add(inet_addr("239.1.3.1")), 0);  // the 21st
  EXPECT_EQ(since(0x0111).size(), 20u);
  EXPECT_EQ(dsp_param_bytes(since(0x0111).back().words, 2),
            (std::vector<uint8_t>{0x01, 0x00, 0x5E, 0x01, 0x02, 0x13}));
  for (auto& g : g_mcast_groups) g = 0;
}

}  // namespace
