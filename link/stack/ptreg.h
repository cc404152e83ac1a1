// Node registration (class 5, element body of kind 2): another node of the protocol
// registers with this board and releases it again. The board holds at most one
// registration, answers discovery, register, release, unregister and query requests
// addressed to it, and hands registration answers addressed to it to "/msg/appmain".
// Everything runs on the receive thread; the state has no other user.
//
// Body: u8 kind 2, u8 code, then the identity elements {49 sequence (2), 50 target node
// word (2), 51 target MAC (6), 52 target IPv4 (4), 53 sender node word (2), 54 sender
// MAC (6), 55 sender IPv4 (4)}, big-endian, then the tail {17 (request: nonzero =
// answer by unicast) or 33 (answer: 0 accepted, 1 refused), 1 byte}.
#pragma once

#include <cstddef>
#include <cstdint>

struct ptRxSlot;

constexpr uint8_t kRegKind = 2;
// Request codes and their answers.
constexpr uint8_t kRegDiscover = 17, kRegDiscoverAns = 20;
constexpr uint8_t kRegRegister = 33, kRegRegisterAns = 36;
constexpr uint8_t kRegRelease = 34, kRegReleaseAns = 40;
constexpr uint8_t kRegUnregister = 65, kRegUnregisterAns = 68;
constexpr uint8_t kRegQuery = 66, kRegQueryAns = 72;
constexpr uint8_t kRegApp = 130, kRegAppAns = 136;
constexpr uint8_t kRegTagSeq = 49;         // first identity element; 55 the last
constexpr uint8_t kRegTagRequestTail = 17;
constexpr uint8_t kRegTagAnswerTail = 33;

// The identity elements of a body, in host order; have[i] for tag 49 + i.
struct PtRegIdentity {
  bool have[7];
  uint16_t seq;
  uint16_t target_node;
  uint8_t target_mac[6];
  uint32_t target_ip;
  uint16_t sender_node;
  uint8_t sender_mac[6];
  uint32_t sender_ip;
  bool complete() const;
};

void ptPeerIdentityInit();                          // no registration held
int32_t ptPktOnRegisterMsg(const ptRxSlot* slot);   // handler result; -1 not handled
// 1 when the target elements 50 to 52 name this board (strict: exactly; loose: zero
// and wildcard values too).
int ptPktIsForMe(const uint8_t* body, uint16_t length, uint8_t strict);
// Sends a body to the destination (host order) as a request or answer by its code;
// queue id 0 when from the application, else 5. 0/-1.
int32_t ptSendRegisterMsg(const uint8_t* body, uint16_t length, uint32_t dest, uint16_t port, uint8_t from_app);
// Builds a body: the identity elements (49 = sequence, 50 to 52 the target, 53 to 55
// this board), then the request tail (request 1) or the answer tail (0 when accepted
// is 1, else 1). The length.
size_t ptBuildRegisterMsg(uint8_t* buffer, uint8_t request, uint8_t code, uint16_t seq, uint16_t target_node,
                          const uint8_t* target_mac, uint32_t target_ip, uint8_t accepted);
// The same from the registration held: the request code when request is 1, else the answer's.
size_t ptBuildRegMsg17(uint8_t* buffer, uint8_t accepted, uint8_t request);  // sequence 0
size_t ptBuildRegMsg33(uint8_t* buffer, uint8_t accepted, uint8_t request);
size_t ptBuildRegMsg34(uint8_t* buffer, uint8_t accepted, uint8_t request);
size_t ptBuildRegMsg34b(uint8_t* buffer, uint8_t accepted, uint8_t request);
size_t ptBuildRegMsg65(uint8_t* buffer, uint8_t accepted, uint8_t request);
size_t ptBuildRegMsg66(uint8_t* buffer, uint8_t accepted, uint8_t request);
// Reads the identity elements: consecutive elements with tags 49 to 55 from the
// start of `elements`. One of another length than its table gives, or that runs past
// the end, counts as missing. The offset behind them.
size_t ptGetRegisterTlvs(const uint8_t* elements, size_t length, PtRegIdentity* out);

// Elements: {tag, length, value} (NULL value: zeros); length + 2.
size_t ptPutTlv(uint8_t* buffer, uint8_t tag, uint8_t length, const void* value);
// Copies the element at `element` (value at most `capacity` bytes); length + 2, 0 when it
// does not fit.
size_t ptGetTlv(const uint8_t* element, size_t available, uint8_t* tag, uint8_t* length, void* value,
                size_t capacity);
// The offset of `tag` in the list with its value copied (at most `capacity` bytes), or -1.
int32_t ptFindTlvCopy(const uint8_t* list, int32_t length, uint8_t tag, uint8_t* value_length, void* value,
                      size_t capacity);
int32_t ptScanOptionTlvs(const uint8_t* list, int32_t length);               // -1 any list, 0 none
int32_t ptScanOptionTlvs2(const uint8_t* list, int32_t length, uint8_t* out);  // 0

// The board's node word: ((major & 7) << 2 | (minor & 3)) << 8 | node byte = 0x0528.
uint8_t ptGetVersionMajor();
uint8_t ptGetVersionMinor();
uint8_t ptGetConst40();
uint8_t ptGetVersionBits();
uint16_t ptGetVersionWord();

// The registration held.
void ptSetSeq(uint16_t seq);
uint16_t ptGetSeq();
uint16_t ptIncSeqCounter();   // 1 ... 65520, then 1 again
uint16_t ptGetSeqCounter();
void ptNextSeq();             // the sequence := the next counter value
void ptSetServerPort(uint16_t node_word);
uint16_t ptGetServerPort();
void ptSetServerMac(const uint8_t* mac);   // NULL stores zeros
void ptGetServerMac(uint8_t mac[6]);
void ptSetServerIp(uint32_t address);
uint32_t ptGetServerIp();
void ptSetServerAddr(uint16_t node_word, const uint8_t* mac, uint32_t address);
void ptGetServerAddr(uint16_t* node_word, uint8_t mac[6], uint32_t* address);
void ptSetLinkFlag(uint8_t on);
uint8_t ptGetLinkFlag();
