// The host peer without firmware: the queue layout it gives the firmware, command writes that wrap, and
// reads of the firmware's queues that honour both request words. The firmware's side of a queue is
// played by writing its memory and indices directly.
#include <gtest/gtest.h>

#include <vector>

#include "hal_memory.h"
#include "host_peer.h"
#include "machine.h"
#include "memory_map.h"
#include "wrapper_registers.h"

namespace {

using codecsim::HostPacket;
using codecsim::HostPeer;
using codecsim::HostPeerConfig;
using Words = std::vector<uint32_t>;

constexpr uint32_t COMMAND = 0, MESSAGE = 1, DEBUG = 2;
constexpr uint32_t STATUS = 0, START = 1, TYPE = 2, SIZE = 3, READ_REQUEST = 8, WRITE_REQUEST = 9,
                   READ_INDEX = 12, WRITE_INDEX = 13;

HostPeerConfig SmallQueues() {
    HostPeerConfig config;
    config.command_words = 16;
    config.message_words = 16;
    config.debug_words = 32;
    return config;
}

class HostPeerTest : public ::testing::Test {
protected:
    HostPeerTest()
        : peer(
              machine, [] {}, SmallQueues()) {}

    uint32_t Word(uint32_t type, uint32_t index) {
        return machine.read32(peer.queue_start(type) + 4 * index);
    }

    // Plays the firmware: writes a packet into a firmware-to-host queue at its write index.
    void FirmwareWrites(uint32_t type, const Words& words) {
        const uint32_t size = peer.header_word(type, SIZE);
        uint32_t write = peer.header_word(type, WRITE_INDEX);
        for (uint32_t word : words) {
            machine.write32(peer.queue_start(type) + 4 * write, word);
            write = (write + 1) % size;
        }
        peer.header_word(type, WRITE_INDEX) = write;
    }
    void PlaceIndices(uint32_t type, uint32_t index) {
        peer.header_word(type, READ_INDEX) = index;
        peer.header_word(type, WRITE_INDEX) = index;
    }

    codecsim::Machine machine;
    HostPeer peer;
};

TEST_F(HostPeerTest, PresetsTheBootParametersAndTheHandshakeWords) {
    EXPECT_EQ(machine.read32(FW_BOOT_PARAMS), peer.config().stack_guard);
    EXPECT_EQ(machine.read32(FW_BOOT_PARAMS + 4), peer.config().heap_guards);
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_UNCACHED_START), peer.config().window_base);
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_UNCACHED_SIZE), peer.config().window_size);
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_SFR_ADDRESS), peer.sfr_address());
    EXPECT_EQ(machine.read32(peer.sfr_address()), peer.config().sfr_size);
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_QUEUES_READY), 0u);
    // The firmware reads the same words through its register accessor.
    EXPECT_EQ(hal_reg_read(codecsim::WRAPPER_BASE + codecsim::WRAPPER_QUEUE_TABLE), peer.table_address());
}

TEST_F(HostPeerTest, LaysOutTheTableAndThreeQueuesInsideTheWindow) {
    peer.setup_queues();
    const uint32_t table = peer.table_address();
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_QUEUE_TABLE), table);
    EXPECT_EQ(machine.read32(table + 8), HostPeer::HEADER_OFFSET);
    EXPECT_EQ(machine.read32(table + 16), 3u);
    const uint32_t sizes[3] = {16, 16, 32};
    uint64_t previousEnd = peer.config().window_base + HostPeer::QUEUES_OFFSET;
    for (uint32_t type = 0; type < 3; ++type) {
        EXPECT_EQ(peer.header_address(type), table + HostPeer::HEADER_OFFSET + 56 * type);
        EXPECT_EQ(peer.header_word(type, STATUS), 1u);
        EXPECT_EQ(peer.header_word(type, TYPE), type);
        EXPECT_EQ(peer.header_word(type, SIZE), sizes[type]);
        EXPECT_EQ(peer.header_word(type, START), peer.queue_start(type));
        EXPECT_EQ(peer.header_word(type, READ_REQUEST), type == COMMAND ? 0u : 1u);
        EXPECT_EQ(peer.header_word(type, READ_INDEX), 0u);
        EXPECT_EQ(peer.header_word(type, WRITE_INDEX), 0u);
        // Queues follow each other without overlap, after the headers and the failure-reason buffer.
        EXPECT_EQ(peer.queue_start(type), previousEnd);
        previousEnd = peer.queue_start(type) + 4ull * sizes[type];
    }
    EXPECT_LE(previousEnd, uint64_t{peer.config().window_base} + peer.config().window_size);
    EXPECT_EQ(peer.wrapper().get(codecsim::WRAPPER_QUEUES_READY), 1u);
    EXPECT_EQ(peer.doorbell().rings(), 1u);
}

TEST(HostPeerLayoutTest, QueuesThatDoNotFitTheWindowAreRefused) {
    EXPECT_DEATH(
        {
            codecsim::Machine machine;
            HostPeerConfig config;
            config.debug_words = 0x100000; // 4 MB of debug queue in a 1 MB window
            HostPeer peer(
                machine, [] {}, config);
            peer.setup_queues();
        },
        "do not fit");
}

TEST_F(HostPeerTest, CommandWritesWrapAndKeepTheSizeWordAsGiven) {
    peer.setup_queues();
    PlaceIndices(COMMAND, 14);
    ASSERT_TRUE(peer.queue_command({4098, 0x10001, 7, 8, 9}));
    EXPECT_EQ(Word(COMMAND, 14), 4098u);
    EXPECT_EQ(Word(COMMAND, 15), 0x10001u);
    EXPECT_EQ(Word(COMMAND, 0), 7u);
    EXPECT_EQ(Word(COMMAND, 2), 9u);
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_INDEX), 3u);
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_REQUEST), 0u);
    EXPECT_EQ(peer.doorbell().rings(), 1u); // queueing does not ring
}

TEST_F(HostPeerTest, AFullCommandQueueRefusesTheWriteAndAsksForRoom) {
    peer.setup_queues();
    PlaceIndices(COMMAND, 9);
    // 16 words hold 15 queued words at most (equal indices mean empty): five 3-word packets.
    EXPECT_EQ(peer.fill_command_queue({12, 0x210002, 1}), 5u);
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_INDEX), 8u);
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_REQUEST), 1u);
    EXPECT_FALSE(peer.queue_command({8, 0x10002}));
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_INDEX), 8u);
    // The firmware reads one packet: room for one more.
    peer.header_word(COMMAND, READ_INDEX) = 12;
    EXPECT_TRUE(peer.queue_command({12, 0x210002, 2}));
    EXPECT_EQ(peer.header_word(COMMAND, WRITE_REQUEST), 0u);
}

TEST_F(HostPeerTest, DrainReadsWrappedPacketsInOrderAndCopiesWholeWords) {
    peer.setup_queues();
    PlaceIndices(MESSAGE, 13);
    FirmwareWrites(MESSAGE, {12, 0x220002, 5});
    // A debug-style size that is not a multiple of 4: the firmware writes size / 4 whole words, and the
    // host reads as many.
    FirmwareWrites(MESSAGE, {30, 0x20004, 1, 2, 0, 0, 0x636261});
    peer.header_word(MESSAGE, READ_REQUEST) = 0;
    peer.drain();
    const std::vector<HostPacket> packets = peer.take_received();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].words, (Words{12, 0x220002, 5}));
    EXPECT_EQ(packets[1].words, (Words{30, 0x20004, 1, 2, 0, 0, 0x636261}));
    EXPECT_EQ(packets[1].text(), "abc");
    EXPECT_EQ(peer.header_word(MESSAGE, READ_INDEX), 7u);
    EXPECT_EQ(peer.header_word(MESSAGE, WRITE_INDEX), 7u);
    EXPECT_EQ(peer.header_word(MESSAGE, READ_REQUEST), 1u); // the host wants to hear of the next packet
    EXPECT_TRUE(peer.take_received().empty());
}

TEST_F(HostPeerTest, PacketsArriveInTheOrderTheFirmwareWroteThem) {
    peer.setup_queues();
    auto raiseHostInterrupt = [] {
        hal_reg_write(codecsim::WRAPPER_BASE + codecsim::WRAPPER_HOST_INTERRUPT, 1);
    };
    // Each packet followed by the host interrupt the host asked for, the way the firmware writes them.
    FirmwareWrites(DEBUG, {12, 0x20004, 1});
    raiseHostInterrupt();
    FirmwareWrites(MESSAGE, {12, 0x220002, 2});
    raiseHostInterrupt();
    FirmwareWrites(DEBUG, {12, 0x20004, 3});
    FirmwareWrites(DEBUG, {12, 0x20004, 4});
    raiseHostInterrupt();
    FirmwareWrites(MESSAGE, {12, 0x220002, 5});
    raiseHostInterrupt();
    // Written without an interrupt: the drain reveals them, the message queue's first.
    FirmwareWrites(DEBUG, {12, 0x20004, 7});
    FirmwareWrites(MESSAGE, {12, 0x220002, 6});
    peer.drain();
    std::vector<uint32_t> order;
    for (const HostPacket& packet : peer.received()) {
        order.push_back(packet.word(2));
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    const std::vector<HostPacket>& received = peer.received();
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_LE(received[i - 1].arrival, received[i].arrival) << i;
    }
    EXPECT_EQ(received[2].arrival, received[3].arrival); // revealed by one interrupt
}

TEST_F(HostPeerTest, DrainRingsOnlyWhenTheFirmwareWaitsForRoom) {
    peer.setup_queues();
    const uint32_t rings = peer.doorbell().rings();
    FirmwareWrites(MESSAGE, {12, 0x220002, 1});
    peer.drain();
    EXPECT_EQ(peer.doorbell().rings(), rings);
    FirmwareWrites(DEBUG, {12, 0x220002, 2});
    peer.header_word(DEBUG, WRITE_REQUEST) = 1;
    peer.drain();
    EXPECT_EQ(peer.doorbell().rings(), rings + 1);
    peer.drain(); // nothing read: no ring
    EXPECT_EQ(peer.doorbell().rings(), rings + 1);
    EXPECT_EQ(peer.received().size(), 2u);
    EXPECT_EQ(peer.received()[1].queue, HostPacket::Queue::Debug);
}

TEST_F(HostPeerTest, MalformedSizeTakesWhatIsQueued) {
    peer.setup_queues();
    struct Case {
        uint32_t size;
    } cases[] = {{0}, {4}, {4096}};
    for (const Case& c : cases) {
        FirmwareWrites(MESSAGE, {c.size, 0x220002, 9});
        peer.drain();
        const std::vector<HostPacket> packets = peer.take_received();
        ASSERT_EQ(packets.size(), 1u) << c.size;
        EXPECT_EQ(packets[0].words, (Words{c.size, 0x220002, 9})) << c.size;
        EXPECT_EQ(peer.header_word(MESSAGE, READ_INDEX), peer.header_word(MESSAGE, WRITE_INDEX)) << c.size;
    }
}

TEST_F(HostPeerTest, CorruptHeaderIsLeftForTheTestToRead) {
    peer.setup_queues();
    FirmwareWrites(MESSAGE, {12, 0x220002, 1});
    peer.corrupt_header(MESSAGE, WRITE_INDEX, 0xFFFF);
    EXPECT_EQ(peer.header_word(MESSAGE, WRITE_INDEX), 0xFFFFu);
    peer.drain();
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(peer.header_word(MESSAGE, READ_INDEX), 0u);
    EXPECT_DEATH(peer.corrupt_header(3, 0, 0), "out of range");
}

// A header that describes no usable queue (found by fuzzing: the host divided by a zero size and wrote
// through a start outside its memory) is neither written nor read by the host.
TEST_F(HostPeerTest, AHeaderDescribingNoQueueIsNeitherWrittenNorRead) {
    struct Fault {
        const char* what;
        uint32_t type, word, value;
    };
    for (const Fault& fault :
         {Fault{"zero size", COMMAND, SIZE, 0}, Fault{"read index", COMMAND, READ_INDEX, 16},
          Fault{"start outside memory", COMMAND, START, 0x06000000u},
          Fault{"size past the window", COMMAND, SIZE, 0x40000000u}}) {
        peer.setup_queues();
        const uint32_t writeIndex = peer.header_word(COMMAND, WRITE_INDEX);
        peer.corrupt_header(fault.type, fault.word, fault.value);
        EXPECT_FALSE(peer.queue_command({12, 0x210002, 1})) << fault.what;
        EXPECT_EQ(peer.header_word(COMMAND, WRITE_INDEX), writeIndex) << fault.what;
    }
    peer.setup_queues();
    FirmwareWrites(MESSAGE, {12, 0x220002, 1});
    peer.corrupt_header(MESSAGE, START, 0x06000000u);
    peer.drain();
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(peer.header_word(MESSAGE, READ_INDEX), 0u);
}

TEST_F(HostPeerTest, StoppedReadingHoldsPacketsUntilResumed) {
    peer.setup_queues();
    peer.stop_reading();
    FirmwareWrites(MESSAGE, {12, 0x220002, 1});
    EXPECT_FALSE(peer.reading());
    EXPECT_TRUE(peer.received().empty());
    peer.resume_reading();
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].word(2), 1u);
}

} // namespace
