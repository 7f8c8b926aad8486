// The configuration routing stand-in: the block conversions of the configuration-string grammar (with offsets
// and widths from outside checked before memory is touched), alternative configurations, and extract, route
// and export through a driver's config access protocol with the defaults of its form added.
#include "hii/hii_stand_ins.h"
#include "hii/tests/hii_test_support.h"

#include "dxe/locate_device_path.h"

#include <gtest/gtest.h>

namespace simvm::hii {
namespace {

using testing::AsList;
using testing::BufferStoreDriver;
using testing::FormsPackage;
using testing::PackageList;
using testing::VarStoreOp;

const EFI_GUID kStoreGuid = {0x5A5A5A5A, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}};
const EFI_GUID kListGuid = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// One PCI node (function 0, device 1) and the four-byte end node. Node lengths are little-endian
// 16-bit numbers, hence 6, 0 and 4, 0.
const std::vector<std::uint8_t> kDriverPath = {0x01, 0x01, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0};

class ConfigRoutingTest : public ::testing::Test {
protected:
    // Takes over a string the protocol allocated: it copies the text, then frees the pool memory.
    // The caller's pointer dangles afterwards, so each result may go through here once only. A
    // null string becomes "<null>", so a comparison fails with readable output instead of
    // crashing.
    std::u16string Text(EFI_STRING text) {
        std::u16string out = text == nullptr ? u"<null>" : std::u16string(text);
        if (text != nullptr) {
            core_.FreePool(text);
        }
        return out;
    }
    // A form of the driver's store: a one-of at offset 0 (default option 2, manufacturing default 3 through a
    // default opcode), a check box at offset 1 with its default bit, a numeric at 2 without a default.
    std::vector<std::uint8_t> StoreForm() {
        // Store id 1, four bytes long. The questions below refer to it by that id.
        std::vector<std::uint8_t> ifr = VarStoreOp(kStoreGuid, 1, 4, "Cfg");
        // The length byte 0x86 is 6 with the scope bit 0x80 set, so everything up to the matching
        // end opcode belongs to form 1.
        ifr.insert(ifr.end(), {EFI_IFR_FORM_OP, 0x86, 1, 0, 0, 0});
        std::vector<std::uint8_t> one_of(17, 0);
        one_of[0] = EFI_IFR_ONE_OF_OP;
        // The scope bit makes the options and the default opcode below children of this question.
        // Without it they would belong to the form, and the end opcode after them would close the
        // form too early.
        one_of[1] = 0x80 | 17;
        one_of[8] = 1; // store id; offset 0; 1-byte values
        ifr.insert(ifr.end(), one_of.begin(), one_of.end());
        ifr.insert(ifr.end(), {EFI_IFR_ONE_OF_OPTION_OP, 7, 0, 0, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1});
        // The option flagged as default gives value 2 for default id 0, which the extract test
        // sees as ALTCFG=0000.
        ifr.insert(ifr.end(),
                   {EFI_IFR_ONE_OF_OPTION_OP, 7, 0, 0, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2});
        // Default id 1 with value 3, seen in the extract test as ALTCFG=0001. An option flag
        // cannot carry the id, so this default needs its own opcode.
        ifr.insert(ifr.end(), {EFI_IFR_DEFAULT_OP, 6, 1, 0, EFI_IFR_TYPE_NUM_SIZE_8, 3});
        ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2});
        // No scope bit here, so no end opcode follows. Bytes 8 and 10 are the store id and the
        // offset, both 1, and the last byte is the flag that makes "checked" the default.
        ifr.insert(ifr.end(), {EFI_IFR_CHECKBOX_OP, 14, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x01});
        std::vector<std::uint8_t> numeric(17, 0);
        numeric[0] = EFI_IFR_NUMERIC_OP;
        numeric[1] = 17;
        numeric[8] = 1;
        // Offset 2 in the store. With no default opcode and no scope, this question must not turn
        // up in any ALTCFG section.
        numeric[10] = 2;
        ifr.insert(ifr.end(), numeric.begin(), numeric.end());
        // Closes the form. It has to stay the last two bytes, because the zero-length test inserts
        // its opcode just in front of it.
        ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2});
        return ifr;
    }
    // Wraps the opcodes in a forms package and registers it for the given driver handle. That
    // handle is what lets the routing code connect the form's defaults with the driver's
    // configuration. A failed registration is recorded but does not stop the test.
    EFI_HII_HANDLE RegisterForm(const std::vector<std::uint8_t>& ifr, EFI_HANDLE driver) {
        EFI_HII_HANDLE handle = nullptr;
        EXPECT_EQ(hii_.Database().NewPackageList(AsList(PackageList(kListGuid, {FormsPackage(ifr)})), driver,
                                                 &handle),
                  EFI_SUCCESS);
        return handle;
    }

    // The order of these members matters: hii_ is built from core_, and routing_ is fetched from
    // hii_, so each needs the one before it.
    dxe::DxeCore core_;
    HiiStandIns hii_{core_};
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing_ = hii_.Routing().Protocol();
};

TEST_F(ConfigRoutingTest, BlockToConfigSpellsEachBlockBigEndian) {
    const UINT8 block[] = {0x11, 0x22, 0x33, 0x44};
    std::u16string request = u"GUID=00&NAME=0041&PATH=00";
    EFI_STRING config = nullptr;
    EFI_STRING progress = nullptr;
    // A malformed header (GUID of one byte) is refused at the start.
    EXPECT_EQ(routing_->BlockToConfig(routing_, request.data(), block, 4, &config, &progress),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(progress, request.data());

    // Blocks may also come without a header, as long as they follow the grammar from the leading
    // '&'.
    request = u"&OFFSET=1&WIDTH=2&OFFSET=0003&WIDTH=1";
    ASSERT_EQ(routing_->BlockToConfig(routing_, request.data(), block, 4, &config, &progress), EFI_SUCCESS);
    // The request's own spelling is kept ("1" stays "1", "0003" stays "0003") and only VALUE is
    // added. The block is read as a little-endian number: offset 1, width 2 covers 22 33 and is
    // written 3322.
    EXPECT_EQ(Text(config), u"&OFFSET=1&WIDTH=2&VALUE=3322&OFFSET=0003&WIDTH=1&VALUE=44");
    // On success progress points at the terminating null, one past the last character.
    EXPECT_EQ(progress, request.data() + request.size());
}

// Each case fails on one element, and progress must point at the start of that element, not at the
// bad digit. "&OFFSET=0&WIDTH=8" has 17 characters, so a failure in the second element gives index
// 17.
TEST_F(ConfigRoutingTest, BlockToConfigChecksEveryBlockAgainstTheBuffer) {
    const UINT8 block[8] = {};
    struct Case {
        std::u16string request;
        EFI_STATUS status;
        std::size_t progress; // index of the element that failed
    };
    const Case cases[] = {
        {u"&OFFSET=0&WIDTH=8&OFFSET=7&WIDTH=2", EFI_DEVICE_ERROR, 17},    // one byte past the end
        {u"&OFFSET=ffffffffffffffff&WIDTH=2", EFI_DEVICE_ERROR, 0},       // offset + width wraps to 1
        {u"&OFFSET=2&WIDTH=fffffffffffffffe", EFI_DEVICE_ERROR, 0},       // likewise with a huge width
        {u"&OFFSET=10000000000000000&WIDTH=1", EFI_INVALID_PARAMETER, 0}, // 65 bits
        {u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 0},
        {u"&OFFSET=0&WIDTH=1&OFFSET=x&WIDTH=1", EFI_INVALID_PARAMETER, 17},
        {u"&OFFSET=0", EFI_INVALID_PARAMETER, 0},
        {u"OFFSET=0&WIDTH=9", EFI_DEVICE_ERROR, 0}, // the form browser's body without its leading '&'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request.begin(), c.request.end()));
        // Progress points into the string that was passed, so the comparison needs this one copy
        // for both the call and the check.
        std::u16string request = c.request;
        EFI_STRING config = nullptr;
        EFI_STRING progress = nullptr;
        EXPECT_EQ(routing_->BlockToConfig(routing_, request.data(), block, sizeof(block), &config, &progress),
                  c.status);
        EXPECT_EQ(progress, request.data() + c.progress);
        // No partial result: even where the first element was good, the caller gets no string and
        // has nothing to free.
        EXPECT_EQ(config, nullptr);
    }
}

TEST_F(ConfigRoutingTest, ConfigToBlockWritesOnlyAfterEveryElementChecks) {
    // The filler 0xEE shows which bytes were written. Byte 2 is named by no element and has to
    // keep it.
    std::vector<UINT8> block(4, 0xEE);
    std::u16string response = u"&OFFSET=0&WIDTH=2&VALUE=0102&OFFSET=3&WIDTH=1&VALUE=7";
    UINTN size = block.size();
    EFI_STRING progress = nullptr;
    ASSERT_EQ(routing_->ConfigToBlock(routing_, response.data(), block.data(), &size, &progress),
              EFI_SUCCESS);
    // VALUE=0102 is a number stored with its low byte first, giving 02 01. VALUE=7 shows that a
    // single digit is enough for a one-byte width.
    EXPECT_EQ(block, (std::vector<UINT8>{0x02, 0x01, 0xEE, 0x07}));
    // Size is both input and output. Here the capacity passed in and the end of the last element
    // (3 + 1) are both 4.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(progress, response.data() + response.size());

    struct Case {
        std::u16string response;
        EFI_STATUS status;
        // For a buffer that is too small this is the size needed, offset 4 + width 2 = 6. The
        // malformed cases leave the 4 that was passed in.
        UINTN size_after;
    };
    const Case cases[] = {
        // The second element does not fit: the first is not written either, and the size needed is given.
        {u"&OFFSET=0&WIDTH=1&VALUE=55&OFFSET=4&WIDTH=2&VALUE=0", EFI_BUFFER_TOO_SMALL, 6},
        // offset + width would wrap around to 1, which would "fit".
        {u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=00", EFI_INVALID_PARAMETER, 4},
        {u"&OFFSET=0&WIDTH=1&VALUE=0155", EFI_INVALID_PARAMETER, 4}, // a value wider than its width
        {u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 4},
        {u"&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.response.begin(), c.response.end()));
        std::vector<UINT8> untouched(4, 0xEE);
        std::u16string text = c.response;
        // Must be set again for each case, since the first one leaves 6 behind, more than the
        // buffer holds.
        size = untouched.size();
        EXPECT_EQ(routing_->ConfigToBlock(routing_, text.data(), untouched.data(), &size, &progress),
                  c.status);
        EXPECT_EQ(untouched, std::vector<UINT8>(4, 0xEE));
        EXPECT_EQ(size, c.size_after);
    }
    // Leading zeros beyond the width are fine, and a header in front is skipped.
    BufferStoreDriver driver(core_, routing_, kStoreGuid, u"Cfg", kDriverPath, 4);
    // Width 1 takes two digits, so the first two of "0009" are surplus but zero. "0155" above has
    // a surplus digit that is not zero and is refused.
    response = driver.Header() + u"&OFFSET=2&WIDTH=1&VALUE=0009";
    size = block.size();
    ASSERT_EQ(routing_->ConfigToBlock(routing_, response.data(), block.data(), &size, &progress),
              EFI_SUCCESS);
    EXPECT_EQ(block[2], 0x09);
}

// The response holds three sections with the same header: the current configuration (value 5),
// then the alternatives 0000 (value 2) and 0001 (value 3). A different value in each shows which
// section was picked.
TEST_F(ConfigRoutingTest, AltConfigPicksTheSectionOfTheStore) {
    BufferStoreDriver driver(core_, routing_, kStoreGuid, u"Cfg", kDriverPath, 4);
    const std::u16string header = driver.Header();
    std::u16string response = header + u"&OFFSET=0&WIDTH=1&VALUE=05&" + header +
                              u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=02&" + header +
                              u"&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=03";
    std::u16string name = u"Cfg";
    auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kDriverPath.data());
    EFI_STRING alt = nullptr;
    // A null id asks for the section that has no ALTCFG element, the current configuration.
    ASSERT_EQ(
        routing_->GetAltConfig(routing_, response.data(), &kStoreGuid, name.data(), path, nullptr, &alt),
        EFI_SUCCESS);
    EXPECT_EQ(Text(alt), header + u"&OFFSET=0&WIDTH=1&VALUE=05");
    const UINT16 manufacturing = 1;
    ASSERT_EQ(routing_->GetAltConfig(routing_, response.data(), &kStoreGuid, name.data(), path,
                                     &manufacturing, &alt),
              EFI_SUCCESS);
    // The ALTCFG element is left out of the returned text, so the result can be used as an
    // ordinary configuration string.
    EXPECT_EQ(Text(alt), header + u"&OFFSET=0&WIDTH=1&VALUE=03");
    const UINT16 missing = 2;
    EXPECT_EQ(
        routing_->GetAltConfig(routing_, response.data(), &kStoreGuid, name.data(), path, &missing, &alt),
        EFI_NOT_FOUND);
    std::u16string other = u"Other";
    // GUID and path still match here; the differing name alone is enough to rule out every
    // section.
    EXPECT_EQ(
        routing_->GetAltConfig(routing_, response.data(), &kStoreGuid, other.data(), path, nullptr, &alt),
        EFI_NOT_FOUND);
}

TEST_F(ConfigRoutingTest, ExtractAddsTheFormDefaultsAndRouteReachesTheDriver) {
    BufferStoreDriver driver(core_, routing_, kStoreGuid, u"Cfg", kDriverPath, 4);
    // Read as one little-endian number of four bytes this is 00070001, the value expected below.
    driver.store = {1, 0, 7, 0};
    RegisterForm(StoreForm(), driver.handle);
    const std::u16string header = driver.Header();

    // A header with no blocks asks for the whole store.
    std::u16string request = header;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    ASSERT_EQ(routing_->ExtractConfig(routing_, request.data(), &progress, &results), EFI_SUCCESS);
    // The first section is the driver's own answer, spelt with short numbers. The ALTCFG sections
    // are added by the routing code with four-digit offsets and widths. The one-of appears under
    // both ids, the check box under 0000 only, and the numeric under neither.
    EXPECT_EQ(Text(results), header + u"&OFFSET=0&WIDTH=4&VALUE=00070001" +                        //
                                 u"&" + header + u"&ALTCFG=0000&OFFSET=0000&WIDTH=0001&VALUE=02" + //
                                 u"&OFFSET=0001&WIDTH=0001&VALUE=01" +                             //
                                 u"&" + header + u"&ALTCFG=0001&OFFSET=0000&WIDTH=0001&VALUE=03");
    EXPECT_EQ(progress, request.data() + request.size());

    // A request that names blocks gets the defaults inside them only.
    request = header + u"&OFFSET=1&WIDTH=1";
    ASSERT_EQ(routing_->ExtractConfig(routing_, request.data(), &progress, &results), EFI_SUCCESS);
    // The driver still answers with its whole store, but the defaults are limited to byte 1. That
    // leaves the check box; the 0001 section vanishes altogether, as its only entry is at offset
    // 0.
    EXPECT_EQ(Text(results), header + u"&OFFSET=0&WIDTH=4&VALUE=00070001&" + header +
                                 u"&ALTCFG=0000&OFFSET=0001&WIDTH=0001&VALUE=01");

    std::u16string configuration = header + u"&OFFSET=2&WIDTH=2&VALUE=0309";
    ASSERT_EQ(routing_->RouteConfig(routing_, configuration.data(), &progress), EFI_SUCCESS);
    // VALUE=0309 at offset 2 puts 09 in byte 2 and 03 in byte 3, while the bytes not named keep
    // their contents.
    EXPECT_EQ(driver.store, (std::vector<std::uint8_t>{1, 0, 9, 3}));

    // Export walks the registered forms and asks the driver for each store.
    ASSERT_EQ(routing_->ExportConfig(routing_, &results), EFI_SUCCESS);
    // Only the beginning is compared; the '&' at its end shows that the default sections follow.
    // The value includes the change routed just above.
    EXPECT_TRUE(Text(results).starts_with(header + u"&OFFSET=0&WIDTH=4&VALUE=03090001&"));
}

TEST_F(ConfigRoutingTest, SectionsWithoutADriverReportWhere) {
    BufferStoreDriver driver(core_, routing_, kStoreGuid, u"Cfg", kDriverPath, 4);
    // Differs from the driver's path only in the device number, 2 instead of 1, so a match on GUID
    // and name alone would be wrong.
    const std::vector<std::uint8_t> other_path = {0x01, 0x01, 6, 0, 0, 2, 0x7F, 0xFF, 4, 0};
    const std::u16string stray = BuildConfigHeader(kStoreGuid, u"Cfg", other_path.data(), other_path.size());
    std::u16string request = driver.Header() + u"&" + stray;
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    EXPECT_EQ(routing_->ExtractConfig(routing_, request.data(), &progress, &results), EFI_NOT_FOUND);
    // The + 1 steps over the '&' between the sections: progress points at the "GUID" of the
    // section that has no driver.
    EXPECT_EQ(progress, request.data() + driver.Header().size() + 1);
    // The first section could have been answered, but one section without a driver makes the whole
    // request fail without a result.
    EXPECT_EQ(results, nullptr);

    std::u16string configuration = stray + u"&OFFSET=0&WIDTH=1&VALUE=01";
    EXPECT_EQ(routing_->RouteConfig(routing_, configuration.data(), &progress), EFI_NOT_FOUND);
    EXPECT_EQ(progress, configuration.data());
    std::u16string garbage = u"GUID=zz";
    EXPECT_EQ(routing_->RouteConfig(routing_, garbage.data(), &progress), EFI_INVALID_PARAMETER);
    // Neither the section for an unknown path nor the malformed header got as far as the driver.
    EXPECT_EQ(driver.routes, 0);
}

TEST_F(ConfigRoutingTest, AnOpcodeOfLengthZeroEndsTheDefaultsWalk) {
    BufferStoreDriver driver(core_, routing_, kStoreGuid, u"Cfg", kDriverPath, 4);
    auto ifr = StoreForm();
    // The position is just before the form's end opcode, after all the questions. The walk has
    // therefore already met valid defaults when it reaches the bad opcode, and the result below
    // shows that these are dropped as well.
    ifr.insert(ifr.end() - 2, {EFI_IFR_SUBTITLE_OP, 0}); // length 0 would never advance
    RegisterForm(ifr, driver.handle);
    std::u16string request = driver.Header();
    EFI_STRING progress = nullptr;
    EFI_STRING results = nullptr;
    ASSERT_EQ(routing_->ExtractConfig(routing_, request.data(), &progress, &results), EFI_SUCCESS);
    EXPECT_EQ(Text(results),
              driver.Header() + u"&OFFSET=0&WIDTH=4&VALUE=00000000"); // no defaults from bad IFR
}

TEST_F(ConfigRoutingTest, BrowserDataIsReadAndWritten) {
    auto& browser = hii_.Browser();
    auto* protocol = browser.Protocol();
    std::u16string name = u"Cfg";
    // A size of 0 with a valid address for the text, so the first call can only ask; it must not
    // write to probe.
    UINTN size = 0;
    CHAR16 probe = 0;
    EXPECT_EQ(protocol->BrowserCallback(protocol, &size, &probe, TRUE, &kStoreGuid, name.data()),
              EFI_NOT_FOUND);

    // The browser now holds its own two-byte copy under this GUID and name, and the same call
    // finds it.
    browser.OpenStore(kStoreGuid, name, {0x01, 0x02});
    EXPECT_EQ(protocol->BrowserCallback(protocol, &size, &probe, TRUE, &kStoreGuid, name.data()),
              EFI_BUFFER_TOO_SMALL);
    // Sizes are in bytes, terminator included.
    EXPECT_EQ(size, (33u + 1) * sizeof(CHAR16));
    // 34 elements, the last for the terminator. The comparison below goes through c_str() so that
    // it stops at the terminator and not at the string's full length.
    std::u16string text(size / sizeof(CHAR16), u'\0');
    ASSERT_EQ(protocol->BrowserCallback(protocol, &size, text.data(), TRUE, &kStoreGuid, name.data()),
              EFI_SUCCESS);
    EXPECT_EQ(std::u16string(text.c_str()), u"OFFSET=0000&WIDTH=0002&VALUE=0201");

    std::u16string change = u"OFFSET=1&WIDTH=1&VALUE=aa";
    // The write succeeds with size 0, so the length of the text comes from its terminator and not
    // from this argument.
    size = 0;
    ASSERT_EQ(protocol->BrowserCallback(protocol, &size, change.data(), FALSE, &kStoreGuid, name.data()),
              EFI_SUCCESS);
    EXPECT_EQ(browser.StoreBytes(kStoreGuid, name), (std::vector<std::uint8_t>{0x01, 0xAA}));
    // Past the store, or malformed: the browser's copy stays as it was.
    std::u16string past = u"OFFSET=0&WIDTH=1&VALUE=00&OFFSET=2&WIDTH=1&VALUE=00";
    // The first element would fit and set byte 0 to 0, but the second starts at offset 2 of a
    // two-byte store. The copy checked below still has 0x01, so nothing is applied before all
    // elements are checked.
    EXPECT_EQ(protocol->BrowserCallback(protocol, &size, past.data(), FALSE, &kStoreGuid, name.data()),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(browser.StoreBytes(kStoreGuid, name), (std::vector<std::uint8_t>{0x01, 0xAA}));
}

TEST_F(ConfigRoutingTest, LocateDevicePathFindsTheLongestPrefix) {
    // Handles for PCI root (path A) and a device below it (A + B); a search for A + B + C ends at the device.
    const std::vector<std::uint8_t> root = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A,
                                            0,    0,    0,  0, 0x7F, 0xFF, 4,    0};
    // The end node's four bytes are cut off before another node is appended; otherwise the path
    // would stop at the first end node.
    std::vector<std::uint8_t> device(root.begin(), root.end() - 4);
    device.insert(device.end(), {0x01, 0x01, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0});
    std::vector<std::uint8_t> search(device.begin(), device.end() - 4);
    search.insert(search.end(), {0x04, 0x04, 6, 0, u'a', 0, 0x7F, 0xFF, 4, 0});
    EFI_HANDLE root_handle = nullptr;
    EFI_HANDLE device_handle = nullptr;
    ASSERT_EQ(core_.InstallProtocol(&root_handle, gEfiDevicePathProtocolGuid,
                                    const_cast<std::uint8_t*>(root.data())),
              EFI_SUCCESS);
    ASSERT_EQ(core_.InstallProtocol(&device_handle, gEfiDevicePathProtocolGuid, device.data()), EFI_SUCCESS);

    EFI_GUID guid = gEfiDevicePathProtocolGuid;
    // LocateDevicePath moves this pointer along the caller's own path, so it has to be set again
    // before each search.
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(search.data());
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(core_.BootServices()->LocateDevicePath(&guid, &remaining, &found), EFI_SUCCESS);
    EXPECT_EQ(found, device_handle);
    // What remains starts at the first node the handle did not cover. The device path without its
    // end node has 18 bytes (12 + 6), so the file node begins at offset 18 of the search path.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(remaining), search.data() + device.size() - 4);

    // A path that shares only part of a node with the device is no match for it.
    std::vector<std::uint8_t> unrelated = {0x03, 0x05, 5, 0, 9, 0x7F, 0xFF, 4, 0};
    remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(unrelated.data());
    EXPECT_EQ(core_.BootServices()->LocateDevicePath(&guid, &remaining, &found), EFI_NOT_FOUND);
    // A node of length 0 in the searched path is refused instead of walked for ever.
    std::vector<std::uint8_t> broken = {0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0};
    remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(broken.data());
    EXPECT_EQ(core_.BootServices()->LocateDevicePath(&guid, &remaining, &found), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace simvm::hii
