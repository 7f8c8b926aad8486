/* The interfaces the test PEIM uses, as a PE32+ image built apart from the firmware sees them: the PEI
   services table, descriptors, the HOB headers and the few PPIs it calls, in the PI layouts (C, Microsoft
   x64 calling convention). */
#ifndef TEST_PEIM_H
#define TEST_PEIM_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef u64 status_t;

typedef struct {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
} guid_t;

#define STATUS_ERROR(code) (0x8000000000000000ull | (code))
#define STATUS_INVALID_PARAMETER STATUS_ERROR(2)

#define PPI_FLAG_PPI 0x10ull
#define PPI_FLAG_NOTIFY_CALLBACK 0x20ull
#define PPI_FLAG_NOTIFY_DISPATCH 0x40ull
#define PPI_FLAG_END 0x80000000ull

typedef struct {
    u64 flags;
    guid_t* guid;
    void* ppi;
} ppi_descriptor_t;

struct pei_services;
typedef const struct pei_services** services_t;
struct notify_descriptor;
typedef status_t (*notify_t)(struct pei_services** services, struct notify_descriptor* descriptor, void* ppi);
typedef struct notify_descriptor {
    u64 flags;
    guid_t* guid;
    notify_t notify;
} notify_descriptor_t;

typedef struct {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
} table_header_t;

typedef struct {
    guid_t file_name;
    u8 file_type;
    u32 file_attributes;
    void* buffer;
    u32 buffer_size;
    u32 authentication_status;
} file_info2_t;

typedef struct {
    u32 fv_attributes;
    guid_t fv_format;
    guid_t fv_name;
    void* fv_start;
    u64 fv_size;
} fv_info_t;

typedef struct pei_services {
    table_header_t header;
    status_t (*install_ppi)(services_t, const ppi_descriptor_t*);
    status_t (*reinstall_ppi)(services_t, const ppi_descriptor_t*, const ppi_descriptor_t*);
    status_t (*locate_ppi)(services_t, const guid_t*, u64, ppi_descriptor_t**, void**);
    status_t (*notify_ppi)(services_t, const notify_descriptor_t*);
    status_t (*get_boot_mode)(services_t, u32*);
    status_t (*set_boot_mode)(services_t, u32);
    status_t (*get_hob_list)(services_t, void**);
    status_t (*create_hob)(services_t, u16, u16, void**);
    status_t (*find_next_volume)(services_t, u64, void**);
    status_t (*find_next_file)(services_t, u8, void*, void**);
    status_t (*find_section_data)(services_t, u8, void*, void**);
    status_t (*install_pei_memory)(services_t, u64, u64);
    status_t (*allocate_pages)(services_t, u32, u64, u64*);
    status_t (*allocate_pool)(services_t, u64, void**);
    void (*copy_mem)(void*, void*, u64);
    void (*set_mem)(void*, u64, u8);
    status_t (*report_status_code)(services_t, u32, u32, u32, const guid_t*, const void*);
    status_t (*reset_system)(services_t);
    void* cpu_io;
    void* pci_cfg;
    status_t (*find_file_by_name)(const guid_t*, void*, void**);
    status_t (*get_file_info)(void*, void*);
    status_t (*get_volume_info)(void*, fv_info_t*);
    status_t (*register_for_shadow)(void*);
    status_t (*find_section_data3)(services_t, u8, u64, void*, void**, u32*);
    status_t (*get_file_info2)(void*, file_info2_t*);
    void (*reset_system2)(u32, status_t, u64, void*);
    status_t (*free_pages)(services_t, u64, u64);
} pei_services_t;

typedef struct {
    status_t (*read)(services_t, const void* self, u32 width, u64 address, u64 count, void* buffer);
    status_t (*write)(services_t, const void* self, u32 width, u64 address, u64 count, void* buffer);
} cpu_io_access_t;

typedef struct {
    cpu_io_access_t mem;
    cpu_io_access_t io;
    u8 (*io_read8)(services_t, const void* self, u64 address);
} cpu_io_t;

typedef struct {
    status_t (*read)(services_t, const void* self, u32 width, u64 address, void* buffer);
} pci_cfg_t;

typedef struct {
    u16 type;
    u16 length;
    u32 reserved;
} hob_header_t;

#define HOB_TYPE_GUID_EXTENSION 0x0004
#define HOB_TYPE_END 0xFFFF

typedef void (*delayed_function_t)(u64* context, u32* new_delay);
typedef struct delayed_dispatch_ppi {
    status_t (*register_entry)(struct delayed_dispatch_ppi* self, delayed_function_t function, u64 context,
                               guid_t* group, u32 delay);
    status_t (*wait_on_event)(struct delayed_dispatch_ppi* self, guid_t group);
} delayed_dispatch_ppi_t;

typedef struct {
    guid_t fv_format;
    void* fv_info;
    u32 fv_info_size;
    guid_t* parent_fv_name;
    guid_t* parent_file_name;
    u32 authentication_status;
} fv_info_ppi_t;

/* What the test PEIM records, one GUID HOB per record (kinds below). */
typedef struct {
    u32 kind;
    u32 call;       /* which entry of this file (1 for the first) */
    u64 file;       /* the file handle */
    u64 entry;      /* the address of the PEIM's entry point in the copy that ran */
    u64 services;   /* the PeiServices value it got */
    u64 a;
    u64 b;
    guid_t guid;
} test_record_t;

#define RECORD_ENTRY 1      /* a: boot mode */
#define RECORD_STATUS 2     /* a: order number, b: status; guid: the order's GUID */
#define RECORD_NOTIFY 3     /* a: the PPI's interface, b: the descriptor's flags; guid: the PPI's GUID */
#define RECORD_LOCATE 4     /* a: descriptor, b: interface (0 when not found); guid */
#define RECORD_SLOT 5       /* a: slot number 1-28, b: what the slot gave; call: a second answer */
#define RECORD_INTACT 7     /* a: 1 when the located PPI still holds what this PEIM put in it */

#endif
