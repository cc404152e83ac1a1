// The generic transport layer: configured devices found by id, each opened, closed,
// reset and written through the operations of its interface.
#include "VAPI/transport/gtl.h"

#include <cstdio>
#include <cstring>

#include "VAPI/common/vapi/msp_trace.h"
#include "VAPI/transport/teth.h"
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {

// The interface table: the CSME Ethernet transport, then the end row.
GtlInterface g_interfaces[] = {
    {0, TETH_Init, nullptr},
    {0, nullptr, nullptr},
};

// The layer's whole state, filled by GTL_Init and emptied by release_layer. by_id stores pointers
// into devices, so that array must not move or be freed while lookups can still run. rows points
// at the configuration table, which the layer only reads and does not free.
struct Layer {
  bool initialised = false;
  uint32_t interfaces = 0;
  GtlDevice* devices = nullptr;
  uint32_t count = 0;
  UtSortedArray* by_id = nullptr;
  DeviceConfig* rows = nullptr;
};

Layer g_gtl;

// Counts rows up to the first one without an init function, so the end row must stay last: the
// table above gives 1.
uint32_t count_interfaces() {
  uint32_t n = 0;
  while (g_interfaces[n].pfnInit != nullptr) ++n;
  return n;
}

// Returns a heap copy the caller must free. Null means only that memory ran out: a null name gives
// an empty string instead. strncpy writes no terminator for a name of kGtlNameMax or more
// characters, so the extra byte must come zeroed from UT_Calloc.
char* copy_name(const char* name) {
  auto* copy = static_cast<char*>(UT_Calloc(kGtlNameMax + 1, 1));
  if (copy != nullptr && name != nullptr) std::strncpy(copy, name, kGtlNameMax);
  return copy;
}

// The interface type selects the structure behind pvAddrInfo, and with it the name that has to be
// freed before the structure itself. Clearing the pointer makes a second call do nothing.
void free_addr_info(GtlDevice& d) {
  if (d.pvAddrInfo == nullptr) return;
  if (d.ucItfType == 0)
    UT_Free(static_cast<CsmeAddrInfo*>(d.pvAddrInfo)->pcIfName);
  else
    UT_Free(static_cast<PciAddrInfo*>(d.pvAddrInfo)->pcDevName);
  UT_Free(d.pvAddrInfo);
  d.pvAddrInfo = nullptr;
}

// Frees the device list and every interface's operations (shutting down those that
// were started when `shutdown` is set). The handles of devices still open go back to
// their interface first: its shut-down ends the devices but does not free them.
void release_layer(bool shutdown) {
  // This pass must come before the next one, which frees the operations that Close is called
  // through.
  for (uint32_t i = 0; i < g_gtl.count && g_gtl.devices != nullptr; ++i) {
    GtlDevice& d = g_gtl.devices[i];
    if (!d.ucOpen || d.iItfIndex < 0 || g_interfaces[d.iItfIndex].pstOps == nullptr) continue;
    g_interfaces[d.iItfIndex].pstOps->Close(d.pvHandle);
    d.ucOpen = 0;
    d.pvHandle = nullptr;
  }
  for (uint32_t i = 0; i < g_gtl.interfaces; ++i) {
    GtlOps*& ops = g_interfaces[i].pstOps;
    if (ops == nullptr) continue;
    // An interface whose init did not succeed has null operations and was skipped above, so
    // Shutdown reaches only those that started. Its status is not used: the release goes on
    // whatever it returns.
    if (shutdown && ops->Shutdown != nullptr) ops->Shutdown();
    UT_Free(ops);
    ops = nullptr;
  }
  // The address records hang off the device records, so they go first. After a build_devices that
  // stopped half-way, the devices it did not reach have a null pvAddrInfo and are passed over.
  for (uint32_t i = 0; i < g_gtl.count && g_gtl.devices != nullptr; ++i) free_addr_info(g_gtl.devices[i]);
  UT_Free(g_gtl.devices);
  UT_DeleteSortedArray(g_gtl.by_id);
  g_gtl.devices = nullptr;
  g_gtl.by_id = nullptr;
  g_gtl.count = 0;
}

// The address information of one configuration row; NULL without memory.
void* make_addr_info(const DeviceConfig& row, uint16_t channels) {
  // free_addr_info and GTL_QueryInterface cast the result by the same type, so the three must
  // change together. The PCI branch reads pcDevName and the CSME branch aucHostMac, which share
  // one union in DeviceConfig.
  if (row.usItfType == 1) {
    UT_TRACE(kVapiModGtl, 1, "Adding a PCI device %d\r\n", static_cast<int>(row.uiDevId));
    auto* pci = static_cast<PciAddrInfo*>(UT_Calloc(1, sizeof(PciAddrInfo)));
    if (pci == nullptr) return nullptr;
    pci->pcDevName = copy_name(row.pcDevName);
    pci->usMaxChannels = row.usMaxChannels;
    return pci;
  }
  UT_TRACE(kVapiModGtl, 1, "Adding a CSME device %d\r\n", static_cast<int>(row.uiDevId));
  auto* csme = static_cast<CsmeAddrInfo*>(UT_Calloc(1, sizeof(CsmeAddrInfo)));
  if (csme == nullptr) return nullptr;
  std::memcpy(csme->aucDevMac, row.aucDevMac, 6);
  std::memcpy(csme->aucHostMac, row.aucHostMac, 6);
  csme->uiAckRequired = row.ucAckRequired;
  csme->usMaxChannels = channels;
  csme->pcIfName = copy_name(row.pcIfName);
  if (csme->pcIfName == nullptr) {
    UT_Free(csme);
    return nullptr;
  }
  return csme;
}

// Fills the device list from the configuration rows; 0 or a status.
VapiStatus build_devices() {
  uint32_t rows = 0;
  for (DeviceConfig* r = g_gtl.rows; r != nullptr; r = r->pstNext) ++rows;
  g_gtl.devices = static_cast<GtlDevice*>(UT_Calloc(rows, sizeof(GtlDevice)));
  if (g_gtl.devices == nullptr) {
    UT_ErrorLog(kVapiModGtl, " GTL_Init : Memory Alloc error while creating device list\r\n");
    return GTL_ERR_NOMEM;
  }
  // Set before the records are filled, so that release_layer covers the whole array when a later
  // step fails.
  g_gtl.count = rows;
  uint32_t i = 0;
  for (DeviceConfig* r = g_gtl.rows; r != nullptr; r = r->pstNext, ++i) {
    GtlDevice& d = g_gtl.devices[i];
    d.uiDevId = r->uiDevId;
    d.ucItfType = static_cast<uint8_t>(r->usItfType);
    d.iItfIndex = -1;
    d.ucDevType = r->ucDevType;
    d.ucModel = r->ucModel;
    // The test uses the row's own 16-bit value, because the 8-bit copy made above would let 256
    // pass as 0.
    if (r->usItfType > 1) return GTL_ERR_BAD_ITF_TYPE;
    // With the default flag set the row's own limit is ignored: a model 2 row gets 256 whatever
    // its usMaxChannels says, and a model above 2 gets 0.
    uint16_t channels = r->ucUseDefaultMaxChnls ? GTL_DefaultMaxChannels(r->ucModel) : r->usMaxChannels;
    d.pvAddrInfo = make_addr_info(*r, channels);
    if (d.pvAddrInfo == nullptr) {
      UT_ErrorLog(kVapiModGtl, " GTL_Init : Memory Alloc error\r\n");
      return GTL_ERR_NOMEM;
    }
    d.usMaxChannels = channels;
  }
  g_gtl.by_id = UT_CreateSortedArray(rows);
  if (g_gtl.by_id == nullptr) {
    UT_ErrorLog(kVapiModGtl, " GTL_Init : Memory Alloc error while creating device list\r\n");
    return GTL_ERR_NOMEM;
  }
  VapiStatus status = SUCCESS;
  for (uint32_t k = 0; k < rows; ++k) {
    GtlDevice& d = g_gtl.devices[k];
    UT_TRACE(kVapiModGtl, 1, "GTL_Init: Adding Device(DevId %u,Itftype %d) to devlist\r\n", d.uiDevId,
             d.ucItfType);
    // The first row of the matching type wins. A type 1 device passes the check above, but the
    // table has no row of that type, so it keeps -1, is left out of by_id, and GTL_Open answers
    // GTL_ERR_INVALID_DEVID for it.
    for (uint32_t j = 0; j < g_gtl.interfaces; ++j) {
      if (g_interfaces[j].ucItfType != d.ucItfType) continue;
      d.iItfIndex = static_cast<int32_t>(j);
      break;
    }
    if (d.iItfIndex < 0) continue;  // no interface of its type: absent
    UtArrayPair pair{d.uiDevId, &d};
    // A failed insertion does not end the loop; the status is kept and makes GTL_Init undo
    // everything afterwards.
    if (UT_AddElement(g_gtl.by_id, &pair) != 0) {
      UT_ErrorLog(kVapiModGtl, " GTL_Init : ERROR while adding device\r\n");
      status = GTL_ERR_ITF_FAILED;
    }
  }
  return status;
}

// The open device record of `id`, or the status why there is none.
GtlDevice* find_device(uint32_t id) {
  // Finds a device whether it is open or not, so callers that need a handle test ucOpen
  // themselves. Null covers both an id that is not configured and a device left out for want of an
  // interface.
  UtArrayPair* pair = UT_SearchElement(id, g_gtl.by_id);
  return pair ? static_cast<GtlDevice*>(pair->value) : nullptr;
}

// Meant for a device that came from find_device: only those are sure to have an iItfIndex of 0 or
// more.
GtlOps* ops_of(const GtlDevice* d) { return g_interfaces[d->iItfIndex].pstOps; }

}  // namespace

// Builds the device list first, since each interface's init function receives it, then starts the
// interfaces in table order. initialised is set last, so the other calls are refused until all
// interfaces are up.
VapiStatus GTL_Init(GtlReadCallback callback) {
  UT_TRACE(kVapiModGtl, 1, "GTL_Init: ENTRY\r\n");
  uint32_t interfaces = count_interfaces();
  UT_TRACE(kVapiModGtl, 1, "GTL_Init: Number of Interfaces = %d\r\n", static_cast<int>(interfaces));
  if (g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL already initialized\r\n");
    return GTL_ERR_ALREADY_INIT;
  }
  if (callback == nullptr) {
    UT_ErrorLog(kVapiModGtl, " GTL Call back is NULL\r\n");
    return GTL_ERR_NULL_POINTER;
  }
  g_gtl.interfaces = interfaces;
  g_gtl.rows = USR_QueryDeviceEnumerate();
  if (g_gtl.rows == nullptr) {
    UT_ErrorLog(kVapiModGtl, "Error while getting Device Configuration\r\n");
    return GTL_ERR_NO_CONFIG;
  }
  VapiStatus status = build_devices();
  if (status != SUCCESS) {
    release_layer(false);
    return status;
  }
  for (uint32_t i = 0; i < interfaces; ++i) {
    auto* ops = static_cast<GtlOps*>(UT_Calloc(1, sizeof(GtlOps)));
    if (ops == nullptr) {
      UT_ErrorLog(kVapiModGtl, " GTL_Init : Memory Alloc error while creating device list\r\n");
      release_layer(true);
      return GTL_ERR_NOMEM;
    }
    VapiStatus rc = g_interfaces[i].pfnInit(callback, ops, g_gtl.devices, g_gtl.count);
    // Only a negative status counts as failure. The operations are not in the table yet, so
    // release_layer would miss them and they are freed by hand; it shuts down the interfaces
    // started earlier.
    if (rc < 0) {
      UT_Free(ops);
      UT_ErrorLog(kVapiModGtl, "Failed to initialize GTL Adapter\r\n");
      release_layer(true);
      return rc;
    }
    g_interfaces[i].pstOps = ops;
  }
  g_gtl.initialised = true;
  UT_TRACE(kVapiModGtl, 1, "GTL_Init: EXIT\r\n");
  return SUCCESS;
}

// Hands the device's address record to the interface and keeps the handle it gives back for Close,
// Reset and Write. The interface's own error code is replaced by GTL_ERR_ITF_FAILED, and the
// device record changes only after success.
VapiStatus GTL_Open(uint32_t uiDevId) {
  UT_TRACE(kVapiModGtl, 1, "GTL_Open: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_Open : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = find_device(uiDevId);
  if (d == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GTL_Open: Device %d does not exist\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_INVALID_DEVID;
  }
  if (d->ucOpen) {
    UT_ErrorLog(kVapiModGtl, "GTL_Open: Device %d is already open\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_ALREADY_OPEN;
  }
  void* handle = nullptr;
  if (ops_of(d)->Open(uiDevId, d->pvAddrInfo, &handle, d->ucDevType) != 0) {
    UT_ErrorLog(kVapiModGtl, "GTL_Open: Error opening Device %d\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_ITF_FAILED;
  }
  d->pvHandle = handle;
  d->ucOpen = 1;
  UT_TRACE(kVapiModGtl, 1, "GTL_Open: Opened Device %d successfully\r\n", static_cast<int>(uiDevId));
  UT_TRACE(kVapiModGtl, 1, "GTL_Open: EXIT\r\n");
  return SUCCESS;
}

VapiStatus GTL_Close(uint32_t uiDevId) {
  UT_TRACE(kVapiModGtl, 1, "GTL_Close: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_Close : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = find_device(uiDevId);
  if (d == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GTL_Close: Device %d does not exist\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_INVALID_DEVID;
  }
  if (!d->ucOpen) {
    UT_ErrorLog(kVapiModGtl, "GTL_Close: Device %d is already closed\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_NOT_OPEN;
  }
  // On failure the device stays marked open and keeps its handle, so the close can be repeated.
  if (ops_of(d)->Close(d->pvHandle) != 0) {
    UT_ErrorLog(kVapiModGtl, "GTL_Close: Error closing Device %d\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_ITF_FAILED;
  }
  d->ucOpen = 0;
  d->pvHandle = nullptr;
  UT_TRACE(kVapiModGtl, 1, "GTL_Close: Closed Device %d successfully\r\n", static_cast<int>(uiDevId));
  UT_TRACE(kVapiModGtl, 1, "GTL_Close: EXIT\r\n");
  return SUCCESS;
}

// There is no test for an open device here, so the interface's Reset may be handed a null handle.
// TETH_Reset ignores the handle and returns SUCCESS.
VapiStatus GTL_Reset(uint32_t uiDevId) {
  UT_TRACE(kVapiModGtl, 1, "GTL_Reset: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_Reset : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  GtlDevice* d = find_device(uiDevId);
  if (d == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GTL_Reset: Device %d does not exist\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_INVALID_DEVID;
  }
  if (ops_of(d)->Reset(d->pvHandle) != 0) {
    UT_ErrorLog(kVapiModGtl, "GTL_Reset: Error resetting Device %d\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_ITF_FAILED;
  }
  UT_TRACE(kVapiModGtl, 1, "GTL_Reset: EXIT\r\n");
  return SUCCESS;
}

VapiStatus GTL_Write(uint32_t uiDevId, GtlMsg* pstMsg) {
  UT_TRACE(kVapiModGtl, 1, "GTL_Write: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_Write : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  if (pstMsg == nullptr) {
    UT_ErrorLog(kVapiModGtl, " GTL_Write : The message pointer is NULL \r\n");
    return GTL_ERR_NULL_POINTER;
  }
  GtlDevice* d = find_device(uiDevId);
  if (d == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GTL_Write: Device %d does not exist\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_INVALID_DEVID;
  }
  if (!d->ucOpen) {
    UT_ErrorLog(kVapiModGtl, "GTL_Write: Device %d is not open\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_NOT_OPEN;
  }
  if (ops_of(d)->Write(d->pvHandle, pstMsg) != 0) {
    UT_ErrorLog(kVapiModGtl, "GTL_Write: Error writing to device %d\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_ITF_FAILED;
  }
  UT_TRACE(kVapiModGtl, 1, "GTL_Write: EXIT\r\n");
  return SUCCESS;
}

VapiStatus GTL_QueryInterface(uint32_t uiDevId, GtlDeviceInfo* pstInfo) {
  UT_TRACE(kVapiModGtl, 1, "GTL_QueryInterface: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_QueryInterface : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  if (pstInfo == nullptr || pstInfo->pvAddrBuf == nullptr) {
    UT_ErrorLog(kVapiModGtl, " GTL_QueryInterface : The interface pointer is NULL \r\n");
    return GTL_ERR_NULL_POINTER;
  }
  GtlDevice* d = find_device(uiDevId);
  if (d == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GTL_QueryInterface : Device %d does not exist\r\n", static_cast<int>(uiDevId));
    return GTL_ERR_INVALID_DEVID;
  }
  pstInfo->ucItfType = d->ucItfType;
  // The copy is shallow: the name pointer in the caller's buffer still points at the layer's
  // string, so the caller must not free it and can use it only until release_layer runs.
  if (d->ucItfType == 0)
    std::memcpy(pstInfo->pvAddrBuf, d->pvAddrInfo, sizeof(CsmeAddrInfo));
  else
    std::memcpy(pstInfo->pvAddrBuf, d->pvAddrInfo, sizeof(PciAddrInfo));
  pstInfo->ucDevType = d->ucDevType;
  pstInfo->ucModel = d->ucModel;
  pstInfo->usMaxChannels = d->usMaxChannels;
  UT_TRACE(kVapiModGtl, 1, "GTL_QueryInterface: EXIT\r\n");
  return SUCCESS;
}

// The interfaces' shut-down ends every device; they are not closed one by one.
VapiStatus GTL_Shutdown() {
  UT_TRACE(kVapiModGtl, 1, "GTL_Shutdown: ENTRY\r\n");
  if (!g_gtl.initialised) {
    UT_ErrorLog(kVapiModGtl, "GTL_Shutdown : GTL not initialized\r\n");
    return GTL_ERR_NOT_INIT;
  }
  // This loop only traces; the record of a device left out of by_id is freed below all the same.
  for (uint32_t i = 0; i < g_gtl.count; ++i)
    if (find_device(g_gtl.devices[i].uiDevId) == nullptr)
      UT_TRACE(kVapiModGtl, 1, "GTL_Shutdown: Device %d does not exist\r\n",
               static_cast<int>(g_gtl.devices[i].uiDevId));
  release_layer(true);
  g_gtl.initialised = false;
  UT_TRACE(kVapiModGtl, 1, "GTL_Shutdown: EXIT\r\n");
  return SUCCESS;
}

// Logs four header fields and up to 30 payload bytes, for host-form messages only and only when
// the module's trace level is 1 or lower.
void GTL_PrintMsg(const GtlMsg* pstMsg) {
  if (pstMsg == nullptr || !msp_host_form(pstMsg)) return;
  if (VapiTraceLevels[kVapiModGtl].load(std::memory_order_relaxed) > 1) return;
  UT_Log(kVapiModGtl, 1, "msg_id:%04x, param1:%04x, param2:%04x, param3:%04x\r\n", pstMsg->usFlags,
         pstMsg->usLength, pstMsg->usMspChnl, pstMsg->usReserved);
  if (pstMsg->pucPayload != nullptr) {
    char line[kUtLogMax + 1] = "";
    size_t used = 0;
    uint32_t shown = pstMsg->uiByteLen < 30 ? pstMsg->uiByteLen : 30;
    for (uint32_t i = 0; i < shown; ++i) {
      // The width of 2 includes the 0x prefix, so 5 prints as 0x5, 255 as 0xff and 0 as 00. An
      // entry takes at most five characters with its space, so 30 of them need 150.
      int n = msp_payload_byte_secret(pstMsg, i)
                  ? std::snprintf(line + used, sizeof line - used, "xx ")
                  : std::snprintf(line + used, sizeof line - used, "%#02x ", pstMsg->pucPayload[i]);
      if (n > 0) used += static_cast<size_t>(n);
    }
    UT_Log(kVapiModGtl, 1, "%s", line);
  }
  UT_Log(kVapiModGtl, 1, "\r\n\r\n");
}
