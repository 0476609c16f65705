// State shared by the fake's service files; not for tests.
#pragma once

#include <csetjmp>
#include <deque>

#include "fakefw/fakefw.h"

namespace fakefw {

struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
};

struct ProtocolEntry {
    EFI_GUID guid;
    void *interface;
    std::vector<OpenRecord> opens;
};

struct Handle {
    UINT64 serial;
    std::vector<std::unique_ptr<ProtocolEntry>> protocols;  // install order
};

struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool signaled = false;
    bool exit_boot_services = false;
    bool key_event = false;  // ConIn.WaitForKey
    bool has_group = false;
    EFI_GUID group{};
    bool timer_armed = false;
    UINT64 fire_at = 0;  // 100 ns units
    UINT64 period = 0;
};

struct Arena {
    UINT64 base, end;
};

struct PageAllocation {
    UINT64 pages;
    EFI_MEMORY_TYPE type;
    bool internal;  // made by the fake itself (image sections), not the code under test
};

struct MapEntry {
    EFI_MEMORY_TYPE type;
    UINT64 start, pages, attribute;
};

struct PendingKey {
    EFI_INPUT_KEY key;
    UINT64 at_100ns;
};

struct FakeVolume::Node {
    std::u16string name;
    bool dir = false;
    Bytes data;
    UINT64 attributes = 0;
    Node *parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;  // directory order
    FileFaults faults;
    FileStats stats;
    bool deleted = false;
};

struct FileHandle {
    EFI_FILE_PROTOCOL protocol;  // first member: the handle the caller holds
    FakeVolume *volume;
    FakeVolume::Node *node;
    UINT64 mode;
    UINT64 position = 0;
    size_t dir_index = 0;
    bool open = true;
};

// One StartImage in progress (or the running image inside run_image).
struct StartFrame {
    EFI_HANDLE image;
    jmp_buf exit_jump;
    EFI_STATUS exit_status;
};

struct FakeFirmware::State {
    EFI_SYSTEM_TABLE st;
    EFI_BOOT_SERVICES bs;
    EFI_RUNTIME_SERVICES rt;

    UINT64 next_serial = 1;
    std::vector<std::unique_ptr<Handle>> handles;       // creation order
    std::vector<std::unique_ptr<Handle>> dead_handles;  // kept so that no address is reused
    std::vector<EFI_CONFIGURATION_TABLE> tables;

    std::vector<Arena> arenas;
    bool low_mapped = false;
    std::map<UINT64, PageAllocation> pages;  // by address
    std::map<void *, PoolBlock> pool;
    std::vector<MapEntry> extra_map;
    UINTN map_key = 1;

    std::vector<std::unique_ptr<Event>> events;
    std::deque<PendingKey> keys;
    Event *key_event = nullptr;
    EFI_TPL tpl = TPL_APPLICATION;

    std::vector<std::pair<Bytes, ImageEntry>> registered_images;
    std::vector<StartFrame *> start_stack;

    std::vector<std::unique_ptr<FakeVolume>> volumes;
    std::vector<std::unique_ptr<FileHandle>> file_handles;  // closed ones too, to catch use after Close
    std::vector<std::unique_ptr<FakeVolume::Node>> deleted_nodes;
    std::vector<std::unique_ptr<FakeDisk>> disks;
    std::unique_ptr<FakeRng> rng;
    std::unique_ptr<FakeTcg2> tcg2;
    std::unique_ptr<FakeCc> cc;
    std::unique_ptr<FakeConsoleControl> console_control;
    std::unique_ptr<FakeDtFixup> dt_fixup;
    std::vector<std::unique_ptr<FakeInitrdLoadFile2>> load_files;
    std::deque<DevicePath> owned_paths;  // stable addresses
    std::deque<Bytes> owned_bytes;

    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text;
    EFI_SECURITY_ARCH_PROTOCOL security;
    EFI_SECURITY2_ARCH_PROTOCOL security2;
    SecurityVerdict security_verdict;
    Security2Verdict security2_verdict;

    Bytes tcg2_final_table, cc_final_table;  // Version, NumberOfEvents, events
};

// The live firmware; every service starts from here.
FakeFirmware &fw();

// Counts the call, reports boot services used after ExitBootServices.
// Returns false when the call must not go on.
bool enter_boot_service(const char *name);
void enter_runtime_service(const char *name);
EFI_STATUS unsupported(const char *name);
void report_misuse(const std::string &what);

Handle *find_handle(EFI_HANDLE handle);
ProtocolEntry *find_protocol(Handle *handle, const EFI_GUID &guid);
EFI_STATUS install_one(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
EFI_STATUS uninstall_one(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
EFI_DEVICE_PATH_PROTOCOL *own_path(const DevicePath &path);
void update_system_table();  // table count, pointer and CRC after a change
void signal_exit_boot_services_events();

// Memory used by other services.
void *pool_alloc_internal(EFI_MEMORY_TYPE type, UINTN size);  // tracked like the caller's pool
EFI_STATUS pages_alloc_internal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *address, bool internal);
void pages_free_internal(EFI_PHYSICAL_ADDRESS address, UINTN pages);
void map_arenas(FakeFirmware::State &state);
void unmap_arenas(FakeFirmware::State &state);

// Time passes: fires due timers (notify functions of signal timers run).
void advance_clock(UINT64 delta_100ns);
Event *new_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context);
bool key_ready();
bool next_key_time(UINT64 *at_100ns);

// Service tables, filled by each file.
void init_memory_services(EFI_BOOT_SERVICES &bs);
void init_handle_services(EFI_BOOT_SERVICES &bs);
void init_event_services(EFI_BOOT_SERVICES &bs);
void init_image_services(EFI_BOOT_SERVICES &bs);
void init_runtime_services(EFI_RUNTIME_SERVICES &rt);
void init_console(FakeFirmware &f);

// Volume internals used by LoadImage.
bool volume_read_file(FakeVolume &volume, std::u16string_view path, Bytes *out);
FakeVolume *volume_for_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol);

UINT32 crc32(const void *data, size_t size);

// The image-start unwinding used by Exit and by host_halt's catchers.
size_t start_depth();
void trim_start_stack(size_t depth);

}  // namespace fakefw
