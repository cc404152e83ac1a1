/*
 * Exercises the boot environment calls against the host board's device, comparing what they return
 * with the text kept in dev/bootenv. Setters are checked by reading that text directly, getters by
 * what they hand back, and Seen sits in the ioctl path to show which requests reach the device and
 * what address record they carry. Several tests change variables while others expect the default
 * values, so each test counts on starting from a new board. The last test replaces the open
 * operation to check how each call reports a missing device.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "board/host.h"
#include "platform/bootenv.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"

namespace {

uint32_t ip(const char* dotted) { return inet_addr(dotted); }  // network order

// Reads the stored text without going through bootenv_get, so a setter is not checked by the
// getter that belongs to it.
std::string env(const char* key) { return board_host_kv_get(root_file("dev/bootenv"), key, "?"); }

// Requests made of the devices, with the address record of request 1 as passed.
struct Seen {
  // Static because dev_ioctl is a plain function pointer and record has no object to work on. Only
  // one Seen may live at a time: a second would save record as real, and record would then call
  // itself without end.
  static std::vector<unsigned long> requests;
  // Not cleared by the constructor, so it means something only after a kBootEnvSetNet request.
  static BootEnvNetInfo net;
  static int (*real)(int, unsigned long, void*);
  static int record(int fd, unsigned long request, void* arg) {
    requests.push_back(request);
    // Copied before the request is passed on, so it holds what the caller supplied whatever the
    // device does with the buffer.
    if (request == kBootEnvSetNet) std::memcpy(&net, arg, sizeof net);
    return real(fd, request, arg);
  }
  Seen() {
    real = board().dev_ioctl;
    board_ops_mutable().dev_ioctl = record;
    requests.clear();
  }
  ~Seen() { board_ops_mutable().dev_ioctl = real; }
};
std::vector<unsigned long> Seen::requests;
BootEnvNetInfo Seen::net;
int (*Seen::real)(int, unsigned long, void*) = nullptr;

TEST(BootEnv, NewBoardHasTheDefaults) {
  ASSERT_GE(bootenv_dev_open(), 0);
  EXPECT_EQ(root_file("dev/bootenv"),
            "ipaddr=10.10.10.246\nnetmask=255.255.255.0\ngatewayip=10.10.10.1\nethaddr=02:4b:56:00:00:01\n"
            "serverip=10.10.10.2\nbootcmd=bootmsp i\nboard_version=1.00\n");
  EXPECT_EQ(access(board_host_file("dev/bootenv.flash").c_str(), F_OK), 0);
  ASSERT_EQ(GetLocalNetInfo(), 0);
  EXPECT_EQ(g_bootenv_local_net.ip, ip("10.10.10.246"));
  EXPECT_EQ(g_bootenv_local_net.router_ip, ip("10.10.10.1"));
  EXPECT_EQ(g_bootenv_local_net.netmask, ip("255.255.255.0"));
  const uint8_t mac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(g_bootenv_local_net.mac, mac, 6), 0);
  // The server address comes back in host order, unlike the fields of g_bootenv_local_net, which
  // stay in network order.
  EXPECT_EQ(GetLocalServerIP(), ntohl(ip("10.10.10.2")));
}

TEST(BootEnv, AddressRecordsInHostOrder) {
  ASSERT_GE(bootenv_dev_open(), 0);
  Seen seen;
  ASSERT_EQ(bootenv_set_net(ip("10.10.10.246"), ip("255.255.255.0"), ip("10.10.10.1")), 0);
  EXPECT_EQ(Seen::net.address, 0x0A0A0AF6u);
  EXPECT_EQ(Seen::net.gateway, 0x0A0A0A01u);
  EXPECT_EQ(Seen::net.netmask, 0xFFFFFF00u);
  // Differs from the defaults in every field, so the checks below cannot pass on values that were
  // there before.
  ASSERT_EQ(bootenv_set_net(ip("192.168.1.20"), ip("255.255.0.0"), ip("192.168.1.1")), 0);
  ASSERT_EQ(bootenv_set_server_ip(ip("192.168.1.5")), 0);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(bootenv_set_mac(mac), 0);
  EXPECT_EQ(env("ipaddr"), "192.168.1.20");
  EXPECT_EQ(env("netmask"), "255.255.0.0");
  EXPECT_EQ(env("gatewayip"), "192.168.1.1");
  EXPECT_EQ(env("serverip"), "192.168.1.5");
  EXPECT_EQ(env("ethaddr"), "02:11:22:33:44:55");
  ASSERT_EQ(GetLocalNetInfo(), 0);
  EXPECT_EQ(g_bootenv_local_net.ip, ip("192.168.1.20"));
  EXPECT_EQ(std::memcmp(g_bootenv_local_net.mac, mac, 6), 0);
}

TEST(BootEnv, UnreadableAddressFailsAndClearsTheMac) {
  ASSERT_GE(bootenv_dev_open(), 0);
  // Loads a real hardware address first; otherwise the zero bytes at the end would not prove that
  // the failed call cleared it.
  ASSERT_EQ(GetLocalNetInfo(), 0);
  board_host_write_file("dev/bootenv", "ipaddr=10.10.10.246\nnetmask=255.255.255.0\ngatewayip=10.10.10.1\n"
                                       "ethaddr=not-a-mac\n");
  EXPECT_EQ(GetLocalNetInfo(), -1);
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(g_bootenv_local_net.mac, zero, 6), 0);
}

TEST(BootEnv, Variables) {
  ASSERT_EQ(bootenv_set("bootcmd", "bootmsp x"), 0);
  ASSERT_EQ(bootenv_set("newvar", "v"), 0);
  char value[kBootEnvText];
  ASSERT_EQ(bootenv_get("bootcmd", value, -1), 0);
  EXPECT_STREQ(value, "bootmsp x");
  char name[kBootEnvText] = "";
  // Indexes count from 0 in line order. The seven default variables take 0 to 6, changing bootcmd
  // leaves its place alone, and newvar is appended at 7. An index of -1 looks up by name instead.
  ASSERT_EQ(bootenv_get(name, value, 6), 0);  // by index: the name comes back too
  EXPECT_STREQ(name, "board_version");
  EXPECT_STREQ(value, "1.00");
  ASSERT_EQ(bootenv_get(name, value, 7), 0);
  EXPECT_STREQ(name, "newvar");
  char small[5];
  // Five bytes hold four characters and the terminator, so "bootmsp x" becomes "boot".
  ASSERT_EQ(bootenv_get("bootcmd", small, -1, sizeof small), 0);  // cut to fit
  EXPECT_STREQ(small, "boot");
  EXPECT_EQ(bootenv_get("missing", value, -1), -ESRCH);
  EXPECT_STREQ(value, "");  // emptied first
  EXPECT_EQ(bootenv_get(name, value, 99), -ESRCH);
  // A string literal is const, so there is nowhere to write the name found.
  EXPECT_EQ(bootenv_get("bootcmd", value, 0), -1);  // by index needs a name buffer

  Seen seen;
  const std::string too_long(256, 'n');
  EXPECT_EQ(bootenv_set("", "x"), -1);
  EXPECT_EQ(bootenv_set(nullptr, "x"), -1);
  EXPECT_EQ(bootenv_set("x", nullptr), -1);
  EXPECT_EQ(bootenv_set(too_long.c_str(), "x"), -1);
  // The cast picks the overload for a constant name; a bare nullptr would fit the writable one
  // too.
  EXPECT_EQ(bootenv_get(static_cast<const char*>(nullptr), value, -1), -1);
  EXPECT_TRUE(Seen::requests.empty());  // refused before any request
  // A variable's line stays one line of the environment.
  EXPECT_EQ(bootenv_set("a=b", "x"), -ESRCH);
  EXPECT_EQ(bootenv_set("multi", "one\nipaddr=6.6.6.6"), -ESRCH);
  // Had the line break been stored, the rest of the value would have become an ipaddr line of its
  // own.
  EXPECT_EQ(env("ipaddr"), "10.10.10.246");
}

TEST(BootEnv, Flash) {
  EXPECT_EQ(bootenv_env_address(), 0x3F2000);
  EXPECT_EQ(bootenv_flash_sector_size(0), 0x10000);
  EXPECT_EQ(bootenv_flash_sector_size(0x3F2000), 0x2000);
  EXPECT_EQ(bootenv_flash_sector_size(0x400000), -ENOENT);
  uint8_t erased[16];
  ASSERT_EQ(bootenv_flash_read(0x80000, sizeof erased, erased), 16);
  EXPECT_EQ(std::vector<uint8_t>(erased, erased + 16), std::vector<uint8_t>(16, 0xFF));
  // Sixteen characters without the terminator, which is not written. The seventeenth byte of back
  // stays zero and ends the string for the comparison.
  const char data[] = "environment 1234";
  ASSERT_EQ(bootenv_flash_write(0x3F2000, 16, data), 16);
  char back[17] = "";
  ASSERT_EQ(bootenv_flash_read(0x3F2000, 16, back), 16);
  EXPECT_STREQ(back, "environment 1234");
  // Starts 8 bytes below 0x3F2000, so the read crosses a sector boundary: 8 erased bytes, then the
  // first 8 written.
  ASSERT_EQ(bootenv_flash_read(0x3F1FF8, 16, back), 16);  // erased up to the write
  EXPECT_EQ(std::string(back, 8), std::string(8, '\xFF'));
  EXPECT_EQ(std::string(back + 8, 8), "environm");
  // 0x3FFFF8 plus 16 is 0x400008, 8 bytes too far; the whole read is refused, not shortened.
  EXPECT_EQ(bootenv_flash_read(0x3FFFF8, 16, back), -ENOENT);  // past the flash's end
  EXPECT_LT(bootenv_flash_write(0x3FFFF8, 16, data), 0);
  int record = 0;
  EXPECT_EQ(bootenv_ioctl_2000(&record), 0);
  EXPECT_EQ(bootenv_ioctl_2000(nullptr), -1);
}

// Fails the way open does, with -1 and the reason in errno.
int no_device(const char*, int) {
  errno = ENOENT;
  return -1;
}

TEST(BootEnv, WithoutTheDevice) {
  board_ops_mutable().dev_open = no_device;
  EXPECT_LT(bootenv_dev_open(), 0);
  EXPECT_EQ(GetLocalNetInfo(), -1);
  EXPECT_EQ(bootenv_open(), -1);
  char value[16];
  // Getting and setting variables pass the reason on as a negative errno value, while the address
  // and flash calls report a plain -1.
  EXPECT_EQ(bootenv_get("ipaddr", value, -1), -ENOENT);
  EXPECT_EQ(bootenv_set("ipaddr", "1.2.3.4"), -ENOENT);
  EXPECT_EQ(bootenv_env_address(), -1);
  EXPECT_EQ(bootenv_flash_read(0, 4, value), -1);
  EXPECT_EQ(bootenv_flash_write(0, 4, value), -1);
  EXPECT_EQ(bootenv_flash_sector_size(0), -1);
}

}  // namespace
