// NAT address discovery (class 5, element body of kind 1), used in remote mode only.
// The board sends a binding request to the call server; the binding response tells it
// the mapped address (the public address and port its packets arrive from), which the
// link control reports in its registration and which keys every later packet the
// board sends. The same code answers the binding requests of other nodes.
//
// The discovery state and the timer handle are shared by the main thread (start and
// getters) and the receive thread (answers, the discovery timer, a lost request): one
// lock guards them, and it is never held across a send.
#pragma once

#include <cstddef>
#include <cstdint>

struct ptRxSlot;

// Discovery states, and the stage states beside them.
constexpr uint32_t kNatOff = 1;
constexpr uint32_t kNatIdle = 2;
constexpr uint32_t kNatRunning = 8;
constexpr uint32_t kNatDone = 16;
constexpr uint32_t kNatFailed = 32;
constexpr uint32_t kNatStageToDo = 2;
constexpr uint32_t kNatStageSkipped = 4;
constexpr uint32_t kNatStageNoAnswer = 32;
constexpr uint32_t kNatStageError = 64;
constexpr uint8_t kNatStages = 5;
constexpr uint8_t kNatStageNone = 5;  // no stage runs; index 5 reads the state itself

// Error bits of a binding error (element 132).
constexpr uint16_t kNatErrNoSource = 2;     // element 1 missing
constexpr uint16_t kNatErrBadRequest = 4;
constexpr uint16_t kNatErrNoAlternate = 8;  // change-IP asked, no alternate responder

// Discovery message codes and element tags.
constexpr uint8_t kNatKind = 1;
constexpr uint8_t kNatRequest = 1;
constexpr uint8_t kNatResponse = 2;
constexpr uint8_t kNatError = 3;
constexpr uint8_t kNatTagSource = 1;      // the sender's own address
constexpr uint8_t kNatTagDest = 2;        // the address the message was sent to
constexpr uint8_t kNatTagRespAddr = 65;   // where the response should go
constexpr uint8_t kNatTagChange = 66;     // change flags
constexpr uint8_t kNatTagMapped = 129;    // the request's source as the responder saw it
constexpr uint8_t kNatTagAlternate = 130; // the alternate responder
constexpr uint8_t kNatTagRespEcho = 131;  // the response address the request named
constexpr uint8_t kNatTagErrorCode = 132;
constexpr uint16_t kNatChangeIp = 0x01;
constexpr uint16_t kNatChangePort = 0x02;

void ptNatInit();    // state per mode; also clears the peer's version byte and the node registration
void ptNatClose();
void ptNatStateInit();
// Starts discovery at `level` (0 binding only, 1 with a change-port test, 2 all stages)
// towards the server (host order): 0 started, -1 refused (remote mode off, running
// already, level 3 or more) or not sent. Main thread.
int32_t ptNatDiscoveryStart(uint8_t level, uint32_t server, uint16_t port);
uint32_t ptNatGetState();                                       // 1 off, else the state
int32_t ptNatGetMappedAddr(uint32_t* address, uint16_t* port);  // 0 when done or failed
uint8_t ptNatServerMapped();     // 1: the last responder's own address is not its source
uint8_t ptNatRequesterMapped();  // the same for the last requester
int32_t ptNatGetRequestAddrs(uint32_t* own, uint16_t* own_port, uint32_t* source, uint16_t* source_port);
int32_t ptNatGetResponseAddrs(uint32_t* own, uint16_t* own_port, uint32_t* source, uint16_t* source_port);
uint8_t ptNatGetLevel();
uint32_t ptNatGetStageState(uint8_t stage);  // 0 to 4; 5 the state; 1 otherwise
uint16_t ptNatGetErrorCode();
void ptSetRemoteModeState(uint8_t on);       // the remote-mode byte and the state with it
void ptNatSetMappedAddr(uint32_t address, uint16_t port);
void ptNatSetAltServer(uint32_t address, uint16_t port);
void ptNatSetEventsEnabled(uint8_t on);

// ---- Senders (host order; 0 sent, -1 not) ----
int32_t ptNatSendRequest(uint32_t server, uint16_t server_port, uint32_t response, uint16_t response_port,
                         uint16_t change, uint8_t from_multicast);
int32_t ptNatSendResponse(uint32_t dest, uint16_t dest_port, uint32_t mapped, uint16_t mapped_port,
                          uint32_t alternate, uint16_t alternate_port, uint32_t response,
                          uint16_t response_port, uint8_t from_multicast);
int32_t ptNatSendError(uint32_t dest, uint16_t dest_port, uint16_t bits, uint8_t from_multicast);

// ---- Element builders and readers of discovery bodies ----
// {tag, 8, 0, 1, port, IPv4}, big-endian; 10.
size_t ptPutAddrTlv(uint8_t* buffer, uint8_t tag, uint32_t address, uint16_t port);
// The address element `tag` of `length` bytes of elements: true when it is there with
// the length 8 and lies wholly inside them.
bool ptGetAddrTlv(const uint8_t* elements, int32_t length, uint8_t tag, uint32_t* address, uint16_t* port);
size_t ptPutChangeFlagsTlv(uint8_t* buffer, uint16_t flags);  // 4
bool ptGetChangeFlagsTlv(const uint8_t* elements, int32_t length, uint16_t* flags);
size_t ptPutErrorTlv(uint8_t* buffer, uint16_t bits);         // 4
bool ptGetErrorTlv(const uint8_t* elements, int32_t length, uint16_t* bits);
size_t ptPutEventTlvs(uint8_t* buffer, uint32_t address, uint16_t port);  // {2,4,a}{7,2,p} host order; 10
// A request's, a response's and an error's body; the length, 0 when not built.
size_t ptNatBuildRequest(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint32_t response,
                         uint16_t response_port, uint16_t change);
size_t ptNatBuildResponse(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint32_t mapped,
                          uint16_t mapped_port, uint32_t alternate, uint16_t alternate_port,
                          uint32_t response, uint16_t response_port);
size_t ptNatBuildError(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint16_t bits);

// Two hexadecimal characters to one byte, the first the high half; a character that is
// no hexadecimal digit adds nothing; NULL gives 0.
uint8_t ptHexPairToByte(const char* text);
// CBC over `blocks` 8-byte blocks in place, the IV the first chaining value (updated
// to the last cipher block). Triple DES takes three keys from key bytes 0-7, 8-15 and
// 16-23 (encrypt-decrypt-encrypt). 0, or -1 when the cipher fails.
int32_t ptTripleDesCbcEncrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[24]);
int32_t ptTripleDesCbcDecrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[24]);
int32_t ptDesCbcEncrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[8]);
int32_t ptDesCbcDecrypt(uint8_t* buffer, size_t blocks, uint8_t iv[8], const uint8_t key[8]);

// ---- Lower layer: the receive and transmit sides ----
// A discovery message (remote mode). A response or error that arrives while discovery
// runs counts only from the address the request went to: another sender's is dropped
// before it stops the discovery timer. 0 handled, -1 not.
int32_t ptPktOnNatMsg(const ptRxSlot* slot);
void ptNatStopTimer();          // stops the running discovery timer, if any
void ptNatOnRequestLost();      // a binding request was given up (under the transmit lock)
void ptNatRequestTimeout(int32_t handle, uint32_t id, uint32_t arg);
void ptNatSetReachAddr(uint32_t address);  // where the peer reaches this board (host order)
uint32_t ptNatGetReachAddr();
uint32_t ptNatGetMappedIp();               // host order, 0 none; keys the board's packets
