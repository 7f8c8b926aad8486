// Device attach and device-configuration properties: attach by id and by name, the version check, the
// image's properties, the blob's record types (versioned lists among them), named devices whose hashes
// collide, and memory-region objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memheap.h"
#include "pmx_blob_builder.h"
#include "pmx_device.h"
#include "pmx_memregion.h"
#include "pmx_props.h"
#include "task_log_rig.h"
#include "xtrc_devices.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

// Checks how devices are found, opened and closed again, and how properties are read, both from
// the built-in image and from a blob assembled at compile time. Bodies that need the firmware run
// in a task and leave their results in static storage, which is compared once the run has ended;
// the name-collision test calls the lookup directly. g_seen collects results in call order, so
// each expected vector reads as a transcript of its body and has to change along with it.
std::vector<uint32_t> g_seen;

void RunInTask(const std::function<void()>& body) {
    TaskLogRig rig;
    static std::function<void()> current;
    // Static, so that the captureless lambda given to the rig can reach it; each call replaces the
    // body of the one before. The rig itself is destroyed on return, so a body has to carry its
    // results out.
    current = body;
    ASSERT_EQ(rig.Run([] { current(); }), RunResult::Idle) << rig.Fatal();
}

TEST(PmxDevice, AnIdReachesItsDriverAndAnUnknownIdNone) {
    g_seen.clear();
    RunInTask([] {
        PmxDevice* handle = nullptr;
        g_seen.push_back(static_cast<uint32_t>(PMX_DeviceAttachEx(nullptr, 0x200014E, 0x10001, &handle)));
        // Records the client count, or 0 if the attach gave no handle or one with another id; the
        // expected 1 therefore covers all three conditions.
        g_seen.push_back(handle != nullptr && handle->id == 0x200014E ? handle->instance->clients : 0);
        uint32_t address = 0;
        uint32_t port = 0;
        // The allocation goes through the operations of the attached device. The port it yields,
        // 6144, is the same number the image holds as stm_base_port.
        g_seen.push_back(
            static_cast<uint32_t>(XtrcOps<XtrcPortOps>(handle).allocate(handle, &address, &port)));
        g_seen.push_back(port);
        g_seen.push_back(static_cast<uint32_t>(PMX_DeviceDetach(handle)));
        PmxDevice* none = nullptr;
        g_seen.push_back(static_cast<uint32_t>(PMX_DeviceAttachEx(nullptr, 0x2000150, 0x10001, &none)));
        g_seen.push_back(static_cast<uint32_t>(PMX_DeviceLookup(nullptr, 0x2000150, &none)));
        // This name is a proper prefix of PMXDEVICEID_TMC, which does exist, so a lookup that
        // compared only a prefix would wrongly succeed here.
        g_seen.push_back(
            static_cast<uint32_t>(PMX_DeviceAttachByNameEx(nullptr, "PMXDEVICEID_TM", 0x10001, &none)));
    });
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0, 1, 0, 6144, 0, 0x80000006, 0x80000006, 0x80000006}));
}

TEST(PmxDevice, AnotherMajorVersionOrAnOlderOneDetachesTheDeviceAgain) {
    g_seen.clear();
    RunInTask([] {
        // Baseline for the leak check after the loop; it has to be read before the first attach.
        const uint32_t before = QuarnHeap_BytesInUse();
        // The upper half is the major version and the lower half the minor one: 0x20001 asks for
        // major 2, 0x10002 for minor 2, while 0x10001 is accepted elsewhere. Both requests must
        // fail with 0x80000007 and leave the handle null.
        for (const uint32_t required : {0x20001u, 0x10002u}) {
            PmxDevice* handle = nullptr;
            g_seen.push_back(
                static_cast<uint32_t>(PMX_DeviceAttachEx(nullptr, 0x200014E, required, &handle)));
            g_seen.push_back(handle == nullptr ? 1 : 0);
        }
        // The device was opened for its first client and closed again: nothing of it is left.
        g_seen.push_back(QuarnHeap_BytesInUse() - before);
        // A lower minor version, 0x10000, is accepted. The second attach goes by name to a
        // different device, so the first one's client count stays at 1.
        PmxDevice* first = nullptr;
        PmxDevice* second = nullptr;
        (void)PMX_DeviceAttachEx(nullptr, 0x200014E, 0x10000, &first);
        (void)PMX_DeviceAttachByNameEx(nullptr, "PMXDEVICEID_TMC", 0x10001, &second);
        g_seen.push_back(first->instance->clients);
        g_seen.push_back(second != nullptr ? 1 : 0);
        (void)PMX_DeviceDetach(first);
        (void)PMX_DeviceDetach(second);
    });
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{0x80000007, 1, 0x80000007, 1, 0, 1, 1}));
}

TEST(PmxProps, TheImageConfiguresTheTraceDevices) {
    // Static because the captureless body writes to them, and cleared because statics would keep
    // their contents if the test were repeated in one process.
    static std::vector<PmxPropValue> values;
    static std::vector<uint32_t> funnels;
    values.clear();
    funnels.clear();
    RunInTask([] {
        PmxPropHandle ports{};
        PmxPropHandle stm{};
        PmxPropHandle funnel{};
        PmxPropHandle tmc{};
        ASSERT_EQ(PMX_PropDirForId(0x200014E, &ports), 0);
        ASSERT_EQ(PMX_PropDirForId(0x200014D, &stm), 0);
        ASSERT_EQ(PMX_PropDirForId(0x200014F, &funnel), 0);
        ASSERT_EQ(PMX_PropDirForName("PMXDEVICEID_TMC", &tmc), 0);
        // The checks after the run address values by position in this list, so a name inserted in
        // the middle shifts the indices of those behind it.
        for (auto [handle, name] :
             std::vector<std::pair<PmxPropHandle*, const char*>>{{&ports, "stm_num_ports"},
                                                                 {&ports, "stm_sp_base_addr"},
                                                                 {&ports, "stm_base_port"},
                                                                 {&stm, "stm_claim_tag"},
                                                                 {&stm, "stm_phys_addr"},
                                                                 {&funnel, "num_tfunnels"},
                                                                 {&funnel, "tfunnel_phys_addrs"},
                                                                 {&funnel, "port_bimc"}}) {
            PmxPropValue value{};
            // A failed read is reported but its value is still pushed, which keeps the later
            // indices aligned; the name in the message tells which one failed.
            EXPECT_EQ(PMX_GetProperty(handle, name, 0, &value), 0) << name;
            values.push_back(value);
        }
        // Entry 6 is tfunnel_phys_addrs. The pointer leads to the count word, 3, followed by three
        // addresses, so a length of 4 words copies the count as well.
        const auto* array = static_cast<const uint32_t*>(values[6].pointer);
        funnels.assign(array, array + values[6].length);
        PmxPropValue none{};
        EXPECT_EQ(PMX_GetProperty(&tmc, "stm_num_ports", 0, &none), -1); // an empty list
        EXPECT_EQ(PMX_GetProperty(&ports, "stm_base_port_dma", 0, &none), -1);
        EXPECT_EQ(PMX_PropDirForId(0x2000150, &tmc), -1);
        EXPECT_EQ(PMX_PropDirForName("PMXDEVICEID_STM", &tmc), -1);
    });
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0].type, 2u);
    EXPECT_EQ(values[0].length, 4u);
    EXPECT_EQ(values[0].number, 1024u);
    EXPECT_EQ(values[1].number, 0x8000000u);
    EXPECT_EQ(values[2].number, 6144u);
    EXPECT_EQ(values[3].number, 1u);
    EXPECT_EQ(values[4].number, 0x3002000u);
    EXPECT_EQ(values[5].number, 3u);
    EXPECT_EQ(values[6].type, 18u);
    EXPECT_EQ(values[6].length, 4u); // the array's length + 1
    EXPECT_EQ(funnels, (std::vector<uint32_t>{3, 0xFC319000, 0xFC31A000, 0xFC31B000}));
    EXPECT_EQ(values[7].type, 18u);
    EXPECT_EQ(values[7].length, 4u);
}

// A blob of one device with every record type, behind a versioned list.
constexpr uint32_t kTestDevice = 0x1234;
struct TestBlob {
    PmxBlobBuilder<256> builder;
};
// Lays the blob out front to back: names, arrays, the blob string, then three record lists. The
// device points at the first list, whose single record refers to the version array, and that array
// leads to the other two lists. The array precedes the lists it refers to, so it is written with
// zeros first.
constexpr TestBlob BuildTestBlob() {
    TestBlob blob{};
    PmxBlobBuilder<256>& b = blob.builder;
    b.BeginHeader(1);
    b.BeginNames();
    const uint32_t info = b.PutName(PMX_DEVCFG_VERSION_INFO);
    const uint32_t number = b.PutName("number");
    const uint32_t inlineName = b.PutName("inline");
    const uint32_t named = b.PutName("named");
    const uint32_t inBlob = b.PutName("in_blob");
    const uint32_t structure = b.PutName("structure");
    const uint32_t unknown = b.PutName("unknown");
    const uint32_t text = b.PutName("hello names");
    b.BeginArrays();
    // The list offsets are known once laid out; they are patched below.
    const uint32_t versions = b.PutArray(std::array<uint32_t, 2>{0, 0});
    // The array starts with its count word, hence versions + 1 to reach the first entry; the
    // factor 4 turns a word index into a byte offset.
    const uint32_t versionWords = b.arraysAt + 4 * (versions + 1);
    const uint32_t blobText = b.PutString("in the blob");
    // The string may end at any byte, so the position is aligned before the record lists begin.
    b.Align();
    const uint32_t head = b.size;
    b.PutRecord(PMX_PROP_UINT32_ARRAY, info, versions);
    b.EndList();
    const uint32_t otherList = b.size;
    b.PutRecord(PMX_PROP_UINT32, number, 2);
    b.EndList();
    const uint32_t oursList = b.size;
    b.PutRecord(PMX_PROP_UINT32, number, 1);
    b.PutInlineString(inlineName, "abcde");
    b.PutRecord(PMX_PROP_NAME_STRING, named, text);
    b.PutRecord(PMX_PROP_BLOB_STRING, inBlob, blobText);
    b.PutRecord(PMX_PROP_STRUCT, structure, 0);
    // Type 5 stands for a kind the reader does not know. It comes last so that the records before
    // it can still be found.
    b.PutRecord(5, unknown, 0);
    b.EndList();
    // An entry holds the version in its upper 16 bits and the list's offset in the lower 16.
    // Version 2 is placed first, so a reader that simply took the first entry would return number
    // 2 instead of 1.
    b.PutWordAt(versionWords, 2u << 16 | otherList);
    b.PutWordAt(versionWords + 4, 1u << 16 | oursList);
    b.SetDevice(0, kTestDevice, head);
    b.Finish();
    return blob;
}
// Has static storage, so the directory can point into its bytes and string pointers returned by
// the reader stay valid after the run.
constexpr TestBlob kTestBlob = BuildTestBlob();
constexpr uint32_t kStructure = 0xABCD;
// The structure record carries the value 0, which selects the first entry here.
const PmxStructPointer kTestStructures[] = {{4, &kStructure}};
const PmxDeviceDirectory kTestDirectory = {kTestBlob.builder.bytes.data(), kTestStructures, 0, nullptr};

TEST(PmxProps, EveryRecordTypeIsReadFromTheListOfThePlatformVersion) {
    // The expected values below hold only for version 1, so the test ends here if the platform
    // reports another.
    ASSERT_EQ(PMX_PlatformVersion(), 1u);
    struct Found {
        int result;
        PmxPropValue value;
    };
    static std::vector<Found> found;
    found.clear();
    RunInTask([] {
        PmxPropHandle handle{};
        ASSERT_EQ(PMX_PropDirForIdIn(kTestDirectory, kTestDevice, &handle), 0);
        for (const char* name : {"number", "inline", "named", "in_blob", "structure", "unknown", "missing"}) {
            PmxPropValue value{};
            const int result = PMX_GetProperty(&handle, name, 0, &value);
            found.push_back({result, value});
        }
        PmxPropValue byIndex{};
        // A null name selects by position: 0 number, 1 inline, 2 named, 3 in_blob. Braced
        // initialisers are evaluated left to right, so byIndex is filled before it is copied into
        // the second member.
        found.push_back({PMX_GetProperty(&handle, nullptr, 3, &byIndex), byIndex});
    });
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(found[0].result, 0);
    EXPECT_EQ(found[0].value.number, 1u); // version 1's list, not version 2's
    EXPECT_EQ(found[1].value.type, 17u);
    EXPECT_EQ(std::string(static_cast<const char*>(found[1].value.pointer), found[1].value.length), "abcde");
    EXPECT_EQ(found[2].value.type, 16u);
    // Both texts have 11 characters, but the name string reports 11 and the blob string 12, its
    // terminator included. The inline string above reports its 5 characters alone.
    EXPECT_EQ(found[2].value.length, 11u);
    EXPECT_STREQ(static_cast<const char*>(found[2].value.pointer), "hello names");
    EXPECT_EQ(found[3].value.type, 17u);
    EXPECT_EQ(found[3].value.length, 12u);
    EXPECT_STREQ(static_cast<const char*>(found[3].value.pointer), "in the blob");
    EXPECT_EQ(found[4].value.type, 18u);
    EXPECT_EQ(found[4].value.pointer, &kStructure);
    EXPECT_EQ(found[5].result, -1); // an unknown type stops the walk
    EXPECT_EQ(found[6].result, -1); // the unknown type lies before the end: the walk cannot pass it
    EXPECT_EQ(found[7].result, 0);  // record 3: the blob string
    EXPECT_EQ(found[7].value.length, 12u);
}

TEST(PmxProps, NamesSharingAHashAreToldApartByTheirAliasesOrNotAtAll) {
    // "Ab" and "BA" have the same djb2 hash.
    ASSERT_EQ(PMX_Djb2("Ab"), PMX_Djb2("BA"));
    // Aliases are indices into the device table. The hashes collide because 65 * 33 + 98 and 66 *
    // 33 + 65 are both 2243, and the seed adds the same amount to two names of equal length.
    static const uint32_t aliases[] = {1, 2};
    static const PmxNamedDevice devices[] = {
        {"Ab", PMX_Djb2("Ab"), 0, nullptr, 2, aliases},
        {"Ab", PMX_Djb2("Ab"), 0, nullptr, 0, nullptr},
        {"BA", PMX_Djb2("BA"), 0, nullptr, 0, nullptr},
    };
    static const uint32_t onlyOther[] = {2};
    // The first entry's only alias is index 2, again "Ab". A search for "BA" reaches the entry by
    // hash and must then fail rather than return a device of another name.
    static const PmxNamedDevice collision[] = {{"Ab", PMX_Djb2("Ab"), 0, nullptr, 1, onlyOther},
                                               {"x", 0, 0, nullptr, 0, nullptr},
                                               {"Ab", PMX_Djb2("Ab"), 0, nullptr, 0, nullptr}};
    const PmxDeviceDirectory directory{nullptr, nullptr, 3, devices};
    const PmxDeviceDirectory colliding{nullptr, nullptr, 3, collision};
    EXPECT_EQ(PMX_FindNamedDevice(directory, "BA"), &devices[2]);
    // Entry 0 bears the same name, yet the result is entry 1: an entry with aliases passes the
    // search on to them.
    EXPECT_EQ(PMX_FindNamedDevice(directory, "Ab"), &devices[1]);
    EXPECT_EQ(PMX_FindNamedDevice(colliding, "BA"), nullptr); // the hash matches, no alias has the name
    EXPECT_EQ(PMX_FindNamedDevice(directory, "Ac"), nullptr);
}

TEST(PmxMemRegion, ARegionObjectCarriesItsDescriptorAndAnUnknownIdNone) {
    static uint32_t info[5];
    static int results[3];
    static uint32_t header = 0;
    RunInTask([] {
        PmxMemRegion* region = nullptr;
        results[0] = PMX_MemRegionCreate(0x120, 0, 0x3002000, 0, &region, nullptr);
        results[1] = PMX_MemRegionGetInfo(region, info);
        // Copied out before the destroy call, after which the object must not be read.
        header = region->header;
        (void)PMX_ObjectDestroy(region);
        // Storage is supplied by the caller here, so the refusal expected below is not a matter of
        // heap space.
        alignas(8) static uint8_t storage[PMX_MEMREGION_STORAGE_SIZE];
        results[2] = PMX_MemRegionCreate(0, 0, 0x3003000, 0, &region, storage);
    });
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(header & 0xF, 3u);
    EXPECT_EQ(std::vector<uint32_t>(info, info + 5),
              (std::vector<uint32_t>{0xE0200000, 0x3002000, 0x1000, 0x1000, 0x12}));
}

} // namespace
