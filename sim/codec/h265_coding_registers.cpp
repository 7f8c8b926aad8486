/*
 * Cuts the fields of an H.265 frame's set-up out of the register words by shift and mask; the
 * values are handed on as programmed, with no range check here.
 */
#include "h265_coding_registers.h"

namespace codecsim {

namespace {

bool Bit(uint32_t word, unsigned bit) {
    return ((word >> bit) & 1u) != 0;
}

// Masks the field itself, so a caller passes the word merely shifted and the higher bits drop out.
// Values 8..15 stand for -8..-1: 0xF gives -1, while 7 stays 7.
int Signed4(uint32_t field) {
    const int v = static_cast<int>(field & 0xFu);
    return v >= 8 ? v - 16 : v;
}

} // namespace

H265CodingSetup ReadH265Setup(const CoreRegisterBlock& core, SliceKind kind) {
    H265CodingSetup s;
    s.kind = kind;
    const uint32_t e24 = core.word(0x0E24), e28 = core.word(0x0E28), e2c = core.word(0x0E2C);
    const uint32_t e30 = core.word(0x0E30), filter = core.word(0x2000), offsets = core.word(0x2004);
    s.qp = static_cast<int>(e30 & 0x3Fu);
    s.maxMergeCand = static_cast<int>((e30 >> 9) & 7u);
    s.saoChroma = Bit(e30, 14);
    s.saoLuma = Bit(e30, 15);
    s.cabacInitFlag = Bit(e30, 31);
    s.pcm = Bit(e24, 6);
    s.splitTransformCoded = Bit(e24, 18);
    s.constrainedIntra = Bit(e28, 3);
    s.transquantBypass = Bit(e28, 26);
    s.pcmBitsLuma = static_cast<int>(e2c & 0x1Fu);
    s.pcmBitsChroma = static_cast<int>((e2c >> 5) & 0x1Fu);
    s.strongIntraSmoothing = Bit(core.word(0x1804), 5);
    s.acrossSlices = Bit(filter, 4);
    s.pcmLoopFilterDisabled = Bit(filter, 5);
    s.deblocking = Bit(filter, 8);
    s.acrossTiles = Bit(offsets, 17);
    s.tcOffsetDiv2 = Signed4(offsets >> 3);
    s.betaOffsetDiv2 = Signed4(offsets >> 7);
    return s;
}

bool H265DependentSlices(const CoreRegisterBlock& core) {
    return Bit(core.word(0x0E28), 2);
}

// The shift leaves the top five bits, so the result is 0..31 and needs no mask.
unsigned H265AddressBits(const CoreRegisterBlock& core) {
    return core.word(0x0E28) >> 27;
}

} // namespace codecsim
