// pcd-db's image against bytes worked out by hand from the image layout, the header it writes, pinned token
// numbers, names, the default-store buffer, and its errors and exit statuses.
#include "pcd_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using pcddb::BuildPcdImage;
using pcddb::ParsePcdManifest;

std::uint32_t U32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t U16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}
std::uint64_t U64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, 8);
    return value;
}

const char* const kSmall = R"(names off
space S 6E1B4B2C-3F5A-4D8E-9C07-1A2B3C4D5E6F
token S.A uint16 default=5
token S.B uint32 default=0
token S.C bool ex=0x1001 default=1
sku 2
  delta S.A 10
)";

TEST(PcdImage, SmallManifestByHand) {
    const pcddb::BuiltImage image = BuildPcdImage(ParsePcdManifest(kSmall, "small"));
    const std::vector<std::uint8_t>& b = image.bytes;
    ASSERT_EQ(b.size(), 0xACu);
    // Header.
    const std::uint8_t signature[16] = {0x3C, 0x19, 0x7D, 0x3C, 0x2C, 0x68, 0x14, 0x4C,
                                        0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E};
    EXPECT_EQ(std::memcmp(b.data(), signature, 16), 0);
    EXPECT_EQ(U32(b, 16), 7u);    // build version
    EXPECT_EQ(U32(b, 20), 0x90u); // image length
    EXPECT_EQ(U64(b, 24), 0u);    // current SKU
    EXPECT_EQ(U32(b, 32), 0xACu); // length for all SKUs
    EXPECT_EQ(U32(b, 36), 8u);    // zero-filled tail
    EXPECT_EQ(U32(b, 40), 0x50u); // local token table
    EXPECT_EQ(U32(b, 44), 0x5Cu); // Ex map
    EXPECT_EQ(U32(b, 48), 0x64u); // GUID table
    EXPECT_EQ(U32(b, 52), 0x88u); // string table (empty)
    EXPECT_EQ(U32(b, 56), 0x74u); // size table (no pointer settings)
    EXPECT_EQ(U32(b, 60), 0x78u); // SKU identifier table
    EXPECT_EQ(U32(b, 64), 0u);    // no name table
    EXPECT_EQ(U16(b, 68), 3);     // local tokens
    EXPECT_EQ(U16(b, 70), 1);     // Ex tokens
    EXPECT_EQ(U16(b, 72), 1);     // GUIDs
    // Token words: A (16-bit data at 0x88), B (32-bit, in the tail at 0x90), C (Boolean Ex setting at 0x8A).
    EXPECT_EQ(U32(b, 0x50), 0x02000088u);
    EXPECT_EQ(U32(b, 0x54), 0x04000090u);
    EXPECT_EQ(U32(b, 0x58), 0x0110008Au);
    // Ex map: {Ex number, local token, GUID index}.
    EXPECT_EQ(U32(b, 0x5C), 0x1001u);
    EXPECT_EQ(U16(b, 0x60), 3);
    EXPECT_EQ(U16(b, 0x62), 0);
    const std::uint8_t space[16] = {0x2C, 0x4B, 0x1B, 0x6E, 0x5A, 0x3F, 0x8E, 0x4D,
                                    0x9C, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
    EXPECT_EQ(std::memcmp(b.data() + 0x64, space, 16), 0);
    // SKU table: one SKU, 2.
    EXPECT_EQ(U64(b, 0x78), 1u);
    EXPECT_EQ(U64(b, 0x80), 2u);
    // Values.
    EXPECT_EQ(U16(b, 0x88), 5);
    EXPECT_EQ(b[0x8A], 1);
    // The delta record at the image length rounded up to 8: SKU 2, 0, length 28, A's two bytes = 10, 0.
    EXPECT_EQ(U64(b, 0x90), 2u);
    EXPECT_EQ(U64(b, 0x98), 0u);
    EXPECT_EQ(U32(b, 0xA0), 28u);
    EXPECT_EQ(U32(b, 0xA4), 0x0A000088u);
    EXPECT_EQ(U32(b, 0xA8), 0x00000089u);
}

TEST(PcdImage, HeaderPinnedNumbersAndNames) {
    const char* manifest = R"(space P 11111111-2222-3333-4444-555555555555
token P.First uint8 default=1
token P.TsegSize uint16 number=5 default=8
token P.DefaultSmbase bool number=4 default=0
token P.Control ptr ex=0x30005 default=hex:0102
)";
    const pcddb::BuiltImage image = BuildPcdImage(ParsePcdManifest(manifest, "pinned"));
    ASSERT_EQ(image.tokens.size(), 6u);
    EXPECT_EQ(image.tokens[0].name, "First");
    EXPECT_TRUE(image.tokens[1].placeholder);
    EXPECT_TRUE(image.tokens[2].placeholder);
    EXPECT_EQ(image.tokens[3].name, "DefaultSmbase");
    EXPECT_EQ(image.tokens[4].name, "TsegSize");
    EXPECT_EQ(image.tokens[5].name, "Control");
    const std::string header = pcddb::TokenHeader(image, "pinned");
    EXPECT_NE(header.find("#define PCD_TOKEN_TsegSize 5\n"), std::string::npos);
    EXPECT_NE(header.find("#define PCD_TOKEN_DefaultSmbase 4\n"), std::string::npos);
    EXPECT_NE(header.find("#define PCD_TOKEN_Control 6\n"), std::string::npos);
    EXPECT_EQ(header.find("Unused"), std::string::npos);
    // The name table: token space and setting names as 8-bit strings in the string table.
    const std::vector<std::uint8_t>& b = image.bytes;
    const std::uint32_t names = U32(b, 64), strings = U32(b, 52);
    ASSERT_NE(names, 0u);
    const char* space_name = reinterpret_cast<const char*>(b.data() + strings + U32(b, names + 4 * 8));
    const char* setting = reinterpret_cast<const char*>(b.data() + strings + U32(b, names + 4 * 8 + 4));
    EXPECT_STREQ(space_name, "P");
    EXPECT_STREQ(setting, "TsegSize");
    // The pointer setting's size pair {maximum, current}.
    EXPECT_EQ(U16(b, U32(b, 56)), 2);
    EXPECT_EQ(U16(b, U32(b, 56) + 2), 2);
}

TEST(PcdImage, DefaultStoreBufferLayout) {
    const char* manifest = R"(space C A1AFF049-FDEB-442A-B320-13AB4CB72BBC
token C.Buffer ptr ex=0x30005
default-stores C.Buffer
  variable Setup 11111111-2222-3333-4444-555555555555 data=0102
  info 0 0
  block 0:1 0x70=0x09
)";
    const pcddb::BuiltImage image = BuildPcdImage(ParsePcdManifest(manifest, "stores"));
    const std::vector<std::uint8_t>& b = image.bytes;
    const std::uint32_t word = U32(b, U32(b, 40));
    const std::uint32_t at = word & 0x20EFFFFF;
    const std::uint16_t size = U16(b, U32(b, 56));
    EXPECT_EQ(U32(b, at + 4), size); // total length
    const std::uint32_t first_data = U32(b, at + 16);
    const std::uint32_t first_header = U32(b, at + 20);
    EXPECT_EQ(first_header, 4u + 16);
    EXPECT_EQ(U64(b, at + 24), 0u); // SKU 0, store 0
    const std::uint32_t store = at + 20 + first_header;
    EXPECT_EQ(U32(b, store + 16), first_data - 4 - first_header); // the store's own size
    const std::uint32_t block = at + 16 + ((first_data + 7) & ~7u);
    EXPECT_EQ(U32(b, block + 4), 4u + 16);
    EXPECT_EQ(U16(b, block + 16), 1); // default store 1
    EXPECT_EQ(U32(b, block + 24), 0x09000070u);
    EXPECT_EQ(U32(b, block), 4u + 20 + 4);
}

TEST(PcdTool, ErrorsNameTheLineAndExitStatuses) {
    const std::string dir = ::testing::TempDir();
    const std::string bad = dir + "/bad.pcd";
    std::ofstream(bad) << "space S 6E1B4B2C-3F5A-4D8E-9C07-1A2B3C4D5E6F\ntoken S.A uint9\n";
    const std::string image = dir + "/small.bin", header = dir + "/small.h";
    std::ofstream(dir + "/small.pcd") << kSmall;
    auto run = [](const std::string& args, std::string* output) {
        const std::string command = std::string(PCD_DB_BINARY) + " " + args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            *output += buffer;
        }
        return WEXITSTATUS(pclose(pipe));
    };
    std::string out;
    EXPECT_EQ(run(bad, &out), 2);
    EXPECT_NE(out.find("bad.pcd:2: 'uint9' is not a type"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run("--help", &out), 0);
    EXPECT_NE(out.find("usage: pcd-db"), std::string::npos);
    out.clear();
    EXPECT_EQ(run("", &out), 0);
    EXPECT_NE(out.find("token 1 gExampleTokenSpace.PcdBootTimeout"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run(dir + "/small.pcd -o " + image + " --header " + header, &out), 0) << out;
    std::ifstream in(image, std::ios::binary);
    const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    EXPECT_EQ(written, BuildPcdImage(ParsePcdManifest(kSmall, "small")).bytes);
    std::ifstream h(header);
    const std::string text((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("#define PCD_TOKEN_A 1\n#define PCD_TOKEN_B 2\n#define PCD_TOKEN_C 3\n"),
              std::string::npos);
}

} // namespace
