// The engine keeps the mail sender's texts: the link sets them through the engine's
// table (registration element 117, the mailer's type 174), the mailer reads them.
#include <gtest/gtest.h>

#include <string>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "voicemail/voicemail.h"

namespace {

std::string sender() {
  char email[kSenderText], domain[kSenderText];
  ums_get_sender(email, domain);
  return std::string(email) + " " + domain;
}

TEST(VmSender, LinkSetsTheEnginesSenderTexts) {
  vm_install_hooks();
  EXPECT_EQ(sender(), std::string(kDefaultSenderEmail) + " " + kDefaultSenderDomain);
  const std::string named = "vm@board.example";
  ASSERT_TRUE(link_set_sender(reinterpret_cast<const uint8_t*>(named.c_str()), static_cast<uint8_t>(named.size() + 1)));
  EXPECT_EQ(sender(), "vm@board.example board.example");
  // A text with a control character changes nothing.
  const uint8_t bad[] = {'a', '@', 'b', '\r', 0};
  EXPECT_FALSE(link_set_sender(bad, sizeof bad));
  EXPECT_EQ(sender(), "vm@board.example board.example");
  g_link_vm_ops.install(nullptr);
}

}  // namespace
