// Builds a device-configuration blob at compile time (the image's own, and the ones tests need): the
// header, a names table, an array area and property lists, laid out in that order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pmx_props.h"

template <std::size_t Capacity> struct PmxBlobBuilder {
    std::array<uint8_t, Capacity> bytes{};
    uint32_t size = 0;
    uint32_t namesAt = 0;
    uint32_t arraysAt = 0;

    constexpr void PutWordAt(uint32_t offset, uint32_t word) {
        for (uint32_t i = 0; i < 4; ++i) {
            bytes[offset + i] = static_cast<uint8_t>(word >> (8 * i));
        }
    }
    constexpr uint32_t PutWord(uint32_t word) {
        const uint32_t at = size;
        PutWordAt(at, word);
        size += 4;
        return at;
    }
    constexpr void PutByte(uint8_t byte) { bytes[size++] = byte; }
    constexpr void Align() {
        while (size % 4 != 0) {
            PutByte(0);
        }
    }
    // A zero-terminated string; returns its offset.
    constexpr uint32_t PutString(const char* text) {
        const uint32_t at = size;
        for (const char* c = text; *c != '\0'; ++c) {
            PutByte(static_cast<uint8_t>(*c));
        }
        PutByte(0);
        return at;
    }

    // The header for n devices; their pairs are filled with SetDevice.
    constexpr void BeginHeader(uint32_t devices) {
        for (uint32_t i = 0; i < PMX_BLOB_HEADER_WORDS + 2 * devices; ++i) {
            PutWord(0);
        }
        PutWordAt(20, devices);
    }
    constexpr void BeginNames() { namesAt = size; }
    // A name of the names table; returns its offset in the table.
    constexpr uint32_t PutName(const char* name) { return PutString(name) - namesAt; }
    constexpr void BeginArrays() {
        Align();
        arraysAt = size;
    }
    // An array of the array area; returns its word index in the area.
    template <std::size_t N> constexpr uint32_t PutArray(const std::array<uint32_t, N>& values) {
        const uint32_t index = (size - arraysAt) / 4;
        PutWord(static_cast<uint32_t>(N));
        for (uint32_t value : values) {
            PutWord(value);
        }
        return index;
    }
    // A record {key, 4-byte value} of a property list.
    constexpr void PutRecord(uint32_t type, uint32_t nameOffset, uint32_t value) {
        PutWord(type << PMX_PROP_TYPE_SHIFT | PMX_PROP_NAME_IS_OFFSET | nameOffset);
        PutWord(value);
    }
    constexpr void PutInlineString(uint32_t nameOffset, const char* text) {
        PutWord(PMX_PROP_INLINE_STRING << PMX_PROP_TYPE_SHIFT | PMX_PROP_NAME_IS_OFFSET | nameOffset);
        const uint32_t lengthAt = size;
        PutByte(0);
        const uint32_t start = size;
        PutString(text);
        bytes[lengthAt] = static_cast<uint8_t>(size - start - 1);
        Align();
    }
    constexpr uint32_t EndList() { return PutWord(PMX_PROP_END); }
    constexpr void SetDevice(uint32_t index, uint32_t id, uint32_t listOffset) {
        PutWordAt(24 + index * 8, id);
        PutWordAt(28 + index * 8, listOffset);
    }
    // Fills the size and the table offsets of the header.
    constexpr void Finish() {
        PutWordAt(0, size);
        PutWordAt(4, namesAt);
        for (uint32_t word = 2; word <= 4; ++word) {
            PutWordAt(word * 4, arraysAt);
        }
    }
};
