// What the greeting packs ask of the greeting lists: how many greetings a list holds,
// their size, and the inventory report to the call server after a list changed.
#pragma once

#include <cstdint>

int vm_count_greetings(int list);               // greetings 1 to 100 of the list on either store
uint32_t vm_greetings_total_size(int list);     // their total size in bytes
void web_report_greetings_of_type(int list);    // the list's inventory (type 33) to slot 0
