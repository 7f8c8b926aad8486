// FlashBlockService on the parallel flash: the probe of each kind of device, the variable volume's header
// checked and made again (UEFIExtract reads the volume before and after), the firmware-volume-block
// services with their limits, device errors reported, and the confidential guests.
#include <cstdarg>
#include <cstring>

#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "guest_memory.h"
#include "services_fixture.h"
#include "uefi_extract.h"

namespace {

using services_tests::ServicesFixture;
using simvm::FlashProbeMode;
using simvm::ParallelFlash;
using simvm::smm::SmmServicesOptions;

// The header UEFIExtract and the driver both accept: the driver's template, checksum included.
std::vector<std::uint8_t> TemplateHeader() {
    // 0x48 bytes are 56 of fixed fields, one 8-byte block map entry and the 8-byte zero entry that
    // ends the map. The zero fill supplies that end, the leading zero vector and an extended
    // header offset of 0.
    std::vector<std::uint8_t> h(0x48, 0);
    const std::uint8_t fs[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
    std::memcpy(&h[16], fs, 16);
    const std::uint64_t length = 0x84000;
    std::memcpy(&h[32], &length, 8);
    std::memcpy(&h[40], "_FVH", 4);
    // Length and block map must agree: 132 blocks of 0x1000 bytes are 0x84000.
    const std::uint32_t attributes = 0x00040C36, blocks = 132, block = 0x1000;
    std::memcpy(&h[44], &attributes, 4);
    // The header length is a 16-bit little-endian field; its high byte, h[49], stays 0.
    h[48] = 0x48;
    h[55] = 2;
    std::memcpy(&h[56], &blocks, 4);
    std::memcpy(&h[60], &block, 4);
    std::uint16_t sum = 0;
    // Sums the header as little-endian 16-bit words while the checksum field is still 0. Storing
    // 0x10000 minus the sum makes the whole header add up to 0 modulo 0x10000: a sum of 0x1234
    // gives 0xEDCC.
    for (std::size_t i = 0; i < h.size(); i += 2) {
        sum = static_cast<std::uint16_t>(sum + (h[i] | (h[i + 1] << 8)));
    }
    const auto checksum = static_cast<std::uint16_t>(0x10000 - sum);
    std::memcpy(&h[50], &checksum, 2);
    return h;
}

// Each StartWith brings up a fresh machine, so one test can go through several flash contents. Fvb
// is looked up anew each time, and a pointer taken before a restart must not be used after it.
class FlashBlockServiceTest : public ServicesFixture {
protected:
    // A machine whose flash holds Header (none: erased), with FlashBlockService loaded.
    void StartWith(FlashProbeMode mode, const std::vector<std::uint8_t>& header,
                   simvm::smm::SmmGuest guest = simvm::smm::SmmGuest::Plain,
                   const std::function<void()>& before_load = nullptr) {
        SmmServicesOptions options;
        options.FlashMode = mode;
        options.Machine.Guest = guest;
        Options = options;
        // With no drivers listed, the restart leaves FlashBlockService to be loaded by hand below,
        // once the flash holds the header it is to find.
        Drivers = {};
        Restart();
        // The hook runs with the machine up but the driver not yet loaded: the place for state the
        // driver's entry reads, such as page tables.
        if (before_load) {
            before_load();
        }
        M->Flash().load(0, header);
        // From here on the log holds only what the driver does to the flash, so a count of 0 means
        // the driver did nothing of that kind.
        M->Flash().clear_log();
        Loaded["FlashBlockService"] = M->Load("FlashBlockService");
        // Fvb is null when the driver refused to install; Read, Write and Erase need it set.
        Fvb = Protocol<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(gEfiSmmFirmwareVolumeBlockProtocolGuid);
    }
    EFI_STATUS Entry() { return Loaded["FlashBlockService"]; }
    // Counts since the last clear_log. The driver's own start may have added records, so tests of
    // a single service compare the count before and after it.
    std::size_t Count(ParallelFlash::WriteKind kind) const {
        std::size_t count = 0;
        for (const auto& record : M->Flash().log()) {
            count += record.Kind == kind ? 1 : 0;
        }
        return count;
    }
    // The service is called inside an SMI and its status carried out by reference. count goes both
    // ways: the bytes wanted on entry, the bytes served on return.
    EFI_STATUS Read(EFI_LBA lba, UINTN offset, UINTN* count, std::uint8_t* buffer) {
        EFI_STATUS status = EFI_SUCCESS;
        InSmm([&] { status = Fvb->Read(Fvb, lba, offset, count, buffer); });
        return status;
    }
    EFI_STATUS Write(EFI_LBA lba, UINTN offset, UINTN* count, std::uint8_t* buffer) {
        EFI_STATUS status = EFI_SUCCESS;
        InSmm([&] { status = Fvb->Write(Fvb, lba, offset, count, buffer); });
        return status;
    }
    // EraseBlocks takes C variable arguments, so nothing converts the values: callers must pass
    // EFI_LBA and UINTN, not plain integers, or the driver would read arguments of the wrong
    // width. Erase(EFI_LBA{130}, UINTN{2}) becomes the pair 130, 2 followed by the terminator.
    template <typename... Pairs> EFI_STATUS Erase(Pairs... pairs) {
        EFI_STATUS status = EFI_SUCCESS;
        InSmm([&] { status = Fvb->EraseBlocks(Fvb, pairs..., EFI_LBA_LIST_TERMINATOR); });
        return status;
    }
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = nullptr;
};

TEST_F(FlashBlockServiceTest, OnlyWritableFlashGetsTheServiceAndTheProbeRestoresRam) {
    struct Case {
        FlashProbeMode mode;
        const char* line;
        bool installed;
    };
    for (const Case c : {Case{FlashProbeMode::Writable, "FD behaves as FLASH, writable", true},
                         Case{FlashProbeMode::WriteProtected, "FD behaves as FLASH, write-protected", false},
                         Case{FlashProbeMode::Rom, "FD behaves as ROM", false},
                         Case{FlashProbeMode::Ram, "FD behaves as RAM", false}}) {
        SCOPED_TRACE(c.line);
        StartWith(c.mode, TemplateHeader());
        EXPECT_TRUE(Logged(std::string("QemuFlashDetected => ") + c.line + "\r\n")) << Output();
        EXPECT_TRUE(Logged(c.installed ? "QemuFlashDetected => Yes" : "QemuFlashDetected => No"));
        EXPECT_EQ(Fvb != nullptr, c.installed);
        // This PCD tells the outcome apart from the protocol: it is 1 exactly in the case where
        // the service is installed.
        EXPECT_EQ(M->Dxe().Pcd().Get(0x3C), c.installed ? 1u : 0u);
        if (c.installed) {
            EXPECT_EQ(Entry(), EFI_SUCCESS);
            EXPECT_TRUE(Logged("Installing QEMU flash SMM FVB\r\n"));
            EXPECT_TRUE(Stops.empty());
        } else {
            // With SMRAM required, no writable flash is a stop before the refusal.
            EXPECT_EQ(Entry(), EFI_WRITE_PROTECTED);
            EXPECT_TRUE(Logged("ASSERT")) << Output();
            EXPECT_TRUE(Logged("!_gPcd_FixedAtBuild_PcdSmmSmramRequire"));
            EXPECT_TRUE(Logged("QEMU flash was not detected. Writable FVB is not being installed.\r\n"));
            // The stop is recorded, yet the entry still goes on to log its refusal and return its
            // status, which is why both can be checked.
            EXPECT_EQ(Stops.size(), 1u);
        }
        // The probe byte is the first of the header that no command reads back as: the zero vector is
        // skipped. It holds what it held, whatever the device was.
        EXPECT_TRUE(Logged("QEMU Flash: Attempting flash detection at FFC00010\r\n")) << Output();
        // Offset 0x10 is the first byte after the 16 zero bytes of the header, and flash address
        // FFC00010 is the base FFC00000 plus that offset.
        EXPECT_EQ(M->Flash().array()[0x10], 0x8D);
    }
}

TEST_F(FlashBlockServiceTest, TheProbeSkipsBytesThatReadAsItsCommands) {
    std::vector<std::uint8_t> block(0x100, 0x00);
    block[0] = 0x00;
    // 0x50 and 0x70 are the flash's clear-status and read-status commands, and zero is passed over
    // as well. The first usable byte is therefore 0x41 at offset 3, hence FFC00003 in the log.
    block[1] = 0x50;
    block[2] = 0x70;
    block[3] = 0x41;
    StartWith(FlashProbeMode::Writable, block);
    EXPECT_TRUE(Logged("QEMU Flash: Attempting flash detection at FFC00003\r\n")) << Output();
    // An all-zero first block has no probe place at all.
    StartWith(FlashProbeMode::Writable, std::vector<std::uint8_t>(0x1000, 0x00));
    EXPECT_TRUE(Logged("QEMU Flash: Failed to find probe location\r\n")) << Output();
    EXPECT_EQ(Fvb, nullptr);
}

TEST_F(FlashBlockServiceTest, ADamagedHeaderIsMadeAgainAndUEFIExtractAcceptsItAfterwards) {
    std::vector<std::uint8_t> damaged = TemplateHeader();
    // Flipping the low bit of the stored checksum leaves every other field as it was, so the sum
    // is off by one and nothing else is wrong.
    damaged[50] ^= 1; // the checksum
    StartWith(FlashProbeMode::Writable, {});
    // The driver has already run by now, so the damaged header stays in place for UEFIExtract to
    // judge. The driver meets the same header at the next StartWith.
    M->Flash().load(0, damaged);
    const auto before = services_tests::Extract(M->Flash().variable_volume());
    const auto* volume = services_tests::FindEntry(before, "Volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_NE(volume->Checksum.find("invalid"), std::string::npos) << volume->Checksum;

    StartWith(FlashProbeMode::Writable, damaged);
    EXPECT_EQ(Entry(), EFI_SUCCESS);
    EXPECT_TRUE(Logged("Variable FV header is not valid. It will be reinitialized.\r\n")) << Output();
    EXPECT_TRUE(Logged("Checksum is 0x"));
    // The whole volume is erased, one erase for each of its 132 blocks, not just the block with
    // the header.
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Erase), 132u);
    const auto after = services_tests::Extract(M->Flash().variable_volume());
    volume = services_tests::FindEntry(after, "Volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->Subtype, "NVRAM");
    EXPECT_EQ(volume->FullSize, 0x84000u);
    // "valid" is also part of "invalid", so this line alone proves little; the next one rules out
    // the bad verdict.
    EXPECT_NE(volume->Checksum.find("valid"), std::string::npos);
    EXPECT_EQ(volume->Checksum.find("invalid"), std::string::npos) << volume->Checksum;
    const std::vector<std::uint8_t> good = TemplateHeader();
    // Compares just the 0x48 header bytes, checksum included: the driver must write exactly the
    // template.
    EXPECT_TRUE(std::equal(good.begin(), good.end(), M->Flash().array().begin()));

    // A sound header is left alone; so is erased flash made sound at the first start.
    StartWith(FlashProbeMode::Writable, TemplateHeader());
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Erase), 0u);
    EXPECT_FALSE(Logged("will be reinitialized"));
}

TEST_F(FlashBlockServiceTest, HeadersThatDoNotDescribeTheVariableVolumeAreMadeAgain) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case changes one byte of a little-endian field. Byte 34 turns the length 0x84000 into
    // 0x94000, byte 61 the block length 0x1000 into 0x2000, byte 56 the 132 blocks into 200. Byte
    // 64 puts a count of 1 where the map's zero end should be. Byte 49 makes the header length
    // 0x2048, more than one 0x1000 block.
    for (const Case c :
         {Case{"length", 34, 0x09}, Case{"revision", 55, 1}, Case{"block length", 61, 0x20},
          Case{"block map without its end", 64, 1}, Case{"more blocks than the volume", 56, 200},
          Case{"odd header length", 48, 0x49}, Case{"header longer than a block", 49, 0x20}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> header = TemplateHeader();
        header[c.at] = c.value;
        // The checksum again, so that only the field is wrong.
        header[50] = header[51] = 0;
        // The old checksum has to be zeroed first, or it would be counted in the new sum.
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
            sum = static_cast<std::uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
        }
        const auto checksum = static_cast<std::uint16_t>(0x10000 - sum);
        std::memcpy(&header[50], &checksum, 2);
        StartWith(FlashProbeMode::Writable, header);
        EXPECT_EQ(Entry(), EFI_SUCCESS);
        EXPECT_TRUE(Logged("Variable FV header is not valid. It will be reinitialized.\r\n"));
        UINTN size = 0, blocks = 0;
        InSmm([&] { EXPECT_EQ(Fvb->GetBlockSize(Fvb, 0, &size, &blocks), EFI_SUCCESS); });
        // The count comes from the header made again, even in the case whose own map claimed 200
        // blocks.
        EXPECT_EQ(blocks, 132u);
    }
}

TEST_F(FlashBlockServiceTest, BlockSizesAddressAttributesAndDevicePath) {
    StartWith(FlashProbeMode::Writable, TemplateHeader());
    InSmm([&] {
        UINTN size = 0, blocks = 0;
        // The last block: the count returned is of the blocks from this one to the end, 132 - 131
        // = 1.
        EXPECT_EQ(Fvb->GetBlockSize(Fvb, 131, &size, &blocks), EFI_SUCCESS);
        EXPECT_EQ(size, 0x1000u);
        EXPECT_EQ(blocks, 1u);
        // The size pointer may be null; the block count is still returned.
        EXPECT_EQ(Fvb->GetBlockSize(Fvb, 0, nullptr, &blocks), EFI_SUCCESS);
        EXPECT_EQ(blocks, 132u);
        // Blocks count from 0, so 132 is the first one outside.
        EXPECT_EQ(Fvb->GetBlockSize(Fvb, 132, &size, &blocks), EFI_INVALID_PARAMETER);
        EFI_PHYSICAL_ADDRESS base = 0;
        EXPECT_EQ(Fvb->GetPhysicalAddress(Fvb, &base), EFI_SUCCESS);
        EXPECT_EQ(base, 0xFFC00000u);
        EFI_FVB_ATTRIBUTES_2 attributes = 0;
        EXPECT_EQ(Fvb->GetAttributes(Fvb, &attributes), EFI_SUCCESS);
        EXPECT_EQ(attributes, 0x00040C36u);
        // The status bits are what may change, each only as its capabilities allow: the volume can be
        // written but has no write-disabled capability, so its write status stays set.
        attributes = 0x00040C36;
        EXPECT_EQ(Fvb->SetAttributes(Fvb, &attributes), EFI_SUCCESS);
        EXPECT_EQ(attributes, 0x00040C36u);
        // 0x36 becomes 0x16: only bit 0x20, the write status, is cleared.
        attributes = 0x00040C16;
        EXPECT_EQ(Fvb->SetAttributes(Fvb, &attributes), EFI_INVALID_PARAMETER);
        attributes = 0x00040C36 | 0x200; // sticky write, a fixed bit
        EXPECT_EQ(Fvb->SetAttributes(Fvb, &attributes), EFI_INVALID_PARAMETER);
        attributes = 0x00040C36 | 0x80; // lock status without the lock capability
        EXPECT_EQ(Fvb->SetAttributes(Fvb, &attributes), EFI_INVALID_PARAMETER);
        attributes = 0x00040C32; // read status cleared without the read-disabled capability
        EXPECT_EQ(Fvb->SetAttributes(Fvb, &attributes), EFI_INVALID_PARAMETER);
        // Read back after the four refusals, to show that a refused request changes none of the
        // attributes.
        EXPECT_EQ(Fvb->GetAttributes(Fvb, &attributes), EFI_SUCCESS);
        EXPECT_EQ(attributes, 0x00040C36u);
    });
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    ASSERT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &handle),
              EFI_SUCCESS);
    void* path = nullptr;
    ASSERT_EQ(M->Smm().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    M->Machine().Platform().host_access([&] {
        const auto* node = static_cast<const MEMMAP_DEVICE_PATH*>(path);
        EXPECT_EQ(node->Header.Type, 1);
        EXPECT_EQ(node->Header.SubType, 3);
        // A node of 24 bytes: 4 of header, 4 of memory type and two 8-byte addresses.
        EXPECT_EQ(node->Header.Length[0], 24);
        EXPECT_EQ(node->MemoryType, 0xBu);
        EXPECT_EQ(node->StartingAddress, 0xFFC00000u);
        // The end address is inclusive: 0xFFC00000 + 0x84000 - 1.
        EXPECT_EQ(node->EndingAddress, 0xFFC83FFFu);
        // The end node must follow the first directly, since a device path is walked by node
        // length.
        const auto* end = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(node + 1);
        EXPECT_EQ(end->Type, 0x7F);
        EXPECT_EQ(end->SubType, 0xFF);
    });
}

TEST_F(FlashBlockServiceTest, AVolumeWithAnExtendedHeaderIsNamedByItsGuid) {
    std::vector<std::uint8_t> header = TemplateHeader();
    // Only the low byte of the 16-bit offset at 52 needs setting. The change alters the header's
    // sum, so the checksum is worked out again below.
    header[52] = 0x80; // extended header at 0x80
    header[50] = header[51] = 0;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
        sum = static_cast<std::uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
    }
    const auto checksum = static_cast<std::uint16_t>(0x10000 - sum);
    std::memcpy(&header[50], &checksum, 2);
    // Pads up to offset 0x80, so that the 16 bytes pushed next, 0xA0 to 0xAF, lie exactly where
    // the header points.
    header.resize(0x80, 0xFF);
    for (std::uint8_t i = 0; i < 16; ++i) {
        header.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    StartWith(FlashProbeMode::Writable, header);
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    ASSERT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &handle),
              EFI_SUCCESS);
    void* path = nullptr;
    ASSERT_EQ(M->Smm().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
    M->Machine().Platform().host_access([&] {
        const auto* node = static_cast<const MEDIA_FW_VOL_DEVICE_PATH*>(path);
        EXPECT_EQ(node->Header.Type, 4);
        EXPECT_EQ(node->Header.SubType, 7);
        // 20 bytes: a 4-byte node header and the 16-byte GUID.
        EXPECT_EQ(node->Header.Length[0], 20);
        // The last GUID byte is 0xA0 + 15, so the name was copied through to its end.
        EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&node->FvName)[15], 0xAF);
    });
}

TEST_F(FlashBlockServiceTest, ReadsAndWritesStayInsideTheVolumeAndTheirBlock) {
    StartWith(FlashProbeMode::Writable, TemplateHeader());
    std::uint8_t data[0x20];
    std::memset(data, 0x5A, sizeof(data));
    UINTN count = 16;
    // 0xFF0 + 16 is exactly 0x1000: a write that ends on the block's last byte is whole and counts
    // as success.
    EXPECT_EQ(Write(131, 0xFF0, &count, data), EFI_SUCCESS);
    EXPECT_EQ(M->Flash().array()[131 * 0x1000 + 0xFFF], 0x5A);
    // Block 132 is the code volume's first: the volume's block count bounds the services.
    const std::size_t programs = Count(ParallelFlash::WriteKind::Program);
    count = 1;
    EXPECT_EQ(Write(132, 0, &count, data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Read(132, 0, &count, data), EFI_INVALID_PARAMETER);
    // Block 1023 is the last 4 KiB below 4 GiB (0xFFC00000 + 0x3FF000), inside the flash window
    // but outside the volume.
    EXPECT_EQ(Read(1023, 0, &count, data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Program), programs);
    // None of these requests reached the device to be refused there: the driver turned them away
    // itself.
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Refused), 0u);
    // A range past the end of its block is served up to the end: count cut, EFI_BAD_BUFFER_SIZE.
    count = 0x20;
    std::memset(data, 0x11, sizeof(data));
    EXPECT_EQ(Write(2, 0xFF0, &count, data), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(count, 0x10u);
    // The cut bytes must not spill over: the next block's first byte is still erased.
    EXPECT_EQ(M->Flash().array()[3 * 0x1000], 0xFF);
    std::uint8_t back[0x20] = {};
    count = 0x20;
    EXPECT_EQ(Read(2, 0xFF0, &count, back), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(count, 0x10u);
    EXPECT_EQ(back[0xF], 0x11);
    // An offset equal to the block size is treated as a range cut to nothing: the same
    // EFI_BAD_BUFFER_SIZE, with a count of 0, not an invalid parameter.
    count = 4;
    EXPECT_EQ(Read(2, 0x1000, &count, back), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(count, 0u);
    // Reads in read-array mode after every service: the volume header reads back as written.
    count = 0x10;
    // 0x28 is the offset of the signature in the header.
    EXPECT_EQ(Read(0, 0x28, &count, back), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(back, "_FVH", 4), 0);
}

TEST_F(FlashBlockServiceTest, EraseChecksEveryPairFirstAndAWrappingCountErasesNothing) {
    StartWith(FlashProbeMode::Writable, TemplateHeader());
    const std::size_t erases = Count(ParallelFlash::WriteKind::Erase);
    // A count of 0 is invalid. It stands in the second pair, so the sound first pair shows whether
    // anything is erased before all pairs are checked.
    EXPECT_EQ(Erase(EFI_LBA{1}, UINTN{1}, EFI_LBA{5}, UINTN{0}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Erase(EFI_LBA{1}, UINTN{2}, EFI_LBA{131}, UINTN{2}), EFI_INVALID_PARAMETER);
    // 5 + 0xFFFFFFFFFFFFFFFD wraps round to 2, which a plain comparison of the sum with 132 would
    // let through.
    EXPECT_EQ(Erase(EFI_LBA{5}, UINTN{0xFFFFFFFFFFFFFFFD}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Erase(EFI_LBA{132}, UINTN{1}), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Erase), erases);
    // Blocks 130 and 131, up to the very end of the volume, and then block 1: three erases, and
    // the pairs need not be in ascending order.
    EXPECT_EQ(Erase(EFI_LBA{130}, UINTN{2}, EFI_LBA{1}, UINTN{1}), EFI_SUCCESS);
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Erase), erases + 3);
}

TEST_F(FlashBlockServiceTest, DeviceErrorsAreReportedAndTheStatusClearedAfterwards) {
    StartWith(FlashProbeMode::Writable, TemplateHeader());
    std::uint8_t data[4] = {0, 0, 0, 0};
    // The failing command is numbered from the commands sent so far, so it falls inside the next
    // write whatever the driver's start has already sent.
    M->Flash().fail_command(M->Flash().commands() + 2);
    UINTN count = 4;
    EXPECT_EQ(Write(3, 0, &count, data), EFI_DEVICE_ERROR);
    // After the last byte: read status, clear it, read array.
    const auto& log = M->Flash().log();
    // The indexes below count back from the end of the log and would wrap on a shorter one.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].Value, 0x70);
    EXPECT_EQ(log[log.size() - 2].Value, 0x50);
    EXPECT_EQ(log[log.size() - 1].Value, 0xFF);
    count = 4;
    // The same kind of write succeeds now, so the error of the last one did not stay in the
    // device's status.
    EXPECT_EQ(Write(3, 8, &count, data), EFI_SUCCESS);
    M->Flash().fail_command(M->Flash().commands() + 1);
    EXPECT_EQ(Erase(EFI_LBA{3}, UINTN{1}), EFI_DEVICE_ERROR);
    EXPECT_EQ(Erase(EFI_LBA{3}, UINTN{1}), EFI_SUCCESS);
}

TEST_F(FlashBlockServiceTest, AnSevSnpGuestGetsNoServiceAndNoFlashAccess) {
    StartWith(FlashProbeMode::Writable, TemplateHeader(), simvm::smm::SmmGuest::SevSnp);
    EXPECT_EQ(Entry(), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Fvb, nullptr);
    EXPECT_TRUE(Logged("QEMU flash was not detected. Writable FVB is not being installed.\r\n"));
    // The log was cleared just before the load, so empty means that not even a probe command was
    // sent.
    EXPECT_TRUE(M->Flash().log().empty());
    // Unlike the plain guest without writable flash, this one is refused without a stop.
    EXPECT_TRUE(Stops.empty());
}

TEST_F(FlashBlockServiceTest, AnSevGuestClearsTheEncryptionBitOverTheFlashWindowAndTrustsTheDevice) {
    // DXE's page tables: the first 4 GiB in 1-GiB pages, every one encrypted (C-bit 47).
    constexpr std::uint64_t kPml4 = 0x30000000, kPdpt = 0x30001000, kCBit = 1ull << 47;
    const auto table = [](std::uint64_t address) {
        return reinterpret_cast<std::uint64_t*>(simvm::GuestMemory::pointer(address));
    };
    StartWith(FlashProbeMode::Writable, TemplateHeader(), simvm::smm::SmmGuest::SevEs, [&] {
        // The low bits 0x3 mark the entry present and writable. In the loop, 0x83 adds the
        // large-page bit, which makes each entry map 1 GiB itself: entry 3 maps from 0xC0000000.
        table(kPml4)[0] = kPdpt | kCBit | 0x3;
        for (std::uint64_t gib = 0; gib < 4; ++gib) {
            table(kPdpt)[gib] = (gib << 30) | kCBit | 0x83;
        }
        simvm::machine().processor().registers().Cr3 = kPml4;
        // The driver gets the encryption mask from this PCD, so it has to be set before the load,
        // like the tables.
        M->Dxe().Pcd().Set(5, kCBit);
    });
    EXPECT_EQ(Entry(), EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("QEMU Flash: SEV-ES enabled, assuming FD behaves as FLASH\r\n"));
    EXPECT_EQ(Count(ParallelFlash::WriteKind::Command), 0u) << "the probe touched the device";
    // The last GiB was split: the two 2-MiB pages of the window are shared, the rest stays encrypted.
    M->Machine().Platform().host_access([&] {
        // The third GiB lies outside the flash window and must keep its encryption.
        EXPECT_EQ(table(kPdpt)[2] & kCBit, kCBit);
        // Takes the address bits of the entry and drops the C-bit, which lies within them, to get
        // the page directory's address.
        const std::uint64_t pd = table(kPdpt)[3] & 0x000FFFFFFFFFF000ull & ~kCBit;
        // The large-page bit is gone, so the entry now points to a page directory; without this
        // check the reads below would go through flash data.
        ASSERT_NE(table(kPdpt)[3] & 0x80, 0x80u);
        for (unsigned entry : {0u, 509u}) {
            EXPECT_EQ(table(pd)[entry] & kCBit, kCBit) << entry;
        }
        // The flash window starts at 0xFFC00000, and (0xFFC00000 - 0xC0000000) / 0x200000 = 510.
        // Entries 510 and 511 thus cover its 4 MiB, and 509 is the last one that must stay
        // encrypted.
        for (unsigned entry : {510u, 511u}) {
            EXPECT_EQ(table(pd)[entry] & kCBit, 0u) << entry;
            // Splitting must not move anything: entry 510 still maps 0xC0000000 + 510 * 0x200000 =
            // 0xFFC00000.
            EXPECT_EQ(table(pd)[entry] & 0x000FFFFFFFE00000ull, 0xC0000000ull + entry * 0x200000ull);
        }
    });
}

} // namespace
