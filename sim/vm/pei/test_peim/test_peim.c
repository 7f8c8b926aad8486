/* A PEIM for tests and demonstrations: one PE32+ image that any number of files in a volume carry. It reads
   its orders as text from the first raw section of its file and records what it did, and every call of its
   entry point, in GUID HOBs. It calls nothing but the PEI services and the PPIs they give.

   Orders are separated by ';' or line ends; an order without a prefix runs at the first call of the entry
   point, "2:" at the second, "*:" at every call:
     install GUID              a PPI (descriptor and interface in pool)
     install-bad GUID GUID GUID  a list whose second descriptor is not a PPI
     notify GUID               a callback notification; notify-dispatch GUID a dispatch notification
     locate GUID               locate it and check that what it holds is intact
     alias FROM TO             the interface of FROM installed again under TO
     memory [BASE SIZE]        InstallPeiMemory, by default with the range the test memory HOB gives
     shadow | shadow-other     RegisterForShadow with this file, or with another handle
     boot-mode N               SetBootMode
     delay US [group GUID] [then US]   a delayed-dispatch entry; its callback asks for the "then" delay once
     wait GUID                 the delayed-dispatch group wait
     fv-info ADDRESS SIZE [info2] [format GUID] [status N]   announce a volume
     status-code VALUE         a progress code
     reset | reset2            ResetSystem, ResetSystem2
     services                  every slot of the services table, each with arguments it must refuse or answer
     bad-services              a call with a PeiServices value that is not the core's */
#include "test_peim.h"

/* Names the HOBs that record_new writes. calls_before searches for the same GUID, so the records
   double as the PEIM's memory between calls. */
static const guid_t kRecordHobGuid = {0x5B7D3E19, 0x2A4C, 0x4F86, {0x8E, 0x1B, 0x9C, 0x0D, 0x7A, 0x6F, 0x4B, 0x23}};
/* The HOB's data is two 64-bit values, base and then size, as memory() reads them. */
static const guid_t kMemoryHobGuid = {0x6E2C1A47, 0x9B3D, 0x4A58, {0xA1, 0xF0, 0x3D, 0x8E, 0x5C, 0x7B, 0x92, 0x64}};
static const guid_t kDelayedDispatchGuid = {0x869C711D, 0x649C, 0x44FE, {0x8B, 0x9E, 0x2C, 0xBB, 0x29, 0x11, 0xC3, 0xE6}};
static const guid_t kFvInfoGuid = {0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
static const guid_t kFvInfo2Guid = {0xEA7CA24B, 0xDED5, 0x4DAD, {0xA3, 0x89, 0xBF, 0x82, 0x7E, 0x8F, 0x9B, 0x38}};
static const guid_t kFfs2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

#define PPI_MAGIC 0x2149505054534554ull /* "TESTPPI!" */
#define SECTION_RAW 0x19

/* The interface behind every PPI this PEIM installs. */
typedef struct {
    u64 magic;
    u64 file;
    /* Holds the GUID the interface was first installed under. An alias shares the interface
       without changing this, so a locate that finds it under the new GUID records it as not
       intact. */
    guid_t guid;
} test_ppi_t;

/* The compiler may call these for copies and fills. */
void* memcpy(void* destination, const void* source, unsigned long long size) {
    /* Copies upward byte by byte, so overlapping ranges come out right only when the destination
       lies below the source. */
    u8* to = (u8*)destination;
    const u8* from = (const u8*)source;
    while (size-- != 0) {
        *to++ = *from++;
    }
    return destination;
}

void* memset(void* buffer, int value, unsigned long long size) {
    u8* to = (u8*)buffer;
    while (size-- != 0) {
        *to++ = (u8)value;
    }
    return buffer;
}

static int guid_equal(const guid_t* a, const guid_t* b) {
    const u8* x = (const u8*)a;
    const u8* y = (const u8*)b;
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i]) {
            return 0;
        }
    }
    return 1;
}

/* Declared ahead because record() stores this function's address. */
status_t EfiMain(void* file, services_t services);

/* ------------------------------------------------------------------------------------------------------ */
/* Records. */

static test_record_t* record_new(services_t services) {
    /* A record HOB is the HOB header, the 16-byte GUID and then the test_record_t. The caller gets
       a pointer to the last part, or 0 when the core creates no HOB. */
    hob_header_t* hob = 0;
    if ((*services)->create_hob(services, HOB_TYPE_GUID_EXTENSION, sizeof(hob_header_t) + 16 + sizeof(test_record_t),
                                (void**)&hob) != 0) {
        return 0;
    }
    memcpy(hob + 1, &kRecordHobGuid, 16);
    test_record_t* record = (test_record_t*)((u8*)(hob + 1) + 16);
    /* Fields the caller leaves alone read as 0, including the GUID when record() is given none. */
    memset(record, 0, sizeof(*record));
    return record;
}

static void record(services_t services, u32 kind, u32 call, void* file, u64 a, u64 b, const guid_t* guid) {
    /* Without room for a HOB the record is dropped and the order carries on, so a missing record
       does not prove that the step was skipped. */
    test_record_t* r = record_new(services);
    if (r == 0) {
        return;
    }
    r->kind = kind;
    r->call = call;
    r->file = (u64)file;
    /* This is the address in the copy of the image that is running, so entries made from
       differently placed copies can be told apart. */
    r->entry = (u64)&EfiMain;
    r->services = (u64)services;
    r->a = a;
    r->b = b;
    if (guid != 0) {
        memcpy(&r->guid, guid, 16);
    }
}

/* The data of the first GUID HOB named guid, or 0. */
static void* guid_hob_data(services_t services, const guid_t* guid, u64 minimum) {
    /* The list is fetched anew on each search, since the core moves it once permanent memory is
       installed. Starting from 0 makes a fetch that yields nothing end as "not found". */
    hob_header_t* hob = 0;
    (*services)->get_hob_list(services, (void**)&hob);
    /* The length test also stops the walk at a HOB of length 0, which would otherwise repeat
       forever. */
    while (hob != 0 && hob->type != HOB_TYPE_END && hob->length >= sizeof(hob_header_t)) {
        /* The length must cover header, GUID and the wanted data before the GUID is compared, so
           the caller may read `minimum` bytes from the result. */
        if (hob->type == HOB_TYPE_GUID_EXTENSION && hob->length >= sizeof(hob_header_t) + 16 + minimum &&
            guid_equal((const guid_t*)(hob + 1), guid)) {
            return (u8*)(hob + 1) + 16;
        }
        hob = (hob_header_t*)((u8*)hob + hob->length);
    }
    return 0;
}

/* How often the entry point of this file has been called before. */
static u32 calls_before(services_t services, void* file) {
    /* Counts the entry records that carry this file handle. Other files built from the same image
       have their own handles and are not counted. */
    u32 calls = 0;
    hob_header_t* hob = 0;
    (*services)->get_hob_list(services, (void**)&hob);
    while (hob != 0 && hob->type != HOB_TYPE_END && hob->length >= sizeof(hob_header_t)) {
        if (hob->type == HOB_TYPE_GUID_EXTENSION && guid_equal((const guid_t*)(hob + 1), &kRecordHobGuid)) {
            const test_record_t* r = (const test_record_t*)((u8*)(hob + 1) + 16);
            if (r->kind == RECORD_ENTRY && r->file == (u64)file) {
                ++calls;
            }
        }
        hob = (hob_header_t*)((u8*)hob + hob->length);
    }
    return calls;
}

/* ------------------------------------------------------------------------------------------------------ */
/* Order text. */

typedef struct {
    /* `at` only moves forward, and `end` is one past the last character and is never read. */
    const char* at;
    const char* end;
} cursor_t;

/* A zero byte ends an order too, since the section may be padded behind its text. */
static int order_end(char c) {
    return c == ';' || c == '\n' || c == 0;
}

/* The next word of the current order; 0 at its end. */
static int word_next(cursor_t* c, const char** word, u64* length) {
    /* The separator is left in place, so asking again at the end of an order keeps returning 0 and
       cannot run into the next one. The word points into the section's text and has no terminator,
       which is why its length travels with it. */
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\t' || *c->at == '\r')) {
        ++c->at;
    }
    if (c->at >= c->end || order_end(*c->at)) {
        return 0;
    }
    *word = c->at;
    while (c->at < c->end && !order_end(*c->at) && *c->at != ' ' && *c->at != '\t' && *c->at != '\r') {
        ++c->at;
    }
    *length = (u64)(c->at - *word);
    return 1;
}

static int word_is(const char* word, u64 length, const char* text) {
    u64 i = 0;
    for (; i < length && text[i] != 0; ++i) {
        if (word[i] != text[i]) {
            return 0;
        }
    }
    /* Both strings must end together: "install" against "install-bad" stops at i = 7 with '-'
       still left in the text, so it does not match. */
    return i == length && text[i] == 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Reads up to the first character that is no digit: "0x1F" gives 31, "12us" gives 12 and a word
   without leading digits gives 0. Nothing reports a bad number, and values beyond 64 bits wrap. */
static u64 number(const char* word, u64 length) {
    u64 value = 0;
    if (length > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        for (u64 i = 2; i < length && hex_digit(word[i]) >= 0; ++i) {
            value = value * 16 + (u64)hex_digit(word[i]);
        }
        return value;
    }
    for (u64 i = 0; i < length && word[i] >= '0' && word[i] <= '9'; ++i) {
        value = value * 10 + (u64)(word[i] - '0');
    }
    return value;
}

/* A character that is no hex digit counts as 0 and does not stop the field, so "00g1" gives 1. */
static u64 hex_field(const char* text, int digits) {
    u64 value = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hex_digit(text[i]);
        value = value * 16 + (u64)(d < 0 ? 0 : d);
    }
    return value;
}

static guid_t guid_parse(const char* word, u64 length) {
    guid_t guid;
    memset(&guid, 0, sizeof(guid));
    /* Any other length gives the all-zero GUID instead of an error. The fixed offsets 0, 9, 14, 19
       and 24 step over the hyphens, which are not themselves checked. */
    if (length != 36) {
        return guid;
    }
    guid.data1 = (u32)hex_field(word, 8);
    guid.data2 = (u16)hex_field(word + 9, 4);
    guid.data3 = (u16)hex_field(word + 14, 4);
    guid.data4[0] = (u8)hex_field(word + 19, 2);
    guid.data4[1] = (u8)hex_field(word + 21, 2);
    for (int i = 0; i < 6; ++i) {
        guid.data4[2 + i] = (u8)hex_field(word + 24 + 2 * i, 2);
    }
    return guid;
}

/* ------------------------------------------------------------------------------------------------------ */
/* Orders. */

static void* pool(services_t services, u64 size) {
    /* Memory comes back zeroed, so callers set only the fields they need. It is not released
       again: PEI has no service to free pool, and installed descriptors have to stay in place. */
    void* buffer = 0;
    if ((*services)->allocate_pool(services, size, &buffer) != 0) {
        return 0;
    }
    memset(buffer, 0, size);
    return buffer;
}

/* Descriptors hold a pointer to their GUID, while the parsed GUID lives on order_run's stack. The
   pool copy outlasts the order. */
static guid_t* pool_guid(services_t services, const guid_t* guid) {
    guid_t* copy = (guid_t*)pool(services, sizeof(*guid));
    if (copy != 0) {
        memcpy(copy, guid, sizeof(*guid));
    }
    return copy;
}

/* The callback is handed no file handle, so the record carries file 0 and is recognised by the
   descriptor's GUID and flags. */
static status_t notify_routine(struct pei_services** services, notify_descriptor_t* descriptor, void* ppi) {
    record((services_t)services, RECORD_NOTIFY, 0, 0, (u64)ppi, descriptor->flags, descriptor->guid);
    return 0;
}

/* A delayed-dispatch callback: the context holds the delay to ask for once; the entry then runs out. The
   core reports every run of it on its debug console. */
static void delayed_routine(u64* context, u32* new_delay) {
    *new_delay = (u32)*context;
    *context = 0;
}

static status_t install(services_t services, void* file, const guid_t* guid, u64 flags) {
    ppi_descriptor_t* descriptor = (ppi_descriptor_t*)pool(services, sizeof(ppi_descriptor_t));
    test_ppi_t* interface = (test_ppi_t*)pool(services, sizeof(test_ppi_t));
    if (descriptor == 0 || interface == 0) {
        return STATUS_ERROR(9);
    }
    /* The three values let locate() recognise the interface later and show which file installed
       it. */
    interface->magic = PPI_MAGIC;
    interface->file = (u64)file;
    memcpy(&interface->guid, guid, 16);
    descriptor->flags = flags;
    descriptor->guid = pool_guid(services, guid);
    descriptor->ppi = interface;
    return (*services)->install_ppi(services, descriptor);
}

/* All three descriptors are complete apart from the second one's flags. That shows what the core
   does with the valid first entry when it meets a bad one behind it. */
static status_t install_bad_list(services_t services, void* file, const guid_t* guids) {
    ppi_descriptor_t* list = (ppi_descriptor_t*)pool(services, 3 * sizeof(ppi_descriptor_t));
    if (list == 0) {
        return STATUS_ERROR(9);
    }
    for (int i = 0; i < 3; ++i) {
        test_ppi_t* interface = (test_ppi_t*)pool(services, sizeof(test_ppi_t));
        interface->magic = PPI_MAGIC;
        interface->file = (u64)file;
        list[i].flags = i == 1 ? 0 : PPI_FLAG_PPI;
        list[i].guid = pool_guid(services, &guids[i]);
        list[i].ppi = interface;
    }
    /* The end flag on the last entry bounds the walk even if the core goes past the second. */
    list[2].flags |= PPI_FLAG_END;
    return (*services)->install_ppi(services, list);
}

static status_t notify(services_t services, const guid_t* guid, u64 flags) {
    notify_descriptor_t* descriptor = (notify_descriptor_t*)pool(services, sizeof(notify_descriptor_t));
    if (descriptor == 0) {
        return STATUS_ERROR(9);
    }
    /* Callers pass only the kind of notification; the list is a single descriptor, so the end flag
       is added here. */
    descriptor->flags = flags | PPI_FLAG_END;
    descriptor->guid = pool_guid(services, guid);
    descriptor->notify = notify_routine;
    return (*services)->notify_ppi(services, descriptor);
}

static status_t locate(services_t services, void* file, const guid_t* guid) {
    ppi_descriptor_t* descriptor = 0;
    void* interface = 0;
    const status_t status = (*services)->locate_ppi(services, guid, 0, &descriptor, &interface);
    /* Written for failures as well. The interface is recorded as 0 unless the call succeeded,
       while the descriptor field then shows whatever the core left in it. */
    record(services, RECORD_LOCATE, 0, file, (u64)descriptor, status == 0 ? (u64)interface : 0, guid);
    if (status == 0) {
        const test_ppi_t* ppi = (const test_ppi_t*)interface;
        /* Checks contents and pointers together: the interface's own marks, and a descriptor that
           still leads to this interface and GUID. A pointer left behind when the core moved its
           data would show up here as 0. */
        const int intact = ppi->magic == PPI_MAGIC && guid_equal(&ppi->guid, guid) &&
                           descriptor->ppi == interface && guid_equal(descriptor->guid, guid);
        record(services, RECORD_INTACT, 0, file, (u64)intact, 0, guid);
    }
    return status;
}

/* Takes the first instance of `from` and shares its interface under a descriptor of its own; the
   interface is not copied. */
static status_t alias(services_t services, const guid_t* from, const guid_t* to) {
    void* interface = 0;
    status_t status = (*services)->locate_ppi(services, from, 0, 0, &interface);
    if (status != 0) {
        return status;
    }
    ppi_descriptor_t* descriptor = (ppi_descriptor_t*)pool(services, sizeof(ppi_descriptor_t));
    descriptor->flags = PPI_FLAG_PPI | PPI_FLAG_END;
    descriptor->guid = pool_guid(services, to);
    descriptor->ppi = interface;
    return (*services)->install_ppi(services, descriptor);
}

static status_t memory(services_t services, u64 base, u64 size) {
    /* A size of 0 selects the range from the test memory HOB, and any base given with it is
       ignored. */
    if (size == 0) {
        const u64* range = (const u64*)guid_hob_data(services, &kMemoryHobGuid, 16);
        if (range == 0) {
            return STATUS_ERROR(14);
        }
        base = range[0];
        size = range[1];
    }
    return (*services)->install_pei_memory(services, base, size);
}

/* The status is not looked at: ppi stays 0 when the PPI is not found, and callers test for that. */
static delayed_dispatch_ppi_t* delayed_dispatch(services_t services) {
    delayed_dispatch_ppi_t* ppi = 0;
    (*services)->locate_ppi(services, &kDelayedDispatchGuid, 0, 0, (void**)&ppi);
    return ppi;
}

/* One structure serves both PPIs; `info2` only selects the GUID it is installed under. The parent
   names stay null from pool(). */
static status_t fv_info(services_t services, u64 address, u64 size, int info2, const guid_t* format, u32 status) {
    fv_info_ppi_t* info = (fv_info_ppi_t*)pool(services, sizeof(fv_info_ppi_t));
    ppi_descriptor_t* descriptor = (ppi_descriptor_t*)pool(services, sizeof(ppi_descriptor_t));
    if (info == 0 || descriptor == 0) {
        return STATUS_ERROR(9);
    }
    memcpy(&info->fv_format, format, 16);
    info->fv_info = (void*)address;
    info->fv_info_size = (u32)size;
    /* Filled in either way, but only the Info2 form of the PPI defines this field. */
    info->authentication_status = status;
    descriptor->flags = PPI_FLAG_PPI | PPI_FLAG_END;
    descriptor->guid = pool_guid(services, info2 ? &kFvInfo2Guid : &kFvInfoGuid);
    descriptor->ppi = info;
    return (*services)->install_ppi(services, descriptor);
}

/* Calls every slot with arguments it refuses or answers without lasting effect, and records the answers. */
static void slot(services_t services, void* file, u32 number, u64 answer, u32 extra) {
    /* For slot records the call field carries `extra` instead of the number of the entry-point
       call. */
    record(services, RECORD_SLOT, extra, file, number, answer, 0);
}

static void services_probe(services_t services, void* file) {
    const pei_services_t* s = *services;
    const guid_t missing = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    void* pointer = 0;
    u32 mode = 0;
    u64 address = 0;
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u8 copy[8] = {0};
    slot(services, file, 1, s->install_ppi(services, 0), 0);
    slot(services, file, 2, s->reinstall_ppi(services, 0, 0), 0);
    slot(services, file, 3, s->locate_ppi(services, &missing, 0, 0, &pointer), 0);
    slot(services, file, 4, s->notify_ppi(services, 0), 0);
    /* The boot mode itself is the answer, with all ones marking a failure. The next slot writes
       the same mode back, so the probe does not change it. */
    slot(services, file, 5, s->get_boot_mode(services, &mode) == 0 ? mode : ~0ull, 0);
    slot(services, file, 6, s->set_boot_mode(services, mode), 0);
    slot(services, file, 7, s->get_hob_list(services, 0), 0);
    /* HOB lengths are rounded up to 8 bytes, and 0xFFF9 becomes 0x10000, which no longer fits the
       16-bit length field. */
    slot(services, file, 8, s->create_hob(services, HOB_TYPE_GUID_EXTENSION, 0xFFF9, &pointer), 0);
    slot(services, file, 9, s->find_next_volume(services, 99, &pointer), 0);
    slot(services, file, 10, s->find_next_file(services, 0, 0, &pointer), 0);
    slot(services, file, 11, s->find_section_data(services, SECTION_RAW, 0, &pointer), 0);
    /* Slot 12, InstallPeiMemory, has a lasting effect: the memory order covers it. */
    slot(services, file, 13, s->allocate_pages(services, 99, 1, &address), 0);
    /* A pool allocation lives in a HOB: 0xFFF1 plus the 8-byte header is 0xFFF9, the same overlong
       case as slot 8. */
    slot(services, file, 14, s->allocate_pool(services, 0xFFF1, &pointer), 0);
    s->copy_mem(copy, bytes, sizeof(bytes));
    /* The last byte is 8 only if the whole copy arrived; `copy` started out as zeros. */
    slot(services, file, 15, copy[7], 0);
    s->set_mem(copy, sizeof(copy), 0x5A);
    slot(services, file, 16, copy[0], 0);
    slot(services, file, 17, s->report_status_code(services, 3, 0x12345678, 0, 0, 0), 0);
    slot(services, file, 18, s->reset_system(services), 0);
    const cpu_io_t* cpu_io = (const cpu_io_t*)s->cpu_io;
    /* The record holds the status of the memory read, and the byte from port 0x80 goes into the
       extra field. C does not fix which of the two accesses runs first. */
    slot(services, file, 19, cpu_io->mem.read(services, cpu_io, 0, 0, 1, copy),
           (u32)cpu_io->io_read8(services, cpu_io, 0x80));
    const pci_cfg_t* pci_cfg = (const pci_cfg_t*)s->pci_cfg;
    slot(services, file, 20, pci_cfg->read(services, pci_cfg, 0, 0, copy), 0);
    slot(services, file, 21, s->find_file_by_name(0, 0, &pointer), 0);
    slot(services, file, 22, s->get_file_info(0, 0), 0);
    slot(services, file, 23, s->get_volume_info(0, 0), 0);
    slot(services, file, 24, s->register_for_shadow((u8*)file + 8), 0);
    u32 authentication = 0;
    slot(services, file, 25, s->find_section_data3(services, SECTION_RAW, 0, file, &pointer, &authentication), 0);
    file_info2_t info;
    /* Preset so that the recorded type is 0 when the call fills nothing in. */
    info.file_type = 0;
    const status_t info_status = s->get_file_info2(file, &info);
    slot(services, file, 26, info_status, (u32)info.file_type);
    s->reset_system2(1, 0, 0, 0);
    /* The answer is a constant, so this record shows only that ResetSystem2 came back. */
    slot(services, file, 27, 0, 0);
    slot(services, file, 28, s->free_pages(services, 0x1000, 0), 0);
}

/* The orders by name; the table's pointers are the image's base relocations. */
enum order_code {
    /* The values index kOrderNames, so an order has to be added at the same position in both.
       ORDER_UNKNOWN must stay last, since it is also the table's size. */
    ORDER_INSTALL, ORDER_INSTALL_BAD, ORDER_NOTIFY, ORDER_NOTIFY_DISPATCH, ORDER_LOCATE, ORDER_ALIAS, ORDER_MEMORY,
    ORDER_SHADOW, ORDER_SHADOW_OTHER, ORDER_BOOT_MODE, ORDER_DELAY, ORDER_WAIT, ORDER_FV_INFO, ORDER_STATUS_CODE,
    ORDER_RESET, ORDER_RESET2, ORDER_SERVICES, ORDER_BAD_SERVICES, ORDER_UNKNOWN
};
static const char* const kOrderNames[ORDER_UNKNOWN] = {
    "install", "install-bad", "notify", "notify-dispatch", "locate", "alias", "memory", "shadow", "shadow-other",
    "boot-mode", "delay", "wait", "fv-info", "status-code", "reset", "reset2", "services", "bad-services"};

/* The index of the matching name becomes the code directly; a word without a match gives
   ORDER_UNKNOWN, which order_run answers with an invalid-parameter status. */
static enum order_code order_code_of(const char* word, u64 length) {
    for (int code = 0; code < ORDER_UNKNOWN; ++code) {
        if (word_is(word, length, kOrderNames[code])) {
            return (enum order_code)code;
        }
    }
    return ORDER_UNKNOWN;
}

/* Runs one order; returns 0 when it was no order at all (an empty one). */
static int order_run(services_t services, void* file, u32 call, cursor_t* c, u64 index) {
    const char* word;
    u64 length;
    if (!word_next(c, &word, &length)) {
        return 0;
    }
    /* A call prefix: "2:" or "*:". */
    u32 wanted = 1;
    /* "2:" sets wanted to 2 and "*:" sets it to 0, which stands for every call; "0:" therefore
       acts like "*:". Without a prefix wanted stays 1. A prefix with nothing behind it ends here
       and leaves no record. */
    if (length >= 2 && word[length - 1] == ':') {
        wanted = word[0] == '*' ? 0 : (u32)number(word, length - 1);
        if (!word_next(c, &word, &length)) {
            return 1;
        }
    }
    /* An order meant for another call leaves no status record, so the records show only what ran. */
    if (wanted != 0 && wanted != call) {
        return 1;
    }
    const char* args[8];
    u64 lengths[8];
    int count = 0;
    /* Arguments beyond the eighth stay unread and are skipped by orders_run. The longest form,
       fv-info with all its options, uses seven. */
    while (count < 8 && word_next(c, &args[count], &lengths[count])) {
        ++count;
    }
    /* Parsed before the order is known, since the status record below carries it for all of them.
       A first argument that is not 36 characters long, such as a number, simply gives the zero
       GUID. */
    guid_t guid = count > 0 ? guid_parse(args[0], lengths[0]) : (guid_t){0, 0, 0, {0}};
    status_t status = 0;
    switch (order_code_of(word, length)) {
    case ORDER_INSTALL: {
        status = install(services, file, &guid, PPI_FLAG_PPI | PPI_FLAG_END);
        break;
    }
    case ORDER_INSTALL_BAD: {
        if (count < 3) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        guid_t guids[3] = {guid, guid_parse(args[1], lengths[1]), guid_parse(args[2], lengths[2])};
        status = install_bad_list(services, file, guids);
        break;
    }
    case ORDER_NOTIFY: {
        status = notify(services, &guid, PPI_FLAG_NOTIFY_CALLBACK);
        break;
    }
    case ORDER_NOTIFY_DISPATCH: {
        status = notify(services, &guid, PPI_FLAG_NOTIFY_DISPATCH);
        break;
    }
    case ORDER_LOCATE: {
        status = locate(services, file, &guid);
        break;
    }
    case ORDER_ALIAS: {
        if (count < 2) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const guid_t to = guid_parse(args[1], lengths[1]);
        status = alias(services, &guid, &to);
        break;
    }
    case ORDER_MEMORY: {
        /* Base and size count only as a pair; with a single argument both are passed as 0 and the
           HOB's range is used. */
        status = memory(services, count >= 2 ? number(args[0], lengths[0]) : 0,
                        count >= 2 ? number(args[1], lengths[1]) : 0);
        break;
    }
    case ORDER_SHADOW: {
        status = (*services)->register_for_shadow(file);
        break;
    }
    case ORDER_SHADOW_OTHER: {
        status = (*services)->register_for_shadow((u8*)file + 8);
        break;
    }
    case ORDER_BOOT_MODE: {
        if (count < 1) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = (*services)->set_boot_mode(services, (u32)number(args[0], lengths[0]));
        break;
    }
    case ORDER_DELAY: {
        if (count < 1) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        u32 delay = (u32)number(args[0], lengths[0]);
        guid_t group;
        guid_t* group_pointer = 0;
        u64 then = 0;
        /* Options are read as keyword and value pairs: in "delay 100 group G then 50" the keywords
           sit at 1 and 3. A keyword without a value at the end is ignored, and so is an unknown
           pair. */
        for (int i = 1; i + 1 < count; i += 2) {
            if (word_is(args[i], lengths[i], "group")) {
                group = guid_parse(args[i + 1], lengths[i + 1]);
                group_pointer = &group;
            } else if (word_is(args[i], lengths[i], "then")) {
                then = number(args[i + 1], lengths[i + 1]);
            }
        }
        delayed_dispatch_ppi_t* ppi = delayed_dispatch(services);
        /* `then` becomes the callback's context. For "delay 100 then 50" the entry is registered
           with delay 100; its first run asks for 50 more and clears the context, and the second
           run asks for 0. */
        status = ppi == 0 ? STATUS_ERROR(14) : ppi->register_entry(ppi, delayed_routine, then, group_pointer, delay);
        break;
    }
    case ORDER_WAIT: {
        delayed_dispatch_ppi_t* ppi = delayed_dispatch(services);
        status = ppi == 0 ? STATUS_ERROR(14) : ppi->wait_on_event(ppi, guid);
        break;
    }
    case ORDER_FV_INFO: {
        if (count < 2) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        int info2 = 0;
        guid_t format = kFfs2Guid;
        u32 authentication = 0;
        /* Unlike the delay options these are not all pairs: "info2" stands alone, while "format"
           and "status" consume the next word by the extra increment. Unknown words are skipped. */
        for (int i = 2; i < count; ++i) {
            if (word_is(args[i], lengths[i], "info2")) {
                info2 = 1;
            } else if (word_is(args[i], lengths[i], "format") && i + 1 < count) {
                format = guid_parse(args[i + 1], lengths[i + 1]);
                ++i;
            } else if (word_is(args[i], lengths[i], "status") && i + 1 < count) {
                authentication = (u32)number(args[i + 1], lengths[i + 1]);
                ++i;
            }
        }
        status = fv_info(services, number(args[0], lengths[0]), number(args[1], lengths[1]), info2, &format,
                         authentication);
        break;
    }
    case ORDER_STATUS_CODE: {
        if (count < 1) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = (*services)->report_status_code(services, 1, (u32)number(args[0], lengths[0]), 0, 0, 0);
        break;
    }
    case ORDER_RESET: {
        status = (*services)->reset_system(services);
        break;
    }
    case ORDER_RESET2: {
        (*services)->reset_system2(0, 0, 0, 0);
        break;
    }
    case ORDER_SERVICES: {
        services_probe(services, file);
        break;
    }
    case ORDER_BAD_SERVICES: {
        /* The pointer leads to the second word, so a core that steps back one word from
           PeiServices to reach its own data also reads a zero from this array and not a stray
           stack value. */
        const u64 not_the_core[2] = {0, 0};
        services_t wrong = (services_t)&not_the_core[1];
        status = (*services)->install_ppi(wrong, 0);
        break;
    }
    default: {
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    }
    /* `index` ties the status to the order's place in the text. Orders with too few arguments and
       unknown ones are recorded here as well, with an invalid-parameter status. */
    record(services, RECORD_STATUS, call, file, index, status, &guid);
    return 1;
}

/* Runs the orders text of the file's first raw section that apply to this call. */
static void orders_run(services_t services, void* file, u32 call) {
    void* data = 0;
    /* A file without a raw section has no orders; its entry record is then all it leaves. */
    if ((*services)->find_section_data(services, SECTION_RAW, file, &data) != 0) {
        return;
    }
    /* The section's size from its header, in front of the data (the short form). */
    const u8* header = (const u8*)data - 4;
    /* The 24-bit little-endian size includes the 4-byte header: bytes 2C 00 00 mean 44, so 40
       characters of text. A size below 4 is treated as empty text. */
    const u64 size = (u64)header[0] | ((u64)header[1] << 8) | ((u64)header[2] << 16);
    cursor_t c = {(const char*)data, (const char*)data + (size >= 4 ? size - 4 : 0)};
    /* The index counts positions, including empty orders and those for other calls: in "install
       G;;2:locate G" the locate order has index 2 at whichever call it runs. */
    for (u64 index = 0; c.at < c.end && *c.at != 0; ++index) {
        order_run(services, file, call, &c, index);
        /* order_run may stop in the middle of an order, for instance when it belongs to another
           call, so the rest is skipped before the next one starts. */
        while (c.at < c.end && !order_end(*c.at)) {
            ++c.at;
        }
        /* Steps over the separator but not over a zero byte, which the loop condition then takes
           as the end of the text. */
        if (c.at < c.end && *c.at != 0) {
            ++c.at;
        }
    }
}

status_t EfiMain(void* file, services_t services) {
    /* Must come before this call's own entry record is written, or the call would count itself.
       The first call gets 1, the number that orders without a prefix wait for. */
    const u32 call = calls_before(services, file) + 1;
    u32 mode = 0;
    (*services)->get_boot_mode(services, &mode);
    /* Written before the orders run, so the call is on record even if one of them resets the
       machine. */
    record(services, RECORD_ENTRY, call, file, mode, 0, 0);
    orders_run(services, file, call);
    /* Success is returned whatever the orders did; their results are found only in the records. */
    return 0;
}
