#pragma once

// Message blocks for golden encodings: a block holding given bytes, and the readable
// bytes of a block as hex.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/message_block.h"
#include "support/hex.h"

namespace datamodel_test {

inline std::unique_ptr<CCmMessageBlock> BlockOf(const std::vector<uint8_t>& bytes)
{
    return std::make_unique<CCmMessageBlock>(static_cast<uint32_t>(bytes.size()),
                                             reinterpret_cast<const char*>(bytes.data()), 0,
                                             static_cast<uint32_t>(bytes.size()));
}

inline std::unique_ptr<CCmMessageBlock> BlockOfHex(std::string_view hex) { return BlockOf(testsupport::Hex(hex)); }

inline std::string Readable(const CCmMessageBlock& block)
{
    CCmString bytes = block.FlattenChained();
    return testsupport::ToHex(bytes.data(), bytes.size());
}

inline std::string HexOf(std::string_view hex) { return testsupport::ToHex(testsupport::Hex(hex)); }

}  // namespace datamodel_test
