// Values of the call-server link protocol and of the board's protocol stack, in one
// place. The open values of the authentication code and the stop words are shared by
// every node of the protocol: the test call server lists the same ones.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Authentication code: open values every node must share ----
// A(a, b) = (a' * b') mod 65537, with 0 taken as 65536 and a result of 65536 written 0.
constexpr uint32_t kAuthModA = 65537;
// B(a, b) = (a * b) mod 65535.
constexpr uint32_t kAuthModB = 65535;
// C(a, b) = (a * b) mod 65521 (offered; nothing uses it).
constexpr uint32_t kAuthModC = 65521;
// The OR and AND masks of the two lanes.
constexpr uint16_t kAuthOr1 = 0x0001;
constexpr uint16_t kAuthAnd1 = 0xFFFF;
constexpr uint16_t kAuthOr2 = 0x0001;
constexpr uint16_t kAuthAnd2 = 0x7FFF;
// Fixed keys of classes 1, 3 and 4; the key bytes k1 k2 k3 k4 are the value's bytes
// from the most significant down (0x1D2E3F41 gives 1D 2E 3F 41), as an address a.b.c.d
// gives a b c d.
constexpr uint32_t kAuthKeyClass1 = 0x1D2E3F41;
constexpr uint32_t kAuthKeyClass3 = 0x3A5B7C9D;
constexpr uint32_t kAuthKeyClass4 = 0x4C6E8FA1;
// The short form covers the header and at most this many payload bytes.
constexpr uint16_t kAuthShortPayload = 9;

// ---- Stop requests on the stack's own queues ("/msg/protrx", "/msg/prottx") ----
constexpr uint32_t kStopWord1 = 0x53544F50;
constexpr uint32_t kStopWord2 = 0x51524221;

// ---- Link packets ----
constexpr uint16_t kLinkPort = 5588;               // unicast port of every node
constexpr const char* kLinkGroup = "239.20.19.50";  // multicast group of the protocol
constexpr uint16_t kLinkGroupPort = 6254;
constexpr uint8_t kPktVersion = 18;                 // version byte of every packet sent
constexpr uint8_t kPeerVersionShortAuth = 18;       // a peer from this version on takes short codes
constexpr uint8_t kNodeBoard = 0x28;                // this board: node type 2, number 8
constexpr uint8_t kNodeCallServer = 0x21;           // the call server: type 2, number 1
constexpr size_t kPktRxBuffer = 1020;               // datagrams are read into this many bytes
constexpr size_t kPktMaxPayload = 1006;             // largest payload; also a bundle's limit

// ---- Queues ----
constexpr size_t kQueueMsgMax = 1024;               // a queue message, header included

// ---- Receive thread ----
constexpr uint32_t kRxSelectMs = 30;     // select time-out; bounds the delay of timers
constexpr uint32_t kRxBusyPackets = 5;   // packets without an idle pass before a pause
constexpr uint32_t kRxBusyPauseMs = 10;
constexpr uint32_t kBundlePauseEvery = 4;  // a bundle pauses after every fourth message
constexpr uint32_t kBundlePauseMs = 10;

// ---- Transmit thread and reliable delivery ----
constexpr uint16_t kTxTries = 4;           // resends of a reliable packet
constexpr uint16_t kTxInterval = 150;      // first interval (ms), +10 per resend
constexpr uint16_t kTxIntervalStep = 10;
constexpr uint16_t kTxFirstExtra = 50;     // the first wait is interval + 50 = 200 ms
constexpr uint32_t kRetransmitIdTag = 0xCAFE0000;  // upper half of retransmission timer ids
constexpr size_t kTxStaticBuffer = 1076;   // buffer of unreliable packets

// ---- Unacknowledged-packet store ----
constexpr size_t kStoreRingBytes = 20480;  // ring arena before the heap
constexpr uint16_t kStoreMaxPayload = 1024;

// ---- Protocol timers ----
constexpr size_t kTimerPool = 60;          // static records before the heap
constexpr int32_t kTimerNone = -256;       // no timer

// ---- NAT address discovery ----
constexpr uint32_t kNatRequestMs = 4000;          // the board's binding request waits this long
constexpr uint32_t kNatRequestChangeIpMs = 5000;  // a change-IP request

// ---- Duplicate filter ----
constexpr uint32_t kDupWindowMs = 3000;    // a packet repeats the last one within this time
constexpr size_t kDupPool = 3;             // static chain entries before the heap
constexpr size_t kDupMaxSources = 256;     // sources held at most; the oldest gives way

// ---- Threads of the stack ----
constexpr size_t kStackThreadStack = 0x40000;
constexpr int kStackThreadPriority = 8;
