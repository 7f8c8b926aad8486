// The Worker's reading of an input frame's extra data: the records the host places behind the frame
// ({size, version, port, type, data size, data}) carrying a crop rectangle, an aspect ratio, a value word
// and the addresses of auxiliary, statistics and region-QP data for the frame.
//
// The records come from the host: the walk stays inside the session's input extra-data area
// (inputExtradataSize bytes), stops at a record smaller than a record header with one data word or one that
// passes the area's end, and reads no data word beyond a record's data size. Records that break these rules
// are left out; the frame is coded without them. A region-QP record whose map does not cover the picture's
// blocks, or passes the record, is left out as well.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_input.h"
#include "quarn_venc_param.h"

// The smallest record: the five header words and one data word.
inline constexpr uint32_t QUARN_VENC_EXTRADATA_MIN_RECORD = 24;
inline constexpr uint32_t QUARN_VENC_EXTRADATA_HEADER = 20;

// Index ids of the index-type record.
inline constexpr uint32_t QUARN_VENC_INDEX_CROP = 0x0700000E;
inline constexpr uint32_t QUARN_VENC_INDEX_ASPECT = 0x7F100003;

// Walks the records of the area at `area` (size bytes, as the firmware sees it): the number of records
// refused (a malformed record, one passing the area, an index record too short for its id, an unknown
// index id or type). The decision takes what the good records carry.
uint32_t QuarnVencParseExtradataArea(const uint8_t* area, uint32_t size, VencSharedParam* param,
                                     VencFrameDecision* decision, uint32_t areaAddress);
// The same for the input frame's extra data (its address, the parameter block's area size); the walked
// range is invalidated in the data cache first.
uint32_t QuarnVencExtraDataParsing(const VencInputFrame* input, VencSharedParam* param,
                                   VencFrameDecision* decision);
