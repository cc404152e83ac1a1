// Routes and interface settings of the network library, over "/proc/net/route" and
// the kernel's route and interface ioctls.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/boardfs.h"
#include "platform/netlib.h"
#include "platform/netlib_common.h"
#include "platform/seam.h"

namespace {

constexpr const char* kRouteFile = "/proc/net/route";

struct sockaddr_in inet_address(uint32_t host_order) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  return a;
}

void put_address(struct sockaddr* field, uint32_t host_order) {
  struct sockaddr_in a = inet_address(host_order);
  // Copies the bytes instead of casting, because the ioctl structures declare the field as a plain
  // sockaddr.
  std::memcpy(field, &a, sizeof a);
}

// One line of the route file; false when it does not give the nine fields.
bool parse_route(const char* line, NetRoute& r) {
  unsigned long dst = 0, gw = 0, mask = 0;
  std::memset(&r, 0, sizeof r);
  // The two starred columns are read and dropped and do not count, so a complete line gives 9.
  int n = std::sscanf(line, "%20s %lX %lX %hX %*d %*u %hd %lX %lu %lu %hu", r.device, &dst, &gw, &r.flags,
                      &r.metric, &mask, &r.mtu, &r.window, &r.irtt);
  if (n != 9) return false;
  // The file shows each address as the 32-bit word it is in memory (network order).
  r.destination.sin_family = r.gateway.sin_family = r.mask.sin_family = AF_INET;
  r.destination.sin_addr.s_addr = static_cast<uint32_t>(dst);
  r.gateway.sin_addr.s_addr = static_cast<uint32_t>(gw);
  r.mask.sin_addr.s_addr = static_cast<uint32_t>(mask);
  return true;
}

int route_ioctl(int socket, unsigned long request, struct rtentry* rt) {
  return board().net_ioctl(socket, request, rt) != 0 ? -errno : 0;
}

// Returns 0 or the negative errno. Only the name in `req` is written here, so a caller can read a
// setting, change it and send the same request back.
int if_ioctl(int socket, const char* device, unsigned long request, struct ifreq& req) {
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", device);
  return board().net_ioctl(socket, request, &req) != 0 ? -errno : 0;
}

int set_if_address(int socket, const char* device, unsigned long request, uint32_t address) {
  struct ifreq req {};
  put_address(&req.ifr_addr, address);
  return if_ioctl(socket, device, request, req);
}

int set_if_up(int socket, const char* device, bool up) {
  struct ifreq req {};
  // The current flags are read first, so that the other flags are written back as they were.
  int rc = if_ioctl(socket, device, SIOCGIFFLAGS, req);
  if (rc != 0) return rc;
  if (up)
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  else
    req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
  return if_ioctl(socket, device, SIOCSIFFLAGS, req);
}

// A changed MAC needs the interface down while it is set.
int set_if_mac(int socket, const char* device, const uint8_t mac[6]) {
  struct ifreq req {};
  int rc = if_ioctl(socket, device, SIOCGIFHWADDR, req);
  // Returns on an error, and also with 0 when the MAC is already the wanted one, which spares the
  // interface going down.
  if (rc != 0 || std::memcmp(req.ifr_hwaddr.sa_data, mac, 6) == 0) return rc;
  if ((rc = set_if_up(socket, device, false)) != 0) return rc;
  // Only the address bytes change; the hardware family stays as the read above filled it in.
  std::memcpy(req.ifr_hwaddr.sa_data, mac, 6);
  rc = if_ioctl(socket, device, SIOCSIFHWADDR, req);
  // The interface comes up again even when setting the MAC failed; the first error is the one
  // returned.
  int up = set_if_up(socket, device, true);
  return rc != 0 ? rc : up;
}

// Returns the address in host order, or 0 when the ioctl fails, as it does for an interface
// without an address.
uint32_t if_address(int socket, const char* device, unsigned long request) {
  struct ifreq req {};
  if (if_ioctl(socket, device, request, req) != 0) return 0;
  return ntohl(reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr);
}

struct DeviceRoutes {
  int socket;
  const char* device;
  int deleted;
};

// Returns 0 even after a deletion, so the walk goes on to the device's other routes. Each deletion
// reads the route file anew inside the outer walk.
int delete_if_device(const NetRoute* route, void* arg) {
  auto* d = static_cast<DeviceRoutes*>(arg);
  if (std::strcmp(route->device, d->device) == 0 && netlib_del_route(d->socket, route) == 0) ++d->deleted;
  return 0;
}

}  // namespace

// Calls `fn` for each parsed route until it returns nonzero, and returns how many routes were
// reached, the last one included. A null `fn` just counts. The route passed lives only for the
// call, so a callback that wants to keep it must copy it.
int netlib_for_each_route(int (*fn)(const NetRoute* route, void* arg), void* arg) {
  FILE* f = bfs_fopen(kRouteFile, "r");
  if (f == nullptr) {
    std::printf("get_route(): Cannot open proc route file (%s)", std::strerror(errno));
    return 0;
  }
  char line[256];
  int n = 0;
  bool header = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    NetRoute route;
    // The first line holds the column titles and is skipped unparsed; later lines that do not
    // parse are skipped and not counted.
    if (header || !parse_route(line, route)) {
      header = false;
      continue;
    }
    ++n;
    if (fn != nullptr && fn(&route, arg) != 0) break;
  }
  std::fclose(f);
  return n;
}

int get_route(int index, NetRoute* entry) {
  struct Find {
    int want;
    int at;
    NetRoute* out;
    bool found;
  } find = {index, 0, entry, false};
  int count = netlib_for_each_route(
      [](const NetRoute* route, void* arg) {
        auto* f = static_cast<Find*>(arg);
        // Counts the calls from 0: for index 2 the first two routes pass, and the third is copied
        // and ends the walk. Index -1 never matches, so the walk reaches the end and yields the
        // full count.
        if (f->at++ != f->want) return 0;
        if (f->out != nullptr) *f->out = *route;
        f->found = true;
        return 1;
      },
      &find);
  if (index == -1) return count;
  return find.found && entry != nullptr ? index : -1;
}

// A gateway of 0 makes a directly connected route, and a destination and mask of 0 make the
// default route. Addresses are in host order.
int netlib_add_route(int socket, const char* device, uint32_t destination, uint32_t gateway, uint32_t mask) {
  struct rtentry rt {};
  rt.rt_flags = RTF_UP;
  if (gateway != 0) {
    rt.rt_flags |= RTF_GATEWAY;
    put_address(&rt.rt_gateway, gateway);
  }
  // The kernel refuses a route whose destination has bits outside its mask, so they are cleared
  // here.
  put_address(&rt.rt_dst, destination & mask);
  put_address(&rt.rt_genmask, mask);
  // rt_dev wants a writable string, so the name is copied into a buffer that outlives the ioctl.
  char name[IFNAMSIZ] = {};
  if (device != nullptr) {
    std::snprintf(name, sizeof name, "%s", device);
    rt.rt_dev = name;
  }
  return route_ioctl(socket, SIOCADDRT, &rt);
}

int netlib_add_if_route(int interface, uint32_t destination, uint32_t mask) {
  if (interface < 0 || interface >= kNetIfCount) return -1;
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return -errno;
  return netlib_add_route(s.get(), kNetIfName[interface], destination, 0, mask);
}

// Looks the route up again by destination, gateway and mask. The flags, metric and device given to
// the kernel come from the first line that matches, not from `entry`. Without a match it returns
// -ESRCH.
int netlib_del_route(int socket, const NetRoute* entry) {
  if (entry == nullptr) return -ESRCH;
  struct Match {
    const NetRoute* want;
    NetRoute found;
    bool ok;
  } match = {entry, {}, false};
  netlib_for_each_route(
      [](const NetRoute* route, void* arg) {
        auto* m = static_cast<Match*>(arg);
        if (route->destination.sin_addr.s_addr != m->want->destination.sin_addr.s_addr ||
            route->gateway.sin_addr.s_addr != m->want->gateway.sin_addr.s_addr ||
            route->mask.sin_addr.s_addr != m->want->mask.sin_addr.s_addr)
          return 0;
        m->found = *route;
        m->ok = true;
        return 1;
      },
      &match);
  if (!match.ok) return -ESRCH;
  struct rtentry rt {};
  std::memcpy(&rt.rt_dst, &match.found.destination, sizeof match.found.destination);
  std::memcpy(&rt.rt_gateway, &match.found.gateway, sizeof match.found.gateway);
  std::memcpy(&rt.rt_genmask, &match.found.mask, sizeof match.found.mask);
  rt.rt_flags = match.found.flags;
  rt.rt_metric = static_cast<short>(match.found.metric + 1);  // the ioctl counts from 1
  rt.rt_dev = match.found.device;
  return route_ioctl(socket, SIOCDELRT, &rt);
}

// Returns the number of routes deleted, or a negative value when the interface is out of range or
// no socket can be opened.
int netlib_del_if_route(int interface) {
  if (interface < 0 || interface >= kNetIfCount) return -1;
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return -errno;
  DeviceRoutes d = {s.get(), kNetIfName[interface], 0};
  netlib_for_each_route(delete_if_device, &d);
  return d.deleted;
}

// Applies the MAC, address, netmask, broadcast address and routes in that order and stops at the
// first error, leaving the earlier steps in force. The netmask must follow the address, because
// the kernel picks a default mask when a new address is set.
int netlib_set_if_config(int interface, uint32_t address, uint32_t netmask, uint32_t gateway,
                         const uint8_t mac[6]) {
  if (interface != kNetIfEth0 && interface != kNetIfWan0) return -1;
  const char* device = kNetIfName[interface];
  NetFd s(net_ioctl_socket());
  if (s.get() < 0) return -errno;
  int rc = 0;
  if (mac != nullptr && (rc = set_if_mac(s.get(), device, mac)) != 0) return rc;
  if (address != if_address(s.get(), device, SIOCGIFADDR) &&
      (rc = set_if_address(s.get(), device, SIOCSIFADDR, address)) != 0)
    return rc;
  if (netmask != if_address(s.get(), device, SIOCGIFNETMASK) &&
      (rc = set_if_address(s.get(), device, SIOCSIFNETMASK, netmask)) != 0)
    return rc;
  if ((rc = set_if_address(s.get(), device, SIOCSIFBRDADDR, net_broadcast_addr(address, netmask))) != 0) return rc;
  if ((rc = set_if_up(s.get(), device, true)) != 0) return rc;
  // Without a gateway or a netmask the existing routes stay as they are.
  if (gateway == 0 || netmask == 0) return 0;
  netlib_del_if_route(interface);
  // The subnet's route goes in first, since the kernel accepts a gateway only when it can already
  // reach it. Only eth0 gets the default route.
  rc = netlib_add_route(s.get(), device, address & netmask, 0, netmask);
  if (rc == 0 && interface == kNetIfEth0) rc = netlib_add_route(s.get(), device, 0, gateway, 0);
  return rc;
}
