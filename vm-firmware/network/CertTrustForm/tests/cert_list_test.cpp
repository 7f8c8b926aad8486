// The walk of "TlsCaCertificate" over signature lists that come from fw_cfg unchecked: the numbering of
// X.509 certificates over all lists, deletion dropping emptied lists, and lists that are not well formed
// (signature size below an owner GUID, a size below the headers or past the data) ending the walk, with a
// deletion then leaving the data as it was.
#include "CertList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kSha256 = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};

void Put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A list of the given type whose signatures are an owner GUID (first byte `owner + i`) and `data` bytes.
Bytes List(const EFI_GUID& type, std::size_t count, std::size_t data, std::uint8_t owner,
           std::uint32_t header_size = 0) {
    Bytes out(reinterpret_cast<const std::uint8_t*>(&type),
              reinterpret_cast<const std::uint8_t*>(&type) + 16);
    const auto size = static_cast<std::uint32_t>(16 + data);
    Put32(out, static_cast<std::uint32_t>(28 + header_size + count * size));
    Put32(out, header_size);
    Put32(out, size);
    out.resize(out.size() + header_size, 0xEE);
    for (std::size_t i = 0; i < count; i++) {
        Bytes entry(size, static_cast<std::uint8_t>(0xA0 + i));
        entry[0] = static_cast<std::uint8_t>(owner + i);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The owners' first bytes in walk order; `complete` whether the walk used every byte.
std::vector<std::uint8_t> Owners(const Bytes& data, bool* complete) {
    std::vector<std::uint8_t> owners;
    *complete = CertListWalk(
                    data.data(), data.size(),
                    [](VOID* context, UINTN number, const EFI_SIGNATURE_DATA* entry) {
                        auto* list = static_cast<std::vector<std::uint8_t>*>(context);
                        EXPECT_EQ(number, list->size());
                        list->push_back(reinterpret_cast<const std::uint8_t*>(entry)[0]);
                    },
                    &owners) != FALSE;
    return owners;
}

Bytes Deleted(const Bytes& data, std::size_t number, bool* removed) {
    Bytes out(data.size());
    UINTN size = 0;
    *removed = CertListDelete(data.data(), data.size(), number, out.data(), &size) != FALSE;
    out.resize(size);
    return out;
}

TEST(CertList, CertificatesAreNumberedOverEveryX509ListAndOtherListsAreSkipped) {
    const Bytes data = Cat({List(gEfiCertX509Guid, 2, 5, 0x10), List(kSha256, 1, 32, 0x50),
                            List(gEfiCertX509Guid, 1, 7, 0x20, 4)});
    bool complete = false;
    EXPECT_EQ(Owners(data, &complete), (std::vector<std::uint8_t>{0x10, 0x11, 0x20}));
    EXPECT_TRUE(complete);
}

TEST(CertList, DeletingALastCertificateDropsItsListAndKeepsTheRest) {
    const Bytes sha = List(kSha256, 1, 32, 0x50);
    const Bytes data = Cat({List(gEfiCertX509Guid, 2, 5, 0x10), sha, List(gEfiCertX509Guid, 1, 7, 0x20)});
    bool removed = false;
    EXPECT_EQ(Deleted(data, 2, &removed), Cat({List(gEfiCertX509Guid, 2, 5, 0x10), sha}));
    EXPECT_TRUE(removed);
    // The second certificate of the first list: the list shrinks by one signature.
    Bytes first = List(gEfiCertX509Guid, 1, 5, 0x10);
    EXPECT_EQ(Deleted(data, 1, &removed), Cat({first, sha, List(gEfiCertX509Guid, 1, 7, 0x20)}));
    EXPECT_TRUE(removed);
    // No such number: nothing to store.
    Deleted(data, 3, &removed);
    EXPECT_FALSE(removed);
}

Bytes WithField(Bytes list, std::size_t offset, std::uint32_t value) {
    std::memcpy(list.data() + offset, &value, 4);
    return list;
}

TEST(CertList, AListThatIsNotWellFormedEndsTheWalkAndDeletionLeavesTheData) {
    const Bytes good = List(gEfiCertX509Guid, 1, 5, 0x10);
    const Bytes bad_lists[] = {
        WithField(List(gEfiCertX509Guid, 1, 5, 0x20), 24, 0),       // signature size 0
        WithField(List(gEfiCertX509Guid, 1, 5, 0x20), 24, 15),      // below an owner GUID
        WithField(List(gEfiCertX509Guid, 1, 5, 0x20), 16, 27),      // below the list header
        WithField(List(gEfiCertX509Guid, 1, 5, 0x20), 20, 0x10000), // optional header past the list
        WithField(List(gEfiCertX509Guid, 1, 5, 0x20), 16, 0x1000),  // past the data
        Bytes(20, 0),                                               // a header cut short
    };
    for (const Bytes& bad : bad_lists) {
        const Bytes data = Cat({good, bad});
        bool complete = true;
        EXPECT_EQ(Owners(data, &complete), (std::vector<std::uint8_t>{0x10}));
        EXPECT_FALSE(complete);
        bool removed = true;
        Deleted(data, 0, &removed);
        EXPECT_FALSE(removed);
    }
}

} // namespace
