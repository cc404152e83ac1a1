// Emulated "/dev/bootenv": the boot loader's environment and the flash that holds it.
//
// The environment is dev/bootenv below the board root, one key=value line per boot
// variable in the boot loader's order (ipaddr, netmask, gatewayip, ethaddr, serverip,
// bootcmd, board_version, and whatever is set later); the address records read and
// write the same lines, so a test sets or reads them there. The flash is
// dev/bootenv.flash: 4 MiB, erased (0xFF) where nothing was written; sectors of 64 KiB,
// with the top 64 KiB in sectors of 8 KiB, the environment at 0x3F2000. Both files are
// made on the device's first open when missing.
//
// Knobs for tests: dev/bootenv.envaddr (a number, 0x for hexadecimal) is the address the
// environment reports, as a board with an older boot loader's layout would;
// dev/bootenv.writelimit (a flash address) makes every write stop there, reporting the
// bytes that landed before it, as a failing flash would.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "board/board_opt.h"
#include "board/device.h"
#include "board/host.h"
#include "platform/bootenv_layout.h"

namespace {

constexpr const char* kEnvFile = "dev/bootenv";
constexpr const char* kFlashFile = "dev/bootenv.flash";
constexpr const char* kEnvAddressKnob = "dev/bootenv.envaddr";
constexpr const char* kWriteLimitKnob = "dev/bootenv.writelimit";

// A number knob below the board root, or `fallback` when the file is missing or holds
// no number.
uint32_t knob(const char* rel, uint32_t fallback) {
  std::string text;
  if (!board_host_read_file(rel, text)) return fallback;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  return end == text.c_str() ? fallback : static_cast<uint32_t>(value);
}

using Env = BoardKeyValues;

int fail(int error) {
  errno = error;
  return -1;
}

// A NUL-terminated text within `size` bytes.
bool bounded(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

class DevBootEnv : public EmulatedDevice {
 public:
  DevBootEnv() {
    std::string text;
    if (!board_host_read_file(kEnvFile, text)) board_host_write_file(kEnvFile, kDefaultEnv);
    int fd = ::open(board_host_file(kFlashFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }

  int ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) return fail(EFAULT);
    std::lock_guard<std::mutex> lock(lock_);
    switch (request) {
      case kBootEnvGetNet:
        return get_net(static_cast<BootEnvNetInfo*>(arg));
      case kBootEnvSetNet:
        return set_net(*static_cast<const BootEnvNetInfo*>(arg));
      case kBootEnvGetMac:
        return get_mac(static_cast<uint8_t*>(arg));
      case kBootEnvSetMac:
        return set_mac(static_cast<const BootEnvMacRecord*>(arg)->mac);
      case kBootEnvGetServer:
        return get_address("serverip", static_cast<uint32_t*>(arg));
      case kBootEnvSetServer:
        return set_vars({{"serverip", dotted(*static_cast<const uint32_t*>(arg))}});
      case kBootEnvGetVar:
        return get_var(static_cast<BootEnvVar*>(arg));
      case kBootEnvSetVar:
        return set_var(*static_cast<const BootEnvVar*>(arg));
      case kBootEnvSectorSize:
        return sector_size(static_cast<BootEnvSectorQuery*>(arg));
      case kBootEnvEnvAddress:
        *static_cast<uint32_t*>(arg) = knob(kEnvAddressKnob, kEnvAddress);
        return 0;
      case kBootEnvFlashRead:
      case kBootEnvFlashWrite:
        return flash_io(static_cast<FlashIoRequest*>(arg), request == kBootEnvFlashWrite);
      case kBootEnvPassThrough:
        return 0;
      default:
        return fail(EINVAL);
    }
  }

 private:
  static Env load() {
    std::string text;
    board_host_read_file(kEnvFile, text);
    return board_host_kv_parse(text);
  }

  static bool store(const Env& env) {
    std::string text;
    for (const auto& kv : env) text += kv.first + "=" + kv.second + "\n";
    return board_host_write_file(kEnvFile, text);
  }

  static const std::string* find(const Env& env, const std::string& name) {
    for (const auto& kv : env)
      if (kv.first == name) return &kv.second;
    return nullptr;
  }

  static std::string dotted(uint32_t host_order) {
    struct in_addr a {};
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "0.0.0.0";
  }

  int set_vars(const Env& values) {
    Env env = load();
    for (const auto& kv : values) {
      bool found = false;
      for (auto& old : env) {
        if (old.first != kv.first) continue;
        old.second = kv.second;
        found = true;
      }
      if (!found) env.push_back(kv);
    }
    return store(env) ? 0 : fail(EIO);
  }

  int get_address(const char* key, uint32_t* out) {
    Env env = load();
    const std::string* text = find(env, key);
    struct in_addr a {};
    if (text == nullptr || inet_pton(AF_INET, text->c_str(), &a) != 1) return fail(ENOENT);
    *out = ntohl(a.s_addr);
    return 0;
  }

  int get_net(BootEnvNetInfo* info) {
    BootEnvNetInfo out{};
    if (get_address("ipaddr", &out.address) != 0 || get_address("gatewayip", &out.gateway) != 0 ||
        get_address("netmask", &out.netmask) != 0)
      return -1;
    *info = out;
    return 0;
  }

  int set_net(const BootEnvNetInfo& info) {
    return set_vars({{"ipaddr", dotted(info.address)},
                     {"netmask", dotted(info.netmask)},
                     {"gatewayip", dotted(info.gateway)}});
  }

  int get_mac(uint8_t* mac) {
    Env env = load();
    const std::string* text = find(env, "ethaddr");
    unsigned b[6];
    char tail;
    if (text == nullptr ||
        std::sscanf(text->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                    &tail) != 6)
      return fail(ENOENT);
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return 0;
  }

  int set_mac(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return set_vars({{"ethaddr", text}});
  }

  int get_var(BootEnvVar* var) {
    Env env = load();
    const std::pair<std::string, std::string>* found = nullptr;
    if (var->index < 0) {
      if (!bounded(var->name, sizeof var->name)) return fail(EINVAL);
      for (const auto& kv : env)
        if (kv.first == var->name && found == nullptr) found = &kv;
    } else if (static_cast<size_t>(var->index) < env.size()) {
      found = &env[static_cast<size_t>(var->index)];
    }
    if (found == nullptr) return fail(ENOENT);
    std::snprintf(var->name, sizeof var->name, "%s", found->first.c_str());
    std::snprintf(var->value, sizeof var->value, "%s", found->second.c_str());
    return 0;
  }

  // A variable's line must stay one line of the environment.
  int set_var(const BootEnvVar& var) {
    if (!bounded(var.name, sizeof var.name) || !bounded(var.value, sizeof var.value)) return fail(EINVAL);
    if (var.name[0] == '\0' || std::strpbrk(var.name, "=\n") != nullptr || std::strchr(var.value, '\n') != nullptr)
      return fail(EINVAL);
    return set_vars({{var.name, var.value}});
  }

  static int sector_size(BootEnvSectorQuery* query) {
    if (query->address >= kFlashSize) return fail(EINVAL);
    query->size = query->address >= kSmallSectorsFrom ? kSmallSector : kBigSector;
    return 0;
  }

  // Reads or writes flash; what lies past the flash file's end is erased (0xFF).
  static int flash_io(FlashIoRequest* req, bool write) {
    if (req->buffer == nullptr || req->offset > kFlashSize || req->length > kFlashSize - req->offset)
      return fail(EINVAL);
    int fd = ::open(board_host_file(kFlashFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(EIO);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    off_t size = st.st_size;
    auto* buf = static_cast<uint8_t*>(req->buffer);
    if (ok && write) {
      uint32_t limit = knob(kWriteLimitKnob, kFlashSize);
      uint32_t length = req->offset >= limit ? 0 : std::min(req->length, limit - req->offset);
      std::vector<uint8_t> erased(req->offset > size ? req->offset - static_cast<size_t>(size) : 0, 0xFF);
      ok = erased.empty() || ::pwrite(fd, erased.data(), erased.size(), size) == static_cast<ssize_t>(erased.size());
      ok = ok && (length == 0 || ::pwrite(fd, buf, length, req->offset) == static_cast<ssize_t>(length));
      req->length = length;
    } else if (ok) {
      std::memset(buf, 0xFF, req->length);
      ssize_t n = req->offset < size ? ::pread(fd, buf, req->length, req->offset) : 0;
      ok = n >= 0;
    }
    ::close(fd);
    return ok ? 0 : fail(EIO);
  }

  std::mutex lock_;
};

}  // namespace

std::shared_ptr<EmulatedDevice> board_devbootenv() { return board_device_instance<DevBootEnv>(); }
