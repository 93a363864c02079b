/*
 * Keeps chains of byte buffers whose data blocks are counted and shared until a write needs its
 * own copy. The header's inline paths serve one plain block; chained, locked, short or shared
 * cases come here. Reads and writes first walk the chain to check that the whole request fits, and
 * only then move bytes. Duplicates and splits share an owned data block, and a later write goes
 * through Unshare_i, which copies the window between the begin and end pointers while others hold
 * it. A data block from Create starts with count 0, so Reset_i takes its first reference.
 */
#include "dorn/message_block.h"

#include <algorithm>
#include <new>

#include "dorn/trace.h"

namespace {
constexpr const char* kHeader = "CmMessageBlock";

}  // namespace

CCmDataBlock* CCmDataBlock::Create(uint32_t length, const char* data)
{
    char* bytes = nullptr;
    if (length > 0) {
        bytes = new (std::nothrow) char[length];
        if (!bytes) return nullptr;
        if (data)
            std::memcpy(bytes, data, length);
        else
            std::memset(bytes, 0, length);
    }
    auto* block = new (std::nothrow) CCmDataBlock(bytes, length, true);
    if (!block) delete[] bytes;
    return block;
}

void CCmMessageBlock::InitOwned_i(uint32_t size, const char* data, uint32_t advanceWritePtr)
{
    CCmDataBlock* block = size > 0 ? CCmDataBlock::Create(size, data) : nullptr;
    // Without memory the block stays empty: every write to it fails.
    Reset_i(block);
    if (block) m_pWritePtr += std::min(advanceWritePtr, block->GetLength());
}

void CCmMessageBlock::Destroy_i()
{
    if (m_pDataBlock == reinterpret_cast<const CCmDataBlock*>(m_borrowed))
        static_cast<EmbeddedBorrowedBlock*>(m_pDataBlock)->ReleaseOwner();
    else if (m_pDataBlock)
        m_pDataBlock->ReleaseReference();
    m_pDataBlock = nullptr;
    // Freed one by one: a long chain must not recurse.
    CCmMessageBlock* next = m_pNext;
    m_pNext = nullptr;
    while (next) {
        CCmMessageBlock* after = next->m_pNext;
        next->m_pNext = nullptr;
        delete next;
        next = after;
    }
}

bool CCmMessageBlock::CheckExclusive_i()
{
    // Acquire: a holder that has just let go has finished reading the bytes.
    bool exclusive = !m_pDataBlock || m_pDataBlock->GetReference() == 1;
    // Only a positive answer is kept; a shared block is asked again, since the other holders may
    // let go later.
    if (exclusive) m_bExclusive = true;
    return exclusive;
}

void CCmMessageBlock::Reset_i(CCmDataBlock* dataBlock)
{
    m_bExclusive = false;
    if (dataBlock != m_pDataBlock) {
        // The embedded block comes with its reference (see the constructor).
        const auto* embedded = reinterpret_cast<const CCmDataBlock*>(m_borrowed);
        // Taken before the old block is let go; a block fresh from Create goes from 0 to 1 here.
        if (dataBlock && dataBlock != embedded) dataBlock->AddReference();
        if (m_pDataBlock == embedded)
            static_cast<EmbeddedBorrowedBlock*>(m_pDataBlock)->ReleaseOwner();
        else if (m_pDataBlock)
            m_pDataBlock->ReleaseReference();
        m_pDataBlock = dataBlock;
    }
    // The pointers rewind to the start of the data, so a caller that wants its old position must
    // save offsets first, as Unshare_i does.
    m_pBeginPtr = m_pReadPtr = m_pWritePtr = dataBlock ? dataBlock->GetBasePtr() : nullptr;
    m_pEndPtr = dataBlock ? dataBlock->GetBasePtr() + dataBlock->GetLength() : nullptr;
}

CCmDataBlock* CCmMessageBlock::CopyWindow_i() const
{
    // Only the bytes up to the write pointer are copied: what lies after it is space,
    // which a holder writing in place may be filling meanwhile.
    CCmDataBlock* copy = CCmDataBlock::Create(static_cast<uint32_t>(m_pEndPtr - m_pBeginPtr));
    if (copy && m_pWritePtr > m_pBeginPtr)
        std::memcpy(copy->GetBasePtr(), m_pBeginPtr, static_cast<size_t>(m_pWritePtr - m_pBeginPtr));
    return copy;
}

CmResult CCmMessageBlock::Unshare_i(bool anyByte)
{
    // The remembered answer covers only bytes from the write pointer on. With anyByte the earlier
    // bytes matter too, and a duplicate may read those, so the count is asked afresh.
    if (anyByte ? CheckExclusive_i() : IsExclusive_i()) return CM_OK;
    CCmDataBlock* copy = CopyWindow_i();
    if (!copy) return CM_ERROR_OUT_OF_MEMORY;
    // Offsets survive the move to the new buffer, raw pointers do not: read at 10 and write at 40
    // of the window stay 10 and 40 in the copy.
    auto readAt = m_pReadPtr - m_pBeginPtr;
    auto writeAt = m_pWritePtr - m_pBeginPtr;
    Reset_i(copy);
    m_pReadPtr = m_pBeginPtr + readAt;
    m_pWritePtr = m_pBeginPtr + writeAt;
    return CM_OK;
}

char* CCmMessageBlock::GetTopLevelReadPtr()
{
    if (m_Flag & READ_LOCKED) return nullptr;
    // The caller may write through it (in-place transforms), so it must be our own.
    if (Unshare_i(true) != CM_OK) return nullptr;
    return m_pReadPtr;
}

char* CCmMessageBlock::GetTopLevelWritePtr()
{
    if (m_Flag & WRITE_LOCKED) return nullptr;
    // A pointer fetched earlier may go stale here, as a shared block moves to its own copy.
    if (Unshare_i() != CM_OK) return nullptr;
    return m_pWritePtr;
}

// The inline advance and retreat methods come here after their quick test failed, to tell a lock
// from a short length and trace the matching expression.
CmResult CCmMessageBlock::AdvanceFailed_i(MFlag lock, bool lengthOk, const char* lengthExpr)
{
    // The lock is tested before the length.
    if (m_Flag & lock) {
        DORN_ASSERT_TRACE(kHeader, lock == READ_LOCKED ? "CM_BIT_DISABLED(m_Flag, READ_LOCKED)"
                                                       : "CM_BIT_DISABLED(m_Flag, WRITE_LOCKED)");
        return CM_ERROR_FAILURE;
    }
    if (!lengthOk) {
        DORN_ASSERT_TRACE(kHeader, lengthExpr);
        return CM_ERROR_PARTIAL_DATA;
    }
    return CM_OK;
}

uint32_t CCmMessageBlock::ChainedLength_i() const
{
    // Summed in 64 bits and capped, so that a total beyond UINT32_MAX does not wrap to a small
    // number.
    uint64_t total = 0;
    for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) total += mb->GetTopLevelLength();
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

CCmMessageBlock* CCmMessageBlock::WriteStart_i() const
{
    // Lengths of 5, 0, 3 and 0 give the third block; writing any earlier would put new bytes ahead
    // of ones already readable.
    const CCmMessageBlock* start = this;
    for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext)
        if (mb->GetTopLevelLength() > 0) start = mb;
    return const_cast<CCmMessageBlock*>(start);
}

uint32_t CCmMessageBlock::GetChainedSpace() const
{
    uint64_t total = 0;
    for (const CCmMessageBlock* mb = WriteStart_i(); mb; mb = mb->m_pNext) total += mb->GetTopLevelSpace();
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

CmResult CCmMessageBlock::ReadChained_i(void* dst, uint32_t length, uint32_t* readCount, bool advance,
                                        uint32_t offset)
{
    if (readCount) *readCount = 0;
    // First check that every byte is there and readable, then take them.
    uint64_t skip = offset, need = length;
    for (CCmMessageBlock* mb = this; mb && need > 0; mb = mb->m_pNext) {
        uint64_t have = mb->GetTopLevelLength();
        // Also passes empty blocks, as 0 >= 0, so a lock matters only on a block that has to
        // supply bytes. With blocks of 4 and 6 bytes, offset 5 and length 3, the first lowers skip
        // to 1 and the second supplies 3 bytes from there.
        if (skip >= have) {
            skip -= have;
            continue;
        }
        if (mb->m_Flag & READ_LOCKED) return CM_ERROR_FAILURE;
        need -= std::min(need, have - skip);
        skip = 0;
    }
    if (need > 0) return CM_ERROR_PARTIAL_DATA;

    auto* out = static_cast<char*>(dst);
    skip = offset;
    need = length;
    for (CCmMessageBlock* mb = this; mb && need > 0; mb = mb->m_pNext) {
        uint64_t have = mb->GetTopLevelLength();
        if (skip >= have) {
            skip -= have;
            continue;
        }
        auto take = static_cast<uint32_t>(std::min(need, have - skip));
        if (out) {
            std::memcpy(out, mb->m_pReadPtr + skip, take);
            out += take;
        }
        if (advance) mb->m_pReadPtr += skip + take;
        need -= take;
        skip = 0;
    }
    if (readCount) *readCount = length;
    return CM_OK;
}

CmResult CCmMessageBlock::Peek(void* dst, uint32_t length, uint32_t offset, uint32_t* readCount)
{
    return ReadChained_i(dst, length, readCount, false, offset);
}

CmResult CCmMessageBlock::WriteChained_i(const void* src, uint32_t length, uint32_t* written)
{
    if (written) *written = 0;
    if (length == 0) return CM_OK;
    if (!src) return CM_ERROR_NULL_POINTER;
    CCmMessageBlock* start = WriteStart_i();
    uint64_t room = 0;
    for (CCmMessageBlock* mb = start; mb && room < length; mb = mb->m_pNext) {
        // A full block is passed over before its lock is tested, so a locked but full block does
        // not stop the write.
        if (mb->GetTopLevelSpace() == 0) continue;
        if (mb->m_Flag & WRITE_LOCKED) return CM_ERROR_FAILURE;
        room += mb->GetTopLevelSpace();
    }
    if (room < length) return CM_ERROR_PARTIAL_DATA;
    // Own copies before any byte moves, so that a failure leaves the chain as it was.
    room = 0;
    for (CCmMessageBlock* mb = start; mb && room < length; mb = mb->m_pNext) {
        if (mb->GetTopLevelSpace() == 0) continue;
        // A copy keeps the window size, so the space counted above still holds. A failure midway
        // may leave some blocks with their own copies, but with the same readable bytes.
        if (mb->Unshare_i() != CM_OK) return CM_ERROR_OUT_OF_MEMORY;
        room += mb->GetTopLevelSpace();
    }
    auto* in = static_cast<const char*>(src);
    uint32_t left = length;
    for (CCmMessageBlock* mb = start; mb && left > 0; mb = mb->m_pNext) {
        uint32_t take = std::min(left, mb->GetTopLevelSpace());
        if (take == 0) continue;
        std::memcpy(mb->m_pWritePtr, in, take);
        mb->m_pWritePtr += take;
        in += take;
        left -= take;
    }
    if (written) *written = length;
    return CM_OK;
}

void CCmMessageBlock::Append(CCmMessageBlock* mb)
{
    if (!mb) return;
    CCmMessageBlock* last = this;
    for (CCmMessageBlock* at = this; at; at = at->m_pNext) {
        if (at == mb) {
            // Chaining a block into its own chain would make a loop.
            DORN_ASSERT_TRACE(kHeader, "aMb is not in this chain");
            return;
        }
        last = at;
    }
    last->m_pNext = mb;
}

CCmMessageBlock* CCmMessageBlock::DuplicateTopLevel_i() const
{
    auto* dup = new (std::nothrow) CCmMessageBlock;
    if (!dup) return nullptr;
    // Locks carry over, so a duplicate of a locked block is locked as well.
    dup->m_Flag = m_Flag;
    if (!m_pDataBlock) return dup;
    if (m_pDataBlock->IsBorrowed()) {
        // The caller's bytes may be gone when the duplicate is read: copy the window.
        CCmDataBlock* copy = CopyWindow_i();
        if (!copy) {
            delete dup;
            return nullptr;
        }
        dup->Reset_i(copy);
    } else {
        // Set by hand instead of through Reset_i, which would start at the data's base: after
        // Disjoint the begin pointer may lie inside the data.
        dup->m_pDataBlock = m_pDataBlock;
        m_pDataBlock->AddReference();
        dup->m_pBeginPtr = m_pBeginPtr;
    }
    dup->m_pReadPtr = dup->m_pBeginPtr + (m_pReadPtr - m_pBeginPtr);
    dup->m_pWritePtr = dup->m_pBeginPtr + (m_pWritePtr - m_pBeginPtr);
    dup->m_pEndPtr = dup->m_pBeginPtr + (m_pEndPtr - m_pBeginPtr);
    return dup;
}

CCmMessageBlock* CCmMessageBlock::DuplicateChained() const
{
    CCmMessageBlock* head = nullptr;
    CCmMessageBlock* tail = nullptr;
    for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
        CCmMessageBlock* dup = mb->DuplicateTopLevel_i();
        if (!dup) {
            // The destructor frees the partial chain, as each duplicate is linked to the one
            // before.
            delete head;
            return nullptr;
        }
        if (tail)
            tail->m_pNext = dup;
        else
            head = dup;
        tail = dup;
    }
    return head;
}

CCmMessageBlock* CCmMessageBlock::Disjoint(uint32_t start)
{
    uint32_t left = start;
    for (CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
        uint32_t have = mb->GetTopLevelLength();
        // With blocks of 4 and 6 bytes, start 4 cuts between them without a duplicate, while start
        // 7 leaves 3 here and splits the second block into 3 and 3.
        if (left > have) {
            left -= have;
            continue;
        }
        if (left == have) {
            CCmMessageBlock* rest = mb->m_pNext;
            mb->m_pNext = nullptr;
            return rest;
        }
        // The split falls inside this block: the rest begins with a block sharing its
        // bytes from the split on, and this one ends at the split.
        CCmMessageBlock* rest = mb->DuplicateTopLevel_i();
        if (!rest) return nullptr;
        rest->m_pReadPtr += left;
        // Bytes before the split drop out of the window, so a later copy of the rest leaves them
        // out.
        rest->m_pBeginPtr = rest->m_pReadPtr;
        rest->m_pNext = mb->m_pNext;
        mb->m_pNext = nullptr;
        mb->m_pWritePtr = mb->m_pReadPtr + left;
        // Giving up the space behind the split keeps a write to this block off the bytes the rest
        // reads.
        mb->m_pEndPtr = mb->m_pWritePtr;
        // The write pointer moved back, so what was remembered about sharing no longer holds.
        mb->m_bExclusive = false;
        return rest;
    }
    return nullptr;
}

void CCmMessageBlock::DestroyChained()
{
    delete this;
}

CCmMessageBlock* CCmMessageBlock::CombineSingleBuffer() const
{
    uint32_t length = GetChainedLength();
    auto* single = new (std::nothrow) CCmMessageBlock(length);
    if (!single) return nullptr;
    // The constructor cannot report a failed allocation; it shows as a block without space.
    if (length > 0 && single->GetTopLevelSpace() < length) {
        delete single;
        return nullptr;
    }
    for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
        uint32_t have = mb->GetTopLevelLength();
        if (have == 0) continue;
        std::memcpy(single->m_pWritePtr, mb->m_pReadPtr, have);
        single->m_pWritePtr += have;
    }
    return single;
}

CCmString CCmMessageBlock::FlattenChained() const
{
    CCmString text;
    text.reserve(GetChainedLength());
    for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext)
        if (mb->GetTopLevelLength() > 0) text.append(mb->m_pReadPtr, mb->GetTopLevelLength());
    return text;
}
