#pragma once

// Message blocks for golden vectors: one block holding given bytes or a chain split at
// given offsets, and the readable bytes of a block as hex.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorn/message_block.h"
#include "support/hex.h"

namespace testsupport {

inline std::unique_ptr<CCmMessageBlock> BlockOf(const uint8_t* bytes, size_t size)
{
    return std::make_unique<CCmMessageBlock>(
        static_cast<uint32_t>(size), reinterpret_cast<const char*>(bytes), 0, static_cast<uint32_t>(size));
}

inline std::unique_ptr<CCmMessageBlock> BlockOf(const std::vector<uint8_t>& bytes)
{
    return BlockOf(bytes.data(), bytes.size());
}

inline std::unique_ptr<CCmMessageBlock> BlockOfHex(std::string_view hex)
{
    return BlockOf(Hex(hex));
}

// The bytes cut at `splits` (ascending offsets) into a chain of blocks.
inline std::unique_ptr<CCmMessageBlock> ChainOf(const std::vector<uint8_t>& bytes,
                                                std::vector<size_t> splits = {})
{
    splits.push_back(bytes.size());
    size_t start = 0;
    std::unique_ptr<CCmMessageBlock> head;
    for (size_t end : splits) {
        auto block = BlockOf(bytes.data() + start, end - start);
        if (!head)
            head = std::move(block);
        else
            head->Append(block.release());
        start = end;
    }
    return head;
}

inline std::string Readable(const CCmMessageBlock& block)
{
    CCmString bytes = block.FlattenChained();
    return ToHex(bytes.data(), bytes.size());
}

// A hex text in the canonical form ToHex gives.
inline std::string HexOf(std::string_view hex)
{
    return ToHex(Hex(hex));
}

}  // namespace testsupport
