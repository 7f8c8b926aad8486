// The pictures libavcodec's public parser (av_parser_parse2) splits off a whole stream: the reference the
// header-parse benchmarks time the firmware's walk against.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace codecstreams {

inline uint32_t ParserPictures(AVCodecParserContext* parser, AVCodecContext* context,
                               const std::vector<uint8_t>& bytes) {
    uint32_t pictures = 0;
    const uint8_t* data = bytes.data();
    int left = static_cast<int>(bytes.size());
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used =
            av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        pictures += outSize > 0 ? 1 : 0;
        if (left == 0 && outSize == 0) {
            break; // flushed
        }
    }
    return pictures;
}

} // namespace codecstreams
