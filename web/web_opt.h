// Values the web interface chooses, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// The server.
constexpr uint16_t kHttpPort = 80;
constexpr int kHttpSlots = 4;                 // slot 0 listens: three clients at a time
constexpr int kHttpBacklog = 3;               // connections waiting for a free slot
constexpr size_t kHttpThreadStack = 131072;
constexpr int32_t kHttpSelectTimeout10ms = 100;  // one pass waits at most 1 s for a socket
constexpr uint32_t kHttpPassPauseMs = 20;     // pause after each pass with activity
constexpr uint32_t kHttpIdleSeconds = 5;      // a slot without progress is closed after this
constexpr uint32_t HTTPAUTHTIMEOUT = 300;     // a sign-in lapses this long after its last request

// Requests: read in pieces of 200 bytes into a buffer grown by 201 per read, so that it
// holds at most nine reads (1800 bytes) and always has room for a terminating NUL.
constexpr int kHttpReadPiece = 200;
constexpr int kHttpRequestMax = 2000;         // a read that would grow the buffer past this closes

// Names: "/home/http/" and a name fit 128 bytes; a greeting's base name fits its path.
constexpr size_t kHttpPathSize = 128;
constexpr size_t kHttpNameMax = 116;
constexpr size_t kHttpWavBaseMax = 55;

// Answers.
constexpr int kHttpChunk = 2048;              // a file goes out in chunks of at most this
constexpr int kHttpExpansion = 512;           // declared beyond a substituted file's size
constexpr size_t kHttpHeaderMax = 512;        // the response header is shorter than this
constexpr int kHttpRedirectSize = 619;        // buffer of a redirect page
constexpr size_t kHttpSubstValue = 200;       // a variable's value, with its NUL

// Form posts and uploads.
constexpr int kHttpPostPairs = 50;            // form fields kept per post
constexpr size_t kHttpPostPage = 200;         // name of the page a post redirects to
constexpr int kHttpContentLengthBias = 15;    // g_iContentLength is the posted length less this
constexpr int kHttpWindow = 2000;             // the window a multipart body streams through
constexpr int kHttpUploadPiece = 1024;        // an upload reaches the callback in pieces of this
constexpr size_t kHttpBoundaryMax = 77;       // longest boundary value of a multipart post
constexpr size_t kHttpBoundary = 80;          // "--", the value and a NUL
constexpr size_t kHttpMultipartPage = 128;

// The board's pages (web_pages.h).
constexpr const char* kWebBuildTime = "13:31:22";   // SWREVISION: the firmware's build time
constexpr const char* kWebBuildDate = "Sep 28 2009";  // and build date
constexpr size_t kWebTemplateMax = 2047;      // the log page template read, at most
constexpr size_t kWebLogPiece = 2048;         // the log text goes out in pieces of this
constexpr size_t kWebLogLine = 256;           // a line of the fault-log file, with its NUL
constexpr size_t kWebCredentialCheck = 29;    // "$PWVAL" as the sign-in reads it
constexpr size_t kWebUploadFailPage = 512;    // buffer of the upload failure page
constexpr size_t kWebResultPage = 1024;       // buffer of the other result pages
constexpr size_t kWebGreetingRomPage = 1024;  // buffer of a failed greeting-pack download's page
constexpr const char* kWebLogTemplate = "log.htm";
constexpr const char* kWebLogPageFile = "logview.tmp";  // the log page built, in kHttpRoot

// Draining the rest of a request: reads of 8192 bytes, 100 ms apart, for about 2 s at
// most, so that a slow large body never holds the one server thread for long.
constexpr size_t kHttpDrainRead = 8192;
constexpr uint32_t kHttpDrainPauseMs = 100;
constexpr int kHttpDrainReads = 20;
// Input still pending when a connection closes is read first (without waiting), so that
// the close is an orderly end rather than a reset that would cut the answer off.
constexpr int kHttpCloseReads = 16;

// Directories of the pages and of the system greetings.
constexpr const char* kHttpRoot = "/home/http";
constexpr const char* kHttpGreetingDir1 = "/mnt/nand1/msg";
constexpr const char* kHttpGreetingDir2 = "/mnt/nand2";

// A firmware download's installation not yet settled (web_fw.h).
constexpr const char* kFwInstallMark = "/etc/upgrade.pending";
constexpr size_t kFwMarkText = 64;            // "/etc/autoload" names one of two 20- or 25-byte paths

// Firmware download by FTP on the call server's order.
constexpr uint16_t kFtpServerPort = 21;
constexpr uint16_t kFtpControlPort = 6790;    // the board's own control port
constexpr uint16_t kFtpDataPort = 6789;       // the board's data port in active mode
constexpr size_t kFtpThreadStack = 0x80000;
constexpr size_t kFtpStageBlock = 65536;      // the image goes to the file in blocks of this
constexpr size_t kFtpRecvSize = 1024;         // one receive of the data connection
constexpr int kFtpDataRecvBuffer = 16000;     // socket receive buffer of the data connection
constexpr uint32_t kFtpTimeoutTicks = 3000;   // 30 s for a connect, a reply, a send's progress, data
constexpr int kFtpAttempts = 3;
constexpr uint32_t kFtpRetryTicks = 6000;     // 60 s between attempts
constexpr int kFtpPasvConnects = 5;           // connects to the 227 address
constexpr uint32_t kFtpDataWaitMs = 1000;     // one wait for data or for the server's data connection
constexpr uint32_t kFtpBlockPauseMs = 20;     // pause after each block written
constexpr const char* kFtpImageDefault = "47K";   // image asked for when no name is set
constexpr const char* kFtpImageFile = "QX%sdown.rom";  // stored in "/home" with the board code
constexpr const char* kFtpFallbackServer = "10.10.10.1";  // when the call server's address is unset

// Firmware download by TFTP on the call server's order.
constexpr uint16_t kTftpServerPort = 69;
constexpr uint32_t kTftpTag = 0x67899876;     // a context handle's mark while it is valid
constexpr int kTftpPolls = 3000;              // 10 ms polls for one block (30 s)
constexpr uint32_t kTftpPollMs = 10;
constexpr int kTftpResendAt[3] = {2250, 1500, 750};  // polls left when a request or ack goes again
constexpr int kTftpMaxRequests = 10;          // the eleventh request ends the transfer
constexpr size_t kTftpBlock = 512;            // a shorter data block is the last
constexpr size_t kTftpNameMax = 63;
constexpr int kTftpAttempts = 10;
constexpr uint32_t kTftpRetrySeconds = 30;
constexpr size_t kTftpReadMax = 2048;         // one block into the download buffer
constexpr int kTftpAcceptedRepeats = 5;       // the image-accepted packet, 10 ms apart
