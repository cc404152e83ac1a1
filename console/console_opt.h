// Values the maintenance console chooses, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMaintStack = 32768;           // "Maint_Task"
constexpr uint32_t kMenuTimeoutTicks = 360000;  // an hour without a key
constexpr int kMenuHistory = 10;                // lines the "main>" history keeps
