// Services of the link control beside registration: the timed service of the main
// loop once the link is ready, and the multicast memberships.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "link/link.h"
#include "link/link_state.h"
#include "link/ptopt.h"
#include "link/ptrx.h"
#include "platform/gpio.h"
#include "platform/systime.h"

namespace {

constexpr uint32_t kDropPauseMs = 20;
constexpr uint32_t kAddPauseMs = 10;

// Drops and adds again the membership of `group` (network order) on the interface of
// the own address; the results are not used.
void rejoin(int socket, uint32_t group) {
  struct ip_mreq m {};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = g_local_ip;
  setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  msleep(kDropPauseMs);
  setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  msleep(kAddPauseMs);
}

int stack_multicast_socket() {
  int unicast = -1, multicast = -1;
  ptPktRxSockets(&unicast, &multicast);
  return multicast;
}

}  // namespace

void link_timed_service() { led_service_a(); }

void link_mcast_rejoin() { rejoin(stack_multicast_socket(), inet_addr(kLinkGroup)); }

void vc_mcast_join(uint32_t group) {
  if (group == 0)
    link_mcast_rejoin();
  else
    rejoin(g_voice_sock, group);
}
