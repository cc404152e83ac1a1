// The operations that change a connection's settings: codec, packet interval, payload
// type, SSRC, IP/UDP header, echo canceller reset, NTE events and T.38.
#include <cstring>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// A block of `size` bytes queued with the handler on the connection's channel.
template <typename Block, typename Fill>
VapiStatus queue_block(const char* name, VcoreChannel* chnl, uint32_t id, VcoreReqHandler handler,
                       const SRequest* pstRequest, Fill fill) {
  // The lambdas passed in capture their caller's arguments by reference. That works because fill
  // runs here, before queue_block returns; from then on the block holds its own copies. Block and
  // handler are named separately at each call, so they have to be kept matched by hand.
  auto* block = static_cast<Block*>(vapi_block(sizeof(Block)));
  // Nothing has been queued at this point, so the status goes straight back without passing
  // through vapi_exiting.
  if (block == nullptr) return VAPI_ERR_NOMEM;
  fill(*block);
  return vapi_exiting(name, vapi_queue(chnl, id, kCmdLevelConn, handler, block, pstRequest));
}

// The model of the connection's device: the row of its voice defaults.
uint8_t model_of(const VcoreChannel* chnl) { return chnl->pstDev->ucModel; }

// The connection type is tested before the cast because the cache is read as VapiVoipParams only
// for a VoIP connection. The fallback 0 is also a usable table index, so a caller cannot tell "no
// codec known" from codec index 0.
uint8_t codec_of(const VcoreChannel* chnl) {
  if (chnl->usConnType != kConnTypeVoip || chnl->pvParamCache == nullptr) return 0;
  return static_cast<const VapiVoipParams*>(chnl->pvParamCache)->ucCodecIndex;
}

}  // namespace

// The checks go from general to specific: library state, connection, codec range, then support by
// the device's model. The first failure returns before a block is allocated, so a refused call
// leaves nothing queued.
VapiStatus VAPI_SetCodecType(uint32_t uiConId, uint8_t ucCodec, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetCodecType")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetCodecType: Conn %u Codec %u\r\n", uiConId, ucCodec);
  // Declared ahead of the lookup and living until the function returns, this object spans the use
  // of the channel as well as the queueing. Keep it above the first line that obtains chnl.
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SetCodecType", uiConId, &status);
  // A null channel means the helper has refused the call; status then holds the reason and is
  // passed on unchanged.
  if (chnl == nullptr) return status;
  // The range comes first, so the model's table is asked only about indexes below kVapiCodecs.
  if (ucCodec >= kVapiCodecs) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetCodecType: Invalid codec vlue\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  if (!DMGR_IsCodecSupported(model_of(chnl), ucCodec)) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetCodecType: Codec %u not supported on device %u of type %u\r\n", ucCodec,
                chnl->pstDev->uiDevId, model_of(chnl));
    return VAPI_ERR_INVALID_PARAM;
  }
  return queue_block<VcoreCodecBlock>("VAPI_SetCodecType", chnl, uiConId, VCORE_SetCodecType, pstRequest,
                                      [&](VcoreCodecBlock& b) { b.ucCodec = ucCodec; });
}

// An interval must pass two tests: a general one on its value, and one against the ranges of the
// connection's codec on this device model. The codec is the one cached when the call is made, or
// index 0 if codec_of finds none.
VapiStatus VAPI_SetPacketInterval(uint32_t uiConId, uint8_t ucInterval, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetPacketInterval")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetPacketInterval: Conn %u Interval %u\r\n", uiConId, ucInterval);
  VcoreOperation use;
  VcoreChannel* chnl = VCORE_FindConnection(uiConId);
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPacketInterval: Invalid connection id\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  // A missing device and one in any state but kDevUp give the same status. The log must allow for
  // the missing one and prints id 0 for it. After this test model_of may follow pstDev.
  if (chnl->pstDev == nullptr || chnl->pstDev->eState != kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPacketInterval: Device %u not up\r\n", chnl->pstDev ? chnl->pstDev->uiDevId : 0);
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  // The general rule admits 5 and multiples of 10: 20 passes since 20 % 10 is 0, while 15 leaves 5
  // and fails.
  bool valid = ucInterval == 5 || ucInterval % 10 == 0;
  const DmgrDeviceDefaults* defaults = DMGR_GetVoiceDefaults(model_of(chnl));
  // Missing defaults are reported only for an interval that passed the general rule. A bad
  // interval such as 15 falls through to the invalid-parameter branch below, whether or not the
  // model has defaults.
  if (valid && defaults == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPacketInterval:Device type for this conn. id is invalid \r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  // Only a codec with a list of ranges in its voice defaults bounds the interval.
  uint8_t codec = codec_of(chnl);
  // The order of the operands matters: with valid false the right side is not evaluated, so
  // defaults, which may then be null, is not dereferenced. When valid is true the test above has
  // already ruled out null.
  if (!valid || (defaults->astCodecs[codec].ucRanges != 0 &&
                 !DMGR_IsPacketIntervalValid(model_of(chnl), codec, ucInterval))) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\r\n", uiConId, ucInterval);
    return VAPI_ERR_INVALID_PARAM;
  }
  return queue_block<VcoreIntervalBlock>("VAPI_SetPacketInterval", chnl, uiConId, VCORE_SetPacketInterval, pstRequest,
                                         [&](VcoreIntervalBlock& b) { b.ucInterval = ucInterval; });
}

// This ties a payload type to a codec for one direction setting. The codec must be supported by
// the device's model, as in VAPI_SetCodecType, even if it is not the one the connection is using.
VapiStatus VAPI_SetPayloadType(uint32_t uiConId, uint8_t ucCodec, uint8_t ucPayloadType, uint8_t eDir,
                               SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetPayloadType")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetPayloadType: Conn %u Codec %u PT %u Dir %u\r\n", uiConId, ucCodec,
           ucPayloadType, eDir);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SetPayloadType", uiConId, &status);
  if (chnl == nullptr) return status;
  // ucCodec later indexes astCodecs directly, so this bound has to stay ahead of that access.
  if (ucCodec >= kVapiCodecs) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPayloadType: Invalid Codec type,Codec = %d\r\n", ucCodec);
    return VAPI_ERR_INVALID_PARAM;
  }
  // Direction values 0, 1 and 2 are accepted and handed on as they are.
  if (eDir >= 3) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPayloadType: Invalid Dir,eDir = %d\r\n", eDir);
    return VAPI_ERR_INVALID_PARAM;
  }
  if (!DMGR_IsCodecSupported(model_of(chnl), ucCodec)) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetPayloadType: Codec %u not supported on device %u of type %u\r\n", ucCodec,
                chnl->pstDev->uiDevId, model_of(chnl));
    return VAPI_ERR_INVALID_PARAM;
  }
  // The model's defaults translate the API's codec index into a coder id. It is looked up before
  // queueing, so the block carries both numbers and the lambda needs no table access.
  uint16_t coder = DMGR_GetVoiceDefaults(model_of(chnl))->astCodecs[ucCodec].usCoderId;
  return queue_block<VcorePayloadBlock>("VAPI_SetPayloadType", chnl, uiConId, VCORE_SetPayloadType, pstRequest,
                                        [&](VcorePayloadBlock& b) {
                                          b.ucCodec = ucCodec;
                                          b.usCoderId = coder;
                                          b.ucPayloadType = ucPayloadType;
                                          b.ucDir = eDir;
                                        });
}

// Any 32-bit value is taken, 0 included; the only checks are those on the library and the
// connection.
VapiStatus VAPI_SetRtpSsrcHeader(uint32_t uiConId, uint32_t uiSsrc, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetRtpSsrcHeader")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetRtpSsrcHeader: Conn %u SSRC 0x%x\r\n", uiConId, uiSsrc);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SetRtpSsrcHeader", uiConId, &status);
  if (chnl == nullptr) return status;
  return queue_block<VcoreSsrcBlock>("VAPI_SetRtpSsrcHeader", chnl, uiConId, VCORE_SetRtpSsrcHeader, pstRequest,
                                     [&](VcoreSsrcBlock& b) { b.uiSsrc = uiSsrc; });
}

// The request has no arguments, so it bypasses queue_block and queues a null block. It calls
// vapi_exiting itself to end the same way as the other operations.
VapiStatus VAPI_EchoCancellorReset(uint32_t uiConId, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_EchoCancellorReset")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_EchoCancellorReset: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_EchoCancellorReset", uiConId, &status);
  if (chnl == nullptr) return status;
  return vapi_exiting("VAPI_EchoCancellorReset",
                 vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_EchoCancellorReset, nullptr, pstRequest));
}

// The event and its four further values are forwarded without interpretation or range checks.
VapiStatus VAPI_SendNteEvent(uint32_t uiConId, uint32_t uiEvent, uint16_t usSecond, uint16_t usThird,
                             uint32_t uiFourth, uint16_t usFifth, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SendNteEvent")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SendNteEvent: Conn %u Event 0x%x\r\n", uiConId, uiEvent);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SendNteEvent", uiConId, &status);
  if (chnl == nullptr) return status;
  // The brace list fills the block by position, so its order must follow that of VcoreNteBlock's
  // members. Swapping usSecond and usThird, both 16 bits wide, would compile without complaint.
  return queue_block<VcoreNteBlock>("VAPI_SendNteEvent", chnl, uiConId, VCORE_SendNte, pstRequest,
                                    [&](VcoreNteBlock& b) { b = {uiEvent, usSecond, usThird, uiFourth, usFifth}; });
}

VapiStatus VAPI_SetConnIpParams(uint32_t uiConId, const VapiConnIpParams* pstIpParams, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetConnIpParams")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetConnIpParams: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SetConnIpParams", uiConId, &status);
  if (chnl == nullptr) return status;
  // The connection is checked first, so a call with both a bad id and a null pointer reports the
  // connection's error.
  if (pstIpParams == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetConnIpParams: Invalid IP params passed\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // The four values are copied one by one into a different type, during the call. The caller's
  // structure is therefore not needed by the queued block after the return.
  return queue_block<VapiIpUdpOverride>("VAPI_SetConnIpParams", chnl, uiConId, VCORE_SetConnIPParams, pstRequest,
                                        [&](VapiIpUdpOverride& b) {
                                          b.uiDestIpAddr = pstIpParams->uiDestIpAddr;
                                          b.usDestUdpPort = pstIpParams->usDestUdpPort;
                                          b.usSrcUdpPort = pstIpParams->usSrcUdpPort;
                                          b.uiSrcIpAddr = pstIpParams->uiSrcIpAddr;
                                        });
}

// This and VAPI_SetConnSrcUdp queue the same block type with the same handler; ucKind tells the
// two requests apart. The last argument to vapi_conn_op replaces the text for an invalid
// connection.
VapiStatus VAPI_SetConnDestIpUdp(uint32_t uiConId, uint32_t uiDestIpAddr, uint16_t usDestUdpPort,
                                 SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetConnDestIpUdp")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetConnDestIpUdp: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl =
      vapi_conn_op("VAPI_SetConnDestIpUdp", uiConId, &status, "VAPI_SetConnDestIpUdp:Invalid connection id:%d\r\n");
  if (chnl == nullptr) return status;
  return queue_block<VcoreIpUdpBlock>("VAPI_SetConnDestIpUdp", chnl, uiConId, VCORE_SetSrcDestConIpUdp, pstRequest,
                                      [&](VcoreIpUdpBlock& b) {
                                        b.uiDestIpAddr = uiDestIpAddr;
                                        b.usDestUdpPort = usDestUdpPort;
                                        // Kind 1 marks a block whose destination address and port
                                        // are filled in.
                                        b.ucKind = 1;
                                      });
}

// The unnamed 32-bit parameter is ignored: only the source port reaches the block, so callers
// cannot set a source address here. VAPI_SetConnIpParams carries one.
VapiStatus VAPI_SetConnSrcUdp(uint32_t uiConId, uint16_t usSrcUdpPort, uint32_t, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetSrcUdp")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetConnSrcUdp: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SetConnSrcUdp", uiConId, &status, "VAPI_SetConnSrcUdp:Invalid connection id\r\n",
                                    "VAPI_SetSrcUdp: Device not up\r\n");
  if (chnl == nullptr) return status;
  return queue_block<VcoreIpUdpBlock>("VAPI_SetConnSrcUdp", chnl, uiConId, VCORE_SetSrcDestConIpUdp, pstRequest,
                                      [&](VcoreIpUdpBlock& b) {
                                        b.usSrcUdpPort = usSrcUdpPort;
                                        // Kind 0 marks a block in which only the source port is
                                        // given.
                                        b.ucKind = 0;
                                      });
}

// Options are mandatory here, unlike in VAPI_SwitchToT38, and both functions hand them over in the
// same block type.
VapiStatus VAPI_ConfigureT38Options(uint32_t uiConId, const uint8_t* pucOptions, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_ConfigureT38Options")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_ConfigureT38Options: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VcoreChannel* chnl = VCORE_FindConnection(uiConId);
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_ConfigureT38Options: Invalid connection id\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  // This test sits between the connection and device checks, so null options on a device that is
  // down report the null pointer, not the device.
  if (pucOptions == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid parameter\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  if (!vapi_device_up(chnl, "VAPI_ConfigureT38Options: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  return queue_block<VcoreT38Block>("VAPI_ConfigureT38Options", chnl, uiConId, VCORE_SetT38Options, pstRequest,
                                    [&](VcoreT38Block& b) {
                                      // ucGiven marks the option bytes as supplied. The copy reads
                                      // exactly kVapiT38OptionLen bytes, so the caller's buffer
                                      // must be at least that long; it can be reused once the call
                                      // returns.
                                      b.ucGiven = 1;
                                      std::memcpy(b.aucOptions, pucOptions, kVapiT38OptionLen);
                                    });
}

// The options are optional: the switch is queued with the same handler either way, and the
// presence of a block shows whether the caller supplied any.
VapiStatus VAPI_SwitchToT38(uint32_t uiConId, const uint8_t* pucOptions, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SwitchToT38")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SwitchToT38: Conn %u\r\n", uiConId);
  VcoreOperation use;
  VapiStatus status;
  VcoreChannel* chnl = vapi_conn_op("VAPI_SwitchToT38", uiConId, &status, "Connection %u does not exist\r\n");
  if (chnl == nullptr) return status;
  // Null is a valid choice here, not an error. The handler then receives no block at all, rather
  // than one with ucGiven cleared.
  if (pucOptions == nullptr)
    return vapi_exiting("VAPI_SwitchToT38", vapi_queue(chnl, uiConId, kCmdLevelConn, VCORE_SwitchToT38, nullptr, pstRequest));
  return queue_block<VcoreT38Block>("VAPI_SwitchToT38", chnl, uiConId, VCORE_SwitchToT38, pstRequest,
                                    [&](VcoreT38Block& b) {
                                      b.ucGiven = 1;
                                      std::memcpy(b.aucOptions, pucOptions, kVapiT38OptionLen);
                                    });
}
