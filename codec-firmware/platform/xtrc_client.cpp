// The trace client: switches, entity enables, writers with their stimulus ports, and formatted writes.
#include <cstdarg>
#include <cstdio>

#include "orx.h"
#include "pmx.h"
#include "quarn_boot_state.h"
#include "quarn_mem.h"
#include "xtrc.h"
#include "xtrc_devices.h"

namespace {

// ENTITY_PORTS repeats the number of ids listed here, so the two must change together.
constexpr uint32_t BUILT_IN[] = {0, 1, 2, 11};
constexpr uint32_t SWITCH_SYNC_ATTRIBUTES = 0x40; // interrupt masking
constexpr uint32_t CONTROL_PORTS = 2;
constexpr uint32_t ENTITY_PORTS = 4;

// Holds two layers. The switch layer keeps the global switch, the entity enables and the writer
// list, and its changes run inside a SwitchSection; the trace client keeps its own state and
// devices. SetSwitch and SetEntity drive the client's state from the switch layer, while writes
// test the switch and the writer's entity before they send.
struct XtrcState {
    uint32_t generation;
    // Switch layer.
    bool initTried;
    bool initialised;
    // Set only after all six own ports, two control and four entity ports, have been allocated.
    bool portsReady;
    uint32_t globalSwitch;
    // One bit per entity id in eight words: id 11 is bit 11 of word 0, id 40 is bit 8 of word 1.
    uint32_t enabled[XTRC_ENTITY_IDS / 32];
    // Equals the number of bits set in enabled. Change updates both together, so FollowSwitch need
    // not scan the words.
    uint32_t enabledCount;
    PmxSync* sync;
    VsysList writers;
    // Ports go back to this same device when a writer is unregistered. The client attaches
    // separately and keeps its own pointer in clientPorts.
    PmxDevice* writerPorts; // the stimulus-port device the writers' ports come from
    uint32_t ownPorts[CONTROL_PORTS + ENTITY_PORTS];
    // Trace client.
    uint32_t clientState;
    PmxDevice* clientPorts;
    uint32_t controlPort;
    PmxDevice* stm;
    PmxDevice* funnels;
    PmxDevice* tmc;
};
XtrcState g_xtrc;

XtrcState& State() {
    return QuarnBoot_State(g_xtrc);
}

// Runs inside the switch layer's sync object (or plainly before it exists).
class SwitchSection {
public:
    // The pointer is copied on entry, so the destructor leaves the same object that was entered,
    // also on early returns. Sections nest: Register holds one while it calls Unregister, which
    // opens another.
    SwitchSection() : sync_(State().sync) { PMX_SyncEnter(sync_); }
    ~SwitchSection() { PMX_SyncLeave(sync_); }
    SwitchSection(const SwitchSection&) = delete;
    SwitchSection& operator=(const SwitchSection&) = delete;

private:
    PmxSync* sync_;
};

bool BuiltIn(uint32_t id) {
    for (uint32_t each : BUILT_IN) {
        if (each == id) {
            return true;
        }
    }
    return false;
}

bool Enabled(const XtrcState& s, uint32_t id) {
    // The range test comes first, so an id of 256 or more gives false without indexing the array.
    return id < XTRC_ENTITY_IDS && (s.enabled[id / 32] & (1u << (id % 32))) != 0;
}

// The client follows the switch and the counts: enabled while the switch is on and some entity is.
void FollowSwitch(XtrcState& s) {
    // Enabling fails only while the client is not attached; the switch and the entity bits keep
    // their new values even then.
    if (s.globalSwitch == 1 && s.enabledCount > 0) {
        (void)QuarnXtrc_Enable();
    } else {
        QuarnXtrc_Disable();
    }
}

// 0 when the entity changed, 1 when it already had the state.
int Change(XtrcState& s, uint32_t id, uint32_t on) {
    const uint32_t bit = 1u << (id % 32);
    // Stopping when nothing changes keeps enabledCount exact: enabling an entity twice would
    // otherwise count it twice. The id must be below 256, which holds for the built-in ids the
    // callers pass.
    if (Enabled(s, id) == (on != 0)) {
        return XTRC_UNCHANGED;
    }
    if (on != 0) {
        s.enabled[id / 32] |= bit;
        s.enabledCount++;
    } else {
        s.enabled[id / 32] &= ~bit;
        s.enabledCount--;
    }
    return XTRC_OK;
}

int AllocatePort(PmxDevice* device, uint32_t* address) {
    uint32_t port = 0;
    // A device that could not be attached is null and counts as a failed allocation. The port
    // number is dropped, since writers work with the address.
    return device == nullptr ? -1 : XtrcOps<XtrcPortOps>(device).allocate(device, address, &port);
}

void ReleasePort(PmxDevice* device, uint32_t address) {
    if (device != nullptr && address != 0) {
        (void)XtrcOps<XtrcPortOps>(device).release(device, address);
    }
}

// Compares the pointer with the registered writers and never follows it, so a cell whose value is
// no registered writer is treated as holding none.
QuarnXtrcWriter* Known(const XtrcState& s, const QuarnXtrcWriter* writer) {
    if (writer == nullptr) {
        return nullptr;
    }
    for (VsysListNode* node = s.writers.head; node != nullptr; node = node->next) {
        if (node->payload == writer) {
            return static_cast<QuarnXtrcWriter*>(node->payload);
        }
    }
    return nullptr;
}

} // namespace

uint16_t QuarnXtrc_TaskId() {
    const OrxTcb* self = orx_self();
    // Without a current task the identifier is 0. A self reference of 0x80123456 gives 0x3456.
    return self == nullptr ? 0 : static_cast<uint16_t>(reinterpret_cast<uintptr_t>(self->self) & 0xFFFF);
}

int QuarnXtrc_Init() {
    XtrcState& s = State();
    // Only the first call does the work. Later calls repeat its outcome, so a failed attach is not
    // tried again.
    if (s.initTried) {
        return s.initialised ? 0 : -1;
    }
    s.initTried = true;
    (void)PMX_SyncCreate(SWITCH_SYNC_ATTRIBUTES, &s.sync, nullptr);
    // The section reads the sync pointer when it is built, so it has to come after the creation
    // above.
    SwitchSection section;
    s.globalSwitch = 0;
    for (uint32_t& word : s.enabled) {
        word = 0;
    }
    s.enabledCount = 0;
    VsysListInit(&s.writers);
    // This comes last because the flag opens the switch and writer functions, which need the
    // cleared bits and the empty list.
    s.initialised = PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_PORTS, XTRC_DEVICE_VERSION, &s.writerPorts) == 0;
    return s.initialised ? 0 : -1;
}

int QuarnXtrc_InitPorts() {
    if (QuarnXtrc_Init() != 0) {
        return -1;
    }
    XtrcState& s = State();
    SwitchSection section;
    if (!s.portsReady) {
        for (uint32_t& port : s.ownPorts) {
            if (AllocatePort(s.writerPorts, &port) != 0) {
                return -1;
            }
        }
        s.portsReady = true;
    }
    return 0;
}

int QuarnXtrc_SetSwitch(uint32_t on) {
    XtrcState& s = State();
    if (!s.initialised) {
        return XTRC_NOT_INITIALISED;
    }
    SwitchSection section;
    // Any non-zero value becomes 1, because the stored switch is compared with exactly 1
    // elsewhere.
    on = on != 0 ? 1 : 0;
    if (s.globalSwitch == on) {
        return XTRC_UNCHANGED;
    }
    if (on == 0) {
        s.globalSwitch = 0;
        QuarnXtrc_Disable();
        return XTRC_OK;
    }
    // The switch goes on but the client stays as it is; enabling an entity later brings the client
    // up through FollowSwitch.
    if (s.enabledCount == 0) {
        s.globalSwitch = 1;
        return XTRC_NO_ENTITY;
    }
    // The client is enabled before the switch is stored, so a failure leaves the switch off and
    // the caller can try again.
    if (QuarnXtrc_Enable() != 0) {
        return XTRC_ENABLE_FAILED;
    }
    s.globalSwitch = 1;
    return XTRC_OK;
}

int QuarnXtrc_SetEntity(uint32_t all, uint32_t id, uint32_t on) {
    XtrcState& s = State();
    if (!s.initialised) {
        return XTRC_NOT_INITIALISED;
    }
    SwitchSection section;
    int result = XTRC_UNCHANGED;
    if (all != 0) {
        for (uint32_t each : BUILT_IN) {
            // The loop goes on after a change, and one changed entity is enough for result 0. With
            // entity 0 on and 1 and 11 off, switching all on gives 0, and repeating it gives 1.
            if (each != XTRC_ENTITY_REFUSED && Change(s, each, on) == XTRC_OK) {
                result = XTRC_OK;
            }
        }
    } else {
        if (id == XTRC_ENTITY_REFUSED || !BuiltIn(id)) {
            return XTRC_REFUSED;
        }
        result = Change(s, id, on);
    }
    // Disabling the last entity takes the client from 2 back to 1, and enabling the first with the
    // switch on takes it to 2.
    FollowSwitch(s);
    return result;
}

int QuarnXtrc_IsOn() {
    // Read without the sync object, so the answer is a snapshot that another task may change at
    // once.
    const XtrcState& s = State();
    return s.initialised && s.globalSwitch == 1 ? 1 : 0;
}

int QuarnXtrc_EntityOn(uint32_t id) {
    const XtrcState& s = State();
    return s.initialised && s.globalSwitch == 1 && Enabled(s, id) ? 1 : 0;
}

int QuarnXtrc_ClientStart() {
    XtrcState& s = State();
    // A repeated call skips the ports and control port it already has, and tries again only for
    // those path devices whose pointers are still null.
    if (s.clientState == 0) {
        if (PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_PORTS, XTRC_DEVICE_VERSION, &s.clientPorts) != 0 ||
            AllocatePort(s.clientPorts, &s.controlPort) != 0) {
            return -1;
        }
        s.clientState = 1;
    }
    // The path the trace takes: the STM set up, the funnels' STM chain enabled, the trace memory controller
    // capturing. A part that cannot be had leaves the trace port silent, not the client unusable.
    if (s.stm == nullptr) {
        (void)PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_STM, XTRC_DEVICE_VERSION, &s.stm);
    }
    if (s.funnels == nullptr) {
        (void)PMX_DeviceAttachEx(nullptr, XTRC_DEVICE_FUNNELS, XTRC_DEVICE_VERSION, &s.funnels);
    }
    if (s.tmc == nullptr) {
        (void)PMX_DeviceAttachByNameEx(nullptr, XTRC_DEVICE_TMC, XTRC_DEVICE_VERSION, &s.tmc);
    }
    return 0;
}

int QuarnXtrc_Enable() {
    XtrcState& s = State();
    if (s.clientState == 0) {
        return -1;
    }
    s.clientState = 2;
    return 0;
}

void QuarnXtrc_Disable() {
    XtrcState& s = State();
    // Only state 2 steps back. A client in state 0 must not become 1 here, because 1 promises
    // attached ports.
    if (s.clientState == 2) {
        s.clientState = 1;
    }
}

uint32_t QuarnXtrc_ClientState() {
    return State().clientState;
}

int QuarnXtrc_Register(QuarnXtrcWriter** cell, uint32_t entityType, uint32_t entityId) {
    if (cell == nullptr) {
        return 1;
    }
    if (entityType == XTRC_ENTITY_REFUSED) {
        *cell = nullptr;
        return 1;
    }
    (void)QuarnXtrc_Init();
    XtrcState& s = State();
    SwitchSection section;
    // An old writer is removed first, which returns its port before the new one is requested.
    if (Known(s, *cell) != nullptr) {
        QuarnXtrc_Unregister(cell);
    }
    auto* writer = QuarnMem_New<QuarnXtrcWriter>();
    // The list node is embedded in the writer and points back to it; Known finds writers by this
    // pointer.
    writer->node.payload = writer;
    writer->entityType = static_cast<uint8_t>(entityType);
    // Only the low byte is kept, so ids must be below 256: 267 would be stored as 11.
    writer->entityId = static_cast<uint8_t>(entityId);
    if (entityType == XTRC_ENTITY_TASK) {
        uint32_t version = 0;
        PMX_GetVersion(&version, nullptr);
        writer->version = static_cast<uint8_t>(version & 0xFF);
        // The identifier is that of the task registering the writer; packets keep carrying it
        // whichever task writes later.
        writer->taskId = QuarnXtrc_TaskId();
    }
    if (!s.initialised) {
        QuarnMem_Delete(writer);
        *cell = nullptr;
        return 1;
    }
    VsysListAppend(&s.writers, &writer->node);
    if (AllocatePort(s.writerPorts, &writer->portAddress) != 0) {
        // The writer is already in the list, so it must be unlinked before it is deleted, or the
        // list would keep a pointer to freed memory.
        VsysListRemove(&s.writers, &writer->node);
        QuarnMem_Delete(writer);
        *cell = nullptr;
        return 1;
    }
    *cell = writer;
    return 0;
}

void QuarnXtrc_Unregister(QuarnXtrcWriter** cell) {
    if (cell == nullptr) {
        return;
    }
    XtrcState& s = State();
    SwitchSection section;
    QuarnXtrcWriter* writer = Known(s, *cell);
    if (writer != nullptr) {
        // The port address is read from the writer, so the port is released and the node unlinked
        // before the memory is freed.
        ReleasePort(s.writerPorts, writer->portAddress);
        VsysListRemove(&s.writers, &writer->node);
        QuarnMem_Delete(writer);
    }
    *cell = nullptr;
}

void QuarnXtrc_Write(QuarnXtrcWriter** cell, uint32_t kind, const char* text, uint32_t length, ...) {
    const XtrcState& s = State();
    const QuarnXtrcWriter* writer = cell != nullptr ? *cell : nullptr;
    // These tests and the sending run outside the sync object, so the writer must not be
    // unregistered while another task is writing through it.
    if (writer == nullptr || text == nullptr || !s.initialised || s.globalSwitch != 1 ||
        !Enabled(s, writer->entityId)) {
        return;
    }
    char local[XTRC_FORMAT_BUFFER];
    char* heap = nullptr;
    const char* bytes = text;
    if (length == 0) {
        va_list arguments;
        va_start(arguments, length);
        const int needed = std::vsnprintf(local, sizeof local, text, arguments);
        va_end(arguments);
        if (needed < 0) {
            // A format that fails still sends one byte, so the record does not vanish silently.
            local[0] = static_cast<char>(XTRC_FORMAT_ERROR_BYTE);
            length = 1;
        } else if (static_cast<uint32_t>(needed) >= sizeof local) {
            // The needed length excludes the terminator: 131 characters fit the 132-byte buffer,
            // while 132 characters take a heap block of 133. The first pass used up the arguments,
            // so they are started again.
            heap = static_cast<char*>(QuarnMem_Alloc(static_cast<uint32_t>(needed) + 1));
            va_start(arguments, length);
            (void)std::vsnprintf(heap, static_cast<size_t>(needed) + 1, text, arguments);
            va_end(arguments);
            length = static_cast<uint32_t>(needed);
        } else {
            length = static_cast<uint32_t>(needed);
        }
        bytes = heap != nullptr ? heap : local;
    }
    // Only bit 1 of kind counts: kinds 2 and 3 give the flag, kind 1 does not.
    const uint32_t flags = (kind & XTRC_KIND_GUARANTEED) != 0 ? XTRC_FLAG_GUARANTEED : 0;
    if (writer->entityType == XTRC_ENTITY_RAW) {
        QuarnXtrc_SendRaw(writer->portAddress, flags, length, bytes);
    } else if (writer->entityType == XTRC_ENTITY_TASK) {
        // The task identifier goes out low byte first: 0x3456 becomes 0x56, 0x34.
        const uint8_t prefix[XTRC_TASK_PREFIX_BYTES] = {writer->version, writer->zero,
                                                        static_cast<uint8_t>(writer->taskId & 0xFF),
                                                        static_cast<uint8_t>(writer->taskId >> 8)};
        QuarnXtrc_SendPacket(writer->portAddress, flags, writer->entityType, writer->entityId, length, bytes,
                             sizeof prefix, prefix);
    } else {
        QuarnXtrc_SendPacket(writer->portAddress, flags, writer->entityType, writer->entityId, length, bytes,
                             0, nullptr);
    }
    // The send calls read from this block, so it is freed only after them.
    if (heap != nullptr) {
        QuarnMem_Free(heap);
    }
}
