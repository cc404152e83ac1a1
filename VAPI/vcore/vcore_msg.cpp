// The engine's view of MSP messages: the reply checks every handler uses, the walk
// from one command of a message to the next, the message trace, and the frame counters.
// Nothing here reads a message beyond its byte length.
#include <cstdio>

#include "VAPI/common/vapi/msp_trace.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_internal.h"

namespace {

// A null lock means counting is off: before vcore_counters_init and after vcore_counters_close,
// with_counters drops the change. The names on the right are the labels vcore_print_counters
// prints.
struct Counters {
  UtSem* lock = nullptr;
  uint32_t completed = 0;  // vapi_frames_completed
  // Goes up in vcore_count_queued and down in vcore_count_completed, so it is the number
  // outstanding, while the other four only grow until the next init.
  uint32_t queued = 0;     // vapi_frames_queued
  uint32_t received = 0;   // api_frames_received
  uint32_t errors = 0;     // api_error_frames_received
  uint32_t sent = 0;       // api_frames_sent
};
Counters g_counters;

// The lock is held for the whole call, so a print shows five values of one moment.
template <typename F>
void with_counters(F change) {
  if (g_counters.lock == nullptr) return;
  VcoreSemHold hold(g_counters.lock);
  change(g_counters);
}

// The configuration reply's status word, when the command carries one.
bool status_word(const GtlMsg* reply, uint16_t* status) {
  const uint8_t* cmd = reply->pucPayload;
  uint8_t length = msp_cmd_length(cmd, msp_host_form(reply));
  // Both lengths must reach the end of the status word: the one the command states and the bytes
  // the message holds. A command that states enough but was cut short is refused too.
  if (length < kMspStatusOffset + 2 || reply->uiByteLen < kMspStatusOffset + 2) return false;
  *status = get_le16(cmd + kMspStatusOffset);
  return true;
}

// Words of a payload, masked where they carry key material; up to 16 per trace line.
void dump_words(const GtlMsg* msg) {
  char line[kUtLogMax + 1];
  size_t used = 0;
  // Whole words only: a payload of 7 bytes shows 3 words and leaves out its last byte.
  uint32_t words = msg->uiByteLen / 2;
  for (uint32_t i = 0; i < words; ++i) {
    // One secret byte masks the whole word, since the other half is printed with it.
    bool secret = msp_payload_byte_secret(msg, 2 * i) || msp_payload_byte_secret(msg, 2 * i + 1);
    int n = secret ? std::snprintf(line + used, sizeof line - used, "0x**** ")
                   : std::snprintf(line + used, sizeof line - used, "0x%04X ", get_le16(msg->pucPayload + 2 * i));
    if (n > 0) used += static_cast<size_t>(n);
    // 20 words give one line of 16 and one of 4; resetting `used` lets the next line overwrite the
    // buffer from its start.
    if (i % 16 == 15 || i + 1 == words) {
      UT_Log(kVapiModVcore, 3, "%s", line);
      used = 0;
    }
  }
}

}  // namespace

// The made-up time-out and terminator messages are told apart first, because they carry no payload
// to match. Then channel, class, type and function code must all agree, and last comes the DSP's
// own status.
int32_t VCORE_CheckResponse(GtlMsg* pstReply, uint16_t usMspChnl, uint8_t ucClass, uint8_t ucType,
                            uint16_t usFcode) {
  if (pstReply == nullptr) return -1;
  if (VCORE_IsTimeoutMsg(pstReply)) return VAPI_ERR_TIMEOUT;
  if (VCORE_IsTerminatorMsg(pstReply)) return 0xEEEE;
  uint8_t cls = 0, type = 0;
  uint16_t fcode = 0;
  // The payload is read only once the channel fits and a command is there; otherwise the log below
  // shows zeros for what was received.
  bool match = pstReply->usMspChnl == usMspChnl && gtl_msg_has_command(pstReply);
  if (match) {
    bool host = msp_host_form(pstReply);
    cls = msp_cmd_class(pstReply->pucPayload, host);
    type = msp_cmd_type(pstReply->pucPayload, host);
    fcode = msp_cmd_fcode(pstReply->pucPayload);
    match = cls == ucClass && type == ucType && fcode == usFcode;
  }
  uint16_t status = 0;
  // Other replies carry no status that is looked at here: `status` stays 0 and the match alone
  // decides.
  bool config_reply = (ucClass == kMspClassChannel || ucClass == kMspClassSupervisor) && ucType == kMspTypeConfigReply;
  // A configuration reply without its status word did not say the command was taken.
  if (match && config_reply && !status_word(pstReply, &status)) match = false;
  if (!match) {
    UT_ErrorLog(kVapiModVcore, "Unexpected MSP Resposne ExpCh:%u ActCh %u Msg %x Fifo = 0x%x\r\n", usMspChnl,
                pstReply->usMspChnl, vcore_ptr(pstReply), vcore_ptr(pstReply->pucPayload));
    UT_ErrorLog(kVapiModVcore, " Got Class : %x Type : %x, FCode %x\t Expected Class : %x Type : %x, FCode %x\r\n", cls,
                type, fcode, ucClass, ucType, usFcode);
    return VAPI_ERR_UNEXPECTED_MSP_RESPONSE;
  }
  // The status comes back negated: 0x0005 returns -5 and is logged as 0xFFFFFFFB.
  if (status != 0) {
    UT_ErrorLog(kVapiModVcore, "FAILURE Returned by MSP -> 0x%X\r\n", static_cast<unsigned>(-status));
    return -static_cast<int32_t>(status);
  }
  return SUCCESS;
}

// Steps through both messages together, holding the first reply command against the first sent one
// and so on, and stops at the first result that is not SUCCESS.
VapiStatus VCORE_CheckMultiCmdResponse(VcoreChannel* pstChnl, GtlMsg* pstSent, GtlMsg* pstReply) {
  if (pstChnl == nullptr || pstSent == nullptr) return VAPI_ERR_INVALID_PARAM;
  if (pstReply == nullptr) return -1;
  // VCORE_NextCmdInMsg moves the payload pointer and length in place, so the walk uses copies. The
  // caller's messages must keep the start of their payload, which is what vcore_free_msg frees.
  GtlMsg sent = *pstSent, reply = *pstReply;
  GtlMsg* s = &sent;
  GtlMsg* r = &reply;
  int32_t result = SUCCESS;
  while (s != nullptr && r != nullptr && gtl_msg_has_command(s)) {
    bool host = msp_host_form(s);
    uint8_t cls = msp_cmd_class(s->pucPayload, host);
    uint8_t type = msp_cmd_type(s->pucPayload, host);
    uint16_t fcode = msp_cmd_fcode(s->pucPayload);
    // For these two classes a configuration command expects a configuration reply and any other
    // type a query reply. Classes 1 and 5 expect the sent type back; a command of another class is
    // passed over unchecked.
    if (cls == kMspClassChannel || cls == kMspClassSupervisor)
      result = VCORE_CheckResponse(r, pstChnl->usMspChnl, cls, type == kMspTypeConfig ? kMspTypeConfigReply
                                                                                    : kMspTypeQueryReply, fcode);
    else if (cls == 1 || cls == 5)
      result = VCORE_CheckResponse(r, pstChnl->usMspChnl, cls, type, fcode);
    // On the supervisor channel only the first command is compared.
    if (result != SUCCESS || pstChnl->usMspChnl == kMspSupervisorChannel) break;
    s = VCORE_NextCmdInMsg(s);
    r = VCORE_NextCmdInMsg(r);
  }
  return result;
}

// Each command takes its length rounded up to 4, as the transport lays commands out.
GtlMsg* VCORE_NextCmdInMsg(GtlMsg* pstMsg) {
  if (pstMsg == nullptr || pstMsg->pucPayload == nullptr || pstMsg->uiByteLen < 2) return nullptr;
  uint8_t length = msp_cmd_length(pstMsg->pucPayload, msp_host_form(pstMsg));
  uint32_t step = msp_round4(length);
  // A step of 0 would leave the walk on the same command for ever, and one past the end would make
  // the subtraction below wrap.
  if (step == 0 || step > pstMsg->uiByteLen) return nullptr;
  uint32_t rest = pstMsg->uiByteLen - step;
  // With 20 bytes and usLength 20, a first command of length 10 steps 12 and leaves 8, so the walk
  // goes on; one of length 14 steps 16, leaves 4 and ends it. The message is unchanged when the
  // walk ends.
  if (rest <= 4 || rest >= pstMsg->usLength) return nullptr;  // what is left is the 4 trailing bytes
  pstMsg->pucPayload += step;
  pstMsg->uiByteLen = rest;
  return pstMsg;
}

void VCORE_DumpMsg(const GtlMsg* pstMsg, uint8_t ucTransmit) {
  if (pstMsg == nullptr || VapiTraceLevels[kVapiModVcore].load(std::memory_order_relaxed) > 3) return;
  uint16_t fcode = gtl_msg_has_command(pstMsg) ? msp_cmd_fcode(pstMsg->pucPayload) : 0;
  // This function code leaves no trace at all; the two tested further down get their header line
  // but no payload.
  if (fcode == 0x9331) return;
  UT_Log(kVapiModVcore, 3, ucTransmit ? "TX :" : "RX :");
  UT_Log(kVapiModVcore, 3, "0x%X,0x%X,0x%X,0x%04X\r\n", pstMsg->usFlags, pstMsg->usLength, pstMsg->usMspChnl, fcode);
  if (fcode == 0x9402 || fcode == 0x9403 || pstMsg->pucPayload == nullptr) return;
  UT_Log(kVapiModVcore, 3, "Fifo(%d) ", static_cast<int>(pstMsg->uiByteLen));
  dump_words(pstMsg);
  UT_Log(kVapiModVcore, 3, "\r\n");
}

UtSem* vcore_counters_init() {
  vcore_counters_close();
  UtSem* lock = UT_SemInit(1);
  // The reset clears the lock pointer as well, so the new lock is put in afterwards. If it could
  // not be made, NULL is returned and counting stays off.
  g_counters = Counters{};
  g_counters.lock = lock;
  return lock;
}

void vcore_counters_close() {
  if (g_counters.lock != nullptr) UT_SemDestroy(g_counters.lock);
  g_counters.lock = nullptr;
}

void vcore_count_received(bool bValid) {
  // A frame is counted once, as received or as an error, so the received figure leaves the error
  // frames out.
  with_counters([bValid](Counters& c) { ++(bValid ? c.received : c.errors); });
}
void vcore_count_sent() {
  with_counters([](Counters& c) { ++c.sent; });
}
void vcore_count_queued() {
  with_counters([](Counters& c) { ++c.queued; });
}
void vcore_count_completed() {
  // Both changes are made under one hold, so a print cannot catch a request as both queued and
  // completed.
  with_counters([](Counters& c) {
    --c.queued;
    ++c.completed;
  });
}

void vcore_print_counters() {
  with_counters([](Counters& c) {
    std::printf("vapi_frames_completed=%u\r\n", c.completed);
    std::printf("vapi_frames_queued=%u\r\n", c.queued);
    std::printf("api_frames_received=%u\r\n", c.received);
    std::printf("api_error_frames_received=%u\r\n", c.errors);
    std::printf("api_frames_sent=%u\r\n", c.sent);
  });
}
