// The host-parsed layer behind the real host driver: system initialisation in mode 2 creates the contexts
// on the round-robin tasks, and replies and sync completions come back through their reverse task.
#include "dx_context.h"
#include "host_interface_fixture.h"
#include "quarn_hwver.h"

namespace e2e {
namespace {

constexpr uint32_t kSyncObject = 0x40080000u; // inside the shared window

class HostParsedLayer : public HostInterfaceTest {
protected:
    HostParsedLayer() { dx_InstallLayer(); }
};

TEST_F(HostParsedLayer, SessionInitialisationIsAnsweredThroughTheReverseTask) {
    Boot();
    ASSERT_EQ(Send(SysInitCommand(2)).size(), 1u);
    // No codec's host-parsed session is built in yet: refused as unsupported; an id past the 256 records
    // as one in use; a codec no decoder has is dropped without a reply.
    EXPECT_EQ(SendWords(SessionInit(1, 0x102, 2)), (std::vector<Words>{{24, 0x20006, 1, 0x6, 0, 0}}));
    EXPECT_EQ(SendWords(SessionInit(256, 0x102, 2)), (std::vector<Words>{{24, 0x20006, 256, 0x1004, 0, 0}}));
    EXPECT_TRUE(SendWords(SessionInit(2, 0x102, 0x77)).empty());
    EXPECT_TRUE(SendWords({12, 0x111001, 1}).empty()); // no session: dropped
    // Without two-context routing the forward task answers an unknown end itself.
    EXPECT_EQ(SendWords({12, 0x10008, 1}), (std::vector<Words>{{16, 0x20007, 1, 0x1004}}));
    EXPECT_EQ(SendWords(SessionInit(3, 0x102, 2)), (std::vector<Words>{{24, 0x20006, 3, 0x6, 0, 0}}));
}

TEST_F(HostParsedLayer, ASyncCompletionWritesTheSyncObjectInOrder) {
    Boot();
    ASSERT_EQ(Send(SysInitCommand(2)).size(), 1u);
    EXPECT_TRUE(SendWords({24, 0x10009, 0x2000101, 0, 0, kSyncObject}).empty());
    EXPECT_TRUE(SendWords({12, 0x110002, 0x5}).empty());
    const uint32_t interrupts = peer.host_interrupts();
    EXPECT_TRUE(SendWords({28, 0x110001, 2, 0x1234, 0, 0, 0x42}).empty());
    EXPECT_EQ(machine.read32(kSyncObject), 0x1234u);
    EXPECT_EQ(machine.read32(kSyncObject + 4), 0x5u);
    EXPECT_EQ(machine.read32(kSyncObject + 8), 0x42u);
    EXPECT_EQ(peer.host_interrupts(), interrupts + 1);
    // A wrong tag leaves the object as it was (and stops nothing).
    EXPECT_TRUE(SendWords({24, 0x10009, 0x2000102, 0, 0, 0x1000}).empty());
    EXPECT_TRUE(SendWords({28, 0x110001, 2, 0x9999, 0, 0, 0x43}).empty());
    EXPECT_EQ(machine.read32(kSyncObject), 0x9999u);
    EXPECT_FALSE(machine.halted());
}

TEST_F(HostParsedLayer, BothContextsOnHardwareThatRoutesTheEncoderThroughTheLayer) {
    powerReset.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_11);
    Boot();
    ASSERT_EQ(Send(SysInitCommand(2)).size(), 1u);
    // The encoder's host-parsed session is built in; the VP9 decoder's is not.
    EXPECT_EQ(SendWords(SessionInit(4, 0x201, 2)), (std::vector<Words>{{24, 0x20006, 4, 0, 0, 0}}));
    EXPECT_EQ(SendWords(SessionInit(5, 0x102, 0x4000)), (std::vector<Words>{{24, 0x20006, 5, 0x6, 0, 0}}));
    EXPECT_FALSE(machine.halted());
}

} // namespace
} // namespace e2e
