// The device path library over the utilities and text stand-ins installed in the DXE core stand-in.
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

#include "device_path_builder.h"
#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace simvm::devpath {
namespace {

using testing::AsPath;
using testing::Cat;
using testing::Le;
using testing::PathBuilder;
using testing::Wide;

// Copies size bytes so that paths can be compared as vectors. The size is trusted as given, so it
// has to come from the path itself or from a check made before.
std::vector<std::uint8_t> Bytes(const EFI_DEVICE_PATH_PROTOCOL* path, std::size_t size) {
    auto* raw = reinterpret_cast<const std::uint8_t*>(path);
    return {raw, raw + size};
}

// Keeps only the low byte of each unit, which is enough for the ASCII text compared here. The text
// must be non-null and terminated.
std::string Narrow(const CHAR16* text) {
    std::string out;
    for (; *text; ++text) {
        out += static_cast<char>(*text);
    }
    return out;
}

// Gives each test a core of its own, points the global service tables at it and runs the library's
// constructor against it. The text protocol is left out on purpose, so a test that wants text has
// to call InstallText.
class DevicePathLibTest : public ::testing::Test {
protected:
    // The order matters: the globals and the utilities protocol belong to this test's core before
    // the constructor runs, so nothing from an earlier test's core is in use.
    void SetUp() override {
        gST = core_.SystemTable();
        gBS = core_.BootServices();
        EFI_HANDLE handle = nullptr;
        ASSERT_EQ(core_.InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid, DevicePathUtilities()),
                  EFI_SUCCESS);
        ASSERT_EQ(DevicePathLibConstructor(nullptr, gST), EFI_SUCCESS);
    }
    // Doubles as a leak check: a test has to free each path and text it receives, or it fails here
    // even if its own expectations hold.
    void TearDown() override { EXPECT_EQ(core_.LivePoolAllocations(), pool_at_start_); }

    void InstallText() {
        EFI_HANDLE handle = nullptr;
        ASSERT_EQ(core_.InstallProtocol(&handle, gEfiDevicePathToTextProtocolGuid, DevicePathToText()),
                  EFI_SUCCESS);
    }

    dxe::DxeCore core_;
    // Must stay declared after core_, because members are initialised in declaration order and
    // this one calls into the core. The baseline is taken before SetUp, so pool memory left over
    // from setup would count as a leak too.
    std::size_t pool_at_start_ = core_.LivePoolAllocations();
};

TEST_F(DevicePathLibTest, NodeAccessReadsTheUnalignedHeader) {
    // The second node starts at an odd address.
    auto path =
        PathBuilder().Node(HARDWARE_DEVICE_PATH, 0x77, {9}).Node(MEDIA_DEVICE_PATH, 4, {'A', 0, 0, 0}).End();
    // The first node is 4 + 1 = 5 bytes, so the second lies at offsets 5 to 12 and the end node at
    // 13.
    const auto* node = AsPath(path);
    EXPECT_EQ(DevicePathType(node), HARDWARE_DEVICE_PATH);
    EXPECT_EQ(DevicePathSubType(node), 0x77);
    EXPECT_EQ(DevicePathNodeLengthOf(node), 5u);
    node = DevicePathNextNode(node);
    EXPECT_EQ(DevicePathType(node), MEDIA_DEVICE_PATH);
    EXPECT_EQ(DevicePathNodeLengthOf(node), 8u);
    node = DevicePathNextNode(node);
    EXPECT_TRUE(IsDevicePathEnd(node));

    // The header starts at index 1 and its length field 2 bytes further, so 0x1234 lands in bytes
    // 3 and 4, low byte first. The end node then fills bytes 5 to 8, the last of the buffer.
    std::vector<std::uint8_t> scratch(9, 0xCC);
    DevicePathNodeLengthSet(scratch.data() + 1, 0x1234);
    EXPECT_EQ(scratch[3], 0x34);
    EXPECT_EQ(scratch[4], 0x12);
    DevicePathEndNodeSet(scratch.data() + 5);
    EXPECT_EQ(std::vector<std::uint8_t>(scratch.begin() + 5, scratch.end()),
              (std::vector<std::uint8_t>{0x7F, 0xFF, 4, 0}));
}

// A length below the 4-byte header or beyond the 16-bit field is an assertion with the library's own text.
TEST_F(DevicePathLibTest, NodeLengthOutsideHeaderAndFieldAsserts) {
    unsigned stops = 0;
    // The handler counts the stop and returns true so that the test goes on after a failed
    // assertion and can try the second length.
    simvm::machine().set_dead_loop_handler([&](const simvm::DeadLoopStop&) {
        ++stops;
        return true;
    });
    // The nearest invalid values on both sides: one below the 4-byte header and one above 0xFFFF.
    for (const UINTN length : {UINTN{3}, UINTN{0x10000}}) {
        // Remembering the console length limits the search to this round's output; otherwise the
        // second length could pass on the text of the first.
        const std::size_t console_before = simvm::machine().debug_console().output().size();
        std::uint8_t node[4] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0};
        DevicePathNodeLengthSet(node, length);
        const std::string text = simvm::machine().debug_console().output().substr(console_before);
        // The message is matched in two pieces that leave out the line number between the
        // parentheses, so edits to the library source do not break the test.
        EXPECT_NE(text.find("DevicePathNode.cpp("), std::string::npos) << text;
        EXPECT_NE(text.find("): (Length >= sizeof (EFI_DEVICE_PATH_PROTOCOL)) && (Length < 0x00010000)"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(stops, 2u);
    // The limits themselves are valid lengths.
    std::uint8_t node[4] = {};
    DevicePathNodeLengthSet(node, 4);
    DevicePathNodeLengthSet(node, 0xFFFF);
    EXPECT_EQ(stops, 2u);
    EXPECT_EQ(DevicePathNodeLengthOf(node), 0xFFFFu);
    // The handler sits in the shared machine and refers to the local counter, so it must be
    // removed before this function returns.
    simvm::machine().set_dead_loop_handler(nullptr);
}

TEST_F(DevicePathLibTest, EndOfInstanceIsAnEndTypeButNotTheEndOfThePath) {
    const std::uint8_t end_instance[] = {0x7F, 0x01, 4, 0};
    // Both end nodes have type 0x7F and differ only in the subtype, 0x01 here against 0xFF. A loop
    // over a whole path must therefore test with IsDevicePathEnd, or it stops after the first
    // instance.
    EXPECT_TRUE(DevicePathIsEndType(end_instance));
    EXPECT_FALSE(IsDevicePathEnd(end_instance));
}

TEST_F(DevicePathLibTest, FilePathOfANameWithoutDevice) {
    EFI_DEVICE_PATH_PROTOCOL* path = FilePathDevicePath(nullptr, u"A");
    ASSERT_NE(path, nullptr);
    // The file node takes 4 header bytes plus two 16-bit units, 'A' and the terminator, so 8; the
    // end node adds 4.
    EXPECT_EQ(DevicePathGetSize(path), 12u);
    EXPECT_EQ(Bytes(path, 12), (std::vector<std::uint8_t>{4, 4, 8, 0, 'A', 0, 0, 0, 0x7F, 0xFF, 4, 0}));
    PoolFree(path);
}

// The longest name whose node length still fits in 16 bits gets its path; one character more gets none,
// never a node whose length field has wrapped.
TEST_F(DevicePathLibTest, FileNameTooLongForTheNodeGivesNoPath) {
    const std::u16string longest(32764, u'n'); // node length 4 + 2 * 32765 = 0xFFFE
    EFI_DEVICE_PATH_PROTOCOL* path = FilePathDevicePath(nullptr, longest.c_str());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(DevicePathNodeLengthOf(path), 0xFFFEu);
    EXPECT_TRUE(IsDevicePathEnd(DevicePathNextNode(path)));
    PoolFree(path);
    // With the terminator this would be 4 + 2 * 32766 = 0x10000, which a 16-bit field would store
    // as 0.
    const std::u16string too_long(32765, u'n');
    EXPECT_EQ(FilePathDevicePath(nullptr, too_long.c_str()), nullptr);
}

TEST_F(DevicePathLibTest, FilePathFollowsTheDevicesPath) {
    auto device_path = PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3}).End();
    // Starts null so that InstallProtocol creates the handle and stores it here.
    EFI_HANDLE device = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&device, gEfiDevicePathProtocolGuid,
                                    const_cast<std::uint8_t*>(device_path.data())),
              EFI_SUCCESS);
    // The installed pointer itself comes back, not a copy, so it is not freed, and device_path has
    // to live as long as the handle is used.
    EXPECT_EQ(DevicePathOfHandle(device), AsPath(device_path));

    EFI_DEVICE_PATH_PROTOCOL* path = FilePathDevicePath(device, u"x.efi");
    ASSERT_NE(path, nullptr);
    auto expected =
        PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3}).Node(4, 4, Wide("x.efi")).End();
    // An ASSERT, because the next line reads expected.size() bytes from the result. Here that is 6
    // for the PCI node, 16 for the file node and 4 for the end, 26 in all.
    ASSERT_EQ(DevicePathGetSize(path), expected.size());
    EXPECT_EQ(Bytes(path, expected.size()), expected);
    PoolFree(path);
}

TEST_F(DevicePathLibTest, JoinsThroughTheUtilitiesProtocol) {
    auto first = PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1}).End();
    auto second = PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {2, 0}).End();
    auto joined = PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 1}).Node(3, 5, {2, 0}).End();

    EFI_DEVICE_PATH_PROTOCOL* appended = DevicePathAppend(AsPath(first), AsPath(second));
    ASSERT_NE(appended, nullptr);
    EXPECT_EQ(Bytes(appended, DevicePathGetSize(appended)), joined);

    // The second argument is a whole path, but only its first node is taken, as far as that node's
    // length reaches. Since second has just one node, the result equals that of the append above.
    EFI_DEVICE_PATH_PROTOCOL* with_node = DevicePathAppendNode(AsPath(first), AsPath(second));
    EXPECT_EQ(Bytes(with_node, DevicePathGetSize(with_node)), joined);

    EFI_DEVICE_PATH_PROTOCOL* copy = DevicePathDuplicate(AsPath(first));
    EXPECT_EQ(Bytes(copy, DevicePathGetSize(copy)), first);

    // Two instances, then taken apart again.
    EFI_DEVICE_PATH_PROTOCOL* multi = DevicePathAppendInstance(AsPath(first), AsPath(second));
    // The end node of first is replaced by an end-of-instance node of the same size, so 10 + 10
    // bytes give 20.
    EXPECT_EQ(DevicePathGetSize(multi), first.size() + second.size());
    EFI_DEVICE_PATH_PROTOCOL* cursor = multi;
    UINTN size = 0;
    // Each call returns a separate copy closed by its own end-of-path node, which is why it equals
    // the original input. The cursor keeps pointing into multi, so multi may be freed only after
    // the last call.
    EFI_DEVICE_PATH_PROTOCOL* one = DevicePathNextInstance(&cursor, &size);
    EXPECT_EQ(size, first.size());
    EXPECT_EQ(Bytes(one, size), first);
    EFI_DEVICE_PATH_PROTOCOL* two = DevicePathNextInstance(&cursor, &size);
    EXPECT_EQ(Bytes(two, size), second);
    EXPECT_EQ(cursor, nullptr);

    // The cursor is missing from this list because it never owned memory.
    for (auto* p : {appended, with_node, copy, multi, one, two}) {
        PoolFree(p);
    }
}

TEST_F(DevicePathLibTest, NullSidesOfAJoin) {
    EFI_DEVICE_PATH_PROTOCOL* empty = DevicePathAppend(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    // Joining nothing with nothing gives a real path of one end node, which has to be freed like
    // any other result.
    EXPECT_EQ(DevicePathGetSize(empty), 4u);
    EXPECT_TRUE(IsDevicePathEnd(empty));
    EXPECT_EQ(DevicePathGetSize(nullptr), 0u);
    EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
    PoolFree(empty);
}

TEST_F(DevicePathLibTest, ZeroLengthNodeIsRefusedInsteadOfLoopingForever) {
    // A path read from a variable or another module can carry a node of length 0; walking it by length would
    // never advance.
    std::vector<std::uint8_t> bad = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, 0x7F, 0xFF, 4, 0};
    EXPECT_EQ(DevicePathGetSize(AsPath(bad)), 0u);
    EXPECT_EQ(DevicePathDuplicate(AsPath(bad)), nullptr);
    // Failure is reported as null, so there is nothing to free; the pool check in TearDown would
    // catch a partial result left behind.
    EXPECT_EQ(DevicePathAppend(AsPath(bad), AsPath(bad)), nullptr);
}

TEST_F(DevicePathLibTest, FirmwareVolumeFileName) {
    auto fv_file =
        PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, testing::GuidBytes(0x10)).End();
    const auto* node = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(fv_file.data());
    // The name is a pointer into the node, right after its 4-byte header, so it is valid only as
    // long as the node and must not be freed.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(FvFileNodeName(node)), fv_file.data() + 4);
    auto fv = PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, testing::GuidBytes(0x10)).End();
    // The data is the same and only the subtype differs, so the null shows that the subtype
    // decides.
    EXPECT_EQ(FvFileNodeName(reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(fv.data())), nullptr);
}

TEST_F(DevicePathLibTest, TextNeedsTheTextProtocolAndLooksAgainWhenItWasMissing) {
    auto path = PathBuilder()
                    .Node(ACPI_DEVICE_PATH, ACPI_DP, Cat({Le(PNP_EISA_ID(0x0A03), 4), Le(0, 4)}))
                    .Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 2})
                    .End();
    // This call fails for lack of the protocol. The one after InstallText must succeed without
    // another constructor run, so the library may not remember the failure.
    EXPECT_EQ(DevicePathToTextString(AsPath(path)), nullptr);
    InstallText();
    CHAR16* text = DevicePathToTextString(AsPath(path));
    ASSERT_NE(text, nullptr);
    // The PCI data {0, 2} is function 0, device 2, and the text puts the device first.
    EXPECT_EQ(Narrow(text), "PciRoot(0x0)/Pci(0x2,0x0)");
    PoolFree(text);
}

} // namespace
} // namespace simvm::devpath
