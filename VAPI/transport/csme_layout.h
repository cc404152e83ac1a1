// Wire layouts of the CSME socket (family 27): the 24-byte socket address, the 16-byte
// device registration record, and the 1508-byte buffer that carries one command. 16-bit
// and 32-bit fields are in the host's order (little-endian) except the protocol, which
// is in network order. Read and written only through the functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

constexpr int kCsmeFamily = 27;
constexpr int kCsmeProtocol = 0x889B;    // passed to socket() as a plain number
constexpr int kCsmeOptLevel = 269;       // setsockopt level of the registration
constexpr int kCsmeOptRegister = 1;
constexpr int kCsmeSendFlags = 0x40;     // do not wait
constexpr int kCsmeRecvFlags = 0x20;     // truncation reported

constexpr size_t kCsmeAddrLen = 24;
constexpr size_t kCsmeRegLen = 16;
constexpr size_t kCsmeBufLen = 1508;     // every buffer goes to the driver whole
constexpr unsigned kCsmeMaxBufs = 11;    // one command per buffer
constexpr size_t kCsmeBufHdrLen = 8;
constexpr unsigned kCsmeMaxWords = (kCsmeBufLen - kCsmeBufHdrLen) / 2;  // 750

constexpr uint16_t kCsmeKindMsp = 1;     // a message of the MSP protocol
constexpr uint8_t kCsmeMassAssignType = 27;

// CsmeSockAddr, 24 bytes:
//   0  u16    family 27
//   2  u8[2]  protocol 0x88 0x9B
//   4  u32    index of the host's interface toward the device
//   8  u8[6]  destination MAC (send: the device; all 0xFF for a mass assign)
//  14  u8[6]  source MAC (send: the host interface; receive: the device that sent)
//  20  u16    kind: 1 on send; on receive 1 MSP, 2 or 3 other kinds
//  22  u16    MSP channel (0xFFFF the supervisor channel)
struct CsmeSockAddr {
  uint16_t usFamily;
  uint32_t uiIfIndex;
  uint8_t aucDstMac[6];
  uint8_t aucSrcMac[6];
  uint16_t usKind;
  uint16_t usMspChnl;
};

inline void csme_addr_encode(const CsmeSockAddr& a, uint8_t out[kCsmeAddrLen]) {
  put_le16(out, a.usFamily);
  out[2] = 0x88;
  out[3] = 0x9B;
  put_le32(out + 4, a.uiIfIndex);
  std::memcpy(out + 8, a.aucDstMac, 6);
  std::memcpy(out + 14, a.aucSrcMac, 6);
  put_le16(out + 20, a.usKind);
  put_le16(out + 22, a.usMspChnl);
}

inline CsmeSockAddr csme_addr_decode(const uint8_t in[kCsmeAddrLen]) {
  CsmeSockAddr a{};
  a.usFamily = get_le16(in);
  a.uiIfIndex = get_le32(in + 4);
  std::memcpy(a.aucDstMac, in + 8, 6);
  std::memcpy(a.aucSrcMac, in + 14, 6);
  a.usKind = get_le16(in + 20);
  a.usMspChnl = get_le16(in + 22);
  return a;
}

// Device registration, the value of option 1 at level 269, 16 bytes:
//   0  u8[6]  the device's MAC
//   6  2 bytes 0
//   8  u32    index of the host's interface
//  12  u8     1 when the device does not need acknowledged delivery
//  13  3 bytes 0
inline void csme_reg_encode(const uint8_t mac[6], uint32_t if_index, uint8_t no_ack,
                            uint8_t out[kCsmeRegLen]) {
  std::memset(out, 0, kCsmeRegLen);
  std::memcpy(out, mac, 6);
  put_le32(out + 8, if_index);
  out[12] = no_ack;
}

inline void csme_reg_decode(const uint8_t in[kCsmeRegLen], uint8_t mac[6], uint32_t* if_index, uint8_t* no_ack) {
  std::memcpy(mac, in, 6);
  *if_index = get_le32(in + 8);
  *no_ack = in[12];
}

// Buffer header, then n words, then zeros to the buffer's end:
//   0  u8   sequence index
//   1  u8   command length (0 for a message of device order)
//   2  u8   command class
//   3  u8   command type
//   4  u16  function code
//   6  u16  number n of 16-bit words that follow
//   8  n x u16
struct CsmeBufHdr {
  uint8_t ucIndex;
  uint8_t ucLength;
  uint8_t ucClass;
  uint8_t ucType;
  uint16_t usFcode;
  uint16_t usWords;
};

inline void csme_buf_hdr_encode(const CsmeBufHdr& h, uint8_t* buf) {
  buf[0] = h.ucIndex;
  buf[1] = h.ucLength;
  buf[2] = h.ucClass;
  buf[3] = h.ucType;
  put_le16(buf + 4, h.usFcode);
  put_le16(buf + 6, h.usWords);
}

inline CsmeBufHdr csme_buf_hdr_decode(const uint8_t* buf) {
  return {buf[0], buf[1], buf[2], buf[3], get_le16(buf + 4), get_le16(buf + 6)};
}
