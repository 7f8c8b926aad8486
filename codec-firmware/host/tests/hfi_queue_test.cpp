// HFI queue primitives over queues laid out directly in a simulated shared window.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "hal_cpu.h"
#include "machine.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_queue.h"

// Until the fatal path and the kernel are part of the build, fatal checks are recorded here; every
// checked path in the queue primitives returns after the check. A linked fatal path takes precedence.
namespace {
// Plays both sides of the shared queues: the test acts as the host by writing header words and
// packets straight into simulated memory, while the queue functions run as firmware on the
// simulated processor. SetUp maps the window, attaches the wrapper and lays out three queues. A
// test then adjusts indexes or request words, calls Run with the firmware part and reads the
// header words back afterwards. Run sets the window bounds before the body looks up a queue. A
// failing check leaves its line in g_fatalLine, which is global and has to be cleared between
// tests and between table cases.
int g_fatalLine = 0;
}
// Only the first failing line is kept, because the code carries on after the check and may fail
// later checks as a consequence. The definition is weak, so a strong one elsewhere in the build
// replaces it without a link error.
__attribute__((weak)) void assert_loop(int condition, int line, const char*, const char*) {
    if (condition == 0 && g_fatalLine == 0) {
        g_fatalLine = line;
    }
}
__attribute__((weak)) bool orx_is_sched_locked() {
    return false;
}

namespace {

constexpr uint32_t kWindow = 0x10000000;
constexpr uint32_t kTable = kWindow;
// The table words written by Layout, at offsets 8 and 16, end before 0x40. Three headers of 56
// bytes end at 0xE8, well short of the first queue at 0x1000.
constexpr uint32_t kHeaders = kWindow + 0x40;
constexpr uint32_t kQueueBase = kWindow + 0x1000;

// Wrapper registers the queue lookup reads: the queue-table address.
class Wrapper : public codecsim::Device {
public:
    std::string name() const override { return "test-wrapper"; }
    uint32_t base() const override { return 0xE00D2000; }
    uint32_t size() const override { return 0x200; }
    // Answers with the table address at 0x54 only. The address is a public member so that a test
    // can move the table out of the window.
    uint32_t read(uint32_t offset) override { return offset == 0x54 ? table : 0; }
    void write(uint32_t offset, uint32_t value) override {
        if (offset == 0x18 && value == 1) {
            ++hostInterrupts;
        }
    }
    uint32_t table = kTable;
    int hostInterrupts = 0;
};

class HfiQueueTest : public testing::Test {
public:
    // The region has to be backed before Layout runs, since Layout writes the table and headers
    // into it.
    void SetUp() override {
        ASSERT_TRUE(machine_.back_region(kWindow, 0x100000, "shared"));
        ASSERT_TRUE(machine_.attach(wrapper_));
        g_fatalLine = 0;
        Layout({64, 64, 64});
    }

    // Lays out the table and one header per queue type, queues of the given sizes in words.
    void Layout(std::vector<uint32_t> sizes) {
        // The table stores the header position as an offset from the table, here 0x40, not as an
        // address.
        machine_.write32(kTable + 8, kHeaders - kTable);
        machine_.write32(kTable + 16, static_cast<uint32_t>(sizes.size()));
        uint32_t start = kQueueBase;
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            // Clearing all 14 words also wipes indexes and request words left by an earlier case,
            // so Layout can be called again inside a test.
            for (uint32_t w = 0; w < 14; ++w) {
                machine_.write32(Header(i) + 4 * w, 0);
            }
            machine_.write32(Header(i) + 4, start);
            machine_.write32(Header(i) + 8, i);
            machine_.write32(Header(i) + 12, sizes[i]);
            // Sizes are in words, so they are scaled by 4, and a gap of 0x100 bytes keeps
            // neighbouring queues apart. With 64 words each, queue 0 starts at 0x10001000 and
            // queue 1 at 0x10001200.
            start += sizes[i] * 4 + 0x100;
        }
    }

    static uint32_t Header(uint32_t i) { return kHeaders + i * 56; }
    // Header words used by the tests: 1 start address, 2 queue type, 3 size in words, 5 drop
    // count, 8 the reader wants to be told of new data, 9 the writer waits for room, 12 read
    // index, 13 write index. Indexes count words, not bytes.
    uint32_t Word(uint32_t queue, uint32_t word) { return machine_.read32(Header(queue) + 4 * word); }
    void SetWord(uint32_t queue, uint32_t word, uint32_t value) {
        machine_.write32(Header(queue) + 4 * word, value);
    }

    // Runs firmware code on the simulated processor.
    void Run(std::function<void()> body) {
        // The bounds are set first because the lookup checks the table and queues against them.
        // The machine is run before Run returns, which lets bodies capture locals of the test by
        // reference.
        machine_.boot([body] {
            HFI_QueueInitBounds(kWindow);
            body();
            hal_halt();
        });
        machine_.run_until_idle();
    }

    // Host side: writes a packet of `words` words starting with `sizeWord` at the command write index.
    void HostWrite(uint32_t sizeWord, uint32_t words, uint32_t fill = 0xA0) {
        // Takes start and size from the header, so it follows whatever Layout or SetWord put
        // there. It does not check for free space; the caller must leave enough room.
        const uint32_t start = Word(0, 1);
        const uint32_t size = Word(0, 3);
        uint32_t w = Word(0, 13);
        for (uint32_t i = 0; i < words; ++i) {
            // The size word is in bytes and is independent of the number of words really queued,
            // so a test can announce a packet that does not match. Word i of the packet carries
            // fill + i, which makes misplaced words visible.
            machine_.write32(start + 4 * w, i == 0 ? sizeWord : fill + i);
            w = (w + 1) % size;
        }
        SetWord(0, 13, w);
    }

    codecsim::Machine machine_;
    Wrapper wrapper_;
};

TEST_F(HfiQueueTest, EmptyCommandQueueReadsNothingAndAsksForAnInterrupt) {
    // The value 9 is none of the results -1, 0 and 1, so a body that never got as far as the read
    // cannot pass by accident.
    int result = 9;
    Run([&] {
        HfiQueueHeader* cmd = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
        uint32_t buffer[1024];
        // Starts as true so that the later check proves the read itself stored false.
        bool peer = true;
        result = HFI_queueTryRead(cmd, buffer, &peer);
        EXPECT_FALSE(peer);
        EXPECT_TRUE(HFI_QueueIsEmpty(cmd));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Word(0, 8), 1u);
    EXPECT_EQ(g_fatalLine, 0);
}

TEST_F(HfiQueueTest, ReadWrapsAroundAndEndsAtIndexZero) {
    // A 6-word packet starting 4 words before the end wraps; one ending exactly at the end leaves 0.
    SetWord(0, 12, 60);
    // The first packet fills words 60 to 63, then 0 and 1, leaving the index at 2. The second
    // fills 2 to 5 and leaves it at 6.
    SetWord(0, 13, 60);
    HostWrite(24, 6);
    HostWrite(16, 4);
    std::vector<uint32_t> first, second;
    uint32_t indexAfterFirst = 99;
    Run([&] {
        HfiQueueHeader* cmd = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
        uint32_t buffer[1024];
        bool peer = false;
        ASSERT_EQ(HFI_queueTryRead(cmd, buffer, &peer), 1);
        first.assign(buffer, buffer + 6);
        // Has to be taken between the two reads, since the header shows only the final index once
        // the run is over.
        indexAfterFirst = cmd->readIndex;
        ASSERT_EQ(HFI_queueTryRead(cmd, buffer, &peer), 1);
        second.assign(buffer, buffer + 4);
    });
    EXPECT_EQ(first, (std::vector<uint32_t>{24, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(indexAfterFirst, 2u);
    EXPECT_EQ(second, (std::vector<uint32_t>{16, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(Word(0, 12), 6u);
    EXPECT_EQ(Word(0, 8), 1u); // empty again: the reader wants to hear of the next packet
}

TEST_F(HfiQueueTest, PacketEndingAtTheLastWordLeavesIndexZero) {
    // 58 + 6 is 64, the queue size, and the index must become 0 rather than stay at 64.
    SetWord(0, 12, 58);
    SetWord(0, 13, 58);
    HostWrite(24, 6);
    Run([&] {
        HfiQueueHeader* cmd = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
        uint32_t buffer[1024];
        bool peer = false;
        EXPECT_EQ(HFI_queueTryRead(cmd, buffer, &peer), 1);
    });
    EXPECT_EQ(Word(0, 12), 0u);
}

TEST_F(HfiQueueTest, BadSizeWordsEmptyTheQueue) {
    struct Case {
        uint32_t sizeWord;
        uint32_t wordsQueued;
    };
    // Below 4 bytes, not a multiple of 4, 1025 words, and larger than what the host queued.
    const Case cases[] = {{2, 3}, {4098, 3}, {4100, 3}, {40, 5}, {0, 2}};
    for (const Case& c : cases) {
        // Each case needs a fresh header, because the previous one left its indexes and request
        // words behind.
        Layout({2048, 64, 64});
        SetWord(0, 9, 1); // the host waits for room
        // For the size word 40 the packet claims 10 words, while the 5 queued here and the 2 of
        // the next packet make only 7. The following good packet must therefore not be enough to
        // satisfy the claim.
        HostWrite(c.sizeWord, c.wordsQueued);
        HostWrite(8, 2); // a good packet behind the bad one is discarded too
        int result = 9;
        bool peer = false;
        Run([&] {
            HfiQueueHeader* cmd = nullptr;
            ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
            uint32_t buffer[1024];
            result = HFI_queueTryRead(cmd, buffer, &peer);
        });
        EXPECT_EQ(result, -1) << c.sizeWord;
        // Equal indexes mean an empty queue: the reader jumps to the write index, since a bad size
        // gives no way to find the next packet.
        EXPECT_EQ(Word(0, 12), Word(0, 13)) << c.sizeWord;
        EXPECT_EQ(Word(0, 8), 1u) << c.sizeWord;
        EXPECT_TRUE(peer) << c.sizeWord;
    }
    // Malformed packets are reported by the result -1 and must not trip a fatal check.
    EXPECT_EQ(g_fatalLine, 0);
}

TEST_F(HfiQueueTest, FullSizeCommandIsAccepted) {
    // The default 64 words could not hold this packet. 4096 bytes are 1024 words, the largest size
    // accepted, one word below the rejected 4100 bytes.
    Layout({2048, 64, 64});
    HostWrite(4096, 1024);
    int result = 9;
    uint32_t last = 0;
    Run([&] {
        HfiQueueHeader* cmd = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
        static uint32_t buffer[1024];
        bool peer = false;
        result = HFI_queueTryRead(cmd, buffer, &peer);
        last = buffer[1023];
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(last, 0xA0u + 1023);
}

TEST_F(HfiQueueTest, WriteKeepsOneWordFreeAndReportsTheReader) {
    // 16-word message queue, reader at 0: 15 words fit in total, never 16.
    Layout({64, 16, 64});
    // The host, as reader of this queue, asks to be told of new data, which a successful write
    // must report through peer.
    SetWord(1, 8, 1);
    std::vector<int> results;
    bool peer = false;
    Run([&] {
        HfiQueueHeader* msg = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(1, &msg), 1);
        const uint32_t eight[8] = {32, 1, 2, 3, 4, 5, 6, 7};
        const uint32_t seven[7] = {28, 1, 2, 3, 4, 5, 6};
        results.push_back(HFI_queueTryWrite(msg, eight, &peer));
        // After the first write 16 - 8 = 8 words are free. Taking all 8 would make the write index
        // equal to the read index, which means empty, so the packet is refused; the 7-word packet
        // that follows fits and brings the index to 15.
        results.push_back(HFI_queueTryWrite(msg, eight, &peer)); // free 8 = packet: full
        results.push_back(HFI_queueTryWrite(msg, seven, &peer));
    });
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(Word(1, 13), 15u);
    EXPECT_EQ(Word(1, 9), 0u); // the last write succeeded
    EXPECT_TRUE(peer);
}

TEST_F(HfiQueueTest, WriteWrapsAroundTheEnd) {
    Layout({64, 16, 64});
    // Both indexes at 12 make the queue empty, with 4 words before the end. The packet puts 24,
    // 11, 12 and 13 in words 12 to 15 and 14 and 15 in words 0 and 1, leaving the write index at
    // 2.
    SetWord(1, 12, 12);
    SetWord(1, 13, 12);
    Run([&] {
        HfiQueueHeader* msg = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(1, &msg), 1);
        const uint32_t packet[6] = {24, 11, 12, 13, 14, 15};
        bool peer = true;
        EXPECT_EQ(HFI_queueTryWrite(msg, packet, &peer), 1);
        EXPECT_FALSE(peer);
    });
    const uint32_t start = Word(1, 1);
    EXPECT_EQ(machine_.read32(start + 4 * 12), 24u);
    EXPECT_EQ(machine_.read32(start + 4 * 15), 13u);
    EXPECT_EQ(machine_.read32(start + 4 * 0), 14u);
    EXPECT_EQ(machine_.read32(start + 4 * 1), 15u);
    EXPECT_EQ(Word(1, 13), 2u);
}

TEST_F(HfiQueueTest, FullWriteSetsTheWriteRequest) {
    // Even an empty queue of 8 words refuses a packet of 8 words, because one word has to stay
    // free. The refusal raises word 9 and must leave the write index alone.
    Layout({64, 8, 64});
    Run([&] {
        HfiQueueHeader* msg = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(1, &msg), 1);
        const uint32_t packet[8] = {32};
        bool peer = false;
        EXPECT_EQ(HFI_queueTryWrite(msg, packet, &peer), 0);
    });
    EXPECT_EQ(Word(1, 9), 1u);
    EXPECT_EQ(Word(1, 13), 0u);
}

TEST_F(HfiQueueTest, DropCountRises) {
    Run([&] {
        HfiQueueHeader* dbg = nullptr;
        ASSERT_EQ(HFI_QueueGetQHdr(2, &dbg), 1);
        EXPECT_EQ(HFI_QueueCountDrop(dbg), 1);
        EXPECT_EQ(HFI_QueueCountDrop(dbg), 1);
    });
    EXPECT_EQ(Word(2, 5), 2u);
}

TEST_F(HfiQueueTest, LookupRefusesTablesAndQueuesOutsideTheWindow) {
    struct Case {
        const char* what;
        std::function<void(HfiQueueTest&)> corrupt;
    };
    // Each entry breaks one thing in an otherwise valid layout. In the case of the headers, the
    // first one starts at 0xDFFFFFF0 and its 56 bytes would run on to 0xE0000028.
    const Case cases[] = {
        {"a single queue", [](HfiQueueTest& t) { t.machine_.write32(kTable + 16, 1); }},
        {"start below the lower limit", [](HfiQueueTest& t) { t.SetWord(0, 1, kWindow - 0x1000); }},
        // Size in words: the byte end crosses the register space although start + size does not.
        {"end above the register space",
         [](HfiQueueTest& t) {
             // 0x08000000 words are 0x20000000 bytes, so the queue would end at 0xF0000000,
             // whereas adding the size unscaled gives only 0xD8000000.
             t.SetWord(0, 1, 0xD0000000);
             t.SetWord(0, 3, 0x08000000);
         }},
        {"end wrapping 32 bits",
         [](HfiQueueTest& t) {
             // 0x40000000 words are 4 GiB, a byte length that becomes 0 in 32 bits. An end
             // computed that way equals the start and would pass a plain upper-limit comparison.
             t.SetWord(0, 1, 0xC0000000);
             t.SetWord(0, 3, 0x40000000);
         }},
        {"headers past the window",
         [](HfiQueueTest& t) { t.machine_.write32(kTable + 8, 0xDFFFFFF0u - kTable); }},
        {"table below the lower limit", [](HfiQueueTest& t) { t.wrapper_.table = kWindow - 0x100; }},
    };
    for (const Case& c : cases) {
        Layout({64, 64, 64});
        // Layout rewrites the table words and headers but not the wrapper's table address, so that
        // is restored separately.
        wrapper_.table = kTable;
        g_fatalLine = 0;
        c.corrupt(*this);
        Run([&] {
            HfiQueueHeader* cmd = nullptr;
            HFI_QueueGetQHdr(0, &cmd);
        });
        EXPECT_TRUE(g_fatalLine != 0 || machine_.halted()) << c.what;
    }
}

TEST_F(HfiQueueTest, HeaderChangedAfterLookupIsFatal) {
    struct Case {
        const char* what;
        uint32_t word;
        uint32_t value;
    };
    // The moved start and the grown size still lie inside the window, so a range check alone would
    // accept them; they have to be compared with what the lookup saw.
    const Case cases[] = {{"start moved", 1, kQueueBase + 4},
                          {"size grown", 3, 128},
                          {"read index past size", 12, 65},
                          {"write index past size", 13, 65},
                          {"type changed", 2, 7}};
    for (const Case& c : cases) {
        Layout({64, 64, 64});
        g_fatalLine = 0;
        int result = 9;
        Run([&] {
            HfiQueueHeader* cmd = nullptr;
            ASSERT_EQ(HFI_QueueGetQHdr(0, &cmd), 1);
            // The change is made after a successful lookup and before the read, as a host writing
            // to shared memory could do at that moment.
            SetWord(0, c.word, c.value);
            uint32_t buffer[1024];
            bool peer = false;
            result = HFI_queueTryRead(cmd, buffer, &peer);
        });
        EXPECT_TRUE(g_fatalLine != 0 || machine_.halted()) << c.what;
        // The result may still be 9 if the read never returned, so the check only rules out a
        // delivered packet.
        EXPECT_NE(result, 1) << c.what;
    }
}

} // namespace
