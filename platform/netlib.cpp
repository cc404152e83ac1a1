// The network library's sockets: the interface list of direct sending, the ARP and
// ping contexts (each with its own lock, held across a whole send, resolution or
// ping), the 802.1Q tag and the kernel settings.
#include "platform/netlib.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/byteorder.h"
#include "platform/ethdrv_layout.h"
#include "platform/hooks.h"
#include "platform/netlib_common.h"
#include "platform/platform_opt.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

struct IfInfo {
  int index = 0;
  uint32_t ip = 0;  // host order; 0 when the interface has no IPv4 address
  uint8_t mac[6] = {};
};

// Index, address and MAC of interface `name`; false when it does not exist.
bool query_interface(const char* name, IfInfo& info) {
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return false;
  struct ifreq req {};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  if (board().net_ioctl(s.get(), SIOCGIFINDEX, &req) != 0) return false;
  // The ioctl results share one union inside ifreq, so each is copied out before the next request
  // overwrites it. The name lies outside that union and serves all three requests.
  info.index = req.ifr_ifindex;
  if (board().net_ioctl(s.get(), SIOCGIFHWADDR, &req) != 0) return false;
  std::memcpy(info.mac, req.ifr_hwaddr.sa_data, 6);
  info.ip = 0;
  // A missing IPv4 address is no failure: the interface still counts as existing, with ip left at
  // 0.
  if (board().net_ioctl(s.get(), SIOCGIFADDR, &req) == 0)
    info.ip = ntohl(reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr);
  return true;
}

// Link-level address for bind and sendto. A null `mac` leaves the hardware address zero, which is
// enough for a bind; the ARP request overwrites it with the broadcast address.
struct sockaddr_ll link_address(int index, uint16_t protocol, const uint8_t* mac) {
  struct sockaddr_ll to {};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(protocol);
  to.sll_ifindex = index;
  to.sll_halen = 6;
  if (mac != nullptr) std::memcpy(to.sll_addr, mac, 6);
  return to;
}

// A packet socket bound to `protocol` on the interface; -1 when it cannot be had.
int open_packet_socket(int index, uint16_t protocol) {
  // Non-blocking, because wait_frame calls recvfrom first and does its waiting in poll, where the
  // deadline limits it.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(protocol));
  if (fd < 0) return -1;
  struct sockaddr_ll at = link_address(index, protocol, nullptr);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads frames that arrive on `fd` (not those the board sends) until `accept` takes one
// or `timeout_ms` (at least 1) pass on the monotonic clock.
template <typename Accept>
bool wait_frame(int fd, uint8_t* buffer, size_t size, int timeout_ms, Accept accept) {
  uint64_t deadline = sys_MonoMs() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 1);
  for (uint64_t now = sys_MonoMs(); now < deadline; now = sys_MonoMs()) {
    struct sockaddr_ll from {};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<struct sockaddr*>(&from), &from_len);
    if (n > 0) {
      if (from.sll_pkttype != PACKET_OUTGOING && accept(static_cast<size_t>(n))) return true;
      // Back through the clock test, so a steady stream of unwanted frames cannot stretch the wait
      // past the deadline.
      continue;
    }
    // The poll result is not needed: the loop reads again either way. Each wait is the time left
    // or kPollSliceMs, whichever is shorter.
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, kPollSliceMs)));
  }
  return false;
}

// Interface list of direct sending, built once.
struct NetIf {
  bool present = false;
  IfInfo info;
  // Identification of the next IP header sent on this interface; wraps from 65535 to 0 and changes
  // under the list's lock.
  uint16_t ip_id = 1;
};
// `lock` covers the one-time build, the identification counters and `frame`, which all direct
// sends share; it must therefore be held from building a frame until it is sent.
struct IfList {
  std::recursive_mutex lock;
  int raw = -1;
  NetIf ifs[kNetIfCount];
  uint8_t frame[kEthFrameMax];
};

IfList& if_list() {
  static IfList list;
  return list;
}

// The caller holds list.lock. `raw` doubles as the "built" mark: a failed socket leaves it at -1
// and the next call tries again, while after a success the stored addresses and presence flags are
// kept as they are.
bool if_list_build(IfList& list) {
  if (list.raw >= 0) return true;
  // Not bound to an interface: the link address given with each send selects it.
  list.raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (list.raw < 0) return false;
  for (int i = 0; i < kNetIfCount; ++i) list.ifs[i].present = query_interface(kNetIfName[i], list.ifs[i].info);
  return true;
}

// ARP context: one socket per interface, opened on first use.
struct ArpIf {
  int fd = -1;
  IfInfo info;
};
// `ifs` has room for interfaces 0 and 1 only, so callers must check the index before using it.
// Request and reply share `frame`, one after the other, under `lock`.
struct ArpContext {
  std::recursive_mutex lock;
  ArpIf ifs[2];
  uint8_t frame[kArpBuffer];
};

ArpContext& arp_context() {
  static ArpContext context;
  return context;
}

// An open `fd` means `info` is filled in as well. After a failure `fd` stays -1, so a later call
// queries the interface afresh. The caller holds the context's lock.
bool arp_open(int interface, ArpIf& arp) {
  if (arp.fd >= 0) return true;
  if (!query_interface(kNetIfName[interface], arp.info)) return false;
  arp.fd = open_packet_socket(arp.info.index, ETH_P_ARP);
  return arp.fd >= 0;
}

// `lock` lets one ping run at a time. `sequence` goes up before use, so the first ping carries 1,
// and it wraps from 65535 to 0.
struct PingContext {
  std::mutex lock;
  uint16_t sequence = 0;
};

PingContext& ping_context() {
  static PingContext context;
  return context;
}

// Shared by setting and clearing the 802.1Q tag: -1 for an interface other than 0 and 1, -ENOENT
// without a socket, and -ESRCH for whatever error the driver gives.
int vlan_ioctl(int interface, unsigned long request, uint16_t tag) {
  if (interface != kNetIfEth0 && interface != kNetIfWan0) return -1;
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return -ENOENT;
  struct ifreq req {};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", kNetIfName[interface]);
  // The tag travels big-endian in the request's data area: 0xA064 is stored as A0, 64.
  put_be16(ethdrv_data(&req), tag);
  return board().net_ioctl(s.get(), request, &req) != 0 ? -ESRCH : 0;
}

// Writes one integer below the kernel's IPv4 settings, `entry` being the last step of the path.
// The kernel's own error is folded into -ENOENT.
int sysctl_ipv4(int entry, int value) {
  const int name[] = {3, 5, entry};  // CTL_NET, NET_IPV4
  return board().sysctl_write(name, 3, &value, sizeof value) != 0 ? -ENOENT : 0;
}

// Reads the kernel's ARP cache and sends no request itself. `mac` is written only on success;
// otherwise the result is negative, -1 without a socket or the negated errno of the ioctl.
int arp_ioctl(const char* device, uint32_t address, uint8_t mac[6]) {
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return -1;
  struct arpreq req {};
  auto* pa = reinterpret_cast<struct sockaddr_in*>(&req.arp_pa);
  pa->sin_family = AF_INET;
  pa->sin_addr.s_addr = htonl(address);
  std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", device);
  if (board().net_ioctl(s.get(), SIOCGARP, &req) != 0) return -errno;
  // The kernel can hold an entry whose resolution is still pending; without ATF_COM its hardware
  // address is not usable.
  if (!(req.arp_flags & ATF_COM)) return -ENOENT;
  std::memcpy(mac, req.arp_ha.sa_data, 6);
  return 0;
}

}  // namespace

// Takes type, TOS, TTL and local name from `socket`, but sends the finished frame through the
// list's packet socket, so kernel routing and neighbour lookup play no part. The socket options
// are read before the lock is taken; the lock then covers the identification, the shared frame
// buffer and the send.
int netlib_udp_sendto_raw(int socket, int interface, const void* buffer, size_t length, int flags,
                          const struct sockaddr* destination, socklen_t address_length,
                          const uint8_t destination_mac[6]) {
  int type = 0, no_check = 0, tos = 0, ttl = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return -1;
  len = sizeof no_check;
  if (::getsockopt(socket, SOL_SOCKET, SO_NO_CHECK, &no_check, &len) != 0) return -ENOENT;
  len = sizeof tos;
  if (::getsockopt(socket, IPPROTO_IP, IP_TOS, &tos, &len) != 0) return -ESRCH;
  len = sizeof ttl;
  if (::getsockopt(socket, IPPROTO_IP, IP_TTL, &ttl, &len) != 0) return -EINTR;
  struct sockaddr_in name {};
  len = sizeof name;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&name), &len) != 0) return -EIO;
  IfList& list = if_list();
  std::lock_guard<std::recursive_mutex> lock(list.lock);
  if (!if_list_build(list)) return -ENXIO;
  if (interface < 0 || interface >= kNetIfCount) return -E2BIG;
  NetIf& nif = list.ifs[interface];
  if (!nif.present) return -ENOEXEC;
  if (destination == nullptr || address_length < sizeof(struct sockaddr_in) ||
      destination->sa_family != AF_INET || destination_mac == nullptr)
    return -EINVAL;
  const auto* to = reinterpret_cast<const struct sockaddr_in*>(destination);
  uint32_t dst_ip = ntohl(to->sin_addr.s_addr);
  // A frame put on the wire would not come back to this board, so its own address goes through the
  // kernel, which delivers it locally. `flags` takes effect only on this path.
  if (dst_ip == nif.info.ip) return static_cast<int>(::sendto(socket, buffer, length, flags, destination, address_length));
  // Nothing is fragmented here, so a longer payload is refused before an identification is used
  // up.
  if (length > kUdpPayloadMax) return -EMSGSIZE;

  NetIpHead head{};
  std::memcpy(head.dst_mac, destination_mac, 6);
  std::memcpy(head.src_mac, nif.info.mac, 6);
  uint32_t bound = ntohl(name.sin_addr.s_addr);
  // A socket bound to a particular address keeps it as the source; one bound to INADDR_ANY gets
  // the interface's address.
  head.src_ip = bound != INADDR_ANY ? bound : nif.info.ip;
  head.dst_ip = dst_ip;
  head.tos = static_cast<uint8_t>(tos);  // the interface's default TOS is 0 as well
  head.ttl = ttl != 0 ? static_cast<uint8_t>(ttl) : kDefaultTtl;
  head.id = nif.ip_id++;
  size_t frame_length = net_build_udp_frame(list.frame, head, ntohs(name.sin_port), ntohs(to->sin_port), buffer, length);
  struct sockaddr_ll link = link_address(nif.info.index, ETH_P_IP, destination_mac);
  ssize_t sent = ::sendto(list.raw, list.frame, frame_length, 0, reinterpret_cast<struct sockaddr*>(&link), sizeof link);
  // Success reports the payload length, as a plain sendto would, not the longer frame length.
  return sent == static_cast<ssize_t>(frame_length) ? static_cast<int>(length) : -EBADF;
}

// Sends one broadcast request and, if asked, waits for a fitting reply. The lock is held
// throughout, so a resolution on either interface holds up the others for as long as its wait
// lasts.
int netlib_arp_resolve(int interface, const struct sockaddr_in* target, uint8_t mac[6], int flags,
                       int timeout_ms) {
  if ((flags & (kArpSend | kArpWait | kArpNoProxy)) == 0 || target == nullptr) return -1;
  // kArpNoProxy implies waiting, even without kArpWait. kArpSend adds nothing when combined with
  // either.
  bool wait = (flags & (kArpWait | kArpNoProxy)) != 0;
  if (wait && mac == nullptr) return -ENOENT;
  if (interface != kNetIfEth0 && interface != kNetIfWan0) return -EINTR;
  ArpContext& arp = arp_context();
  std::lock_guard<std::recursive_mutex> lock(arp.lock);
  ArpIf& aif = arp.ifs[interface];
  if (!arp_open(interface, aif)) return -EIO;
  uint32_t want = ntohl(target->sin_addr.s_addr);
  // No other host should answer for the board's own address, so a request would only run into the
  // timeout.
  if (want == aif.info.ip) {
    if (mac != nullptr) std::memcpy(mac, aif.info.mac, 6);
    return 0;
  }
  // Only replies to this request count: what an earlier one left behind goes.
  for (int i = 0; i < kDrainMax && ::recv(aif.fd, arp.frame, sizeof arp.frame, MSG_DONTWAIT) > 0; ++i) {
  }
  size_t n = net_build_arp_request(arp.frame, aif.info.mac, aif.info.ip, want);
  struct sockaddr_ll to = link_address(aif.info.index, ETH_P_ARP, nullptr);
  std::memset(to.sll_addr, 0xFF, 6);
  if (::sendto(aif.fd, arp.frame, n, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(n))
    return -ENXIO;
  // With kArpSend alone `mac` stays unwritten, which is why it may be null on this path.
  if (!wait) return 0;
  bool no_proxy = (flags & kArpNoProxy) != 0;
  bool found = wait_frame(aif.fd, arp.frame, sizeof arp.frame, timeout_ms, [&](size_t length) {
    ArpReplyKind kind = net_arp_reply_kind(arp.frame, length, want, aif.info.ip, no_proxy, mac);
    // Another host using the board's address is reported on the console, but it does not end the
    // wait: the real answer may still follow.
    if (kind == kArpClaimsOwnAddress) std::printf("\n\r**** somebody use my ip address! ****\n\r");
    return kind == kArpAnswer;
  });
  return found ? 0 : -E2BIG;
}

// Resolves the target, sends one echo request and waits for the matching reply. The ping lock is
// taken before the ARP lock inside netlib_arp_resolve; keep that order, or two threads could block
// each other.
int netlib_ping(int interface, const struct sockaddr_in* target, int timeout_ms, int no_proxy) {
  if (target == nullptr) return -1;
  if (interface != kNetIfEth0 && interface != kNetIfWan0) return -2;
  PingContext& ping = ping_context();
  std::lock_guard<std::mutex> lock(ping.lock);
  IfInfo own;
  if (!query_interface(kNetIfName[interface], own)) return -3;
  // Opened before the request goes out, so even a very quick reply is queued on this socket.
  NetFd fd(open_packet_socket(own.index, ETH_P_IP));
  if (fd.get() < 0) return -3;
  uint8_t frame[kPingBuffer];
  uint8_t target_mac[6];
  // Resolution has its own limit, kPingResolveMs; `timeout_ms` covers just the echo wait, so a
  // call can last about the sum of both.
  if (netlib_arp_resolve(interface, target, target_mac, no_proxy ? kArpWait | kArpNoProxy : kArpWait,
                         kPingResolveMs) != 0)
    return -4;
  uint16_t sequence = ++ping.sequence;
  NetIpHead head{};
  std::memcpy(head.dst_mac, target_mac, 6);
  std::memcpy(head.src_mac, own.mac, 6);
  head.src_ip = own.ip;
  head.dst_ip = ntohl(target->sin_addr.s_addr);
  // The DSCP fills the upper six bits of the TOS byte: 46 becomes 46 << 2 = 184.
  head.tos = static_cast<uint8_t>(g_platform_link_ops.get().rtp_dscp() << 2);
  head.ttl = kDefaultTtl;
  size_t n = net_build_ping_frame(frame, head, sequence);
  struct sockaddr_ll to = link_address(own.index, ETH_P_IP, target_mac);
  if (::sendto(fd.get(), frame, n, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(n))
    return -5;
  // The reply overwrites the request in `frame`, so the match relies on values kept outside it:
  // both MACs, the target address and the sequence, which rules out late replies to an earlier
  // ping.
  bool replied = wait_frame(fd.get(), frame, sizeof frame, timeout_ms, [&](size_t length) {
    return net_is_ping_reply(frame, length, own.mac, target_mac, head.dst_ip, sequence);
  });
  return replied ? 0 : -6;
}

int netlib_set_vlan_tag(int interface, int priority, int vid) {
  return vlan_ioctl(interface, kEthIoctlVlanSet, eth_vlan_tci(priority, vid));
}

int netlib_clear_vlan_tag(int interface) { return vlan_ioctl(interface, kEthIoctlVlanClear, 0); }

// Only the low byte is passed on: 0x1B8 becomes 0xB8.
int netlib_set_ip_tos(int tos) { return sysctl_ipv4(37, tos & 0xFF); }

int netlib_set_igmp_version(int version) {
  int rc = sysctl_ipv4(17, version);
  if (rc != 0) std::printf("sysctl - igmp_version err=%d\n", rc);
  return rc;
}

// Gives the values stored when the list was built. Either output may be null if the caller does
// not need it.
int netlib_get_if_addr(int interface, uint8_t mac[6], uint32_t* address) {
  IfList& list = if_list();
  std::lock_guard<std::recursive_mutex> lock(list.lock);
  if (!if_list_build(list)) return -ENXIO;
  if (interface < 0 || interface >= kNetIfCount) return -E2BIG;
  const NetIf& nif = list.ifs[interface];
  if (!nif.present) return -ENOEXEC;
  if (mac != nullptr) std::memcpy(mac, nif.info.mac, 6);
  if (address != nullptr) *address = nif.info.ip;
  return 0;
}

// Folds each lookup failure into -ENOENT, so a caller cannot tell a missing socket from an absent
// entry.
int netlib_arp_cache_lookup(int interface, uint32_t address, uint8_t mac[6]) {
  if (interface < 0 || interface >= kNetIfCount || mac == nullptr) return -1;
  return arp_ioctl(kNetIfName[interface], address, mac) == 0 ? 0 : -ENOENT;
}

// Looks on eth0 only. The result goes to `found` first, so on failure the trace shows a zero MAC
// and the caller's `mac` stays untouched.
int arp_table_getentry(const uint8_t address[4], uint8_t mac[6]) {
  uint32_t ip = get_be32(address);
  uint8_t found[6] = {};
  int rc = arp_ioctl(kNetIfName[kNetIfEth0], ip, found);
  if (rc == 0) {
    TracePrintf("arp_table_getentry :ioctl succeded.\r\n");
    std::memcpy(mac, found, 6);
  } else {
    // `rc` is negative here, so -rc prints the positive error number, in hex.
    TracePrintf("arp_table_getentry : ioctl failed. !!! SIOCGARP errno:%x\r\n", -rc);
  }
  TracePrintf("IP:%d.%d.%d.%d MAC:%02X:%02X:%02X:%02X:%02X:%02X\r\n", address[0], address[1], address[2],
              address[3], found[0], found[1], found[2], found[3], found[4], found[5]);
  return rc == 0 ? 0 : -1;
}

// Turns the host-order address into the byte order arp_table_getentry expects: 0xC0A80001 becomes
// 192, 168, 0, 1.
int arp_lookup_gateway(uint32_t router, uint8_t mac[6]) {
  uint8_t address[4];
  put_be32(address, router);
  return arp_table_getentry(address, mac);
}
