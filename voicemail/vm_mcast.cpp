#include "voicemail/vm_mcast.h"

#include "platform/byteorder.h"
#include "voicemail/vm_passthru.h"

uint32_t g_mcast_groups[kMcastGroups];

namespace {

constexpr unsigned kMacByte2 = 12;  // command offset of MAC byte 2 in row 23 (01 00 stand before)

}  // namespace

int vc_mcast_group_add(uint32_t group) {
  uint32_t* free_entry = nullptr;
  for (uint32_t& g : g_mcast_groups) {
    if (g == group) return 2;
    if (g == 0 && free_entry == nullptr) free_entry = &g;
  }
  if (free_entry == nullptr) return 0;
  *free_entry = group;
  // The group's octets as they stand on the wire: 01 00 5E, then octets 2 to 4.
  uint8_t octet[4];
  put_host32(octet, group);
  auto lock = passthru_row_lock(kRowMcastGroup);
  uint8_t* mac = g_passthru_tmpl[kRowMcastGroup].payload + kMacByte2;
  mac[0] = 0x5E;
  mac[1] = octet[1];
  mac[2] = octet[2];
  mac[3] = octet[3];
  Set_PassThru_Cmd_Device(kRowMcastGroup);
  return 1;
}
