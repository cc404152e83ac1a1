// The CSME Ethernet transport: the socket, device registration and the send path, and
// the receive thread.
#include "VAPI/transport/teth.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/if_ether.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include "VAPI/utils/ut.h"
#include "VAPI/vapi_opt.h"
#include "platform/seam.h"

namespace {

// State shared by the calls and the receive thread. fd and wake can be plain integers for that
// thread because TETH_Init sets them before creating it and TETH_Shutdown resets them after
// joining it; the atomics may change while it runs.
struct Transport {
  std::atomic<bool> started{false};
  std::atomic<bool> run{false};       // the receive thread's run flag
  int fd = -1;
  int wake[2] = {-1, -1};             // written once to end the receive thread's wait
  std::atomic<GtlReadCallback> callback{nullptr};
  UtThread* thread = nullptr;
};

Transport g_teth;


// TETH_RcvThread: reads the socket while the run flag is set. The shut-down wakes it
// through its own pipe and closes the socket only once it has ended, so the socket is
// never closed under a read.
void* TETH_RcvThread(void*) {
  UT_MarkLibraryThread("TETH_RcvThread");
  UT_TRACE(kVapiModGtl, 1, "TETH_RcvThread: ENTRY\r\n");
  while (g_teth.run.load()) {
    struct pollfd p[2] = {{g_teth.fd, POLLIN, 0}, {g_teth.wake[0], POLLIN, 0}};
    // poll returns 0 on a timeout and -1 on an error such as a signal; both just start another
    // round. The wake byte is never read: TETH_Shutdown clears run before writing it, so the loop
    // condition ends the thread.
    if (poll(p, 2, kRcvWaitMs) <= 0 || p[1].revents != 0 || !g_teth.run.load()) continue;
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) TETH_RcvHandler(p[0].fd);
  }
  UT_TRACE(kVapiModGtl, 1, "TETH_RcvThread: EXIT\r\n");
  return nullptr;
}

// Writes the header and the words only. The rest of the buffer must already be zero, which
// TETH_Write sees to, and bytes must not exceed 1500, the room after the 8-byte header.
void fill_buffer(uint8_t* buf, const CsmeBufHdr& hdr, const uint8_t* words, size_t bytes) {
  csme_buf_hdr_encode(hdr, buf);
  if (bytes > 0) std::memcpy(buf + kCsmeBufHdrLen, words, bytes);
}

// Host form: one buffer per command, walking by the length bytes.
VapiStatus build_host_form(const GtlMsg* msg, TethTxBuffers& out) {
  const uint8_t* p = msg->pucPayload;
  uint32_t len = msg->uiByteLen;
  if (len < 6) return TETH_ERR_BAD_MSG;
  uint32_t offset = 0;
  while (offset + 6 <= len) {
    const uint8_t* cmd = p + offset;
    uint8_t L = cmd[0];
    // A zero length or one that runs past the message ends the walk; commands already taken still
    // go, and the tail is dropped.
    if (L == 0 || offset + L > len) break;
    // Lengths 1 to 5 cannot hold the 6 bytes read as the command's header, and padded - 6 could
    // wrap below zero. A twelfth command rejects the whole message.
    if (L < 6 || out.count == kCsmeMaxBufs) return TETH_ERR_BAD_MSG;
    uint32_t padded = msp_round4(L);
    // Takes what the message holds, up to the padded length. With L = 10 padded to 12 the header
    // counts 3 words; if the message ends after those 10 bytes, present is 4 and the last word
    // stays zero.
    uint32_t present = (len - offset < padded ? len - offset : padded) - 6;  // bytes after byte 6
    // Host form has length before index and type before class, the reverse of each pair in the
    // buffer header, hence the crossed indices.
    CsmeBufHdr hdr{cmd[1], L, cmd[3], cmd[2], msp_cmd_fcode(cmd), static_cast<uint16_t>((padded - 6) / 2)};
    fill_buffer(out.bufs[out.count++], hdr, cmd + 6, present);
    TETH_PrintFifoHdr(out.bufs[out.count - 1]);
    offset += padded;
  }
  if (out.count > 0) return SUCCESS;
  // The first command stops the walk at once: it still goes, in one buffer, with what
  // the message holds of it.
  if (len - 6 > kCsmeMaxWords * 2) return TETH_ERR_BAD_MSG;
  // The length byte goes out as it stands, though it is zero or larger than the message; the word
  // count comes from the bytes present. An odd last byte is dropped: 13 bytes give 3 words and 6
  // copied bytes.
  CsmeBufHdr hdr{p[1], p[0], p[3], p[2], msp_cmd_fcode(p), static_cast<uint16_t>((len - 6) / 2)};
  fill_buffer(out.bufs[out.count++], hdr, p + 6, (len - 6) & ~1u);
  TETH_PrintFifoHdr(out.bufs[0]);
  return SUCCESS;
}

// Device order (the boot loader's form): one command whose words go byte-swapped.
VapiStatus build_device_order(const GtlMsg* msg, TethTxBuffers& out) {
  const uint8_t* p = msg->pucPayload;
  uint32_t len = msg->uiByteLen;
  if (len < 6 || len - 6 > kCsmeMaxWords * 2) return TETH_ERR_BAD_MSG;
  uint16_t words = static_cast<uint16_t>((len - 6) / 2);
  CsmeBufHdr hdr{p[0], 0, p[2], p[3], msp_cmd_fcode(p), words};
  uint8_t* buf = out.bufs[out.count++];
  csme_buf_hdr_encode(hdr, buf);
  for (uint16_t i = 0; i < words; ++i) {
    // Payload bytes 0x12 0x34 leave as 0x34 0x12.
    buf[kCsmeBufHdrLen + 2 * i] = p[6 + 2 * i + 1];
    buf[kCsmeBufHdrLen + 2 * i + 1] = p[6 + 2 * i];
  }
  if (hdr.ucType == kCsmeMassAssignType) {
    UT_TRACE(kVapiModGtl, 1, "Mass Assign Command \r\n");
    // Overwrites the destination in this message's encoded address only, so it must follow
    // csme_addr_encode; the device's handle keeps its own MAC.
    std::memset(out.addr + 8, 0xFF, 6);
  }
  return SUCCESS;
}

}  // namespace

// Works on a copy of the handle, so the channel of one message never reaches another sent to the
// same device. The buffers in out must come zeroed, since only the count is reset here.
VapiStatus TETH_BuildBuffers(const CsmeSockAddr& handle, const GtlMsg* msg, TethTxBuffers& out) {
  out.count = 0;
  if (msg == nullptr || msg->pucPayload == nullptr) return TETH_ERR_NULL;
  CsmeSockAddr addr = handle;
  addr.usMspChnl = msg->usMspChnl;
  csme_addr_encode(addr, out.addr);
  return msp_host_form(msg) ? build_host_form(msg, out) : build_device_order(msg, out);
}

VapiStatus TETH_Init(GtlReadCallback callback, GtlOps* ops, GtlDevice*, uint32_t) {
  UT_TRACE(kVapiModGtl, 1, "TETH_Init: ENTRY\r\n");
  if (g_teth.started.load()) {
    UT_ErrorLog(kVapiModGtl, " TETH_Init : CSME Already Started.....\r\n");
    return TETH_ERR_STARTED;
  }
  if (ops == nullptr || callback == nullptr) {
    UT_ErrorLog(kVapiModGtl, " TETH_Init : GTL Call back is NULL.\r\n");
    return TETH_ERR_NULL;
  }
  int fd = board().dsp_socket(SOCK_RAW, kCsmeProtocol);
  if (fd < 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_Init : CSME Start failed\r\n");
    return TETH_ERR_START;
  }
  if (g_teth.wake[0] < 0 && pipe2(g_teth.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    board().dsp_close(fd);
    UT_ErrorLog(kVapiModGtl, "TETH_Init : CSME Start failed\r\n");
    return TETH_ERR_START;
  }
  g_teth.fd = fd;
  g_teth.callback.store(callback);
  ops->Open = TETH_Open;
  ops->Close = TETH_Close;
  ops->Reset = TETH_Reset;
  ops->Write = TETH_Write;
  ops->Shutdown = TETH_Shutdown;
  g_teth.started.store(true);
  if (g_teth.thread == nullptr) {
    // Set before the thread exists: it tests the flag first and would end at once on false.
    g_teth.run.store(true);
    g_teth.thread = UT_CreateThread(TETH_RcvThread, nullptr);
    if (g_teth.thread == nullptr) {
      g_teth.run.store(false);
      UT_ErrorLog(kVapiModGtl, "TETH_Init : Thread creation FAILED\r\n");
      return TETH_ERR_START;
    }
  }
  UT_TRACE(kVapiModGtl, 1, "TETH_Init : CSME  Started .....\r\n");
  UT_TRACE(kVapiModGtl, 1, "TETH_Init: EXIT\r\n");
  return SUCCESS;
}

int TETH_GetIfMac(const char* ifname, uint8_t mac[6]) {
  return gtl_if_query(ifname, htons(ETH_P_ALL), mac, nullptr) == 0 ? 0 : -1;
}

// Makes the device's address (its handle), enters its MAC in the MAC table and
// registers it with the driver. A device whose registration fails gets no handle.
VapiStatus TETH_Open(uint32_t uiDevId, void* pvAddrInfo, void** ppvHandle, uint8_t) {
  UT_TRACE(kVapiModGtl, 1, "TETH_Open: ENTRY\r\n");
  if (!g_teth.started.load()) return TETH_ERR_NOT_STARTED;
  auto* info = static_cast<const CsmeAddrInfo*>(pvAddrInfo);
  if (info == nullptr || ppvHandle == nullptr) return TETH_ERR_NULL;
  auto* addr = static_cast<CsmeSockAddr*>(UT_Calloc(1, sizeof(CsmeSockAddr)));
  if (addr == nullptr) {
    UT_ErrorLog(kVapiModGtl, " TETH_Open : Error Allocating Memory\r\n");
    return TETH_ERR_NOMEM;
  }
  int32_t index = 0;
  // The source MAC comes from the interface as it is now, not from aucHostMac in the
  // configuration.
  if (gtl_if_query(info->pcIfName, htons(ETH_P_ALL), addr->aucSrcMac, &index) != 0) {
    UT_ErrorLog(kVapiModGtl, " TETH_Open : Can not get Interface Mac\r\n");
    UT_Free(addr);
    return TETH_ERR_IF_MAC;
  }
  std::memcpy(addr->aucDstMac, info->aucDevMac, 6);
  addr->usFamily = kCsmeFamily;
  addr->usKind = kCsmeKindMsp;
  addr->uiIfIndex = static_cast<uint32_t>(index);
  if (add_eth_deviceId(info->aucDevMac, uiDevId) != 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_Open : Unable to add target \r\n");
    UT_Free(addr);
    return TETH_ERR_MAC_TABLE;
  }
  uint8_t reg[kCsmeRegLen];
  // The driver's flag has the opposite sense: a device that requires acknowledged delivery gets 0.
  csme_reg_encode(info->aucDevMac, addr->uiIfIndex, info->uiAckRequired ? 0 : 1, reg);
  if (board().dsp_setsockopt(g_teth.fd, kCsmeOptLevel, kCsmeOptRegister, reg, sizeof reg) != 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_Open :cannot set  CSME socket option\r\n");
    UT_Free(addr);
    return TETH_ERR_IF_MAC;
  }
  *ppvHandle = addr;
  UT_TRACE(kVapiModGtl, 1, "TETH_Open: EXIT\r\n");
  return SUCCESS;
}

// pvHandle is the address TETH_Open allocated, and it must not be used again after this call.
VapiStatus TETH_Close(void* pvHandle) {
  UT_Free(pvHandle);
  return SUCCESS;
}

VapiStatus TETH_Reset(void*) {
  UT_TRACE(kVapiModGtl, 1, "TETH_Reset: ENTRY\r\n");
  UT_TRACE(kVapiModGtl, 1, "TETH_Reset: EXIT\r\n");
  return SUCCESS;
}

// Any sending thread: the buffers live on its own stack, the send does not wait.
VapiStatus TETH_Write(void* pvHandle, GtlMsg* pstMsg) {
  UT_TRACE(kVapiModGtl, 1, "TETH_Write: ENTRY\r\n");
  if (pstMsg == nullptr || pstMsg->pucPayload == nullptr || pvHandle == nullptr) {
    UT_ErrorLog(kVapiModGtl, "TETH_Write : GTL Message is NULL \r\n");
    return TETH_ERR_NULL;
  }
  TethTxBuffers out;
  // Each buffer is sent at its full 1508 bytes whatever the command needs, so unused space has to
  // be zero or old stack contents would go out with it.
  std::memset(&out, 0, sizeof out);
  VapiStatus rc = TETH_BuildBuffers(*static_cast<const CsmeSockAddr*>(pvHandle), pstMsg, out);
  if (rc != SUCCESS) {
    UT_ErrorLog(kVapiModGtl, "TETH_Write : Message does not fit the socket buffers\r\n");
    return rc;
  }
  GTL_PrintMsg(pstMsg);
  UT_TRACE(kVapiModGtl, 1, "TETH_Write: Calling sendmsg\r\n");
  struct iovec iov[kCsmeMaxBufs];
  for (unsigned i = 0; i < out.count; ++i) iov[i] = {out.bufs[i], kCsmeBufLen};
  struct msghdr mh;
  std::memset(&mh, 0, sizeof mh);
  mh.msg_name = out.addr;
  mh.msg_namelen = kCsmeAddrLen;
  mh.msg_iov = iov;
  mh.msg_iovlen = out.count;
  // As the send does not wait, one that the socket cannot take at once fails here and is not
  // retried.
  if (board().dsp_sendmsg(g_teth.fd, &mh, kCsmeSendFlags) < 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_Write: sendmsg Failed\r\n");
    return GTL_ERR_ITF_FAILED;
  }
  UT_TRACE(kVapiModGtl, 1, "TETH_Write: EXIT\r\n");
  return SUCCESS;
}

// Must not be called from the read callback: that runs on the receive thread, which would then be
// joining itself.
VapiStatus TETH_Shutdown() {
  UT_TRACE(kVapiModGtl, 1, "TETH_Shutdown: ENTRY\r\n");
  if (!g_teth.started.load()) {
    UT_ErrorLog(kVapiModGtl, "TETH_Shutdown : CSME Not Started.....\r\n");
    return TETH_ERR_NOT_STARTED;
  }
  // Order matters: run is cleared before the wake byte is written, and the thread is joined before
  // the pipe and the socket close, so its poll and receive calls never work on a closed or reused
  // descriptor.
  g_teth.run.store(false);
  if (g_teth.thread != nullptr) {
    if (write(g_teth.wake[1], "x", 1) != 1) UT_ErrorLog(kVapiModGtl, "TETH_Shutdown : wake failed\r\n");
    UT_JoinThread(g_teth.thread);
    UT_Free(g_teth.thread);
    g_teth.thread = nullptr;
  }
  for (int& end : g_teth.wake) {
    close(end);
    end = -1;
  }
  if (board().dsp_close(g_teth.fd) != 0) {
    UT_ErrorLog(kVapiModGtl, "TETH_Shutdown : CSME Sock close Failed\r\n");
    return TETH_ERR_CLOSE;
  }
  g_teth.started.store(false);
  g_teth.fd = -1;
  TETH_FreeDeviceIds();
  UT_TRACE(kVapiModGtl, 2, "TETH_Shutdown : CSME  Shutdown Successful .....\r\n");
  g_teth.callback.store(nullptr);
  UT_TRACE(kVapiModGtl, 1, "TETH_Shutdown: EXIT\r\n");
  return SUCCESS;
}

// One call takes one message of up to 11 buffers, turns it into a GtlMsg and runs the callback
// before returning, so a slow callback holds up all further receiving.
void TETH_RcvHandler(int fd) {
  uint8_t bufs[kCsmeMaxBufs][kCsmeBufLen];
  uint8_t addr[kCsmeAddrLen] = {};
  uint32_t count = 0;
  struct iovec iov[kCsmeMaxBufs];
  for (unsigned i = 0; i < kCsmeMaxBufs; ++i) iov[i] = {bufs[i], kCsmeBufLen};
  struct msghdr mh;
  std::memset(&mh, 0, sizeof mh);
  mh.msg_name = addr;
  mh.msg_namelen = kCsmeAddrLen;
  mh.msg_iov = iov;
  mh.msg_iovlen = kCsmeMaxBufs;
  mh.msg_control = &count;  // the driver writes the count of filled buffers here
  mh.msg_controllen = 0;
  ssize_t n = board().dsp_recvmsg(fd, &mh, kCsmeRecvFlags);
  if (n <= 0) return;
  uint32_t dev_id = 0;
  // The rows of bufs are contiguous, so the pointer covers one block of 11 times 1508, or 16588,
  // bytes.
  GtlMsg* msg = TETH_BuildMsg(addr, static_cast<int32_t>(count), &bufs[0][0], static_cast<size_t>(n), &dev_id);
  if (msg == nullptr) return;
  UT_TRACE(kVapiModGtl, 1, "TETH_RcvHandler : Rcv Messge:\r\n");
  GTL_PrintMsg(msg);
  // Loaded once, so the test and the call use the same value. The message is freed below even when
  // there is no callback.
  GtlReadCallback callback = g_teth.callback.load();
  if (callback != nullptr) callback(dev_id, msg);
  TETH_FreeMsg(msg);
}
