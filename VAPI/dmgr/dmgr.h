// The device manager (DMGR_): the DSP library's tables (devices, their channels and
// conferences, found by device, connection and conference id) and its built-in
// defaults (library configuration, VoIP and FoIP default blocks, per-model voice
// defaults, country tones, conference configuration). It does not talk to the DSP.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_types.h"
#include "VAPI/vapi_opt.h"

constexpr unsigned kDmgrModels = 3;

// Device states.
constexpr uint8_t kDevNotBooted = 0;
constexpr uint8_t kDevDumpReady = 1;
constexpr uint8_t kDevBooting = 2;
constexpr uint8_t kDevUp = 3;
constexpr uint8_t kDevClosing = 4;
constexpr uint8_t kDevBootMacAssigned = 5;

// Interface types.
constexpr uint8_t kItfCsme = 0;
constexpr uint8_t kItfPci = 1;
constexpr uint8_t kItfPos = 2;

// Memory areas of a DSP model, read by the memory dump.
struct DmgrMemAreas {
  uint8_t ucCount;
  uint32_t auiStart[4];
  uint32_t auiSize[4];
};

// One opened DSP device, copied whole into the device table.
struct DmgrDevice {
  uint32_t uiDevId;
  uint8_t ucItfType;                 // 0 CSME, 1 PCI, 2 POS
  void* pvItfAddr;                   // the interface's address information
  VapiEventCallback pfnEventCallback;
  uint8_t eState;                    // kDev…
  uint8_t ucDevType;                 // 0: needs no boot, up once opened
  DmgrMemAreas stMemAreas;
  uint32_t uiSlot;                   // its slot in the device table
  uint32_t uiDownloadChunk;          // 1360 CSME, 500 POS, 65520 PCI
  uint16_t usMaxChannels;
  VcoreChannel** papstChannels;      // usMaxChannels entries, NULL where none
  VcoreChannel stSupvChnl;           // the supervisor channel, MSP channel 0xFFFF
  uint32_t uiDevIpAddr;              // network order, once set
  VcoreConference* apstConf[kDmgrConfSlots];
  uint8_t ucCmd0013State;            // 0 unanswered, 1 accepted, 2 refused
  uint8_t ucModel;                   // voice-defaults index 0 to 2
  uint8_t ucCmd010ADone;
  uint8_t ucIpServiceMode;           // 0 none, 1 IP, 2 alternative
  uint8_t ucIpAddrMode;              // 0 none, 1 address list, 2 single
  uint8_t ucMacHdrSet;
  uint8_t ucChecksumVerify;          // 1: a boot has the DSP check the image's checksum
};

// Codec entry of a model's voice defaults.
struct DmgrPtimeRange {
  uint8_t ucMax;                     // largest packet interval, ms
  uint8_t ucMin;                     // smallest, ms
};
struct DmgrCodecEntry {
  uint8_t ucSupported;
  uint16_t usCoderId;                // the DSP's coder id
  uint8_t ucRanges;                  // 0, 1 or 2
  DmgrPtimeRange astRanges[2];
};
struct DmgrDeviceDefaults {
  DmgrCodecEntry astCodecs[kVapiCodecs];  // by the library's codec index
  DmgrMemAreas stMemAreas;
};

// The library configuration.
struct VapiConfig {
  uint32_t uiRespTimeout;            // seconds, every request's response timer
  uint32_t uiMaxDevices;             // slots of the device table and array
  uint32_t uiToneCountries;          // records of the country tone table
  const VapiCountryTones* pstTones;
  const VapiConfConfig* pstConfConfig;
  VapiVoipParams* pstVoipDefaults;
  VapiFoipParams* pstFoipDefaults;
};

// Optional user hooks on the defaults; nothing in the system sets them.
extern int (*PFNUSRQueryVAPIDefaultsEnumerate)(VapiConfig* config);
extern int (*PFNUSRQueryVAPIDefaultsClose)(void);

// ---- Tables ----
VapiStatus DMGR_Init();                                          // 0, -68009, -68003
void DMGR_Close();
VapiStatus DMGR_AddDevice(DmgrDevice* pstDev);                   // 0, -68008, -68003
int DMGR_RemoveDevice(uint32_t uiDevId);                         // 0, non-zero none
DmgrDevice* DMGR_GetDevice(uint32_t uiDevId);
DmgrDevice* DMGR_GetNextDevice(uint32_t* puiIndex);              // from slot *index (0xFFFFFFFF: 0)
VcoreChannel* DMGR_GetChnl(uint32_t uiDevId, uint16_t usMspChnl);  // 0xFFFF: supervisor
VcoreChannel* DMGR_GetConnection(uint32_t uiConnId);
VcoreChannel* DMGR_AddChnl(DmgrDevice* pstDev, uint16_t usMspChnl, uint32_t uiConnId);
void DMGR_RemoveChnl(DmgrDevice* pstDev, uint16_t usMspChnl);
// Takes the channel out of the tables (no longer found by MSP channel or connection id)
// without freeing it; the channel, or NULL when there is none.
VcoreChannel* DMGR_DetachChnl(DmgrDevice* pstDev, uint16_t usMspChnl);
int DMGR_MoveChnl(DmgrDevice* pstDev, uint16_t usFrom, uint16_t usTo);  // 0, -1
VcoreConference* DMGR_GetConference(uint32_t uiConfId);
VcoreConference* DMGR_GetConf(uint32_t uiDevId, uint16_t usConfNum);
VcoreConference* DMGR_AddConf(DmgrDevice* pstDev, uint16_t usConfNum, uint32_t uiConfId);
void DMGR_RemoveConf(DmgrDevice* pstDev, uint16_t usConfNum);

// ---- Defaults ----
const VapiConfig* DMGR_GetConfig();                              // the configuration in use
void* DMGR_GetDefaultBlock(uint16_t usConnType);                 // VoIP (2), FoIP (7) or NULL
const DmgrDeviceDefaults* DMGR_GetVoiceDefaults(uint8_t ucModel);  // NULL above 2
const VapiCountryTones* DMGR_GetToneDefaults(uint8_t ucCountry);
const VapiConfConfig* DMGR_GetConfigTable();
// True when the model's entry for the codec is supported; and when a packet interval
// lies in one of its ranges (both ends included).
bool DMGR_IsCodecSupported(uint8_t ucModel, uint8_t ucCodec);
bool DMGR_IsPacketIntervalValid(uint8_t ucModel, uint8_t ucCodec, uint32_t uiMs);

// ---- Lower layer: the built-in values ----
void DMGR_InitDefaultConfig(VapiConfig* config);
void DMGR_InitVoiceDefaults(DmgrDeviceDefaults* records);        // three records
void DMGR_InitDefaultVoiceParams(VapiVoipParams* block);
void DMGR_InitDefaultConfParams(VapiFoipParams* block);
