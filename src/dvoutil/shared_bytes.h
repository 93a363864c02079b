#pragma once

#include <cstdint>
#include <memory>

namespace dvoutil {

// A byte buffer shared between owners and the number of meaningful bytes in it (the
// buffer may be longer). The empty value has length 0 and no buffer.
struct SharedBytes {
    uint32_t length = 0;
    std::shared_ptr<uint8_t[]> data;
};

}  // namespace dvoutil
