// Values of the link control (start-up, registration, keep-alive, reports and orders),
// in one place. Tick counts are main-loop passes of about 10 ms.
#pragma once

#include <cstdint>

// ---- Identity of this firmware, as the call server sees it ----
constexpr const char* kFirmwareVersion = "4.0Ha";     // characters 1, 3, 4 and 5 are sent
constexpr const char* kFirmwareDate = "27 OCT 2009";  // the build date of the status report
constexpr const char* kFirmwareUpdateTime = "20:29:04";     // last update of the application, as
constexpr const char* kFirmwareUpdateDate = "Oct 27 2009";  // the console's banners and "ver" show it

// ---- Addresses ----
constexpr const char* kDefaultDurpAddress = "10.10.10.2";  // the call server until the store says otherwise
constexpr const char* kDefaultOwnAddress = "10.10.10.246";  // the call server's "back to default" order

// ---- Key material of the voice connections when an order brings none. Settings of
// their own; these are their factory values, 24 characters each ----
constexpr const char* kDefaultKey1Setting = "DEFAULTKEY1";
constexpr const char* kDefaultKey2Setting = "DEFAULTKEY2";
constexpr const char* kDefaultKey1 = "OW-BRAMBLED-FOXTROT-NUB3";
constexpr const char* kDefaultKey2 = "WEZ-TANGLOOP-MIRTHS-ORB6";
constexpr unsigned kDefaultKeyLength = 24;
// The relay's cipher of suite 5 takes a 32-byte key: the 24 characters of the first
// default key text followed by its first 8 again (suites 1 to 4 take its first 8, 24,
// 16 or 24 characters).
constexpr unsigned kSuite5KeyLength = 32;

// ---- SRTP master keys of the DSP (the key selector's table; entry 0 unused). Each a
// setting "SRTPKEY<n>" of 32 hexadecimal digits (16 bytes); these are the factory
// values, taken where the setting is missing or not 32 hexadecimal digits. An entry's
// first 14 bytes are also the salt of the entry before it ----
constexpr unsigned kSrtpKeyEntries = 12;
constexpr unsigned kSrtpKeyBytes = 16;
constexpr const char* kSrtpKeySettingPrefix = "SRTPKEY";
constexpr const char* kSrtpKeyDefaults[kSrtpKeyEntries] = {
    "",
    "5A17C3E2904B6DF1A8263E7C0B95D4F2",
    "C4E0197B2DA65F38E1704C9AB3256D8E",
    "7F3B9A0D12E6C4587AB0F2934DE16C25",
    "E92D46B07C153AF8906BD2E74F1A3C58",
    "3068BDF17A29E54C0D93B6F82175AC4E",
    "A1F5730C6E48B92D57E01AC38F6B2D94",
    "4BC2E8159F703D6AB2846E0D19F7C53A",
    "D7046AB3E81F52C9603DA7B4E52C9F18",
    "86E13F5D2B07C9A4FD3816E05BA2D74C",
    "19DA7C42F65EB0831C4F97A2D80E6B35",
    "F25B084DA3C16E97B5072D3CE49A18F6",
};

// ---- The mail sender's address until the call server names one (the test peers use
// the same values) ----
constexpr const char* kDefaultSenderEmail = "vm@qorb.lan";
constexpr const char* kDefaultSenderDomain = "qorb.lan";
constexpr unsigned kSenderText = 40;  // at most 39 characters

// ---- Registration schedule ----
constexpr int32_t kRegFirstBase = 100;     // first request (MAC[5] mod 5) x 100 + 100 ticks after start
constexpr int32_t kRegFirstStep = 100;
constexpr int32_t kRegNatStep = 5;         // the step after a NAT discovery step
constexpr int32_t kRegRetryPlain = 500;    // remote mode, or no direct sending
constexpr int32_t kRegRetryBase = 3000;    // local direct mode: 3000 + 1000 x attempt
constexpr int32_t kRegRetryStep = 1000;
constexpr int32_t kRegAfterAck = 12000;    // an acknowledgement without type 33 lasts this long
constexpr int32_t kRegOtherServer = 1000;  // after refusing another call server once

// ---- Keep-alive supervision ----
constexpr uint16_t kPollWatchLimit = 13999;   // ticks after the call server's last poll
constexpr uint16_t kKeepAliveEvery = 2000;    // the board's own polls in remote mode
constexpr uint16_t kKeepAliveLimit = 8000;    // polls without an echo before the restart

// ---- Restarts ----
constexpr uint32_t kRestartPauseMs = 800;       // between the commit and the end of kicking
constexpr uint32_t kRestartPauseShortMs = 300;  // the keep-alive loss after the call server's polls

// ---- Multicast memberships: the pauses after dropping and after adding one again ----
constexpr uint32_t kDropPauseMs = 20;
constexpr uint32_t kAddPauseMs = 10;

// ---- Timed service ----
constexpr uint32_t kLinkStatusEvery = 20;       // link status read
constexpr uint32_t kRouterCheckEvery = 120000;  // the router's MAC resolved again
constexpr int kRouterArpTimeoutMs = 100;
constexpr uint32_t kNmsEvery = 67;              // statistics service step

// ---- Store reads: a value longer than this does not fit and counts as missing ----
constexpr unsigned kLinkKeyBuffer = 25;
