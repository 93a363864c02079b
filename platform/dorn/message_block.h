#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "dorn/dorn_export.h"
#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "dorn/string.h"

// The bytes under one or more message blocks, reference counted. A block made by
// Create owns its bytes; a CCmDataBlockNoMalloc lies over someone else's.
class DORN_API CCmDataBlock : public CCmReferenceControlMutilThread {
public:
    // An owned block of `length` bytes, a copy of `data` when given, else zeroed. Count 0.
    // Null when memory runs out.
    static CCmDataBlock* Create(uint32_t length, const char* data = nullptr);
    CCmDataBlock(const CCmDataBlock&) = delete;  // two owners would free the bytes twice
    CCmDataBlock& operator=(const CCmDataBlock&) = delete;

    char* GetBasePtr() const { return m_pBasePtr; }
    uint32_t GetLength() const { return m_dwLength; }
    uint32_t GetCapacity() const { return m_dwLength; }
    // The bytes are a caller's (not allocated here, not freed here).
    bool IsBorrowed() const { return !m_bOwned; }

protected:
    CCmDataBlock(char* base, uint32_t length, bool owned) : m_pBasePtr(base), m_dwLength(length), m_bOwned(owned) {}
    ~CCmDataBlock() override
    {
        if (m_bOwned) delete[] m_pBasePtr;
    }

private:
    char* m_pBasePtr;
    uint32_t m_dwLength;
    bool m_bOwned;
};

// A data block over memory that it neither allocates nor frees. A copy shares the
// memory and starts its own count at 0.
class DORN_API CCmDataBlockNoMalloc : public CCmDataBlock {
public:
    CCmDataBlockNoMalloc(char* data, uint32_t length) : CCmDataBlock(data, length, false) {}
    CCmDataBlockNoMalloc(const CCmDataBlockNoMalloc& other)
        : CCmDataBlock(other.GetBasePtr(), other.GetLength(), false)
    {
    }
    ~CCmDataBlockNoMalloc() override = default;
};

// A chained byte buffer. Readable bytes of one block lie between its read and write
// pointers; those of a chain are the blocks' readable bytes in chain order.
//
// Ownership: a block owns the blocks chained after it. Append hands the appended chain
// over; the destructor (and DestroyChained) frees the blocks after it, so only blocks
// made with new may follow another block, and DestroyChained is for a chain whose head
// was made with new (DuplicateChained, Disjoint, CombineSingleBuffer hand out such).
//
// Sharing: a duplicate shares the data blocks, and a write never changes what another
// holder reads. A write at the write pointer goes in place when no other holder can
// read there (duplicates of this block read only bytes before it); every other write
// (by a duplicate, after RetreatTopLevelWritePtr, through GetTopLevelReadPtr) first
// gives this block its own copy of shared bytes. Duplicating never writes to the
// source, so several threads may duplicate one block at once.
//
// Read and Write are all or nothing: a short chain changes nothing and fails with
// CM_ERROR_PARTIAL_DATA; a locked block fails with CM_ERROR_FAILURE. Write never grows
// the chain. Copies (DuplicateChained, CombineSingleBuffer, FlattenChained) ignore locks.
class DORN_API CCmMessageBlock {
public:
    using MFlag = uint32_t;
    static constexpr MFlag DONT_DELETE = 0x1;  // over the caller's bytes: no copy, not freed
    static constexpr MFlag READ_LOCKED = 0x100;
    static constexpr MFlag WRITE_LOCKED = 0x200;

    // Without data: an empty owned block of `size` bytes (zeroed). With data and
    // DONT_DELETE: a block over the caller's `size` bytes without a copy (they must
    // outlive the block; a duplicate copies them). With data and no DONT_DELETE: an
    // owned copy of the `size` bytes. The write pointer is advanced by
    // `advanceWritePtr` (at most `size`). Flags READ_LOCKED and WRITE_LOCKED are kept.
    explicit CCmMessageBlock(uint32_t size, const char* data = nullptr, MFlag flags = 0,
                             uint32_t advanceWritePtr = 0)
        : m_Flag(flags & (READ_LOCKED | WRITE_LOCKED))
    {
        if (data && (flags & DONT_DELETE)) {
            // A view per received packet, set up in line: its data block lives inside it
            // and comes with the one reference it will ever have.
            m_pDataBlock = new (m_borrowed) EmbeddedBorrowedBlock(const_cast<char*>(data), size);
            m_pBeginPtr = m_pReadPtr = const_cast<char*>(data);
            m_pWritePtr = m_pBeginPtr + (advanceWritePtr < size ? advanceWritePtr : size);
            m_pEndPtr = m_pBeginPtr + size;
            return;
        }
        InitOwned_i(size, data, advanceWritePtr);
    }
    ~CCmMessageBlock()
    {
        // A lone view ends in line too.
        if (!m_pNext && m_pDataBlock == reinterpret_cast<const CCmDataBlock*>(m_borrowed)) {
            static_cast<EmbeddedBorrowedBlock*>(m_pDataBlock)->ReleaseOwner();
            return;
        }
        Destroy_i();
    }
    CCmMessageBlock(const CCmMessageBlock&) = delete;
    CCmMessageBlock& operator=(const CCmMessageBlock&) = delete;

    // Takes `length` readable bytes of the chain into `dst` (null: skips them), moving
    // the read pointers when `advance`.
    CmResult Read(void* dst, uint32_t length, uint32_t* readCount = nullptr, bool advance = true)
    {
        uint32_t have = static_cast<uint32_t>(m_pWritePtr - m_pReadPtr);
        if (length <= have && !(m_Flag & READ_LOCKED)) {
            if (dst && length) std::memcpy(dst, m_pReadPtr, length);
            if (advance) m_pReadPtr += length;
            if (readCount) *readCount = length;
            return CM_OK;
        }
        return ReadChained_i(dst, length, readCount, advance, 0);
    }
    // Copies `length` readable bytes starting `offset` bytes in, without moving anything.
    CmResult Peek(void* dst, uint32_t length, uint32_t offset = 0, uint32_t* readCount = nullptr);

    // Appends `length` bytes after the chain's last readable byte, into the space of
    // that block and of the blocks after it.
    CmResult Write(const void* src, uint32_t length, uint32_t* written = nullptr)
    {
        if (!m_pNext && src && !(m_Flag & WRITE_LOCKED) &&
            length <= static_cast<uint32_t>(m_pEndPtr - m_pWritePtr) && IsExclusive_i()) {
            if (length) std::memcpy(m_pWritePtr, src, length);
            m_pWritePtr += length;
            if (written) *written = length;
            return CM_OK;
        }
        return WriteChained_i(src, length, written);
    }

    // Write of one fixed-size value (already in wire order): the integer fields of a
    // byte stream. Same result as Write(&value, sizeof(U)).
    template <class U>
    CmResult WriteValue(U value)
    {
        if (!m_pNext && !(m_Flag & WRITE_LOCKED) &&
            sizeof(U) <= static_cast<size_t>(m_pEndPtr - m_pWritePtr) && IsExclusive_i()) {
            // A typed store: unlike a byte copy it cannot alias this block's pointers,
            // so a run of fields keeps them in registers.
            struct [[gnu::packed]] Unaligned {
                U value;
            };
            reinterpret_cast<Unaligned*>(m_pWritePtr)->value = value;
            m_pWritePtr += sizeof(U);
            return CM_OK;
        }
        return WriteChained_i(&value, sizeof(U), nullptr);
    }

    // Where Write would put `length` bytes in place (a lone, unlocked block whose space
    // is its own), or null. A caller that fills them moves the write pointer with
    // AdvanceTopLevelWritePtr; nothing changes until then.
    char* GetWriteSpace(uint32_t length)
    {
        if (!m_pNext && !(m_Flag & WRITE_LOCKED) && length <= static_cast<uint32_t>(m_pEndPtr - m_pWritePtr) &&
            IsExclusive_i())
            return m_pWritePtr;
        return nullptr;
    }

    uint32_t GetChainedLength() const { return m_pNext ? ChainedLength_i() : GetTopLevelLength(); }
    // The bytes Write can still take.
    uint32_t GetChainedSpace() const;

    // Chains `mb` (and its chain) after the last block; this chain owns it from now on.
    // A block already in this chain is refused with an assertion trace.
    void Append(CCmMessageBlock* mb);
    // Splits the chain `start` readable bytes in: this chain keeps the first `start`
    // bytes, the rest is returned as a new chain (null when nothing follows or `start`
    // exceeds the length; memory exhaustion also gives null and leaves the chain whole).
    CCmMessageBlock* Disjoint(uint32_t start);
    // A new chain with the same readable bytes and space, sharing the data (borrowed
    // bytes are copied). Free it with DestroyChained. Null when memory runs out.
    CCmMessageBlock* DuplicateChained() const;
    // Frees this block and every block after it (this must have been made with new).
    void DestroyChained();
    // A new single block holding a contiguous copy of the chain's readable bytes.
    CCmMessageBlock* CombineSingleBuffer() const;
    // The chain's readable bytes as one string.
    CCmString FlattenChained() const;

    // Top-level block only.
    char* GetTopLevelReadPtr();  // null when READ_LOCKED
    const char* GetTopLevelReadPtr() const { return (m_Flag & READ_LOCKED) ? nullptr : m_pReadPtr; }
    char* GetTopLevelWritePtr();  // null when WRITE_LOCKED
    uint32_t GetTopLevelLength() const { return static_cast<uint32_t>(m_pWritePtr - m_pReadPtr); }
    uint32_t GetTopLevelSpace() const { return static_cast<uint32_t>(m_pEndPtr - m_pWritePtr); }
    CmResult AdvanceTopLevelReadPtr(uint32_t step)
    {
        if (!(m_Flag & READ_LOCKED) && GetTopLevelLength() >= step) {
            m_pReadPtr += step;
            return CM_OK;
        }
        return AdvanceFailed_i(READ_LOCKED, GetTopLevelLength() >= step, "m_pWritePtr >= m_pReadPtr + aStep");
    }
    CmResult AdvanceTopLevelWritePtr(uint32_t step)
    {
        if (!(m_Flag & WRITE_LOCKED) && GetTopLevelSpace() >= step) {
            m_pWritePtr += step;
            return CM_OK;
        }
        return AdvanceFailed_i(WRITE_LOCKED, GetTopLevelSpace() >= step,
                               "(DWORD)(m_pEndPtr - m_pWritePtr) >= aStep");
    }
    CmResult RetreatTopLevelWritePtr(uint32_t step)
    {
        if (!(m_Flag & WRITE_LOCKED) && GetTopLevelLength() >= step) {
            m_pWritePtr -= step;
            m_bExclusive = false;  // the next write lands on bytes a duplicate may read
            return CM_OK;
        }
        return AdvanceFailed_i(WRITE_LOCKED, GetTopLevelLength() >= step,
                               "(DWORD)(m_pWritePtr - m_pReadPtr) >= aStep");
    }
    void LockReading() { m_Flag |= READ_LOCKED; }
    void LockWriting() { m_Flag |= WRITE_LOCKED; }
    MFlag GetFlag() const { return m_Flag; }

    CCmMessageBlock* GetNext() const { return m_pNext; }
    CCmDataBlock* GetDataBlock() const { return m_pDataBlock; }

private:
    // The data block a message block keeps inside itself over borrowed bytes: the last
    // release ends it in place. It is born with the block's reference, and as nobody else
    // holds it, the block lets it go without a locked instruction either: a view made and
    // dropped per received packet pays no atomic count.
    class EmbeddedBorrowedBlock final : public CCmDataBlockNoMalloc {
    public:
        EmbeddedBorrowedBlock(char* data, uint32_t length) : CCmDataBlockNoMalloc(data, length)
        {
            SetReferenceUnshared(1);
        }
        void ReleaseOwner()
        {
            if (GetReference() == 1)
                this->~EmbeddedBorrowedBlock();
            else
                ReleaseReference();
        }

    protected:
        void OnReferenceDestory() override { this->~EmbeddedBorrowedBlock(); }
    };

    CCmMessageBlock() = default;
    void InitOwned_i(uint32_t size, const char* data, uint32_t advanceWritePtr);
    void Destroy_i();
    // Whether this block may write at and after its write pointer in place. True once
    // the data was seen unshared: a holder that appears later (a duplicate) reads only
    // bytes before our write pointer, and that pointer moves back only through
    // RetreatTopLevelWritePtr and Disjoint, which forget it. So a run of writes skips
    // the shared count, and duplicating never touches the source.
    bool IsExclusive_i() { return m_bExclusive || CheckExclusive_i(); }
    bool CheckExclusive_i();
    uint32_t ChainedLength_i() const;
    // Gives this block its own copy of its bytes when the data block is shared (when
    // `anyByte`, for a caller who may write before the write pointer too).
    CmResult Unshare_i(bool anyByte = false);
    CCmDataBlock* CopyWindow_i() const;
    void Reset_i(CCmDataBlock* dataBlock);
    CmResult ReadChained_i(void* dst, uint32_t length, uint32_t* readCount, bool advance, uint32_t offset);
    CmResult WriteChained_i(const void* src, uint32_t length, uint32_t* written);
    CmResult AdvanceFailed_i(MFlag lock, bool lengthOk, const char* lengthExpr);
    CCmMessageBlock* DuplicateTopLevel_i() const;
    // The block a Write starts in: the last one holding readable bytes, else the head.
    CCmMessageBlock* WriteStart_i() const;

    CCmMessageBlock* m_pNext = nullptr;
    CCmDataBlock* m_pDataBlock = nullptr;
    char* m_pBeginPtr = nullptr;
    char* m_pReadPtr = nullptr;
    char* m_pWritePtr = nullptr;
    char* m_pEndPtr = nullptr;
    MFlag m_Flag = 0;
    bool m_bExclusive = false;
    // A block over the caller's bytes keeps its data block here rather than on the heap
    // (a view is made per received packet). Its duplicates copy the bytes, so only this
    // block ever holds it; it ends when this block lets it go.
    alignas(CCmDataBlockNoMalloc) unsigned char m_borrowed[sizeof(CCmDataBlockNoMalloc)];
    static_assert(sizeof(EmbeddedBorrowedBlock) == sizeof(CCmDataBlockNoMalloc));
    static_assert(alignof(EmbeddedBorrowedBlock) == alignof(CCmDataBlockNoMalloc));
};
