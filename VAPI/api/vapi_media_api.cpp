// The operations on what a connection carries besides its RTP stream: tones, caller ID
// sent and detected, and speech recorded, played or converted by the host.
#include <cstring>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// Writes the trace for an unknown country, so callers only return VAPI_ERR_INVALID_PARAM. The
// result is the device manager's table, which callers copy from and do not change.
const VapiCountryTones* country_or_trace(uint8_t country) {
  const VapiCountryTones* tones = DMGR_GetToneDefaults(country);
  if (tones == nullptr) UT_ErrorLog(kVapiModApi, "Invalid Country Code \r\n");
  return tones;
}

// The coder the DSP knows a codec by (its low byte, as the speech commands carry it).
uint8_t coder_of(const VcoreChannel* chnl, uint8_t codec) {
  // The number comes from the defaults of the device's model, so one codec index may give
  // different coders on different models. Only the low byte is kept: 0x0108 would become 0x08. A
  // model without defaults, or an index of kVapiCodecs or more, gives 0.
  const DmgrDeviceDefaults* d = DMGR_GetVoiceDefaults(chnl->pstDev->ucModel);
  return d != nullptr && codec < kVapiCodecs ? static_cast<uint8_t>(d->astCodecs[codec].usCoderId) : 0;
}

// The connection's own coder: for a TDM source the G.711 law of its voice options,
// otherwise its codec.
uint8_t connection_coder(const VcoreChannel* chnl, uint8_t source) {
  // The parameter cache is read as VapiVoipParams only on a VoIP connection; for other types p
  // stays null and the defaults below apply.
  const VapiVoipParams* p = chnl->usConnType == kConnTypeVoip ? static_cast<const VapiVoipParams*>(chnl->pvParamCache)
                                                              : nullptr;
  // Source 1 takes codec index 0 when f[7] is nonzero, and 8 when it is zero or there are no VoIP
  // parameters.
  if (source == 1) return coder_of(chnl, p != nullptr && p->pstVceParams.f[7] != 0 ? 0 : 8);
  // The other sources take the connection's codec index, or 0 without VoIP parameters.
  return coder_of(chnl, p != nullptr ? p->ucCodecIndex : 0);
}

// The checks that recording and playing share, after their first one.
VapiStatus speech_checks(const char* name, uint32_t id, uint8_t host, uint8_t coding, uint8_t source,
                         VcoreChannel** out) {
  // The plain arguments are checked first, then the connection, and the coding last, because
  // whether it is supported depends on the model of the connection's device. The caller must
  // already hold a VcoreOperation, as the channel is handed back for use.
  if (host > 1) {
    UT_ErrorLog(kVapiModApi, "%s:Invalid MediaHost %d\r\n", name, host);
    return VAPI_ERR_INVALID_PARAM;
  }
  if (source < 1 || source > 3) {
    UT_ErrorLog(kVapiModApi, "%s:Invalid Source type %d\r\n", name, source);
    return VAPI_ERR_INVALID_PARAM;
  }
  VapiStatus status;
  *out = vapi_conn_op(name, id, &status);
  if (*out == nullptr) return status;
  // The range is tested before the device manager is asked, so it sees only indexes below
  // kVapiCodecs.
  if (coding >= kVapiCodecs) {
    UT_ErrorLog(kVapiModApi, "%s:Invalid coding scheme %d\r\n", name, coding);
    return VAPI_ERR_INVALID_PARAM;
  }
  if (!DMGR_IsCodecSupported((*out)->pstDev->ucModel, coding)) {
    UT_ErrorLog(kVapiModApi, "%s:Invalid coding type for device\r\n", name);
    return VAPI_ERR_INVALID_PARAM;
  }
  return SUCCESS;
}

// Raises or lowers one of the channel's four speech counters under its speech semaphore.
void count_speech(VcoreChannel* chnl, uint32_t VcoreChannel::*counter, int by) {
  // Held for both the test and the change, so that starts, stops and completions on several
  // threads do not lose a count.
  VcoreSemHold speech(chnl->pstSpeechSem);
  // Adding -1 as an unsigned value wraps to a subtraction: 3 + 4294967295 gives 2. A counter at 0
  // is not lowered, since it would wrap to 4294967295 and every later stop would seem to have a
  // start.
  if (by > 0 || chnl->*counter != 0) chnl->*counter += static_cast<uint32_t>(by);
}

// A speech block with a new duration timer (and `extra` bytes behind it for the
// library's copy of a buffer), filled and queued on the connection. The start counter
// is raised first; when the request is not taken (no memory, or refused), it is
// lowered again, so that no stop waits for a start that never ran. Once taken, the
// request's completion lowers it.
template <typename Fill>
VapiStatus queue_speech(const char* name, VcoreChannel* chnl, uint32_t id, VcoreReqHandler handler, size_t extra,
                        uint32_t duration, const SRequest* request, uint32_t VcoreChannel::*starts, Fill fill) {
  // Must come before the request is queued. Were the request to complete first, its lowering would
  // find 0 and do nothing, and the raise after it would leave a count for a start that is already
  // over.
  count_speech(chnl, starts, 1);
  auto* block = static_cast<VcoreSpeechBlock*>(vapi_block(sizeof(VcoreSpeechBlock) + extra));
  // The timer is made only when the block exists, so a null timer covers both failures and one
  // branch undoes them.
  UtTimer* timer = block != nullptr ? Timer_create() : nullptr;
  if (timer == nullptr) {
    // No timer hangs on the block and no request owns it yet, so a plain free is enough here.
    UT_Free(block);
    count_speech(chnl, starts, -1);
    return vapi_exiting(name, VAPI_ERR_NOMEM);
  }
  block->pstDurationTimer = timer;
  block->uiDuration = duration;
  // Runs before the request is made and within this call, so the callers' lambdas may capture
  // their arguments by reference.
  fill(*block);
  VcoreRequest* req = vapi_new_request(id, kCmdLevelConn, handler, block, request);
  // vapi_new_request has already released the block, so only the counter is left to undo.
  if (req == nullptr) {
    count_speech(chnl, starts, -1);
    return vapi_exiting(name, VAPI_ERR_NOMEM);
  }
  const bool callback = req->pfnCallback != nullptr;
  // The request is run here and not through vapi_queue because that does not tell whether the
  // engine took it, and the start counter depends on just that.
  bool accepted = false;
  VapiStatus status = vcore_process_request(chnl, req, &accepted);
  // Refused: no completion will lower the counter and the engine does not own the request, so both
  // are settled here.
  if (!accepted) {
    count_speech(chnl, starts, -1);
    vapi_free_request(req);
  } else if (!callback) {
    // A blocking request that was taken is finished by now. Its own result replaces a SUCCESS,
    // while an error from the engine is kept; either way the request is freed here. The counter is
    // left alone, as the completion lowers it.
    if (status == SUCCESS) status = req->iStatus;
    vapi_free_request(req);
  }
  return vapi_exiting(name, status);
}

// A stop: its counter rises while it is below the start counter.
VapiStatus stop_speech(const char* name, uint32_t id, uint32_t VcoreChannel::*stops,
                       uint32_t VcoreChannel::*starts, const char* none_text, VapiStatus none) {
  // A stop queues no request and sends no command from here; it only raises the stop counter.
  // SUCCESS therefore means that the stop was counted, not that the speech has already ended.
  if (!vapi_initialised(name)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered %s: Conn %u\r\n", name, id);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op(name, id, &status);
  if (chnl == nullptr) return status;
  // Held until the return, across the comparison and the increment, so two stops at once cannot
  // both claim the last start.
  VcoreSemHold speech(chnl->pstSpeechSem);
  // Each start can be stopped once: with 2 starts and 1 stop this call makes it 2 and 2, and a
  // further stop gets the status passed in as none. The same answer comes when nothing was
  // started.
  if (chnl->*starts <= chnl->*stops) {
    UT_ErrorLog(kVapiModApi, "%s", none_text);
    return none;
  }
  ++(chnl->*stops);
  return SUCCESS;
}

}  // namespace

// Plays one tone of a country's table on the connection. The tone index, the direction and the
// country are checked before a block is allocated, so no refusal has anything to free.
VapiStatus VAPI_StartTone(uint32_t uiConId, uint8_t ucDirection, uint8_t ucToneId, uint8_t ucCountry,
                          SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_StartTone")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StartTone: Conn %u Tone %u\r\n", uiConId, ucToneId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_StartTone", uiConId, &status);
  if (chnl == nullptr) return status;
  // Must come before the table is indexed below.
  if (ucToneId >= kVapiTones) {
    UT_ErrorLog(kVapiModApi, "Invalid Tone ID %d\r\n", ucToneId);
    return VAPI_ERR_INVALID_PARAM;
  }
  if (ucDirection > 1) {
    UT_ErrorLog(kVapiModApi, "Invalid Direction \r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  const VapiCountryTones* tones = country_or_trace(ucCountry);
  if (tones == nullptr) return VAPI_ERR_INVALID_PARAM;
  // The country's record is copied into the request's own block, so writing the direction into it
  // leaves the shared table as it was.
  auto* block = static_cast<VapiToneParams*>(vapi_block(sizeof(VapiToneParams)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  *block = tones->astTones[ucToneId];
  block->T1 = ucDirection;  // the record's first byte
  return vapi_exiting("VAPI_StartTone", vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_StartTone, block, pstRequest));
}

VapiStatus VAPI_StopTone(uint32_t uiConId, uint16_t usValue, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_StopTone")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StopTone: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_StopTone", uiConId, &status);
  if (chnl == nullptr) return status;
  auto* block = static_cast<VcoreStopToneBlock*>(vapi_block(sizeof(VcoreStopToneBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  // The value goes to the handler as given, without a range check here.
  block->usValue = usValue;
  return vapi_exiting("VAPI_StopTone", vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_StopTone, block, pstRequest));
}

VapiStatus VAPI_StartCallerId(uint32_t uiConId, const char* pcMessage, uint8_t ucKind, uint8_t ucCountry,
                              SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_StartCallerId")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StartCallerId: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  // The board's own traces name VAPI_StopTone for a connection that is missing here.
  VcoreChannel* chnl = vapi_conn_op("VAPI_StopTone", uiConId, &status);
  if (chnl == nullptr) return status;
  // Has to come before the length is taken, as strlen may not be given a null pointer.
  if (pcMessage == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid Caller Id Message String \r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  const VapiCountryTones* tones = country_or_trace(ucCountry);
  if (tones == nullptr) return VAPI_ERR_INVALID_PARAM;
  // The message's command carries its length in one byte: a longer message is refused
  // whole rather than sent cut.
  size_t length = std::strlen(pcMessage);
  // The limit depends on the kind: zero has one maximum and every other value the other. A message
  // of exactly the maximum length is accepted.
  if (length > (ucKind != 0 ? kMspCidMsgMaxKind1 : kMspCidMsgMaxKind0)) {
    UT_ErrorLog(kVapiModApi, "Invalid Caller Id Message String \r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  auto* block = static_cast<VcoreCidBlock*>(vapi_block(sizeof(VcoreCidBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  block->stGen = tones->stCidGen;
  block->ucKind = ucKind;
  // The narrowing keeps the value because the limit above is what the command's one-byte length
  // can carry.
  block->ucLength = static_cast<uint8_t>(length);
  // The terminating zero is not copied; the handler has to go by ucLength.
  std::memcpy(block->aucMessage, pcMessage, length);
  // Only countries whose generator settings set the flag get a tone, the table's entry 0.
  // Otherwise ucHasTone keeps the 0 of the zeroed block.
  if (tones->stCidGen.ucToneFlag != 0) {
    block->ucHasTone = 1;
    block->stTone = tones->astTones[0];
  }
  return vapi_exiting("VAPI_StartCallerId",
                 vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_StartCallerId, block, pstRequest));
}

VapiStatus VAPI_StopCallerId(uint32_t uiConId, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_StopCallerId")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StopCallerId: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_StopCallerId", uiConId, &status);
  if (chnl == nullptr) return status;
  // Stopping needs nothing but the connection, so there is no parameter block.
  return vapi_exiting("VAPI_StopCallerId",
                 vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_StopCallerId, nullptr, pstRequest));
}

VapiStatus VAPI_EnableCIDDetection(uint32_t uiConId, uint8_t ucCountry, uint8_t ucMode, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_EnableCIDDetection")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_EnableCIDDetection: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_EnableCIDDetection", uiConId, &status);
  if (chnl == nullptr) return status;
  // A setting of the device, not of the connection: until the device's state is 1, every
  // connection on it is refused here, before the country is looked at.
  if (chnl->pstDev->ucCmd0013State != 1) {  // the feature the device's 0x0013 turns on
    UT_ErrorLog(kVapiModApi, "VAPI_EnableCIDDetection: SPU Feature not Enabled\r\n");
    return VAPI_ERR_CID_DET_OFF;
  }
  const VapiCountryTones* tones = country_or_trace(ucCountry);
  if (tones == nullptr) return VAPI_ERR_INVALID_PARAM;
  auto* block = static_cast<VcoreCidDetBlock*>(vapi_block(sizeof(VcoreCidDetBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  // The country's detection settings are copied, so the request does not depend on the table
  // later. The mode goes along as given.
  block->stDet = tones->stCidDet;
  block->ucMode = ucMode;
  return vapi_exiting("VAPI_EnableCIDDetection",
                 vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_EnableCIDDetection, block, pstRequest));
}

VapiStatus VAPI_StartRecording(uint32_t uiConId, uint8_t ucMediaHost, uint8_t ucCoding, uint8_t ucSourceType,
                               uint32_t uiDuration, uint8_t* pucBuffer, uint32_t uiBufferSize,
                               VapiCompletionCallback pfnFrameHandler, SRequest* pstRequest) {
  static const char* const kName = "VAPI_StartRecording";
  if (!vapi_initialised(kName)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StartRecording: Conn %u Coding %u\r\n", uiConId, ucCoding);
  // One of the two destinations is enough, the buffer or the frame handler; both may be given.
  if (pucBuffer == nullptr && pfnFrameHandler == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_StartRecording:Pointer to buffer and frame handler function both are NULL\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VcoreOperation use;
  VcoreChannel* chnl = nullptr;
  VapiStatus status = speech_checks(kName, uiConId, ucMediaHost, ucCoding, ucSourceType, &chnl);
  if (status != SUCCESS) return status;
  // No extra bytes are asked for, since recording writes to the caller's buffer directly. In
  // callback mode that buffer must stay valid until the completion, well after this call returns.
  return queue_speech(kName, chnl, uiConId, VCORE_StartRecording, 0, uiDuration, pstRequest,
                      &VcoreChannel::uiRecStarts, [&](VcoreSpeechBlock& b) {
    b.aucCoding[0] = ucMediaHost;
    // Recording goes from the connection to the host, so the connection's coder is put in
    // aucCoding[1] and the coder asked for in ucCoder. Playing sets the two the other way round.
    b.aucCoding[1] = connection_coder(chnl, ucSourceType);
    // The source type sits at index 3 here but at index 2 for playing; index 2 stays 0 from the
    // zeroed block.
    b.aucCoding[3] = ucSourceType;
    b.ucCoder = coder_of(chnl, ucCoding);
    b.pucBuffer = pucBuffer;
    b.uiBufferSize = uiBufferSize;
    b.pfnFrameHandler = pfnFrameHandler;
  });
}

VapiStatus VAPI_StopRecording(uint32_t uiConId) {
  // The stop counter is passed before the start counter. Both have the same type, so swapping them
  // would compile and turn the comparison round.
  return stop_speech("VAPI_StopRecording", uiConId, &VcoreChannel::uiRecStops, &VcoreChannel::uiRecStarts,
                     "VAPI_StopRecording: No start recording called w.r.t. to stop recording\r\n",
                     VAPI_ERR_NO_RECORDING);
}

VapiStatus VAPI_StartPlaying(uint32_t uiConId, uint8_t ucMediaHost, uint8_t ucCoding, uint8_t ucSourceType,
                             uint32_t uiDuration, const uint8_t* pucBuffer, uint32_t uiBufferSize,
                             SRequest* pstRequest) {
  static const char* const kName = "VAPI_StartPlaying";
  if (!vapi_initialised(kName)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_StartPlaying: Conn %u Coding %u\r\n", uiConId, ucCoding);
  // Unlike recording there is no frame handler to fall back on, so the buffer is required.
  if (pucBuffer == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_StartPlaying:Pointer to buffer is NULL\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VcoreOperation use;
  VcoreChannel* chnl = nullptr;
  VapiStatus status = speech_checks(kName, uiConId, ucMediaHost, ucCoding, ucSourceType, &chnl);
  if (status != SUCCESS) return status;
  // The extra bytes make room behind the block for the speech data: with a buffer of 160 bytes the
  // allocation is sizeof(VcoreSpeechBlock) + 160.
  return queue_speech(kName, chnl, uiConId, VCORE_StartPlaying, uiBufferSize, uiDuration, pstRequest,
                      &VcoreChannel::uiPlayStarts,
                      [&](VcoreSpeechBlock& b) {
                        b.aucCoding[0] = ucMediaHost;
                        // The data comes from the host, so aucCoding[1] is the coder of the
                        // caller's coding and ucCoder that of the connection, the reverse of
                        // recording.
                        b.aucCoding[1] = coder_of(chnl, ucCoding);
                        b.aucCoding[2] = ucSourceType;
                        b.ucCoder = connection_coder(chnl, ucSourceType);
                        b.pucBuffer = reinterpret_cast<uint8_t*>(&b + 1);  // the library's copy
                        // With its own copy the request does not need the caller's buffer after
                        // this call, even in callback mode. The copy lies inside the block and
                        // goes with it.
                        std::memcpy(b.pucBuffer, pucBuffer, uiBufferSize);
                        b.uiBufferSize = uiBufferSize;
                      });
}

VapiStatus VAPI_StopPlaying(uint32_t uiConId) {
  // Uses the playing counters only, so a stop here never uses up a recording on the same
  // connection.
  return stop_speech("VAPI_StopPlaying", uiConId, &VcoreChannel::uiPlayStops, &VcoreChannel::uiPlayStarts,
                     "VAPI_StopPlaying: No Start_Playing called w.r.t. to stop playing\r\n", VAPI_ERR_NO_PLAYING);
}

VapiStatus VAPI_ConvertHostSpeechData(uint32_t uiConId, const uint8_t* pucInput, uint32_t uiInputSize,
                                      uint8_t ucInCoding, uint8_t* pucOutput, uint32_t uiOutputSize,
                                      uint8_t ucOutCoding, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_ConvertHostSpeechData")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_ConvertHostSpeechData: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_ConvertHostSpeechData", uiConId, &status);
  if (chnl == nullptr) return status;
  // A null input is accepted when its size is 0; the conversion is then queued with no data.
  if (pucInput == nullptr && uiInputSize != 0) {
    UT_ErrorLog(kVapiModApi, "VAPI_ConvertHostSpeechData: Invalid input buffer\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // Block and input share one allocation, so freeing the block frees the input copy too.
  auto* block = static_cast<VcoreConvertBlock*>(vapi_block(sizeof(VcoreConvertBlock) + uiInputSize));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  block->aucCoding[0] = 1;
  // Both codings are passed on as given; they are not turned into coders through coder_of as in
  // recording and playing.
  block->aucCoding[1] = ucInCoding;
  block->ucOutCoding = ucOutCoding;
  block->pucInput = reinterpret_cast<uint8_t*>(block + 1);
  // Skipped for an empty input because memcpy may not be given a null pointer, even for 0 bytes.
  if (uiInputSize != 0) std::memcpy(block->pucInput, pucInput, uiInputSize);
  block->uiInputSize = uiInputSize;
  // Only the input is copied. The output goes to the caller's own buffer, which in callback mode
  // must stay valid until the completion.
  block->pucOutput = pucOutput;
  block->uiOutputSize = uiOutputSize;
  return vapi_exiting("VAPI_ConvertHostSpeechData",
                 vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_ConvertHostSpeechData, block, pstRequest));
}
