#pragma once

// What a host needs beside the option ids of IMmClientSession::SetOpt and GetOpt.

#include <cstdint>

// Data connection modes, the values of option 5.
constexpr uint32_t MM_SESSION_OPTION_CONNECTION_VALUE_UDP = 0;     // UDP only
constexpr uint32_t MM_SESSION_OPTION_CONNECTION_VALUE_TCP = 1;     // TCP only
constexpr uint32_t MM_SESSION_OPTION_CONNECTION_VALUE_SSL = 2;     // SSL only
constexpr uint32_t MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL = 3;  // UDP first, TCP and SSL later

// GetOpt copies options 6 and 42 into the caller's buffer, whose size it is not told: a
// buffer of these sizes always holds the text and its terminator.
// Option 6, the MCS address of the MCC answer: at most 255 bytes.
constexpr uint32_t MM_SESSION_OPT_MCS_ADDR_BUFFER_SIZE = 256;
// Option 42, the key of the pending certificate decision: the certificate's PEM text.
constexpr uint32_t MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE = 16384;

// Option 42, the host's answer to a certificate decision (a u8). The key it answers for is
// the text GetOpt(42) copies out; any value other than cancel is passed on as it is.
constexpr uint8_t CERT_ACTION_REJECT = 0;  // every admission of that certificate is withdrawn
constexpr uint8_t CERT_ACTION_CANCEL = 1;  // nothing is decided; the join ends with 65006
constexpr uint8_t CERT_ACTION_ACCEPT = 2;  // admitted for the host that presented it
