// Builders of the boot loader's commands: bringing a DSP up from its boot loader
// (addresses, clock, memory controller, downloads, checksum, program start) and
// reading its memory for a dump. Each builds one command in a message of its own
// (flags 2: in the DSP's order; MSP channel 0; both lengths the command's) and sends
// it on the given channel (the device's supervisor channel) with its index and
// response timer; the send's status, -68003 without memory, -68011 on an interface
// the builder does not serve.
//
// BRM form (interfaces 0 CSME and 1 PCI), 16-bit words: word 0 = 0, word 1 = 0x0400 +
// the command code, word 2 = 0, parameters from word 3, a 32-bit value as two words,
// the high half first unless said otherwise. On interface 0 every word the builder
// names goes most significant byte first; download data are never swapped.
// POS form (interface 2): bytes 2 and 3 = 0x14, 4; the u32 command code at byte 8,
// u32 parameters from byte 12, in host order.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

// The firmware image's header as the boot reads it (little-endian words).
constexpr uint32_t kImageCodeAt = 128;        // the code's place in the image
constexpr uint32_t kImageEntryOffset = 12;
constexpr uint32_t kImageCodeSize = 20;
constexpr uint32_t kImageDataSize = 24;
constexpr uint32_t kImageZeroSize = 32;       // behind code and data, zeroed on POS
constexpr uint32_t kImageLoadAddr = 40;
constexpr uint32_t kImageFatOffset = 56;
constexpr uint32_t kImageHeaderLen = 68;      // 17 words
// A FAT entry: u32 next entry's offset (0: the last), u32 load address, u32 byte
// count, a 32-byte NUL-terminated name, its bytes from byte 44.
constexpr uint32_t kFatEntryLen = 44;
struct VcoreImageHeader {
  uint32_t uiEntryOffset;
  uint32_t uiCodeSize;
  uint32_t uiDataSize;
  uint32_t uiZeroSize;
  uint32_t uiLoadAddr;
  uint32_t uiFatOffset;
};
// The header of an image of at least kImageHeaderLen bytes, as it stands.
VcoreImageHeader VCORE_SwapAxfHeader(const uint8_t* pucImage);

// ---- BRM form ----
VapiStatus VCORE_MassAssign(VcoreChannel* pstChnl);                    // 0x041B, 20; to the broadcast address
VapiStatus VCORE_BRMSetClock(VcoreChannel* pstChnl);                   // 0x040C, 8: 20
VapiStatus VCORE_BRMCmd0415(VcoreChannel* pstChnl);                    // 0x0415, 8: 3
VapiStatus VCORE_BRMSetSDRAM(VcoreChannel* pstChnl);                   // 0x040D, 16 (12 on PCI)
VapiStatus VCORE_BRMCmd040E(VcoreChannel* pstChnl);                    // 0x040E, 12: 10, 0, 0; PCI only
VapiStatus VCORE_BRMCmd040F(VcoreChannel* pstChnl);                    // 0x040F, 12: 0, 0, 12
VapiStatus VCORE_BRMMemFill(VcoreChannel* pstChnl, uint16_t usCount, uint32_t uiAddr);  // 0x0408, low half first
VapiStatus VCORE_BRMDownload(VcoreChannel* pstChnl, const uint8_t* pucData, uint16_t usCount, uint32_t uiAddr);
VapiStatus VCORE_BRMMemRead(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usCount);  // 0x0404, 12
VapiStatus VCORE_BRMChksum(VcoreChannel* pstChnl, uint32_t uiChecksum);                 // 0x0410, 10
VapiStatus VCORE_BRMProgStart(VcoreChannel* pstChnl, const VcoreImageHeader* pstHdr);   // 0x0406, 10
VapiStatus VCORE_BRMCmd040B(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usValue);  // 0x040B, 12
VapiStatus VCORE_BRMCmd040A(VcoreChannel* pstChnl, uint32_t uiAddr);                    // 0x040A, 12
VapiStatus VCORE_BRMCmd0417A(VcoreChannel* pstChnl, uint32_t uiA, uint32_t uiB);        // 0x0417, 16
VapiStatus VCORE_BRMCmd0417B(VcoreChannel* pstChnl, uint32_t uiA);                      // 0x0417, 12
VapiStatus VCORE_BRMCmd0418(VcoreChannel* pstChnl, uint32_t uiA);                       // 0x0418, 12

// ---- POS form ----
VapiStatus VCORE_POSPhyIdAssign(VcoreChannel* pstChnl);  // 1, 16: the PHY id (0 to 30)
VapiStatus VCORE_POSSetPLL(VcoreChannel* pstChnl);       // 2, 16: 25
VapiStatus VCORE_POSSetSDRAM(VcoreChannel* pstChnl);     // 3, 36
VapiStatus VCORE_POSMemFill(VcoreChannel* pstChnl, uint32_t uiAddr, uint32_t uiCount, uint32_t uiValue);
VapiStatus VCORE_POSChksum(VcoreChannel* pstChnl, uint32_t uiChecksum);                 // 7, 16
VapiStatus VCORE_POSProgStart(VcoreChannel* pstChnl, const VcoreImageHeader* pstHdr);   // 6, 16
VapiStatus VCORE_POSDownload(VcoreChannel* pstChnl, const uint8_t* pucData, uint16_t usCount, uint32_t uiAddr);
VapiStatus VCORE_POSMemRead(VcoreChannel* pstChnl, uint32_t uiAddr, uint16_t usCount);  // 10, 20
