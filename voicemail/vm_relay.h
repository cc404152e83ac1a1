// The application's side of the packet relay driver "/dev/devNetc": the relay is reset
// with the board's port ranges, each voice channel gets its relay sockets, and the
// voice connections attach and detach the peers of each stream, relay multicast
// streams, install and remove per-stream keys, and unwrap key material through the
// relay's cipher operation.
//
// Address plan (channel c, stream index s = 0 or 1):
//   host side  16.0.0.1, port 50000 + 4c + 2s (RTCP + 1): where the DSP sends a stream
//   DSP side   own address, port 8002 + 4c + 2s (RTCP + 1): where the peers send
//
// Every call runs on the main thread (start-up and the connection orders); the
// console only reads the driver's files.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform_opt.h"
#include "voicemail/vm_opt.h"

// One relay socket of the DSP side. Addresses and ports in host order.
struct RelayStream {
  int32_t sock = -1;
  uint32_t dirs = 0;      // directions attached: 1 RX, 2 TX
  uint32_t a_addr = 0;    // endpoint A: the board's own address and DSP-side port
  uint16_t a_port = 0;
  uint32_t b_addr = 0;    // endpoint B: the remote peer
  uint16_t b_port = 0;
  uint8_t tos = 0;        // IP TOS byte of the relayed packets
  uint32_t tx = 0;        // 1 while a TX peer is attached
  uint8_t b_mac[6] = {};
  uint8_t a_mac[6] = {};
};

// One relay socket of the host side.
struct RelayHostSock {
  int32_t sock = -1;
  uint32_t channel = 0;
};

struct RelayChannelCtx {
  uint8_t dirs = 4;            // connected directions: 1 RX, 2 TX (4: none yet)
  RelayStream rtp[2], rtcp[2];
  uint32_t channel = 0;
  uint32_t msp_channel = 0;    // the channel the console's voice statistics address
  RelayHostSock host_rtp[2], host_rtcp[2];
};

// One multicast relay entry; channels with the same group and port share the socket.
struct RelayMcEntry {
  int32_t sock = -1;
  uint8_t dir = 0;
  uint8_t stream = 0;          // stream index 0 or 1
  uint32_t group = 0;          // network order
  uint16_t port = 0;           // network order
};

// A stream key installed in the relay for one channel and direction.
struct RelayKeyEntry {
  uint32_t peer = 0;           // security peer; 0 none installed
  uint32_t addr = 0;           // host order
  uint16_t port = 0;           // host order
};

extern std::atomic<int32_t> g_relay_fd;             // "/dev/devNetc", negative when it did not open
extern std::atomic<uint16_t> g_rtp_ports[kVoiceChannels][2];  // DSP-side RTP ports the call server knows, network order
extern RelayMcEntry g_stRelayMC[kVoiceChannels];
extern RelayKeyEntry g_relay_rx_keys[kVoiceChannels];
extern RelayKeyEntry g_relay_tx_keys[kVoiceChannels];

// ---- Used by the voice connections and the start-up ----
int va_relayInit(int channels);                            // request 0 and every channel's sockets; 0
int va_relayResetChannel(int channel);                     // the channel's context anew; 1
// Attaches (connect 1) or detaches (0) the peers of stream 1 or 2; address and port in
// network order, MAC may be NULL. 0.
int va_relayConnect(int channel, uint32_t addr, uint16_t port, const uint8_t* mac, int stream, int dir,
                    int connect);
// Multicast entry of the channel: group and port in network order. 0 or the error number.
int va_relayAddMulticast(int channel, uint32_t group, uint16_t port, const uint8_t* mac, int dir, int stream_index);
int va_relayRemoveMulticast(int channel);
// Request 100 over `length` bytes (at most 2048) into `out` (may be `in`): 0, the
// driver's error number, or -1 for an unknown suite or length.
int va_relaySetCipher(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* key, const uint8_t* iv,
                      int suite, int flag);
// Installs (peer given) or removes (peer 0) the stream keys of each direction bit;
// address and port in host order; `material` holds at least the suite's key length.
void va_relaySetStreamKeys(int channel, int dir, uint32_t addr, uint16_t port, int suite, uint32_t peer,
                           const uint8_t* material, uint32_t flags);
// Key length of a suite for request 101 (24 for suite 2, else 8) and for request 100
// (8, 24, 16, 24, 32 for suites 1 to 5; 0 other).
uint32_t relay_stream_key_len(int suite);
uint32_t relay_cipher_key_len(int suite);

// ---- The relay's numbers ----
uint16_t relay_host_port(int channel, int rtcp, int stream_index);  // 50000 + 4c + 2s (+1)
uint16_t relay_dsp_port(int channel, int rtcp, int stream_index);   // 8002 + 4c + 2s (+1)
uint32_t relay_default_flags();                                     // 16.0.0.1 as a host-order number
uint32_t relay_get_dsp_ip();                                        // own address, network order
int relay_zero_addr(uint8_t mac[6]);                                // 00:00:00:00:00:01; 6
RelayChannelCtx* va_relayGetChannelCtx(int channel);                // NULL past channel 7
int relay_dsp_channel_index(int channel);                           // channel + 8, or -1
int relay_ctx_set_mode(int value, RelayChannelCtx* ctx);            // stores the MSP channel; value

// ---- Lower layer ----
int va_relayInitChannelCtx(int channel);
int va_relayAllocHostSock(int channel, RelayHostSock* out, int rtcp, int stream_index);
int va_relayAllocDspSock(int channel, RelayStream* out, int rtcp, int stream_index);
int va_relayAddRemote(RelayStream* r, RelayHostSock* h, int rtcp, bool mcast, int stream_index);
int va_relayAddDsp(RelayStream* r, RelayHostSock* h, int rtcp, bool mcast, int stream_index);
int va_relayRemoveRemote(RelayStream* r, RelayHostSock* h, bool mcast);
int va_relayRemoveDsp(RelayStream* r, RelayHostSock* h, bool mcast);
// The link's status report names the DSP-side RTP port of stream 1 (network order).
void vm_rtp_port_set(uint8_t channel, uint16_t port);
