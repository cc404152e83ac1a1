// The device manager's tables: device records in slots found through a sorted array
// by device id, channels and conferences per device, and two AVL trees over all devices
// that find a channel by connection id and a conference by conference id.
#include "VAPI/dmgr/dmgr.h"

#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {

// Keeps devices in a fixed slot array and finds them through a sorted array of ids that point into
// the slots. Channels and conferences hang off their device by number, and the two trees index the
// same records by id, so each add or remove must change both places. DMGR_Init must succeed before
// devices can be added; DMGR_Close releases the tables. The semaphore covers slot scans and the
// in-use bytes, not the lookups or the channel and conference tables. The remaining functions read
// the defaults that DMGR_Init loads.
struct Tables {
  VapiConfig config{};
  DmgrDeviceDefaults voice[kDmgrModels]{};
  DmgrDevice* devices = nullptr;   // config.uiMaxDevices slots
  uint8_t* in_use = nullptr;       // 1 where a slot holds a device
  UtSortedArray* by_id = nullptr;  // (device id, record in its slot)
  UtAvlTree* connections = nullptr;
  UtAvlTree* conferences = nullptr;
  UtSem* sem = nullptr;            // guards the slots and the in-use bytes
};

Tables g_t;

// Also cleans up after a DMGR_Init that stopped halfway, so some pointers may still be null here.
// Resetting them afterwards makes later calls see closed tables, since several functions test
// by_id or sem for null.
void free_tables() {
  UT_Free(g_t.devices);
  UT_Free(g_t.in_use);
  UT_DeleteSortedArray(g_t.by_id);
  UT_DestroyAVLTree(g_t.connections);
  UT_DestroyAVLTree(g_t.conferences);
  if (g_t.sem != nullptr) UT_SemDestroy(g_t.sem);
  g_t.devices = nullptr;
  g_t.in_use = nullptr;
  g_t.by_id = nullptr;
  g_t.connections = nullptr;
  g_t.conferences = nullptr;
  g_t.sem = nullptr;
}

}  // namespace

VapiStatus DMGR_Init() {
  g_t.connections = UT_CreateAVLTree();
  // Each creation runs only if the one before it worked, so the single test of sem below covers
  // all three objects.
  g_t.conferences = g_t.connections ? UT_CreateAVLTree() : nullptr;
  g_t.sem = g_t.conferences ? UT_SemInit(1) : nullptr;
  if (g_t.sem == nullptr) {
    free_tables();
    return VAPI_ERR_CREATE_TABLES;
  }
  DMGR_InitDefaultConfig(&g_t.config);
  // The hook runs after the built-in values are filled in and before the tables are sized, so a
  // uiMaxDevices it changes takes effect. Its return value is ignored.
  if (PFNUSRQueryVAPIDefaultsEnumerate != nullptr) PFNUSRQueryVAPIDefaultsEnumerate(&g_t.config);
  DMGR_InitVoiceDefaults(g_t.voice);
  uint32_t slots = g_t.config.uiMaxDevices;
  // At least one element is requested even for zero slots, so a null result can be read as out of
  // memory.
  g_t.in_use = static_cast<uint8_t*>(UT_Calloc(slots ? slots : 1, 1));
  g_t.devices = static_cast<DmgrDevice*>(UT_Calloc(slots ? slots : 1, sizeof(DmgrDevice)));
  if (g_t.in_use == nullptr || g_t.devices == nullptr) {
    free_tables();
    return VAPI_ERR_NOMEM;
  }
  g_t.by_id = UT_CreateSortedArray(slots);
  if (g_t.by_id == nullptr) {
    free_tables();
    return VAPI_ERR_CREATE_TABLES;
  }
  return SUCCESS;
}

void DMGR_Close() {
  // The hook runs while the configuration and tables still exist; a non-zero result is only traced
  // and the tables are freed regardless.
  if (PFNUSRQueryVAPIDefaultsClose != nullptr && PFNUSRQueryVAPIDefaultsClose() != 0)
    UT_TRACE(kVapiModUt, 4, " PFNUSRQueryVAPIDefaultsClose returned error\r\n");
  free_tables();
}

// Copies the caller's record into the lowest free slot, then publishes the slot's address under
// the device id. The caller's own struct is not kept, but pointers inside it, such as
// papstChannels, are shared with the stored copy.
VapiStatus DMGR_AddDevice(DmgrDevice* pstDev) {
  if (pstDev == nullptr || g_t.sem == nullptr) return VAPI_ERR_INVALID_PARAM;
  UT_SemWait(g_t.sem, UT_WAIT_FOREVER);
  uint32_t slots = g_t.config.uiMaxDevices;
  // The slot count is never a valid index, so it stands for "no free slot found".
  uint32_t free_slot = slots;
  for (uint32_t i = 0; i < slots; ++i) {
    if (g_t.in_use[i] && g_t.devices[i].uiDevId == pstDev->uiDevId) {
      UT_SemPost(g_t.sem);
      return VAPI_ERR_DEVICE_EXISTS;
    }
    // The scan goes on after a free slot is found because a duplicate id may sit higher up. With
    // slots used, free, used, free, it settles on slot 1 but still checks slot 2.
    if (!g_t.in_use[i] && free_slot == slots) free_slot = i;
  }
  if (free_slot == slots) {
    UT_SemPost(g_t.sem);
    return VAPI_ERR_NOMEM;
  }
  DmgrDevice* stored = &g_t.devices[free_slot];
  *stored = *pstDev;
  stored->uiSlot = free_slot;
  // The copied supervisor channel would otherwise keep whatever device pointer the caller's struct
  // held.
  stored->stSupvChnl.pstDev = stored;
  g_t.in_use[free_slot] = 1;
  UT_SemPost(g_t.sem);
  UtArrayPair pair{pstDev->uiDevId, stored};
  if (UT_AddElement(g_t.by_id, &pair) != 0) {
    // Undo the claim on the slot; a device missing from the sorted array could not be found by id,
    // yet would still occupy the slot.
    UT_SemWait(g_t.sem, UT_WAIT_FOREVER);
    g_t.in_use[free_slot] = 0;
    UT_SemPost(g_t.sem);
    return VAPI_ERR_NOMEM;
  }
  return SUCCESS;
}

int DMGR_RemoveDevice(uint32_t uiDevId) {
  UtArrayPair* found = g_t.by_id ? UT_SearchElement(uiDevId, g_t.by_id) : nullptr;
  if (found == nullptr) {
    UT_ErrorLog(kVapiModVcore, "DMGR_RemoveDevice: Dev does not exist\r\n");
    return -1;
  }
  auto* dev = static_cast<DmgrDevice*>(found->value);
  UT_SemWait(g_t.sem, UT_WAIT_FOREVER);
  // uiSlot, set when the device was added, leads straight back to its in-use byte. The record's
  // contents stay until the slot is reused, so pointers to it must not be kept after removal.
  g_t.in_use[dev->uiSlot] = 0;
  UT_SemPost(g_t.sem);
  UtArrayPair pair{uiDevId, nullptr};
  return UT_RemElement(g_t.by_id, &pair);
}

DmgrDevice* DMGR_GetDevice(uint32_t uiDevId) {
  if (g_t.by_id == nullptr) return nullptr;
  UtArrayPair* found = UT_SearchElement(uiDevId, g_t.by_id);
  return found ? static_cast<DmgrDevice*>(found->value) : nullptr;
}

// Writes back the index of the slot it found, not the following one, so a caller walking the table
// must add 1 before the next call. When nothing is found the index is left unchanged.
DmgrDevice* DMGR_GetNextDevice(uint32_t* puiIndex) {
  UT_TRACE(kVapiModVcore, 1, "\nDMGR_GetNextDevice:Entry\r\n");
  DmgrDevice* found = nullptr;
  if (puiIndex != nullptr && g_t.sem != nullptr) {
    uint32_t start = *puiIndex == 0xFFFFFFFFu ? 0 : *puiIndex;
    UT_SemWait(g_t.sem, UT_WAIT_FOREVER);
    for (uint32_t i = start; i < g_t.config.uiMaxDevices; ++i) {
      if (!g_t.in_use[i]) continue;
      UT_TRACE(kVapiModVcore, 1, "\nDMGR_GetNextDevice:Inside for\r\n");
      found = &g_t.devices[i];
      *puiIndex = i;
      break;
    }
    UT_SemPost(g_t.sem);
  }
  UT_TRACE(kVapiModVcore, 1, "\nDMGR_GetNextDevice:Exit\r\n");
  return found;
}

VcoreChannel* DMGR_GetChnl(uint32_t uiDevId, uint16_t usMspChnl) {
  DmgrDevice* dev = DMGR_GetDevice(uiDevId);
  if (dev == nullptr) return nullptr;
  // Tested before the range check, which 0xFFFF could never pass: a 16-bit usMaxChannels is at
  // most 0xFFFF.
  if (usMspChnl == kMspSupervisorChannel) return &dev->stSupvChnl;
  if (usMspChnl >= dev->usMaxChannels || dev->papstChannels == nullptr) return nullptr;
  return dev->papstChannels[usMspChnl];
}

VcoreChannel* DMGR_GetConnection(uint32_t uiConnId) {
  return static_cast<VcoreChannel*>(UT_SearchAVLTree(g_t.connections, uiConnId));
}

VcoreChannel* DMGR_AddChnl(DmgrDevice* pstDev, uint16_t usMspChnl, uint32_t uiConnId) {
  if (pstDev == nullptr) return nullptr;
  if (usMspChnl >= pstDev->usMaxChannels || pstDev->papstChannels == nullptr) {
    UT_ErrorLog(kVapiModVcore, "DMGR_AddChnl: Could not add, Invalid channel id\r\n");
    return nullptr;
  }
  auto* chnl = static_cast<VcoreChannel*>(UT_Calloc(1, sizeof(VcoreChannel)));
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModVcore, "DMGR_AddChnl: Insufficient memory \r\n");
    return nullptr;
  }
  // The new record is already allocated here, so this and the later failure path must free it.
  if (pstDev->papstChannels[usMspChnl] != nullptr) {
    UT_ErrorLog(kVapiModVcore, "Channel %u already exists on dev. %u\r\n", usMspChnl, pstDev->uiDevId);
    UT_Free(chnl);
    return nullptr;
  }
  pstDev->papstChannels[usMspChnl] = chnl;
  chnl->uiConnId = uiConnId;
  if (UT_AddToAVLTree(g_t.connections, uiConnId, chnl) != 0) {
    // Clear the slot before freeing, so the device table never keeps a pointer to a record the
    // tree refused.
    pstDev->papstChannels[usMspChnl] = nullptr;
    UT_Free(chnl);
    UT_ErrorLog(kVapiModVcore, "Could not add channel, Invalid ConnId");
    return nullptr;
  }
  return chnl;
}

// Frees the channel record alone; whatever its fields point to must be released by the caller
// beforehand.
void DMGR_RemoveChnl(DmgrDevice* pstDev, uint16_t usMspChnl) { UT_Free(DMGR_DetachChnl(pstDev, usMspChnl)); }

VcoreChannel* DMGR_DetachChnl(DmgrDevice* pstDev, uint16_t usMspChnl) {
  if (pstDev == nullptr || usMspChnl >= pstDev->usMaxChannels || pstDev->papstChannels == nullptr)
    return nullptr;
  VcoreChannel* chnl = pstDev->papstChannels[usMspChnl];
  if (chnl == nullptr) return nullptr;
  // The id is read from the record, so uiConnId must still be the value it was added under.
  // Afterwards the caller owns the record.
  UT_RemoveFromAVLTree(g_t.connections, chnl->uiConnId);
  pstDev->papstChannels[usMspChnl] = nullptr;
  return chnl;
}

int DMGR_MoveChnl(DmgrDevice* pstDev, uint16_t usFrom, uint16_t usTo) {
  if (pstDev == nullptr) return -1;
  if (usFrom >= pstDev->usMaxChannels || usTo >= pstDev->usMaxChannels ||
      pstDev->papstChannels == nullptr) {
    UT_ErrorLog(kVapiModVcore, "DMGR_MoveChnl: Could not move, Invalid channel id\r\n");
    return -1;
  }
  // Same source and target succeeds before either slot is examined, even if that slot is empty.
  if (usFrom == usTo) return 0;
  if (pstDev->papstChannels[usFrom] == nullptr) {
    UT_ErrorLog(kVapiModVcore, "Channel %u does not exist on dev. %u\r\n", usFrom, pstDev->uiDevId);
    return -1;
  }
  if (pstDev->papstChannels[usTo] != nullptr) {
    UT_ErrorLog(kVapiModVcore, "Channel %u  already exists on dev. %u\r\n", usTo, pstDev->uiDevId);
    return -1;
  }
  // Only the device's table changes. The tree holds the record's address, which stays the same, so
  // lookup by connection id still works; the record's own usMspChnl is not updated here.
  pstDev->papstChannels[usTo] = pstDev->papstChannels[usFrom];
  pstDev->papstChannels[usFrom] = nullptr;
  return 0;
}

VcoreConference* DMGR_GetConference(uint32_t uiConfId) {
  return static_cast<VcoreConference*>(UT_SearchAVLTree(g_t.conferences, uiConfId));
}

VcoreConference* DMGR_GetConf(uint32_t uiDevId, uint16_t usConfNum) {
  DmgrDevice* dev = DMGR_GetDevice(uiDevId);
  if (dev == nullptr || usConfNum >= kDmgrConfSlots) return nullptr;
  return dev->apstConf[usConfNum];
}

VcoreConference* DMGR_AddConf(DmgrDevice* pstDev, uint16_t usConfNum, uint32_t uiConfId) {
  if (pstDev == nullptr) return nullptr;
  if (usConfNum >= kDmgrConfSlots) {
    UT_ErrorLog(kVapiModVcore, "DMGR_AddConf: Could not add, Invalid conference id\r\n");
    return nullptr;
  }
  auto* conf = static_cast<VcoreConference*>(UT_Calloc(1, sizeof(VcoreConference)));
  if (conf == nullptr) {
    UT_ErrorLog(kVapiModVcore, "DMGR_AddConf: Insufficient memory \r\n");
    return nullptr;
  }
  if (pstDev->apstConf[usConfNum] != nullptr) {
    UT_ErrorLog(kVapiModVcore, "Conference %u already exists on dev. %u\r\n", usConfNum, pstDev->uiDevId);
    UT_Free(conf);
    return nullptr;
  }
  pstDev->apstConf[usConfNum] = conf;
  conf->uiConfId = uiConfId;
  if (UT_AddToAVLTree(g_t.conferences, uiConfId, conf) != 0) {
    pstDev->apstConf[usConfNum] = nullptr;
    UT_Free(conf);
    UT_ErrorLog(kVapiModVcore, "Could not add conference, Invalid ConfId");
    return nullptr;
  }
  return conf;
}

void DMGR_RemoveConf(DmgrDevice* pstDev, uint16_t usConfNum) {
  if (pstDev == nullptr || usConfNum >= kDmgrConfSlots) return;
  VcoreConference* conf = pstDev->apstConf[usConfNum];
  if (conf == nullptr) return;
  // Leave the tree first, since the key is read from the record that is freed next.
  UT_RemoveFromAVLTree(g_t.conferences, conf->uiConfId);
  UT_Free(conf);
  pstDev->apstConf[usConfNum] = nullptr;
}

const VapiConfig* DMGR_GetConfig() { return &g_t.config; }

// Hands out the shared block itself rather than a copy, so writing through the pointer changes the
// defaults for later readers.
void* DMGR_GetDefaultBlock(uint16_t usConnType) {
  if (usConnType == kConnTypeVoip) return g_t.config.pstVoipDefaults;
  if (usConnType == kConnTypeFoip) return g_t.config.pstFoipDefaults;
  return nullptr;
}

const DmgrDeviceDefaults* DMGR_GetVoiceDefaults(uint8_t ucModel) {
  return ucModel < kDmgrModels ? &g_t.voice[ucModel] : nullptr;
}

const VapiCountryTones* DMGR_GetToneDefaults(uint8_t ucCountry) {
  // With the built-in count of 2, countries 0 and 1 give a record and 2 gives null.
  if (g_t.config.pstTones == nullptr || ucCountry >= g_t.config.uiToneCountries) return nullptr;
  return &g_t.config.pstTones[ucCountry];
}

const VapiConfConfig* DMGR_GetConfigTable() { return g_t.config.pstConfConfig; }

bool DMGR_IsCodecSupported(uint8_t ucModel, uint8_t ucCodec) {
  const DmgrDeviceDefaults* d = DMGR_GetVoiceDefaults(ucModel);
  return d != nullptr && ucCodec < kVapiCodecs && d->astCodecs[ucCodec].ucSupported == 1;
}

bool DMGR_IsPacketIntervalValid(uint8_t ucModel, uint8_t ucCodec, uint32_t uiMs) {
  // Also bounds both indexes, which the direct table access below relies on.
  if (!DMGR_IsCodecSupported(ucModel, ucCodec)) return false;
  const DmgrCodecEntry& e = g_t.voice[ucModel].astCodecs[ucCodec];
  // A codec without ranges accepts no interval, even when supported. Codec 4 has the ranges 30 to
  // 30 and 60 to 60, so 30 and 60 pass and 45 fails. The limit of 2 keeps the index inside
  // astRanges.
  for (uint8_t i = 0; i < e.ucRanges && i < 2; ++i)
    if (uiMs >= e.astRanges[i].ucMin && uiMs <= e.astRanges[i].ucMax) return true;
  return false;
}
