#pragma once

// Chains of a given shape for the trailer and send tests: blocks of readable bytes with
// room after them, the last one owning its bytes, lying over the caller's, or read-locked.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dorn/message_block.h"

namespace chainshapes {

enum Holder { kOwn, kShared, kBorrowed, kReadLocked };

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;  // readable bytes, room after them

struct Built {
    std::unique_ptr<CCmMessageBlock> chain;
    std::vector<char> borrowed;  // under a kBorrowed last block: its bytes, then room of 0x77
};

// The bytes in pieces of the given lengths. A kShared last block is built as kOwn: the
// test duplicates it itself.
inline Built Build(const char* aBytes, const Blocks& aBlocks, Holder aLast)
{
    Built built;
    uint32_t at = 0;
    for (size_t b = 0; b < aBlocks.size(); ++b) {
        const auto [bytes, room] = aBlocks[b];
        const bool last = b + 1 == aBlocks.size();
        CCmMessageBlock* block;
        if (last && aLast == kBorrowed) {
            built.borrowed.assign(bytes + room, '\x77');
            std::copy(aBytes + at, aBytes + at + bytes, built.borrowed.begin());
            block = new CCmMessageBlock(bytes + room, built.borrowed.data(), CCmMessageBlock::DONT_DELETE, bytes);
        } else {
            block = new CCmMessageBlock(bytes + room);
            if (block->Write(aBytes + at, bytes) != CM_OK) {
                delete block;
                return {};
            }
            if (last && aLast == kReadLocked) block->LockReading();
        }
        at += bytes;
        if (!built.chain)
            built.chain.reset(block);
        else
            built.chain->Append(block);
    }
    return built;
}

inline uint32_t Total(const Blocks& aBlocks)
{
    uint32_t total = 0;
    for (auto [bytes, room] : aBlocks) total += bytes;
    return total;
}

}  // namespace chainshapes
