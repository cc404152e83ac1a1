// The last step every builder shares: send the command alone or append it.
#include "VAPI/common/vapi/mspcmds/msp_cmd_emit.h"

VapiStatus msp_emit(VcoreChannel* pstChnl, uint16_t usMspChnl, uint8_t ucCmdClass,
                    uint8_t ucCmdType, uint16_t usFcode, uint8_t* pucCmd, uint8_t ucCmdLen,
                    GtlMsg* pstMultiMsg) {
  GtlMsg own{};
  if (pstMultiMsg == nullptr) {
    own.pucPayload = pucCmd;
    VCORE_SetMspHeader(&own, usMspChnl, ucCmdClass, ucCmdType, usFcode, ucCmdLen);
    return VCORE_SendMspCmd(pstChnl, &own);
  }
  uint8_t* slot = VCORE_MultiCmdSlot(pstMultiMsg, ucCmdLen);
  if (slot == nullptr) return VAPI_ERR_NOMEM;
  std::memcpy(slot, pucCmd, msp_round4(ucCmdLen));  // padding words travel too
  own.pucPayload = slot;
  VCORE_SetMspHeader(&own, usMspChnl, ucCmdClass, ucCmdType, usFcode, ucCmdLen);
  return VCORE_AppendMspCmd(pstChnl, pstMultiMsg, &own);
}
