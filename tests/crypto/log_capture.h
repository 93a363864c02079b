#pragma once

#include "support/log_capture.h"

namespace crypto_test {

// The shared capture without the lines the logger buffered before it was installed
// (they are replayed into a new sink).
struct LogCapture : testsupport::LogCapture {
    LogCapture() { Clear(); }
};

}  // namespace crypto_test
