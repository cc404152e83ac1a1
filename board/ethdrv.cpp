// The board's Ethernet driver, as far as the host lacks it: the device-private ioctls
// (thread registry, 802.1Q tag, one word), the kernel's default IP TOS setting, and an
// "eth1" towards the DSP when the host has no such interface. Recorded settings are
// mirrored to dev/eth0.state below the board root.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "board/board_opt.h"
#include "board/host.h"
#include "platform/ethdrv_layout.h"

namespace {

// One thread as the registry ioctl reported it; nothing here checks that pid and tid name a live
// thread, so thread_state must cope with stale ones.
struct RegistryEntry {
  uint32_t pid;
  uint32_t tid;
  std::string name;
};

// The one lock covers both members. The public entry points take it and the helpers below rely on
// it being held; std::mutex is not recursive, so a helper that locked again would hang.
struct DriverState {
  std::mutex lock;
  // Kept in order of registration, duplicates included, because kRegistryRead can address entries
  // by position.
  std::vector<RegistryEntry> registry;
  std::map<std::string, std::string> settings;  // mirrored to dev/eth0.state
};
DriverState& driver() { return board_immortal<DriverState>(); }

// Call with the driver lock held. The whole file is rewritten from the map each time, sorted by
// key, and a failed write still leaves the setting in memory.
void record(const std::string& key, const std::string& value) {
  driver().settings[key] = value;
  std::string text;
  for (const auto& kv : driver().settings) text += kv.first + "=" + kv.second + "\n";
  board_host_write_file("dev/eth0.state", text);
}

// Runs under the lock taken by board_net_ioctl. A break from the switch, for a buffer too short
// for its command or an unknown command, ends in the EINVAL at the bottom.
int registry_ioctl(struct ifreq* req) {
  auto* buf = static_cast<uint8_t*>(ethdrv_registry_buffer(req));
  uint32_t len = ethdrv_registry_length(req);
  uint8_t command = ethdrv_data(req)[0];
  if (buf == nullptr && command != kRegistryText) {
    errno = EFAULT;
    return -1;
  }
  switch (command) {
    case kRegistryRegister: {
      // Asks for at least one byte of name; strnlen then stops at the buffer's end, so a name
      // without a NUL is accepted.
      if (len < kRegistryNameAt + 1) break;
      const char* name = reinterpret_cast<const char*>(buf + kRegistryNameAt);
      size_t name_len = strnlen(name, len - kRegistryNameAt);
      driver().registry.push_back({ethdrv_registry_pid(buf), ethdrv_registry_tid(buf), std::string(name, name_len)});
      return 0;
    }
    case kRegistryUnregister: {
      if (len < kRegistryNameAt) break;
      uint32_t pid = ethdrv_registry_pid(buf), tid = ethdrv_registry_tid(buf);
      for (auto it = driver().registry.begin(); it != driver().registry.end(); ++it) {
        // A pid of 0 matches any process. Only the first match goes, so a thread registered twice
        // needs two calls.
        if (it->tid == tid && (pid == 0 || it->pid == pid)) {
          driver().registry.erase(it);
          return 0;
        }
      }
      errno = ENOENT;
      return -1;
    }
    case kRegistryRead: {
      if (len < kRegistryNameAt) break;
      int32_t selector = static_cast<int32_t>(ethdrv_registry_pid(buf));
      const RegistryEntry* found = nullptr;
      if (selector < 0) {
        // Negative selectors count positions from the front: -1 gives index 0, -2 gives index 1.
        // This lets a caller walk the list until ESRCH.
        size_t n = static_cast<size_t>(-(static_cast<int64_t>(selector) + 1));
        if (n < driver().registry.size()) found = &driver().registry[n];
      } else {
        // The loop runs on after a match, so among entries with the same tid the latest registered
        // is returned.
        for (const auto& e : driver().registry)
          if (e.tid == static_cast<uint32_t>(selector)) found = &e;
      }
      if (found == nullptr) {
        errno = ESRCH;
        return -1;
      }
      size_t room = len - kRegistryNameAt;
      // Keeps a byte for the NUL: with room 8, an 8-letter name is cut to 7. With room 0 only the
      // pid is written.
      size_t n = found->name.size() < room ? found->name.size() : (room ? room - 1 : 0);
      put_le32(buf + kRegistryPidAt, found->pid);
      if (room) {
        std::memcpy(buf + kRegistryNameAt, found->name.data(), n);
        buf[kRegistryNameAt + n] = 0;
      }
      // The reported length leaves out the terminating NUL.
      ethdrv_registry_set_length(req, static_cast<uint32_t>(kRegistryNameAt + n));
      return 0;
    }
    case kRegistryText:
      return 0;
  }
  errno = EINVAL;
  return -1;
}

// The first data byte selects the area; base and size go back as two little-endian 32-bit words,
// at offsets 0 and 4.
int mem_area_ioctl(struct ifreq* req) {
  auto* buf = static_cast<uint8_t*>(ethdrv_registry_buffer(req));
  BoardMemArea area;
  if (buf == nullptr || ethdrv_registry_length(req) < kMemAreaAnswer) {
    errno = EFAULT;
    return -1;
  }
  if (!board_mem_area(ethdrv_data(req)[0], &area)) {
    errno = EINVAL;
    return -1;
  }
  put_le32(buf, static_cast<uint32_t>(area.base));
  put_le32(buf + 4, static_cast<uint32_t>(area.size));
  return 0;
}

// A thread's state letter and priority as the host's kernel gives them.
void thread_state(uint32_t pid, uint32_t tid, char* state, long* priority) {
  *state = '?';
  *priority = 0;
  std::string stat;
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  // A thread that has ended has no stat file; the caller then shows '?' and 0.
  if (f == nullptr) return;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The thread name sits in parentheses and may itself hold spaces or ')', so parsing starts after
  // the last one.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return;
  long fields[16] = {};
  char st = '?';
  // The state is field 3 of the stat line, so fields[0] is field 4 and fields[14] is field 18, the
  // priority. It is taken only if all 16 conversions succeed.
  if (std::sscanf(close + 1, " %c %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &st, &fields[0],
                  &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7], &fields[8],
                  &fields[9], &fields[10], &fields[11], &fields[12], &fields[13], &fields[14]) >= 16) {
    *priority = fields[14];
  }
  *state = st;
}

// The comparison includes the terminating NUL, so "eth10" does not match.
bool is_eth1_request(unsigned long request, struct ifreq* req) {
  return (request == SIOCGIFHWADDR || request == SIOCGIFINDEX || request == SIOCGIFFLAGS) &&
         std::strncmp(req->ifr_name, "eth1", IFNAMSIZ) == 0;
}

}  // namespace

int board_net_ioctl(int fd, unsigned long request, void* arg) {
  auto* req = static_cast<struct ifreq*>(arg);
  // Linux reserves these sixteen request numbers for device-private use; they are answered here
  // and never reach the host's ioctl.
  if (request >= 0x89F0 && request <= 0x89FF) {
    if (req == nullptr) {
      errno = EFAULT;
      return -1;
    }
    std::lock_guard<std::mutex> lock(driver().lock);
    // A name may fill all of ifr_name without a NUL, hence the bounded length.
    std::string ifname(req->ifr_name, strnlen(req->ifr_name, IFNAMSIZ));
    switch (request) {
      case kEthIoctlThreadRegistry:
        return registry_ioctl(req);
      case kEthIoctlVlanSet:
        // The tag is read big-endian: bytes 0x00 0x64 on eth0 are recorded as "eth0.vlan_tag=100".
        record(ifname + ".vlan_tag", std::to_string(get_be16(ethdrv_data(req))));
        return 0;
      case kEthIoctlVlanClear:
        // Overwrites the tag's key instead of erasing it, so the state file shows that it was
        // cleared.
        record(ifname + ".vlan_tag", "none");
        return 0;
      case kEthIoctlWord:
        record(ifname + ".word", std::to_string(get_be32(ethdrv_data(req))));
        return 0;
      case kEthIoctlMemWindow:
        return mem_area_ioctl(req);
      default:
        errno = EOPNOTSUPP;
        return -1;
    }
  }
  int rc = ::ioctl(fd, request, arg);
  // The host is asked first, so a real eth1 takes precedence; only ENODEV brings in the emulated
  // answers.
  if (rc < 0 && errno == ENODEV && req != nullptr && is_eth1_request(request, req)) {
    if (request == SIOCGIFHWADDR) {
      req->ifr_hwaddr.sa_family = 1;  // ARPHRD_ETHER
      std::memcpy(req->ifr_hwaddr.sa_data, kEth1Mac, 6);
    } else if (request == SIOCGIFINDEX) {
      req->ifr_ifindex = kEth1Index;
    } else {
      req->ifr_flags = IFF_UP | IFF_RUNNING;
    }
    return 0;
  }
  return rc;
}

// The heading is written even when no thread matches, so callers must go by the result, not by
// whether out is empty.
bool board_thread_text(uint32_t pid, std::string& out) {
  std::lock_guard<std::mutex> lock(driver().lock);
  out = "  tid    state prio name\n\r";
  bool any = false;
  for (const auto& e : driver().registry) {
    if (e.pid != pid) continue;
    char state;
    long prio;
    thread_state(e.pid, e.tid, &state, &prio);
    char row[320];
    std::snprintf(row, sizeof row, "%6u  %c     %4ld %s\n\r", e.tid, state, prio, e.name.c_str());
    out += row;
    any = true;
  }
  return any;
}

int board_sysctl_write(const int* name, int name_len, const void* value, size_t len) {
  if (name == nullptr || value == nullptr || name_len <= 0) {
    errno = EINVAL;
    return -1;
  }
  // The numeric path becomes the key: {3, 5, 37} gives "sysctl.3.5.37", which is stored as
  // "ip_tos" below.
  std::string key = "sysctl";
  for (int i = 0; i < name_len; ++i) key += "." + std::to_string(name[i]);
  long v = 0;
  // A single byte is read unsigned, so 0xB8 is recorded as 184; from four bytes up the first int
  // counts.
  if (len == 1)
    v = *static_cast<const unsigned char*>(value);
  else if (len >= sizeof(int))
    v = *static_cast<const int*>(value);
  std::lock_guard<std::mutex> lock(driver().lock);
  record(key == "sysctl.3.5.37" ? "ip_tos" : key, std::to_string(v));
  return 0;
}
