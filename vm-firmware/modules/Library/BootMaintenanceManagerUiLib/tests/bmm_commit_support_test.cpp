// The varstore layout and the commit helpers that work on arrays alone.
#include "Library/BootMaintenanceManagerUiLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the varstore layout and the array helpers without a variable store or loaded menus. The
// order tests mostly go through this helper, which copies the displayed values into a zero-filled
// field longer than the menu limit, applies them and returns the changed order. The other tests
// call their function directly with hand-made fields and request strings.
std::vector<UINT16> Apply(std::vector<UINT16> order, const std::vector<UINT32>& displayed) {
    std::vector<UINT32> places(BMM_MAX_MENU_NUMBER + 20, 0);
    std::copy(displayed.begin(), displayed.end(), places.begin());
    BmmOrderApply(order.data(), order.size(), places.data(), displayed.size());
    return order;
}

TEST(BmmData, FieldsLieAtTheirOffsets) {
    BMM_FAKE_NV_DATA data{};
    auto at = [&](const void* field) {
        return static_cast<size_t>(static_cast<const UINT8*>(field) - reinterpret_cast<const UINT8*>(&data));
    };
    // The commit reports failures by field offset, so a shifted field would break that.
    // BootOptionOrder[1] at 832 puts the array's start at 828, which is 033C in the request
    // strings.
    EXPECT_EQ(sizeof(data), 3576u);
    EXPECT_EQ(at(&data.NextBootIndex), 4u);
    EXPECT_EQ(at(&data.BootOptionOrder[1]), 832u);
    EXPECT_EQ(at(&data.DriverOptionOrder[99]), 1624u);
    EXPECT_EQ(at(&data.NewBootData[126]), 3114u);
    EXPECT_EQ(at(&data.ReconnectFlag), 3573u);
}

TEST(BmmFieldString, AFieldWithoutTerminatorGivesExactlyItsCharacters) {
    BMM_FAKE_NV_DATA data{};
    for (CHAR16& c : data.NewBootLabel) {
        c = u'x';
    }
    data.NewBootData[0] = u'y'; // the next field must not be read
    CHAR16 out[128];
    ASSERT_EQ(BmmFieldStringCopy(data.NewBootLabel, 100, out, 128), 100u);
    EXPECT_EQ(std::u16string(out), std::u16string(100, u'x'));

    const CHAR16 shortField[4] = {u'a', u'b', 0, u'z'};
    ASSERT_EQ(BmmFieldStringCopy(shortField, 4, out, 128), 2u);
    EXPECT_EQ(std::u16string(out), u"ab");
}

// Three characters need four places with the terminator, so a destination of three gives 0 instead
// of a shortened text.
TEST(BmmFieldString, ADestinationTooSmallIsLeftUntouched) {
    const CHAR16 field[3] = {u'a', u'b', u'c'};
    CHAR16 out[3] = {u'q', u'q', u'q'};
    EXPECT_EQ(BmmFieldStringCopy(field, 3, out, 3), 0u);
    EXPECT_EQ(out[0], u'q');
}

TEST(BmmProgress, OffsetSearchedInUpperThenLowerCase) {
    const CHAR16* upper = u"GUID=0&NAME=0&PATH=0&OFFSET=033C&WIDTH=0190&VALUE=00";
    // The result points at the "&" in front of the matching OFFSET: the three leading parts take
    // 20 characters and two separators, which puts that "&" at index 20.
    EXPECT_EQ(BmmProgressAtOffset(upper, 828), upper + 20);
    const CHAR16* lower = u"GUID=0&NAME=0&PATH=0&OFFSET=0000&WIDTH=0002&VALUE=00&OFFSET=033c&WIDTH=0190";
    // The first OFFSET block does not match and is passed over; the "&" of the second stands at
    // index 52.
    EXPECT_EQ(BmmProgressAtOffset(lower, 828), lower + 52);
    EXPECT_EQ(BmmProgressAtOffset(u"GUID=0&NAME=0&PATH=0&OFFSET=0000&WIDTH=0002", 828), nullptr);
    EXPECT_EQ(BmmProgressAtOffset(nullptr, 828), nullptr);
}

// Displayed values are numbers plus one, so 5, 2, 1 stand for options 4, 1 and 0.
TEST(BmmOrder, DisplayedNumbersMoveFirstOthersKeepTheirPlacesBehind) {
    // a legacy group 1, 2, 3 shows only 1: moving it first keeps 2 and 3 behind the moved options
    EXPECT_EQ(Apply({0, 1, 2, 3, 4}, {5, 2, 1}), (std::vector<UINT16>{4, 1, 0, 2, 3}));
    // a number found at no place is skipped
    EXPECT_EQ(Apply({0, 1, 2}, {3, 10, 1}), (std::vector<UINT16>{2, 0, 1}));
    // 0 ends the list
    EXPECT_EQ(Apply({0, 1, 2}, {3, 0, 1}), (std::vector<UINT16>{2, 0, 1}));
}

TEST(BmmOrder, OnlyTheFirstHundredPlacesAreUsed) {
    std::vector<UINT16> order;
    std::vector<UINT32> displayed;
    for (UINT16 n = 0; n < 110; n++) {
        order.push_back(n);
    }
    for (UINT32 n = 110; n > 0; n--) {
        displayed.push_back(n); // the reverse of all 110
    }
    std::vector<UINT32> places(displayed);
    // The full count of 110 is passed on purpose, so the limit of 100 has to come from
    // BmmOrderApply itself.
    BmmOrderApply(order.data(), order.size(), places.data(), places.size());
    // the first 100 places moved 109 down to 10 first; 0 to 9 keep their order behind
    EXPECT_EQ(order[0], 109);
    EXPECT_EQ(order[99], 10);
    EXPECT_EQ(order[100], 0);
    EXPECT_EQ(order[109], 9);
}

} // namespace
