// The device configuration: ten built-in rows, of which the library opens device 0 (the
// board's DSP behind "eth1"), and the host MAC of each row's interface.
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vapi_opt.h"
#include "platform/seam.h"

namespace {

// Static storage handed out by USR_QueryDeviceEnumerate and rewritten on each call, so a caller
// must not free the rows or keep its own changes in them.
DeviceConfig g_rows[kConfigRows];

// Row 0: the board's DSP on "eth1"; rows 1 to 9: further DSPs on "eth0" with the MACs
// 00:11:22:33:44:56 to 00:11:22:33:44:5E, which this board does not have.
void fill_rows() {
  for (unsigned i = 0; i < kConfigRows; ++i) {
    DeviceConfig& r = g_rows[i];
    r = {};
    r.pstNext = i + 1 < kConfigRows ? &g_rows[i + 1] : nullptr;
    r.usItfType = 0;
    r.uiDevId = i;
    r.ucDevType = i == 0 ? 0 : 1;
    r.ucModel = 0;
    r.ucUseDefaultMaxChnls = 1;
    if (i == 0) {
      std::memcpy(r.aucDevMac, kDsp0Mac, 6);
    } else {
      const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x55 + i)};
      std::memcpy(r.aucDevMac, mac, 6);
    }
    std::memcpy(r.aucHostMac, kDefaultHostMac, 6);
    r.pcIfName = i == 0 ? "eth1" : "eth0";
    r.ucAckRequired = 1;
  }
}

}  // namespace

// Either output may be null, which skips its query. On -2 the MAC may already have been written,
// when only the index query failed.
int gtl_if_query(const char* name, int protocol, uint8_t mac[6], int32_t* index) {
  int fd = socket(AF_PACKET, SOCK_RAW, protocol);
  if (fd < 0) return -1;
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  // The zeroed structure supplies the terminator; a longer name is cut at 15 characters.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int rc = 0;
  if (mac != nullptr) {
    if (board().net_ioctl(fd, SIOCGIFHWADDR, &req) != 0)
      rc = -2;
    else
      std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  }
  // The address and the index share one union in ifreq, so the MAC has to be copied out before
  // this second query overwrites it; the name lies outside that union and still serves.
  if (rc == 0 && index != nullptr) {
    if (board().net_ioctl(fd, SIOCGIFINDEX, &req) != 0)
      rc = -2;
    else
      *index = req.ifr_ifindex;
  }
  // close can change errno, and GetHostMac logs the error of the failed query.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int GetHostMac(const char* pcEthName, uint8_t* pcHostMacAddr) {
  UT_TRACE(kVapiModGtl, 1, "GetHostMac(): ENTRY\r\n");
  if (pcEthName == nullptr || pcHostMacAddr == nullptr) {
    UT_ErrorLog(kVapiModGtl, "GetHostMac: EthName/pcHostMacAddr passed to the function is NULL\r\n");
    return -1;
  }
  // Protocol 0 is enough, as the socket serves only for the query and receives nothing.
  int rc = gtl_if_query(pcEthName, 0, pcHostMacAddr, nullptr);
  if (rc == -1) {
    UT_ErrorLog(kVapiModGtl, "GetHostMac: Socket:%s errno = %d", std::strerror(errno), errno);
    return -1;
  }
  if (rc == -2) {
    UT_ErrorLog(kVapiModGtl, "GetHostMac: IOCTL:%s", std::strerror(errno));
    return -1;
  }
  UT_TRACE(kVapiModGtl, 1, "GetHostMac():EXIT\r\n");
  return 0;
}

// The 0 for an unknown model is not reported as an error; build_devices takes it as the limit.
uint16_t GTL_DefaultMaxChannels(uint8_t ucModel) {
  switch (ucModel) {
    case 0:
    case 1:
      return 400;
    case 2:
      return 256;
    default:
      return 0;
  }
}

DeviceConfig* USR_QueryDeviceEnumerate() {
  UT_TRACE(kVapiModGtl, 1, "USR_QueryDeviceEnumerate: ENTRY\r\n");
  fill_rows();
  for (unsigned i = 0; i < kConfigRows; ++i) {
    DeviceConfig& r = g_rows[i];
    // The local buffer keeps a failed query from touching the row, which then retains the
    // kDefaultHostMac set by fill_rows.
    uint8_t mac[6];
    if (GetHostMac(r.pcIfName, mac) == 0)
      std::memcpy(r.aucHostMac, mac, 6);
    else
      UT_TRACE(kVapiModUsr, 4, "GetHostMac returned FAILURE so using default HostMAC\r\n");
    UT_TRACE(kVapiModUsr, 4, "Devid = %d Host Mac = %x %x %x %x %x %x ", static_cast<int>(i),
             r.aucHostMac[0], r.aucHostMac[1], r.aucHostMac[2], r.aucHostMac[3], r.aucHostMac[4],
             r.aucHostMac[5]);
  }
  UT_TRACE(kVapiModGtl, 1, "USR_QueryDeviceEnumerate: EXIT\r\n");
  return &g_rows[0];
}
