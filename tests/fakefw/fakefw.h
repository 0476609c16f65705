// A simulated UEFI firmware for host tests. A test creates one FakeFirmware
// (a fresh one per test; only one may exist at a time) and hands fw.st to the
// code under test, which runs against it unchanged. Boot and runtime services
// are stateful fakes with the UEFI calling convention: memory, handles and
// protocols, configuration tables, variables, time, events, console, files,
// block devices, RNG, TCG2 and CC measurement, image loading and the exit from
// boot services.
//
// Memory: page allocations return real host memory at the returned physical
// address. The fake maps three arenas at fixed addresses and reports them as
// conventional memory in its memory map:
//   low    0x10000 - 0xA0000        (when the host lets us map it; else absent)
//   below  0x40000000 - 0x100000000 (1 GiB up to 4 GiB)
//   above  0x100000000 - 0x140000000 (4 GiB up to 5 GiB)
// Under AddressSanitizer, whose shadow memory covers 2 GiB up to 16 TiB, the
// below arena ends at 0x7FF00000 (below_arena_end()) and the above arena lies
// at 0x200000000000 - 0x200040000000 (1 GiB at 32 TiB); there the fake also
// poisons the header and canary around each pool block, so that a write
// beyond a block is reported where it happens.
// AllocateAnyPages and AllocateMaxAddress take the highest free range that
// fits (so AnyPages lands above 4 GiB); a limit that no arena reaches gives
// EFI_OUT_OF_RESOURCES, an unavailable AllocateAddress EFI_NOT_FOUND. Pool
// memory comes from the host heap. New pool and page memory is filled with
// memory.fill_byte (0xAF) and freed memory with 0xDE, so code that relies on
// zeroed or freed memory shows up.
//
// Misuse (freeing what was not allocated, boot services after
// ExitBootServices, bad handles in some calls) is recorded in fw.misuse and,
// while fw.strict is set, reported as a GoogleTest failure.
// Every service that the fake does not implement returns EFI_UNSUPPORTED and
// is counted in fw.unsupported.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "efi/efi.h"
#include "efi/protocol/block-io.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/console-control.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/dt-fixup.h"
#include "efi/protocol/file.h"
#include "efi/protocol/load-file.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/rng.h"
#include "efi/protocol/security.h"
#include "efi/protocol/tcg2.h"
#include "fakefw/device-path.h"
#include "fakefw/halt.h"
#include "fakefw/pe-builder.h"

namespace fakefw {

using Bytes = std::vector<UINT8>;

Bytes bytes_of(std::string_view text);         // the characters, no NUL
Bytes bytes_of(std::u16string_view text);      // UTF-16LE, no NUL
std::u16string u16(std::string_view ascii);    // widen an ASCII/UTF-8 string
std::string narrow(std::u16string_view text);  // to UTF-8 (for messages and comparisons)

// ---------------------------------------------------------------- memory --

struct PoolBlock {
    void *address;
    UINTN size;
    EFI_MEMORY_TYPE type;
};

struct PageBlock {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_MEMORY_TYPE type;
};

// A block freed by FreePool/FreePages, as it was just before the free.
struct FreedBlock {
    bool pool;
    UINT64 address;
    UINT64 size;  // bytes
    EFI_MEMORY_TYPE type;
    bool was_zero;   // every byte was 0 (seed material wiped before release)
    Bytes contents;  // copy of the first 64 KiB
};

struct AllocationRequest {
    bool pool;
    EFI_ALLOCATE_TYPE allocate_type;  // pages only
    EFI_MEMORY_TYPE memory_type;
    UINT64 size;                   // bytes for pool, pages for pages
    EFI_PHYSICAL_ADDRESS address;  // the limit or the address (pages only)
};

struct FakeMemory {
    // Error injection on AllocatePool/AllocatePages calls through the
    // service table. fail_nth_allocation = N makes the Nth such call from
    // now fail with EFI_OUT_OF_RESOURCES; 0 = off. fault, when set, is
    // asked first: a non-zero status fails the request.
    UINT64 fail_nth_allocation = 0;
    std::function<EFI_STATUS(const AllocationRequest &)> fault;

    UINT8 fill_byte = 0xAF;
    UINT32 descriptor_size = 48;  // larger than the 40 published bytes, like real firmware

    std::vector<PoolBlock> live_pool() const;
    std::vector<PageBlock> live_pages() const;
    size_t live_pool_count() const;
    size_t live_page_count() const;  // allocations, not pages
    // "" when nothing the code under test allocated is live (pool, pages,
    // and images loaded but never started or unloaded).
    std::string leak_report() const;
    std::vector<FreedBlock> freed;  // in order of freeing

    UINT64 allocations = 0;  // successful pool + page allocations so far

    // Adds a descriptor to the memory map that is not backed by host memory
    // (MMIO, reserved, unaccepted, soft-reserved ...); changes the map key.
    void add_map_entry(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages, UINT64 attribute = 0);
    bool low_arena_mapped() const;   // 0x10000-0xA0000 available
    UINT64 below_arena_end() const;  // 0x100000000, or 0x7FF00000 under AddressSanitizer
    UINTN map_key() const;
    // Bumps the map key as if the firmware itself had allocated something.
    void touch_map();
};

// --------------------------------------------------------------- console --

struct ConsoleRun {
    INT32 attribute;
    std::u16string text;
};

struct FakeConsoleOut {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;  // what st->ConOut / st->StdErr point at
    SIMPLE_TEXT_OUTPUT_MODE mode;              // protocol.Mode points here
    std::vector<std::pair<UINTN, UINTN>> modes = {{80, 25}, {80, 50}, {100, 31}};  // columns, rows; {0,0} = unsupported
    std::u16string text;                                                           // everything written
    std::vector<ConsoleRun> runs;  // text split where the attribute changed
    std::vector<UINTN> set_mode_calls;
    std::vector<UINTN> attribute_calls;
    std::vector<bool> enable_cursor_calls;
    UINTN clear_screen_calls = 0;
    UINTN reset_calls = 0;
    EFI_STATUS output_status = EFI_SUCCESS;  // injected OutputString result

    std::string utf8() const { return narrow(text); }
    void clear_capture() {
        text.clear();
        runs.clear();
    }
};

struct FakeConsoleIn {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    // Queues a key; it becomes readable once the fake clock reaches at_us
    // (microseconds since the firmware was created).
    void push_key(CHAR16 unicode_char, UINT16 scan_code = 0, UINT64 at_us = 0);
    size_t pending() const;
    UINTN read_calls = 0;
    UINTN reset_calls = 0;
};

// ---------------------------------------------------------------- files --

// Per-file error injection. Statuses of 0 mean "behave normally".
struct FileFaults {
    EFI_STATUS open = EFI_SUCCESS;
    EFI_STATUS read = EFI_SUCCESS;
    UINTN read_fail_after = 0;  // with read set: the first N reads succeed, then fail
    EFI_STATUS write = EFI_SUCCESS;
    EFI_STATUS flush = EFI_SUCCESS;
    EFI_STATUS get_info = EFI_SUCCESS;
    EFI_STATUS set_position = EFI_SUCCESS;
    UINTN max_read = 0;            // short reads: at most this many bytes per Read (0 = no limit)
    UINTN max_write = 0;           // short writes: at most this many bytes per Write (0 = no limit)
    UINT64 readable_size = ~0ull;  // the data ends here although FileSize says more
};

struct FileStats {
    UINTN opens = 0, reads = 0, writes = 0, flushes = 0, get_infos = 0, set_positions = 0;
    std::vector<UINTN> read_sizes;  // byte count asked for by each Read
};

// One operation on a file of a volume, in order.
struct FileOp {
    enum Kind {
        Open,
        Close,
        Read,
        Write,
        Flush,
        SetPosition,
        GetInfo,
        Delete
    } kind;
    std::u16string path;  // absolute, '\' separated, as stored
    UINT64 position;      // file position before the operation (SetPosition: the target)
    UINT64 size;          // bytes asked for (Read/Write: bytes done)
    EFI_STATUS status;
};

struct FakeVolume {
    EFI_HANDLE handle = nullptr;  // carries SimpleFileSystem (and the device path, if any)
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    bool read_only = false;   // Open for writing gives EFI_WRITE_PROTECTED
    bool dot_entries = true;  // subdirectories list "." and "..", as FAT does
    EFI_STATUS open_volume_status = EFI_SUCCESS;
    std::vector<FileOp> ops;

    // Set-up helpers take "\a\b" or "/a/b"; parent directories are created.
    // Names are matched case-insensitively (ASCII), like FAT; directory
    // entries keep insertion order.
    void add_file(std::string_view path, const Bytes &data, UINT64 attributes = EFI_FILE_ARCHIVE);
    void add_file(std::string_view path, std::string_view text);
    void add_dir(std::string_view path);
    void remove(std::string_view path);
    bool exists(std::string_view path) const;
    bool is_dir(std::string_view path) const;
    Bytes contents(std::string_view path) const;  // empty when absent
    FileFaults &faults(std::string_view path);    // the file must exist
    const FileStats &stats(std::string_view path) const;
    size_t open_handles() const;                                   // file handles not yet closed
    std::vector<std::u16string> list(std::string_view dir) const;  // names, in directory order

    struct Node;
    std::unique_ptr<Node> root;
    FakeVolume();
    ~FakeVolume();
};

// ----------------------------------------------------------- block I/O --

struct FakeDisk {
    EFI_HANDLE handle = nullptr;
    EFI_BLOCK_IO_PROTOCOL protocol;
    EFI_BLOCK_IO_MEDIA media;                      // BlockSize, LastBlock, LogicalPartition, MediaPresent ...
    Bytes data;                                    // the disk image (size a multiple of BlockSize)
    std::map<EFI_LBA, EFI_STATUS> lba_faults;      // a read touching this LBA fails with the status
    std::vector<std::pair<EFI_LBA, UINTN>> reads;  // (lba, bytes) of each ReadBlocks
    UINTN writes = 0;
};

// ------------------------------------------------------------- variables --

struct Variable {
    std::u16string name;
    EFI_GUID vendor;
    UINT32 attributes;
    Bytes data;
    bool read_only = false;  // SetVariable gives EFI_WRITE_PROTECTED
};

// ------------------------------------------------------------------- RNG --

struct FakeRng {
    EFI_RNG_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = EFI_SUCCESS;      // injected GetRNG result
    EFI_STATUS raw_status = EFI_SUCCESS;  // injected result for the RAW algorithm (EFI_UNSUPPORTED: no raw source)
    Bytes queue;                          // served first, then next_byte, next_byte + 1, ...
    UINT8 next_byte = 0x01;
    std::vector<UINTN> requests;       // lengths asked for
    std::vector<EFI_GUID> algorithms;  // algorithm of each request; all zero for the default
};

// ----------------------------------------------------------- measurement --

struct MeasuredEvent {
    UINT32 index;  // PCR (TCG2) or MR index (CC)
    UINT32 type;   // event type
    UINT64 flags;
    std::array<UINT8, 32> sha256;
    std::array<UINT8, 20> sha1;
    Bytes event;  // the event data after the header (description, tagged record ...)
    Bytes data;   // copy of the bytes that were hashed
};

using Sha256 = std::array<UINT8, 32>;
using Sha1 = std::array<UINT8, 20>;

// SHA-256(old || digest), the PCR extend operation.
Sha256 sha256_extend(const Sha256 &old_value, const Sha256 &digest);
Sha256 sha256_of(const void *data, size_t size);
Sha1 sha1_of(const void *data, size_t size);

struct FakeTcg2 {
    EFI_TCG2_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    bool tpm_present = true;                      // TPMPresentFlag
    EFI_TCG2_VERSION structure_version = {1, 1};  // {1,0}: the old layout, present flag at byte 10
    UINT32 active_banks = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;  // set before measuring
    EFI_STATUS get_capability_status = EFI_SUCCESS;
    EFI_STATUS hash_log_extend_status = EFI_SUCCESS;
    EFI_STATUS get_event_log_status = EFI_SUCCESS;
    // HashLogExtendEvent call (counted from 1) that fails with
    // hash_log_extend_fault, alone; 0: none.
    UINTN fail_extend_call = 0;
    EFI_STATUS hash_log_extend_fault = EFI_DEVICE_ERROR;
    UINTN extend_attempts = 0;  // HashLogExtendEvent calls with a valid event

    std::array<Sha256, 24> pcr_sha256{};  // all zero at start
    std::array<Sha1, 24> pcr_sha1{};
    std::vector<MeasuredEvent> events;  // in logging order (EXTEND_ONLY events excluded)
    UINTN extend_calls = 0;

    // Events of one PCR, and the PCR value their digests give from zero.
    std::vector<MeasuredEvent> events_for(UINT32 pcr) const;
    Sha256 replay_sha256(UINT32 pcr) const;

    // The binary TCG 2 (crypto-agile) log GetEventLog serves: a Spec ID
    // event, then one TCG_PCR_EVENT2 per logged event (SHA-1 and SHA-256
    // digests). Stable address for the firmware's lifetime.
    Bytes log;
    size_t last_entry_offset = 0;
    bool event_log_fetched = false;  // later events also go to the final-events table
};

struct FakeCc {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    UINT8 cc_type = EFI_CC_TYPE_TDX;
    UINT32 supported_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS get_capability_status = EFI_SUCCESS;
    EFI_STATUS hash_log_extend_status = EFI_SUCCESS;
    EFI_STATUS map_status = EFI_SUCCESS;  // injected MapPcrToMrIndex result
    // PCR -> MR index; -1 = EFI_INVALID_PARAMETER. Default, as TDX:
    // PCR 0, 1, 7 -> 1; 2-6 -> 2; 8-15 -> 3; others invalid.
    std::array<int, 24> mr_for_pcr;
    // Registers are SHA-256 extend chains here (real TDX registers are
    // SHA-384); index 0..4.
    std::array<Sha256, 5> mr_sha256{};
    std::vector<MeasuredEvent> events;  // index = MR index
    UINTN extend_calls = 0;
    std::vector<UINT32> map_calls;  // PCRs asked for
    Bytes log;                      // TCG 2 format log, as for TCG2
    size_t last_entry_offset = 0;
};

// ---------------------------------------------------------------- images --

using ImageEntry = std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)>;

// Calls that reached the firmware's own security members (not hooks).
struct SecurityCall {
    UINT32 authentication_status;
    DevicePath path;
    bool path_null;
};
struct Security2Call {
    DevicePath path;
    bool path_null;
    const void *buffer;
    UINTN size;
    bool boot_policy;
};

struct LoadImageCall {
    bool boot_policy;
    EFI_HANDLE parent;
    DevicePath path;
    bool path_null;
    const void *source_buffer;
    UINTN source_size;
    EFI_STATUS status;
    EFI_HANDLE image;  // handed out (also with EFI_SECURITY_VIOLATION), else NULL
};

struct ImageRecord {
    EFI_HANDLE handle;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;  // installed on handle
    DevicePath device_path;                  // full path given to LoadImage (loaded-image device path)
    DevicePath file_path;                    // what loaded_image.FilePath points at
    Bytes source;                            // the bytes LoadImage was given or read
    UINT16 machine = 0;
    UINT16 subsystem = 0;
    UINT16 major_image_version = 0;
    EFI_STATUS load_status = EFI_SUCCESS;  // EFI_SECURITY_VIOLATION: loaded but not startable
    bool started = false;
    bool unloaded = false;
    EFI_STATUS exit_status = EFI_SUCCESS;  // status of Exit, or of the entry's return
    std::u16string exit_data;              // copied from Exit (StartImage hands no exit data back)
    EFI_PHYSICAL_ADDRESS pages = 0;        // where the sections were placed (ImageBase)
    UINTN page_count = 0;
    ImageEntry entry;  // chosen at LoadImage
};

// The LoadFile2 provider on the initrd media device path, as a loader would
// install it (for testing the initrd consumer).
struct FakeInitrdLoadFile2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    DevicePath path;
    Bytes data;
    EFI_STATUS size_query_status = EFI_BUFFER_TOO_SMALL;  // answer to the size query
    EFI_STATUS load_status = EFI_SUCCESS;                 // answer to the copying call
    UINTN calls = 0;
};

// ------------------------------------------------------- console control --

struct FakeConsoleControl {
    EFI_CONSOLE_CONTROL_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
    EFI_STATUS get_mode_status = EFI_SUCCESS;
    EFI_STATUS set_mode_status = EFI_SUCCESS;  // an error leaves the mode unchanged
    UINTN get_mode_calls = 0;
    std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> set_mode_calls;
    std::vector<UINT64> set_mode_stalled_us;  // clock.stalled_us at each SetMode
};

// ------------------------------------------------------------ devicetree --

struct DtFixupCall {
    void *fdt;
    UINTN buffer_size;  // as offered
    UINT32 flags;
    Bytes contents;  // the blob's first 64 bytes at the call
};

struct FakeDtFixup {
    EFI_DT_FIXUP_PROTOCOL protocol;
    EFI_HANDLE handle = nullptr;
    // Answers each call (after it is recorded); nullptr: EFI_SUCCESS and the
    // blob left unchanged.
    std::function<EFI_STATUS(void *fdt, UINTN *buffer_size, UINT32 flags)> fixup;
    std::vector<DtFixupCall> calls;
};

// ---------------------------------------------------------------- events --

struct FakeClock {
    UINT64 now_100ns = 0;       // fake time since creation, in 100 ns units
    UINT64 stalled_us = 0;      // total of all Stall calls
    std::vector<UINTN> stalls;  // each Stall's argument
    UINT64 waited_100ns = 0;    // time WaitForEvent skipped ahead
    // Stalling more than this in total ends in host_halt (a halt-forever
    // loop that was not turned into host_halt would otherwise spin).
    UINT64 stall_limit_us = 3600ull * 1000000;
    UINTN watchdog_calls = 0;
    UINTN last_watchdog_timeout = 0;
};

// --------------------------------------------------------------- firmware --

struct FakeFirmware {
    FakeFirmware();
    ~FakeFirmware();
    FakeFirmware(const FakeFirmware &) = delete;
    FakeFirmware &operator=(const FakeFirmware &) = delete;

    EFI_SYSTEM_TABLE *st;
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;

    // "The running image": the handle the code under test was started with.
    // Its loaded-image protocol is installed; fill it as the test needs.
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;
    // Sets loaded_image.FilePath to a copy of path (owned by the firmware).
    void set_image_file_path(const DevicePath &path);
    // Sets LoadOptions/LoadOptionsSize to a copy of text as UTF-16 with its NUL.
    void set_load_options(std::u16string_view text);
    void set_load_options_bytes(const Bytes &bytes);

    // Runs fn as the running image's entry: an Exit(image_handle, ...)
    // inside returns here with the exit status; else fn's result.
    EFI_STATUS run_image(const std::function<EFI_STATUS()> &fn);

    bool strict = true;
    std::vector<std::string> misuse;
    std::map<std::string, UINTN> unsupported;  // service name -> calls
    std::map<std::string, UINTN> calls;        // every service -> calls
    UINTN call_count(const std::string &service) const;
    UINTN unsupported_total() const;

    FakeMemory memory;
    FakeClock clock;
    FakeConsoleOut con_out, std_err;
    FakeConsoleIn con_in;

    // ---- handles and protocols (bypassing nothing: these use the same database)
    // Installs on handle (nullptr = a new handle); returns the handle.
    EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    // A new handle with a copy of path as its device path protocol.
    EFI_HANDLE add_device_handle(const DevicePath &path);
    void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const;  // nullptr when absent
    bool handle_exists(EFI_HANDLE handle) const;
    size_t handle_count() const;
    std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;

    // ---- configuration tables
    void *config_table(const EFI_GUID &guid) const;  // nullptr when absent
    size_t config_table_count() const;

    // ---- variables
    void set_variable(std::u16string_view name, const EFI_GUID &vendor, UINT32 attributes, const Bytes &data,
                      bool read_only = false);
    void set_variable_string(std::u16string_view name, const EFI_GUID &vendor, std::u16string_view value,
                             UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    // SecureBoot global variable, one byte, read-only, boot + runtime access.
    void set_secure_boot(bool enabled);
    const Variable *variable(std::u16string_view name, const EFI_GUID &vendor) const;
    std::u16string variable_string(std::u16string_view name, const EFI_GUID &vendor) const;  // without the NUL
    std::vector<Variable> variables;  // insertion order, the order GetNextVariableName walks
    // Injected results per name ("" = every name); 0 = normal.
    std::map<std::u16string, EFI_STATUS> get_variable_faults, set_variable_faults;
    UINTN set_variable_calls = 0;

    // ---- time
    EFI_TIME time = {2024, 5, 17, 12, 30, 45, 0, 0, 0, 0, 0};
    EFI_STATUS get_time_status = EFI_SUCCESS;
    EFI_STATUS install_table_status = EFI_SUCCESS;  // injected InstallConfigurationTable result
    UINT64 monotonic_count = 0x100;                 // next value GetNextMonotonicCount returns
    EFI_STATUS monotonic_status = EFI_SUCCESS;

    // ---- devices
    FakeVolume &add_volume(const DevicePath &path);  // new handle with the path
    FakeVolume &add_volume_on(EFI_HANDLE handle);    // on an existing handle
    FakeDisk &add_disk(const DevicePath &path, const Bytes &image, UINT32 block_size = 512,
                       bool logical_partition = false);
    FakeRng &install_rng();
    FakeTcg2 &install_tcg2();
    FakeCc &install_cc();
    FakeInitrdLoadFile2 &install_initrd_load_file2(const Bytes &data);
    // Installing one of these two again starts it afresh on its handle.
    FakeConsoleControl &install_console_control();
    FakeDtFixup &install_dt_fixup();
    // An SMBIOS 3 entry point for this structure table (kept by the firmware),
    // as the configuration table.
    void install_smbios3(const Bytes &structures);
    // Device-path-to-text and -from-text on one handle. Text: nodes joined
    // by '/', a file-path node as its path, any other node as
    // Path(type,subtype,hex); from-text reads that form back (any other
    // component becomes a file-path node). Results are pool memory.
    void install_device_path_text();
    FakeRng *rng = nullptr;
    FakeTcg2 *tcg2 = nullptr;
    FakeCc *cc = nullptr;
    FakeConsoleControl *console_control = nullptr;
    FakeDtFixup *dt_fixup = nullptr;

    // ---- security architectural protocols: the firmware's own members,
    // consulted by LoadImage through whatever the instance holds at the time.
    using SecurityVerdict = std::function<EFI_STATUS(UINT32 authentication_status, const EFI_DEVICE_PATH_PROTOCOL *)>;
    using Security2Verdict =
        std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL *, const void *buffer, UINTN size, bool boot_policy)>;
    EFI_SECURITY_ARCH_PROTOCOL *install_security(SecurityVerdict verdict = nullptr);  // nullptr: accept all
    EFI_SECURITY2_ARCH_PROTOCOL *install_security2(Security2Verdict verdict = nullptr);
    EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
    std::vector<SecurityCall> security_calls;
    std::vector<Security2Call> security2_calls;
    // LoadImage asks Security2 (with the buffer) when it exists, else
    // Security (path only). With this set it asks Security after a
    // successful Security2 too, as firmware does for images from its own volumes.
    bool load_image_asks_both = false;
    // A verdict of EFI_SECURITY_VIOLATION loads the image (handle returned,
    // StartImage refuses); any other error fails LoadImage with that status.

    // ---- images
    // LoadImage takes a buffer, or reads the file a device path names
    // through the simple file system of its device; it parses PE32+/PE32
    // (anything else: EFI_LOAD_ERROR; a subsystem other than 10-12:
    // EFI_UNSUPPORTED), asks the security protocols, and copies headers and
    // sections to new pages below 4 GiB (ImageBase; no relocations). Any
    // machine type loads. StartImage runs the entry on the same stack; an
    // Exit inside returns from StartImage with its status. An application
    // (or an image returning an error) is unloaded as soon as StartImage
    // returns, as firmware does; UnloadImage then gives EFI_INVALID_PARAMETER.
    // Entry run by StartImage for images whose bytes equal data (exact
    // content match), or for every other image (default_image_entry).
    void register_image(const void *data, size_t size, ImageEntry entry);
    ImageEntry default_image_entry;
    // StartImage gives EFI_UNSUPPORTED for other PE machine types.
    std::set<UINT16> startable_machines = {0x8664};
    std::vector<LoadImageCall> load_image_calls;
    std::vector<std::unique_ptr<ImageRecord>> images;  // every image loaded, also unloaded ones
    ImageRecord *image(EFI_HANDLE handle);             // nullptr when not a loaded image
    UINTN start_image_calls = 0;
    UINTN unload_image_calls = 0;

    // ---- exit from boot services
    UINTN exit_boot_services_failures = 0;  // fail this many calls with EFI_INVALID_PARAMETER (key changes)
    bool boot_services_exited = false;
    UINTN exit_boot_services_calls = 0;
    // After a refused ExitBootServices the firmware may have begun to shut
    // down: every boot service called from then on, in order, so that a
    // test can see what a caller still relied on.
    std::vector<std::string> calls_after_failed_exit;
    bool exit_boot_services_failed = false;

    // ResetSystem ends in host_halt("ResetSystem"); its type is recorded.
    bool reset_called = false;
    EFI_RESET_TYPE reset_type = EfiResetCold;

    CHAR16 firmware_vendor[32] = u"FakeFW";

    struct State;
    std::unique_ptr<State> state;  // handles, events, arenas: see internal.h
};

// The live firmware (the one most recently created), nullptr when none.
FakeFirmware *current();

}  // namespace fakefw
