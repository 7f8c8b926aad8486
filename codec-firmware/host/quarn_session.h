// Session binding: ties a host session identifier to a codec front end's object and operation table.
#pragma once

#include <cstdint>

using QuarnSessionOp = uint32_t (*)(void* codecObject, const uint32_t* packet);
using QuarnSessionObjectOp = uint32_t (*)(void* codecObject);

// Operation table of a codec front end; slots in the order the dispatcher numbers them.
struct SessionOps {
    QuarnSessionOp LoadResources;     // 0
    QuarnSessionOp Start;             // 1
    QuarnSessionOp Suspend;           // 2
    QuarnSessionOp Resume;            // 3
    QuarnSessionOp Flush;             // 4
    QuarnSessionOp Continue;          // 5
    QuarnSessionOp Stop;              // 6
    QuarnSessionOp ReleaseResources;  // 7
    QuarnSessionOp SetProperty;       // 8
    QuarnSessionOp GetSequenceHeader; // 9
    QuarnSessionOp GetProperty;       // 10
    QuarnSessionOp SetBuffers;        // 11
    QuarnSessionOp ReleaseBuffers;    // 12
    QuarnSessionOp EmptyBuffer;       // 13
    QuarnSessionOp FillBuffer;        // 14
    QuarnSessionObjectOp Destroy;     // 15
    QuarnSessionOp GetCapabilities;   // 16
    QuarnSessionObjectOp Abort;       // 17
    QuarnSessionOp Sync;              // 18
};
static_assert(sizeof(SessionOps) == 19 * sizeof(void*));

inline constexpr uint32_t QUARN_SESSION_COPY_SIZE = 24;

struct SessionBinding {
    void* codecObject;
    const SessionOps* ops;
    uint32_t sessionId;
    uint8_t codecIndex;
    uint8_t* commandCopy[2]; // latest session commands, written alternately
    uint32_t commandToggle;
    uint8_t* messageCopy[2]; // latest session messages, written alternately
    uint32_t messageToggle;
};
