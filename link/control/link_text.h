// Texts of addresses and MACs as the link writes them into the store and its traces,
// and the checks of such texts read from the store or the call server.
#pragma once

#include <cstdint>
#include <string>

std::string link_ip_text(uint32_t network_order);          // "a.b.c.d"
bool link_parse_ip(const char* text, uint32_t* network_order);  // dotted IPv4 only
std::string link_mac_hex(const uint8_t mac[6]);            // 12 lower-case hex digits
std::string link_mac_colons(const uint8_t mac[6]);         // "%02x:%02x:%02x:%02x:%02x:%02x"
bool link_mac_text_valid(const char* text);                // exactly 12 hex digits
// An address the board can use as its own, a router's or a call server's: not 0.0.0.0,
// loopback, multicast, reserved or broadcast.
bool link_ip_usable(uint32_t network_order);
// A netmask: ones from the top, at least one.
bool link_mask_valid(uint32_t network_order);
// The MAC of one station: not zero, not a group address.
bool link_mac_usable(const uint8_t mac[6]);
