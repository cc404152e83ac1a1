// The CSME Ethernet transport (TETH_): the only interface of the generic transport
// layer. It turns each GtlMsg into the CSME socket's buffers and sends them to the
// device's MAC, and runs the receive thread that turns each received packet back into
// a GtlMsg for the layer's read callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/transport/csme_layout.h"
#include "VAPI/transport/gtl.h"

// Operations installed into GtlOps.
VapiStatus TETH_Init(GtlReadCallback callback, GtlOps* ops, GtlDevice* devices, uint32_t count);
VapiStatus TETH_Open(uint32_t uiDevId, void* pvAddrInfo, void** ppvHandle, uint8_t ucDevType);
VapiStatus TETH_Close(void* pvHandle);                 // frees the handle; 0
VapiStatus TETH_Reset(void* pvHandle);                 // traces only; 0
VapiStatus TETH_Write(void* pvHandle, GtlMsg* pstMsg);  // 0, -69005, -69010, -66008
VapiStatus TETH_Shutdown();                            // 0, -69004, -69002

int TETH_GetIfMac(const char* ifname, uint8_t mac[6]);  // 0, or -1
int add_eth_deviceId(const uint8_t mac[6], uint32_t uiDevId);     // 0, -69008
int eth_deviceId_lookup(const uint8_t mac[6], uint32_t* puiDevId);  // 0, -69009
void TETH_FreeDeviceIds();
void TETH_PrintFifoHdr(const uint8_t* buffer);
void TETH_PrintDeviceInfo(const CsmeAddrInfo* info);

// ---- Lower layer: the two conversions, without the socket ----
// Buffers of one outgoing message, each kCsmeBufLen bytes, zeroed by the caller.
struct TethTxBuffers {
  uint8_t addr[kCsmeAddrLen];
  uint8_t bufs[kCsmeMaxBufs][kCsmeBufLen];
  unsigned count;
};
// Lays the message out for the device at `handle`: 0, -69005 (no message or
// payload), or -69010 when it does not fit the buffers (more than 11 commands, a
// command shorter than its header, a device-order message shorter than its header or
// longer than one buffer). Reads nothing of the payload beyond its byte length.
VapiStatus TETH_BuildBuffers(const CsmeSockAddr& handle, const GtlMsg* msg, TethTxBuffers& out);

// Rebuilds one received packet (the 24-byte address, the driver's count of filled
// buffers, `received` bytes of buffers) into a GtlMsg, writing the sending device's
// id. NULL when the packet is dropped: a count outside 1 to 11, a counted buffer whose
// header was not received, a command length below the 8-byte header, a source MAC of
// no open device, or a kind other than 1 to 3. Words beyond what a buffer received,
// beyond its buffer or beyond its command's length are cut. Free with TETH_FreeMsg.
GtlMsg* TETH_BuildMsg(const uint8_t addr[kCsmeAddrLen], int32_t count, const uint8_t* buffers,
                      size_t received, uint32_t* puiDevId);
void TETH_FreeMsg(GtlMsg* msg);
// One received packet from the socket to the read callback.
void TETH_RcvHandler(int fd);
