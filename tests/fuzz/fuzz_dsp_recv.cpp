// fuzz-libs: vapi platform board
// Datagrams of any kind arriving at the firmware's DSP socket, unpacked by the emulated
// board into the caller's message header (board_dsp_recvmsg) and read by the
// transport's receive path (TETH_RcvHandler). Whatever arrives, the unpacking writes
// only into the caller's buffers: as much of the address record as the name has room
// for, the control word, and the bytes behind the 28-byte header into the buffers in
// order, never more than arrived or than fits, which is the count it returns; a
// datagram that did not fit is flagged as cut. The transport reads nothing of its
// buffers beyond that count and hands on the very message that the bytes which arrived
// make.
//
// Input: a flags byte (bit 0: the source MAC is the open device's; bit 1: the count
// word counts the buffers begun; bit 2: no name; bit 3: no control word; bit 4: buffers
// of the lengths given, else of 1508 bytes), the caller's buffer count (mod 12), its
// name length (mod 33), 11 buffer lengths (times 6, mod 1509), then the datagram.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sys/eventfd.h>
#include <vector>

#include "VAPI/transport/teth.h"
#include "board/dsp_emulator.h"
#include "board/dsp_socket.h"
#include "board/dsp_wire.h"
#include "platform/seam.h"
#include "tests/fuzz/fuzz_root.h"

namespace {

constexpr size_t kHead = 14;
constexpr size_t kRead = kDspWireMaxDatagram;          // what the board reads of a datagram
constexpr size_t kDatagramMax = kRead + 64;            // longer ones arrive cut
constexpr size_t kTransportBytes = kCsmeMaxBufs * kCsmeBufLen;
constexpr uint8_t kUntouched = 0xA5;

int g_fd = -1;  // the firmware's DSP socket

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_dsp_recv: %s\n", what);
  std::abort();
}

// The datagram as it stands when read, and what reading it must give.
struct Arrived {
  const uint8_t* d;
  size_t len;   // as sent
  size_t got;   // as read: at most kRead
  uint8_t addr[kCsmeAddrLen];
  uint32_t count;
};

Arrived arrived(const uint8_t* d, size_t len) {
  Arrived a{d, len, std::min(len, kRead), {}, 0};
  std::memcpy(a.addr, d, std::min(a.got, kCsmeAddrLen));
  if (a.got >= kDspWireRxHeader) a.count = get_le32(d + kCsmeAddrLen);
  return a;
}

// Sends the datagram from the emulator's side and waits until the socket holds it.
void arrive(const uint8_t* d, size_t len) {
  if (!dsp_emu_send_raw(d, len)) fail("no firmware socket");
  struct pollfd p = {g_fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) fail("the datagram never arrived");
}

// The caller's own header: buffers of exactly their sizes, filled with a pattern.
void unpack_into_callers_header(const uint8_t* in, const Arrived& a) {
  uint8_t flags = in[0];
  size_t nbufs = in[1] % 12;
  size_t namelen = in[2] % 33;
  std::vector<std::unique_ptr<uint8_t[]>> bufs(nbufs);
  std::vector<struct iovec> iov(nbufs);
  size_t room = 0;
  for (size_t i = 0; i < nbufs; ++i) {
    size_t n = (flags & 16) ? (in[3 + i] * 6u) % (kCsmeBufLen + 1) : kCsmeBufLen;
    bufs[i].reset(new uint8_t[n]);
    std::memset(bufs[i].get(), kUntouched, n);
    iov[i] = {bufs[i].get(), n};
    room += n;
  }
  std::unique_ptr<uint8_t[]> name((flags & 4) ? nullptr : new uint8_t[namelen]);
  if (name) std::memset(name.get(), kUntouched, namelen);
  uint32_t control = 0xDEADBEEF;
  struct msghdr mh {};
  mh.msg_name = name.get();
  mh.msg_namelen = static_cast<socklen_t>(namelen);
  mh.msg_iov = iov.data();
  mh.msg_iovlen = nbufs;
  mh.msg_control = (flags & 8) ? nullptr : &control;
  ssize_t n = board_dsp_recvmsg(g_fd, &mh, MSG_DONTWAIT);
  size_t body = a.got > kDspWireRxHeader ? a.got - kDspWireRxHeader : 0;
  if (n < 0 || static_cast<size_t>(n) != std::min(body, room)) fail("count returned");
  bool cut = a.len > kRead || body > room;
  if (((mh.msg_flags & MSG_TRUNC) != 0) != cut) fail("truncation flag");
  if (name) {
    size_t kept = std::min(namelen, kCsmeAddrLen);
    if (mh.msg_namelen != kCsmeAddrLen || std::memcmp(name.get(), a.addr, kept) != 0) fail("address");
    for (size_t i = kept; i < namelen; ++i)
      if (name[i] != kUntouched) fail("written beyond the address record");
  }
  if (!(flags & 8) && control != a.count) fail("control word");
  size_t at = kDspWireRxHeader;
  for (size_t i = 0; i < nbufs; ++i) {
    size_t take = std::min(iov[i].iov_len, a.got > at ? a.got - at : 0);
    if (take != 0 && std::memcmp(bufs[i].get(), a.d + at, take) != 0) fail("buffer bytes");
    for (size_t k = take; k < iov[i].iov_len; ++k)
      if (bufs[i][k] != kUntouched) fail("written beyond what arrived");
    at += take;
  }
}

// The transport's receive path, through the seam: what lies in its buffers beyond the
// count the unpacking returned is made unreadable until the path has returned.
std::vector<std::pair<uint8_t*, size_t>> g_poisoned;

ssize_t recv_fencing(int fd, struct msghdr* msg, int flags) {
  ssize_t n = board_dsp_recvmsg(fd, msg, flags);
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    size_t used = std::min(left, msg->msg_iov[i].iov_len);
    left -= used;
    auto* rest = static_cast<uint8_t*>(msg->msg_iov[i].iov_base) + used;
    size_t size = msg->msg_iov[i].iov_len - used;
    ASAN_POISON_MEMORY_REGION(rest, size);
    g_poisoned.emplace_back(rest, size);
  }
  return n;
}

GtlMsg* g_expected = nullptr;  // the message the arrived bytes make, or NULL
bool g_delivered = false;

void on_read(uint32_t dev, GtlMsg* m) {
  g_delivered = true;
  const GtlMsg* e = g_expected;
  if (e == nullptr || dev != 0) fail("a message the bytes do not make");
  if (m->usFlags != e->usFlags || m->usLength != e->usLength || m->usMspChnl != e->usMspChnl ||
      m->uiByteLen != e->uiByteLen || std::memcmp(m->pucPayload, e->pucPayload, e->uiByteLen + 4) != 0)
    fail("the transport's message differs from what arrived");
}

void through_the_transport(const Arrived& a) {
  size_t body = a.got > kDspWireRxHeader ? std::min(a.got - kDspWireRxHeader, kTransportBytes) : 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[body ? body : 1]);
  if (body != 0) std::memcpy(exact.get(), a.d + kDspWireRxHeader, body);
  uint32_t dev = 0;
  g_expected = body == 0 ? nullptr
                         : TETH_BuildMsg(a.addr, static_cast<int32_t>(a.count), exact.get(), body, &dev);
  g_delivered = false;
  TETH_RcvHandler(g_fd);
  for (auto& r : g_poisoned) ASAN_UNPOISON_MEMORY_REGION(r.first, r.second);
  g_poisoned.clear();
  if (g_delivered != (g_expected != nullptr)) fail("a message that the bytes make was not handed on");
  TETH_FreeMsg(g_expected);
  g_expected = nullptr;
}

// The firmware's socket on the built-in emulator; the transport started with its read
// callback on a socket of its own that never receives (its thread stays idle).
void set_up() {
  fuzz_make_board_root("dsp_recv");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  g_fd = board_dsp_socket(SOCK_RAW, kCsmeProtocol);
  if (g_fd < 0) std::abort();
  BoardOps& ops = board_ops_mutable();
  auto dsp_socket = ops.dsp_socket;
  ops.dsp_socket = [](int, int) { return eventfd(0, EFD_CLOEXEC); };
  static GtlOps gtl{};
  if (TETH_Init(on_read, &gtl, nullptr, 0) != 0) std::abort();
  ops.dsp_socket = dsp_socket;
  ops.dsp_recvmsg = recv_fencing;
  add_eth_deviceId(kDspEmuMac, 0);
  g_poisoned.reserve(kCsmeMaxBufs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size < kHead) return 0;
  size_t len = std::min(size - kHead, kDatagramMax);
  std::unique_ptr<uint8_t[]> d(new uint8_t[len ? len : 1]);
  std::memcpy(d.get(), data + kHead, len);
  if ((data[0] & 1) && len >= 20) std::memcpy(d.get() + 14, kDspEmuMac, 6);
  if ((data[0] & 2) && len >= kDspWireRxHeader) {
    size_t begun = (std::min(len, kRead) - kDspWireRxHeader + kCsmeBufLen - 1) / kCsmeBufLen;
    put_le32(d.get() + kCsmeAddrLen, static_cast<uint32_t>(std::min<size_t>(begun, kCsmeMaxBufs)));
  }
  Arrived a = arrived(d.get(), len);
  arrive(d.get(), len);
  unpack_into_callers_header(data, a);
  arrive(d.get(), len);
  through_the_transport(a);
  return 0;
}
