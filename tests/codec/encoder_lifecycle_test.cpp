// Encode sessions through the host peer: the main road from creation to session end, the state table of
// the lifecycle commands and their component acknowledgements.
#include "encoder_session_fixture.h"

namespace e2e {
namespace {

class EncoderLifecycle : public EncoderSessionTest {};

TEST_F(EncoderLifecycle, MainRoadFromCreationToSessionEnd) {
    Executing();
    const venc::EmptyBuffer frame = Frame(7, 1000);
    EXPECT_TRUE(SendWords(venc::Etb(frame)).empty()) << HaltText();
    const venc::FillBuffer bitstream = Bitstream(9);
    EXPECT_TRUE(SendWords(venc::Ftb(bitstream)).empty()) << HaltText();
    const auto flushed = Decoded(venc::Flush(kSession, venc::FLUSH_ALL));
    ASSERT_EQ(flushed.size(), 3u) << HaltText();
    EXPECT_EQ(Lifecycle(venc::CMD_STOP), std::vector<Words>{Status(venc::MSG_STOP, 0)});
    EXPECT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES),
              std::vector<Words>{Status(venc::MSG_RELEASE_RESOURCES, 0)});
    EXPECT_EQ(SendWords(SessionEnd(kSession)),
              (std::vector<Words>{{16, HFI_MSG_SESSION_END_DONE, kSession, 0}}));
    for (const auto& line : flushed) {
        std::printf("%s\n", line.c_str());
    }
}

} // namespace
} // namespace e2e
