// Settings kept in memory until the store's image files land.
#include "platform/config.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
std::recursive_mutex g_lock;
std::map<std::string, std::string> g_params;
constexpr size_t kMaxText = 99;
}  // namespace

int ConfigInit() { return 0; }

int ConfigGetParam(const char* name, char* buffer, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  auto it = g_params.find(name ? name : "");
  if (it == g_params.end()) return 2;
  if (it->second.size() + 1 > size) return 4;
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return 0;
}

int ConfigSetParam(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return 3;
  if (std::strlen(name) > kMaxText || std::strlen(value) > kMaxText) return 3;
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (*value == '\0')
    g_params.erase(name);
  else
    g_params[name] = value;
  return 0;
}

int ConfigCommit() { return 0; }

int ConfigGetParamName(int index, char* buffer, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  if (index < 1 || static_cast<size_t>(index) > g_params.size()) return 2;
  auto it = g_params.begin();
  std::advance(it, index - 1);
  if (it->first.size() + 1 > size) return 4;
  std::memcpy(buffer, it->first.c_str(), it->first.size() + 1);
  return 0;
}

void ConfigClearAll() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  g_params.clear();
}

uint16_t ConfigCrc16(uint16_t crc, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
