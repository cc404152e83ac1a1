/*
 * Converts IPv4 addresses and MACs to text, parses address text, and tests whether such values can
 * be used. The functions share no writable state and return strings by value, so no caller can
 * overwrite another's result. Addresses come in network order; the checks turn them to host order
 * first, so that shifts see the first octet on top.
 */
#include "link/control/link_text.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

std::string link_ip_text(uint32_t network_order) {
  const auto* b = reinterpret_cast<const uint8_t*>(&network_order);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

bool link_parse_ip(const char* text, uint32_t* network_order) {
  struct in_addr a {};
  // The output is written only on success, so a caller's earlier value survives a bad text.
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *network_order = a.s_addr;
  return true;
}

std::string link_mac_hex(const uint8_t mac[6]) {
  char text[13];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string link_mac_colons(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

bool link_mac_text_valid(const char* text) {
  if (text == nullptr || std::strlen(text) != 12) return false;
  for (int i = 0; i < 12; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool link_ip_usable(uint32_t network_order) {
  uint32_t h = ntohl(network_order);
  return h != 0 && (h >> 24) != 127 && (h >> 28) < 0xE;
}

bool link_mask_valid(uint32_t network_order) {
  uint32_t h = ntohl(network_order);
  return h != 0 && (~h & (~h + 1)) == 0;
}

bool link_mac_usable(const uint8_t mac[6]) {
  static const uint8_t kZero[6] = {};
  return std::memcmp(mac, kZero, 6) != 0 && (mac[0] & 1) == 0;
}
