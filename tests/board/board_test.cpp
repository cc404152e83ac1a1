#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/host.h"
#include "platform/boardfs.h"
#include "platform/ethdrv_layout.h"
#include "platform/seam.h"
#include "platform/vmfile.h"
#include "tests/common/board_root.h"

namespace {

TEST(HostShell, RefusesCommandsThatWouldChangeTheHost) {
  struct Case {
    const char* command;
    bool refused;
  } cases[] = {
      {"echo 32 > /proc/sys/kernel/msgmni", true},
      {"ifconfig eth1 0.0.0.1 netmask 255.255.255.255", true},
      {"  mount /dev/sda1 /mnt/usb", true},
      {"umount /mnt/nand1", true},
      {"mount -t yaffs2 /dev/mtdblock3 /mnt/nand1", true},
      {"true", false},
      {"mountpoint_like_name_is_not_mount", false},
  };
  for (const auto& c : cases) EXPECT_EQ(board().shell(c.command) == -1, c.refused) << c.command;
  // Commands that run, run in the board root.
  EXPECT_EQ(board().shell("echo here > shell-was-here"), 0);
  EXPECT_EQ(root_file("shell-was-here"), "here\n");
}

// The USB stick: usb-stick/ below the board root mounts as "/dev/sda1" at "/mnt/usb",
// shows in the mount table, and refuses names FAT cannot hold while mounted.
TEST(HostShell, TheUsbStickMountsAndMapsWhileMounted) {
  std::system("rm -rf usb-stick tmp");
  EXPECT_NE(board().shell("mount -t vfat /dev/sda1 /mnt/usb"), 0) << "no stick";
  ASSERT_EQ(mkdir("usb-stick", 0755), 0);
  EXPECT_NE(board().shell("mount -t vfat /dev/sda /mnt/usb"), 0) << "only the partition mounts";
  EXPECT_EQ(board().shell("mount > /tmp/mount.tbl"), 0);
  EXPECT_EQ(root_file("tmp/mount.tbl").find("/dev/sda"), std::string::npos);
  EXPECT_EQ(board().shell("mount -t vfat /dev/sda1 /mnt/usb"), 0);
  EXPECT_EQ(board().shell("mount > /tmp/mount.tbl"), 0);
  EXPECT_NE(root_file("tmp/mount.tbl").find("/dev/sda1 on /mnt/usb type vfat"), std::string::npos);
  ASSERT_EQ(bfs_mkdir("/mnt/usb/200", 0777), 0);
  int fd = bfs_open("/mnt/usb/200/a.wav", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  bfs_close(fd);
  struct stat st {};
  EXPECT_EQ(stat("usb-stick/200/a.wav", &st), 0);
  for (const char* bad : {"/mnt/usb/a:b.wav", "/mnt/usb/a*b", "/mnt/usb/x?/y", "/mnt/usb/a\"b"})
    EXPECT_LT(bfs_open(bad, O_WRONLY | O_CREAT, 0644), 0) << bad;
  EXPECT_EQ(board().shell("umount /mnt/usb"), 0);
  EXPECT_NE(bfs_stat("/mnt/usb/200/a.wav", &st), 0) << "unmounted: the board's own /mnt/usb";
  EXPECT_NE(board().shell("umount /mnt/usb"), 0);
}

// A fresh board root holds the folders of a formatted board.
TEST(HostRoot, FreshRootHasTheFormattedBoardsFolders) {
  struct stat st {};
  for (const char* dir : {"/home/http", "/mnt/nand1/msg", "/mnt/nand2", "/etc", "/var"}) {
    ASSERT_EQ(bfs_stat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  }
}

TEST(HostStatfs, FlashStoreSizeSetInKilobytes) {
  board_host_write_file("dev/nand1.kb", "3000\n");
  int fd = VmFileOpen("/mnt/nand1/a.usr", O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  std::string data(2500, 'x');  // 3 KB once rounded up
  ASSERT_EQ(VmFileWrite(fd, data.size(), data.data()), 2500);
  VmFileClose(fd);
  struct statfs st {};
  ASSERT_EQ(bfs_statfs("/mnt/nand1", &st), 0);
  EXPECT_EQ(st.f_bsize, 1024);
  EXPECT_EQ(st.f_bavail, 2997u);
  board_host_write_file("dev/nand1.kb", "2\n");
  ASSERT_EQ(bfs_statfs("/mnt/nand1/none", &st), -1);  // no such directory
  ASSERT_EQ(bfs_statfs("/mnt/nand1", &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);  // never below zero
}

TEST(DevGpio, LedsAndIssueThroughTheStateFile) {
  board_host_write_file("dev/devgpio.state", "issue=0A\nlink=0\n");
  int fd = board().dev_open("/dev/devgpio", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board().dev_ioctl(fd, 94, nullptr), 0x0A);
  EXPECT_EQ(board().dev_ioctl(fd, 81, nullptr), 0);
  board().dev_ioctl(fd, 92, nullptr);  // link LED on
  board().dev_ioctl(fd, 86, nullptr);  // record LED on
  board().dev_ioctl(fd, 87, nullptr);  // record LED off
  board().dev_ioctl(fd, 90, nullptr);  // store-full LED on
  EXPECT_EQ(board().dev_ioctl(fd, 200, nullptr), -1);
  const char* gpio = "dev/devgpio.state";
  EXPECT_EQ(root_value_within(gpio, "led_full", "1"), "1");
  std::string state = root_file(gpio);
  EXPECT_EQ(board_host_kv_get(state, "led_link", ""), "1");
  EXPECT_EQ(board_host_kv_get(state, "led_record", ""), "0");
  EXPECT_EQ(board_host_kv_get(state, "issue", ""), "0A");  // inputs survive the mirror
  EXPECT_EQ(board().dev_close(fd), 0);
  EXPECT_EQ(board().dev_ioctl(fd, 94, nullptr), -1);
  EXPECT_EQ(board().dev_open("/dev/nothing", O_RDWR), -1);
}

// The state file is written when the state changes: requests that change nothing
// leave the file as it was (a write replaces it, so its inode tells).
TEST(DevGpio, StateFileIsWrittenOnlyWhenTheStateChanges) {
  int fd = board().dev_open("/dev/devgpio", O_RDWR);
  ASSERT_GE(fd, 0);
  board().dev_ioctl(fd, 88, nullptr);  // play LED on
  const char* gpio = "dev/devgpio.state";
  ASSERT_EQ(root_value_within(gpio, "led_play", "1"), "1");
  auto inode = [&] {
    struct stat st {};
    stat(board_host_file(gpio).c_str(), &st);
    return st.st_ino;
  };
  ino_t written = inode();
  for (int i = 0; i < 30; ++i) {  // 300 ms of requests that change nothing
    board().dev_ioctl(fd, 88, nullptr);
    board().dev_ioctl(fd, 84, nullptr);
    board().dev_ioctl(fd, 81, nullptr);
    usleep(10000);
  }
  EXPECT_EQ(inode(), written);
  board().dev_ioctl(fd, 89, nullptr);  // off: a change, written
  EXPECT_EQ(root_value_within(gpio, "led_play", "0"), "0");
  EXPECT_NE(inode(), written);
  board().dev_close(fd);
}

// Kicked for twice the watchdog's period the board stays up (the child says so before
// it stops kicking); left alone it resets. A watchdog that ignores kicks resets during
// the kicked phase, and the child never says it came through.
TEST(DevGpioDeathTest, UnkickedWatchdogUnderSupervisionResets) {
  EXPECT_EXIT(
      {
        int fd = board().dev_open("/dev/devgpio", O_RDWR);
        board().dev_ioctl(fd, 85, nullptr);
        for (int i = 0; i < 10; ++i) {
          board().dev_ioctl(fd, i % 2 ? 82 : 83, nullptr);
          usleep(200000);
        }
        std::fprintf(stderr, "kicked for 2 s without a reset\n");
        sleep(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "kicked for 2 s without a reset");
  EXPECT_NE(root_file("var/restarts.log").find("watchdog"), std::string::npos);
}

TEST(EthDriver, RecordsTagAndTos) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strcpy(req.ifr_name, "eth0");
  put_be16(ethdrv_data(&req), 41060);
  EXPECT_EQ(board().net_ioctl(s, kEthIoctlVlanSet, &req), 0);
  int name[] = {3, 5, 37};
  unsigned char tos = 0xB8;
  EXPECT_EQ(board().sysctl_write(name, 3, &tos, 1), 0);
  std::string state = root_file("dev/eth0.state");
  EXPECT_EQ(board_host_kv_get(state, "eth0.vlan_tag", ""), "41060");
  EXPECT_EQ(board_host_kv_get(state, "ip_tos", ""), "184");
  EXPECT_EQ(board().net_ioctl(s, kEthIoctlVlanClear, &req), 0);
  EXPECT_EQ(board_host_kv_get(root_file("dev/eth0.state"), "eth0.vlan_tag", ""), "none");
  close(s);
}

}  // namespace
