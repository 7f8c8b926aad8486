// Encode sessions driven end to end through the host peer: the image with its real encoder front end,
// the host's buffer memory, and the steps a host takes (configure, read the requirements, register the
// internal buffers, load, start, queue frames and bitstream buffers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encoder_packets.h"
#include "host_interface_fixture.h"
#include "quarn_venc_session.h"
#include "quarn_venc_tuning.h"

namespace e2e {

namespace venc = codecsim::venc;

inline constexpr uint32_t kSession = 0x51;

class EncoderSessionTest : public HostInterfaceTest {
protected:
    EncoderSessionTest() { QuarnFrontEnd_SetCreate(QuarnFrontEnd::VideoEncoder, QuarnVencSessionCreate); }

    // Boots and initialises the system (the first time) and opens an encode session of the codec.
    void OpenEncoder(uint32_t codec = QUARN_CODEC_H264, uint32_t id = kSession) {
        if (!booted_) {
            BootAndInit();
            booted_ = true;
        }
        const auto replies = SendWords(venc::SessionInit(id, codec));
        ASSERT_EQ(replies, (std::vector<Words>{{24, HFI_MSG_SESSION_INIT_DONE, id, 0, 0, 0}}));
    }
    // Ends a loaded session, so that the next case of a table opens a fresh one.
    void TearDownSession(uint32_t id = kSession) {
        ASSERT_EQ(SendWords(SessionEnd(id)), (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, id, 0}}));
    }

    // The session object behind the id (its records are what the configuration produces).
    QuarnVencSession* Session(uint32_t id = kSession) {
        for (SessionBinding* binding : Driver()->sessions) {
            if (binding != nullptr && binding->sessionId == id) {
                return static_cast<QuarnVencSession*>(binding->codecObject);
            }
        }
        return nullptr;
    }

    std::vector<Words> SetProperties(const std::vector<venc::Property>& properties, uint32_t id = kSession) {
        return SendWords(venc::SetProperty(id, properties));
    }
    // A configuration most tests start from: width x height in and out, linear NV12, buffer counts.
    void Configure(uint32_t width = 1280, uint32_t height = 720, uint32_t id = kSession) {
        ASSERT_TRUE(SetProperties({{0x1001, {1, width, height}},
                                   {0x1001, {2, width, height}},
                                   {0x1003, {1, 0x2}},
                                   {0x201001, {1, 4, 0}},
                                   {0x201001, {2, 4, 0}}},
                                  id)
                        .empty());
    }

    // A raw configuration block made from the session's corrected host settings (a block the host-property
    // path would give), changed by edit, placed in host memory and named by property.
    template <typename Edit> void UseRawBlock(Edit edit) {
        ASSERT_EQ(SendWords(venc::GetProperty(kSession, {0x202001})).size(), 1u) << "the configuration loads";
        VencRawConfig block;
        std::memcpy(&block.prefix, static_cast<const VencConfigPrefix*>(&Session()->settings),
                    sizeof block.prefix);
        block.tuning = Session()->settings.tuning;
        edit(block);
        const uint32_t address = hostBuffers.allocate(sizeof block);
        hostBuffers.write(address, {reinterpret_cast<const uint8_t*>(&block), sizeof block});
        ASSERT_TRUE(SetProperties({{0x2005012, {address}}}).empty());
    }

    std::vector<venc::Requirement> Requirements(uint32_t id = kSession) {
        const auto replies = Send(venc::GetProperty(id, {0x202001}));
        EXPECT_EQ(replies.size(), 1u);
        for (const HostPacket& p : replies) {
            if (const auto d = venc::Decode(p); d && replies.size() != 1) {
                ADD_FAILURE() << d->to_string();
            }
        }
        return replies.empty() ? std::vector<venc::Requirement>{} : venc::Requirements(replies[0]);
    }
    static const venc::Requirement* Find(const std::vector<venc::Requirement>& list, uint32_t type) {
        for (const venc::Requirement& r : list) {
            if (r.type == type) {
                return &r;
            }
        }
        return nullptr;
    }

    // Registers the internal scratch buffers the session asks for, each exactly its reported size
    // (plus slack bytes); returns their addresses by type.
    std::vector<std::pair<uint32_t, uint32_t>> RegisterScratch(uint32_t slack = 0, uint32_t id = kSession) {
        std::vector<std::pair<uint32_t, uint32_t>> registered;
        for (const venc::Requirement& r : Requirements(id)) {
            if (r.type < venc::BUFFER_SCRATCH || r.type > venc::BUFFER_SCRATCH_2) {
                continue;
            }
            const uint32_t address = hostBuffers.allocate(r.size + slack);
            EXPECT_TRUE(SendWords(venc::SetBuffers(id, r.type, r.size + slack, {address})).empty());
            registered.emplace_back(r.type, address);
        }
        return registered;
    }

    std::vector<Words> Lifecycle(uint32_t command, uint32_t id = kSession) {
        return SendWords(venc::Lifecycle(command, id));
    }
    static Words Status(uint32_t type, uint32_t status, uint32_t id = kSession) {
        return {16, type, id, status};
    }

    // Opens, configures, registers and loads; the session is idle afterwards.
    void Loaded(uint32_t codec = QUARN_CODEC_H264) {
        OpenEncoder(codec);
        Configure();
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    }
    // ... and started.
    void Executing(uint32_t codec = QUARN_CODEC_H264) {
        Loaded(codec);
        ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
    }

    // ... and suspended: the Worker takes no frames, so queued ones stay in their descriptors and
    // bitstream buffers stay held.
    void Suspended(uint32_t codec = QUARN_CODEC_H264) {
        Executing(codec);
        ASSERT_EQ(Lifecycle(venc::CMD_SUSPEND).size(), 2u);
        ASSERT_EQ(Session()->eState, QUARN_VENC_STATE_PAUSED);
    }

    // An input frame of the session's size in a fresh host buffer.
    venc::EmptyBuffer Frame(uint32_t tag, uint64_t timestamp = 0, uint32_t id = kSession) {
        const uint32_t size = Session(id)->param.inputYuvSize;
        venc::EmptyBuffer etb;
        etb.session = id;
        etb.timestamp = timestamp;
        etb.allocLen = size;
        etb.filledLen = size;
        etb.tag = tag;
        etb.address = hostBuffers.allocate(size);
        return etb;
    }
    venc::FillBuffer Bitstream(uint32_t tag, uint32_t id = kSession) {
        const uint32_t size = Session(id)->param.outputBufferSize;
        venc::FillBuffer ftb;
        ftb.session = id;
        ftb.allocLen = size;
        ftb.tag = tag;
        ftb.address = hostBuffers.allocate(size);
        return ftb;
    }

    // The empty-buffer-done a returned frame gives (filled bytes as queued unless given).
    static Words Ebd(const venc::EmptyBuffer& e, uint32_t status, uint32_t filled) {
        Words w(20, 0);
        w[0] = 80;
        w[1] = venc::MSG_EBD;
        w[2] = kSession;
        w[3] = status;
        w[4] = e.offset;
        w[5] = filled;
        w[6] = e.tag;
        w[7] = e.address;
        w[8] = e.extradata;
        return w;
    }
    static Words Ebd(const venc::EmptyBuffer& e, uint32_t status = 0) { return Ebd(e, status, e.filledLen); }
    // The fill-buffer-done a bitstream buffer returned unfilled gives.
    Words Fbd(const venc::FillBuffer& f, uint32_t status = 0) {
        Words w(19, 0);
        w[0] = 76;
        w[1] = venc::MSG_FBD;
        w[2] = kSession;
        w[5] = status;
        w[11] = f.address != 0 ? Session()->param.outputBufferSize : 0;
        w[14] = f.tag;
        w[16] = f.address;
        w[17] = f.extradata;
        return w;
    }

    // The decoded messages of a command, as text.
    std::vector<std::string> Decoded(const Words& command) {
        std::vector<std::string> lines;
        for (const HostPacket& packet : Send(command)) {
            const auto decoded = venc::Decode(packet);
            lines.push_back(decoded ? decoded->to_string() : "?");
        }
        return lines;
    }

private:
    bool booted_ = false;
};

} // namespace e2e
