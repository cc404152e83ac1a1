// The receive side of the CSME transport: the MAC table that names the device behind
// a source MAC, and the rebuilding of a received packet into a GtlMsg. Everything read
// from a packet is checked against what the driver says it filled.
#include <cstring>
#include <mutex>

#include "VAPI/transport/teth.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vapi_opt.h"
#include "platform/byteorder.h"

namespace {

struct MacNode {
  uint8_t mac[6];
  uint32_t dev_id;
  MacNode* next;
};

std::mutex g_mac_lock;  // opens write the table while the receive thread reads it
MacNode* g_buckets[kMacBuckets];

unsigned bucket_of(const uint8_t m[6]) {
  return (get_be16(m + 2) ^ get_be16(m + 4)) & 0x3FFu;
}

// One received buffer, as far as it was received.
struct RxBuffer {
  CsmeBufHdr hdr;
  const uint8_t* words;
  uint32_t words_received;  // whole words inside the received bytes and the buffer
};

bool read_buffers(const uint8_t* buffers, size_t received, int32_t count, RxBuffer* out) {
  for (int32_t i = 0; i < count; ++i) {
    size_t start = static_cast<size_t>(i) * kCsmeBufLen;
    if (start + kCsmeBufHdrLen > received) return false;
    const uint8_t* buf = buffers + start;
    size_t have = received - start < kCsmeBufLen ? received - start : kCsmeBufLen;
    out[i].hdr = csme_buf_hdr_decode(buf);
    out[i].words = buf + kCsmeBufHdrLen;
    out[i].words_received = static_cast<uint32_t>((have - kCsmeBufHdrLen) / 2);
  }
  return true;
}

// Writes one command into `cmd`, which has room for `slot` bytes (at least 6).
void rebuild_command(uint8_t* cmd, uint32_t slot, const RxBuffer& b, bool host) {
  const CsmeBufHdr& h = b.hdr;
  if (host) {
    cmd[0] = h.ucLength;
    cmd[1] = h.ucIndex;
    cmd[2] = h.ucType;
    cmd[3] = h.ucClass;
  } else {
    cmd[0] = h.ucIndex;
    cmd[1] = h.ucLength;
    cmd[2] = h.ucClass;
    cmd[3] = h.ucType;
  }
  put_le16(cmd + 4, h.usFcode);
  uint32_t words = h.usWords;
  if (words > b.words_received) words = b.words_received;
  if (words > (slot - 6) / 2) words = (slot - 6) / 2;  // the excess of a too-large count is cut
  std::memcpy(cmd + 6, b.words, words * 2);
}

}  // namespace

int add_eth_deviceId(const uint8_t mac[6], uint32_t uiDevId) {
  UT_TRACE(kVapiModGtl, 1, "add_eth_deviceId: ENTRY\n");
  std::lock_guard<std::mutex> lock(g_mac_lock);
  MacNode** link = &g_buckets[bucket_of(mac)];
  for (; *link != nullptr; link = &(*link)->next)
    if (std::memcmp((*link)->mac, mac, 6) == 0) return 0;  // keeps its first id
  auto* node = static_cast<MacNode*>(UT_Calloc(1, sizeof(MacNode)));
  if (node == nullptr) return TETH_ERR_NOMEM;
  std::memcpy(node->mac, mac, 6);
  node->dev_id = uiDevId;
  *link = node;
  UT_TRACE(kVapiModGtl, 1, "add_eth_deviceId: EXIT\n");
  return 0;
}

int eth_deviceId_lookup(const uint8_t mac[6], uint32_t* puiDevId) {
  UT_TRACE(kVapiModGtl, 1, "eth_deviceId_lookup: ENTRY\n");
  std::lock_guard<std::mutex> lock(g_mac_lock);
  for (MacNode* n = g_buckets[bucket_of(mac)]; n != nullptr; n = n->next) {
    if (std::memcmp(n->mac, mac, 6) != 0) continue;
    if (puiDevId != nullptr) *puiDevId = n->dev_id;
    UT_TRACE(kVapiModGtl, 1, "eth_deviceId_lookup: EXIT\n");
    return 0;
  }
  return TETH_ERR_UNKNOWN_MAC;
}

void TETH_FreeDeviceIds() {
  std::lock_guard<std::mutex> lock(g_mac_lock);
  for (auto& head : g_buckets) {
    while (head != nullptr) {
      MacNode* next = head->next;
      UT_Free(head);
      head = next;
    }
  }
}

void TETH_PrintFifoHdr(const uint8_t* buffer) {
  if (buffer == nullptr || VapiTraceLevels[kVapiModGtl].load(std::memory_order_relaxed) > 1) return;
  CsmeBufHdr h = csme_buf_hdr_decode(buffer);
  UT_Log(kVapiModGtl, 1, "Index:%x Length:%x\r\n", h.ucIndex, h.ucLength);
  UT_Log(kVapiModGtl, 1, "cmdclass:%x cmdtype:%x\r\n", h.ucClass, h.ucType);
  UT_Log(kVapiModGtl, 1, "fcode:%x\r\n", h.usFcode);
}

void TETH_PrintDeviceInfo(const CsmeAddrInfo* info) {
  if (VapiTraceLevels[kVapiModGtl].load(std::memory_order_relaxed) > 2) return;
  if (info == nullptr) {
    UT_Log(kVapiModGtl, 2, "Device Info is NULL\r\n");
    return;
  }
  UT_Log(kVapiModGtl, 2, "Device Info: \r\n");
  UT_Log(kVapiModGtl, 2, "Device MAC: ");
  for (int i = 0; i < 5; ++i) UT_Log(kVapiModGtl, 2, "%x:", info->aucDevMac[i]);
  UT_Log(kVapiModGtl, 2, "%x\r\n", info->aucDevMac[5]);
  UT_Log(kVapiModGtl, 2, "is Ack required: %x\r\n", info->uiAckRequired);
}

GtlMsg* TETH_BuildMsg(const uint8_t addr_bytes[kCsmeAddrLen], int32_t count, const uint8_t* buffers,
                      size_t received, uint32_t* puiDevId) {
  if (count <= 0) return nullptr;
  if (count > static_cast<int32_t>(kCsmeMaxBufs)) {
    UT_ErrorLog(kVapiModGtl, "TETH_RcvHandler : Invalid buffer count %d\r\n", static_cast<int>(count));
    return nullptr;
  }
  RxBuffer b[kCsmeMaxBufs];
  if (!read_buffers(buffers, received, count, b)) {
    UT_ErrorLog(kVapiModGtl, "TETH_RcvHandler : Buffer count %d beyond the packet\r\n", static_cast<int>(count));
    return nullptr;
  }
  CsmeSockAddr addr = csme_addr_decode(addr_bytes);
  uint32_t dev_id = 0;
  if (eth_deviceId_lookup(addr.aucSrcMac, &dev_id) != 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_RcvHandler : Unable to lookup device MAC \r\n");
    return nullptr;
  }
  bool boot = b[0].hdr.ucClass == kMspClassBoot;
  uint16_t flags;
  switch (addr.usKind) {
    case 1:
      flags = boot ? kGtlMsgBoot : kGtlMsgCommand;
      break;
    case 2:
      flags = 1;
      break;
    case 3:
      flags = 0;
      break;
    default:
      UT_ErrorLog(kVapiModGtl, "Invalid Message from MSP\r\n");
      return nullptr;
  }
  // Payload: a boot loader message is its first buffer's words behind a 6-byte header;
  // otherwise each command's length rounded up to 4, and 4 zero bytes behind the last
  // when there are several.
  uint32_t length = 0;
  if (boot) {
    uint32_t words = b[0].hdr.usWords < b[0].words_received ? b[0].hdr.usWords : b[0].words_received;
    length = words * 2 + 6;
  } else {
    for (int32_t i = 0; i < count; ++i) {
      if (b[i].hdr.ucLength < kMspHeaderLen) {
        UT_ErrorLog(kVapiModGtl, "TETH_RcvHandler : Invalid command length %u\r\n", b[i].hdr.ucLength);
        return nullptr;
      }
      length += msp_round4(b[i].hdr.ucLength);
    }
    if (count > 1) length += 4;
  }
  auto* msg = static_cast<GtlMsg*>(UT_Calloc(1, sizeof(GtlMsg)));
  // 4 zero bytes beyond the length, as behind every command the library builds.
  uint8_t* payload = msg ? static_cast<uint8_t*>(UT_Calloc(length + 4, 1)) : nullptr;
  if (payload == nullptr) {
    UT_ErrorLog(kVapiModGtl, "TETH_RcvHandler : Memory is Not avilable \r\n");
    UT_Free(msg);
    return nullptr;
  }
  msg->usFlags = flags;
  msg->usLength = static_cast<uint16_t>(length);
  msg->uiByteLen = length;
  msg->usMspChnl = addr.usMspChnl;
  msg->pucPayload = payload;
  bool host = (flags & kGtlFlagHostForm) != 0;
  if (addr.usKind == 1 && host) TETH_PrintFifoHdr(buffers);
  if (boot) {
    rebuild_command(payload, length, b[0], host);  // one command: the first buffer
  } else {
    uint32_t pos = 0;
    for (int32_t i = 0; i < count; ++i) {
      uint32_t slot = msp_round4(b[i].hdr.ucLength);
      rebuild_command(payload + pos, slot, b[i], host);
      pos += slot;
    }
  }
  if (puiDevId != nullptr) *puiDevId = dev_id;
  return msg;
}

void TETH_FreeMsg(GtlMsg* msg) {
  if (msg == nullptr) return;
  UT_Free(msg->pucPayload);
  UT_Free(msg);
}
