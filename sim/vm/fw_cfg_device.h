// The hypervisor's configuration device: numbered items, a directory of named files, a byte-wise data
// port and a DMA interface driven by a big-endian access record in guest memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace simvm {

class FwCfgDevice {
public:
    static constexpr std::uint16_t kSelectorPort = 0x510;
    static constexpr std::uint16_t kDataPort = 0x511;
    static constexpr std::uint16_t kDmaHighPort = 0x514;
    static constexpr std::uint16_t kDmaLowPort = 0x518;

    static constexpr std::uint16_t kSignatureItem = 0x0000;
    static constexpr std::uint16_t kRevisionItem = 0x0001;
    static constexpr std::uint16_t kFileDirectoryItem = 0x0019;
    static constexpr std::uint16_t kFirstFileItem = 0x0020;

    static constexpr std::uint32_t kControlError = 0x01;
    static constexpr std::uint32_t kControlRead = 0x02;
    static constexpr std::uint32_t kControlSkip = 0x04;
    static constexpr std::uint32_t kControlSelect = 0x08;

    // One observable step of the device, in the order the guest caused it.
    struct TraceEntry {
        enum class Kind { Select, DataRead, Dma } kind;
        std::uint16_t item = 0;           // Select: the key; DataRead/Dma: the selected item
        std::uint64_t record_address = 0; // Dma: the access record's address
        std::uint64_t data_address = 0;   // Dma: the data address named by the record
        std::uint32_t length = 0;         // DataRead: 1; Dma: the record's length
        bool record_shared = true;        // Dma: whether the record lies in host-visible memory
        bool data_shared = true;          // Dma: whether the data buffer lies in host-visible memory
    };

    // Misbehaviours a test can ask for.
    enum class DmaFault { None, NeverComplete, ErrorBit };

    FwCfgDevice();

    // Items and files. Files get consecutive keys from 0x20 and a directory entry each.
    void SetItem(std::uint16_t key, std::vector<std::uint8_t> data);
    std::uint16_t AddFile(const std::string& name, std::vector<std::uint8_t> data);
    // Replaces the generated directory with raw bytes (for malformed directories from the host).
    void SetRawDirectory(std::vector<std::uint8_t> bytes);
    void SetRevision(std::uint32_t revision);
    void SetSignature(std::uint32_t signature);
    void SetDmaFault(DmaFault fault) { dma_fault_ = fault; }

    // On confidential guests the device can only reach memory the guest shared with the host. Without a
    // predicate every address is reachable.
    void SetSharedMemoryPredicate(std::function<bool(std::uint64_t, std::uint64_t)> is_shared);

    // Port access from the guest; width in bytes.
    std::uint32_t PortRead(std::uint16_t port, unsigned width);
    void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value);

    const std::vector<TraceEntry>& Trace() const { return trace_; }
    void ClearTrace() { trace_.clear(); }
    std::size_t SelectCount() const;
    std::size_t DataReadCount() const;
    std::size_t DmaCount() const;

private:
    void RebuildDirectory();
    void RunDma(std::uint64_t record_address);
    std::uint8_t NextByte();

    std::map<std::uint16_t, std::vector<std::uint8_t>> items_;
    std::vector<std::pair<std::string, std::uint16_t>> files_;
    bool raw_directory_ = false;
    std::uint16_t next_file_key_ = kFirstFileItem;
    std::uint16_t selected_ = 0;
    std::size_t offset_ = 0;
    std::uint32_t dma_high_ = 0;
    DmaFault dma_fault_ = DmaFault::None;
    std::function<bool(std::uint64_t, std::uint64_t)> is_shared_;
    std::vector<TraceEntry> trace_;
};

} // namespace simvm
