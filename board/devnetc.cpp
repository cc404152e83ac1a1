// Emulated "/dev/devNetc", the packet relay between the network and the DSP
// (board/devnetc.h says how it forwards). The firmware hands it the UDP sockets it
// opened; the relay keeps a duplicate of each, so the firmware's own close of a
// socket never pulls a descriptor from under the forwarding thread.
#include "board/devnetc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/board_opt.h"
#include "board/device.h"
#include "board/host.h"
#include "platform/byteorder.h"
#include "platform/relay_layout.h"
#include "platform/rtp_layout.h"
#include "platform/udp_layout.h"

namespace {

// Requests edit a table of sockets, peers and keys under one lock, while a detached thread polls
// for packets and forwards them by that same table. A packet from the network comes in on a raw
// socket and goes to the DSP through a host-side socket; one from the DSP comes in on a host-side
// or multicast TX socket and leaves as raw UDP. A reset must succeed before sockets can be added,
// and a socket must be in the table before peers attach to it. Each successful change rewrites the
// text files and wakes the thread.
std::string ip_text(uint32_t host_order) {
  char t[INET_ADDRSTRLEN];
  struct in_addr a {htonl(host_order)};
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

struct sockaddr_in sin_of(uint32_t addr, uint16_t port) {
  struct sockaddr_in s {};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(addr);
  s.sin_port = htons(port);
  return s;
}

// One peer attached to a relay socket (request 5).
struct Peer {
  uint32_t rtcp = 0;
  // ep1 is the relay's own end, of which forwarding uses only the port; ep2 is the far end the
  // packet goes to.
  RelayEndpoint ep1, ep2;
  uint8_t tos = 0;
  uint32_t kind = 0;
};

// One relay socket the firmware handed over (request 1 or 3).
struct RelaySock {
  // Destroying a RelaySock does not close this, so whoever erases an entry from the table closes
  // it first.
  int fd = -1;            // the relay's duplicate
  bool host_side = false; // bound on the internal link, read here
  bool rtcp = false;
  uint32_t addr = 0;      // as the firmware named it
  uint16_t port = 0;
  bool mcast = false;     // a multicast entry's socket
  bool mcast_tx = false;
  uint32_t group = 0;
  uint16_t group_port = 0;
  uint16_t mcast_src_port = 0;  // TX: the DSP-side port it goes out from
  // Counts the add requests that share this entry; the entry goes when as many removals have come.
  int mcast_users = 0;
  std::vector<Peer> peers;
};

// A row of relay_crypt. Direction, address and port identify it; of the key itself only the length
// is held.
struct KeyEntry {
  uint32_t op = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint32_t peer = 0;
  uint32_t alg = 0;
  uint32_t key_len = 0;
};

class DevNetc : public EmulatedDevice {
 public:
  DevNetc() {
    // Non-blocking, so neither the request that signals nor the forwarder that clears the signal
    // can get stuck on it.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Raw sockets need a privilege on Linux. If either cannot be opened it stays -1 and the device
    // still works without that direction: the forwarder leaves raw_rx_ out of its poll set and
    // send_net returns early.
    raw_rx_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    raw_tx_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    // With loopback off, group packets sent here are not delivered back to this machine, where
    // raw_rx_ could take them for traffic from the network.
    int off = 0;
    if (raw_tx_ >= 0) setsockopt(raw_tx_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    // The driver's files start anew with each power-on.
    for (const char* f : {"proc/driver/relay_ports", "proc/driver/relay_crypt", "proc/driver/relay_stat",
                          "proc/driver/relay_dump"})
      ::remove(board_host_file(f).c_str());
    // Started last, because the thread uses the descriptors set above at once. It is never joined,
    // which relies on board_device_instance never destroying the device.
    std::thread([this] { forward(); }).detach();
  }

  int ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) return fail(EFAULT);
    // Answered before lock_ is taken, as it uses nothing of the relay's state.
    if (request == kRelayReqThreads) return thread_text(static_cast<uint8_t*>(arg));
    const uint8_t* p = static_cast<const uint8_t*>(arg);
    std::lock_guard<std::mutex> lock(lock_);
    // Each handler gives 0 or a positive errno value, which fail() turns into -1 with errno set.
    // Files are rewritten and the forwarder woken only after success.
    int r;
    switch (request) {
      case kRelayReqReset: r = reset(relay_reset_decode(p), get_host32(p)); break;
      case kRelayReqBind: r = bind_sock(relay_sock_decode(p, kRelayBindRec)); break;
      case kRelayReqAddMcast: r = add_mcast(relay_sock_decode(p, kRelayMcastRec)); break;
      case kRelayReqRemoveMcast: r = remove_mcast(relay_sock_decode(p, kRelayMcastRemoveRec)); break;
      case kRelayReqAttach: r = attach(relay_attach_decode(p)); break;
      case kRelayReqDetach: r = detach(relay_detach_decode(p)); break;
      case kRelayReqCipher: r = cipher(static_cast<uint8_t*>(arg)); break;
      case kRelayReqStreamKey: r = stream_key(relay_key_decode(p)); break;
      default: r = EINVAL;
    }
    if (r != 0) return fail(r);
    changed();
    return 0;
  }

  RelayEmuStats stats() {
    std::lock_guard<std::mutex> lock(lock_);
    return stats_;
  }

  void flush() {
    std::lock_guard<std::mutex> lock(lock_);
    write_files();
  }

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }

  // Request 17: the registry's threads of the process named at byte 0 (u32), as text
  // from byte 8 within the room named at byte 4, which gets the text's length.
  static int thread_text(uint8_t* rec) {
    std::string text;
    if (!board_thread_text(get_host32(rec), text)) return fail(ESRCH);
    uint32_t room = get_host32(rec + 4);
    // Text that does not fit is cut to leave one byte for the terminating zero: with room 16 and
    // 40 characters, 15 are copied and the reported length is 15. With room 0 nothing is written
    // but the length 0.
    size_t n = text.size() < room ? text.size() : (room > 0 ? room - 1 : 0);
    std::memcpy(rec + 8, text.data(), n);
    if (room > 0) rec[8 + n] = 0;
    put_host32(rec + 4, static_cast<uint32_t>(n));
    return 0;
  }

  // ---- Requests (under lock_) ----

  int reset(const RelayResetRec& r, uint32_t version) {
    // Checked before anything is dropped, so a refused reset leaves the old table working. A range
    // of a single port (first equal to last) is accepted.
    if (version != 2 || r.host_addr != kRelayInternal || r.host_first > r.host_last || r.dsp_first > r.dsp_last ||
        r.dsp_addr == 0)
      return EINVAL;
    // Only the relay's duplicates are closed; the firmware's own descriptors stay open. The packet
    // counters and an armed capture outlive a reset.
    for (auto& s : socks_) close(s.second->fd);
    socks_.clear();
    keys_.clear();
    cfg_ = r;
    configured_ = true;
    if (raw_tx_ >= 0) {
      struct sockaddr_in own = sin_of(r.dsp_addr, 0);
      bind(raw_tx_, reinterpret_cast<struct sockaddr*>(&own), sizeof own);  // not local: the kernel chooses
      // Names the interface for group packets by the DSP's address. The result is not checked, so
      // when no interface has that address the choice stays with the kernel.
      struct in_addr ifa {htonl(r.dsp_addr)};
      setsockopt(raw_tx_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
    return 0;
  }

  // Both ends of a range belong to it.
  bool in_range(uint16_t port, bool host) const {
    return host ? port >= cfg_.host_first && port <= cfg_.host_last : port >= cfg_.dsp_first && port <= cfg_.dsp_last;
  }

  // A duplicate of the firmware's UDP socket, or -1.
  static int dup_udp(int32_t fd) {
    struct stat st {};
    // The number comes from the firmware, so it is checked to be an open datagram socket before it
    // is duplicated; the caller then owns the duplicate.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return -1;
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }

  // The internal link's side of a host-side port: bound there, read by the forwarder.
  static bool bind_link(int fd, uint16_t port) {
    int on = 1;
    // A duplicate shares its socket with the firmware's descriptor, so this option and the bind
    // below take effect on the firmware's socket too, and closing the duplicate does not undo
    // them.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = sin_of(kRelayLinkHost, port);
    return bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  }

  int bind_sock(const RelaySockRec& r) {
    // The address picks the side: the internal address means host side, and any other must be the
    // DSP's address from the reset. Each side has its own port range.
    bool host = r.ep1.addr == kRelayInternal;
    if (!configured_ || (r.flags & ~kRelayFlagRtcp) != 0 || r.ep1.mac_len != 6 || socks_.count(r.sock) ||
        (!host && r.ep1.addr != cfg_.dsp_addr) || !in_range(r.ep1.port, host))
      return EINVAL;
    // A port can be used once per side, whether for RTP or RTCP; the same number on the other
    // side, or on a multicast entry, is no conflict.
    for (auto& s : socks_)
      if (!s.second->mcast && s.second->host_side == host && s.second->port == r.ep1.port) return EADDRINUSE;
    int fd = dup_udp(r.sock);
    if (fd < 0) return EBADF;
    // Only a host-side socket is bound and read. Packets for a DSP-side port arrive on the raw
    // socket instead, so that entry serves to look up the port and its peers.
    if (host && !bind_link(fd, r.ep1.port)) {
      int e = errno;
      close(fd);
      return e;
    }
    auto s = std::make_unique<RelaySock>();
    s->fd = fd;
    s->host_side = host;
    s->rtcp = (r.flags & kRelayFlagRtcp) != 0;
    s->addr = r.ep1.addr;
    s->port = r.ep1.port;
    socks_[r.sock] = std::move(s);
    return 0;
  }

  int add_mcast(const RelaySockRec& r) {
    bool tx = r.flags == kRelayMcastTx;
    if (!configured_ || (r.flags != 0 && !tx) || (r.ep1.addr >> 28) != 0xE || r.ep1.port == 0 ||
        (tx && (r.ep2.addr != cfg_.dsp_addr || !in_range(r.ep2.port, false))))
      return EINVAL;
    auto it = socks_.find(r.sock);
    if (it != socks_.end()) {  // a second channel on the same group and port
      RelaySock& s = *it->second;
      if (!s.mcast || s.group != r.ep1.addr || s.group_port != r.ep1.port) return EINVAL;
      s.mcast_users++;
      return 0;
    }
    int fd = dup_udp(r.sock);
    if (fd < 0) return EBADF;
    // A TX entry listens on the internal link at the group's own port number, where the DSP's
    // packets for the group arrive; an RX entry is fed from the raw socket and needs no bind.
    if (tx && !bind_link(fd, r.ep1.port)) {
      int e = errno;
      close(fd);
      return e;
    }
    auto s = std::make_unique<RelaySock>();
    s->fd = fd;
    s->host_side = tx;
    s->mcast = true;
    s->mcast_tx = tx;
    s->group = r.ep1.addr;
    s->group_port = r.ep1.port;
    s->mcast_src_port = tx ? r.ep2.port : 0;
    s->mcast_users = 1;
    socks_[r.sock] = std::move(s);
    return 0;
  }

  int remove_mcast(const RelaySockRec& r) {
    auto it = socks_.find(r.sock);
    // The direction must match the one the entry was added with.
    if (it == socks_.end() || !it->second->mcast || it->second->mcast_tx != (r.flags == kRelayMcastTx)) return EINVAL;
    // With two users the first removal only lowers the count to 1; the second closes the duplicate
    // and drops the entry along with its peers.
    if (--it->second->mcast_users > 0) return 0;
    close(it->second->fd);
    socks_.erase(it);
    return 0;
  }

  int attach(const RelayAttachRec& a) {
    auto it = socks_.find(a.sock);
    if (it == socks_.end() || a.mark != kRelayAttachMark || a.rtcp > 1 ||
        (a.kind != kRelayKindRemote && a.kind != kRelayKindDsp) || a.ep1.port == 0 || a.ep2.addr == 0 ||
        a.ep2.port == 0)
      return EINVAL;
    RelaySock& s = *it->second;
    // A remote peer is attached at a DSP-side or multicast RX socket and names the
    // host-side port it reaches the DSP from; a DSP peer at a host-side or multicast
    // socket, naming the DSP-side port it leaves from.
    if (a.kind == kRelayKindRemote && (s.host_side || a.ep1.addr != kRelayInternal || !in_range(a.ep1.port, true)))
      return EINVAL;
    if (a.kind == kRelayKindDsp && (!(s.host_side || s.mcast) || !in_range(a.ep1.port, false))) return EINVAL;
    Peer p;
    p.rtcp = a.rtcp;
    p.ep1 = a.ep1;
    p.ep2 = a.ep2;
    p.tos = a.tos;
    p.kind = a.kind;
    // Attaching the same far end and near port again replaces the entry, so a new TOS or MAC takes
    // effect and no packet is sent twice to one peer.
    for (auto& old : s.peers)
      if (old.ep2.addr == p.ep2.addr && old.ep2.port == p.ep2.port && old.ep1.port == p.ep1.port) {
        old = p;
        return 0;
      }
    s.peers.push_back(p);
    return 0;
  }

  int detach(const RelayDetachRec& d) {
    auto it = socks_.find(d.sock);
    if (it == socks_.end()) return EINVAL;
    auto& peers = it->second->peers;
    // Matches the far end only, so peers that share it but differ in near port all go at once. The
    // socket itself stays in the table.
    auto gone = std::remove_if(peers.begin(), peers.end(),
                               [&](const Peer& p) { return p.ep2.addr == d.addr && p.ep2.port == d.port; });
    if (gone == peers.end()) return ENOENT;
    peers.erase(gone, peers.end());
    return 0;
  }

  int cipher(uint8_t* rec) {
    uint32_t len = get_host32(rec + kRelayCipherLen);
    uint32_t key_len = get_host32(rec + kRelayCipherKeyLen);
    // The lengths come from the caller's record and are checked before they are used on its
    // fixed-size fields. The result is written back into the same record.
    if (len > kRelayCipherData || key_len > kRelayKeyMax || get_host32(rec + kRelayCipherIvLen) != kRelayIvUsed)
      return EINVAL;
    return relay_emu_cipher(get_host32(rec + kRelayCipherOp), get_host32(rec + kRelayCipherAlg), rec + kRelayCipherIn,
                            len, rec + kRelayCipherKey, key_len, rec + kRelayCipherIv, rec + kRelayCipherOut);
  }

  int stream_key(const RelayKeyRec& k) {
    uint32_t dir = k.op & kRelayKeyTx;
    if (k.op > 7 || k.peer == 0 || k.port == 0) return EINVAL;
    // The same address and port may hold one key for each direction. The peer is not compared,
    // though a removal must still name a nonzero one.
    auto match = [&](const KeyEntry& e) { return (e.op & kRelayKeyTx) == dir && e.addr == k.addr && e.port == k.port; };
    auto it = std::find_if(keys_.begin(), keys_.end(), match);
    if (k.alg == 0) {  // removal
      if (it == keys_.end()) return ENOENT;
      keys_.erase(it);
      return 0;
    }
    bool known = k.alg == kRelayAlgDes || k.alg == kRelayAlg3Des || k.alg == kRelayAlgAes;
    if (!known || k.key_len == 0 || k.key_len > kRelayKeyMax) return EINVAL;
    if (it != keys_.end()) return EEXIST;  // the old key of that port goes first
    keys_.push_back(KeyEntry{k.op, k.addr, k.port, k.peer, k.alg, k.key_len});
    return 0;
  }

  // ---- Files (under lock_) ----

  void changed() {
    write_files();
    // An eventfd takes an 8-byte number and adds it to its counter. Several signals before the
    // forwarder reads add up to one wake-up, which is enough since it rereads the whole table.
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

  std::string ports_text() const {
    std::string t = " port: kind side  socket address          peers\n\r";
    std::vector<const RelaySock*> list;
    for (const auto& s : socks_) list.push_back(s.second.get());
    // The table is ordered by the firmware's descriptor, so the rows are sorted by port here; a
    // multicast entry counts by its group port.
    std::sort(list.begin(), list.end(), [](const RelaySock* a, const RelaySock* b) {
      return (a->mcast ? a->group_port : a->port) < (b->mcast ? b->group_port : b->port);
    });
    for (const RelaySock* s : list) {
      char row[160];
      if (s->mcast)
        std::snprintf(row, sizeof row, "%5u: mc%s %s", s->group_port, s->mcast_tx ? "tx" : "rx",
                      ip_text(s->group).c_str());
      else
        std::snprintf(row, sizeof row, "%5u: %-4s %-5s %s", s->port, s->rtcp ? "rtcp" : "rtp",
                      s->host_side ? "host" : "dsp", ip_text(s->host_side ? kRelayInternal : s->addr).c_str());
      t += row;
      for (const Peer& p : s->peers) {
        const uint8_t* m = p.ep2.mac;
        std::snprintf(row, sizeof row, " %s %s:%u>%s:%u tos=%u mac=%02x:%02x:%02x:%02x:%02x:%02x",
                      p.kind == kRelayKindRemote ? "remote" : "dsp", ip_text(p.ep1.addr).c_str(), p.ep1.port,
                      ip_text(p.ep2.addr).c_str(), p.ep2.port, p.tos, m[0], m[1], m[2], m[3], m[4], m[5]);
        t += row;
      }
      t += "\n\r";
    }
    return t;
  }

  std::string crypt_text() const {
    std::string t = " dir port  address          peer             algorithm key\n\r";
    for (const KeyEntry& k : keys_) {
      char row[160];
      std::snprintf(row, sizeof row, " %s  %5u %-16s %-16s 0x%06x  %u bytes\n\r", (k.op & kRelayKeyTx) ? "tx" : "rx",
                    k.port, ip_text(k.addr).c_str(), ip_text(k.peer).c_str(), k.alg, k.key_len);
      t += row;
    }
    return t;
  }

  std::string stat_text() const {
    char t[200];
    std::snprintf(t, sizeof t, "TOTAL PACKETS: %llu %llu %llu %llu %llu\n\r",
                  static_cast<unsigned long long>(stats_.rx), static_cast<unsigned long long>(stats_.tx),
                  static_cast<unsigned long long>(stats_.drop), static_cast<unsigned long long>(stats_.drop_ssrc),
                  static_cast<unsigned long long>(stats_.mc_gen));
    return t;
  }

  void write_files() {
    mkdir(board_host_file("proc").c_str(), 0755);  // the folder of proc/driver/
    board_host_write_file("proc/driver/relay_ports", ports_text());
    board_host_write_file("proc/driver/relay_crypt", crypt_text());
    board_host_write_file("proc/driver/relay_stat", stat_text());
    // Marks the counters as written, so the forwarder leaves relay_stat alone until one of them
    // moves.
    stats_written_ = stats_total();
  }

  // These counters only go up, so the sum differs from the one last written as soon as one of them
  // has moved.
  uint64_t stats_total() const { return stats_.rx + stats_.tx + stats_.drop + stats_.mc_gen; }

  // ---- Packet snapshots (proc/driver/relay_dump, under lock_) ----

  // A capture request written to the file arms it, "stop" disarms it; the file
  // is looked at again whenever it changed since it was read or written here.
  void check_dump() {
    struct stat st {};
    if (stat(board_host_file("proc/driver/relay_dump").c_str(), &st) != 0) return;
    if (st.st_ino == dump_seen_.st_ino && st.st_mtim.tv_sec == dump_seen_.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == dump_seen_.st_mtim.tv_nsec && st.st_size == dump_seen_.st_size)
      return;
    // Noted before the text is parsed, so a file that holds no valid request is read once and not
    // on every round.
    dump_seen_ = st;
    std::string text;
    if (!board_host_read_file("proc/driver/relay_dump", text)) return;
    if (text.compare(0, 4, "stop") == 0) {
      armed_ = false;
      return;
    }
    unsigned ip = 0;
    int port = 0;
    char where[8] = {}, dir[8] = {}, crypto[8] = {};
    if (std::sscanf(text.c_str(), "ip=%x port=%d %7s dir=%7s %7s", &ip, &port, where, dir, crypto) != 5) return;
    armed_ = true;
    spec_ip_ = ip;
    spec_port_ = static_cast<uint16_t>(port);
    spec_src_ = std::strcmp(where, "src") == 0;
    spec_tx_ = std::strcmp(dir, "tx") == 0;
    spec_crypto_ = std::strcmp(crypto, "crypto") == 0;
  }

  // The IPv4 packet `b` seen by the receiving (tx false) or transmitting machine.
  void capture(const uint8_t* b, size_t n, bool tx) {
    if (!armed_ || tx != spec_tx_ || n < 20) return;
    // The header length is given in 32-bit words: a first byte of 0x45 means 5 words, 20 bytes.
    // The ports are read from behind it, so options in the header do not shift them.
    size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
    if (ihl < 20 || n < ihl + kUdpHeader) return;
    uint32_t addr = get_be32(b + (spec_src_ ? 12 : 16));
    uint16_t port = get_be16(b + ihl + (spec_src_ ? kUdpSrcPort : kUdpDstPort));
    if (addr != spec_ip_ || port != spec_port_) return;
    static const uint8_t kHead[14] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    auto add = [&](uint8_t v) {
      hex += kDigits[v >> 4];
      hex += kDigits[v & 15];
    };
    for (uint8_t v : kHead) add(v);
    for (size_t i = 0; i < n; ++i) add(b[i]);
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    char head[200];
    // The reported length includes the 14 bytes put in front: an IP packet of 200 bytes gives
    // len=214.
    std::snprintf(head, sizeof head, "capture ip=%08x port=%u %s %s %s %zu len=%zu %ld %ld\n", spec_ip_, spec_port_,
                  spec_src_ ? "src" : "dest", spec_tx_ ? "tx" : "rx", spec_crypto_ ? "crypto" : "no", sizeof kHead,
                  sizeof kHead + n, static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    board_host_write_file("proc/driver/relay_dump", std::string(head) + "packet: " + hex + "\n");
    // Remembers the file as just written, so check_dump does not take this output for a new
    // request.
    stat(board_host_file("proc/driver/relay_dump").c_str(), &dump_seen_);
    // One request captures one packet; the next needs a new request in the file.
    armed_ = false;
  }

  // ---- Forwarding (the relay's thread) ----

  // A packet that the socket's kind takes: RTP version 2 with its fixed header, or an
  // RTCP packet of at least its 8-byte header.
  static bool well_formed(const uint8_t* data, size_t len, bool rtcp) {
    // The length test comes first, so an empty or short packet is refused before its version is
    // read.
    if (len < (rtcp ? 8u : kRtpHeader)) return false;
    return rtp_version(data[kRtpFlags]) == 2;
  }

  int host_fd(uint16_t port) const {
    for (const auto& s : socks_)
      if (s.second->host_side && !s.second->mcast && s.second->port == port) return s.second->fd;
    return -1;
  }

  // Raw UDP to the network from the DSP-side `src_port` (checksum 0: none).
  void send_net(uint16_t src_port, uint32_t dst, uint16_t dst_port, uint8_t tos, const uint8_t* data, size_t len) {
    // The limit keeps the 16-bit length fields from overflowing: 65000 bytes of data with 8 of UDP
    // and 20 of IP header make 65028.
    if (raw_tx_ < 0 || len > 65000) return;
    std::vector<uint8_t> pkt(kUdpHeader + len);
    put_be16(&pkt[kUdpSrcPort], src_port);
    put_be16(&pkt[kUdpDstPort], dst_port);
    put_be16(&pkt[kUdpLength], static_cast<uint16_t>(pkt.size()));
    put_be16(&pkt[kUdpCheck], 0);
    std::memcpy(&pkt[kUdpHeader], data, len);
    if (armed_ && spec_tx_) {  // the packet as the transmitting machine sends it
      // The kernel adds the real IP header when it sends, so a header is built here just for the
      // capture. Its identification and checksum stay zero.
      std::vector<uint8_t> ip(20 + pkt.size(), 0);
      ip[0] = 0x45;
      ip[1] = tos;
      put_be16(&ip[2], static_cast<uint16_t>(ip.size()));
      ip[8] = 64;
      ip[9] = IPPROTO_UDP;
      put_be32(&ip[12], cfg_.dsp_addr);
      put_be32(&ip[16], dst);
      std::memcpy(&ip[20], pkt.data(), pkt.size());
      capture(ip.data(), ip.size(), true);
    }
    int t = tos;
    // Set before each send, because all peers share this one raw socket and may differ in TOS.
    setsockopt(raw_tx_, IPPROTO_IP, IP_TOS, &t, sizeof t);
    // The port here is 0 because the destination port is already in the UDP header built above.
    struct sockaddr_in to = sin_of(dst, 0);
    if (sendto(raw_tx_, pkt.data(), pkt.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) >= 0)
      stats_.tx++;
  }

  // From the network to the relay socket at `dst`:`dst_port` (under lock_).
  void from_net(uint32_t dst, uint16_t dst_port, const uint8_t* data, size_t len) {
    const RelaySock* s = nullptr;
    for (const auto& e : socks_) {
      const RelaySock& c = *e.second;
      if (c.mcast ? (!c.mcast_tx && c.group == dst && c.group_port == dst_port)
                  : (!c.host_side && c.addr == dst && c.port == dst_port))
        s = &c;
    }
    if (s == nullptr) return;  // not a relay port
    stats_.rx++;
    bool sent = false;
    if (well_formed(data, len, s->rtcp)) {
      for (const Peer& p : s->peers) {
        if (p.kind != kRelayKindRemote) continue;
        // Sending from the host-side socket at the peer's near port makes the DSP see the packet
        // come from that port. A peer whose port has no socket yet is skipped.
        int fd = host_fd(p.ep1.port);
        if (fd < 0) continue;
        struct sockaddr_in to = sin_of(kRelayLinkDsp, p.ep2.port);
        // lock_ is held here, so a full send buffer must not block: that peer loses the packet and
        // the others still get theirs.
        if (sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0) continue;
        stats_.tx++;
        // Counts the copies beyond the first: a group packet delivered to three peers adds 1 to
        // rx, 3 to tx and 2 to mc_gen.
        if (s->mcast && sent) stats_.mc_gen++;
        sent = true;
      }
    }
    if (!sent) stats_.drop++;
  }

  // From the DSP to a host-side or multicast TX socket (under lock_).
  void from_dsp(const RelaySock& s, const uint8_t* data, size_t len) {
    stats_.rx++;
    if (!well_formed(data, len, s.rtcp)) {
      stats_.drop++;
      return;
    }
    // A group packet goes out once, to the group itself with TOS 0; the entry's peers play no
    // part.
    if (s.mcast_tx) {
      send_net(s.mcast_src_port, s.group, s.group_port, 0, data, len);
      stats_.mc_gen++;
      return;
    }
    bool sent = false;
    for (const Peer& p : s.peers) {
      if (p.kind != kRelayKindDsp) continue;
      send_net(p.ep1.port, p.ep2.addr, p.ep2.port, p.tos, data, len);
      sent = true;
    }
    // Counts as dropped only when no DSP peer is attached. send_net raises tx itself, and only if
    // the send succeeds.
    if (!sent) stats_.drop++;
  }

  void raw_packet(const uint8_t* b, size_t n) {
    if (n < 20 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP) return;
    size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
    if (ihl < 20 || n < ihl + kUdpHeader) return;
    uint32_t dst = get_be32(b + 16);
    const uint8_t* u = b + ihl;
    size_t ulen = get_be16(u + kUdpLength);
    // The UDP length decides how much is data, and bytes after it are ignored: in a 60-byte packet
    // with a 20-byte IP header and a UDP length of 12, the data is 4 bytes.
    if (ulen < kUdpHeader || ihl + ulen > n) return;
    std::lock_guard<std::mutex> lock(lock_);
    // Looked at before the capture, so a request written just before this packet arrived can still
    // catch it. Captures work even before the first reset.
    check_dump();
    capture(b, n, false);
    if (!configured_) return;
    from_net(dst, get_be16(u + kUdpDstPort), u + kUdpHeader, ulen - kUdpHeader);
  }

  void forward() {
    pthread_setname_np(pthread_self(), "relay_forward");
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // Built anew on each round, as requests may add or remove sockets. Slot 0 is the wake
      // signal, slot 1 the raw socket if it is open, and the host-side sockets follow in the same
      // order as `keys`.
      std::vector<struct pollfd> fds;
      std::vector<int> keys;
      fds.push_back({wake_, POLLIN, 0});
      if (raw_rx_ >= 0) fds.push_back({raw_rx_, POLLIN, 0});
      {
        std::lock_guard<std::mutex> lock(lock_);
        for (const auto& s : socks_)
          if (s.second->host_side) {
            fds.push_back({s.second->fd, POLLIN, 0});
            keys.push_back(s.first);
          }
        check_dump();
        uint64_t now = board_host_mono_ns();
        // Under traffic the file is written at most once per interval, not for each packet.
        if (stats_total() != stats_written_ && now - stat_time_ >= kStatEveryNs) {
          board_host_write_file("proc/driver/relay_stat", stat_text());
          stats_written_ = stats_total();
          stat_time_ = now;
        }
      }
      // Waits without lock_, so requests can run. The timeout brings the loop round when no packet
      // comes, to write the last counters and look at the dump file.
      if (poll(fds.data(), fds.size(), kRelayStatEveryMs) <= 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        // Reading sets the counter back to 0; otherwise poll would return at once on every round.
        ssize_t n = ::read(wake_, &v, sizeof v);
        (void)n;
        continue;  // the table changed: poll the new set
      }
      size_t first = 1;
      if (raw_rx_ >= 0) {
        first = 2;
        if (fds[1].revents & POLLIN) {
          ssize_t n = recv(raw_rx_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) raw_packet(buf.data(), static_cast<size_t>(n));
        }
      }
      for (size_t i = first; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        // An empty datagram gives 0 and is passed on, to be counted as received and dropped.
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(lock_);
        auto it = socks_.find(keys[i - first]);
        // The descriptor is compared as well, since the firmware's number may by now stand for a
        // newly added socket with another duplicate.
        if (it == socks_.end() || it->second->fd != fds[i].fd) continue;  // removed meanwhile
        from_dsp(*it->second, buf.data(), static_cast<size_t>(n));
      }
    }
  }

  // Guards the table, the counters and the capture state. The three descriptors at the end are set
  // in the constructor, before the thread starts, and do not change after.
  std::mutex lock_;
  bool configured_ = false;
  RelayResetRec cfg_;
  std::map<int32_t, std::unique_ptr<RelaySock>> socks_;  // by the firmware's descriptor
  std::vector<KeyEntry> keys_;
  RelayEmuStats stats_;
  uint64_t stats_written_ = 0;
  uint64_t stat_time_ = 0;  // when relay_stat was written last
  static constexpr uint64_t kStatEveryNs = kRelayStatEveryMs * 1000000ull;
  bool armed_ = false;  // a capture request waits for its packet
  uint32_t spec_ip_ = 0;
  uint16_t spec_port_ = 0;
  bool spec_src_ = false, spec_tx_ = false, spec_crypto_ = false;
  struct stat dump_seen_ {};
  int wake_ = -1;
  int raw_rx_ = -1;
  int raw_tx_ = -1;
};

// Makes the device if nobody has opened it yet, which also starts its thread. The reference
// outlives the temporary pointer because board_device_instance keeps its own.
DevNetc& relay() { return static_cast<DevNetc&>(*board_device_instance<DevNetc>()); }

const EVP_CIPHER* cipher_of(uint32_t alg, size_t key_len) {
  // Expects the 8-byte key repeated three times by the caller: encrypting, decrypting and
  // encrypting with one key equals a single DES encryption.
  if (alg == kRelayAlgDes && key_len == 8) return EVP_des_ede3_cfb64();
  if (alg == kRelayAlg3Des && key_len == 24) return EVP_des_ede3_cfb64();
  if (alg != kRelayAlgAes) return nullptr;
  if (key_len == 16) return EVP_aes_128_cfb128();
  if (key_len == 24) return EVP_aes_192_cfb128();
  if (key_len == 32) return EVP_aes_256_cfb128();
  return nullptr;
}

}  // namespace

std::shared_ptr<EmulatedDevice> board_devnetc() { return board_device_instance<DevNetc>(); }

RelayEmuStats relay_emu_stats() { return relay().stats(); }

void relay_emu_flush_files() { relay().flush(); }

int relay_emu_cipher(uint32_t op, uint32_t alg, const uint8_t* in, size_t len, const uint8_t* key, size_t key_len,
                     const uint8_t iv[8], uint8_t* out) {
  const EVP_CIPHER* c = cipher_of(alg, key_len);
  // This must come before the key is copied: cipher_of accepts no key longer than 32 bytes, the
  // size of `k`.
  if (c == nullptr || (op != kRelayCipherEncrypt && op != kRelayCipherDecrypt) || len > kRelayCipherData) return EINVAL;
  uint8_t k[32];
  if (alg == kRelayAlgDes)
    for (int i = 0; i < 3; ++i) std::memcpy(k + 8 * i, key, 8);
  else
    std::memcpy(k, key, key_len);
  // The caller's IV has 8 bytes. DES uses just those, while AES needs 16 and gets zeros for the
  // rest.
  uint8_t v[16] = {};
  std::memcpy(v, iv, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return ENOMEM;
  int n = 0, tail = 0;
  // CFB works as a stream, so `len` need not be a multiple of the block size and the output is as
  // long as the input, without padding.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, k, v, op == kRelayCipherEncrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : EINVAL;
}
