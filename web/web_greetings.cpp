// Greetings as the pages see them: which exist, the greeting list page with its
// download links and deletion form, the inventory report, and the upload result pages.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/boardfs.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_orders.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

// The page loops for column headings and cells both run over lists 1 to this number, so they stay
// in step; the pack names further down are matched with a literal 3 of their own.
constexpr unsigned kLists = 3;
// Highest number probed in a list; a greeting stored above it would be neither counted nor listed.
constexpr unsigned kGreetings = 100;

// The size of greeting `n` of `list` on the first store that has it; -1 when neither has.
long long greeting_size(unsigned list, unsigned n) {
  char path[kStorePath];
  struct stat st {};
  // Store 0 is asked first, so a greeting present in both stores counts once, with the size from
  // store 0. Anything but a regular file is passed over and the next store tried.
  for (int store = 0; store < 2; ++store)
    if (vm_sys_path(store, list, n, path) && bfs_stat(path, &st) == 0 && S_ISREG(st.st_mode))
      return static_cast<long long>(st.st_size);
  return -1;
}

// Text appended to a bounded buffer, always terminated; what does not fit is cut.
class Page {
 public:
  // The terminator is written without a look at the size, so the buffer needs at least one byte.
  Page(char* buffer, size_t size) : buf_(buffer), size_(size) { buf_[0] = '\0'; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf_ + len_, size_ - len_, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, not what was stored. With a size
    // of 100 and 90 used, a piece of 20 stores 9 characters and the length becomes 99, not 110.
    if (n > 0) len_ = std::min(len_ + static_cast<size_t>(n), size_ - 1);
  }
  int length() const { return static_cast<int>(len_); }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

}  // namespace

// Probes every number rather than stopping at the first gap, since deletions may leave holes. An
// empty file still counts, its size being 0 and not -1.
int vm_count_greetings(unsigned list) {
  int count = 0;
  for (unsigned n = 1; n <= kGreetings; ++n)
    if (greeting_size(list, n) >= 0) ++count;
  return count;
}

uint64_t vm_greetings_total_size(unsigned list) {
  uint64_t total = 0;
  for (unsigned n = 1; n <= kGreetings; ++n) {
    long long size = greeting_size(list, n);
    // The -1 of a missing greeting must not reach the cast, where it would become a huge unsigned
    // value.
    if (size > 0) total += static_cast<uint64_t>(size);
  }
  return total;
}

void web_report_greetings_of_type(unsigned list) { vm_report_greetings_of_type(list); }

// The buffer must hold kWebGreetingListMax bytes; the result is the length of the text, cut there
// if the lists run long.
int web_greeting_list_page(const char*, char* buffer) {
  Page page(buffer, kWebGreetingListMax);
  page.add("<html><head><link rel=\"stylesheet\" href=\"style.css\"><title></title>\n"
           "<script>function DeleteSG(){if(confirm(\"Delete Files?\")){document.SGFILE.submit();}}</script>\n"
           "</head><body>\n<form name=\"SGFILE\" method=\"post\" action=\"sg_ind_down.htm\">\n"
           "<input type=\"hidden\" name=\"SGDELLIST\" value=\"0\">\n"
           "<p>Press message for download / Check messages and press [Delete] button</p>\n"
           "<table class=\"sglist\"><tr>");
  for (unsigned list = 1; list <= kLists; ++list) page.add("<th>[Type #%u]</th>", list);
  page.add("</tr>\n<tr>");
  bool any = false;
  for (unsigned list = 1; list <= kLists; ++list) {
    page.add("<td valign=\"top\"><table>\n");
    bool listed = false;
    for (unsigned n = 1; n <= kGreetings; ++n) {
      if (greeting_size(list, n) < 0) continue;
      // Greeting 5 of list 2 gives a checkbox SGLIST2 with value 5 and a link to 2_5.wav shown as
      // 5.wav.
      page.add("<tr><td><input type=\"checkbox\" name=\"SGLIST%u\" value=\"%u\">"
               "<a href=\"%u_%u.wav\">%u.wav</a></td></tr>\n",
               list, n, list, n, n);
      listed = true;
    }
    if (!listed) page.add("<tr><td>NO SYSTEM GREETINGS</td></tr>\n");
    page.add("</table></td>");
    // One greeting in any list is enough for the single Delete button below the table.
    any = any || listed;
  }
  page.add("</tr></table>\n");
  if (any) page.add("<input type=\"button\" value=\" Delete \" onclick=\"DeleteSG()\">\n</form>\n");
  page.add("</body></html>\n");
  return page.length();
}

// ---- Result pages ----

int web_result_page(char* buffer, size_t size, const char* title, const char* message) {
  Page page(buffer, size);
  // Title and message go in as markup, which lets the callers pass font tags; the doubled percent
  // signs come out as one.
  page.add("<html><head><link rel=\"stylesheet\" href=\"style.css\"><title>%s</title></head>\n"
           "<body><table width=\"100%%\" height=\"100%%\"><tr><td align=\"center\" valign=\"middle\">"
           "%s</td></tr></table></body></html>\n",
           title, message);
  return page.length();
}

namespace {

// A result page as the slot's data, in a new buffer of `size` bytes.
int slot_page(HttpSocket* slot, size_t size, const char* title, const char* message) {
  // The slot's former data is freed here, so pointers into it end with this call. If the
  // allocation fails, the slot is left with a null buffer, size 0 and a returned length of 0.
  std::free(slot->pucData);
  slot->pucData = static_cast<uint8_t*>(std::calloc(1, size));
  slot->iBufferSize = slot->pucData != nullptr ? static_cast<int32_t>(size) : 0;
  if (slot->pucData == nullptr) return 0;
  return web_result_page(reinterpret_cast<char*>(slot->pucData), size, title, message);
}

}  // namespace

// The pack name matters only for result 2: SGTYPE2.rom then gives "TYPE 2]", and an unknown or
// null name gives 0. Result 3 reports lack of space, and every other value a failed download.
int web_download_greeting_rom(const char* name, char* buffer, int result) {
  int list = 0;
  for (int l = 1; l <= 3; ++l) {
    char pack[16];
    std::snprintf(pack, sizeof pack, "SGTYPE%d.rom", l);
    if (name != nullptr && std::strcmp(name, pack) == 0) list = l;
  }
  char message[96];
  if (result == 2)
    std::snprintf(message, sizeof message, "<font color=\"red\">TYPE %d] No System Greetings!! </font>", list);
  else
    std::snprintf(message, sizeof message, "<font color=\"red\">%s</font>",
                  result == 3 ? "Not Enough Space!! " : "File Download Fail!! ");
  return web_result_page(buffer, kWebGreetingRomPage, "", message);
}

int web_page_upload_fail(HttpSocket* slot) {
  return slot_page(slot, kWebUploadFailPage, "Upload Fail",
                   "<font color=\"red\" size=\"4\">File Upload Fail !!</font>");
}

int web_page_wrong_name(HttpSocket* slot) {
  return slot_page(slot, kWebResultPage, "", "<font color=\"red\">Wrong File Name!!</font>");
}

int web_page_wrong_prompt_name(HttpSocket* slot) {
  return slot_page(slot, kWebResultPage, "",
                   "<font color=\"red\">Wrong File Name!!</font><font color=\"blue\"> (Valid Range : 1-255) </font>");
}

// The range is plain text, not taken from a constant, so it has to be edited by hand if the
// accepted numbers change.
int web_page_wrong_greeting_name(HttpSocket* slot) {
  return slot_page(slot, kWebResultPage, "",
                   "<font color=\"red\">Wrong File Name!!</font><font color=\"blue\"> (Valid Range : 1-72) </font>");
}

int web_page_no_space(HttpSocket* slot) {
  return slot_page(slot, kWebResultPage, "", "<font color=\"red\">Not Enough Space!!</font>");
}

int web_page_invalid_format(HttpSocket* slot) {
  return slot_page(slot, kWebResultPage, "",
                   "<font>Invalid File Format!!</font>"
                   "<font color=\"red\"> (Valid File Format : G.711 u-law wave file) </font>");
}
