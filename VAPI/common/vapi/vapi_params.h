// Parameter records the library keeps per connection and in its defaults: the VoIP and
// FoIP parameter blocks that every connection copies, the country tone records and the
// conference configuration. The command builders place these fields in their commands;
// numbered fields (f0, f1, …) are the DSP firmware's options, whose meaning only the
// DSP knows, kept at the positions, widths and defaults the commands need.
#pragma once

#include <cstdint>

// VOPENA (0x8000): voice operation and RTP header.
struct VapiVopena {
  uint32_t uVoiceOperation;  // 0 to 10
  uint32_t uRtpHeaderV;      // 0 to 3
  uint32_t uRtpHeaderP;      // 0 or 1
  uint32_t uRtpHeaderX;      // 0 or 1
  uint32_t uRtpHeaderCC;     // CSRC count 0 to 2
  uint32_t uRtpHeaderPT;     // 0 to 127
  uint32_t uSSRC;
  uint32_t uCSRC1;
  uint32_t uCSRC2;
};

// VCEOPT (0x8001): voice options. f0 packet interval in ms (5 to 200), f4 the disable
// flag, f7 the companding law; f19 a 16-bit word, f20 and f21 inside the padding.
struct VapiVceParams {
  uint8_t f[19];
  uint16_t f19;
  uint8_t f20;
  uint8_t f21;
};

struct VapiJbopt {        // 0x8090 jitter buffer, words 8 to 18
  uint16_t f[6];
};
struct VapiDtmfOpt {      // 0x8002 DTMF options
  uint8_t f[6];
};
struct VapiDgain {        // 0x8005 digital gain, each -140 to 60
  int32_t f[2];
};
struct VapiECanParams {   // 0x8006 echo canceller; f[10] the tail code
  uint8_t f[11];
};
struct VapiCmd805B {
  uint8_t f[8];
};
struct VapiCmd8092 {
  uint8_t f[3];
};
struct VapiFaxOpt {       // 0x8003 fax options
  uint8_t f[9];
};

// Fields of the IP/UDP header command (0x9000 / 0x0300), each as it goes in.
struct VapiIpHdrParams {
  uint8_t ucHdrByte1;
  uint8_t ucHdrByte2;
  uint8_t ucVersion;
  uint8_t ucHdrLen;       // 32-bit words
  uint8_t ucTos;
  uint16_t usTotalLen;
  uint16_t usIdent;
  uint16_t usFlagsFrag;
  uint8_t ucProtocol;
  uint8_t ucTtl;
  uint16_t usChecksum;
  uint16_t usUdpLen;
  uint16_t usUdpChecksum;
};

constexpr unsigned kVapiCodecs = 32;
constexpr uint8_t kNoPayloadType = 0xFF;

struct VapiPayloadTypeEntry {
  uint8_t ucPayloadType;  // RTP payload type, 0xFF none
  uint8_t aucZero[3];
};

// The VoIP parameter block: each VoIP connection's parameter cache.
struct VapiVoipParams {
  VapiVopena stVopena;
  VapiJbopt pstJbopt;
  VapiDtmfOpt pstDtmpOpt;
  VapiDgain pstDgainParams;
  VapiECanParams pstECanParams;
  VapiVceParams pstVceParams;
  VapiPayloadTypeEntry astPayloadTypes[kVapiCodecs];  // by codec index
  uint8_t ucCodecIndex;
  VapiCmd805B st805B;
  VapiCmd8092 st8092;
  VapiIpHdrParams stIpHdr;
  VapiFaxOpt stFaxOpt;          // stored for the switch to T.38
  uint8_t ucFaxLevel;
  uint8_t ucAutoT38Enable;
  uint16_t usAutoT38EventMask;
};

// The FoIP parameter block: each fax connection's parameter cache.
struct VapiFoipParams {
  VapiVopena stVopena;
  VapiVceParams pstVceParams;
  VapiFaxOpt stFaxOpt;
  VapiIpHdrParams stIpHdr;
  uint8_t ucFaxLevel;
};

// The caller's T.38 option record of VAPI_SwitchToT38 and VAPI_ConfigureT38Options,
// 20 bytes.
struct VapiT38Options {
  uint8_t ucKeep;               // 0: the record's fax options and level apply
  VapiFaxOpt stFaxOpt;          // bytes 1 to 9
  uint8_t ucFaxLevel;           // byte 10
  uint8_t ucAutoT38Enable;      // byte 11: switch automatically on a fax tone
  uint16_t usAutoT38EventMask;  // byte 12: the tones that start it (eLOCAL_CNG…)
  uint8_t aucReserved[6];
};
static_assert(sizeof(VapiT38Options) == 20, "the T.38 option record is 20 bytes");

// Tone generation record (0x8009).
struct VapiToneSegment {
  uint16_t s[6];
};
struct VapiToneParams {
  uint8_t T1;
  uint8_t T2;
  uint16_t T3;
  uint8_t T4;
  uint16_t T5;
  uint8_t T6;
  uint8_t T7;
  uint8_t T8;
  uint8_t ucSegments;  // 0 to 4
  VapiToneSegment astSegments[4];
};

// Caller-ID generation parameters of a country (groups A and B of 0x803A).
struct VapiCidGenParams {
  uint8_t A1, A2, A3;
  uint16_t A4;
  uint8_t A5;
  uint16_t A6;
  uint8_t B1, B2, B3;
  uint16_t B4, B5, B6;
  uint8_t B7;
  uint16_t B8, B9;
  uint8_t B10, B11, B12;
  uint16_t B13;
  uint8_t B14, B15;
  uint16_t B16;
  uint8_t ucToneFlag;
  uint8_t B17;
};

// Caller-ID detection parameters of a country (0x80AE).
struct VapiCidDetParams {
  uint8_t D1, D2, D3;
  uint16_t D4, D5, D6, D7, D8;
  uint8_t D9, D10, D11;
  uint16_t D12;
  uint8_t D13;
};

constexpr unsigned kVapiTones = 82;

// One country's record of the tone table.
struct VapiCountryTones {
  VapiToneParams astTones[kVapiTones];  // by tone id
  VapiCidGenParams stCidGen;
  VapiCidDetParams stCidDet;
};

// Conference (0x9310) and conference options (0x9316) records.
struct VapiConfParams {
  uint8_t C1;
  uint8_t C2;
};
struct VapiConf9316 {
  uint8_t R1;  // not 0: 0x9316 is sent
  uint16_t R[10];  // R2 to R11
};

// Participant record (0x80D1). Its first two bytes are the participant option word:
// not 0, participant creation sends 0x80D1 with this record.
struct VapiPartParams {
  uint8_t P1, P2, P3, P4;
  uint16_t P5, P6, P7, P8, P9, P10;
};

// The conference configuration table of the library configuration.
struct VapiConfConfig {
  uint32_t uiVersion;            // 1
  VapiConf9316 stConfDefault;    // default options of a conference
  VapiPartParams stPartOptions;  // participant option record
};

inline uint16_t vapi_part_option_word(const VapiPartParams& p) {
  return static_cast<uint16_t>(p.P1 | p.P2 << 8);
}

// The 0x8007 record (no default block holds one): a, b, c, d, then e (0 to 63), f, g,
// h, i.
struct VapiRpphParams {
  uint8_t a, b, c, d;
  uint16_t e, f, g, h, i;
};

// Addresses and ports of a connection's IP/UDP header command given by the caller in
// place of those the channel and the device hold. Addresses and ports in network
// order, as they go into the command.
struct VapiIpUdpOverride {
  uint32_t uiDestIpAddr;
  uint16_t usDestUdpPort;
  uint16_t usSrcUdpPort;
  uint32_t uiSrcIpAddr;
};

// The TDM parameter record: a 4-byte header, then one 20-byte entry per bus.
constexpr unsigned kVapiTdmMaxBuses = 4;
struct VapiTdmBusEntry {
  uint8_t ucBusIndex;     // below the bus count
  uint8_t aucFlags[8];    // flags 1 to 8, each 0 or 1
  uint8_t ucReserved;
  uint16_t usValueP;      // 3 to 1023
  uint8_t ucFlag9;        // 0 or 1
  uint8_t ucFlag10;       // 0 or 1
  uint16_t usValueQ;      // below 4096
  uint16_t usValueR;      // below 4096
  uint16_t usReserved;
};
struct VapiTdmParams {
  uint16_t usBusCount;    // 1, 2 or 4
  uint8_t ucEntryCount;   // at most the bus count
  uint8_t ucReserved;
  VapiTdmBusEntry astEntries[kVapiTdmMaxBuses];
};
static_assert(sizeof(VapiTdmBusEntry) == 20, "a TDM bus entry is 20 bytes");
static_assert(sizeof(VapiTdmParams) == 4 + 20 * kVapiTdmMaxBuses, "TDM record layout");
