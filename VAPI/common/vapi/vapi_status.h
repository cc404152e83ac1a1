// Result codes of the DSP voice library (`VapiStatus`): 0 for success, a library code,
// a code of the generic transport layer or of the CSME transport, or the negated
// status word of a configuration reply the DSP refused.
#pragma once

#include <cstdint>

using VapiStatus = int32_t;

constexpr VapiStatus SUCCESS = 0;

// ---- Library (API layer, request engine, device manager) ----
constexpr VapiStatus VAPI_ERR_INVALID_DEVID = -68001;     // no device with this id
constexpr VapiStatus VAPI_ERR_INVALID_CONNID = -68002;    // no (or a duplicate) connection
constexpr VapiStatus VAPI_ERR_NOMEM = -68003;             // no memory
constexpr VapiStatus VAPI_ERR_INVALID_PARAM = -68004;     // value out of range, no channel
constexpr VapiStatus VAPI_ERR_NULL_POINTER_PASSED = -68005;
constexpr VapiStatus VAPI_ERR_TIMEOUT = -68006;           // the DSP did not answer in time
constexpr VapiStatus VAPI_ERR_UNSUPP_FEATURE = -68007;
constexpr VapiStatus VAPI_ERR_DEVICE_EXISTS = -68008;     // device in the table already
constexpr VapiStatus VAPI_ERR_CREATE_TABLES = -68009;     // the device tables cannot be made
constexpr VapiStatus VAPI_ERR_INVALID_IMAGE = -68010;
constexpr VapiStatus VAPI_ERR_LIB_INITIALIZED = -68011;
constexpr VapiStatus VAPI_ERR_PENDING = -68012;           // queued; the callback follows
constexpr VapiStatus VAPI_ERR_UNEXPECTED_MSP_RESPONSE = -68013;
constexpr VapiStatus VAPI_ERR_PRECONDITION = -68014;
constexpr VapiStatus VAPI_ERR_LIB_NOT_INITIALIZED = -68015;
constexpr VapiStatus VAPI_ERR_DEVICE_NOT_UP_16 = -68016;
constexpr VapiStatus VAPI_ERR_DEVICE_NOT_UP = -68017;
constexpr VapiStatus VAPI_ERR_DEVIP_NOT_SET = -68018;     // the device's IP address is not set
constexpr VapiStatus VAPI_ERR_SRC_UDP_MISSING = -68019;   // a connection's source UDP port is missing
constexpr VapiStatus VAPI_ERR_DEST_MISSING = -68020;      // its destination address or port is missing
constexpr VapiStatus VAPI_ERR_IPHDR_NOT_SET = -68022;     // enabling before the IP header or IP mode
constexpr VapiStatus VAPI_ERR_INVALID_CONFID = -68023;    // no conference with this id
constexpr VapiStatus VAPI_ERR_DUMP_STATE = -68024;        // the device's state allows no memory dump
constexpr VapiStatus VAPI_ERR_DUMP_INDEX = -68025;        // memory index out of range
constexpr VapiStatus VAPI_ERR_DUMP_OFFSET = -68026;       // offset beyond the memory area
constexpr VapiStatus VAPI_ERR_CONN_DESTROYING = -68027;   // the connection is being destroyed
constexpr VapiStatus VAPI_ERR_CID_DET_OFF = -68029;       // caller ID detection not enabled on the device
constexpr VapiStatus VAPI_ERR_NO_RECORDING = -68032;      // stop recording without a running recording
constexpr VapiStatus VAPI_ERR_NO_PLAYING = -68033;        // stop playing without a running playing
constexpr VapiStatus VAPI_ERR_BOOT_MAC_FAILED = -68034;   // a reply of the boot MAC assignment did not match
constexpr VapiStatus VAPI_ERR_PROG_START = -68035;        // the reply to the DSP's program start did not match
constexpr VapiStatus VAPI_ERR_NOT_READY = -68036;         // no valid ready indication after a boot
constexpr VapiStatus VAPI_ERR_T38_NOT_ALLOWED = -68037;   // not a VoIP connection, or a participant
constexpr VapiStatus VAPI_ERR_CHECKSUM = -68038;          // the DSP refused the image's checksum
constexpr VapiStatus VAPI_ERR_BOOT_MAC_ORDER = -68039;    // boot MAC assignment missing, or done already
constexpr VapiStatus VAPI_ERR_NOT_CSME = -68040;          // the device's interface is not CSME
constexpr VapiStatus VAPI_ERR_PHY_ID = -68041;           // the reply to the PHY id assignment did not match
constexpr VapiStatus VAPI_ERR_DEVICE_OPEN = -68042;       // the device is open already
constexpr VapiStatus VAPI_ERR_SYNC_COMPLETED = -68043;    // internal: completed in state 1
// A blocking call (or a close) from the library's own receive or timer thread: it
// would wait for a completion that only that thread can deliver. Refused, nothing done.
constexpr VapiStatus VAPI_ERR_LIBRARY_THREAD = -68044;

// ---- Generic transport layer (GTL_) ----
constexpr VapiStatus GTL_ERR_INVALID_DEVID = -66001;      // no device with this id
constexpr VapiStatus GTL_ERR_NOMEM = -66003;
constexpr VapiStatus GTL_ERR_NULL_POINTER = -66005;       // NULL callback, message or info
constexpr VapiStatus GTL_ERR_ITF_FAILED = -66008;         // the interface's operation failed
constexpr VapiStatus GTL_ERR_ALREADY_INIT = -66009;
constexpr VapiStatus GTL_ERR_ALREADY_OPEN = -66011;
constexpr VapiStatus GTL_ERR_NOT_OPEN = -66012;
constexpr VapiStatus GTL_ERR_NOT_INIT = -66014;
constexpr VapiStatus GTL_ERR_BAD_ITF_TYPE = -66016;       // a row's interface is neither 0 nor 1
constexpr VapiStatus GTL_ERR_NO_CONFIG = -66017;          // no device configuration

// ---- CSME Ethernet transport (TETH_) ----
constexpr VapiStatus TETH_ERR_START = -69001;             // socket or receive thread failed
constexpr VapiStatus TETH_ERR_CLOSE = -69002;             // closing the socket failed
constexpr VapiStatus TETH_ERR_STARTED = -69003;
constexpr VapiStatus TETH_ERR_NOT_STARTED = -69004;
constexpr VapiStatus TETH_ERR_NULL = -69005;              // NULL message, callback or ops
constexpr VapiStatus TETH_ERR_MAC_TABLE = -69006;         // the MAC table refused the MAC
constexpr VapiStatus TETH_ERR_IF_MAC = -69007;            // no interface MAC, registration refused
constexpr VapiStatus TETH_ERR_NOMEM = -69008;
constexpr VapiStatus TETH_ERR_UNKNOWN_MAC = -69009;
// A message that does not fit the socket's buffers (more than 11 commands, a command
// running past the message, a device-order message shorter than its header or longer
// than one buffer): refused whole, nothing sent.
constexpr VapiStatus TETH_ERR_BAD_MSG = -69010;
