// The HII helpers: opcode builders with the byte lengths of the UEFI specification, configuration strings,
// and the check engine over IFR the builders produced, with test doubles for the database and routing
// protocols.
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

#include "Library/DevicePathLib.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "dxe/locate_device_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A null string reads as empty, so an expectation on it fails with a readable comparison instead
// of constructing a string from a null pointer.
std::u16string Text(const CHAR16* text) {
    return text == nullptr ? u"" : std::u16string(text);
}

// gtest builds a new fixture for each test, so each one gets its own core and its own pool count.
// The service table globals point into that core: after the test they dangle until the next SetUp
// sets them again.
class HiiLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        gST = core_.SystemTable();
        gBS = core_.BootServices();
    }
    // Copies the bytes up to Position, the part that is filled, and not the whole allocation of
    // BufferSize. Being a copy, the result does not depend on the buffer growing or being freed
    // later.
    std::vector<UINT8> Bytes(VOID* handle) {
        auto* buffer = static_cast<OpCodeBuffer*>(handle);
        return {buffer->Buffer, buffer->Buffer + buffer->Position};
    }
    simvm::dxe::DxeCore core_;
};

TEST_F(HiiLibTest, BufferGrowsByTheRequestAndTheIncrement) {
    VOID* handle = HiiOpCodeBufferAllocate();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(static_cast<OpCodeBuffer*>(handle)->BufferSize, 512u);
    HiiOpCodeBufferGrow(handle, 600);
    // The old size, the request and one more increment of 512 are added up: 512 + 600 + 512 =
    // 1624.
    EXPECT_EQ(static_cast<OpCodeBuffer*>(handle)->BufferSize, 1624u);
    HiiOpCodeBufferFree(handle);

    // Either allocation failing gives no buffer, and nothing is left allocated.
    const std::size_t live = core_.LivePoolAllocations();
    // With 0 the first allocation fails. With 1 the first succeeds and the second fails, which is
    // the case where the helper has to give the first one back.
    for (unsigned after : {0u, 1u}) {
        core_.FailNextPoolAllocations(1, after);
        EXPECT_EQ(HiiOpCodeBufferAllocate(), nullptr);
        EXPECT_EQ(core_.LivePoolAllocations(), live);
    }
}

// Each builder runs alone in a fresh buffer, so the opcode starts at offset 0 and the final
// Position is its whole length.
TEST_F(HiiLibTest, BuildersWriteTheLengthsOfTheSpecification) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas in the table may capture nothing, which is why the
        // GUID they use is static.
        UINT8* (*build)(VOID*);
        UINT8 opcode;
        UINT8 length;
        bool scope;
    };
    static const EFI_GUID kFormSet = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // An option is 6 bytes plus its value: 7 for one byte, 14 for eight, 9 for the three bytes of
    // a time. The extended goto is 33 bytes, and a device path string id other than 0 adds two
    // more.
    const Case cases[] = {
        {"subtitle", [](VOID* h) { return HiiSubtitleOpCodeAdd(h, 7, 1); }, 0x02, 7, true},
        {"checkbox", [](VOID* h) { return HiiCheckBoxOpCodeAdd(h, 1, 2, 3, 4, 0, 1); }, 0x06, 14, false},
        {"option u8", [](VOID* h) { return HiiOneOfOptionOpCodeAdd(h, 5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 9); },
         0x09, 7, false},
        {"option u64", [](VOID* h) { return HiiOneOfOptionOpCodeAdd(h, 5, 0, EFI_IFR_TYPE_NUM_SIZE_64, 9); },
         0x09, 14, false},
        {"option time", [](VOID* h) { return HiiOneOfOptionOpCodeAdd(h, 5, 0, EFI_IFR_TYPE_TIME, 9); }, 0x09,
         9, false},
        {"action", [](VOID* h) { return HiiActionOpCodeAdd(h, 1, 2, 3); }, 0x0C, 15, false},
        {"goto", [](VOID* h) { return HiiGotoOpCodeAdd(h, 4, 2, 3, 0, 1); }, 0x0F, 15, false},
        {"goto-ex no path", [](VOID* h) { return HiiGotoExOpCodeAdd(h, 2, 3, 1, &kFormSet, 0); }, 0x0F, 33,
         false},
        {"goto-ex path", [](VOID* h) { return HiiGotoExOpCodeAdd(h, 2, 3, 1, &kFormSet, 5); }, 0x0F, 35,
         false},
        {"label", [](VOID* h) { return HiiLabelOpCodeAdd(h); }, 0x5F, 21, false},
        {"end", [](VOID* h) { return HiiEndOpCodeAdd(h); }, 0x29, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VOID* handle = HiiOpCodeBufferAllocate();
        UINT8* op = c.build(handle);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op[0], c.opcode);
        // The second byte holds two things: the length in the low seven bits and the scope flag in
        // the top bit. The subtitle, 7 bytes with a scope, has 0x87 there.
        EXPECT_EQ(op[1] & 0x7F, c.length);
        EXPECT_EQ((op[1] & 0x80) != 0, c.scope);
        EXPECT_EQ(static_cast<OpCodeBuffer*>(handle)->Position, c.length);
        HiiOpCodeBufferFree(handle);
    }
}

// The string id follows the form set GUID, which fills bytes 17 to 32, so it lands at 33 and 34
// with the low byte first. A null GUID leaves that layout as it is.
TEST_F(HiiLibTest, GotoExEndsInTheDevicePathString) {
    VOID* handle = HiiOpCodeBufferAllocate();
    UINT8* op = HiiGotoExOpCodeAdd(handle, 2, 3, 1, nullptr, 5);
    EXPECT_EQ(op[33], 5);
    EXPECT_EQ(op[34], 0);
    HiiOpCodeBufferFree(handle);
}

TEST_F(HiiLibTest, OneOfCarriesItsOptionsAndAnEnd) {
    VOID* options = HiiOpCodeBufferAllocate();
    HiiOneOfOptionOpCodeAdd(options, 10, 0, EFI_IFR_TYPE_NUM_SIZE_16, 1);
    HiiOneOfOptionOpCodeAdd(options, 11, 0, EFI_IFR_TYPE_NUM_SIZE_16, 2);
    VOID* handle = HiiOpCodeBufferAllocate();
    // The options are copied in behind the one-of opcode, and the end opcode that closes its scope
    // comes last.
    UINT8* op = HiiOneOfOpCodeAdd(handle, 1, 2, 3, 4, 5, 0, EFI_IFR_NUMERIC_SIZE_2, options);
    auto bytes = Bytes(handle);
    // 20 bytes of one-of, two 16-bit options of 8 bytes each and an end opcode of 2 make 38. The
    // options therefore start at 20 and 28, and the end opcode at 36.
    ASSERT_EQ(bytes.size(), 20u + 8 + 8 + 2);
    // The pointer returned is that of the one-of itself, not of the options or the end opcode
    // appended after it.
    EXPECT_EQ(op, static_cast<OpCodeBuffer*>(handle)->Buffer);
    EXPECT_EQ(bytes[1], 0x80 | 20);
    EXPECT_EQ(bytes[13], EFI_IFR_NUMERIC_SIZE_2);
    EXPECT_EQ(bytes[20], EFI_IFR_ONE_OF_OPTION_OP);
    EXPECT_EQ(bytes[36], EFI_IFR_END_OP);
    HiiOpCodeBufferFree(handle);
    // The options buffer stays with the caller after its bytes were copied, so both buffers are
    // freed.
    HiiOpCodeBufferFree(options);
}

// The length is 14 plus three times the width: 14 + 3 * 1 = 17, 14 + 3 * 2 = 20, 14 + 3 * 4 = 26
// and 14 + 3 * 8 = 38.
TEST_F(HiiLibTest, OneOfLengthFollowsTheWidthCode) {
    // 14 bytes of header and flags, then a zeroed minimum, maximum and step of the width the code gives.
    const struct {
        UINT8 flags;
        UINT8 length;
    } cases[] = {{EFI_IFR_NUMERIC_SIZE_1, 17},
                 {EFI_IFR_NUMERIC_SIZE_2, 20},
                 {EFI_IFR_NUMERIC_SIZE_4, 26},
                 {EFI_IFR_NUMERIC_SIZE_8, 38}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        VOID* options = HiiOpCodeBufferAllocate();
        VOID* handle = HiiOpCodeBufferAllocate();
        HiiOneOfOpCodeAdd(handle, 1, 2, 3, 4, 5, 0, c.flags, options);
        auto bytes = Bytes(handle);
        // The options buffer is empty here, so just the 2 bytes of the end opcode follow the
        // one-of.
        ASSERT_EQ(bytes.size(), c.length + 2u);
        EXPECT_EQ(bytes[1], 0x80 | c.length);
        EXPECT_EQ(std::vector<UINT8>(bytes.begin() + 14, bytes.begin() + c.length),
                  std::vector<UINT8>(c.length - 14u, 0));
        EXPECT_EQ(bytes[c.length], EFI_IFR_END_OP);
        HiiOpCodeBufferFree(handle);
        HiiOpCodeBufferFree(options);
    }
}

// The arguments of a call mostly differ from each other, so two fields written in each other's
// place show up as a wrong value.
TEST_F(HiiLibTest, BuildersPlaceTheirFields) {
    static const EFI_GUID kFormSet = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // Joins two bytes, low byte first. Reading bytewise matters because some fields sit at odd
    // offsets, such as 13.
    auto field16 = [](const std::vector<UINT8>& bytes, std::size_t at) {
        return static_cast<UINT16>(bytes[at] | bytes[at + 1] << 8);
    };
    VOID* handle = HiiOpCodeBufferAllocate();
    HiiCheckBoxOpCodeAdd(handle, 0x11, 0x22, 0x33, 0x44, 0x10, 0x01);
    auto check_box = Bytes(handle);
    EXPECT_EQ(field16(check_box, 2), 0x33);   // prompt
    EXPECT_EQ(field16(check_box, 4), 0x44);   // help
    EXPECT_EQ(field16(check_box, 6), 0x11);   // question id
    EXPECT_EQ(field16(check_box, 8), 0x1000); // the check boxes' store
    EXPECT_EQ(field16(check_box, 10), 0x22);  // offset
    EXPECT_EQ(check_box[12], 0x10);
    EXPECT_EQ(check_box[13], 0x01);
    HiiOpCodeBufferFree(handle);

    handle = HiiOpCodeBufferAllocate();
    // The caller passes no flags to this builder; the callback flag expected below is set by the
    // builder itself.
    HiiActionOpCodeAdd(handle, 7, 8, 9);
    auto action = Bytes(handle);
    EXPECT_EQ(field16(action, 6), 7);
    EXPECT_EQ(action[12], EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(field16(action, 13), 0); // no question-config string
    HiiOpCodeBufferFree(handle);

    handle = HiiOpCodeBufferAllocate();
    HiiGotoOpCodeAdd(handle, 0x55, 8, 9, 0x04, 0x66);
    auto go = Bytes(handle);
    EXPECT_EQ(field16(go, 6), 0x66);
    EXPECT_EQ(go[12], 0x04);
    EXPECT_EQ(field16(go, 13), 0x55); // target form
    HiiOpCodeBufferFree(handle);

    handle = HiiOpCodeBufferAllocate();
    HiiGotoExOpCodeAdd(handle, 8, 9, 0x66, &kFormSet, 0);
    auto go_ex = Bytes(handle);
    // Without a device path the target is the form set GUID alone, so the form id at 13 and the
    // question id at 15 are both 0.
    EXPECT_EQ(field16(go_ex, 13), 0);
    EXPECT_EQ(field16(go_ex, 15), 0);
    EXPECT_EQ(std::memcmp(go_ex.data() + 17, &kFormSet, sizeof(EFI_GUID)), 0);
    HiiOpCodeBufferFree(handle);

    handle = HiiOpCodeBufferAllocate();
    // The value is wider than its type on purpose: of 0x1122334455667788 a 16-bit option keeps
    // 0x7788, stored as 88 77. The length is then 6 + 2 = 8.
    HiiOneOfOptionOpCodeAdd(handle, 0x77, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_16,
                            0x1122334455667788);
    auto option = Bytes(handle);
    EXPECT_EQ(option, (std::vector<UINT8>{EFI_IFR_ONE_OF_OPTION_OP, 8, 0x77, 0, EFI_IFR_OPTION_DEFAULT,
                                          EFI_IFR_TYPE_NUM_SIZE_16, 0x88, 0x77}));
    HiiOpCodeBufferFree(handle);

    handle = HiiOpCodeBufferAllocate();
    HiiLabelOpCodeAdd(handle);
    auto label = Bytes(handle);
    EXPECT_EQ(std::memcmp(label.data() + 2, &gHiiLabelGuid, sizeof(EFI_GUID)), 0);
    // 2 bytes of opcode header and 16 of GUID put the label's own data at 18; its three bytes are
    // zero and end the opcode at 21.
    EXPECT_EQ(std::vector<UINT8>(label.begin() + 18, label.end()), (std::vector<UINT8>{0, 0, 0}));
    HiiOpCodeBufferFree(handle);

    // An extended append counts the extension in the length and leaves its bytes to the caller.
    handle = HiiOpCodeBufferAllocate();
    UINT8 guid_op[18] = {};
    // The 18 bytes of the template and the extension of 3 give a length of 21. The last argument
    // sets the scope bit, so the second byte becomes 0x95.
    UINT8* op = HiiOpCodeAppendExtended(handle, guid_op, EFI_IFR_GUID_OP, sizeof(guid_op), 3, 1);
    EXPECT_EQ(op[1], 0x80 | 21);
    EXPECT_EQ(static_cast<OpCodeBuffer*>(handle)->Position, 21u);
    HiiOpCodeBufferFree(handle);
}

const EFI_GUID kBmmGuid = {0x642237C7, 0x35D4, 0x472D, {0x83, 0x65, 0x12, 0xE0, 0xCC, 0xF2, 0x7A, 0x22}};

// A null handle still yields the PATH key, with nothing after it. The GUID is spelled in memory
// order, so its first field 0x642237C7 appears as c7372264.
TEST_F(HiiLibTest, HeaderWithoutHandleHasAnEmptyPath) {
    EFI_STRING header = HiiConfigHeaderBuild(&kBmmGuid, u"BmmData", nullptr);
    ASSERT_NE(header, nullptr);
    std::u16string text = Text(header);
    // The parts are "GUID=" with 5 characters, 16 bytes as 32 digits, "&NAME=" with 6, seven name
    // characters at four digits each, and "&PATH=" with 6.
    EXPECT_EQ(text.size(), 5u + 32 + 6 + 28 + 6);
    EXPECT_EQ(text, u"GUID=c7372264d4352d47836512e0ccf27a22&NAME=0042006d006d0044006100740061&PATH=");
    EXPECT_TRUE(HiiConfigHeaderMatch(header, &kBmmGuid, u"BmmData"));
    std::u16string upper = text;
    // Position 5 is the first digit after "GUID=". C7 is the same number as c7, yet the match
    // fails: headers are compared as text, so the case of the digits counts.
    upper.replace(5, 2, u"C7");
    EXPECT_FALSE(HiiConfigHeaderMatch(upper.data(), &kBmmGuid, u"BmmData"));
    PoolFree(header);
}

TEST_F(HiiLibTest, NumbersAreBigEndianText) {
    std::u16string value = u"0102&WIDTH=1";
    UINT8* data = nullptr;
    UINTN digits = 0;
    // Parsing stops at the ampersand, so four digits are counted. The bytes come out lowest first:
    // 0102 becomes 02 01.
    ASSERT_EQ(HiiConfigNumberParse(value.data(), &data, &digits), EFI_SUCCESS);
    EXPECT_EQ(digits, 4u);
    EXPECT_EQ(data[0], 0x02);
    EXPECT_EQ(data[1], 0x01);
    // The number is a pool allocation that belongs to the caller. It is freed before the pointer
    // is used again below.
    PoolFree(data);
    std::u16string bad = u"01g2";
    EXPECT_EQ(HiiConfigNumberParse(bad.data(), &data, &digits), EFI_INVALID_PARAMETER);
}

TEST_F(HiiLibTest, ElementCompareLooksBetweenTheKeys) {
    struct Case {
        std::u16string first;
        std::u16string second;
        bool equal;
    };
    // Equality needs both keys in both strings and the same text between them. A shared beginning
    // such as ab and abc is not enough, while two empty values are equal.
    const Case cases[] = {
        {u"GUID=ab&NAME=01", u"GUID=ab&NAME=02", true},
        {u"GUID=ab&NAME=01", u"GUID=ac&NAME=01", false},
        {u"GUID=ab&NAME=01", u"GUID=abc&NAME=01", false}, // lengths differ
        {u"GUID=&NAME=", u"GUID=&NAME=", true},           // both empty
        {u"GUID=ab&NAME=01", u"GUID=ab", false},          // no stop key
        {u"NAME=01", u"NAME=01", false},                  // no start key
    };
    // Taken by value because the table is const: data() of the copy gives a writable pointer.
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.first.begin(), c.first.end()) + " / " +
                     std::string(c.second.begin(), c.second.end()));
        EXPECT_EQ(HiiConfigElementCompare(c.first.data(), c.second.data(), u"GUID=", u"&NAME=") != FALSE,
                  c.equal);
    }
}

TEST_F(HiiLibTest, StringToBufferByKind) {
    std::u16string text = u"0041004a&PATH=00";
    // Filled with ones so that the terminator after the two characters must come from the
    // conversion, not from a buffer that was zero already.
    CHAR16 name[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Kind 1 reads four digits as one character: 0041 is A and 004a is J, and the ampersand ends
    // the value.
    ASSERT_EQ(HiiConfigStringToBuffer(reinterpret_cast<UINT8*>(name), 1, text.data()), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"AJ");
    // Kinds 0 and 2 turn each two digits into a byte in the order of the text, without reversing
    // them as the number parser does.
    for (UINT8 kind : {0, 2}) {
        UINT8 bytes[4] = {};
        ASSERT_EQ(HiiConfigStringToBuffer(bytes, kind, text.data()), EFI_SUCCESS);
        EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 4), (std::vector<UINT8>{0x00, 0x41, 0x00, 0x4A}));
    }
    UINT8 unused[4] = {};
    EXPECT_EQ(HiiConfigStringToBuffer(unused, 3, text.data()), EFI_INVALID_PARAMETER);
}

TEST_F(HiiLibTest, ElementValueKeepsTheLowEightBytes) {
    std::u16string text = u"&OFFSET=2&VALUE=112233445566778899&WIDTH=1";
    UINT64 value = 0;
    ASSERT_EQ(HiiConfigElementValueGet(u"&VALUE=", text.data(), &value), EFI_SUCCESS);
    // The value has 18 digits, which is nine bytes. The leading 11 does not fit into 64 bits and
    // is dropped.
    EXPECT_EQ(value, 0x2233445566778899u);
    ASSERT_EQ(HiiConfigElementValueGet(u"&OFFSET=", text.data(), &value), EFI_SUCCESS);
    // A single digit is a valid number too; the digits need not come in pairs.
    EXPECT_EQ(value, 2u);
}

// ---- The check engine over test doubles of the routing and database protocols ----

const EFI_GUID kStoreGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
// The doubles are plain functions without a fixture at hand, so their answers live in globals. The
// configuration text and the package list are not reset by SetUp: each test sets them before it
// runs the engine.
std::u16string gConfig;
std::vector<UINT8> gPackageList;
// One node of 6 bytes and the end node of 4. In a header this becomes 20 digits, the last eight of
// them for the end node.
const UINT8 kDriverPath[] = {0x01, 0x01, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0};
EFI_HANDLE gDriver = nullptr;

// Results of the protocols are handed over in pool memory for the receiver to free, so the doubles
// cannot return pointers into their globals. The extra character is the terminator.
EFI_STRING PoolText(const std::u16string& text) {
    auto* out = static_cast<CHAR16*>(PoolAllocate((text.size() + 1) * sizeof(CHAR16)));
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
    return out;
}

// Answers any request with the configured text, whatever was asked for, and leaves the progress
// pointer untouched.
EFI_STATUS EFIAPI FakeExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING, EFI_STRING*,
                              EFI_STRING* r) {
    *r = PoolText(gConfig);
    return EFI_SUCCESS;
}
EFI_STATUS gAltStatus = EFI_SUCCESS;
// Hands the response back unchanged, header included, as if it were already the configuration of
// the store. With a failing status no string is allocated.
EFI_STATUS EFIAPI FakeAlt(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING resp, const EFI_GUID*,
                          const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL*, const UINT16*, EFI_STRING* alt) {
    if (gAltStatus != EFI_SUCCESS) {
        return gAltStatus;
    }
    *alt = PoolText(resp);
    return EFI_SUCCESS;
}
// Follows the two-call habit of such protocols: a size that is too small gets the needed one and
// EFI_BUFFER_TOO_SMALL, and the next call gets the data. Type and GUID filters are ignored.
EFI_STATUS EFIAPI FakeList(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*, UINTN* size,
                           EFI_HII_HANDLE* h) {
    if (*size < sizeof(EFI_HII_HANDLE)) {
        *size = sizeof(EFI_HII_HANDLE);
        return EFI_BUFFER_TOO_SMALL;
    }
    // An opaque value that the other doubles accept without looking at it; there is no object
    // behind it.
    h[0] = reinterpret_cast<EFI_HII_HANDLE>(0x1234);
    return EFI_SUCCESS;
}
// The driver that registered the one package list; another handle when set.
EFI_HANDLE gOwner = nullptr;
EFI_STATUS EFIAPI FakeOwner(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, EFI_HANDLE* driver) {
    *driver = gOwner != nullptr ? gOwner : gDriver;
    return EFI_SUCCESS;
}
// Uses the same size exchange as the handle list. The package list is read at the time of the
// call, so a test can still patch its bytes after building it.
EFI_STATUS EFIAPI FakeExport(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN* size,
                             EFI_HII_PACKAGE_LIST_HEADER* buffer) {
    if (*size < gPackageList.size()) {
        *size = gPackageList.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, gPackageList.data(), gPackageList.size());
    return EFI_SUCCESS;
}

// Runs the check engine with the routing and database globals pointing at two protocol structures
// owned by the fixture. Members that SetUp does not fill stay null, so an engine that starts to
// call another one needs a double for it here.
class HiiCheckEngineTest : public HiiLibTest {
protected:
    void SetUp() override {
        // Comes first because the steps below use the service tables it sets.
        HiiLibTest::SetUp();
        routing_.ExtractConfig = FakeExtract;
        routing_.GetAltConfig = FakeAlt;
        database_.ListPackageLists = FakeList;
        database_.GetPackageListHandle = FakeOwner;
        database_.ExportPackageLists = FakeExport;
        gHiiConfigRouting = &routing_;
        gHiiDatabase = &database_;
        simvm::dxe::InstallLocateDevicePath(core_);
        // The handle of the previous test belonged to a core that is gone. Null also makes the
        // installation below create a new handle.
        gDriver = nullptr;
        gOwner = nullptr;
        gAltStatus = EFI_SUCCESS;
        EFI_HANDLE utilities = nullptr;
        // The device path library is set up over this protocol, so it is installed before the
        // library's constructor runs.
        ASSERT_EQ(core_.InstallProtocol(&utilities, gEfiDevicePathUtilitiesProtocolGuid,
                                        simvm::devpath::DevicePathUtilities()),
                  EFI_SUCCESS);
        ASSERT_EQ(DevicePathLibConstructor(nullptr, gST), EFI_SUCCESS);
        // Puts the path on the driver's handle. Header() spells this path, and the engine has to
        // find the handle again from that text.
        ASSERT_EQ(
            core_.InstallProtocol(&gDriver, gEfiDevicePathProtocolGuid, const_cast<UINT8*>(kDriverPath)),
            EFI_SUCCESS);
    }
    // A form set with a buffer store (opcode 0x24) and a numeric of range 1..10 at offset 0.
    void FormWithNumeric(UINT8 store_opcode = EFI_IFR_VARSTORE_OP, UINT8 numeric_length = 17) {
        std::vector<UINT8> ifr;
        std::vector<UINT8> store = {store_opcode, 0};
        // The fixed part of a store takes 22 bytes: opcode and length, the GUID at 2, the id at 18
        // and the size at 20. The name follows as single-byte characters with a terminator.
        store.resize(22, 0);
        std::memcpy(store.data() + 2, &kStoreGuid, 16);
        store[18] = 1;  // store id 1
        store[20] = 16; // size 16
        for (char c : std::string("Cfg")) {
            store.push_back(static_cast<UINT8>(c));
        }
        store.push_back(0);
        // Known once the name is in place: 22 + 3 + 1 = 26.
        store[1] = static_cast<UINT8>(store.size());
        ifr.insert(ifr.end(), store.begin(), store.end());
        // 0x86 is the length 6 with the scope bit set, so the numeric that follows lies inside
        // form 1.
        ifr.insert(ifr.end(), {EFI_IFR_FORM_OP, 0x86, 1, 0, 0, 0});
        // The length must be at least 14, since byte 13 is written below in any case.
        std::vector<UINT8> numeric(numeric_length, 0);
        numeric[0] = EFI_IFR_NUMERIC_OP;
        numeric[1] = numeric_length;
        numeric[8] = 1;                         // store id
        numeric[10] = 0;                        // offset 0
        numeric[13] = EFI_IFR_DISPLAY_UINT_DEC; // 1-byte, unsigned
        // A shorter numeric has no room for the limits, and writing them would run past the
        // vector. The step stays 0.
        if (numeric_length >= 17) {
            numeric[14] = 1;
            numeric[15] = 10;
        }
        ifr.insert(ifr.end(), numeric.begin(), numeric.end());
        ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
        // A package header packs the length into the low 24 bits and the type into the top 8. With
        // the defaults the opcodes take 26 + 6 + 17 + 4 = 53 bytes, so the length is 57.
        UINT32 forms = static_cast<UINT32>(4 + ifr.size()) | (UINT32{EFI_HII_PACKAGE_FORMS} << 24);
        // The list header: 16 bytes of GUID, left zero, and a 32-bit total that is filled in at
        // offset 16 once the packages are in, 20 + 57 + 4 = 81 by default.
        gPackageList.assign(20, 0);
        gPackageList.insert(gPackageList.end(), reinterpret_cast<UINT8*>(&forms),
                            reinterpret_cast<UINT8*>(&forms) + 4);
        gPackageList.insert(gPackageList.end(), ifr.begin(), ifr.end());
        gPackageList.insert(gPackageList.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
        UINT32 total = static_cast<UINT32>(gPackageList.size());
        std::memcpy(gPackageList.data() + 16, &total, 4);
    }
    std::u16string Header() {
        EFI_STRING header = HiiConfigHeaderBuild(&kStoreGuid, u"Cfg", gDriver);
        std::u16string text = Text(header);
        PoolFree(header);
        return text;
    }
    // Lets the routing double answer with this driver's header and the given elements, then checks
    // them against the form. TRUE means that no value was refused, which includes values that no
    // question covers.
    BOOLEAN Check(const std::u16string& elements) {
        gConfig = Header() + elements;
        std::u16string request = Header();
        return HiiConfigValueAction(request.data(), 0, HII_VALUE_ACTION_CHECK);
    }
    EFI_HII_CONFIG_ROUTING_PROTOCOL routing_{};
    EFI_HII_DATABASE_PROTOCOL database_{};
};

TEST_F(HiiCheckEngineTest, NumericRange) {
    FormWithNumeric();
    // 0b is 11, one above the maximum. The next line shows that the maximum itself, 0a or 10,
    // still passes.
    EXPECT_FALSE(Check(u"&OFFSET=0&WIDTH=1&VALUE=0b"));
    EXPECT_TRUE(Check(u"&OFFSET=0&WIDTH=1&VALUE=0a"));
    // No block covers the question: it passes untested.
    EXPECT_TRUE(Check(u"&OFFSET=4&WIDTH=1&VALUE=ff"));
}

TEST_F(HiiCheckEngineTest, EachSectionIsFoundBackOrSkippedAsItsHeaderSays) {
    FormWithNumeric();
    const std::u16string bad_value = u"&OFFSET=0&WIDTH=1&VALUE=0b"; // fails wherever it is checked
    std::u16string unknown_path = Header();
    // The last eight digits are the end node, so the two before them are the last data byte of the
    // driver's node, 01. Changing it keeps the path well formed but leads to no handle.
    unknown_path.replace(unknown_path.size() - 10, 2, u"07"); // the driver's path with another node value
    struct Case {
        const char* name;
        std::u16string results;
        // Null stands for the driver itself, as FakeOwner then returns gDriver.
        EFI_HANDLE owner;
        EFI_STATUS alt_status;
        bool result;
    };
    // A header that cannot be led back to a driver fails the whole check, while a store without a
    // form or a configuration is passed over. The last case has the same bad value as the skipped
    // ones and fails, so their success comes from skipping.
    const Case cases[] = {
        {"results without a header", u"NAME=0043&PATH=00" + bad_value, nullptr, EFI_SUCCESS, false},
        {"no driver has the path", unknown_path + bad_value, nullptr, EFI_SUCCESS, false},
        // Another driver's package list: this store's form is unknown, the section is skipped.
        {"no package list of the driver", Header() + bad_value, reinterpret_cast<EFI_HANDLE>(&gOwner),
         EFI_SUCCESS, true},
        {"no configuration for the store", Header() + bad_value, nullptr, EFI_NOT_FOUND, true},
        {"the store checked", Header() + bad_value, nullptr, EFI_SUCCESS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three globals are set for each case, so none inherits an answer from the one before
        // it.
        gConfig = c.results;
        gOwner = c.owner;
        gAltStatus = c.alt_status;
        std::u16string request = Header();
        EXPECT_EQ(HiiConfigValueAction(request.data(), 0, HII_VALUE_ACTION_CHECK) != FALSE, c.result);
    }
}

TEST_F(HiiCheckEngineTest, StringQuestionOpcodeIsNotAVariableStore) {
    // 0x1C is the string question; a store announced with it is no store, so the form has nothing to check.
    FormWithNumeric(EFI_IFR_STRING_OP);
    // The value 11 is out of range and fails with a real store, so TRUE here shows that the
    // numeric was not tested.
    EXPECT_TRUE(Check(u"&OFFSET=0&WIDTH=1&VALUE=0b"));
}

TEST_F(HiiCheckEngineTest, OffsetPlusWidthThatWouldWrapIsRefused) {
    FormWithNumeric();
    // In 64 bits this sum wraps to 1, and a plain comparison of block ends would take it for a
    // small block.
    EXPECT_FALSE(Check(u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=00"));
    // Here the width is the huge part: 0x8000 + 0xffffffffffff9000 wraps to 0x1000.
    EXPECT_FALSE(Check(u"&OFFSET=8000&WIDTH=ffffffffffff9000&VALUE=00"));
    // Nothing wraps here, but a block of width zero is refused as well.
    EXPECT_FALSE(Check(u"&OFFSET=0&WIDTH=0&VALUE=00"));
}

TEST_F(HiiCheckEngineTest, OpcodeOfLengthZeroEndsTheWalk) {
    FormWithNumeric();
    // Turn the numeric's length into 0: the walk must stop with a failure instead of spinning on it.
    auto at = gPackageList.size() - 4 - 4 - 17;
    // The position is counted back from the end: the end package of 4, two end opcodes of 2 each
    // and the numeric of 17. This stops the test if the layout built by FormWithNumeric changes.
    ASSERT_EQ(gPackageList[at], EFI_IFR_NUMERIC_OP);
    gPackageList[at + 1] = 0;
    // 5 lies within 1 to 10, so the failure comes from the broken length and not from the range
    // check.
    EXPECT_FALSE(Check(u"&OFFSET=0&WIDTH=1&VALUE=05"));
}

} // namespace
