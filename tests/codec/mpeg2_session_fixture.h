// One MPEG-1/MPEG-2 decode session of the image through the host peer, played as a host driver does: open,
// the decoded-picture format and size, the buffer size from the requirements, the persistent buffer, load,
// start, one picture per input buffer, output buffers given back as the firmware returns them, continue
// after a sequence change (with new buffers when the old ones are too small), end of stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode_session_reports.h"
#include "host_peer_decoder.h"
#include "mpeg2_pictures.h"
#include "quarn_start.h"
#include "stream_cache.h"
#include "video_subsystem.h"

namespace mpeg2e2e {

using codecsim::HostPacket;
using Words = std::vector<uint32_t>;
namespace hfi = codecsim::hfi;

inline constexpr uint32_t kSessionId = 0x52;
inline constexpr uint32_t kMpeg1 = 0x8;
inline constexpr uint32_t kMpeg2 = 0x10;
inline constexpr uint32_t kKprs = 0x8002;
inline constexpr uint32_t kOutputs = 6;
inline constexpr uint32_t kPersistSize = 768;
inline constexpr uint32_t kSeqChanged = 0x1000003;
inline constexpr uint32_t kReleaseReference = 0x1000006;

struct Requirements {
    uint32_t output = 0;
    uint32_t extradata = 0;
    uint32_t input = 0;
};

// A record of an extradata area as it came back: its type, its size in bytes and its first word.
struct AreaRecord {
    uint32_t type;
    uint32_t size;
    std::size_t at;
};

// The records of an extradata area up to and including the closing (or end) record.
inline std::vector<AreaRecord> AreaRecords(const Words& area) {
    std::vector<AreaRecord> records;
    for (std::size_t at = 0; at + 5 <= area.size();) {
        const uint32_t size = area[at];
        const uint32_t type = area[at + 3];
        records.push_back(AreaRecord{type, size, at});
        if (size < 20 || type == 0 || type == 0x7FE00002) {
            break;
        }
        at += size / 4;
    }
    return records;
}

class Mpeg2Session : public ::testing::Test, protected codecsim::VideoSubsystem {
protected:
    Mpeg2Session() : VideoSubsystem(&QuarnStart_ImageReset) {}

    // Boots the image and opens a session of the codec with the format and the input size.
    void Open(uint32_t codec = kMpeg2, uint32_t width = 176, uint32_t height = 144, uint32_t format = kKprs) {
        ASSERT_NO_FATAL_FAILURE(decodesession::BootImage(peer));
        host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId, codec);
        ASSERT_EQ(host->open(), 0u) << Halt();
        host->set_property(0x1003, {2, format});
        host->set_property(0x1001, {1, width, height});
    }

    // The requirement records of the get-property reply.
    Requirements Query() {
        host->send({20, 0x211009, kSessionId, 1, 0x202001});
        Requirements r;
        const std::optional<HostPacket> reply = host->take(0x221009);
        if (!reply) {
            return r;
        }
        for (std::size_t at = 5; at + 7 < reply->words.size(); at += 8) {
            const uint32_t type = reply->word(at);
            const uint32_t size = reply->word(at + 1);
            if (type == 2) {
                r.output = size;
            } else if (type == 10) {
                r.extradata = size;
            } else if (type == 1) {
                r.input = size;
            }
        }
        return r;
    }

    // Buffer size from the requirements, the persistent buffer, load resources: the reply's status.
    uint32_t Load() {
        const Requirements r = Query();
        host->set_property(0x20100C, {2, r.output});
        persist = host->set_buffers(5, kPersistSize, 1)[0];
        host->load_resources();
        return Reply(hfi::LOAD_RESOURCES_DONE);
    }
    void ToExecuting() {
        ASSERT_EQ(Load(), 0u) << Halt();
        host->start();
        ASSERT_EQ(Reply(hfi::START_DONE), 0u) << Halt();
    }

    // Output buffers of the current requirement.
    void GiveOutputs(uint32_t count = kOutputs) {
        const Requirements r = Query();
        outputSize = r.output;
        extradataSize = r.extradata;
        for (uint32_t i = 0; i < count; ++i) {
            codecsim::DecoderHostSession::Output output = host->output_buffer(outputSize, nextTag++);
            if (extradataSize != 0) {
                output.extradata = hostBuffers.allocate("extradata", extradataSize);
                output.extradataSize = extradataSize;
            }
            outputsByBuffer[output.buffer] = output;
            host->fill_buffer(output);
        }
    }

    // Serves the messages received: outputs are kept and their buffers given back once the firmware no
    // longer holds them; sequence changes are continued, with new buffers when asked.
    void Serve() {
        for (int round = 0; round < 50; ++round) {
            bool acted = false;
            while (std::optional<HostPacket> done = host->take(hfi::OUTPUT_DONE)) {
                Keep(*done);
                acted = true;
                if ((done->word(8) & 0x200u) == 0) {
                    Refill(done->word(23));
                }
            }
            while (std::optional<HostPacket> event = host->take(hfi::EVENT)) {
                acted = true;
                events.push_back(*event);
                if (event->word(3) == kReleaseReference) {
                    Refill(event->word(6));
                } else if (event->word(3) == kSeqChanged) {
                    Continue(event->word(4));
                }
            }
            while (std::optional<HostPacket> done = host->take(hfi::INPUT_DONE)) {
                inputsDone.push_back(*done);
                acted = true;
            }
            if (!acted) {
                return;
            }
            (void)peer.run(100000000);
        }
    }

    // Feeds the inputs one by one (timestamps count from 0), then the end of stream; serves throughout.
    void Decode(const std::vector<std::vector<uint8_t>>& inputs, bool endOfStream = true) {
        for (const std::vector<uint8_t>& bytes : inputs) {
            codecsim::DecoderHostSession::Input input = host->input_buffer(bytes, ++inputTag);
            input.timestamp = inputTag - 1;
            host->empty_buffer(input);
            Serve();
        }
        if (endOfStream) {
            host->end_of_stream(++inputTag);
            Serve();
        }
    }

    // The outputs that carry a picture (filled length non-zero), in delivery order.
    std::vector<HostPacket> Pictures() const {
        std::vector<HostPacket> pictures;
        for (const HostPacket& p : outputs) {
            if (p.word(13) != 0) {
                pictures.push_back(p);
            }
        }
        return pictures;
    }

    // The extradata areas of the outputs that carry a picture as they were when each came back, before
    // the buffer went back to the firmware (which may write the area again for a later output).
    std::vector<Words> PictureExtradata() const {
        std::vector<Words> areas;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].word(13) != 0) {
                areas.push_back(extradataAtDone[i]);
            }
        }
        return areas;
    }

    uint32_t Reply(uint32_t type) { return decodesession::ReplyStatus(*host, type); }
    // Where the image halted, and what the host peer found wrong.
    std::string Halt() {
        return machine.halted() ? decodesession::HaltPlace(machine) + " " + peer.failure_reason() : "running";
    }

    // The pixel-engine runs of core 0, one per decoded picture or field.
    std::vector<codecsim::EngineRun> PixelRuns() const {
        std::vector<codecsim::EngineRun> runs;
        for (const codecsim::EngineRun& run : core0.runs()) {
            if (run.unit == "VPP") {
                runs.push_back(run);
            }
        }
        return runs;
    }
    std::vector<codecsim::EngineRun> StreamRuns() const {
        std::vector<codecsim::EngineRun> runs;
        for (const codecsim::EngineRun& run : core0.runs()) {
            if (run.unit == "SDE") {
                runs.push_back(run);
            }
        }
        return runs;
    }

    std::unique_ptr<codecsim::DecoderHostSession> host;
    std::vector<HostPacket> outputs;
    std::vector<Words> extradataAtDone; // one per output, by PictureExtradata()
    std::vector<HostPacket> events;
    std::vector<HostPacket> inputsDone;
    std::map<uint32_t, codecsim::DecoderHostSession::Output> outputsByBuffer;
    uint32_t outputSize = 0;
    uint32_t extradataSize = 0;
    uint32_t nextTag = 0x100;
    uint32_t inputTag = 0;
    uint32_t persist = 0;
    bool stopRefill = false;

private:
    void Keep(const HostPacket& done) {
        outputs.push_back(done);
        Words area;
        const auto it = outputsByBuffer.find(done.word(23));
        if (it != outputsByBuffer.end() && it->second.extradata != 0) {
            const std::vector<uint8_t> bytes =
                hostBuffers.read(it->second.extradata, it->second.extradataSize);
            area.resize(bytes.size() / 4);
            std::memcpy(area.data(), bytes.data(), 4 * area.size());
        }
        extradataAtDone.push_back(std::move(area));
    }

    void Refill(uint32_t buffer) {
        auto it = outputsByBuffer.find(buffer);
        if (it == outputsByBuffer.end() || stopRefill || it->second.allocLength < outputSize) {
            return;
        }
        host->fill_buffer(it->second);
    }

    void Continue(uint32_t kind) {
        if (kind == 0x1000002) {
            // The buffers are too small: every held one comes back, new ones of the new size follow.
            stopRefill = true;
            host->flush(0x1000002);
            (void)host->wait_for(hfi::FLUSH_DONE);
            while (std::optional<HostPacket> done = host->take(hfi::OUTPUT_DONE)) {
                Keep(*done);
            }
            stopRefill = false;
            const Requirements r = Query();
            host->set_property(0x20100C, {2, r.output});
            host->continue_session();
            GiveOutputs();
            return;
        }
        host->continue_session();
    }
};

} // namespace mpeg2e2e
