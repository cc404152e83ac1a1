// The network interface library: the board talks to its Ethernet interfaces partly
// below the kernel's IP stack. It resolves addresses with its own ARP requests, sends
// UDP datagrams as whole Ethernet frames to a known MAC (so link packets reach the call
// server whatever the kernel's routing says), pings with its own ICMP frames, and sets
// the 802.1Q tag, routes and the kernel's default IP TOS.
//
// Interfaces: 0 "eth0", 1 "wan0", 2 "eth1" (only 0 and 1 for ARP, ping and 802.1Q).
// Addresses passed as uint32_t are in host order; socket addresses as always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/arp_layout.h"
#include "platform/eth_layout.h"
#include "platform/ipv4_layout.h"
#include "platform/platform_opt.h"
#include "platform/udp_layout.h"

enum NetIfIndex { kNetIfEth0 = 0, kNetIfWan0 = 1, kNetIfEth1 = 2, kNetIfCount = 3 };

// netlib_arp_resolve flags.
constexpr int kArpSend = 1;      // send the request only
constexpr int kArpWait = 2;      // wait for the reply and return the MAC
constexpr int kArpNoProxy = 4;   // wait, and the reply's sender MAC must be its Ethernet source

// Sends `buffer` as the payload of one UDP datagram from `socket`'s address and port to
// `destination`, as an Ethernet frame to `destination_mac` on `interface`. The bytes of
// payload sent; the plain sendto result for the interface's own address; -1 not a
// datagram socket; -ENOENT, -ESRCH, -EINTR, -EIO the socket's SO_NO_CHECK, IP_TOS,
// IP_TTL or name unreadable; -ENXIO no interface list; -E2BIG interface not 0 to 2;
// -ENOEXEC no such interface; -EINVAL no IPv4 destination or MAC; -EMSGSIZE payload
// beyond one frame; -EBADF the frame send failed.
int netlib_udp_sendto_raw(int socket, int interface, const void* buffer, size_t length, int flags,
                          const struct sockaddr* destination, socklen_t address_length,
                          const uint8_t destination_mac[6]);
// Resolves `target` by an own ARP request. 0 done (the own address: the own MAC at
// once); -1 no flag or no target; -ENOENT waiting without a MAC buffer; -EINTR
// interface not 0 or 1; -EIO interface cannot be opened; -ENXIO request not sent;
// -E2BIG no fitting reply within `timeout_ms` (0 counts as 1).
int netlib_arp_resolve(int interface, const struct sockaddr_in* target, uint8_t mac[6], int flags,
                       int timeout_ms);
// One own ICMP echo to `target`: 0 replied; -1 no target; -2 interface not 0 or 1;
// -3 no socket; -4 not resolved; -5 request not sent; -6 no reply within `timeout_ms`.
int netlib_ping(int interface, const struct sockaddr_in* target, int timeout_ms, int no_proxy);
int netlib_set_vlan_tag(int interface, int priority, int vid);  // 0; -ESRCH; -ENOENT no socket; -1
int netlib_clear_vlan_tag(int interface);                       // the same
int netlib_set_ip_tos(int tos);         // the kernel's default IP TOS (low byte); 0 or -ENOENT
int netlib_set_igmp_version(int version);  // 0 or -ENOENT (unused)

// Routes, as "/proc/net/route" lists them.
struct NetRoute {
  struct sockaddr_in destination;
  struct sockaddr_in gateway;
  struct sockaddr_in mask;
  uint16_t flags;
  int16_t metric;
  unsigned long mtu;
  unsigned long window;
  uint16_t irtt;
  char device[21];
};
int get_route(int index, NetRoute* entry);  // index -1: the number of routes; else `index`, -1 none
int netlib_add_route(int socket, const char* device, uint32_t destination, uint32_t gateway,
                     uint32_t mask);                                   // 0 or -errno
int netlib_add_if_route(int interface, uint32_t destination, uint32_t mask);  // 0, -errno, -1
int netlib_del_route(int socket, const NetRoute* entry);              // 0, -errno, -ESRCH none
int netlib_del_if_route(int interface);                               // routes deleted, or <0 (unused)
int netlib_for_each_route(int (*fn)(const NetRoute* route, void* arg), void* arg);  // routes seen

// Offered and unused.
int netlib_get_if_addr(int interface, uint8_t mac[6], uint32_t* address);  // 0, -ENXIO, -E2BIG, -ENOEXEC
int netlib_set_if_config(int interface, uint32_t address, uint32_t netmask, uint32_t gateway,
                         const uint8_t mac[6]);                            // 0, -1, or -errno
int netlib_arp_cache_lookup(int interface, uint32_t address, uint8_t mac[6]);  // 0, -ENOENT, -1
int arp_table_getentry(const uint8_t address[4], uint8_t mac[6]);          // 0 or -1, traced
int arp_lookup_gateway(uint32_t router, uint8_t mac[6]);                   // arp_table_getentry

// ---- Byte operations ----
void net_fill(void* dst, uint8_t value, size_t n);
void net_copy(void* dst, const void* src, size_t n);
size_t net_strcpy(char* dst, const char* src, size_t size);  // cut to size - 1; the length copied
void net_put_be32(uint8_t* p, size_t offset, uint32_t value);
void net_put_be16(uint8_t* p, size_t offset, uint16_t value);
uint32_t net_get_be32(const uint8_t* p, size_t offset);
uint16_t net_get_be16(const uint8_t* p, size_t offset);
uint32_t net_swap32(uint32_t value);
uint16_t net_swap16(uint16_t value);
uint16_t net_checksum(const uint8_t* data, size_t words);  // RFC 1071 over n 16-bit words
// UDP checksum over the pseudo-header and the UDP header and payload (an odd last byte
// padded with zero); 0 for a datagram whose checksum field is right.
uint16_t net_udp_checksum(uint32_t source, uint32_t destination, const uint8_t* udp, size_t length);
uint32_t net_broadcast_addr(uint32_t address, uint32_t mask);  // address AND mask, host bits set
long elapsed_ms(const struct timeval* start, const struct timeval* end);

struct NetListNode {
  NetListNode* next;
  uint32_t key;
};
void net_list_append(NetListNode** head, NetListNode* node);
NetListNode* net_list_find(NetListNode* head, uint32_t key);

// ---- Frames (lower layer); their layouts stand in eth_layout.h, ipv4_layout.h,
// udp_layout.h and arp_layout.h ----
constexpr size_t kUdpPayloadMax = kEthPayloadMax - kIpHeader - kUdpHeader;  // one frame's UDP payload

struct NetIpHead {
  uint8_t dst_mac[6];
  uint8_t src_mac[6];
  uint32_t src_ip;
  uint32_t dst_ip;
  uint8_t tos;
  uint8_t ttl;
  uint16_t id;
};
// A UDP frame into `frame` (kEthFrameMax bytes): its length, 0 when the payload does
// not fit. The UDP checksum is always filled in (0 computed is sent as 0xFFFF).
size_t net_build_udp_frame(uint8_t* frame, const NetIpHead& ip, uint16_t src_port, uint16_t dst_port,
                           const void* payload, size_t length);
// The ICMP echo request of a ping, identification = sequence; its length.
size_t net_build_ping_frame(uint8_t* frame, const NetIpHead& ip, uint16_t sequence);
// The broadcast ARP request for `target` (60 bytes).
size_t net_build_arp_request(uint8_t* frame, const uint8_t own_mac[6], uint32_t own_ip, uint32_t target);

enum ArpReplyKind { kArpNotOurs, kArpAnswer, kArpClaimsOwnAddress };
// What a received frame is to a resolution of `target` by `own_ip`; for kArpAnswer the
// sender's MAC is written to `mac`.
ArpReplyKind net_arp_reply_kind(const uint8_t* frame, size_t length, uint32_t target, uint32_t own_ip,
                                bool no_proxy, uint8_t mac[6]);
// True for the echo reply of a ping with `sequence` from `target` to `own_mac`.
bool net_is_ping_reply(const uint8_t* frame, size_t length, const uint8_t own_mac[6],
                       const uint8_t target_mac[6], uint32_t target, uint16_t sequence);
