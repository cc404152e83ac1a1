// The emulated voice DSP. Written from the socket's and the MSP commands' layouts, not
// from the firmware's library, so that each checks the other.
#include "board/dsp_emulator.h"
#include "board/dsp_emu_stats.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "board/dsp_emu_boot.h"
#include "board/dsp_emu_speech.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_wire.h"
#include "board/host.h"
#include "platform/byteorder.h"

// Takes datagrams from the firmware's sockets, applies the registrations and commands in them to a
// shared emulated device, and sends back the replies with whatever test knobs are set. On an
// attached socket a reader thread queues and a worker calls dsp_emu_handle; dsp_emu_serve calls it
// directly in its own loop. handle_message logs the commands, builds the replies through reply_for
// and encodes them as one packet. The state lock is not recursive and the send path may take it,
// so packets go out only after it is released. A port's qlock may be held while the counters' lock
// is taken, not the other way round.
const uint8_t kDspEmuMac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

namespace {

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kStrangerMac[6] = {0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0x00};

// Where the firmware's sockets meet the emulator. A reader takes every datagram off the
// socket at once into the DSP's receive queue and a worker answers them, so neither
// side's socket backs up while the other waits. The queue is bounded as a DSP's receive
// ring is: while the worker falls behind, a datagram that finds it full is dropped.
struct Port {
  // Belongs to the port once attached: dsp_emu_detach closes it after both threads have ended.
  int fd = -1;
  bool server = false;  // a listening socket: replies go to the last sender
  // Guarded by the state lock, not by qlock; peer_len stays 0 until a first datagram has arrived.
  struct sockaddr_un peer {};
  socklen_t peer_len = 0;
  std::thread reader;
  std::thread worker;
  // Guards the queue, its byte count and stop, the fields the reader and the worker share.
  std::mutex qlock;
  std::condition_variable qcv;
  std::deque<std::vector<uint8_t>> queue;  // at most kDspEmuQueueMax, kDspEmuQueueBytesMax
  size_t queued_bytes = 0;
  bool stop = false;
};

// The receive queues' counters and the stall knob, kept apart from the state lock,
// which the worker holds while it handles a datagram.
struct QueueCounters {
  std::mutex lock;
  DspQueueStats stats;
  bool stalled = false;
};

QueueCounters& qc() {
  static QueueCounters* c = new QueueCounters;  // lives as long as any reader thread may
  return *c;
}

// The lock covers each field here and the peer address in the ports. It is held while commands are
// applied, so a snapshot taken under it shows a message's commands either all applied or not at
// all.
struct State {
  std::mutex lock;
  // Signalled for two conditions: logged_total has grown, or holds_in_flight has come down.
  // Waiters must therefore test their own predicate.
  std::condition_variable logged;
  std::deque<DspLogEntry> log;
  // Goes on counting when old entries leave the log, so a wait for a number of commands still
  // works once the log has been trimmed.
  uint64_t logged_total = 0;
  uint64_t messages = 0;
  std::vector<DspRegistration> regs;
  std::map<uint16_t, uint16_t> status;
  std::map<uint16_t, std::vector<uint16_t>> words;
  std::set<uint16_t> silent;
  bool silent_all = false;
  uint32_t delay_ms = 0;
  std::deque<DspMalformed> malformed;
  std::set<uint16_t> held;
  std::vector<std::vector<uint8_t>> held_packets;
  unsigned holds_in_flight = 0;  // logged messages whose held reply is not yet kept
  DspDeviceState device;
  std::string version = kDspEmuVersion;
  // Source address of the last message accepted from the host. Events go there, and until such a
  // message has come it is all zeros.
  uint8_t host_mac[6] = {};
  uint32_t if_index = 0;
  FILE* file = nullptr;
  std::vector<std::shared_ptr<Port>> ports;
};

State& st() {
  static State* s = new State;  // lives as long as any session thread may
  return *s;
}

std::string mac_text(const uint8_t* m) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// One line of dev/dsp.log; the caller holds the state lock.
void file_line(const std::string& line) {
  State& s = st();
  std::string path = board_host_file("dev/dsp.log");
  if (s.file != nullptr && std::ftell(s.file) > kLogFileMax) {
    std::fclose(s.file);
    s.file = nullptr;
    std::rename(path.c_str(), (path + ".old").c_str());
  }
  if (s.file == nullptr) s.file = std::fopen(path.c_str(), "a");
  if (s.file == nullptr) return;
  std::fputs(line.c_str(), s.file);
  std::fputc('\n', s.file);
  std::fflush(s.file);
}

// The SRTP key and salt commands: their parameters never reach the log file.
bool carries_keys(uint16_t fcode) { return fcode == 0x8200 || fcode == 0x8201; }

std::string entry_text(const DspLogEntry& e) {
  char head[200];
  std::snprintf(head, sizeof head,
                "msg=%llu cmd=%u dst=%s src=%s ifindex=%u ch=%u idx=%u len=%u class=0x%02x type=%u fc=0x%04x n=%zu",
                static_cast<unsigned long long>(e.message), e.position, mac_text(e.dst).c_str(),
                mac_text(e.src).c_str(), e.if_index, e.channel, e.index, e.length, e.cls, e.type, e.fcode,
                e.words.size());
  std::string line = head;
  if (!e.words.empty()) line += " words=";
  for (size_t i = 0; i < e.words.size(); ++i) {
    char w[8];
    // Word 0 is the command's byte 6; the parameters from byte 8 hold the keys.
    if (i > 0 && carries_keys(e.fcode))
      std::snprintf(w, sizeof w, "%s****", i > 0 ? " " : "");
    else
      std::snprintf(w, sizeof w, "%s%04x", i > 0 ? " " : "", e.words[i]);
    line += w;
  }
  return line;
}

// One command or one reply. words[0] stands for bytes 6 and 7, so parameter k is words[k + 1], and
// length counts the 8 header bytes plus two for each parameter. Boot loader replies differ: their
// words start with the parameters and their length is 0.
struct Command {
  uint8_t index, length, cls, type;
  uint16_t fcode;
  std::vector<uint16_t> words;
};

// Reply of one command of the message's MSP channel, or false when the DSP does not
// answer it. A command acts on the device or its channel whether or not its reply is
// sent, unless a test has it refused.
bool reply_for(uint16_t channel, const Command& c, Command& r) {
  State& s = st();
  uint16_t device_status = 0;
  std::vector<uint16_t> device_data;
  auto refused = s.status.find(c.fcode);
  // A status of 0 set by a test does not count as a refusal: the command is applied and the reply
  // carries that 0.
  bool applies = refused == s.status.end() || refused->second == 0;
  bool frame = c.cls == 2 && (c.fcode == 0x9402 || c.fcode == 0x9403);
  bool frame_silent = false;
  // Only a type 0 play frame is checked for a fault; a nonzero result keeps the command from being
  // applied and becomes its reply status.
  uint16_t frame_status = frame && c.type == 0 ? dsp_rtp_frame_fault(channel, &frame_silent) : 0;
  if (frame && c.type == 5) dsp_rtp_note_ack(channel);
  applies = applies && frame_status == 0;
  if (applies && (c.cls == 6 || c.cls == 2)) {
    // Length 10 gives (10 - 7) / 2 = 1 parameter and length 11 gives 2. A length of 8 or less
    // gives none, and the test also keeps the subtraction from wrapping.
    size_t given = c.length > 8 ? (c.length - 7u) / 2 : 0;  // the words the length byte counts, a last odd byte's too
    // Skips word 0 and stops at the shorter of the length byte's count and the words really
    // present. Both bounds are clamped, so a command without words yields an empty range.
    std::vector<uint16_t> params(c.words.begin() + std::min<size_t>(1, c.words.size()),
                                 c.words.begin() + std::min(c.words.size(), given + 1));
    if (c.cls == 6)
      dsp_device_command(s.device, s.version, c.type, c.fcode, params, &device_status, &device_data);
    else {
      // Speech commands serve both the library's host speech and the engine's speech
      // data: the channel checks their layout, the host speech joins and sends frames.
      uint16_t speech_status = 0;
      bool speech = dsp_speech_command(s.device, channel, c.type, c.fcode, c.length, c.words, &speech_status);
      dsp_channel_command(s.device, channel, c.type, c.fcode, params, &device_status);
      // The channel's own refusal comes first; the speech status is reported only where the
      // channel found nothing wrong.
      if (speech && device_status == 0) device_status = speech_status;
    }
  }
  if (c.cls == 1 || c.cls == 5) dsp_emu_stats_reply(channel, c.cls, c.type, &device_data);
  // A type 5 command gets no reply whatever the knobs say; by now its effect on the state has been
  // made.
  if (c.type == 5 || s.silent_all || s.silent.count(c.fcode) || frame_silent) return false;
  r.index = c.index;
  r.cls = c.cls;
  r.fcode = c.fcode;
  // Type 0 is answered as type 2 and type 1 as type 4; other types come back unchanged.
  r.type = c.type == 0 ? 2 : (c.type == 1 ? 4 : c.type);
  auto w = s.words.find(c.fcode);
  // Words set by a test replace the device's data as a whole, but a status word still goes before
  // them in a type 2 reply.
  const std::vector<uint16_t>& data = w != s.words.end() ? w->second : device_data;
  size_t first = r.type == 2 ? 1 : 0;  // a status word before the data
  std::vector<uint16_t> params(first + data.size());
  // A frame fault outranks a test's status, which outranks what the device reported.
  if (first) params[0] = frame_status != 0 ? frame_status : s.status.count(c.fcode) ? s.status[c.fcode] : device_status;
  std::copy(data.begin(), data.end(), params.begin() + static_cast<std::ptrdiff_t>(first));
  if (c.cls == 4) {  // boot loader form: the words alone, no length byte
    r.length = 0;
    r.words = params;
    return true;
  }
  // The length byte is kept to 252 at most, a multiple of four that fits its 8 bits: 8 header
  // bytes and 122 parameter words. Longer data is cut.
  size_t max_params = (252 - 8) / 2;
  if (params.size() > max_params) params.resize(max_params);
  r.length = static_cast<uint8_t>(8 + 2 * params.size());
  // Rounds up to four bytes and zero-fills the rest. One parameter gives length 10, padded to 12,
  // so (12 - 6) / 2 = 3 words: word 0, the parameter and one of padding. The length byte keeps the
  // unpadded 10.
  size_t padded = (r.length + 3u) & ~3u;
  r.words.assign((padded - 6) / 2, 0);  // word 0 is the command's byte 6
  std::copy(params.begin(), params.end(), r.words.begin() + 1);
  return true;
}

// Lays out the address record, the little-endian buffer count and then one fixed-size buffer per
// command, with unused bytes zero. Words beyond kCsmeMaxWords are cut, and the buffer's word count
// states what was really written.
std::vector<uint8_t> encode_packet(const uint8_t* dst, uint32_t if_index, uint16_t channel,
                                   const std::vector<Command>& cmds) {
  std::vector<uint8_t> p(kDspWireRxHeader + cmds.size() * kCsmeBufLen, 0);
  CsmeSockAddr from{};
  from.usFamily = kCsmeFamily;
  from.uiIfIndex = if_index;
  std::memcpy(from.aucDstMac, dst, 6);
  std::memcpy(from.aucSrcMac, kDspEmuMac, 6);
  from.usKind = kCsmeKindMsp;
  from.usMspChnl = channel;
  csme_addr_encode(from, &p[0]);
  put_le32(&p[kCsmeAddrLen], static_cast<uint32_t>(cmds.size()));
  for (size_t i = 0; i < cmds.size(); ++i) {
    uint8_t* b = &p[kDspWireRxHeader + i * kCsmeBufLen];
    const Command& c = cmds[i];
    size_t n = std::min<size_t>(c.words.size(), kCsmeMaxWords);
    csme_buf_hdr_encode(CsmeBufHdr{c.index, c.length, c.cls, c.type, c.fcode, static_cast<uint16_t>(n)}, b);
    for (size_t k = 0; k < n; ++k) put_le16(b + kCsmeBufHdrLen + 2 * k, c.words[k]);
  }
  return p;
}

// Damages an encoded packet in place. It needs at least one buffer behind the header, which
// handle_message ensures by taking a malformed kind only when there are replies.
void spoil(std::vector<uint8_t>& p, DspMalformed kind, size_t buffers) {
  uint8_t* first = &p[kDspWireRxHeader];
  switch (kind) {
    case DspMalformed::CountZero:
      put_le32(&p[kCsmeAddrLen], 0);
      break;
    case DspMalformed::CountTooBig:
      put_le32(&p[kCsmeAddrLen], 12);
      break;
    case DspMalformed::CountBeyondData:
      put_le32(&p[kCsmeAddrLen], static_cast<uint32_t>(buffers + 1));
      break;
    case DspMalformed::LengthBelowHeader:
      first[1] = 4;
      break;
    case DspMalformed::WordsOverflow:
      put_le16(first + 6, 0xFFFF);
      break;
    case DspMalformed::UnknownSource:
    case DspMalformed::BadKind: {
      // Decoding and encoding again changes the one field and leaves the record's other fields as
      // they were.
      CsmeSockAddr a = csme_addr_decode(&p[0]);
      if (kind == DspMalformed::UnknownSource) std::memcpy(a.aucSrcMac, kStrangerMac, 6);
      if (kind == DspMalformed::BadKind) a.usKind = 7;
      csme_addr_encode(a, &p[0]);
      break;
    }
    case DspMalformed::Truncated:
      p.resize(kDspWireRxHeader + 5);
      break;
  }
}

// Takes the state lock itself, so code that already holds it must call file_line instead.
void drop(const char* why) {
  std::lock_guard<std::mutex> lock(st().lock);
  file_line(std::string("drop: ") + why);
}

void handle_register(const uint8_t* data, size_t len) {
  if (len != kDspWireRegHeader + kCsmeRegLen || get_le32(data + 4) != kCsmeOptLevel ||
      get_le32(data + 8) != kCsmeOptRegister)
    return drop("bad registration");
  DspRegistration r{};
  csme_reg_decode(data + kDspWireRegHeader, r.mac, &r.if_index, &r.no_ack);
  State& s = st();
  std::lock_guard<std::mutex> lock(s.lock);
  bool known = false;
  // A device that registers again replaces its entry, so the list keeps one entry per MAC, with
  // the latest interface index and flag.
  for (auto& old : s.regs)
    if (std::memcmp(old.mac, r.mac, 6) == 0) {
      old = r;
      known = true;
    }
  if (!known) s.regs.push_back(r);
  char line[96];
  std::snprintf(line, sizeof line, "register mac=%s ifindex=%u noack=%u", mac_text(r.mac).c_str(), r.if_index,
                r.no_ack);
  file_line(line);
}

// The caller holds the state lock. A broadcast passes as soon as one device is registered; with an
// empty list even that fails.
bool registered(const uint8_t* dst) {
  for (const auto& r : st().regs)
    if (std::memcmp(dst, kBroadcast, 6) == 0 || std::memcmp(r.mac, dst, 6) == 0) return true;
  return false;
}

void handle_message(const uint8_t* data, size_t len, DspReplyFn reply, void* ctx) {
  // Accepts only whole buffers, from one to kCsmeMaxBufs. The first test must stay first: it keeps
  // the unsigned subtractions after it from wrapping on a short datagram.
  if (len < kDspWireTxHeader + kCsmeBufLen || (len - kDspWireTxHeader) % kCsmeBufLen != 0 ||
      (len - kDspWireTxHeader) / kCsmeBufLen > kCsmeMaxBufs)
    return drop("bad buffer count");
  const uint8_t* a = data + 4;
  const CsmeSockAddr to = csme_addr_decode(a);
  if (to.usFamily != kCsmeFamily || get_be16(a + 2) != kCsmeProtocol) return drop("bad address family or protocol");
  if (to.usKind != kCsmeKindMsp) return drop("bad kind");
  const uint8_t* dst = to.aucDstMac;
  // Asked before the address test below, which would drop a message meant for one of the other
  // devices.
  if (dsp_boot_message(to, data + kDspWireTxHeader, (len - kDspWireTxHeader) / kCsmeBufLen, reply, ctx)) return;
  if (std::memcmp(dst, kDspEmuMac, 6) != 0 && std::memcmp(dst, kBroadcast, 6) != 0)
    return drop("not for this DSP");
  size_t buffers = (len - kDspWireTxHeader) / kCsmeBufLen;
  DspConfReplyScope after_replies;  // reports this message starts are due once its replies left
  std::vector<Command> replies;
  DspMalformed spoilt{};
  bool spoil_it = false;
  bool hold = false;
  bool frames = false;  // a message of play frames: its reply waits for playout room
  uint32_t delay;
  {
    State& s = st();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!registered(dst)) {
      file_line("drop: device not registered");
      return;
    }
    uint64_t number = ++s.messages;
    std::memcpy(s.host_mac, to.aucSrcMac, 6);
    s.if_index = to.uiIfIndex;
    for (size_t i = 0; i < buffers; ++i) {
      const uint8_t* b = data + kDspWireTxHeader + i * kCsmeBufLen;
      DspLogEntry e{};
      e.message = number;
      e.position = static_cast<unsigned>(i);
      std::memcpy(e.dst, dst, 6);
      std::memcpy(e.src, to.aucSrcMac, 6);
      e.if_index = s.if_index;
      e.kind = to.usKind;
      e.channel = to.usMspChnl;
      const CsmeBufHdr h = csme_buf_hdr_decode(b);
      e.index = h.ucIndex;
      e.length = h.ucLength;
      e.cls = h.ucClass;
      e.type = h.ucType;
      e.fcode = h.usFcode;
      size_t n = h.usWords;
      // An excessive count is noted and cut to what a buffer holds, so the read stays inside this
      // buffer; the command is still carried out.
      if (n > kCsmeMaxWords) {
        file_line("drop: word count beyond the buffer");
        n = kCsmeMaxWords;
      }
      for (size_t k = 0; k < n; ++k) e.words.push_back(get_le16(b + kCsmeBufHdrLen + 2 * k));
      file_line(entry_text(e));
      // Takes a copy of the words, as the log entry is moved away below while the command is still
      // needed.
      Command c{e.index, e.length, e.cls, e.type, e.fcode, e.words};
      Command r{};
      if (reply_for(e.channel, c, r)) replies.push_back(r);
      // One held command holds the whole packet, with the replies to the other commands of its
      // message.
      if (s.held.count(c.fcode)) hold = true;
      frames = frames || (c.type == 0 && (c.fcode == 0x9402 || c.fcode == 0x9403));
      s.log.push_back(std::move(e));
      s.logged_total++;
      if (s.log.size() > kLogKept) s.log.pop_front();
    }
    // Counted under the same lock that logs the commands, so a test that sees the command in the
    // log and then releases held replies knows to wait for this one.
    if (hold && !replies.empty()) s.holds_in_flight++;
    // A message without replies leaves the malformed list alone, so each kind waits for a packet
    // it can spoil.
    if (!replies.empty() && !s.malformed.empty()) {
      spoilt = s.malformed.front();
      s.malformed.pop_front();
      spoil_it = true;
    }
    // Copied out so that the sleep below runs without the state lock; tests can still reach the
    // knobs and the log meanwhile. The worker itself sleeps, so later datagrams gather in its
    // queue.
    delay = s.delay_ms;
  }
  st().logged.notify_all();
  // Runs even when no command is answered, and before the replies, so whatever it sends goes ahead
  // of them.
  dsp_speech_flush(to.aucSrcMac, to.uiIfIndex, reply, ctx);
  if (replies.empty()) return;
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::vector<uint8_t> packet = encode_packet(to.aucSrcMac, to.uiIfIndex, to.usMspChnl, replies);
  if (spoil_it) spoil(packet, spoilt, replies.size());
  if (hold) {
    {
      std::lock_guard<std::mutex> lock(st().lock);
      st().held_packets.push_back(std::move(packet));
      st().holds_in_flight--;
    }
    st().logged.notify_all();
    return;
  }
  // True means the packet is not to be sent here. A test's hold is looked at first, so a held
  // frame reply does not get this far.
  if (frames && dsp_rtp_hold_reply(to.usMspChnl, packet)) return;
  reply(ctx, packet.data(), packet.size());
}

// Sends one datagram, waiting a while for room when the firmware's queue is full.
void send_waiting(int fd, const uint8_t* data, size_t len, const struct sockaddr_un* to, socklen_t to_len) {
  for (int tries = 0; tries < 50; ++tries) {
    ssize_t n = to ? sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(to), to_len)
                   : send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return;
    struct pollfd pfd = {fd, POLLOUT, 0};
    poll(&pfd, 1, 100);
  }
}

// The caller must not hold the state lock. The peer is copied under it and the sending done
// without it, since that may wait for seconds. A server port that has heard from nobody sends
// nothing.
void port_send(Port& p, const uint8_t* data, size_t len) {
  if (!p.server) return send_waiting(p.fd, data, len, nullptr, 0);
  struct sockaddr_un peer;
  socklen_t peer_len;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    peer = p.peer;
    peer_len = p.peer_len;
  }
  if (peer_len > 0) send_waiting(p.fd, data, len, &peer, peer_len);
}

void port_reply(void* ctx, const uint8_t* data, size_t len) { port_send(*static_cast<Port*>(ctx), data, len); }

// Counts one datagram taken off a socket; false when the port's queue (`depth`
// datagrams, `bytes` bytes before it) has no room for its `len` bytes.
bool queue_admits(size_t depth, size_t bytes, size_t len) {
  QueueCounters& c = qc();
  std::lock_guard<std::mutex> lock(c.lock);
  c.stats.received++;
  if (depth >= kDspEmuQueueMax || bytes + len > kDspEmuQueueBytesMax) {
    c.stats.dropped++;
    return false;
  }
  c.stats.peak = std::max(c.stats.peak, depth + 1);
  c.stats.peak_bytes = std::max(c.stats.peak_bytes, bytes + len);
  return true;
}

bool stalled() {
  std::lock_guard<std::mutex> lock(qc().lock);
  return qc().stalled;
}

void reader_loop(Port* p) {
  pthread_setname_np(pthread_self(), "dsp_emu_rx");
  std::vector<uint8_t> buf(kDspWireMaxDatagram);
  for (;;) {
    ssize_t n = recv(p->fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(p->qlock);
    // dsp_emu_detach sets stop before it shuts the socket down, so the empty read that this causes
    // ends the loop and is not queued as a datagram. A receive error ends the worker as well.
    if (n < 0 || p->stop) {
      p->stop = true;
      p->qcv.notify_all();
      return;
    }
    size_t len = static_cast<size_t>(n);
    if (!queue_admits(p->queue.size(), p->queued_bytes, len)) continue;
    p->queue.emplace_back(buf.begin(), buf.begin() + n);
    p->queued_bytes += len;
    p->qcv.notify_all();
  }
}

void worker_loop(Port* p) {
  pthread_setname_np(pthread_self(), "dsp_emu_work");
  for (;;) {
    std::vector<uint8_t> d;
    {
      std::unique_lock<std::mutex> lock(p->qlock);
      // Stop gets through even while stalled, so a stalled port can still be detached. Datagrams
      // left in the queue are then discarded.
      p->qcv.wait(lock, [p] { return p->stop || (!p->queue.empty() && !stalled()); });
      if (p->stop) return;
      // Moved out so that qlock is free during handling and the reader can go on filling the
      // queue.
      d = std::move(p->queue.front());
      p->queue.pop_front();
      p->queued_bytes -= d.size();
    }
    dsp_emu_handle(d.data(), d.size(), port_reply, p);
  }
}

// Works on a copy of the list, because port_send takes the state lock for a server port. The
// result tells whether a port was attached, not whether the datagram arrived.
bool send_all(const uint8_t* data, size_t len) {
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    ports = st().ports;
  }
  for (auto& p : ports) port_send(*p, data, len);
  return !ports.empty();
}

}  // namespace

// The first four bytes, little-endian, select the handler. It runs on the caller's thread and
// takes the state lock, so neither the caller nor anything it holds up may own that lock.
void dsp_emu_handle(const uint8_t* data, size_t len, DspReplyFn reply, void* ctx) {
  if (len < 4) return drop("short datagram");
  uint32_t tag = get_le32(data);
  if (tag == kDspWireRegister) return handle_register(data, len);
  if (tag == kDspWireMessage) return handle_message(data, len, reply, ctx);
  drop("unknown datagram");
}

void dsp_emu_reset() {
  {
    std::lock_guard<std::mutex> lock(qc().lock);
    qc().stats = DspQueueStats{};
  }
  // Must come before the state lock is taken below, since it takes that lock itself to reach the
  // ports.
  dsp_emu_set_stalled(false);
  dsp_speech_reset();
  dsp_boot_reset();
  State& s = st();
  std::lock_guard<std::mutex> lock(s.lock);
  s.log.clear();
  s.logged_total = 0;
  s.messages = 0;
  s.regs.clear();
  s.status.clear();
  s.words.clear();
  s.silent.clear();
  s.silent_all = false;
  s.delay_ms = 0;
  s.malformed.clear();
  s.held.clear();
  // holds_in_flight is left as it is: a message still on its way takes its one off later, and from
  // a zeroed counter that would wrap. The ports, the open log file and the host's address stay as
  // well.
  s.held_packets.clear();
  s.device = DspDeviceState{};
  s.version = kDspEmuVersion;
  dsp_rtp_reset();
  dsp_conf_reset();
}

std::vector<DspLogEntry> dsp_emu_log() {
  std::lock_guard<std::mutex> lock(st().lock);
  return std::vector<DspLogEntry>(st().log.begin(), st().log.end());
}

std::vector<DspRegistration> dsp_emu_registrations() {
  std::lock_guard<std::mutex> lock(st().lock);
  return st().regs;
}

// Counts the commands logged since the last reset, including those the log no longer keeps.
bool dsp_emu_wait_log(size_t count, int timeout_ms) {
  State& s = st();
  std::unique_lock<std::mutex> lock(s.lock);
  return s.logged.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.logged_total >= count; });
}

// A nonzero status also keeps the command from being applied. It shows in replies of type 2, the
// ones with a status word; a later call replaces it and dsp_emu_reset removes it.
void dsp_emu_set_status(uint16_t fcode, uint16_t status) {
  std::lock_guard<std::mutex> lock(st().lock);
  st().status[fcode] = status;
}

void dsp_emu_set_reply_words(uint16_t fcode, const std::vector<uint16_t>& words) {
  std::lock_guard<std::mutex> lock(st().lock);
  st().words[fcode] = words;
}

// Silences only the reply: the command is still logged and applied.
void dsp_emu_set_silent(uint16_t fcode, bool silent) {
  std::lock_guard<std::mutex> lock(st().lock);
  if (silent)
    st().silent.insert(fcode);
  else
    st().silent.erase(fcode);
}

void dsp_emu_set_silent_all(bool silent) {
  std::lock_guard<std::mutex> lock(st().lock);
  st().silent_all = silent;
}

void dsp_emu_set_delay_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lock(st().lock);
  st().delay_ms = ms;
}

// Ending a hold affects later messages only; packets already kept wait for dsp_emu_release_held.
void dsp_emu_set_held(uint16_t fcode, bool held) {
  std::lock_guard<std::mutex> lock(st().lock);
  if (held)
    st().held.insert(fcode);
  else
    st().held.erase(fcode);
}

// Sends the kept packets in the order they were kept, to every attached port and not just the one
// that asked. The result counts packets, and one packet may carry the replies to several commands.
size_t dsp_emu_release_held() {
  std::vector<std::vector<uint8_t>> packets;
  {
    // A command already in the log may still be on its way to the held replies.
    std::unique_lock<std::mutex> lock(st().lock);
    st().logged.wait_for(lock, std::chrono::seconds(2), [] { return st().holds_in_flight == 0; });
    packets.swap(st().held_packets);
  }
  for (const auto& p : packets) send_all(p.data(), p.size());
  return packets.size();
}

void dsp_emu_set_version(const std::string& text) {
  std::lock_guard<std::mutex> lock(st().lock);
  // 244 is the 252-byte limit of a reply's length byte less its 8 header bytes.
  st().version = text.substr(0, 244);  // what one reply holds
}

DspDeviceState dsp_emu_device() {
  std::lock_guard<std::mutex> lock(st().lock);
  return st().device;
}

DspQueueStats dsp_emu_queue_stats() {
  std::lock_guard<std::mutex> lock(qc().lock);
  return qc().stats;
}

// The counters' lock is released before any qlock is taken, because the worker takes the two in
// the opposite order.
void dsp_emu_set_stalled(bool stalled) {
  {
    std::lock_guard<std::mutex> lock(qc().lock);
    qc().stalled = stalled;
  }
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    ports = st().ports;
  }
  for (auto& p : ports) {
    // Holding qlock here closes the gap between the worker's test of the stall flag and its sleep;
    // without it the wake-up could fall into that gap and be lost.
    std::lock_guard<std::mutex> lock(p->qlock);
    p->qcv.notify_all();
  }
}

void dsp_emu_push_malformed(DspMalformed kind) {
  std::lock_guard<std::mutex> lock(st().lock);
  st().malformed.push_back(kind);
}

bool dsp_emu_send_event(uint16_t channel, uint16_t fcode, const std::vector<uint16_t>& params, uint8_t cls,
                        uint8_t type, uint8_t index) {
  return dsp_emu_send_events(channel, {{fcode, params}}, cls, type, index);
}

// Builds each event in the layout of a reply, without a status word. Two parameters give length 12
// and three words: word 0, left zero, and the two parameters. Parameters beyond 122 are cut.
bool dsp_emu_send_events(uint16_t channel, const std::vector<std::pair<uint16_t, std::vector<uint16_t>>>& events,
                         uint8_t cls, uint8_t type, uint8_t index) {
  std::vector<Command> cmds;
  for (const auto& ev : events) {
    Command e{};
    e.index = index;
    e.cls = cls;
    e.type = type;
    e.fcode = ev.first;
    size_t n = std::min<size_t>(ev.second.size(), (252 - 8) / 2);
    e.length = static_cast<uint8_t>(8 + 2 * n);
    e.words.assign((((e.length + 3u) & ~3u) - 6) / 2, 0);
    std::copy(ev.second.begin(), ev.second.begin() + static_cast<long>(n), e.words.begin() + 1);
    cmds.push_back(std::move(e));
  }
  uint8_t dst[6];
  uint32_t if_index;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    std::memcpy(dst, st().host_mac, 6);
    if_index = st().if_index;
  }
  std::vector<uint8_t> packet = encode_packet(dst, if_index, channel, cmds);
  return send_all(packet.data(), packet.size());
}

bool dsp_emu_send_raw(const void* data, size_t len) {
  return send_all(static_cast<const uint8_t*>(data), len);
}

// Takes over the descriptor. The port is listed before its threads start, and that entry keeps
// alive the Port they hold by plain pointer. Call dsp_emu_detach only after this has returned, as
// it joins both threads.
void dsp_emu_attach(int fd) {
  auto p = std::make_shared<Port>();
  p->fd = fd;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    st().ports.push_back(p);
  }
  p->reader = std::thread(reader_loop, p.get());
  p->worker = std::thread(worker_loop, p.get());
}

void dsp_emu_detach(int fd) {
  std::shared_ptr<Port> p;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    auto& ports = st().ports;
    for (auto it = ports.begin(); it != ports.end(); ++it) {
      // Server ports are passed over because they have no threads to join. A descriptor that is
      // not found is left open.
      if ((*it)->fd != fd || (*it)->server) continue;
      p = *it;
      ports.erase(it);
      break;
    }
  }
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->qlock);
    p->stop = true;
    p->qcv.notify_all();
  }
  shutdown(fd, SHUT_RDWR);  // ends the reader's wait
  // Both threads must be done before the close, or they could use a descriptor number that has
  // since been given to something else.
  p->reader.join();
  p->worker.join();
  close(fd);
}

// Handles datagrams on the calling thread without a queue, so the queue's limits, its counters and
// the stall knob play no part here.
int dsp_emu_serve(const char* path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero; a longer one is refused rather than cut to
  // a different name.
  if (std::strlen(path) >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  std::string dir(path);
  // Makes the last directory level only and ignores the result; if the directory is still missing,
  // the bind below fails.
  if (dir.rfind('/') != std::string::npos) mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
  // A socket file left by an earlier run would make the bind fail.
  unlink(path);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  auto p = std::make_shared<Port>();
  p->fd = fd;
  p->server = true;
  {
    std::lock_guard<std::mutex> lock(st().lock);
    st().ports.push_back(p);
  }
  std::vector<uint8_t> buf(kDspWireMaxDatagram);
  for (;;) {
    struct sockaddr_un from {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    {
      std::lock_guard<std::mutex> lock(st().lock);
      // Stored before the datagram is handled, so that its replies go to the sender. Events sent
      // later go to whoever wrote last.
      p->peer = from;
      p->peer_len = from_len;
    }
    dsp_emu_handle(buf.data(), static_cast<size_t>(n), port_reply, p.get());
  }
}
