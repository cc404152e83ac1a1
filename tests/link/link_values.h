// Reading and setting the link state's values the way the tests compare them.
#pragma once

#include <cstdint>
#include <vector>

#include "link/control/link_msg.h"
#include "link/control/link_state.h"

inline std::vector<uint8_t> bytes_of(const MacBytes& mac) { return std::vector<uint8_t>(mac.begin(), mac.end()); }
// Byte `i` of a value held as its bytes were received.
inline uint8_t ie_byte(uint16_t value, int i) { return reinterpret_cast<const uint8_t*>(&value)[i]; }
// The call server's MAC for direct sending from its text, as the start-up sets it.
inline void set_durp_mac_from_text() {
  MacBytes mac{};
  hexstr_to_mac(mac.data(), str_durp_macaddr.get().c_str());
  g_durp_mac.set(mac);
}
