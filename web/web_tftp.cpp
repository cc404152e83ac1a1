// The TFTP client with the CRC data packet, and its plain variant.
#include "web/web_tftp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/byteorder.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "web/web_opt.h"

namespace {

enum : uint16_t { kOpRead = 1, kOpData = 3, kOpAck = 4, kOpError = 5 };
constexpr size_t kCrcHead = 8;    // opcode, block, CRC-32
constexpr size_t kPlainHead = 4;  // opcode, block

bool valid(const TftpContext* c) { return c != nullptr && c->dwTag == kTftpTag; }

// 256 entries: the CRC of byte n in the top 8 bits, polynomial 0x04C11DB7 not reflected.
struct CrcTable {
  // Each entry is its byte put in the top 8 bits and shifted out in eight steps, with the
  // polynomial applied whenever a 1 leaves the top. For n = 1, seven shifts give 0x80000000 and
  // the eighth gives v[1] = 0x04C11DB7.
  uint32_t v[256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      v[n] = c;
    }
  }
};
const CrcTable kCrc;

ssize_t send_to_server(TftpContext* c, const uint8_t* data, size_t length) {
  return sendto(c->iSocket, data, length, 0, reinterpret_cast<const sockaddr*>(&c->server_addr), sizeof c->server_addr);
}

// 00 opcode, value high, value low, 00 00: its first `length` bytes to the server.
void send_packet(TftpContext* c, uint16_t opcode, uint16_t value, size_t length, const char* what) {
  // An ack sends the first 4 bytes, so block 258 goes out as 00 04 01 02. An error sends all 6,
  // where the trailing zeros stand for an empty message.
  uint8_t p[6] = {0, static_cast<uint8_t>(opcode), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0};
  ssize_t r = send_to_server(c, p, length);
  if (r != static_cast<ssize_t>(length)) {
    // errno is saved before the trace call can change it. The function returns nothing, so callers
    // learn of a failed send from the state.
    int e = errno;
    c->state = kTftpError;
    c->error = kTftpErrSend;
    TracePrintf("Tftp failed to send %s (ret=%d,errno=%d)\r\n", what, static_cast<int>(r), e);
  }
}

// A datagram from the server asked: before the first block from its address, then
// only from the address and port that block came from.
bool from_server(const TftpContext* c, const sockaddr_in& from) {
  if (from.sin_addr.s_addr != c->server) return false;
  // A TFTP server answers from a port of its own choosing, not from 69, so the port can be checked
  // only once the first block has shown it.
  return c->state == kTftpRequestSent || from.sin_port == c->server_addr.sin_port;
}

// Takes the accepted block at `buffer` (header `head` bytes, `n` in all): acknowledges
// it, moves its data to the buffer's start; the data's length.
int accept_block(TftpContext* c, uint8_t* buffer, size_t n, size_t head, const sockaddr_in& from) {
  // The sender's address must be stored before the ack below, which goes to server_addr; otherwise
  // the first ack would go to port 69.
  if (c->state == kTftpRequestSent) c->server_addr = from;
  c->state = kTftpReceiving;
  size_t data = n - head;
  // A block shorter than full size ends the transfer, and an empty one counts too. The result is
  // then 0 as on an error, and only the state tells the two apart.
  if (data < kTftpBlock) {
    TracePrintf("Tftp - received last block\r\n");
    c->state = kTftpLastBlock;
  } else {
    TracePrintf("Tftp - received block %d\r\n", c->expected_block);
  }
  // The state is set before this call, so a failed ack can replace it with kTftpError. The block's
  // data is still returned, and the next read_block gives 0.
  _TftpSendAck(c, c->expected_block);
  ++c->expected_block;
  // Source and destination overlap within the same buffer, which rules out memcpy.
  std::memmove(buffer, buffer + head, data);
  return static_cast<int>(data);
}

// The next block into `buffer`, with the CRC field (`crc`) or without: the data's
// length, 0 on an error. Polls every 10 ms for up to 3000 polls; a data packet that
// is not taken does not use up a poll.
int get_block(TftpContext* c, uint8_t* buffer, int max, bool crc) {
  const size_t head = crc ? kCrcHead : kPlainHead;
  int polls = kTftpPolls;
  bool reack = false;
  uint16_t dup = 0;
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(c->iSocket, buffer, static_cast<size_t>(max), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    // `quiet` means that nothing usable came from the server, which permits resending; `counts`
    // means that the pass uses up a poll. Packets from elsewhere leave both set, so they cannot
    // hold off the timeout.
    bool quiet = true;
    bool counts = true;
    if (n >= static_cast<ssize_t>(crc ? kCrcHead : kPlainHead) && !from_server(c, from)) {
      char a[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
      TracePrintf("Tftp - packet from %s:%d ignored\r\n", a, ntohs(from.sin_port));
    } else if (n >= static_cast<ssize_t>(crc ? kCrcHead : kPlainHead)) {
      quiet = false;
      if (c->state != kTftpRequestSent && c->state != kTftpReceiving) {
        c->state = kTftpError;
        c->error = kTftpErrBadState;
        TracePrintf("Tftp - bad state in TftpGetBlock recv\r\n");
      } else if (get_be16(buffer) == kOpData) {
        uint16_t block = get_be16(buffer + 2);
        counts = false;
        if (block < c->expected_block) {
          TracePrintf("Tftp - duplicate block %d rcvd\r\n", block);
          // The repeat is not acknowledged here but at the next quiet poll. Only the latest number
          // is kept, so a burst of repeats gets one ack.
          reack = true;
          dup = block;
        } else if (block != c->expected_block) {
          TracePrintf("Tftp - bad data received #%d expected %d\r\n", block, c->expected_block);
        } else if (crc && _TftpCrc32(0, buffer + kCrcHead, static_cast<size_t>(n) - kCrcHead) != get_be32(buffer + 4)) {
          TracePrintf("Tftp - bad CRC data received #%d \r\n", block);
        } else {
          return accept_block(c, buffer, static_cast<size_t>(n), head, from);
        }
      } else if (get_be16(buffer) == kOpError) {
        c->error = buffer[3];
        if (c->error == 1)
          TracePrintf("Tftp - file not found\r\n");
        else
          TracePrintf("Tftp - error %d received\r\n", c->error);
        c->state = kTftpError;
        return 0;
      }
    }
    if (quiet) {
      if (reack) {
        TracePrintf("Tftp - re-acking block %d\r\n", dup);
        _TftpSendAck(c, dup);
        reack = false;
      }
      // At these poll counts the last packet is sent again: the request while no block has been
      // accepted, else the ack of the last accepted block. A quiet pass always lowers `polls`, so
      // one mark cannot fire twice.
      for (int at : kTftpResendAt) {
        if (polls != at) continue;
        if (c->expected_block == 1)
          _TftpSendRequest(c);
        else
          _TftpSendAck(c, static_cast<uint16_t>(c->expected_block - 1));
      }
    }
    // The pause also follows a packet that was not taken, though that pass costs no poll. 3000
    // polls of 10 ms make about 30 seconds.
    msleep(kTftpPollMs);
    if (counts) --polls;
    if (polls <= 0) {
      c->state = kTftpError;
      c->error = kTftpErrTimeout;
      TracePrintf("TftpRead failed\r\n");
      _TftpSendError(c, 0);
      return 0;
    }
  }
}

int read_block(TftpContext* c, uint8_t* buffer, int max, bool crc) {
  if (!valid(c) || buffer == nullptr || max <= 1500 || max >= 65535) return 0;
  // After the last block or an error, each further read returns 0 without touching the socket. A
  // caller's loop therefore gets the last block's data first and the end on the next call.
  if (c->state == kTftpLastBlock || c->state == kTftpError) return 0;
  return get_block(c, buffer, max, crc);
}

}  // namespace

// `crc` is the starting value and nothing is inverted at the end, so data can be summed in pieces
// by passing the previous result. From 0, the single byte 01 gives 0x04C11DB7.
uint32_t _TftpCrc32(uint32_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc.v[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

void _TftpSendError(TftpContext* c, uint16_t code) {
  TracePrintf("Sending ERROR %d\r\n", code);
  send_packet(c, kOpError, code, 6, "error");
}

void _TftpSendAck(TftpContext* c, uint16_t block) {
  send_packet(c, kOpAck, block, 4, "ack");
  // When the ack could not be sent, the server is still offered an error packet to end the
  // transfer.
  if (c->state == kTftpError) _TftpSendError(c, 0);
}

void _TftpSendRequest(TftpContext* c) {
  TracePrintf("Tftp sending REQ : %x\r\n", c->request_attempts);
  ssize_t r = send_to_server(c, c->request, static_cast<size_t>(c->request_length));
  if (r != c->request_length) {
    int e = errno;
    c->state = kTftpError;
    c->error = kTftpErrSend;
    TracePrintf("Tftp failed to send request (ret=%d,errno=%d)\r\n", static_cast<int>(r), e);
  } else {
    c->state = kTftpRequestSent;
  }
  // The count includes the first request from TftpOpen. The check follows the send, so the request
  // that exceeds the limit has gone out before the state turns to kTftpError.
  if (++c->request_attempts > kTftpMaxRequests) {
    c->state = kTftpError;
    c->error = kTftpErrRequests;
    TracePrintf("Tftp Failed after %d req attempts\r\n", c->request_attempts);
    _TftpSendError(c, 0);
  }
}

// Returns a context that the caller must release with TftpClose, or null. A failed first send
// still gives a context, with the state kTftpError.
TftpContext* TftpOpen(uint32_t server, const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > kTftpNameMax) return nullptr;
  if (server == 0 || server == 0xFFFFFFFFu) return nullptr;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 lets the system pick a free local port, to which the server replies.
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    return nullptr;
  }
  auto* c = static_cast<TftpContext*>(std::calloc(1, sizeof(TftpContext)));
  if (c == nullptr) {
    close(fd);
    return nullptr;
  }
  c->dwTag = kTftpTag;
  c->state = kTftpOpened;
  c->iSocket = fd;
  c->server = server;
  c->expected_block = 1;
  c->server_addr.sin_family = AF_INET;
  c->server_addr.sin_port = htons(kTftpServerPort);
  c->server_addr.sin_addr.s_addr = server;
  size_t n = std::strlen(name);
  uint8_t* p = c->request;
  put_be16(p, kOpRead);
  std::memcpy(p + 2, name, n + 1);
  std::memcpy(p + 3 + n, "octet", 6);
  // Opcode, name with NUL, and "octet" with NUL: the name "ab" gives 2 + 2 + 1 + 6 = 11 bytes. The
  // 100-byte request has room for names of up to 91 characters.
  c->request_length = static_cast<int32_t>(2 + n + 1 + 6);
  _TftpSendRequest(c);
  return c;
}

// Unlike TftpReadWithCRC, this does not check for a finished transfer and accepts any buffer that
// holds the 8-byte header.
int _TftpGetBlockWithCRC(TftpContext* c, uint8_t* buffer, int max) {
  if (!valid(c) || buffer == nullptr || max < static_cast<int>(kCrcHead)) return 0;
  return get_block(c, buffer, max, true);
}

int TftpReadWithCRC(TftpContext* c, uint8_t* buffer, int max) { return read_block(c, buffer, max, true); }

int TftpRead(TftpContext* c, uint8_t* buffer, int max) { return read_block(c, buffer, max, false); }

void TftpUpgradeOK(TftpContext* c) {
  if (!valid(c)) return;
  static const uint8_t kAccepted[6] = {0, kOpAck, 0, 0, 0xFF, 0xFF};
  // UDP may lose a packet and no reply is awaited, hence the repeats. Send results are ignored and
  // the state stays as it was.
  for (int i = 0; i < kTftpAcceptedRepeats; ++i) {
    send_to_server(c, kAccepted, sizeof kAccepted);
    msleep(kTftpPollMs);
  }
}

void TftpAbort(TftpContext* c) {
  if (!valid(c)) return;
  _TftpSendError(c, 0);
  // Set after the error packet, so the state is kTftpError whether or not that was sent, and later
  // reads return 0.
  c->state = kTftpError;
}

int TftpStatus(const TftpContext* c, int* error) {
  if (!valid(c)) return -1;
  if (error != nullptr) *error = c->error;
  return c->state;
}

// Sends nothing to the server; a transfer given up midway needs TftpAbort first if the server is
// to be told.
void TftpClose(TftpContext* c) {
  if (!valid(c)) return;
  close(c->iSocket);
  c->dwTag = 0;
  std::free(c);
}
