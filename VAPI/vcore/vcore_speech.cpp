// The request state handlers of host speech: recording the connection's speech into
// the caller's buffer or frame handler, playing the caller's frames, and converting
// frames from one coding to another through the DSP.
//
// Each stays in one state for many messages: it lowers the state again after a
// message that does not move it on. A frame travels as SYNCDAT fragments and a last
// SYNCEOF; the host's fragments are answered, the DSP's are acknowledged. The work
// area lives in the request's message record and is freed with it.
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// Speech on's operations (word 8, low byte).
constexpr uint8_t kSpeechOff = 0;
constexpr uint8_t kSpeechRecord = 1;
constexpr uint8_t kSpeechPlay = 2;
// A SYNCDAT is always 252 bytes long: 240 frame bytes behind the first fragment's two
// words, 244 in a continuation.
constexpr uint32_t kSyncDatFirst = 240;
constexpr uint32_t kSyncDatNext = 244;

const VcoreHandlerTexts kRecTexts = {
    "Entered VCORE_StartRecording\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_StartRecording: Request list empty\r\n",
    "VCORE_StartRecording: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_StartRecording: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_StartRecording: Exiting with status %d\r\n",
    1,
};
const VcoreHandlerTexts kPlayTexts = {
    "Entered VCORE_StartPlaying\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_StartPlaying: Request list empty\r\n",
    "VCORE_StartPlaying: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_StartPlaying: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_StartPlaying: Exiting with status %d\r\n",
    1,
};
const VcoreHandlerTexts kConvTexts = {
    "Entered VCORE_ConvertHostSpeechData\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_ConvertHostSpeechData: Request list empty\r\n",
    "VCORE_ConvertHostSpeechData: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_ConvertHostSpeechData: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_ConvertHostSpeechData: Exiting with status %d\r\n",
    1,
};

constexpr uint32_t kFrameHeader = 8;
constexpr uint8_t kShortFragment = 16;  // a fragment this long or shorter carries no frame

// The work area of a request.
struct SpeechWork {
  // sending
  uint32_t uiFrameLeft;     // bytes of the current frame still to send
  uint32_t uiInputLeft;     // input bytes not yet taken
  uint8_t ucFirst;          // 1: the next fragment starts its frame
  const uint8_t* pucNext;   // the next bytes to send; NULL between frames
  uint16_t usLastFcode;     // the fragment last sent
  // receiving
  uint32_t uiSpaceLeft;     // room left in the caller's buffer
  VcoreFrameGather stGather;
};

SpeechWork* work_of(VcoreRequest* req) {
  return req->pstMsg != nullptr ? reinterpret_cast<SpeechWork*>(req->pstMsg->pucPayload) : nullptr;
}

// The work area, made the first time; NULL without memory.
SpeechWork* make_work(VcoreRequest* req, uint32_t space) {
  if (SpeechWork* w = work_of(req)) return w;
  auto* msg = static_cast<GtlMsg*>(UT_Calloc(1, sizeof(GtlMsg)));
  auto* w = static_cast<SpeechWork*>(UT_Calloc(1, sizeof(SpeechWork)));
  if (msg == nullptr || w == nullptr) {
    UT_Free(msg);
    UT_Free(w);
    return nullptr;
  }
  w->ucFirst = 1;
  w->uiSpaceLeft = space;
  w->stGather.ucFirstFragment = 1;
  msg->pucPayload = reinterpret_cast<uint8_t*>(w);
  req->pstMsg = msg;
  return w;
}

// A frame still being gathered is also the request's output, so that a request freed
// without its handler (its channel closed) frees the frame too; a completed frame is
// the handler's to deliver and free.
void held_frame(VcoreRequest* req, SpeechWork* w, int32_t gathered) {
  req->pvOutData = gathered == -1 ? w->stGather.pucFrame : nullptr;
}

void set_mode(VcoreChannel* chnl, uint8_t mode) {
  VcoreSemHold speech(chnl->pstSpeechSem);
  chnl->ucSpeechMode = mode;
}
uint8_t mode_of(VcoreChannel* chnl) {
  VcoreSemHold speech(chnl->pstSpeechSem);
  return chnl->ucSpeechMode;
}
uint32_t counter(VcoreChannel* chnl, uint32_t VcoreChannel::*c) {
  VcoreSemHold speech(chnl->pstSpeechSem);
  return chnl->*c;
}
// Each counter drops by one when not 0, at every completion: a start is paired with
// at most one stop, and a stop left over would cut the next recording or playing.
void drop_counters(VcoreChannel* chnl, uint32_t VcoreChannel::*stops, uint32_t VcoreChannel::*starts) {
  VcoreSemHold speech(chnl->pstSpeechSem);
  if (chnl->*stops != 0) --(chnl->*stops);
  if (chnl->*starts != 0) --(chnl->*starts);
}

void stop_timer(VcoreSpeechBlock* b) {
  if (b->pstDurationTimer != nullptr) UT_StopTimer(b->pstDurationTimer);
}

// Completion of a recording or playing.
VapiStatus finish_speech(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status, const VcoreHandlerTexts& texts,
                         uint32_t VcoreChannel::*stops, uint32_t VcoreChannel::*starts) {
  if (auto* b = static_cast<VcoreSpeechBlock*>(req->pvParams)) {
    if (b->pstDurationTimer != nullptr) UT_DeleteTimer(b->pstDurationTimer);
    b->pstDurationTimer = nullptr;
  }
  if (SpeechWork* w = work_of(req)) {
    UT_Free(w->stGather.pucFrame);
    w->stGather.pucFrame = nullptr;
  }
  drop_counters(chnl, stops, starts);
  return vcore_frame_finish(chnl, req, status, texts);
}

VapiStatus send_speech(VcoreChannel* chnl, uint8_t op, const uint8_t coding[4], uint8_t q4) {
  return VCORE_SpeechCmd9400(chnl, op, coding, q4);
}

bool is_speech_fragment(const GtlMsg* msg) {
  if (!gtl_msg_has_command(msg)) return false;
  uint16_t fc = msp_cmd_fcode(msg->pucPayload);
  return fc == kMspFcSyncData || fc == kMspFcSyncEof;
}
bool is_indication(const GtlMsg* msg) {
  return is_speech_fragment(msg) && msp_cmd_type(msg->pucPayload, msp_host_form(msg)) == kMspTypeIndication;
}
uint8_t cmd_len(const GtlMsg* msg) { return msp_cmd_length(msg->pucPayload, msp_host_form(msg)); }
// The indication's own code: 0x9402, or 0x9403 for any other.
uint16_t indication_fcode(const GtlMsg* msg) {
  return msp_cmd_fcode(msg->pucPayload) == kMspFcSyncData ? kMspFcSyncData : kMspFcSyncEof;
}
int32_t check_indication(VcoreChannel* chnl, GtlMsg* msg) {
  return VCORE_CheckResponse(msg, chnl->usMspChnl, kMspClassChannel, kMspTypeIndication, indication_fcode(msg));
}
int32_t check_reply(VcoreChannel* chnl, GtlMsg* msg, uint16_t fcode) {
  return VCORE_CheckResponse(msg, chnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, fcode);
}

// Stores a completed frame of `len` bytes into the caller's buffer as a recording
// does: padded to 4 bytes with its length field saying so, while it fits with a byte
// to spare; else the room left becomes 0 and the frame is dropped.
void store_frame(uint8_t* buffer, uint32_t size, uint32_t* space_left, const uint8_t* frame, uint32_t len) {
  uint32_t padded = msp_round4(len);
  if (*space_left <= padded) {
    *space_left = 0;
    return;
  }
  uint8_t* at = buffer + (size - *space_left);
  std::memcpy(at, frame, len);
  std::memset(at + len, 0, padded - len);
  put_le16(at + 6, static_cast<uint16_t>(padded - kFrameHeader));
  *space_left -= padded;
}

// The length of the input frame at the sending position (header included), or 0
// when it does not fit what is left of the input.
uint32_t frame_at(const uint8_t* p, uint32_t left) {
  if (left < kFrameHeader) return 0;
  uint32_t len = get_le16(p + 6) + kFrameHeader;
  return len <= left ? len : 0;
}

// Takes the next input frame; false when the input ends (a frame longer than what is
// left, or, after the first, an empty one).
bool take_frame(SpeechWork* w, const uint8_t* input, uint32_t size, bool first) {
  const uint8_t* p = input + (size - w->uiInputLeft);
  uint32_t len = frame_at(p, w->uiInputLeft);
  if (!first) UT_TRACE(kVapiModVcore, 1, "BufferLen = %d\r\n", static_cast<int>(len));
  if (len == 0 || (!first && len == kFrameHeader)) {
    w->uiInputLeft = 0;
    return false;
  }
  w->uiInputLeft -= len;
  w->uiFrameLeft = len;
  w->pucNext = p;
  w->ucFirst = 1;
  return true;
}

// Sends the next fragment of the current frame.
VapiStatus send_fragment(VcoreChannel* chnl, SpeechWork* w, bool traced) {
  uint32_t room = w->ucFirst ? kSyncDatFirst : kSyncDatNext;
  MspSpeechFrame frag{0, w->ucFirst, w->pucNext};
  uint16_t fc;
  if (w->uiFrameLeft <= kSyncDatFirst) {
    if (traced) UT_TRACE(kVapiModVcore, 1, "StartPlaying:Sending SyncEof Command\r\n");
    frag.uiLength = w->uiFrameLeft;
    fc = kMspFcSyncEof;
  } else {
    if (traced) {
      UT_TRACE(kVapiModVcore, 1, "StartPlaying:Sending SyncDat Command\r\n");
      UT_TRACE(kVapiModVcore, 1, "Len in Frame = %d Hdr = %d SizeLeft = %d\r\n", static_cast<int>(w->uiFrameLeft),
               w->ucFirst, static_cast<int>(w->uiInputLeft));
    }
    frag.uiLength = room;
    fc = kMspFcSyncData;
  }
  w->usLastFcode = fc;
  VapiStatus rc = VCORE_SpeechDataCmd(chnl, &frag, fc);
  w->uiFrameLeft -= frag.uiLength;
  w->pucNext = w->uiFrameLeft != 0 ? w->pucNext + frag.uiLength : nullptr;
  w->ucFirst = 0;
  return rc;
}

// ---- Recording ----

// A completed frame of the recording: to the frame handler, or into the buffer.
// False when the buffer had no room left (the recording then ends).
bool deliver(VcoreRequest* req, VcoreSpeechBlock* b, SpeechWork* w) {
  uint8_t* frame = w->stGather.pucFrame;
  uint32_t len = w->stGather.uiReceived + w->stGather.uiSpaceLeft;
  w->stGather.pucFrame = nullptr;
  bool room = true;
  if (b->pfnFrameHandler != nullptr) {
    b->pfnFrameHandler(req->uiId, req->ucCmdLevel, 0, frame, len, req->uiReqId);
  } else if (w->uiSpaceLeft == 0) {
    stop_timer(b);
    room = false;
  } else if (b->pucBuffer != nullptr) {
    store_frame(b->pucBuffer, b->uiBufferSize, &w->uiSpaceLeft, frame, len);
  }
  UT_Free(frame);
  return room;
}

// Speech off, and the wait for its reply (state 6).
VapiStatus rec_speech_off(VcoreChannel* chnl, VcoreRequest* req, VcoreSpeechBlock* b) {
  vcore_set_state(chnl, req, 5);
  VapiStatus rc = send_speech(chnl, kSpeechOff, b->aucCoding, b->ucCoder);
  if (rc != SUCCESS)
    return finish_speech(chnl, req, rc, kRecTexts, &VcoreChannel::uiRecStops, &VcoreChannel::uiRecStarts);
  return vcore_frame_exit(kRecTexts, SUCCESS);
}

VapiStatus rec_finish(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  return finish_speech(chnl, req, status, kRecTexts, &VcoreChannel::uiRecStops, &VcoreChannel::uiRecStarts);
}

// State 4: a message while recording.
VapiStatus rec_message(VcoreChannel* chnl, VcoreRequest* req, VcoreSpeechBlock* b, GtlMsg* msg) {
  if (counter(chnl, &VcoreChannel::uiRecStops) != 0) {  // stopped: speech off, then its reply
    stop_timer(b);
    if (is_indication(msg) && check_indication(chnl, msg) == SUCCESS) VCORE_SpeechAckCmd(chnl, indication_fcode(msg));
    return rec_speech_off(chnl, req, b);
  }
  if (VCORE_IsTerminatorMsg(msg)) return rec_speech_off(chnl, req, b);
  if (!is_indication(msg)) {
    vcore_set_state(chnl, req, 3);
    return vcore_frame_exit(kRecTexts, SUCCESS);
  }
  if (check_indication(chnl, msg) == SUCCESS) VCORE_SpeechAckCmd(chnl, indication_fcode(msg));
  SpeechWork* w = work_of(req);
  if (w == nullptr && cmd_len(msg) <= kShortFragment) {
    UT_ErrorLog(kVapiModVcore, "Invalid SYNCDAT/SYNCEOF packet recieved\r\n");
    vcore_set_state(chnl, req, 3);
    return vcore_frame_exit(kRecTexts, SUCCESS);
  }
  if (w == nullptr && (w = make_work(req, b->uiBufferSize)) == nullptr) return rec_finish(chnl, req, VAPI_ERR_NOMEM);
  int32_t rc = VCORE_HandleFrame(msg, &w->stGather);
  held_frame(req, w, rc);
  if (rc == VAPI_ERR_NOMEM) return rec_finish(chnl, req, VAPI_ERR_NOMEM);
  // A full buffer: the state stays 4, so that the next message sends speech off.
  if (rc == 0 && !deliver(req, b, w)) return vcore_frame_exit(kRecTexts, SUCCESS);
  vcore_set_state(chnl, req, 3);
  return vcore_frame_exit(kRecTexts, SUCCESS);
}

// ---- Playing ----

VapiStatus play_finish(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  return finish_speech(chnl, req, status, kPlayTexts, &VcoreChannel::uiPlayStops, &VcoreChannel::uiPlayStarts);
}

// Speech off; the next message enters `next`.
VapiStatus play_speech_off(VcoreChannel* chnl, VcoreRequest* req, VcoreSpeechBlock* b, uint16_t next) {
  vcore_set_state(chnl, req, static_cast<uint16_t>(next - 1));
  VapiStatus rc = send_speech(chnl, kSpeechOff, b->aucCoding, b->ucCoder);
  if (rc != SUCCESS) return play_finish(chnl, req, rc);
  return vcore_frame_exit(kPlayTexts, SUCCESS);
}

// State 5: waiting for the speech-off reply.
VapiStatus play_wait_off(VcoreChannel* chnl, VcoreRequest* req, VcoreSpeechBlock* b, GtlMsg* msg) {
  if (VCORE_IsTerminatorMsg(msg)) {
    vcore_set_state(chnl, req, 4);
    return vcore_frame_exit(kPlayTexts, SUCCESS);
  }
  if (is_speech_fragment(msg)) {  // a late fragment reply
    int32_t rc = check_reply(chnl, msg, msp_cmd_fcode(msg->pucPayload));
    if (rc != SUCCESS) return play_finish(chnl, req, rc);
    return play_speech_off(chnl, req, b, 5);
  }
  int32_t rc = check_reply(chnl, msg, kMspFcSpeech);
  if (rc == SUCCESS) set_mode(chnl, 0);
  return play_finish(chnl, req, rc);
}

// State 3: a fragment reply while playing.
VapiStatus play_fragment_reply(VcoreChannel* chnl, VcoreRequest* req, VcoreSpeechBlock* b, GtlMsg* msg) {
  SpeechWork* w = work_of(req);
  if (VCORE_IsTerminatorMsg(msg)) {
    UT_TRACE(kVapiModVcore, 1, "StartPlaying:VAPI_IND_STOP_REC_PLAY\r\n");
    return play_speech_off(chnl, req, b, 4);  // the reply to what is outstanding sends it again
  }
  (void)check_reply(chnl, msg, w->usLastFcode);  // a refused fragment does not end the playing
  if (w->pucNext == nullptr && !take_frame(w, b->pucBuffer, b->uiBufferSize, false)) {
    stop_timer(b);
    return play_speech_off(chnl, req, b, 5);
  }
  vcore_set_state(chnl, req, 2);
  VapiStatus rc = send_fragment(chnl, w, true);
  if (rc != SUCCESS) return play_finish(chnl, req, rc);
  return vcore_frame_exit(kPlayTexts, SUCCESS);
}

// ---- Conversion ----

VapiStatus conv_finish(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  if (SpeechWork* w = work_of(req)) {
    UT_Free(w->stGather.pucFrame);
    w->stGather.pucFrame = nullptr;
  }
  return vcore_frame_finish(chnl, req, status, kConvTexts);
}

VapiStatus conv_speech_off(VcoreChannel* chnl, VcoreRequest* req, VcoreConvertBlock* b, uint16_t next) {
  vcore_set_state(chnl, req, static_cast<uint16_t>(next - 1));
  VapiStatus rc = send_speech(chnl, kSpeechOff, b->aucCoding, b->ucOutCoding);
  if (rc != SUCCESS) return conv_finish(chnl, req, rc);
  return vcore_frame_exit(kConvTexts, SUCCESS);
}

// State 3 of a conversion: a converted fragment, a fragment reply or the time-out.
VapiStatus conv_message(VcoreChannel* chnl, VcoreRequest* req, VcoreConvertBlock* b, GtlMsg* msg) {
  SpeechWork* w = work_of(req);
  if (is_indication(msg)) {
    (void)check_indication(chnl, msg);
    // A fragment without a frame, or an output with no room left: the conversion ends
    // with speech off at once, so that the request does not wait for messages that
    // may never come.
    if (cmd_len(msg) <= kShortFragment) {
      UT_ErrorLog(kVapiModVcore, "Invalid SYNCDAT/SYNCEOF packet recieved\r\n");
      return conv_speech_off(chnl, req, b, 6);
    }
    int32_t rc = VCORE_HandleFrame(msg, &w->stGather);
    held_frame(req, w, rc);
    if (rc == VAPI_ERR_NOMEM) return conv_finish(chnl, req, VAPI_ERR_NOMEM);
    if (rc == 0) {
      uint8_t* frame = w->stGather.pucFrame;
      uint32_t len = w->stGather.uiReceived + w->stGather.uiSpaceLeft;
      w->stGather.pucFrame = nullptr;
      if (w->uiSpaceLeft != 0 && b->pucOutput != nullptr)
        store_frame(b->pucOutput, b->uiOutputSize, &w->uiSpaceLeft, frame, len);
      else
        w->uiSpaceLeft = 0;
      UT_Free(frame);
      if (w->uiSpaceLeft == 0) return conv_speech_off(chnl, req, b, 6);
    }
    vcore_set_state(chnl, req, 2);
    return vcore_frame_exit(kConvTexts, SUCCESS);
  }
  int32_t checked = check_reply(chnl, msg, w->usLastFcode);
  if (w->pucNext == nullptr && !take_frame(w, b->pucInput, b->uiInputSize, false))
    return conv_finish(chnl, req, checked);
  vcore_set_state(chnl, req, 2);
  VapiStatus rc = send_fragment(chnl, w, true);
  if (rc != SUCCESS) return conv_finish(chnl, req, rc);
  return vcore_frame_exit(kConvTexts, SUCCESS);
}

// State 6 of a recording or conversion: waiting for the speech-off reply.
VapiStatus wait_off(VcoreChannel* chnl, VcoreRequest* req, GtlMsg* msg, const uint8_t coding[4], uint8_t q4,
                    VapiStatus (*finish)(VcoreChannel*, VcoreRequest*, VapiStatus), const VcoreHandlerTexts& texts) {
  if (VCORE_IsTerminatorMsg(msg)) {
    vcore_set_state(chnl, req, 5);
    return vcore_frame_exit(texts, SUCCESS);
  }
  // A reply to a fragment sent before speech off (a conversion ended early) took the
  // index that speech off went with: speech off again, whose reply ends the wait.
  bool late_fragment = is_speech_fragment(msg) && !is_indication(msg);
  if (late_fragment || is_indication(msg)) {
    if (late_fragment || check_indication(chnl, msg) == SUCCESS) {
      VapiStatus rc = send_speech(chnl, kSpeechOff, coding, q4);
      if (rc != SUCCESS) return finish(chnl, req, rc);
    }
    vcore_set_state(chnl, req, 5);
    return vcore_frame_exit(texts, SUCCESS);
  }
  int32_t rc = check_reply(chnl, msg, kMspFcSpeech);
  if (rc == SUCCESS) set_mode(chnl, 0);
  return finish(chnl, req, rc);
}

}  // namespace

bool vcore_speech_wanted(VcoreChannel* pstChnl) {
  VcoreSemHold queue(pstChnl->pstQueueLock);
  VcoreRequest* head = vcore_head(pstChnl);
  return head != nullptr && head->ucInProgress && head->pfnReqHdlr == VCORE_ConvertHostSpeechData;
}

VapiStatus VCORE_StartRecording(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kRecTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreSpeechBlock*>(req->pvParams);
  if (b == nullptr) return rec_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  int32_t rc;
  switch (req->usState) {
    case 1:
      rc = VCORE_RecStartCmd(pstChnl);
      if (rc != SUCCESS) return rec_finish(pstChnl, req, rc);
      return vcore_frame_exit(kRecTexts, SUCCESS);
    case 2:
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcRecStart);
      if (rc == SUCCESS) rc = send_speech(pstChnl, kSpeechRecord, b->aucCoding, b->ucCoder);
      if (rc != SUCCESS) return rec_finish(pstChnl, req, rc);
      return vcore_frame_exit(kRecTexts, SUCCESS);
    case 3:
      rc = check_reply(pstChnl, pstMsg, kMspFcSpeech);
      if (rc != SUCCESS) return rec_finish(pstChnl, req, rc);
      set_mode(pstChnl, kSpeechRecord);
      // A stop that came meanwhile ends the recording the DSP has just begun.
      if (counter(pstChnl, &VcoreChannel::uiRecStops) != 0) return rec_speech_off(pstChnl, req, b);
      VCORE_StartTerminatorTimer(pstChnl, b->pstDurationTimer, b->uiDuration);
      return vcore_frame_exit(kRecTexts, SUCCESS);
    case 4:
      return rec_message(pstChnl, req, b, pstMsg);
    case 5:
      return rec_speech_off(pstChnl, req, b);
    default:
      return wait_off(pstChnl, req, pstMsg, b->aucCoding, b->ucCoder, rec_finish, kRecTexts);
  }
}

VapiStatus VCORE_StartPlaying(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kPlayTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreSpeechBlock*>(req->pvParams);
  if (b == nullptr) return play_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  uint16_t state = req->usState;
  bool stopped = (state == 3 || state == 5) && counter(pstChnl, &VcoreChannel::uiPlayStops) != 0 &&
                 mode_of(pstChnl) == kSpeechPlay;
  if (stopped) {
    stop_timer(b);
    return play_wait_off(pstChnl, req, b, pstMsg);
  }
  int32_t rc;
  switch (state) {
    case 1:
      rc = send_speech(pstChnl, kSpeechPlay, b->aucCoding, b->ucCoder);
      if (rc != SUCCESS) return play_finish(pstChnl, req, rc);
      return vcore_frame_exit(kPlayTexts, SUCCESS);
    case 2: {
      rc = check_reply(pstChnl, pstMsg, kMspFcSpeech);
      if (rc != SUCCESS) return play_finish(pstChnl, req, rc);
      set_mode(pstChnl, kSpeechPlay);
      VCORE_StartTerminatorTimer(pstChnl, b->pstDurationTimer, b->uiDuration);
      SpeechWork* w = make_work(req, 0);
      if (w == nullptr) return play_finish(pstChnl, req, VAPI_ERR_NOMEM);
      w->uiInputLeft = b->uiBufferSize;
      if (!take_frame(w, b->pucBuffer, b->uiBufferSize, true)) {
        stop_timer(b);
        return play_speech_off(pstChnl, req, b, 5);
      }
      rc = send_fragment(pstChnl, w, false);
      if (rc != SUCCESS) return play_finish(pstChnl, req, rc);
      return vcore_frame_exit(kPlayTexts, SUCCESS);
    }
    case 3:
      return play_fragment_reply(pstChnl, req, b, pstMsg);
    case 4:
      return play_speech_off(pstChnl, req, b, 5);
    default:
      return play_wait_off(pstChnl, req, b, pstMsg);
  }
}

VapiStatus VCORE_ConvertHostSpeechData(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kConvTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreConvertBlock*>(req->pvParams);
  if (b == nullptr) return conv_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  int32_t rc;
  switch (req->usState) {
    case 1:
      rc = send_speech(pstChnl, kSpeechPlay, b->aucCoding, b->ucOutCoding);
      if (rc != SUCCESS) return conv_finish(pstChnl, req, rc);
      return vcore_frame_exit(kConvTexts, SUCCESS);
    case 2: {
      rc = check_reply(pstChnl, pstMsg, kMspFcSpeech);
      if (rc != SUCCESS) return conv_finish(pstChnl, req, rc);
      SpeechWork* w = make_work(req, b->uiOutputSize);
      if (w == nullptr) return conv_finish(pstChnl, req, VAPI_ERR_NOMEM);
      w->uiInputLeft = b->uiInputSize;
      if (!take_frame(w, b->pucInput, b->uiInputSize, true)) return conv_speech_off(pstChnl, req, b, 5);
      rc = send_fragment(pstChnl, w, false);
      if (rc != SUCCESS) return conv_finish(pstChnl, req, rc);
      return vcore_frame_exit(kConvTexts, SUCCESS);
    }
    case 3:
      return conv_message(pstChnl, req, b, pstMsg);
    case 4:
    case 5:
      return conv_speech_off(pstChnl, req, b, 6);
    default:
      return wait_off(pstChnl, req, pstMsg, b->aucCoding, b->ucOutCoding, conv_finish, kConvTexts);
  }
}
