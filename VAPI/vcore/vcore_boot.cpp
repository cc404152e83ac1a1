// The request state handlers that bring a DSP up from its boot loader, assign its boot
// MAC, prepare it for a memory dump and read its memory out. They run on the device's
// supervisor channel; the boot loader answers on MSP channel 0 (class 4, type 0x14 on
// CSME; class 0x14, type 4 otherwise, in the DSP's byte order).
//
// A state that has nothing to do on the device's interface goes on at once to the
// next one in the same call, without checking the same message again.
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_boot_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// The four text tables differ only in the handler's name. Each is passed to the vcore_frame_ calls
// of its own handler, so a new handler here needs a table of its own.
const VcoreHandlerTexts kBootTexts = {
    "Entered VCORE_BootDevice\r\n",
    "Invalid ChnlId Passed to VCORE_BootDevice\r\n",
    "VCORE_BootDevice: Request list empty\r\n",
    "VCORE_BootDevice: Conn %u Req state = %d\r\n",
    false,
    "VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};
const VcoreHandlerTexts kMacTexts = {
    "Entered VCORE_AssignBootMAC\r\n",
    "Invalid ChnlId Passed to VCORE_AssignBootMAC\r\n",
    "VCORE_AssignBootMAC: Request list empty\r\n",
    "VCORE_AssignBootMAC: Conn %u Req state = %d\r\n",
    false,
    "VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};
const VcoreHandlerTexts kDumpTexts = {
    "Entered VCORE_SetDeviceForDump\r\n",
    "Invalid ChnlId Passed to VCORE_SetDeviceForDump\r\n",
    "VCORE_SetDeviceForDump: Request list empty\r\n",
    "VCORE_SetDeviceForDump: Conn %u Req state = %d\r\n",
    false,
    "VCORE_SetDeviceForDump Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};
const VcoreHandlerTexts kReadTexts = {
    "Entered VCORE_ReadDeviceMemory\r\n",
    "Invalid ChnlId Passed to VCORE_ReadDeviceMemory\r\n",
    "VCORE_ReadDeviceMemory: Request list empty\r\n",
    "VCORE_ReadDeviceMemory: Conn %u Req state = %d\r\n",
    false,
    "VCORE_ReadDeviceMemory Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};

constexpr uint32_t kBootMacAddr = 0x100DE344;
constexpr uint16_t kBootMacValue = 16;
constexpr uint16_t kReadyWord = 0xFFFF;
// Upper limits in bytes for one memory read command. Both are even, so the rounding to an even
// chunk in VCORE_ReadDeviceMemory touches only what is cut short by the area's end or the
// buffer's.
constexpr uint32_t kReadChunkCsme = 1400;
constexpr uint32_t kReadChunkOther = 256;
constexpr char kChecksumName[] = "CHECKSUM";

uint8_t itf_of(const VcoreChannel* chnl) { return chnl->pstDev->ucItfType; }

// A release store: a thread that loads the state with acquire also sees what this thread wrote
// before it.
void set_device_state(VcoreChannel* chnl, uint8_t state) {
  __atomic_store_n(&chnl->pstDev->eState, state, __ATOMIC_RELEASE);
}

// The boot loader's reply to the command last sent.
int32_t check_boot(VcoreChannel* chnl, GtlMsg* msg) {
  if (itf_of(chnl) == kItfCsme) return VCORE_CheckResponse(msg, 0, kMspClassBoot, 0x14, 0);
  return VCORE_CheckResponse(msg, 0, 0x14, kMspClassBoot, 0);
}

// Word n of a reply (the u16 at byte n, as the transport laid it down), 0 when the
// reply does not hold it.
uint16_t reply_word(const GtlMsg* msg, uint32_t n) {
  // The length test covers both bytes of the word, so word 6 needs a reply of at least 8 bytes.
  // The callers treat 0 as a failed checksum or as a wrong ready word, so a reply that is too
  // short fails there too.
  if (msg == nullptr || msg->pucPayload == nullptr || msg->uiByteLen < n + 2) return 0;
  return get_le16(msg->pucPayload + n);
}

// A work record kept in the request's message field, freed with the request.
template <typename T>
T* work(VcoreRequest* req) {
  // The first call of a request allocates the record and later calls, one for each reply, find it
  // again. The payload pointer is cast without a check, so a request must use the same T
  // throughout its life.
  if (req->pstMsg != nullptr) return reinterpret_cast<T*>(req->pstMsg->pucPayload);
  auto* msg = static_cast<GtlMsg*>(UT_Calloc(1, sizeof(GtlMsg)));
  auto* w = static_cast<T*>(UT_Calloc(1, sizeof(T)));
  if (msg == nullptr || w == nullptr) {
    UT_Free(msg);
    UT_Free(w);
    return nullptr;
  }
  // The record hangs on the request only once both allocations have succeeded; a request never
  // carries a message without its record.
  msg->pucPayload = reinterpret_cast<uint8_t*>(w);
  req->pstMsg = msg;
  return w;
}

// ---- The boot ----

struct Area {
  uint32_t uiLeft;   // bytes still to download
  uint32_t uiLoad;   // where they go in the DSP
  uint32_t uiPos;    // where they are in the image
};
// What the boot must remember between replies. read_image fills it in state 1, send_chunk moves
// the areas forward, and next_entry reloads the fat area for each further entry.
struct BootProgress {
  Area code, data, fat;
  uint32_t uiImageEnd;
  uint32_t uiFatEntry;   // offset of the current FAT entry
  uint32_t uiChecksum;
  VcoreImageHeader hdr;
};

// True when `len` bytes from `at` lie within the image (sums without overflow).
bool within(uint32_t at, uint64_t len, uint32_t end) { return static_cast<uint64_t>(at) + len <= end; }

// Takes the FAT entry at `at`: false when it runs past the image.
bool take_entry(BootProgress* p, const uint8_t* image, uint32_t at) {
  // An entry starts with the offset of its successor, then the load address at byte 4, the byte
  // count at 8 and a name of 32 bytes at 12; its data follows at kFatEntryLen. Both range checks
  // come before the first write to the record, so a refused entry leaves the current one in place.
  if (!within(at, kFatEntryLen, p->uiImageEnd)) return false;
  const uint8_t* e = image + at;
  uint32_t count = get_le32(e + 8);
  if (!within(at + kFatEntryLen, count, p->uiImageEnd)) return false;
  p->uiFatEntry = at;
  // A checksum entry becomes a download area like the others; its first word is only read in
  // addition.
  p->fat = {count, get_le32(e + 4), at + kFatEntryLen};
  // One byte more than the field, because a name may fill all 32 bytes and leave no terminator for
  // strcmp.
  char name[33];
  std::memcpy(name, e + 12, 32);
  name[32] = '\0';
  // A checksum entry holds the checksum as its first word; one shorter gives none.
  if (std::strcmp(name, kChecksumName) == 0 && count >= 4) {
    p->uiChecksum = get_le32(e + kFatEntryLen);
    UT_TRACE(kVapiModVcore, 2, "Check Sum Address = %X , Actual = %X size = %d\r\n", p->fat.uiLoad, p->uiChecksum,
             static_cast<int>(count));
  }
  return true;
}

// The progress record of the image, or -68010 when an area runs past its end.
VapiStatus read_image(BootProgress* p, const uint8_t* image, uint32_t size) {
  p->uiImageEnd = size;
  // The header may be decoded only after this test, which keeps its bytes inside the image.
  if (size < kImageHeaderLen) return VAPI_ERR_INVALID_IMAGE;
  p->hdr = VCORE_SwapAxfHeader(image);
  const VcoreImageHeader& h = p->hdr;
  // The order matters: once the code area is known to fit, the sum that gives the start of the
  // data cannot wrap.
  if (!within(kImageCodeAt, h.uiCodeSize, size) || !within(kImageCodeAt + h.uiCodeSize, h.uiDataSize, size))
    return VAPI_ERR_INVALID_IMAGE;
  p->code = {h.uiCodeSize, h.uiLoadAddr, kImageCodeAt};
  // Data follows code directly, both in the image and in the DSP. With a load address of 0x1000
  // and 0x100 bytes of code, the data goes to 0x1100 and is read 0x100 bytes behind kImageCodeAt.
  p->data = {h.uiDataSize, h.uiLoadAddr + h.uiCodeSize, kImageCodeAt + h.uiCodeSize};
  // The first entry has to fit or the image is refused. A later entry that does not fit merely
  // ends the walk in next_entry.
  if (!take_entry(p, image, h.uiFatOffset)) return VAPI_ERR_INVALID_IMAGE;
  return SUCCESS;
}

// Sends the next chunk of the area; true when more than this chunk was left (the state
// is then set back so that the next reply comes to the same state).
VapiStatus send_chunk(VcoreChannel* chnl, Area* a, const uint8_t* image, bool* more) {
  uint32_t max = chnl->pstDev->uiDownloadChunk;
  // With 3000 bytes left and a limit of 1400 the calls send 1400, 1400 and 200 bytes, and only the
  // first two report more.
  uint32_t chunk = a->uiLeft < max ? a->uiLeft : max;
  *more = a->uiLeft > chunk;
  VapiStatus rc = itf_of(chnl) == kItfPos
                      ? VCORE_POSDownload(chnl, image + a->uiPos, static_cast<uint16_t>(chunk), a->uiLoad)
                      : VCORE_BRMDownload(chnl, image + a->uiPos, static_cast<uint16_t>(chunk), a->uiLoad);
  // The area moves on only when the command was accepted. Address, position and remainder change
  // together, so they keep describing the same unsent bytes.
  if (rc == SUCCESS) {
    a->uiLoad += chunk;
    a->uiPos += chunk;
    a->uiLeft -= chunk;
  }
  return rc;
}

// Every end of the boot that completes the request passes here. The device state is set before the
// request is finished, so whoever learns of the completion finds the new state; any failure, even
// a refused image, leaves the device as not booted.
VapiStatus boot_finish(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  set_device_state(chnl, status == SUCCESS ? kDevUp : kDevNotBooted);
  return vcore_frame_finish(chnl, req, status, kBootTexts);
}

// The FAT step: the next entry when the current one is done; false when none is left.
bool next_entry(BootProgress* p, const uint8_t* image) {
  // A loop and not a single step, because entries without data are passed over. Each accepted
  // successor lies further on in the image, so the walk must end.
  while (p->fat.uiLeft == 0) {
    uint32_t next = get_le32(image + p->uiFatEntry);
    // The walk ends at the last entry, and at a successor not beyond its entry (a loop
    // would download for ever).
    if (next == 0 || next <= p->uiFatEntry || !take_entry(p, image, next)) return false;
  }
  return true;
}

}  // namespace

// Runs once to start and once for each message after that. The stored state names the step whose
// command went out, and the next message arrives with it one higher; storing one less therefore
// repeats a step. A step that sends returns through sent, and one with nothing to send breaks into
// the next.
VapiStatus VCORE_BootDevice(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kBootTexts, &status);
  if (req == nullptr) return status;
  uint16_t state = req->usState;
  // Past the first state a call without a message changes nothing: the request stays queued in its
  // present state.
  if (state != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  auto* block = static_cast<VcoreBootBlock*>(req->pvParams);
  if (block == nullptr) return boot_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  const uint8_t itf = itf_of(pstChnl);
  const uint8_t* image = block->pucImage;
  BootProgress* p = work<BootProgress>(req);
  if (p == nullptr) return boot_finish(pstChnl, req, VAPI_ERR_NOMEM);
  GtlMsg* msg = pstMsg;  // the reply this call checks; none once it went on
  // With no message the step was reached from the one before, which has already checked the reply,
  // so this counts as success. A nonzero argument replaces whatever error the check found.
  auto checked = [&](VapiStatus failure = 0) -> VapiStatus {
    if (msg == nullptr) return SUCCESS;
    int32_t rc = check_boot(pstChnl, msg);
    return rc == SUCCESS || failure == 0 ? rc : failure;
  };
  // The command has already been issued when this runs, as its status is an argument. A refused
  // command ends the boot; otherwise the given step is stored and the handler waits.
  auto sent = [&](uint16_t at, VapiStatus rc) -> VapiStatus {
    if (rc != SUCCESS) return boot_finish(pstChnl, req, rc);
    vcore_set_state(pstChnl, req, at);
    return vcore_frame_exit(kBootTexts, SUCCESS);
  };
  // Moving on clears the message, which keeps a later step from taking a reply already used as the
  // answer to its own command.
  for (;; ++state, msg = nullptr) {
    VapiStatus rc = SUCCESS;
    bool more = false;
    switch (state) {
      case 1:
        // The image is examined before the device is touched, so a bad one is refused without a
        // reset.
        if ((rc = read_image(p, image, block->uiImageSize)) != SUCCESS) return boot_finish(pstChnl, req, rc);
        set_device_state(pstChnl, kDevBooting);
        // CSME is left out here; for it VCORE_AssignBootMAC does the reset, before it assigns the
        // MAC.
        if (itf != kItfCsme) GTL_Reset(pstChnl->pstDev->uiDevId);
        if (itf == kItfPos) {
          UT_TRACE(kVapiModVcore, 2, "VCORE_Boot: Sending PHYID assign\r\n");
          return sent(1, VCORE_POSPhyIdAssign(pstChnl));
        }
        break;
      // Only POS has sent a command by now. The others arrive directly from state 1 and have no
      // reply to check.
      case 2:
        if (itf == kItfPos) {
          if ((rc = checked(VAPI_ERR_PHY_ID)) != SUCCESS) return boot_finish(pstChnl, req, rc);
          return sent(2, VCORE_POSSetPLL(pstChnl));
        }
        return sent(2, VCORE_BRMSetClock(pstChnl));
      case 3:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        if (itf != kItfPos) return sent(3, VCORE_BRMCmd0415(pstChnl));
        break;
      case 4:
        // POS comes from state 3 in the same call, where its reply was checked. The others come
        // with the reply to the command sent there.
        if (itf != kItfPos && (rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        return sent(4, itf == kItfPos ? VCORE_POSSetSDRAM(pstChnl) : VCORE_BRMSetSDRAM(pstChnl));
      case 5:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        if (itf == kItfPci) return sent(5, VCORE_BRMCmd040E(pstChnl));
        break;
      case 6:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        if (itf != kItfPos) return sent(6, VCORE_BRMCmd040F(pstChnl));
        break;
      case 7:
        if (itf != kItfPos && (rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        if (itf == kItfPci)
          return sent(7, VCORE_BRMMemFill(pstChnl, static_cast<uint16_t>((p->hdr.uiCodeSize + 1) / 2),
                                          p->hdr.uiLoadAddr));
        break;
      case 8:
      // Code is state 8 and data state 10. While chunks remain, state 8 stores 7 and the next
      // reply returns to 8; the last chunk stores 8, so its reply is checked in 9. An empty area
      // sends nothing and goes straight on.
      case 10: {
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        Area* a = state == 8 ? &p->code : &p->data;
        if (a->uiLeft != 0) {
          rc = send_chunk(pstChnl, a, image, &more);
          return sent(more ? state - 1 : state, rc);
        }
        break;
      }
      case 9:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        if (itf == kItfPci)
          return sent(9, VCORE_BRMMemFill(pstChnl, static_cast<uint16_t>((p->hdr.uiDataSize + 1) / 2), p->data.uiLoad));
        break;
      case 11:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        // The reply to the previous chunk is checked before the next one is taken, so at most one
        // chunk is unanswered.
        if (next_entry(p, image)) {
          rc = send_chunk(pstChnl, &p->fat, image, &more);
          uint32_t successor = get_le32(image + p->uiFatEntry);
          // The state must be chosen before the reply comes. A successor keeps the walk in this
          // state even if it later proves not to fit the image; next_entry then returns false and
          // the same call goes on to state 12.
          bool stay = more || (successor != 0 && successor > p->uiFatEntry);
          return sent(stay ? 10 : 11, rc);
        }
        break;
      case 12:
        if ((rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        // The fill starts right behind the data: load address 0x1000, 0x100 bytes of code and 0x40
        // of data give 0x1140. The other interfaces send nothing here.
        if (itf == kItfPos) {
          const VcoreImageHeader& h = p->hdr;
          return sent(12, VCORE_POSMemFill(pstChnl, h.uiLoadAddr + h.uiCodeSize + h.uiDataSize, h.uiZeroSize, 0));
        }
        break;
      case 13:
        if (itf == kItfPos && (rc = checked()) != SUCCESS) return boot_finish(pstChnl, req, rc);
        // On CSME the checksum is optional. Without it state 14 is entered with no message and
        // goes directly to the program start.
        if (itf != kItfCsme || pstChnl->pstDev->ucChecksumVerify == 1)
          return sent(13, itf == kItfPos ? VCORE_POSChksum(pstChnl, p->uiChecksum)
                                         : VCORE_BRMChksum(pstChnl, p->uiChecksum));
        break;
      case 14:
        if (itf != kItfCsme) {
          rc = checked();
          // PCI reports the result in the word at byte 6, where 0 means a mismatch, even if the
          // reply itself was accepted. CSME has its result word at byte 8.
          if (rc == SUCCESS && itf == kItfPci && reply_word(msg, 6) == 0) rc = VAPI_ERR_CHECKSUM;
          if (rc != SUCCESS) return boot_finish(pstChnl, req, VAPI_ERR_CHECKSUM);
        } else if (pstChnl->pstDev->ucChecksumVerify == 1 && msg != nullptr) {
          rc = checked();
          if (rc != SUCCESS || reply_word(msg, 8) == 0) {
            UT_ErrorLog(kVapiModVcore, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\r\n", static_cast<int>(rc));
            return boot_finish(pstChnl, req, VAPI_ERR_CHECKSUM);
          }
        }
        // On PCI the next message is taken as the ready indication.
        return sent(itf == kItfPci ? 15 : 14, itf == kItfPos ? VCORE_POSProgStart(pstChnl, &p->hdr)
                                                             : VCORE_BRMProgStart(pstChnl, &p->hdr));
      // Reached on CSME and POS only, with the answer to the program start. No command goes out in
      // this step, so the wait for the ready indication gets a response timer here, and the next
      // message lands in the default state.
      case 15:
        if (checked() != SUCCESS) return boot_finish(pstChnl, req, VAPI_ERR_PROG_START);
        vcore_start_response_timer(pstChnl);
        vcore_set_state(pstChnl, req, 15);
        return vcore_frame_exit(kBootTexts, SUCCESS);
      // The ready indication comes from the supervisor channel and not from the boot loader, hence
      // the direct check instead of checked. It needs both the expected message and 0xFFFF at byte
      // 8.
      default: {
        int32_t ready = VCORE_CheckResponse(msg, kMspSupervisorChannel, 3, 0xD4, 0);
        uint16_t word = reply_word(msg, 8);
        if (ready == SUCCESS && word != kReadyWord) {
          UT_ErrorLog(kVapiModVcore, "Supervisor Ready returned an error %d\r\n", word);
          ready = -1;
        }
        return boot_finish(pstChnl, req, ready == SUCCESS ? SUCCESS : VAPI_ERR_NOT_READY);
      }
    }
  }
}

// Three commands in a fixed order, each sent only after the reply to the one before was accepted.
// The handler stores no state itself and relies on the advance between a command and its reply.
VapiStatus VCORE_AssignBootMAC(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kMacTexts, &status);
  if (req == nullptr) return status;
  auto finish = [&](VapiStatus rc) {
    set_device_state(pstChnl, rc == SUCCESS ? kDevBootMacAssigned : kDevNotBooted);
    return vcore_frame_finish(pstChnl, req, rc, kMacTexts);
  };
  auto sent = [&](VapiStatus rc) { return rc != SUCCESS ? finish(rc) : vcore_frame_exit(kMacTexts, SUCCESS); };
  switch (req->usState) {
    case 1:
      GTL_Reset(pstChnl->pstDev->uiDevId);
      UT_TRACE(kVapiModVcore, 2, "VCORE_Boot: Sending MASS assign\r\n");
      return sent(VCORE_MassAssign(pstChnl));
    case 2:
      // A refusal of either of the first two commands is reported as VAPI_ERR_BOOT_MAC_FAILED,
      // while the check of the last reply passes its own status on.
      if (check_boot(pstChnl, pstMsg) != SUCCESS) return finish(VAPI_ERR_BOOT_MAC_FAILED);
      return sent(VCORE_BRMCmd040B(pstChnl, kBootMacAddr, kBootMacValue));
    case 3:
      if (check_boot(pstChnl, pstMsg) != SUCCESS) return finish(VAPI_ERR_BOOT_MAC_FAILED);
      return sent(VCORE_BRMCmd040A(pstChnl, kBootMacAddr));
    default:
      return finish(check_boot(pstChnl, pstMsg));
  }
}

// Takes the device through the same clock and SDRAM steps as the boot, but without a reset and
// without downloading anything, and leaves it in kDevDumpReady. States are stored and advanced as
// in VCORE_BootDevice.
VapiStatus VCORE_SetDeviceForDump(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kDumpTexts, &status);
  if (req == nullptr) return status;
  const uint8_t itf = itf_of(pstChnl);
  // Kept in a local because finish traces it after the request has been completed, when the
  // request must no longer be read.
  uint16_t state = req->usState;
  GtlMsg* msg = pstMsg;
  auto finish = [&](VapiStatus rc) {
    set_device_state(pstChnl, rc == SUCCESS ? kDevDumpReady : kDevNotBooted);
    vcore_frame_complete(pstChnl, req, rc, kDumpTexts);
    UT_TRACE(kVapiModVcore, 3, "\r\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\r\n", static_cast<int>(rc),
             state);
    return rc;
  };
  auto sent = [&](uint16_t at, VapiStatus rc) -> VapiStatus {
    if (rc != SUCCESS) return finish(rc);
    vcore_set_state(pstChnl, req, at);
    UT_TRACE(kVapiModVcore, 3, "\r\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\r\n", 0, at);
    return SUCCESS;
  };
  auto checked = [&]() -> int32_t { return msg == nullptr ? SUCCESS : check_boot(pstChnl, msg); };
  for (;; ++state, msg = nullptr) {
    int32_t rc;
    switch (state) {
      case 1:
        if (itf == kItfCsme) {
          UT_TRACE(kVapiModVcore, 2, "VCORE_SetDeviceForDump: Sending MASS assign\r\n");
          return sent(1, VCORE_MassAssign(pstChnl));
        }
        if (itf == kItfPos) {
          UT_TRACE(kVapiModVcore, 2, "VCORE_SetDeviceForDump: Sending PHYID assign\r\n");
          return sent(1, VCORE_POSPhyIdAssign(pstChnl));
        }
        // PCI has nothing to assign and goes on to set the clock in the same call.
        break;
      case 2:
        if ((rc = checked()) != SUCCESS) return finish(rc);
        return sent(2, itf == kItfPos ? VCORE_POSSetPLL(pstChnl) : VCORE_BRMSetClock(pstChnl));
      case 3:
        if ((rc = checked()) != SUCCESS) return finish(rc);
        if (itf != kItfPos) return sent(3, VCORE_BRMCmd0415(pstChnl));
        break;
      case 4:
        if ((rc = checked()) != SUCCESS) return finish(rc);
        return sent(4, itf == kItfPos ? VCORE_POSSetSDRAM(pstChnl) : VCORE_BRMSetSDRAM(pstChnl));
      case 5:
        if ((rc = checked()) != SUCCESS) return finish(rc);
        if (itf == kItfPci) return sent(5, VCORE_BRMCmd040E(pstChnl));
        break;
      case 6:
        if ((rc = checked()) != SUCCESS) return finish(rc);
        if (itf != kItfPos) return sent(6, VCORE_BRMCmd040F(pstChnl));
        break;
      // POS gets here from state 5 in one call, its last reply already checked, and so finishes
      // with success. PCI and CSME come with the reply to the command of state 6.
      default:
        return finish(checked());
    }
  }
}

// Fills the caller's buffer with chunks from the area, one command at a time, starting at the
// block's offset. State 1 only asks; every later call stores a reply and then either asks again or
// finishes, so the exact state number does not matter.
VapiStatus VCORE_ReadDeviceMemory(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kReadTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreDumpBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kReadTexts);
  const uint8_t itf = itf_of(pstChnl);
  const uint32_t largest = itf == kItfCsme ? kReadChunkCsme : kReadChunkOther;
  auto* asked = work<uint32_t>(req);  // the chunk last asked for
  if (asked == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_NOMEM, kReadTexts);
  if (req->usState == 1) {
    *b->puiBytesRead = 0;
    *b->pucLastChunk = 0;
  } else {
    int32_t rc = check_boot(pstChnl, pstMsg);
    if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kReadTexts);
    // A reply shorter than what was asked fails; nothing is copied past it or the buffer.
    uint32_t chunk = *asked;
    // The data starts at byte 6 of the reply. The length is tested against 6 first, since the
    // subtraction after it is unsigned and would wrap for a shorter reply.
    if (pstMsg->uiByteLen < 6 || pstMsg->uiByteLen - 6 < chunk || b->uiBufferSize - *b->puiBytesRead < chunk)
      return vcore_frame_finish(pstChnl, req, VAPI_ERR_UNEXPECTED_MSP_RESPONSE, kReadTexts);
    uint8_t* to = b->pucBuffer + *b->puiBytesRead;
    std::memcpy(to, pstMsg->pucPayload + 6, chunk);
    // CSME delivers the bytes of each 16-bit word exchanged: 01 02 03 becomes 02 01 03, the odd
    // last byte staying where it is.
    if (itf == kItfCsme)
      for (uint32_t i = 0; i + 1 < chunk; i += 2) std::swap(to[i], to[i + 1]);
    *b->puiBytesRead += chunk;
    // The offset was already advanced when the chunk was requested, so reaching the area's size
    // here means that the reply just stored was the last one.
    if (b->uiOffset >= b->uiAreaSize) {
      *b->pucLastChunk = 1;
      return vcore_frame_finish(pstChnl, req, SUCCESS, kReadTexts);
    }
    uint32_t room = b->uiBufferSize - *b->puiBytesRead;
    uint32_t still = b->uiAreaSize - b->uiOffset;
    // Stops with success, and with the last-chunk flag still 0, when neither a full chunk nor the
    // rest of the area fits. A 3000-byte buffer on CSME with a 10000-byte area ends at 2800 bytes,
    // as the 200 left hold neither 1400 nor 7200.
    if (room < largest && room < still) return vcore_frame_finish(pstChnl, req, SUCCESS, kReadTexts);
  }
  uint32_t chunk = b->uiAreaSize - b->uiOffset;
  uint32_t room = b->uiBufferSize - *b->puiBytesRead;
  if (room < chunk) chunk = room;
  if (largest < chunk) chunk = largest;
  // Odd lengths are rounded down, except for a single last byte, which would otherwise become 0
  // and never be read. A 301-byte area read in chunks of up to 256 takes 256, 44 and 1.
  if (chunk > 1 && (chunk & 1)) --chunk;
  *asked = chunk;
  uint32_t at = b->uiAreaStart + b->uiOffset;
  VapiStatus rc = itf == kItfPos ? VCORE_POSMemRead(pstChnl, at, static_cast<uint16_t>(chunk))
                                 : VCORE_BRMMemRead(pstChnl, at, static_cast<uint16_t>(chunk));
  if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kReadTexts);
  // Until the reply comes, the offset is ahead of the stored bytes by the chunk asked for. It
  // moves only after the command was accepted.
  b->uiOffset += chunk;
  return vcore_frame_exit(kReadTexts, SUCCESS);
}
