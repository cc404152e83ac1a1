// fuzz-libs: web voicemail link linkstack vapi platform board
// The log page template (a file of "/home/http" that an uploaded page pack brings)
// filled with a count and three marks: the output stays within its buffer, terminated,
// and no longer than the template with every conversion filled.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/web_opt.h"
#include "web/web_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int count = static_cast<int8_t>(data[0]) * 1000003;
  std::string tmpl(reinterpret_cast<const char*>(data + 1), std::min(size - 1, kWebTemplateMax));
  tmpl = tmpl.c_str();  // as read from the file: up to its first NUL
  const char* const marks[3] = {"checked", "", "checked"};
  size_t room = (data[0] & 1) ? 64 : kWebTemplateMax + 64;
  std::string out(room + 16, '\x55');
  int n = web_fill_log_template(tmpl.c_str(), count, marks, out.data(), room);
  if (n < 0 || static_cast<size_t>(n) >= room || out[static_cast<size_t>(n)] != '\0') std::abort();
  if (out[room] != '\x55') std::abort();  // nothing written past the buffer
  if (static_cast<size_t>(n) > tmpl.size() + 11 + 3 * 7) std::abort();
  return 0;
}
