// fuzz-libs: voicemail link linkstack vapi platform board
// One "/proc/net/dev" line of any bytes: the interface name stays within its 127
// characters and a parsed line names eth0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "voicemail/vm_nms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string line(reinterpret_cast<const char*>(data), size);
  char name[128];
  std::memset(name, 'X', sizeof name);
  const char* rest = netdev_skip_ifname(line.c_str(), name);
  if (std::memchr(name, 0, sizeof name) == nullptr) std::abort();
  if (rest != nullptr && (rest < line.c_str() || rest > line.c_str() + line.size())) std::abort();
  NmsPacketData d{};
  if (nms_parse_proc_net_dev(line.c_str(), &d) && std::strstr(line.c_str(), "eth0") == nullptr) std::abort();
  return 0;
}
