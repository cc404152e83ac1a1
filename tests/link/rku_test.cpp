// The record receiver's exchange as the connection thread drives it, byte stream in,
// frames out: how reads of any size are joined into frames and data blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "link/stack/ptrku.h"
#include "platform/byteorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  std::vector<Bytes> frames;
  std::vector<uint32_t> pauses;
};
Sent* g_sent = nullptr;

void record_send(void* context, const uint8_t* f, size_t n) { static_cast<Sent*>(context)->frames.emplace_back(f, f + n); }
void record_sleep(uint32_t ms) { g_sent->pauses.push_back(ms); }

Bytes frame(uint8_t type, uint8_t sub, uint8_t kind = 0, uint32_t length = 0, uint16_t magic = kRkuMagic) {
  Bytes f(kRkuFrame);
  ptRkuBuildFrame(f.data(), type, sub, kind, 0, length);
  put_be16(f.data(), magic);
  return f;
}

Bytes answer(uint8_t type, uint8_t sub, uint8_t kind, uint8_t result, uint32_t length) {
  Bytes f(kRkuFrame);
  ptRkuBuildFrame(f.data(), type, sub, kind, result, length);
  return f;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override { g_sent = &sent_; }
  void TearDown() override { g_sent = nullptr; }
  // Feeds `bytes` in reads of at most `chunk` bytes (and what the session wants);
  // false once the session ends.
  bool feed(const Bytes& bytes, size_t chunk = 4096) {
    for (size_t off = 0; off < bytes.size();) {
      size_t n = std::min({chunk, s_.want(), bytes.size() - off});
      std::copy(bytes.begin() + off, bytes.begin() + off + n, s_.space());
      off += n;
      if (!s_.take(n)) return false;
    }
    return true;
  }
  Sent sent_;
  PtRkuSession s_{record_send, record_sleep, &sent_};
};

TEST_F(Session, FrameIsHandledOnceItsTwelveBytesAreIn) {
  Bytes start = frame(3, 2, 1, 1024);
  ASSERT_TRUE(feed(Bytes(start.begin(), start.begin() + 11), 1));
  EXPECT_TRUE(sent_.frames.empty());
  ASSERT_TRUE(feed(Bytes(start.begin() + 11, start.end())));
  ASSERT_EQ(sent_.frames.size(), 1u);
  EXPECT_EQ(sent_.frames[0], answer(4, 2, 1, 1, 1024));
  // Half of the next frame is not completed with the first one's bytes.
  Bytes request = frame(1, 2, 1);
  ASSERT_TRUE(feed(Bytes(request.begin(), request.begin() + 6)));
  EXPECT_EQ(sent_.frames.size(), 1u);
  ASSERT_TRUE(feed(Bytes(request.begin() + 6, request.end())));
  ASSERT_EQ(sent_.frames.size(), 2u);
  EXPECT_EQ(sent_.frames[1], answer(2, 2, 1, 1, 1024));
  EXPECT_EQ(s_.state(), kRkuData);
}

TEST_F(Session, BytesBehindADataRequestCountAsData) {
  Bytes in = frame(3, 2, 2, 1024);
  Bytes request = frame(1, 2, 2);
  in.insert(in.end(), request.begin(), request.end());
  in.resize(in.size() + 1024, 0x55);  // the whole transfer in one stream
  ASSERT_TRUE(feed(in));
  ASSERT_EQ(sent_.frames.size(), 3u);
  EXPECT_EQ(sent_.frames[2], answer(2, 4, 2, 1, 1024));
  EXPECT_EQ(sent_.pauses, std::vector<uint32_t>{1000});  // the second before the answer
  EXPECT_EQ(s_.state(), kRkuControl);
  EXPECT_EQ(s_.counted(), 1024u);
  // Data reads never reach into the next frame: a block is at most 512 bytes.
  ASSERT_TRUE(feed(frame(3, 2, 1, 512)));
  ASSERT_TRUE(feed(frame(1, 2, 1)));
  EXPECT_EQ(s_.want(), kRkuBlock);
  size_t answered = sent_.frames.size();
  EXPECT_TRUE(feed(frame(1, 5)));  // data now, not the end
  EXPECT_EQ(sent_.frames.size(), answered);
}

TEST_F(Session, RefusalsEndsAndIgnoredFrames) {
  struct Case {
    const char* what;
    std::vector<Bytes> in;
    std::vector<Bytes> out;
    bool ends;
  } cases[] = {
      {"kind 3", {frame(3, 2, 3, 8)}, {answer(4, 2, 3, 0, 8)}, true},
      {"end 1/5", {frame(1, 5)}, {answer(2, 5, 0, 1, 0)}, true},
      {"end 1/6", {frame(1, 6)}, {answer(2, 5, 0, 1, 0)}, true},
      {"start 3/1", {frame(3, 1, 1, 8)}, {}, true},
      {"data request for another kind", {frame(3, 2, 1, 8), frame(1, 2, 2)},
       {answer(4, 2, 1, 1, 8), answer(2, 2, 1, 0, 8)}, true},
      {"wrong magic", {frame(3, 2, 1, 8, 0xC0DF)}, {}, false},
      {"type 2 from the peer", {frame(2, 2, 1, 8)}, {}, false},
      {"subtype 3 of type 1", {frame(1, 3)}, {}, false},
  };
  for (const auto& c : cases) {
    Sent sent;
    g_sent = &sent;
    PtRkuSession s(record_send, record_sleep, &sent);
    bool alive = true;
    for (const Bytes& f : c.in) {
      std::copy(f.begin(), f.end(), s.space());
      alive = s.take(f.size());
      if (!alive) break;
    }
    EXPECT_EQ(!alive, c.ends) << c.what;
    EXPECT_EQ(sent.frames, c.out) << c.what;
  }
  g_sent = &sent_;
}

}  // namespace
