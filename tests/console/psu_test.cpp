// The power-supply monitor's pieces: the reply-frame parser fed byte by byte, the checks
// of a reply, and the control queue the link and the console send to.
#include <gtest/gtest.h>

#include <string>
#include <sys/msg.h>

#include "console/psu_mon.h"

namespace {

// Feeds `bytes` from a fresh parser, 1 ms apart; the states after each byte.
struct Fed {
  PsuFrameParser parser;
  int completes = 0;
  std::string text;  // of the last complete frame
};
Fed feed(const std::string& bytes, uint64_t gap_at = std::string::npos, uint64_t gap_ms = 0) {
  Fed f;
  psu_ParserReset(&f.parser);
  f.parser.last_byte_ms = 0;
  uint64_t now = 1000;
  for (size_t i = 0; i < bytes.size(); ++i) {
    now += i == gap_at ? gap_ms : 1;
    if (psu_FeedByte(&f.parser, bytes[i], now) == kPsuComplete) {
      ++f.completes;
      f.text.assign(f.parser.text, static_cast<size_t>(f.parser.length));
      psu_ParserReset(&f.parser);
    }
  }
  return f;
}

const std::string kGood = "\n\nMC007 PSU OK\n\n\x18";

// Each bad frame yields nothing, and the parser takes the good frame after it.
TEST(PsuParser, BadFramesYieldNothingAndTheNextFrameIsRead) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"byte out of place", std::string("\n\nMC007 A\n\nX")},
      {"three LF", std::string("\n\n\nMC007 PSU OK\n\n\x18")},
      {"early CAN", std::string("\n\nMC007 P\x18SU OK\n\n\x18")},
      {"LF inside the text", std::string("\n\nMC007\nPSU OK\n\n\x18")},
      {"CAN after one LF", std::string("\n\nMC007 PSU OK\n\x18")},
      {"flood", std::string(3000, 'Z') + std::string(500, '\x18')},
  };
  for (const Case& k : cases) {
    Fed bad = feed(k.bytes);
    EXPECT_EQ(bad.completes, 0) << k.what;
    Fed both = feed(k.bytes + kGood);
    EXPECT_EQ(both.completes, 1) << k.what;
    EXPECT_EQ(both.text, "MC007 PSU OK") << k.what;
  }
}

// A frame cut short and then silent: its LF LF would close it; after the silence the
// next LF LF opens a frame instead.
TEST(PsuParser, AFrameThatFallsSilentIsDroppedSoTheNextIsRead) {
  std::string cut = "\n\nMC007 PART";
  Fed f = feed(cut + kGood, cut.size(), kPsuSilenceMs + 10);
  EXPECT_EQ(f.completes, 1);
  EXPECT_EQ(f.text, "MC007 PSU OK");
  Fed quick = feed(cut + kGood);  // without the pause it is one broken frame
  EXPECT_EQ(quick.completes, 0);
}

TEST(PsuParser, TextBeyondAHundredBytesIsDroppedAndTheFrameStillCompletes) {
  std::string text(120, 'a');
  text.replace(0, 5, "MC001");
  Fed f = feed("\n\n" + text + "\n\n\x18");
  ASSERT_EQ(f.completes, 1);
  EXPECT_EQ(f.text, text.substr(0, 100));
}

TEST(PsuChecks, ConfirmationsAndReports) {
  struct Case {
    std::string text;
    int number;  // psu_ParseMcNumber
    int report;  // psu_SaveMcReply into an empty last report
  } cases[] = {
      {"MC007 PSU OK", 7, 12},
      {"PSU MC7 OK", kPsuNoMc, kPsuNoMc},         // its only MC lies in the second field
      {"A MC1 MC7 B", 7, 11},                     // read at the next MC
      {"A " + std::string(21, 'b') + " MC5", kPsuLongField, kPsuLongField},
      {"A " + std::string(20, 'b') + " MC5", 5, 26},
      {"MC7 NOBLANK", kPsuNoSecondBlank, kPsuNoSecondBlank},
      {"MC7OK", 7, kPsuShortReport},              // 5 bytes: a confirmation, no report
      {"MC00007", 7, kPsuShortReport},            // 7 bytes
      {"MC999 OK A", 999, 10},
      {"MC1000 OK A", kPsuBadNumber, kPsuBadNumber},
      {"MC99999999999999999999 X Y", kPsuBadNumber, kPsuBadNumber},  // no overflow
      {"MC-5 OK A", kPsuBadNumber, kPsuBadNumber},
      {"NOTHINGHERE", kPsuNoMc, kPsuNoMc},
  };
  for (const Case& k : cases) {
    int n = static_cast<int>(k.text.size());
    EXPECT_EQ(psu_ParseMcNumber(k.text.c_str(), n), k.number) << k.text;
    PsuFrameParser last;
    psu_StatusClear(&last);
    EXPECT_EQ(psu_SaveMcReply(&last, k.text.c_str(), n), k.report) << k.text;
  }
  // A NUL in the text: the length is not the text's string length.
  const char with_nul[] = "MC007 P\0U OK";
  EXPECT_EQ(psu_ParseMcNumber(with_nul, sizeof with_nul - 1), kPsuBadLength);
}

TEST(PsuChecks, TheSameReportTwiceIsNewOnce) {
  PsuFrameParser last;
  psu_StatusClear(&last);
  const std::string a = "MC007 PSU OK", b = "MC007 PSU FAIL";
  EXPECT_EQ(psu_SaveMcReply(&last, a.c_str(), static_cast<int>(a.size())), 12);
  EXPECT_EQ(psu_SaveMcReply(&last, a.c_str(), static_cast<int>(a.size())), 0);
  EXPECT_EQ(psu_SaveMcReply(&last, b.c_str(), static_cast<int>(b.size())), 14);
  EXPECT_EQ(psu_SaveMcReply(&last, a.c_str(), static_cast<int>(a.size())), 12);
}

TEST(PsuQueue, MadeAsThePlatformsQueuesAndRefusesBadLengths) {
  ASSERT_EQ(psu_Setup(), 0);
  struct msqid_ds ds {};
  ASSERT_EQ(msgctl(psu_CtrlQueue(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  uint8_t msg[32] = {1, 0, 0, 7};
  EXPECT_EQ(psu_CtrlSend(msg, 0), 0);
  EXPECT_EQ(psu_CtrlSend(msg, 21), 0);
  EXPECT_EQ(psu_CtrlSend(nullptr, 4), 0);
  uint8_t got[kPsuCtrlRecvMax];
  EXPECT_EQ(psu_CtrlRecv(got), 0);  // nothing was put on the queue
  EXPECT_EQ(psu_CtrlSend(msg, 20), 20);
  EXPECT_EQ(psu_CtrlRecv(got), 20);
  EXPECT_EQ(psu_CtrlSend(msg, 4), 4);
  EXPECT_EQ(psu_CtrlRecv(got), 4);
  EXPECT_EQ(got[3], 7);
}

// A message too long for the monitor's buffer (put there by another writer) is taken
// cut, so it never blocks the queue's head.
TEST(PsuQueue, AnOverlongMessageIsTakenCutAndTheNextFollows) {
  ASSERT_EQ(psu_Setup(), 0);
  struct {
    long mtype;
    uint8_t data[40];
  } big{psu_CtrlType(), {9}};
  ASSERT_EQ(msgsnd(psu_CtrlQueue(), &big, sizeof big.data, IPC_NOWAIT), 0);
  uint8_t stop[1] = {0};
  ASSERT_EQ(psu_CtrlSend(stop, 1), 1);
  uint8_t got[kPsuCtrlRecvMax];
  EXPECT_EQ(psu_CtrlRecv(got), static_cast<int>(kPsuCtrlRecvMax));
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(psu_CtrlRecv(got), 1);
  EXPECT_EQ(got[0], 0);
}

}  // namespace
