// Packet relay control: the records of "/dev/devNetc"'s requests, built from the
// channels' relay contexts (platform/relay_layout.h lays the records out).
#include "voicemail/vm_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/control/link_state.h"
#include "platform/relay_layout.h"
#include "platform/seam.h"

// Steers each voice channel's RTP and RTCP packets between the host, the DSP and the network by
// encoding records and issuing them on g_relay_fd. Initialisation resets the relay and gives a
// channel its bound sockets; va_relayConnect then fills the stream's endpoints and attaches or
// detaches them per direction. A multicast entry, when present, replaces the channel's own
// sockets, so it has to exist before the connect that uses it and outlive the matching disconnect.
// Stream keys and the block cipher go through the same descriptor but use none of the channel
// contexts.
std::atomic<int32_t> g_relay_fd{-1};
// Ports are held in network byte order; the second index is the stream number minus one.
std::atomic<uint16_t> g_rtp_ports[kVoiceChannels][2] = {};
// Group and port are in network byte order. Several channels may hold the same descriptor here, so
// an entry does not own its socket alone.
RelayMcEntry g_stRelayMC[kVoiceChannels];
// An entry keeps the address, port and peer a key was installed under, because the removal has to
// name them again. A peer of 0 means that nothing is installed.
RelayKeyEntry g_relay_rx_keys[kVoiceChannels];
RelayKeyEntry g_relay_tx_keys[kVoiceChannels];

namespace {

RelayChannelCtx g_relay_ctx[kVoiceChannels];

bool valid_channel(int channel) { return channel >= 0 && channel < kVoiceChannels; }

// The driver's result as the relay's callers take it: 0, or the error number.
int relay_request(unsigned long request, void* record) {
  // A failed call that leaves errno at 0 still has to read as a failure, hence the EIO.
  if (board().dev_ioctl(g_relay_fd, request, record) < 0) return errno != 0 ? errno : EIO;
  return 0;
}

// The stored address is in network order; endpoints and records here are filled in host order.
uint32_t own_addr() { return ntohl(g_local_ip.load()); }

void own_mac(uint8_t out[6]) {
  MacBytes m = g_local_mac.get();
  std::memcpy(out, m.data(), 6);
}

// Address and port are expected in host order. Without a MAC the length is still 6 and the bytes
// stay as the endpoint's default has them.
RelayEndpoint endpoint(uint32_t addr, uint16_t port, const uint8_t* mac) {
  RelayEndpoint e;
  e.addr = addr;
  e.port = port;
  e.mac_len = 6;
  if (mac != nullptr) std::memcpy(e.mac, mac, 6);
  return e;
}

RelayEndpoint host_endpoint(uint16_t port) {
  uint8_t mac[6];
  relay_zero_addr(mac);
  return endpoint(relay_default_flags(), port, mac);
}

// Request 1 for a new UDP socket at `addr`:`port`; 0 or the error number.
int alloc_sock(int32_t* out, uint32_t addr, uint16_t port, int rtcp) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  *out = fd;
  // The descriptor is already stored at this point, so if the bind request fails the socket
  // remains in the context and the next clear_ctx closes it.
  uint8_t mac[6];
  relay_zero_addr(mac);
  RelaySockRec r;
  r.sock = fd;
  r.flags = rtcp ? kRelayFlagRtcp : 0;
  r.ep1 = endpoint(addr, port, mac);
  uint8_t rec[kRelayBindRec];
  relay_sock_encode(r, rec, sizeof rec);
  return relay_request(kRelayReqBind, rec);
}

void close_sock(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A context with its sockets closed, as initialisation leaves it.
void clear_ctx(RelayChannelCtx& ctx) {
  // The sockets must be closed before the assignment below overwrites their descriptors, or they
  // would leak.
  for (int s = 0; s < 2; ++s) {
    close_sock(ctx.rtp[s].sock);
    close_sock(ctx.rtcp[s].sock);
    close_sock(ctx.host_rtp[s].sock);
    close_sock(ctx.host_rtcp[s].sock);
  }
  ctx = RelayChannelCtx{};
}

// The multicast socket of a channel's entry, or -1.
int32_t mc_sock(uint32_t channel) { return channel < kVoiceChannels ? g_stRelayMC[channel].sock : -1; }

// Attach and detach hand back the error number negated, while the socket, multicast and key
// requests return it positive.
int attach(const RelayAttachRec& r) {
  uint8_t rec[kRelayAttachRec];
  relay_attach_encode(r, rec);
  int e = relay_request(kRelayReqAttach, rec);
  return e != 0 ? -e : 0;
}

int detach(int32_t sock, uint32_t addr, uint16_t port) {
  RelayDetachRec r;
  r.sock = sock;
  r.addr = addr;
  r.port = port;
  uint8_t rec[kRelayDetachRec];
  relay_detach_encode(r, rec);
  int e = relay_request(kRelayReqDetach, rec);
  return e != 0 ? -e : 0;
}

// The RTCP port beside an RTP port; none beside none, so a missing port stays missing.
uint16_t rtcp_port(uint16_t rtp) { return rtp != 0 ? static_cast<uint16_t>(rtp + 1) : 0; }

const char* kind_text(int rtcp) { return rtcp ? "rtcp" : "rtp"; }

// Request 3 or 4 of a channel's entry.
int mcast_request(unsigned long request, int channel, const RelayMcEntry& m, const uint8_t* mac) {
  // A sending entry (dir 2) also names the channel's DSP port as the source. The add carries the
  // group in the first endpoint and that source in the second; the removal has no group, so the
  // source moves to the first endpoint and the record has its own size.
  uint8_t own[6];
  own_mac(own);
  RelaySockRec r;
  r.sock = m.sock;
  bool tx = m.dir == 2;
  r.flags = tx ? kRelayMcastTx : 0;
  if (request == kRelayReqAddMcast) {
    r.ep1 = endpoint(ntohl(m.group), ntohs(m.port), mac);
    if (tx) r.ep2 = endpoint(own_addr(), relay_dsp_port(channel, 0, m.stream), own);
    uint8_t rec[kRelayMcastRec];
    relay_sock_encode(r, rec, sizeof rec);
    return relay_request(request, rec);
  }
  if (tx) r.ep1 = endpoint(own_addr(), relay_dsp_port(channel, 0, m.stream), own);
  uint8_t rec[kRelayMcastRemoveRec];
  relay_sock_encode(r, rec, sizeof rec);
  return relay_request(request, rec);
}

// Request 101 for one port of a direction.
int key_request(uint32_t op, uint32_t addr, uint16_t port, uint32_t peer, uint32_t alg, const uint8_t* key,
                uint32_t key_len) {
  RelayKeyRec r;
  r.op = op;
  r.addr = addr;
  r.port = port;
  r.peer = peer;
  r.alg = alg;
  r.key_len = key_len;
  if (key != nullptr) std::memcpy(r.key, key, key_len);
  uint8_t rec[kRelayKeyRec];
  relay_key_encode(r, rec);
  return relay_request(kRelayReqStreamKey, rec);
}

// Removes the installed key of a direction (both ports); the entry is cleared once the
// RTCP port's removal succeeds.
void remove_key(RelayKeyEntry& k, uint32_t dir_op) {
  // Only the second result decides whether the entry is cleared. If the RTCP removal fails, the
  // entry keeps its peer and a later call can try again.
  key_request(dir_op, k.addr, k.port, k.peer, 0, nullptr, 0);
  if (key_request(dir_op, k.addr, static_cast<uint16_t>(k.port + 1), k.peer, 0, nullptr, 0) == 0) k = RelayKeyEntry{};
}

// Installs the key for the RTP port and the RTCP port above it. If the first request is refused,
// the key remembered in the entry is removed and the request is repeated once. The entry is
// rewritten only when the RTCP port took the key, so it may still describe the previous one.
// `material` must hold 24 bytes for suite 2 and 8 for any other.
void install_key(RelayKeyEntry& k, uint32_t dir_op, uint32_t addr, uint16_t port, int suite, uint32_t peer,
                 const uint8_t* material, uint32_t flags) {
  uint32_t op = dir_op;
  if (flags & 0x08) op += kRelayKeyFlag08;
  if (addr == 0) op += kRelayKeyNoAddress;
  uint32_t alg = suite == 2 ? kRelayAlg3Des : kRelayAlgDes;
  uint32_t len = relay_stream_key_len(suite);
  if (key_request(op, addr, port, peer, alg, material, len) != 0) {
    if (k.peer != 0) remove_key(k, dir_op);
    key_request(op, addr, port, peer, alg, material, len);
  }
  if (key_request(op, addr, static_cast<uint16_t>(port + 1), peer, alg, material, len) == 0) {
    k.peer = peer;
    k.addr = addr;
    k.port = port;
  }
}

}  // namespace

// Each channel owns four consecutive ports: RTP and RTCP of stream index 0, then of index 1.
// Channel 3, index 1, RTCP gives the base + 12 + 2 + 1 = base + 15. The DSP ports follow the same
// pattern from their own base, and va_relayInit announces ranges that rely on it.
uint16_t relay_host_port(int channel, int rtcp, int stream_index) {
  return static_cast<uint16_t>(kRelayHostPortBase + 4 * channel + 2 * stream_index + (rtcp ? 1 : 0));
}

uint16_t relay_dsp_port(int channel, int rtcp, int stream_index) {
  return static_cast<uint16_t>(kRelayDspPortBase + 4 * channel + 2 * stream_index + (rtcp ? 1 : 0));
}

// The value is an address, not flags: the host side's, in host order, as the endpoints and the
// reset record take it.
uint32_t relay_default_flags() { return kRelayHostAddr; }

// Returned as stored, in network order, unlike own_addr().
uint32_t relay_get_dsp_ip() { return g_local_ip; }

// Writes 00:00:00:00:00:01 rather than all zeros, and returns the length of the address.
int relay_zero_addr(uint8_t mac[6]) {
  static const uint8_t kMac[6] = {0, 0, 0, 0, 0, 1};
  std::memcpy(mac, kMac, 6);
  return 6;
}

RelayChannelCtx* va_relayGetChannelCtx(int channel) { return valid_channel(channel) ? &g_relay_ctx[channel] : nullptr; }

int relay_dsp_channel_index(int channel) { return valid_channel(channel) ? channel + 8 : -1; }

int relay_ctx_set_mode(int value, RelayChannelCtx* ctx) {
  if (ctx != nullptr) ctx->msp_channel = static_cast<uint32_t>(value);
  return value;
}

uint32_t relay_stream_key_len(int suite) { return suite == 2 ? 24 : 8; }

// Returns 0 for a suite outside 1 to 5, which va_relaySetCipher takes as its refusal.
uint32_t relay_cipher_key_len(int suite) {
  static const uint32_t kLen[] = {0, 8, 24, 16, 24, 32};
  return suite >= 1 && suite <= 5 ? kLen[suite] : 0;
}

// Sets the port of the first stream only; va_relayConnect expects it in network order.
void vm_rtp_port_set(uint8_t channel, uint16_t port) {
  if (channel < kVoiceChannels) g_rtp_ports[channel][0] = port;
}

int va_relayInit(int channels) {
  if (channels < 0) channels = 0;
  if (channels > kVoiceChannels) channels = kVoiceChannels;
  RelayResetRec r;
  r.host_addr = relay_default_flags();
  r.host_first = kRelayHostPortBase;
  // The ranges are inclusive: with 8 channels the last port is the base + 31.
  r.host_last = static_cast<uint16_t>(kRelayHostPortBase + 4 * channels - 1);
  r.dsp_addr = own_addr();
  r.dsp_first = kRelayDspPortBase;
  r.dsp_last = static_cast<uint16_t>(kRelayDspPortBase + 4 * channels - 1);
  uint8_t rec[kRelayResetRec];
  relay_reset_encode(r, rec);
  relay_request(kRelayReqReset, rec);
  // Every context is cleared, even beyond `channels`, so channels left out of a smaller count keep
  // no sockets from an earlier initialisation.
  for (int c = 0; c < kVoiceChannels; ++c) {
    clear_ctx(g_relay_ctx[c]);
    g_relay_ctx[c].dirs = 0;
  }
  for (int c = 0; c < channels; ++c) va_relayResetChannel(c);
  return 0;
}

int va_relayResetChannel(int channel) {
  va_relayInitChannelCtx(channel);
  return 1;
}

// Closes whatever the channel had and opens eight sockets: host and DSP side, RTP and RTCP, for
// both streams. Failures of single sockets are not reported; 0 only means that the channel number
// was valid.
int va_relayInitChannelCtx(int channel) {
  if (!valid_channel(channel)) return -1;
  RelayChannelCtx& ctx = g_relay_ctx[channel];
  clear_ctx(ctx);
  ctx.channel = static_cast<uint32_t>(channel);
  ctx.msp_channel = static_cast<uint32_t>(channel);
  for (int s = 0; s < 2; ++s) {
    va_relayAllocHostSock(channel, &ctx.host_rtp[s], 0, s);
    va_relayAllocHostSock(channel, &ctx.host_rtcp[s], 1, s);
    va_relayAllocDspSock(channel, &ctx.rtp[s], 0, s);
    va_relayAllocDspSock(channel, &ctx.rtcp[s], 1, s);
  }
  if (g_stRelayMC[channel].sock >= 0) va_relayRemoveMulticast(channel);
  g_stRelayMC[channel].sock = -1;
  return 0;
}

int va_relayAllocHostSock(int channel, RelayHostSock* out, int rtcp, int stream_index) {
  out->channel = static_cast<uint32_t>(channel);
  return alloc_sock(&out->sock, relay_default_flags(), relay_host_port(channel, rtcp, stream_index), rtcp);
}

int va_relayAllocDspSock(int channel, RelayStream* out, int rtcp, int stream_index) {
  return alloc_sock(&out->sock, own_addr(), relay_dsp_port(channel, rtcp, stream_index), rtcp);
}

// Attaches the stream's `a` endpoint, which va_relayConnect sets to the board's own DSP port, to
// the DSP-side socket. A missing address or port is refused with -1 before any request is made.
int va_relayAddRemote(RelayStream* r, RelayHostSock* h, int rtcp, bool mcast, int stream_index) {
  int32_t sock = mcast ? mc_sock(h->channel) : r->sock;
  if (r->a_addr == 0 || r->a_port == 0) {
    std::printf("[VP] va_relayAddRemote : fd=%d, %s, null address:%08x-%d\n\r", sock, kind_text(rtcp), r->a_addr,
                r->a_port);
    return -1;
  }
  RelayAttachRec a;
  a.sock = sock;
  a.rtcp = rtcp ? 1 : 0;
  a.ep1 = host_endpoint(relay_host_port(static_cast<int>(h->channel), rtcp, stream_index));
  a.ep2 = endpoint(r->a_addr, r->a_port, r->a_mac);
  a.tos = r->tos;
  a.kind = kRelayKindRemote;
  return attach(a);
}

// The opposite direction: the host-side socket, with `a` as the first endpoint and the far end `b`
// as the second.
int va_relayAddDsp(RelayStream* r, RelayHostSock* h, int rtcp, bool mcast, int stream_index) {
  (void)stream_index;
  int32_t sock = mcast ? mc_sock(h->channel) : h->sock;
  if (r->b_addr == 0 || r->b_port == 0) {
    std::printf("[VP] va_relayAddDsp : fd=%d, %s, null address:%08x-%d\n\r", sock, kind_text(rtcp), r->b_addr,
                r->b_port);
    return -1;
  }
  RelayAttachRec a;
  a.sock = sock;
  a.rtcp = rtcp ? 1 : 0;
  a.ep1 = endpoint(r->a_addr, r->a_port, r->a_mac);
  a.ep2 = endpoint(r->b_addr, r->b_port, r->b_mac);
  a.tos = r->tos;
  a.kind = kRelayKindDsp;
  return attach(a);
}

// The detach names the socket and endpoint of the attach, so it must run before either is changed
// in the stream.
int va_relayRemoveRemote(RelayStream* r, RelayHostSock* h, bool mcast) {
  return detach(mcast ? mc_sock(h->channel) : r->sock, r->a_addr, r->a_port);
}

int va_relayRemoveDsp(RelayStream* r, RelayHostSock* h, bool mcast) {
  return detach(mcast ? mc_sock(h->channel) : h->sock, r->b_addr, r->b_port);
}

// Connecting takes a single direction: 1 towards the DSP port, where `addr`, `port` and `mac` are
// unused, or 2 towards the far end. Disconnecting takes a mask, so 3 ends both. `addr` and `port`
// are in network order. The result is 0 even for bad arguments or a failed attach.
int va_relayConnect(int channel, uint32_t addr, uint16_t port, const uint8_t* mac, int stream, int dir,
                    int connect) {
  if (!valid_channel(channel) || (stream != 1 && stream != 2)) return 0;
  RelayChannelCtx& ctx = g_relay_ctx[channel];
  int s = stream - 1;
  RelayStream& R = ctx.rtp[s];
  RelayStream& Rc = ctx.rtcp[s];
  RelayHostSock& H = ctx.host_rtp[s];
  RelayHostSock& Hc = ctx.host_rtcp[s];
  // A multicast channel has one socket and no RTCP, so the RTCP steps below are skipped for it.
  bool m = g_stRelayMC[channel].sock != -1;
  uint16_t dsp_port = ntohs(g_rtp_ports[channel][s].load());
  uint8_t own[6];
  own_mac(own);
  if (!connect) {
    if (dir & 1) {
      va_relayRemoveRemote(&R, &H, m);
      if (!m) va_relayRemoveRemote(&Rc, &Hc, false);
    }
    if (dir & 2) {
      va_relayRemoveDsp(&R, &H, m);
      if (!m) va_relayRemoveDsp(&Rc, &Hc, false);
      R.tx = 0;
      Rc.tx = 0;
    }
    R.dirs &= ~static_cast<uint32_t>(dir);
    ctx.dirs = static_cast<uint8_t>(ctx.dirs & ~dir);
    return 0;
  }
  if (dir == 1) {
    // An existing attachment is detached while the stream still holds its old endpoint; after the
    // assignments below it could no longer be named.
    if (R.dirs & 1) {
      va_relayRemoveRemote(&R, &H, m);
      if (!m) va_relayRemoveRemote(&Rc, &Hc, false);
    }
    R.a_addr = own_addr();
    R.a_port = dsp_port;
    std::memcpy(R.a_mac, own, 6);
    Rc.a_addr = own_addr();
    Rc.a_port = rtcp_port(dsp_port);
    std::memcpy(Rc.a_mac, own, 6);
  } else if (dir == 2) {
    if (R.dirs & 2) {
      va_relayRemoveDsp(&R, &H, m);
      if (!m) va_relayRemoveDsp(&Rc, &Hc, false);
    }
    for (RelayStream* x : {&R, &Rc}) {
      int plus = x == &Rc ? 1 : 0;
      x->a_addr = own_addr();
      x->a_port = plus ? rtcp_port(dsp_port) : dsp_port;
      x->b_addr = ntohl(addr);
      x->b_port = plus ? rtcp_port(ntohs(port)) : ntohs(port);
      x->tx = 1;
      if (mac != nullptr) std::memcpy(x->b_mac, mac, 6);
      std::memcpy(x->a_mac, own, 6);
    }
  } else {
    return 0;
  }
  // The DSCP is the upper six bits of the TOS byte: 46 becomes 184.
  uint8_t tos = static_cast<uint8_t>(g_rtp_dscp.load() << 2);
  R.tos = tos;
  Rc.tos = tos;
  R.dirs |= static_cast<uint32_t>(dir);
  if (dir == 1) {
    va_relayAddRemote(&R, &H, 0, m, s);
    if (!m) va_relayAddRemote(&Rc, &Hc, 1, false, s);
  } else {
    va_relayAddDsp(&R, &H, 0, m, s);
    if (!m) va_relayAddDsp(&Rc, &Hc, 1, false, s);
  }
  ctx.dirs = static_cast<uint8_t>(ctx.dirs | dir);
  return 0;
}

// Channels with the same group and port share one socket. A channel that finds no such partner
// first drops its own old entry and then opens a new socket. `group` and `port` are in network
// order, and errors come back as positive numbers.
int va_relayAddMulticast(int channel, uint32_t group, uint16_t port, const uint8_t* mac, int dir, int stream_index) {
  if (!valid_channel(channel)) return EINVAL;
  RelayMcEntry& me = g_stRelayMC[channel];
  int32_t shared = -1;
  for (int c = 0; c < kVoiceChannels; ++c)
    if (c != channel && g_stRelayMC[c].sock >= 0 && g_stRelayMC[c].group == group && g_stRelayMC[c].port == port)
      shared = g_stRelayMC[c].sock;
  if (shared < 0 && me.sock >= 0) va_relayRemoveMulticast(channel);
  if (shared >= 0) {
    me.sock = shared;
  } else if (me.sock < 0) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    me.sock = fd;
  }
  me.group = group;
  me.port = port;
  me.dir = static_cast<uint8_t>(dir);
  me.stream = static_cast<uint8_t>(stream_index);
  return mcast_request(kRelayReqAddMcast, channel, me, mac);
}

int va_relayRemoveMulticast(int channel) {
  if (!valid_channel(channel)) return EINVAL;
  RelayMcEntry& me = g_stRelayMC[channel];
  if (me.sock < 0) return 0;
  bool shared = false;
  for (int c = 0; c < kVoiceChannels; ++c)
    if (c != channel && g_stRelayMC[c].sock == me.sock) shared = true;
  int result = 0;
  // Only the last user sends the removal and closes the socket. If channels 2 and 5 share one,
  // removing 2 merely clears its entry, and removing 5 then ends the group.
  if (!shared) {
    result = mcast_request(kRelayReqRemoveMcast, channel, me, nullptr);
    close(me.sock);
  }
  me = RelayMcEntry{};
  return result;
}

// Runs one block of at most kRelayCipherData bytes through the driver, encrypting when `flag` is
// set. Suites 3 to 5 are all AES and differ only in key length (16, 24, 32). The result is -1 for
// a bad suite or length, otherwise 0 or the driver's positive error, in which case `out` is
// untouched. Since the input is copied into the record first, `out` may be the same buffer as
// `in`.
int va_relaySetCipher(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, const uint8_t* iv,
                      int suite, int flag) {
  static const uint32_t kAlg[] = {0, kRelayAlgDes, kRelayAlg3Des, kRelayAlgAes, kRelayAlgAes, kRelayAlgAes};
  uint32_t key_len = relay_cipher_key_len(suite);
  if (key_len == 0 || length > kRelayCipherData) return -1;
  static uint8_t rec[kRelayCipherRec];  // main thread only; 4 KiB kept off the stack
  // The buffer is reused between calls, so a shorter input or key would otherwise be followed by
  // bytes of the previous one.
  std::memset(rec, 0, sizeof rec);
  put_host32(rec + kRelayCipherOp, flag ? kRelayCipherEncrypt : kRelayCipherDecrypt);
  put_host32(rec + kRelayCipherAlg, kAlg[suite]);
  std::memcpy(rec + kRelayCipherIn, in, length);
  put_host32(rec + kRelayCipherLen, length);
  std::memcpy(rec + kRelayCipherKey, key, key_len);
  put_host32(rec + kRelayCipherKeyLen, key_len);
  std::memcpy(rec + kRelayCipherIv, iv, kRelayIvUsed);
  put_host32(rec + kRelayCipherIvLen, kRelayIvUsed);
  int e = relay_request(kRelayReqCipher, rec);
  if (e != 0) return e;
  std::memmove(out, rec + kRelayCipherOut, length);
  return 0;
}

void va_relaySetStreamKeys(int channel, int dir, uint32_t addr, uint16_t port, int suite, uint32_t peer,
                           const uint8_t* material, uint32_t flags) {
  if (!valid_channel(channel)) return;
  struct {
    int bit;
    RelayKeyEntry* table;
    uint32_t op;
  } const kDirs[] = {{1, g_relay_rx_keys, 0}, {2, g_relay_tx_keys, kRelayKeyTx}};
  // `dir` is a mask, so 3 handles both tables. A peer of 0 asks for removal, and a peer without
  // key material changes nothing.
  for (const auto& d : kDirs) {
    if (!(dir & d.bit)) continue;
    RelayKeyEntry& k = d.table[channel];
    if (peer == 0) {
      if (k.peer != 0) remove_key(k, d.op);
    } else if (material != nullptr) {
      install_key(k, d.op, addr, port, suite, peer, material, flags);
    }
  }
}
