// MemoryClearLock against the lock rules of the TCG specification for Platform Reset Attack Mitigation: the
// rules are a table of their own here, written from those TCG rules; each write's acceptance is compared
// with it, and the driver's status on a refusal is EFI_INVALID_PARAMETER.
#include <cstring>
#include <string>

#include "services_fixture.h"

namespace {

using services_tests::ServicesFixture;
using services_tests::TempFile;

constexpr EFI_GUID kRequestGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID kLockGuid = {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr EFI_GUID kOtherGuid = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const std::u16string kRequest = u"MemoryOverwriteRequestControl";
const std::u16string kLock = u"MemoryOverwriteRequestControlLock";
constexpr UINT32 kNvBsRt = 7;

// The TCG rules for a write of one of the two variables.
struct TcgRules {
    bool Locked = false; // the lock holds 1: until the next boot neither variable changes
    bool Allows(bool lock_variable, UINT32 attributes, const std::vector<std::uint8_t>& data) const {
        if (Locked || attributes == 0 || data.empty()) {
            return false; // read-only once locked; deletion is never allowed
        }
        if (data.size() != 1) {
            return false; // both are one byte
        }
        return !lock_variable || data[0] == 0 || data[0] == 1; // the lock: 0 unlocked, 1 locked
    }
};

class MemoryClearLockTest : public ServicesFixture {
protected:
    void Boot() {
        simvm::smm::SmmServicesOptions options;
        options.Flash = false;
        options.VariableFile = Variables.path();
        Start(options, {"MemoryClearLock"});
        ASSERT_EQ(Loaded["MemoryClearLock"], EFI_SUCCESS) << Output();
    }
    EFI_STATUS Write(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                     const std::vector<std::uint8_t>& data) {
        EFI_STATUS status = EFI_SUCCESS;
        InSmm([&] {
            status = M->Variables().Set(name.c_str(), guid, attributes, data.size(),
                                        data.empty() ? nullptr : data.data());
        });
        return status;
    }
    const simvm::dxe::VariableStore::Variable* Stored(const std::u16string& name, const EFI_GUID& guid) {
        return M->Dxe().Variables().Find(name, guid);
    }
    TempFile Variables{"memory_clear_lock_variables", ".nvs"};
};

TEST_F(MemoryClearLockTest, EveryBootCreatesTheLockUnlocked) {
    Boot();
    EXPECT_TRUE(Logged("MorLockDriverEntryPointSmm\r\n"));
    const auto* lock = Stored(kLock, kLockGuid);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->attributes, kNvBsRt);
    EXPECT_EQ(lock->data, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(M->Variables().CheckHandlers(), 1u);
    EXPECT_EQ(Write(kLock, kLockGuid, kNvBsRt, {1}), EFI_SUCCESS);
    // The lock survives in the store, and the next boot clears it before anything can be checked.
    Restart();
    ASSERT_NE(Stored(kLock, kLockGuid), nullptr);
    EXPECT_EQ(Stored(kLock, kLockGuid)->data, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(Write(kRequest, kRequestGuid, kNvBsRt, {1}), EFI_SUCCESS);
}

TEST_F(MemoryClearLockTest, WritesFollowTheTcgRules) {
    Boot();
    struct Step {
        bool lock;
        UINT32 attributes;
        std::vector<std::uint8_t> data;
    };
    TcgRules rules;
    const std::vector<Step> steps = {
        {true, kNvBsRt, {0}}, {true, kNvBsRt, {2}},  {true, kNvBsRt, {0, 0}}, {true, kNvBsRt, {}},
        {true, 0, {0}},       {false, kNvBsRt, {1}}, {false, kNvBsRt, {2}},   {false, kNvBsRt, {1, 0}},
        {false, kNvBsRt, {}}, {false, 0, {1}},       {true, kNvBsRt, {1}}, // now locked
        {true, kNvBsRt, {0}}, {true, kNvBsRt, {1}},  {false, kNvBsRt, {0}},   {false, kNvBsRt, {1}},
        {false, kNvBsRt, {}}, {true, 0, {0}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const bool allowed = rules.Allows(s.lock, s.attributes, s.data);
        const EFI_STATUS status =
            Write(s.lock ? kLock : kRequest, s.lock ? kLockGuid : kRequestGuid, s.attributes, s.data);
        EXPECT_EQ(status == EFI_SUCCESS, allowed) << "step " << i;
        if (!allowed) {
            EXPECT_EQ(status, EFI_INVALID_PARAMETER) << "step " << i;
        }
        if (allowed && s.lock && s.data == std::vector<std::uint8_t>{1}) {
            rules.Locked = true;
        }
    }
    ASSERT_TRUE(rules.Locked);
    EXPECT_EQ(Stored(kRequest, kRequestGuid)->data, (std::vector<std::uint8_t>{2}));
}

TEST_F(MemoryClearLockTest, OnlyTheTwoVariablesAreChecked) {
    Boot();
    ASSERT_EQ(Write(kLock, kLockGuid, kNvBsRt, {1}), EFI_SUCCESS);
    // Same names under other vendor GUIDs, other names under the two GUIDs.
    EXPECT_EQ(Write(kLock, kOtherGuid, kNvBsRt, {5, 6}), EFI_SUCCESS);
    EXPECT_EQ(Write(kRequest, kOtherGuid, kNvBsRt, {1, 2}), EFI_SUCCESS);
    EXPECT_EQ(Write(kRequest, kOtherGuid, kNvBsRt, {}), EFI_SUCCESS);
    EXPECT_EQ(Write(u"MemoryOverwrite", kRequestGuid, kNvBsRt, {9}), EFI_SUCCESS);
}

TEST_F(MemoryClearLockTest, ALockThatCannotBeReadDoesNotBlockWrites) {
    Boot();
    ASSERT_EQ(Write(kLock, kLockGuid, kNvBsRt, {1}), EFI_SUCCESS);
    EXPECT_EQ(Write(kRequest, kRequestGuid, kNvBsRt, {1}), EFI_INVALID_PARAMETER);
    // Gone from the store behind the check's back.
    ASSERT_EQ(M->Dxe().Variables().Set(kLock.c_str(), &kLockGuid, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Write(kRequest, kRequestGuid, kNvBsRt, {1}), EFI_SUCCESS);
}

} // namespace
