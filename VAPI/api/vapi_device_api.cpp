// The operations on a device: its TDM buses, Ethernet header (also a connection's),
// IP address, boot, boot MAC assignment and memory dump.
#include <cstring>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// Looks the id up in the device manager and writes the error trace itself, so a caller that gets
// null only has to return VAPI_ERR_INVALID_DEVID.
DmgrDevice* device_or_trace(uint32_t id) {
  DmgrDevice* dev = DMGR_GetDevice(id);
  if (dev == nullptr) UT_ErrorLog(kVapiModApi, "Invalid device id\r\n");
  return dev;
}

// The device's addresses may not switch between a single address and a list; every
// address the record names must be set (the first alone in mode 0).
VapiStatus check_ip_record(const DmgrDevice* dev, const VapiDeviceIpAddr* rec) {
  // The count is held to 10 in both modes, so a mode 0 record is refused for a count of 11
  // although only its first address is looked at. The bound also keeps the loop below to at most
  // ten entries.
  if (rec->ucMode > 1 || rec->ucNumOfSrcIpAddrs > 10) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetDeviceIPAddr: Invalid address count or mode\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // The device codes its mode differently from the record: 1 clashes with a record of mode 0 and 2
  // with a record of mode 1, so 1 stands for a list and 2 for a single address. Any other value
  // lets both kinds through. For example, a device at 2 refuses a record with ucMode 1 but accepts
  // a new single address.
  if ((rec->ucMode == 1 && dev->ucIpAddrMode == 2) || (rec->ucMode == 0 && dev->ucIpAddrMode == 1)) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetDeviceIPAddr:Invalid switching bw Single/Multiple mode\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // Mode 0 ignores the count and looks at index 0 alone; mode 1 with a count of 3 looks at indexes
  // 0 to 2. The first zero address ends the check, and its index goes into the trace.
  unsigned named = rec->ucMode == 0 ? 1 : rec->ucNumOfSrcIpAddrs;
  for (unsigned i = 0; i < named; ++i) {
    if (rec->auiIpAddrs[i] != 0) continue;
    UT_ErrorLog(kVapiModApi, "VAPI_SetDeviceIPAddr:Invalid SrcIpAddr at index %d\r\n", static_cast<int>(i));
    return VAPI_ERR_INVALID_PARAM;
  }
  return SUCCESS;
}

}  // namespace

// Checks the arguments and the device's state, then hands a private copy of the record to
// VCORE_SetTDMParams. The VcoreOperation is made before the device is looked up and lives until
// the return, so it spans every use of dev; keep that order when adding steps.
VapiStatus VAPI_SetTDMParams(uint32_t uiDevId, const VapiTdmParams* pstTdm, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetTDMParams")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetTDMParams: Dev %u\r\n", uiDevId);
  VcoreOperation use;
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  if (pstTdm == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid TDM Parameters \r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // The state is compared here rather than through vapi_device_up, and the status is
  // VAPI_ERR_DEVICE_NOT_UP_16, not the VAPI_ERR_DEVICE_NOT_UP that the MAC and IP address
  // operations return.
  if (dev->eState != kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetTDMParams: Device is not up.\r\n");
    return VAPI_ERR_DEVICE_NOT_UP_16;
  }
  // The block is full size and zeroed whatever the entry count, so entries that are not copied
  // read as zero in the handler.
  auto* copy = static_cast<VapiTdmParams*>(vapi_block(sizeof(VapiTdmParams)));
  if (copy == nullptr) return VAPI_ERR_NOMEM;
  // The header and the entries its entry count names; no more than the record holds.
  unsigned entries = pstTdm->ucEntryCount < kVapiTdmMaxBuses ? pstTdm->ucEntryCount : kVapiTdmMaxBuses;
  // Copies 4 header bytes and the counted entries only, so the caller's memory is not read past
  // them. With a count of 2 that is 4 bytes plus two entries; a count above kVapiTdmMaxBuses
  // copies kVapiTdmMaxBuses entries.
  std::memcpy(copy, pstTdm, 4 + sizeof(VapiTdmBusEntry) * entries);
  // From this call on the copy belongs to the request, also when the request cannot be made, so it
  // must not be freed here on any result.
  return vapi_exiting("VAPI_SetTDMParams",
                 vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_SetTDMParams, copy, pstRequest));
}

// One operation for two targets: ucLevel decides whether uiId is a device id or a connection id,
// and so which channel the request is queued on. Both cases then share the state check, the block
// and the handler.
VapiStatus VAPI_SetEthMac(uint32_t uiId, uint8_t ucLevel, const uint8_t* pucSrcMac, const uint8_t* pucDestMac,
                          SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetEthMac")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetEthMac: Id %u Level %u\r\n", uiId, ucLevel);
  if (pucSrcMac == nullptr || pucDestMac == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetEthMac: Invalid Src Mac Addr or Dest Mac Addr\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  VcoreOperation use;
  VcoreChannel* chnl = nullptr;
  if (ucLevel == kCmdLevelDevice) {
    DmgrDevice* dev = device_or_trace(uiId);
    if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
    // A device has no connection to address, so its request goes on the channel embedded in the
    // device record, as with the other device operations here.
    chnl = &dev->stSupvChnl;
  } else if (ucLevel == kCmdLevelConn) {
    chnl = VCORE_FindConnection(uiId);
    if (chnl == nullptr) {
      UT_ErrorLog(kVapiModApi, "SetEth Invalid Conn id %u\r\n", uiId);
      return VAPI_ERR_INVALID_CONNID;
    }
  } else {
    UT_ErrorLog(kVapiModApi, "VAPI_SetEthMac: Invalid Cmd Level %u\r\n", ucLevel);
    return VAPI_ERR_INVALID_PARAM;
  }
  // Works for both levels because the check goes from the channel to its device through pstDev.
  if (!vapi_device_up(chnl, "VAPI_SetEthMac: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  auto* block = static_cast<VcoreEthMacBlock*>(vapi_block(sizeof(VcoreEthMacBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  // The two addresses are copied, six bytes each, so the caller's arrays need not outlive the
  // call, even in callback mode where the request may still be waiting.
  std::memcpy(block->aucSrcMac, pucSrcMac, 6);
  std::memcpy(block->aucDestMac, pucDestMac, 6);
  return vapi_exiting("VAPI_SetEthMac", vapi_queue(chnl, uiId, ucLevel, VCORE_SetEthMac, block, pstRequest));
}

// The record is checked against the mode the device already has, so the device must be found and
// up before check_ip_record runs. The handler gets a copy of the whole record.
VapiStatus VAPI_SetDeviceIPAddr(uint32_t uiDevId, const VapiDeviceIpAddr* pstIpAddr, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_SetDeviceIPAddr")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetDeviceIPAddr: Dev %u\r\n", uiDevId);
  if (pstIpAddr == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_SetDeviceIPAddr: Invalid Pointer passed as Ip addr info\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  VcoreOperation use;
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  if (!vapi_device_up(&dev->stSupvChnl, "VAPI_SetDeviceIPAddr: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  VapiStatus status = check_ip_record(dev, pstIpAddr);
  if (status != SUCCESS) return status;
  // Allocated only after the last check, so no refusal above has a block to free.
  auto* copy = static_cast<VapiDeviceIpAddr*>(vapi_block(sizeof(VapiDeviceIpAddr)));
  if (copy == nullptr) return VAPI_ERR_NOMEM;
  *copy = *pstIpAddr;
  return vapi_exiting("VAPI_SetDeviceIPAddr",
                 vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_SetDeviceIPAddr, copy, pstRequest));
}

// Queues a boot with a private copy of the image. The device's state decides whether it is taken:
// the three checks run in a fixed order and the first that applies gives the status.
VapiStatus VAPI_BootDevice(uint32_t uiDevId, const uint8_t* pucImage, uint32_t uiImageSize, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_BootDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_BootDevice: Dev %u Size %u\r\n", uiDevId, uiImageSize);
  // An empty image is answered with the same status as a null pointer.
  if (pucImage == nullptr || uiImageSize == 0) {
    UT_ErrorLog(kVapiModApi, "MSP image buffer is NULL\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  VcoreOperation use;
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  if (dev->eState == kDevClosing) {
    UT_ErrorLog(kVapiModApi, "VAPI_BootDevice: Device is not up\r\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  // A CSME device must be in the state kDevBootMacAssigned, the one in which VAPI_AssignBootMAC
  // refuses to run again. This check comes before the one for a booted device, so a CSME device
  // that is already up gets VAPI_ERR_BOOT_MAC_ORDER.
  if (dev->ucItfType == kItfCsme && dev->eState != kDevBootMacAssigned) {
    UT_ErrorLog(kVapiModApi, "VAPI_BootDevice: MAAS assign not done\r\n");
    return VAPI_ERR_BOOT_MAC_ORDER;
  }
  if (dev->eState == kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_BootDevice: Device already booted\r\n");
    return VAPI_ERR_DEVICE_NOT_UP_16;
  }
  // Header and image share one allocation: for an image of 1000 bytes it is sizeof(VcoreBootBlock)
  // + 1000.
  auto* block = static_cast<VcoreBootBlock*>(vapi_block(sizeof(VcoreBootBlock) + uiImageSize));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  block->uiImageSize = uiImageSize;
  // block + 1 is the first byte behind the header. The pointer leads into the block itself, so the
  // image goes when the block is freed and must never be freed on its own.
  block->pucImage = reinterpret_cast<uint8_t*>(block + 1);
  std::memcpy(block->pucImage, pucImage, uiImageSize);
  return vapi_exiting("VAPI_BootDevice",
                 vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_BootDevice, block, pstRequest));
}

VapiStatus VAPI_AssignBootMAC(uint32_t uiDevId, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_AssignBootMAC")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_AssignBootMAC: Dev %u\r\n", uiDevId);
  VcoreOperation use;
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  // Each condition is evaluated when the table is built, but the loop returns at the first true
  // one, so the row order sets the priority. A device that is up and not CSME gets
  // VAPI_ERR_NOT_CSME, not the status for a booted device.
  const struct {
    bool refused;
    const char* text;
    VapiStatus status;
  } checks[] = {
      {dev->ucItfType != kItfCsme, "VAPI_AssignMAC: Interface in not CSME\r\n", VAPI_ERR_NOT_CSME},
      {dev->eState == kDevClosing, "VAPI_AssignMAC: Device is not up\r\n", VAPI_ERR_DEVICE_NOT_UP},
      {dev->eState == kDevBootMacAssigned, "VAPI_AssignMAC: MAAS already done \r\n", VAPI_ERR_BOOT_MAC_ORDER},
      {dev->eState == kDevUp, "VAPI_AssignMAC: Device already booted\r\n", VAPI_ERR_DEVICE_NOT_UP_16},
  };
  for (const auto& c : checks) {
    if (!c.refused) continue;
    UT_ErrorLog(kVapiModApi, "%s", c.text);
    return c.status;
  }
  // The operation has no parameters beyond the device, hence the null parameter block.
  return vapi_exiting("VAPI_AssignBootMAC",
                 vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_AssignBootMAC, nullptr, pstRequest));
}

namespace {

// The checks of a memory dump and the device's state after them; 0 when it may go on.
VapiStatus dump_checks(uint32_t uiDevId, uint8_t ucMemIndex, uint32_t uiOffset, uint8_t* pucState) {
  // The caller must hold a VcoreOperation. The device pointer is not handed out, only its state,
  // because the caller lets go of the operation before it acts on that state.
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  if (dev->eState == kDevClosing || dev->eState == kDevBooting) {
    UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Invalid device state\r\n");
    return VAPI_ERR_DUMP_STATE;
  }
  // The index is tested against the device's own count and against 4, so a larger count still
  // cannot lead past the fourth area.
  if (ucMemIndex >= dev->stMemAreas.ucCount || ucMemIndex >= 4) {
    UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Memory index(%d) out of range(0-%d)\r\n", ucMemIndex,
                dev->stMemAreas.ucCount);
    return VAPI_ERR_DUMP_INDEX;
  }
  // The offset must lie inside the area: with a size of 0x1000, 0xFFF passes and 0x1000 is
  // refused. An area of size 0 refuses every offset.
  if (uiOffset >= dev->stMemAreas.auiSize[ucMemIndex]) {
    UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Invalid offset in memory\r\noffset = 0x%x, memory indx = %d\r\n",
                uiOffset, ucMemIndex);
    return VAPI_ERR_DUMP_OFFSET;
  }
  // The board's own DSP runs its firmware from power-up: closing it for a dump would end
  // every connection, and the dump would then read nothing.
  if (dev->eState == kDevUp && dev->ucDevType == 0) {
    UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Invalid device state\r\n");
    return VAPI_ERR_DUMP_STATE;
  }
  *pucState = dev->eState;
  return SUCCESS;
}

}  // namespace

// A booted device is closed, opened and reset first; one not booted is prepared for
// the dump; then a chunk of the memory area is read.
VapiStatus VAPI_GetCoreDump(uint32_t uiDevId, uint8_t ucMemIndex, uint8_t* pucBuffer, uint32_t uiBufferSize,
                            uint32_t* puiBytesRead, uint32_t uiOffset, uint8_t* pucLastChunk) {
  if (!vapi_initialised("VAPI_GetCoreDump")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_GetCoreDump: Dev %u Index %u Offset 0x%x\r\n", uiDevId, ucMemIndex, uiOffset);
  // There is no request argument, so the dump always runs in blocking mode and its results come
  // back through these pointers. That is why all three are required.
  if (pucBuffer == nullptr || puiBytesRead == nullptr || pucLastChunk == nullptr) {
    UT_ErrorLog(kVapiModApi, "NULL pointer passed\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  uint8_t state = 0;
  {
    // This operation ends with the inner scope, so it is not held across VAPI_CloseDevice and
    // VAPI_OpenDevice below. Only the copied state leaves the scope.
    VcoreOperation use;
    VapiStatus status = dump_checks(uiDevId, ucMemIndex, uiOffset, &state);
    if (status != SUCCESS) return status;
  }
  if (state == kDevUp) {
    // The result of the close is not looked at; the open and the reset decide. The reset is tried
    // only after a successful open.
    VAPI_CloseDevice(uiDevId, 0);
    VapiStatus rc = VAPI_OpenDevice(uiDevId, nullptr);
    if (rc == SUCCESS) rc = GTL_Reset(uiDevId);
    if (rc != SUCCESS) {
      UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Unable to reset device\r\n");
      return VAPI_ERR_LIB_INITIALIZED;
    }
  }
  VcoreOperation use;
  // Looked up afresh, since the device may have been closed and opened since dump_checks saw it.
  DmgrDevice* dev = device_or_trace(uiDevId);
  if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
  // Run in blocking mode, so the state tested next is the one the preparation left. A device
  // already at kDevDumpReady, such as on a later chunk, skips this step.
  if (dev->eState == kDevNotBooted) {
    VapiStatus status =
        vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_SetDeviceForDump, nullptr, nullptr);
    if (status != SUCCESS) return vapi_exiting("VAPI_GetCoreDump", status);
  }
  if (dev->eState != kDevDumpReady) {
    UT_ErrorLog(kVapiModApi, "VAPI_GetCoreDump: Invalid device state\r\n");
    return vapi_exiting("VAPI_GetCoreDump", VAPI_ERR_DUMP_STATE);
  }
  // The block carries the caller's own pointers rather than copies; this holds because the
  // blocking request is over before the call returns. The values are listed in the member order of
  // VcoreDumpBlock, so a change to that struct must be matched here.
  auto* block = static_cast<VcoreDumpBlock*>(vapi_block(sizeof(VcoreDumpBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  *block = {pucBuffer, uiBufferSize, puiBytesRead, dev->stMemAreas.auiStart[ucMemIndex],
            dev->stMemAreas.auiSize[ucMemIndex], uiOffset, pucLastChunk};
  return vapi_exiting("VAPI_GetCoreDump",
                 vapi_queue(&dev->stSupvChnl, uiDevId, kCmdLevelDevice, VCORE_ReadDeviceMemory, block, nullptr));
}
