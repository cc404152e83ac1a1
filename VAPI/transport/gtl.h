// The generic transport layer (GTL_): the configured DSP devices, the interface each is
// reached through, and the interfaces' operations. The library writes every MSP
// message by device id with GTL_Write; the voice-mail engine writes its prepared
// synchronous commands the same way. Received messages come back through the read
// callback given to GTL_Init, on the transport's receive thread.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/vapi_opt.h"

// Called for every received message; the message and its payload are freed when it
// returns.
using GtlReadCallback = void (*)(uint32_t uiDevId, GtlMsg* pstMsg);

// Operations of one interface, filled by its init function.
struct GtlOps {
  VapiStatus (*Open)(uint32_t uiDevId, void* pvAddrInfo, void** ppvHandle, uint8_t ucDevType);
  VapiStatus (*Close)(void* pvHandle);
  VapiStatus (*Reset)(void* pvHandle);
  VapiStatus (*Write)(void* pvHandle, GtlMsg* pstMsg);
  VapiStatus (*Shutdown)();
};

struct GtlDevice;
using GtlInitFn = VapiStatus (*)(GtlReadCallback callback, GtlOps* ops, GtlDevice* devices,
                                 uint32_t count);

// A row of the interface table; the table ends at a row without init function.
struct GtlInterface {
  uint8_t ucItfType;        // 0 CSME, 1 PCI
  GtlInitFn pfnInit;
  GtlOps* pstOps;           // allocated by GTL_Init
};

// One device configuration row (static table, linked by USR_QueryDeviceEnumerate).
struct DeviceConfig {
  DeviceConfig* pstNext;
  uint16_t usItfType;       // 0 CSME, 1 PCI; anything else fails GTL_Init
  uint32_t uiDevId;
  uint32_t uiReserved;
  uint8_t ucDevType;        // 0: needs no boot, up once opened
  uint8_t ucModel;          // DSP model 0 to 2
  uint8_t ucUseDefaultMaxChnls;  // 1: GTL_DefaultMaxChannels(model)
  uint16_t usMaxChannels;
  uint8_t aucDevMac[6];
  union {
    uint8_t aucHostMac[6];  // CSME: the host's MAC toward the DSP
    const char* pcDevName;  // PCI: the device's name
  };
  const char* pcIfName;     // host interface toward the DSP
  uint8_t ucAckRequired;    // 1: acknowledged delivery
};

// Address information of a CSME device: what GTL_QueryInterface copies out and what
// the CSME transport's Open takes.
struct CsmeAddrInfo {
  uint8_t aucDevMac[6];
  uint8_t aucHostMac[6];
  uint32_t uiAckRequired;
  uint16_t usMaxChannels;
  char* pcIfName;           // copy of at most 16 characters
};
struct PciAddrInfo {
  char* pcDevName;
  uint16_t usMaxChannels;
};
// Size of the buffer a caller gives GTL_QueryInterface for the address information.
constexpr unsigned kGtlAddrInfoSize =
    sizeof(CsmeAddrInfo) > sizeof(PciAddrInfo) ? sizeof(CsmeAddrInfo) : sizeof(PciAddrInfo);

// The layer's record of one configured device.
struct GtlDevice {
  uint32_t uiDevId;
  uint8_t ucItfType;
  int32_t iItfIndex;        // row of the interface table, -1 none
  uint8_t ucDevType;
  uint8_t ucOpen;
  uint16_t usMaxChannels;
  uint8_t ucModel;
  void* pvAddrInfo;
  void* pvHandle;           // what the interface's Open gave
};

// What GTL_QueryInterface fills for the caller.
struct GtlDeviceInfo {
  uint8_t ucItfType;
  uint8_t ucDevType;
  void* pvAddrBuf;          // the caller's buffer of kGtlAddrInfoSize bytes
  uint8_t ucModel;
  uint16_t usMaxChannels;
};

VapiStatus GTL_Init(GtlReadCallback callback);                 // 0 or a status
VapiStatus GTL_Open(uint32_t uiDevId);                         // 0, -66014, -66001, -66011, -66008
VapiStatus GTL_Close(uint32_t uiDevId);                        // 0, -66014, -66001, -66012, -66008
VapiStatus GTL_Reset(uint32_t uiDevId);                        // 0, -66014, -66001, -66008
VapiStatus GTL_Write(uint32_t uiDevId, GtlMsg* pstMsg);        // 0, -66014, -66005, -66001, -66012, -66008
VapiStatus GTL_QueryInterface(uint32_t uiDevId, GtlDeviceInfo* pstInfo);  // 0, -66014, -66005, -66001
VapiStatus GTL_Shutdown();                                     // 0, -66014
void GTL_PrintMsg(const GtlMsg* pstMsg);                       // dump at module 2 level 1, keys masked

// ---- Device configuration ----
DeviceConfig* USR_QueryDeviceEnumerate();                      // the first row, host MACs filled
int GetHostMac(const char* pcEthName, uint8_t* pcHostMacAddr);  // 0, or -1
uint16_t GTL_DefaultMaxChannels(uint8_t ucModel);              // 400, 400, 256, else 0

// ---- Lower layer: the host interface query shared with the CSME transport ----
// Reads the hardware address and the index of the named interface (at most 15
// characters) through a packet socket of the given protocol. 0; -1 when the socket
// cannot be opened; -2 when the interface query fails (errno set).
int gtl_if_query(const char* name, int protocol, uint8_t mac[6], int32_t* index);
