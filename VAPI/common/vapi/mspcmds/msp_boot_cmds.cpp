// The boot loader's commands.
#include "VAPI/common/vapi/mspcmds/msp_boot_cmds.h"

#include <cstring>
#include <initializer_list>

#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"
#include "platform/byteorder.h"

namespace {

// The command codes used here are below 0x100, so OR-ing them in leaves this high byte intact:
// 0x0400 | 0x0C gives 0x040C.
constexpr uint16_t kBrmClass = 0x0400;

uint8_t itf_of(const VcoreChannel* chnl) { return chnl->pstDev->ucItfType; }

// For 0x040C the bytes are 04 0C with swap set and 0C 04 without it, whatever the host's own byte
// order.
void put_word(uint8_t* p, uint16_t v, bool swap) {
  if (swap)
    put_be16(p, v);
  else
    put_le16(p, v);
}

// Sends the command of `len` bytes in `payload` (allocated, freed here).
VapiStatus send_boot(VcoreChannel* chnl, uint8_t* payload, uint32_t len) {
  // The message record lives on the stack and only borrows the payload. Both length fields come
  // from len, the first narrowed to 16 bits.
  GtlMsg msg{kGtlMsgBoot, static_cast<uint16_t>(len), 0, 0, len, payload};
  VapiStatus rc = VCORE_SendMspCmd(chnl, &msg);
  // The payload is freed whether or not the send succeeded, so a builder must not touch or free it
  // after calling send_boot.
  UT_Free(payload);
  return rc;
}

// A BRM command: word 1, the parameter words from word 3, then `count` data bytes.
VapiStatus brm(VcoreChannel* chnl, uint16_t code, std::initializer_list<uint16_t> params, uint32_t len,
               const uint8_t* data = nullptr, uint32_t count = 0) {
  VAPI_ASSERT_NOT_NULL(chnl);
  // Zeroed memory supplies the words that are not written, such as word 0 and word 2. The 4 extra
  // bytes leave room for zero padding up to a multiple of 4 and are not counted in len.
  auto* p = static_cast<uint8_t*>(UT_Calloc(1, len + 4));
  if (p == nullptr) return VAPI_ERR_NOMEM;
  const bool swap = itf_of(chnl) == kItfCsme;
  put_word(p + 2, static_cast<uint16_t>(kBrmClass | code), swap);
  // Word 3 starts at byte 6, so n parameter words end at 6 + 2n: one gives the length 8, three
  // give 12, five give 16. Callers pass len to match.
  uint32_t at = 6;
  for (uint16_t w : params) {
    // A parameter that would run past len is not written, yet the position still advances.
    if (at + 2 <= len) put_word(p + at, w, swap);
    at += 2;
  }
  if (data != nullptr) std::memcpy(p + at, data, count & ~1u);  // whole words of data, never swapped
  return send_boot(chnl, p, len);
}

// hi and lo split a 32-bit value into words: 0x00123456 becomes 0x0012 and 0x3456. The order in
// which a builder lists them is the order they are sent in.
uint16_t hi(uint32_t v) { return static_cast<uint16_t>(v >> 16); }
uint16_t lo(uint32_t v) { return static_cast<uint16_t>(v); }

// A POS command: the code at byte 8, u32 parameters from byte 12, then data at `data_at`.
VapiStatus pos(VcoreChannel* chnl, const char* name, uint32_t code, std::initializer_list<uint32_t> params,
               uint32_t len, const uint8_t* data = nullptr, uint32_t count = 0, uint32_t data_at = 0) {
  VAPI_ASSERT_NOT_NULL(chnl);
  // The interface is checked here for the builders that go through pos, so they need no test of
  // their own; name puts the right builder in the log. brm has no such test, and its builders
  // check where they need to.
  if (itf_of(chnl) != kItfPos) {
    UT_ErrorLog(kVapiModVcore, "%s: Invalid Interface type\r\n", name);
    return VAPI_ERR_LIB_INITIALIZED;
  }
  auto* p = static_cast<uint8_t*>(UT_Calloc(1, len + 4));
  if (p == nullptr) return VAPI_ERR_NOMEM;
  p[2] = 0x14;
  p[3] = 4;
  put_le32(p + 8, code);
  // With 4-byte parameters from byte 12, n of them end at 12 + 4n: one gives 16, three give 24,
  // six give 36.
  uint32_t at = 12;
  for (uint32_t v : params) {
    if (at + 4 <= len) put_le32(p + at, v);
    at += 4;
  }
  if (data != nullptr) std::memcpy(p + data_at, data, count);
  return send_boot(chnl, p, len);
}

}  // namespace

// Despite the name, the image is left untouched: the fields are decoded as little-endian into a
// new structure, with the same result on any host. No length is passed, so the caller must ensure
// the header is complete.
VcoreImageHeader VCORE_SwapAxfHeader(const uint8_t* pucImage) {
  VcoreImageHeader h{};
  h.uiEntryOffset = get_le32(pucImage + kImageEntryOffset);
  h.uiCodeSize = get_le32(pucImage + kImageCodeSize);
  h.uiDataSize = get_le32(pucImage + kImageDataSize);
  h.uiZeroSize = get_le32(pucImage + kImageZeroSize);
  h.uiLoadAddr = get_le32(pucImage + kImageLoadAddr);
  h.uiFatOffset = get_le32(pucImage + kImageFatOffset);
  return h;
}

// The message is laid out by hand because the two 6-byte addresses are copied as byte strings, not
// as words. They fill bytes 6 to 17, and the last word at byte 18 completes the 20 bytes.
VapiStatus VCORE_MassAssign(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  const auto* addr = static_cast<const CsmeAddrInfo*>(pstChnl->pstDev->pvItfAddr);
  auto* p = static_cast<uint8_t*>(UT_Calloc(1, 24));
  if (p == nullptr) return VAPI_ERR_NOMEM;
  put_be16(p + 2, kBrmClass | 0x1B);  // all ten words swapped whatever the interface
  // Without address information both address fields stay zero and the command is still sent.
  if (addr != nullptr) {
    std::memcpy(p + 6, addr->aucDevMac, 6);
    std::memcpy(p + 12, addr->aucHostMac, 6);
    UT_TRACE(kVapiModVcore, 3, "VCORE_MassAssign: psMac->devMac = 0x%x", static_cast<unsigned>(get_be32(p + 6)));
    UT_TRACE(kVapiModVcore, 3, "VCORE_MassAssign: psMac->hostMac = 0x%x", static_cast<unsigned>(get_be32(p + 12)));
  }
  put_be16(p + 18, 0x889B);
  return send_boot(pstChnl, p, 20);
}

VapiStatus VCORE_BRMSetClock(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  if (itf_of(pstChnl) != kItfCsme && itf_of(pstChnl) != kItfPci) {
    UT_ErrorLog(kVapiModVcore, "VCORE_BRMSetClock: Invalid Interface type\r\n");
    return VAPI_ERR_LIB_INITIALIZED;
  }
  return brm(pstChnl, 0x0C, {20}, 8);
}

VapiStatus VCORE_BRMCmd0415(VcoreChannel* pstChnl) { return brm(pstChnl, 0x15, {3}, 8); }

// PCI takes the first three parameters only. Any other interface gets two more words, hence 16
// bytes instead of 12.
VapiStatus VCORE_BRMSetSDRAM(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  if (itf_of(pstChnl) == kItfPci) return brm(pstChnl, 0x0D, {53979, 234, 1950}, 12);
  return brm(pstChnl, 0x0D, {53979, 234, 1950, 10, 0}, 16);
}

VapiStatus VCORE_BRMCmd040E(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  if (itf_of(pstChnl) != kItfPci) {
    UT_ErrorLog(kVapiModVcore, "VCORE_BRMCmd040E: Invalid Interface type\r\n");
    return VAPI_ERR_LIB_INITIALIZED;
  }
  return brm(pstChnl, 0x0E, {10, 0, 0}, 12);
}

VapiStatus VCORE_BRMCmd040F(VcoreChannel* pstChnl) { return brm(pstChnl, 0x0F, {0, 0, 12}, 12); }

// For address 0x00123456 the words are 0x3456, 0x0012, then the count, the reverse of the halves
// in VCORE_BRMDownload.
VapiStatus VCORE_BRMMemFill(VcoreChannel* pstChnl, uint16_t usCount, uint32_t uiAddr) {
  return brm(pstChnl, 0x08, {lo(uiAddr), hi(uiAddr), usCount}, 12);
}

VapiStatus VCORE_BRMDownload(VcoreChannel* pstChnl, const uint8_t* pucData, uint16_t usCount, uint32_t uiAddr) {
  // A null pointer is acceptable for an empty download; brm then skips the copy. Otherwise the
  // three parameter words end at byte 12, where the data start, so 512 bytes make a 524-byte
  // command.
  if (usCount != 0) VAPI_ASSERT_NOT_NULL(pucData);
  return brm(pstChnl, 0x05, {hi(uiAddr), lo(uiAddr), usCount}, usCount + 12u, pucData, usCount);
}

VapiStatus VCORE_BRMMemRead(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usCount) {
  return brm(pstChnl, 0x04, {hi(uiAddr), lo(uiAddr), usCount}, 12);
}

VapiStatus VCORE_BRMChksum(VcoreChannel* pstChnl, uint32_t uiChecksum) {
  return brm(pstChnl, 0x10, {hi(uiChecksum), lo(uiChecksum)}, 10);
}

VapiStatus VCORE_BRMProgStart(VcoreChannel* pstChnl, const VcoreImageHeader* pstHdr) {
  VAPI_ASSERT_NOT_NULL(pstHdr);
  // The entry offset is relative to the load address: 0x00010000 plus 0x40 starts at 0x00010040,
  // sent as 0x0001, 0x0040.
  uint32_t start = pstHdr->uiLoadAddr + pstHdr->uiEntryOffset;
  return brm(pstChnl, 0x06, {hi(start), lo(start)}, 10);
}

VapiStatus VCORE_BRMCmd040B(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usValue) {
  return brm(pstChnl, 0x0B, {hi(uiAddr), lo(uiAddr), usValue}, 12);
}

VapiStatus VCORE_BRMCmd040A(VcoreChannel* pstChnl, uint32_t uiAddr) {
  return brm(pstChnl, 0x0A, {hi(uiAddr), lo(uiAddr), 0}, 12);
}

// This shares code 0x17 with VCORE_BRMCmd0417B; the two differ in carrying two values or one, and
// so in length, 16 or 12. Both end with a zero word.
VapiStatus VCORE_BRMCmd0417A(VcoreChannel* pstChnl, uint32_t uiA, uint32_t uiB) {
  return brm(pstChnl, 0x17, {hi(uiA), lo(uiA), hi(uiB), lo(uiB), 0}, 16);
}

VapiStatus VCORE_BRMCmd0417B(VcoreChannel* pstChnl, uint32_t uiA) {
  return brm(pstChnl, 0x17, {hi(uiA), lo(uiA), 0}, 12);
}

VapiStatus VCORE_BRMCmd0418(VcoreChannel* pstChnl, uint32_t uiA) {
  return brm(pstChnl, 0x18, {hi(uiA), lo(uiA), 0}, 12);
}

VapiStatus VCORE_POSPhyIdAssign(VcoreChannel* pstChnl) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  const auto* addr = static_cast<const uint8_t*>(pstChnl->pstDev->pvItfAddr);
  uint32_t phy = addr != nullptr ? addr[0] : 0;
  // The range applies only on a POS interface, since on others the first address byte is not a PHY
  // id. Those calls go on to pos, which rejects them with its interface error.
  if (itf_of(pstChnl) == kItfPos && phy > 30) {
    UT_ErrorLog(kVapiModVcore, "VCORE_POSPhyIdAssign: Invalid Phy Id(%lu). Valid range is 0 to 30\r\n",
                static_cast<unsigned long>(phy));
    return VAPI_ERR_LIB_INITIALIZED;
  }
  return pos(pstChnl, "VCORE_POSPhyIdAssign", 1, {phy}, 16);
}

VapiStatus VCORE_POSSetPLL(VcoreChannel* pstChnl) { return pos(pstChnl, "VCORE_POSSetPLL", 2, {25}, 16); }

VapiStatus VCORE_POSSetSDRAM(VcoreChannel* pstChnl) {
  return pos(pstChnl, "VCORE_POSSetSDRAM", 3, {53979, 42, 1950, 0, 0, 12}, 36);
}

VapiStatus VCORE_POSMemFill(VcoreChannel* pstChnl, uint32_t uiAddr, uint32_t uiCount, uint32_t uiValue) {
  return pos(pstChnl, "VCORE_POSMemFill", 8, {uiAddr, uiCount, uiValue}, 24);
}

VapiStatus VCORE_POSChksum(VcoreChannel* pstChnl, uint32_t uiChecksum) {
  return pos(pstChnl, "VCORE_POSChksum", 7, {uiChecksum}, 16);
}

VapiStatus VCORE_POSProgStart(VcoreChannel* pstChnl, const VcoreImageHeader* pstHdr) {
  VAPI_ASSERT_NOT_NULL(pstHdr);
  return pos(pstChnl, "VCORE_POSProgStart", 6, {pstHdr->uiLoadAddr + pstHdr->uiEntryOffset}, 16);
}

VapiStatus VCORE_POSDownload(VcoreChannel* pstChnl, const uint8_t* pucData, uint16_t usCount, uint32_t uiAddr) {
  if (usCount != 0) VAPI_ASSERT_NOT_NULL(pucData);
  // Address and count occupy bytes 12 to 19, so the data begin at 20: 256 bytes make a 276-byte
  // command. Both 20s must change together if a parameter is added.
  return pos(pstChnl, "VCORE_POSDownload", 9, {uiAddr, usCount}, usCount + 20u, pucData, usCount, 20);
}

VapiStatus VCORE_POSMemRead(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usCount) {
  VAPI_ASSERT_NOT_NULL(pstChnl);
  if (itf_of(pstChnl) != kItfPos) {
    UT_ErrorLog(kVapiModVcore, "VCORE_POSMemRead: Invalid Interface type\r\n");
    return VAPI_ERR_LIB_INITIALIZED;
  }
  auto* p = static_cast<uint8_t*>(UT_Calloc(1, 24));
  if (p == nullptr) return VAPI_ERR_NOMEM;
  p[2] = 0x14;
  p[3] = 4;
  put_le32(p + 8, 10);
  put_le32(p + 12, uiAddr);
  // The count is written as 16 bits, and the zeroed bytes 18 and 19 complete the 20-byte command.
  // The result reads the same as a 32-bit little-endian count.
  put_le16(p + 16, usCount);
  return send_boot(pstChnl, p, 20);
}
