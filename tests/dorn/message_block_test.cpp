/*
 * Checks CCmMessageBlock, a chainable view with read and write positions over a data block that
 * several views can share. Bytes enter at the write position and leave at the read position, and
 * calls on a chain treat its blocks as one run of bytes. Duplicates share data until a write or a
 * writable pointer requires a separate copy, so holders do not see each other's changes. Chains
 * made with new are freed from their head with DestroyChained, and a part split off needs its own
 * call.
 */
#include "dorn/message_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorn/trace.h"

namespace {

// Returns a block the caller has to free, with the text readable and extraSpace bytes left to
// write. Without extraSpace the block is full.
CCmMessageBlock* Filled(std::string_view text, uint32_t extraSpace = 0)
{
    auto* mb = new CCmMessageBlock(static_cast<uint32_t>(text.size()) + extraSpace);
    EXPECT_EQ(mb->Write(text.data(), static_cast<uint32_t>(text.size())), CM_OK);
    return mb;
}

// "abc" -> "defg" -> "h": readable bytes across three blocks.
CCmMessageBlock* ThreeBlocks()
{
    // The blocks hold 3, 4 and 1 bytes with no spare space, so offsets 3 and 7 are block
    // boundaries. Append links the others behind the head, and destroying the head frees all
    // three.
    CCmMessageBlock* head = Filled("abc");
    head->Append(Filled("defg"));
    head->Append(Filled("h"));
    return head;
}

// Consumes nothing, so tests can call it repeatedly on one chain. The return relies on CCmString
// converting to std::string.
std::string ReadAll(CCmMessageBlock& mb)
{
    return mb.FlattenChained();
}

TEST(MessageBlockTest, OwnedBlockWritesUntilFullAndNeverGrows)
{
    CCmMessageBlock mb(4);
    EXPECT_EQ(mb.GetTopLevelSpace(), 4u);
    EXPECT_EQ(mb.GetChainedLength(), 0u);
    // Starts at a value that no call here reports, so the zero after the refused write is known to
    // have been stored.
    uint32_t written = 99;
    EXPECT_EQ(mb.Write("ab", 2, &written), CM_OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(mb.Write("cde", 3, &written), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(ReadAll(mb), "ab");  // a short write changes nothing
    EXPECT_EQ(mb.Write("cd", 2), CM_OK);
    EXPECT_EQ(mb.GetChainedSpace(), 0u);
    EXPECT_EQ(ReadAll(mb), "abcd");
}

TEST(MessageBlockTest, BlockOverCallerBytesDoesNotCopyButFlagZeroDoes)
{
    char bytes[4] = {'w', 'x', 'y', 'z'};
    // Both blocks are built from the same array before it changes. The borrowed one shows the new
    // 'W'; the other made its copy in the constructor and keeps 'w'.
    CCmMessageBlock over(4, bytes, CCmMessageBlock::DONT_DELETE, 4);
    CCmMessageBlock copy(4, bytes, 0, 4);
    bytes[0] = 'W';
    EXPECT_EQ(ReadAll(over), "Wxyz");
    EXPECT_EQ(ReadAll(copy), "wxyz");
    EXPECT_TRUE(over.GetDataBlock()->IsBorrowed());
    EXPECT_FALSE(copy.GetDataBlock()->IsBorrowed());

    // Writes into a block over caller bytes land in the caller's memory.
    char out[3] = {};
    CCmMessageBlock into(3, out, CCmMessageBlock::DONT_DELETE, 0);
    EXPECT_EQ(into.Write("abc", 3), CM_OK);
    EXPECT_EQ(std::string(out, 3), "abc");

    // The advance never runs past the block.
    CCmMessageBlock clamped(2, bytes, CCmMessageBlock::DONT_DELETE, 9);
    EXPECT_EQ(clamped.GetTopLevelLength(), 2u);

    // An empty block of size 0 has nothing to read or write.
    CCmMessageBlock empty(0);
    EXPECT_EQ(empty.GetChainedLength(), 0u);
    EXPECT_EQ(empty.Write("a", 1), CM_ERROR_PARTIAL_DATA);
    // A zero-byte write succeeds even with no space and a null source.
    EXPECT_EQ(empty.Write(nullptr, 0), CM_OK);
}

TEST(MessageBlockTest, ReadsAndPeeksAcrossBlocks)
{
    CCmMessageBlock* chain = ThreeBlocks();
    EXPECT_EQ(chain->GetChainedLength(), 8u);

    char out[8] = {};
    uint32_t count = 0;
    // The arguments are target, count and offset: skipping two bytes takes 'c' from the first
    // block and "def" from the second. At offset 7 one byte remains, so the two-byte peek below
    // fails.
    EXPECT_EQ(chain->Peek(out, 4, 2, &count), CM_OK);
    EXPECT_EQ(std::string(out, 4), "cdef");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(chain->Peek(out, 2, 7), CM_ERROR_PARTIAL_DATA);

    // The last argument decides whether the bytes are consumed. With true the length falls from 8
    // to 3; with false the next read copies "fgh" and leaves it in place.
    EXPECT_EQ(chain->Read(out, 5, &count, true), CM_OK);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(chain->GetChainedLength(), 3u);
    EXPECT_EQ(chain->Read(out, 3, &count, false), CM_OK);
    EXPECT_EQ(std::string(out, 3), "fgh");
    EXPECT_EQ(chain->GetChainedLength(), 3u);

    // Not enough: nothing moves.
    EXPECT_EQ(chain->Read(out, 4, &count, true), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(chain->GetChainedLength(), 3u);
    // A null target skips.
    EXPECT_EQ(chain->Read(nullptr, 2), CM_OK);
    EXPECT_EQ(ReadAll(*chain), "h");
    chain->DestroyChained();
}

TEST(MessageBlockTest, WritesContinueInTheSpaceAfterTheLastBytes)
{
    CCmMessageBlock* head = Filled("ab", 2);  // 2 bytes of space left
    head->Append(new CCmMessageBlock(3));
    EXPECT_EQ(head->GetChainedSpace(), 5u);
    // "cd" fills the two bytes left in the first block and "efg" goes into the second, so one
    // write can span blocks.
    EXPECT_EQ(head->Write("cdefg", 5), CM_OK);
    EXPECT_EQ(ReadAll(*head), "abcdefg");
    EXPECT_EQ(head->Write("x", 1), CM_ERROR_PARTIAL_DATA);

    // Space in front of later bytes is not written into (it would reorder them).
    CCmMessageBlock* gap = new CCmMessageBlock(4);
    gap->Append(Filled("zz", 1));
    // The empty first block has four bytes of space, but they lie ahead of "zz", so just the one
    // byte after "zz" counts.
    EXPECT_EQ(gap->GetChainedSpace(), 1u);
    EXPECT_EQ(gap->Write("!", 1), CM_OK);
    EXPECT_EQ(ReadAll(*gap), "zz!");
    gap->DestroyChained();
    head->DestroyChained();
}

// Disjoint keeps the first bytes in the chain and returns the others as a new chain. The offsets
// cover the start, cuts inside a block (2 and 5), a block boundary (3), the exact end and one past
// it. The last two leave the chain whole and return null.
TEST(MessageBlockTest, DisjointSplitsAtAnyPoint)
{
    struct Case {
        uint32_t at;
        const char* front;
        const char* rest;  // null: no rest
    };
    const Case cases[] = {
        {0, "", "abcdefgh"}, {2, "ab", "cdefgh"},      {3, "abc", "defgh"},
        {5, "abcde", "fgh"}, {8, "abcdefgh", nullptr}, {9, "abcdefgh", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        CCmMessageBlock* chain = ThreeBlocks();
        CCmMessageBlock* rest = chain->Disjoint(c.at);
        EXPECT_EQ(ReadAll(*chain), c.front);
        if (c.rest) {
            ASSERT_NE(rest, nullptr);
            EXPECT_EQ(ReadAll(*rest), c.rest);
            // The two parts are separate chains after the split, so each is freed by its own call.
            rest->DestroyChained();
        } else {
            EXPECT_EQ(rest, nullptr);
        }
        chain->DestroyChained();
    }
}

TEST(MessageBlockTest, DisjointFrontCannotOverwriteTheRest)
{
    // Ten bytes of memory, six of them filled. After the cut the front ends directly before "def",
    // so space offered there would lead into bytes the rest still reads. The front therefore gets
    // none.
    CCmMessageBlock* mb = Filled("abcdef", 4);
    CCmMessageBlock* rest = mb->Disjoint(3);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(mb->Write("XYZ", 3), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(ReadAll(*rest), "def");
    EXPECT_EQ(rest->Write("gh", 2), CM_OK);  // the rest keeps the space
    EXPECT_EQ(ReadAll(*rest), "defgh");
    EXPECT_EQ(ReadAll(*mb), "abc");
    rest->DestroyChained();
    mb->DestroyChained();
}

// Walks through sharing step by step: duplicate, write from both sides, change a byte through a
// pointer, read, then release. The reference count and the data block's address show when a copy
// is made and when it is not.
TEST(MessageBlockTest, DuplicateSharesDataAndWritesDoNotLeakToOtherHolders)
{
    CCmMessageBlock* original = Filled("head", 8);
    CCmMessageBlock* dup = original->DuplicateChained();
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->GetDataBlock(), original->GetDataBlock());
    EXPECT_EQ(original->GetDataBlock()->GetReference(), 2u);

    // Both write into "their" space: each keeps what it wrote.
    EXPECT_EQ(original->Write("-one", 4), CM_OK);
    EXPECT_EQ(dup->Write("-two", 4), CM_OK);
    EXPECT_EQ(ReadAll(*original), "head-one");
    EXPECT_EQ(ReadAll(*dup), "head-two");
    EXPECT_NE(dup->GetDataBlock(), original->GetDataBlock());

    // Writing through a top-level pointer is covered the same way.
    CCmMessageBlock* dup2 = original->DuplicateChained();
    // The returned pointer can be written through, and the block cannot notice when that happens.
    // The data must therefore be made private before the pointer is handed out.
    char* p = dup2->GetTopLevelReadPtr();
    ASSERT_NE(p, nullptr);
    p[0] = 'H';
    EXPECT_EQ(ReadAll(*dup2), "Head-one");
    EXPECT_EQ(ReadAll(*original), "head-one");

    // Reading a duplicate leaves the original's pointers alone.
    char out[4];
    // Read positions belong to each message block and not to the shared data, so the original
    // still has its 8 bytes.
    EXPECT_EQ(dup2->Read(out, 4), CM_OK);
    EXPECT_EQ(original->GetChainedLength(), 8u);
    dup2->DestroyChained();
    dup->DestroyChained();
    EXPECT_EQ(original->GetDataBlock()->GetReference(), 1u);

    // Alone again, it writes in place.
    CCmDataBlock* own = original->GetDataBlock();
    CCmMessageBlock* last = original->DuplicateChained();
    last->DestroyChained();
    EXPECT_EQ(original->Write("!", 1), CM_OK);
    EXPECT_EQ(original->GetDataBlock(), own);
    EXPECT_EQ(ReadAll(*original), "head-one!");
    original->DestroyChained();
}

TEST(MessageBlockTest, DuplicateReadOnAnotherThreadWhileTheOriginalWrites)
{
    // Space for 4,000 bytes leaves room for the 1,000 writes of two bytes: 5 + 2,000 = 2,005 at
    // the end. The duplicate's end position stays behind "fixed", so its reader must see the same
    // five bytes throughout.
    CCmMessageBlock* original = Filled("fixed", 4000);
    CCmMessageBlock* dup = original->DuplicateChained();
    std::thread reader([dup] {
        for (int i = 0; i < 2000; ++i) EXPECT_EQ(ReadAll(*dup), "fixed");
        EXPECT_EQ(dup->Write("+dup", 4), CM_OK);  // its own copy
        EXPECT_EQ(ReadAll(*dup), "fixed+dup");
    });
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(original->Write("ab", 2), CM_OK);
    // The thread uses the duplicate until it finishes, so it has to be joined before that block is
    // destroyed.
    reader.join();
    EXPECT_EQ(original->GetChainedLength(), 2005u);
    dup->DestroyChained();
    original->DestroyChained();
}

// Four threads duplicate the same chain 500 times each with no lock around the calls, so the
// reference counting has to withstand concurrent use. Each thread writes to and frees its own
// duplicates, and the chain itself is not changed while they run.
TEST(MessageBlockTest, ThreadsDuplicateOneBlockAtOnce)
{
    CCmMessageBlock* chain = ThreeBlocks();
    chain->Append(new CCmMessageBlock(4));  // space after the bytes
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([chain] {
            for (int i = 0; i < 500; ++i) {
                CCmMessageBlock* dup = chain->DuplicateChained();
                EXPECT_EQ(dup->Write("!", 1), CM_OK);
                EXPECT_EQ(ReadAll(*dup), "abcdefgh!");
                dup->DestroyChained();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ReadAll(*chain), "abcdefgh");
    chain->DestroyChained();
}

TEST(MessageBlockTest, RetreatThenWriteDoesNotChangeADuplicate)
{
    CCmMessageBlock* original = Filled("abcd", 4);
    ASSERT_EQ(original->Write("", 0), CM_OK);  // seen unshared
    CCmMessageBlock* dup = original->DuplicateChained();
    // Moves the end back to just behind "ab", so the next write covers the places of "cd", which
    // the duplicate still reads. Having been the sole holder during the earlier empty write must
    // not count any more; the write has to copy first.
    ASSERT_EQ(original->RetreatTopLevelWritePtr(2), CM_OK);
    ASSERT_EQ(original->Write("XY", 2), CM_OK);
    EXPECT_EQ(ReadAll(*original), "abXY");
    EXPECT_EQ(ReadAll(*dup), "abcd");
    dup->DestroyChained();
    original->DestroyChained();
}

TEST(MessageBlockTest, DuplicateOfCallerBytesOwnsACopy)
{
    // The array belongs to the caller and can change or go away, so sharing it with a duplicate
    // would tie the duplicate to its lifetime.
    char bytes[3] = {'a', 'b', 'c'};
    CCmMessageBlock over(3, bytes, CCmMessageBlock::DONT_DELETE, 3);
    CCmMessageBlock* dup = over.DuplicateChained();
    bytes[0] = 'X';
    EXPECT_EQ(ReadAll(*dup), "abc");
    EXPECT_FALSE(dup->GetDataBlock()->IsBorrowed());
    dup->DestroyChained();
}

TEST(MessageBlockTest, DuplicateChainedKeepsPositionsOfEveryBlock)
{
    CCmMessageBlock* chain = ThreeBlocks();
    char skip[2];
    // Two bytes are consumed first, so the first block starts at 'c'. The duplicate must take over
    // that position as well as the three links.
    ASSERT_EQ(chain->Read(skip, 2), CM_OK);
    CCmMessageBlock* dup = chain->DuplicateChained();
    EXPECT_EQ(ReadAll(*dup), "cdefgh");
    EXPECT_EQ(dup->GetNext()->GetNext()->GetNext(), nullptr);
    dup->DestroyChained();
    chain->DestroyChained();
}

TEST(MessageBlockTest, CombineAndFlattenCopyTheReadableBytes)
{
    CCmMessageBlock* chain = ThreeBlocks();
    // Makes a new single block and leaves the chain as it was, so both have to be destroyed.
    CCmMessageBlock* single = chain->CombineSingleBuffer();
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->GetNext(), nullptr);
    EXPECT_EQ(single->GetTopLevelLength(), 8u);
    EXPECT_EQ(std::string(single->GetTopLevelReadPtr(), 8), "abcdefgh");
    EXPECT_EQ(chain->FlattenChained(), CCmString("abcdefgh"));
    EXPECT_EQ(chain->GetChainedLength(), 8u);  // nothing consumed
    single->DestroyChained();
    chain->DestroyChained();
}

TEST(MessageBlockTest, AppendRefusesALoop)
{
    dorn::ScopedTraceCapture trace;
    CCmMessageBlock* chain = ThreeBlocks();
    // The second block is already in the chain, and the next line offers the head itself. Linking
    // either would join the end to an earlier block, and a walk along the chain would not finish.
    // Each refusal reports one assertion and changes nothing.
    chain->Append(chain->GetNext());
    chain->Append(chain);
    EXPECT_EQ(chain->GetChainedLength(), 8u);
    EXPECT_EQ(trace.Count("Assert failed"), 2u);
    chain->DestroyChained();
}

TEST(MessageBlockTest, TopLevelPointerOperations)
{
    enum Op { AdvanceRead, AdvanceWrite, RetreatWrite };
    // One row per call: the locks to set first, the step, the expected result and the text of the
    // failed condition. Steps of exactly the available amount succeed, and one more fails.
    struct Case {
        Op op;
        bool readLocked, writeLocked;
        uint32_t step;
        CmResult rv;
        const char* assertion;  // null: none
    };
    // The block holds 4 readable bytes and 6 bytes of space.
    const Case cases[] = {
        {AdvanceRead, false, false, 4, CM_OK, nullptr},
        {AdvanceRead, false, false, 5, CM_ERROR_PARTIAL_DATA, "m_pWritePtr >= m_pReadPtr + aStep"},
        {AdvanceRead, true, false, 1, CM_ERROR_FAILURE, "CM_BIT_DISABLED(m_Flag, READ_LOCKED)"},
        {AdvanceRead, true, false, 9, CM_ERROR_FAILURE,
         "CM_BIT_DISABLED(m_Flag, READ_LOCKED)"},  // lock first
        {AdvanceRead, false, true, 1, CM_OK, nullptr},
        {AdvanceWrite, false, false, 6, CM_OK, nullptr},
        {AdvanceWrite, false, false, 7, CM_ERROR_PARTIAL_DATA, "(DWORD)(m_pEndPtr - m_pWritePtr) >= aStep"},
        {AdvanceWrite, false, true, 1, CM_ERROR_FAILURE, "CM_BIT_DISABLED(m_Flag, WRITE_LOCKED)"},
        {RetreatWrite, false, false, 4, CM_OK, nullptr},
        {RetreatWrite, false, false, 5, CM_ERROR_PARTIAL_DATA, "(DWORD)(m_pWritePtr - m_pReadPtr) >= aStep"},
        {RetreatWrite, false, true, 1, CM_ERROR_FAILURE, "CM_BIT_DISABLED(m_Flag, WRITE_LOCKED)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " step " << c.step);
        // Each case gets a fresh block because a successful step moves its positions.
        std::unique_ptr<CCmMessageBlock> mb(Filled("abcd", 6));
        if (c.readLocked) mb->LockReading();
        if (c.writeLocked) mb->LockWriting();
        dorn::ScopedTraceCapture trace;
        // The counter is global and earlier tests add to it, so the check compares it with this
        // starting value.
        uint64_t reports = dorn::AssertionReportCount();
        CmResult rv = c.op == AdvanceRead    ? mb->AdvanceTopLevelReadPtr(c.step)
                      : c.op == AdvanceWrite ? mb->AdvanceTopLevelWritePtr(c.step)
                                             : mb->RetreatTopLevelWritePtr(c.step);
        EXPECT_EQ(rv, c.rv);
        if (c.assertion) {
            ASSERT_EQ(trace.Lines().size(), 1u);
            EXPECT_EQ(trace.Lines()[0].level, 0);
            EXPECT_NE(trace.Lines()[0].text.find(std::string("CmMessageBlock:")), std::string::npos);
            EXPECT_NE(trace.Lines()[0].text.find(std::string(" Assert failed: ") + c.assertion),
                      std::string::npos);
            EXPECT_EQ(dorn::AssertionReportCount(), reports + 1);
        } else {
            EXPECT_TRUE(trace.Lines().empty());
        }
        // Starts from the untouched block, which is what a failed call must leave. A write advance
        // of 6 gives 10 readable and 0 free; a read advance of 4 gives 0 readable and still 6
        // free, because consumed bytes do not turn back into space.
        uint32_t expectLength = 4, expectSpace = 6;
        if (rv == CM_OK) {
            if (c.op == AdvanceRead) expectLength -= c.step;
            if (c.op == AdvanceWrite) expectLength += c.step, expectSpace -= c.step;
            if (c.op == RetreatWrite) expectLength -= c.step, expectSpace += c.step;
        }
        EXPECT_EQ(mb->GetTopLevelLength(), expectLength);
        EXPECT_EQ(mb->GetTopLevelSpace(), expectSpace);
    }
}

TEST(MessageBlockTest, LocksHideThePointersAndStopReadsAndWrites)
{
    std::unique_ptr<CCmMessageBlock> mb(Filled("abcd", 2));
    EXPECT_NE(mb->GetTopLevelReadPtr(), nullptr);
    EXPECT_NE(mb->GetTopLevelWritePtr(), nullptr);
    mb->LockReading();
    EXPECT_EQ(mb->GetTopLevelReadPtr(), nullptr);
    char out[2];
    EXPECT_EQ(mb->Read(out, 2), CM_ERROR_FAILURE);
    EXPECT_EQ(mb->Write("x", 1), CM_OK);
    mb->LockWriting();
    EXPECT_EQ(mb->GetTopLevelWritePtr(), nullptr);
    // One byte of space is still left, so this failure comes from the lock. The earlier write
    // succeeded under the read lock, which shows that the two locks are independent.
    EXPECT_EQ(mb->Write("y", 1), CM_ERROR_FAILURE);
    EXPECT_EQ(mb->GetFlag(), CCmMessageBlock::READ_LOCKED | CCmMessageBlock::WRITE_LOCKED);
}

TEST(MessageBlockTest, CopiedNoMallocBlockStartsItsOwnCount)
{
    char bytes[4] = {};
    auto* block = new CCmDataBlockNoMalloc(bytes, 4);
    block->AddReference();
    // The copy points at the same caller bytes but begins with no references, since those belong
    // to the holders of the first object. Taking over the count of 1 would describe a holder the
    // copy does not have.
    CCmDataBlockNoMalloc copy(*block);
    EXPECT_EQ(copy.GetReference(), 0u);
    EXPECT_EQ(copy.GetBasePtr(), bytes);
    EXPECT_EQ(copy.GetLength(), 4u);
    EXPECT_TRUE(copy.IsBorrowed());
    EXPECT_EQ(block->ReleaseReference(), 0u);
}

// Destroying 200,001 linked blocks by recursion would need one stack frame per block and could
// exhaust the stack, so the release has to be a loop.
TEST(MessageBlockTest, LongChainIsFreedWithoutRecursion)
{
    auto* head = new CCmMessageBlock(1);
    CCmMessageBlock* tail = head;
    for (int i = 0; i < 200000; ++i) {
        auto* next = new CCmMessageBlock(1);
        tail->Append(next);  // from the tail: Append walks only what follows it
        tail = next;
    }
    head->DestroyChained();
}

}  // namespace
