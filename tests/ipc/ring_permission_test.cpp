// The owner-only policy: objects are the creator's and 0600, anything else under our names
// is refused, other users cannot reach our rings, and bad names never become objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "ipc/ring_fixture.h"
#include "support/peers.h"

namespace {

using namespace ipctest;

// Checks who may own and reach a ring's shared objects, by looking at them under /dev/shm beside
// the channel's own open calls. Several tests put an object of a chosen mode, size or owner under
// a fresh ring name, try to open the ring, and then look whether the object was refused or taken
// over. Cases that change an owner or switch the user run only as root.
constexpr uid_t kNobody = 65534;

// FullName starts with a slash, so plain joining gives a path.
std::string ShmPath(const std::string& object)
{
    return "/dev/shm" + dorn::SharedObject::FullName(object);
}

// Puts an object under one of our names before the ring is opened, held (shared flock) as
// its users hold one, so that a sweep running meanwhile leaves it alone. Returns the
// descriptor that holds it, -1 on failure.
int PreCreate(const std::string& object, mode_t mode, off_t size, uid_t owner)
{
    // O_EXCL makes a leftover of the same name a failure. The wanted mode is set by fchmod
    // afterwards because the umask would cut it down here: 0666 under a umask of 022 would become
    // 0644.
    int fd = ::shm_open(dorn::SharedObject::FullName(object).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    bool ok = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, size) == 0 &&
              (owner == ::geteuid() || ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0) &&
              ::flock(fd, LOCK_SH) == 0;
    if (ok) return fd;
    ::close(fd);
    return -1;
}

// The object is unlinked while it is still held, and -1 is accepted when there is no descriptor to
// close.
void Remove(const std::string& object, int fd)
{
    ::shm_unlink(dorn::SharedObject::FullName(object).c_str());
    if (fd >= 0) ::close(fd);
}

TEST(RingPermissionTest, ObjectsAreTheCreatorsAndOwnerOnly)
{
    std::string name = FreshRingName("perm");
    auto ring = Ring::openForWrite(name);
    ASSERT_TRUE(ring);
    for (const char* suffix : {"_shm", "_evt_avl", "_evt_fld"}) {
        SCOPED_TRACE(suffix);
        // lstat looks at the entry itself, so a link would not pass for the object behind it.
        struct stat st{};
        ASSERT_EQ(::lstat(ShmPath(name + suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    struct stat st{};
    ASSERT_EQ(::lstat(ShmPath(name + "_shm").c_str(), &st), 0);
    // The size has to match exactly: one byte more, 105425, is refused in the next test.
    EXPECT_EQ(st.st_size, 105424);
}

TEST(RingPermissionTest, ForeignOrWrongObjectsUnderOurNamesAreRefused)
{
    struct Case {
        const char* what;
        const char* suffix;
        mode_t mode;
        off_t size;
        bool needsRoot;
        uid_t owner;
    };
    const uid_t me = ::geteuid();
    // Each row has one thing wrong. Size 0 with mode 0600 and our own user would be accepted as a
    // ring not yet set up, so in the first row it is the mode that is refused.
    const Case cases[] = {
        {"mapping open to all", "_shm", 0666, 0, false, me},
        {"mapping readable by the group", "_shm", 0640, 105424, false, me},
        {"mapping too small (would fault on access)", "_shm", 0600, 4096, false, me},
        {"mapping too large", "_shm", 0600, 105425, false, me},
        {"event open to others", "_evt_avl", 0606, 0, false, me},
        {"event of another size", "_evt_fld", 0600, 4096, false, me},
        {"mapping of another user", "_shm", 0600, 105424, true, kNobody},
        {"event of another user", "_evt_avl", 0600, 0, true, kNobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::string name = FreshRingName("refuse");
        int held = PreCreate(name + c.suffix, c.mode, c.size, c.owner);
        ASSERT_GE(held, 0);
        // Both ways of opening can create a ring, so both must turn the object down.
        EXPECT_FALSE(Ring::openForRead(name));
        EXPECT_FALSE(Ring::openForWrite(name));
        // Left exactly as it was: not resized, not taken over.
        struct stat st{};
        ASSERT_EQ(::lstat(ShmPath(name + c.suffix).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        Remove(name + c.suffix, held);
    }
}

TEST(RingPermissionTest, AnotherUsersObjectIsRefusedNeedsRoot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "changing an object's owner needs root";
    std::string name = FreshRingName("foreign");
    int held = PreCreate(name + "_shm", 0600, 105424, kNobody);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(Ring::openForWrite(name));
    Remove(name + "_shm", held);
}

TEST(RingPermissionTest, AnEmptyObjectOfOursIsMadeIntoANewRingByTheCreatorOnly)
{
    std::string name = FreshRingName("empty");
    int held = PreCreate(name + "_shm", 0600, 0, ::geteuid());
    ASSERT_GE(held, 0);
    ::close(held);
    shm::memory_t<Pool> plain;
    // A plain open does not set up a ring: an empty object counts as Missing, not as Refused or as
    // a ring full of zeros.
    EXPECT_EQ(plain.open(name + "_shm"), nullptr);
    EXPECT_EQ(plain.status(), dorn::SharedObject::Status::Missing);
    auto ring = Ring::openForRead(name);
    ASSERT_TRUE(ring);
    // True although the object existed, since this open was the one that set up the lists.
    EXPECT_TRUE(ring->created());
    Pool* pool = plain.open(name + "_shm");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->freeHead, 0);
    EXPECT_EQ(pool->freeTail, 99);
    EXPECT_EQ(pool->links[5].next, 6);
}

TEST(RingPermissionTest, ALinkUnderOurNameIsNotFollowed)
{
    std::string name = FreshRingName("link");
    std::string target = testsupport::MakeTempDir("torvel-ipc") + "/target";
    ASSERT_EQ(::symlink(target.c_str(), ShmPath(name + "_shm").c_str()), 0);
    EXPECT_FALSE(Ring::openForWrite(name));
    // The target did not exist before, so its absence now shows that nothing was created through
    // the link.
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    ::unlink(ShmPath(name + "_shm").c_str());
}

TEST(RingPermissionTest, NobodyCannotReachOurRings)
{
    if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
    std::string name = FreshRingName("nobody");
    // Nobody comes first with the same ring name: it gets a ring of its own.
    testsupport::DrivenPeer peer({DVO_IPC_PEER}, true);
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Command("open " + name + " w"), "ok created");
    auto reader = Ring::openForRead(name);
    ASSERT_TRUE(reader);
    // Both sides report having created the ring, so one name gives two users two separate rings;
    // the 5 written next must not turn up here.
    EXPECT_TRUE(reader->created());
    EXPECT_EQ(peer.Command("write 1 5"), "ok 1");
    EXPECT_EQ(ReadSerial(*reader, 0), -1);
    for (const char* suffix : {"_shm", "_evt_avl", "_evt_fld"})
        EXPECT_EQ(peer.Command("rawopen " + dorn::SharedObject::FullName(name + suffix)), "fail 13") << suffix;
    EXPECT_EQ(peer.Command("exit"), "ok");
}

TEST(RingPermissionTest, BadNamesAreRefused)
{
    // The name with the embedded nul needs its explicit length of 8; without it the string would
    // end after the third letter and be an ordinary good name.
    const std::string cases[] = {
        "",
        "a/b",
        "../up",
        "with space",
        "new\nline",
        std::string("nul\0byte", 8),
        "\xc3\xa9t\xc3\xa9",
        std::string(245, 'x'),  // fits as "_shm" but not as "_evt_avl"
        std::string(1100, 'y'),
    };
    for (const std::string& name : cases) {
        SCOPED_TRACE(name.size());
        EXPECT_FALSE(Ring::openForRead(name));
        EXPECT_FALSE(Ring::openForWrite(name));
    }
    EXPECT_TRUE(dorn::SharedObject::ValidName("aB3._-z"));
    // The pid and a counter are added to the 200 characters, and the longest suffix must still fit
    // after them.
    EXPECT_TRUE(Ring::openForRead(FreshRingName(std::string(200, 'z').c_str())));
}

}  // namespace
