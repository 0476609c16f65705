// Block devices, the RNG protocol and a LoadFile2 initrd provider.
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// ---- block I/O

static FakeDisk *disk_of(EFI_BLOCK_IO_PROTOCOL *self) {
    // Matches by protocol address, so a pointer that belongs to no added disk gives null, which
    // check_transfer rejects.
    for (auto &d : fw().state->disks)
        if (&d->protocol == self) return d.get();
    return nullptr;
}

// Shared checks for reads and writes. The order decides which error wins: missing media is
// reported before a stale media id, and that before a bad size.
static EFI_STATUS check_transfer(FakeDisk *d, UINT32 media_id, EFI_LBA lba, UINTN size, const void *buffer) {
    if (!d || !buffer) return EFI_INVALID_PARAMETER;
    if (!d->media.MediaPresent) return EFI_NO_MEDIA;
    if (media_id != d->media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % d->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
    // An empty transfer succeeds before the range, alignment and fault checks; the callers test
    // size again and copy nothing.
    if (size == 0) return EFI_SUCCESS;
    UINT64 blocks = size / d->media.BlockSize;
    // Compares by subtraction so that lba + blocks cannot overflow. With LastBlock 7 and lba 6,
    // two blocks pass (1 > 1 is false) and three fail (2 > 1). The first test keeps the
    // subtraction from going below zero.
    if (lba > d->media.LastBlock || blocks - 1 > d->media.LastBlock - lba) return EFI_INVALID_PARAMETER;
    if (d->media.IoAlign > 1 && ((uintptr_t)buffer % d->media.IoAlign)) return EFI_INVALID_PARAMETER;
    // The first listed fault inside the transfer decides the status, even if a later entry has a
    // lower block number. The whole transfer fails and no data is copied.
    for (auto &fault : d->lba_faults)
        if (fault.first >= lba && fault.first < lba + blocks) return fault.second;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI block_reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
    if (!enter_boot_service("BlockIo.Reset")) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                                     void *buffer) {
    if (!enter_boot_service("BlockIo.ReadBlocks")) return EFI_UNSUPPORTED;
    FakeDisk *d = disk_of(self);
    // Recorded before validation, so failed reads appear in the log as well.
    if (d) d->reads.push_back({lba, size});
    EFI_STATUS status = check_transfer(d, media_id, lba, size, buffer);
    if (status != EFI_SUCCESS || size == 0) return status;
    memcpy(buffer, d->data.data() + lba * d->media.BlockSize, size);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI write_blocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size,
                                      const void *buffer) {
    if (!enter_boot_service("BlockIo.WriteBlocks")) return EFI_UNSUPPORTED;
    FakeDisk *d = disk_of(self);
    if (d) d->writes++;
    EFI_STATUS status = check_transfer(d, media_id, lba, size, buffer);
    if (status != EFI_SUCCESS || size == 0) return status;
    // Checked after the common errors, so a bad request to a read-only disk reports its own error,
    // and an empty write to one succeeds.
    if (d->media.ReadOnly) return EFI_WRITE_PROTECTED;
    memcpy(d->data.data() + lba * d->media.BlockSize, buffer, size);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI flush_blocks(EFI_BLOCK_IO_PROTOCOL *) {
    if (!enter_boot_service("BlockIo.FlushBlocks")) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

FakeDisk &FakeFirmware::add_disk(const DevicePath &path, const Bytes &image, UINT32 block_size,
                                 bool logical_partition) {
    // Disks are held by pointer, so the returned reference and the installed protocol address stay
    // valid when more disks are added.
    state->disks.push_back(std::make_unique<FakeDisk>());
    FakeDisk &d = *state->disks.back();
    d.data = image;
    if (block_size == 0) block_size = 512;
    // Pads the image with zeros to whole blocks: 1000 bytes at block size 512 leave a remainder of
    // 488, so 24 bytes are added, giving 1024.
    if (d.data.size() % block_size) d.data.resize(d.data.size() + block_size - d.data.size() % block_size, 0);
    // An empty image still gets one block, because LastBlock below would otherwise wrap around
    // from 0 - 1.
    if (d.data.empty()) d.data.resize(block_size, 0);
    memset(&d.media, 0, sizeof d.media);
    d.media.MediaId = 1;
    d.media.MediaPresent = 1;
    d.media.LogicalPartition = logical_partition;
    d.media.BlockSize = block_size;
    // This is the number of the last block, not a count: 1024 bytes at 512 give 1.
    d.media.LastBlock = d.data.size() / block_size - 1;
    d.media.LogicalBlocksPerPhysicalBlock = 1;
    memset(&d.protocol, 0, sizeof d.protocol);
    d.protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    d.protocol.Media = &d.media;
    d.protocol.Reset = block_reset;
    d.protocol.ReadBlocks = read_blocks;
    d.protocol.WriteBlocks = write_blocks;
    d.protocol.FlushBlocks = flush_blocks;
    d.handle = add_device_handle(path);
    install_protocol(d.handle, EFI_BLOCK_IO_PROTOCOL_GUID, &d.protocol);
    return d;
}

// ---- RNG

static EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_GUID *) {
    if (!enter_boot_service("Rng.GetInfo")) return EFI_UNSUPPORTED;
    return unsupported("Rng.GetInfo");
}

static EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *, const EFI_GUID *algorithm, UINTN length, UINT8 *value) {
    if (!enter_boot_service("Rng.GetRNG")) return EFI_UNSUPPORTED;
    FakeRng &r = *fw().rng;
    // Logged before the checks, so failed requests count too. A null algorithm is recorded as an
    // all-zero GUID, which keeps the two vectors in step.
    r.requests.push_back(length);
    r.algorithms.push_back(algorithm ? *algorithm : EFI_GUID{});
    if (!value || length == 0) return EFI_INVALID_PARAMETER;
    if (r.status != EFI_SUCCESS) return r.status;
    // Lets a test fail raw requests alone; a null algorithm is not affected, and the general
    // status above takes precedence.
    if (algorithm && efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW_GUID) && r.raw_status != EFI_SUCCESS)
        return r.raw_status;
    for (UINTN i = 0; i < length; i++) {
        // Queued bytes are used first, then a running counter supplies the rest, which makes the
        // output repeatable. With 2 bytes queued and next_byte at 0, a 4-byte request returns the
        // two queued bytes, then 0 and 1. Both carry over to the next request.
        if (!r.queue.empty()) {
            value[i] = r.queue.front();
            r.queue.erase(r.queue.begin());
        } else {
            value[i] = r.next_byte++;
        }
    }
    return EFI_SUCCESS;
}

FakeRng &FakeFirmware::install_rng() {
    state->rng = std::make_unique<FakeRng>();
    rng = state->rng.get();
    rng->protocol.GetInfo = rng_get_info;
    rng->protocol.GetRNG = rng_get_rng;
    rng->handle = install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &rng->protocol);
    return *rng;
}

// ---- LoadFile2 on the initrd media device path

static EFI_STATUS EFIAPI initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                          BOOLEAN boot_policy, UINTN *buffer_size, void *buffer) {
    if (!enter_boot_service("LoadFile2.LoadFile")) return EFI_UNSUPPORTED;
    // Finds the provider by protocol address, since several may be installed. A call with unusable
    // arguments is not counted.
    FakeInitrdLoadFile2 *p = nullptr;
    for (auto &lf : fw().state->load_files)
        if (&lf->protocol == self) p = lf.get();
    if (!p || !file_path || !buffer_size) return EFI_INVALID_PARAMETER;
    p->calls++;
    if (boot_policy) return EFI_UNSUPPORTED;
    if (p->data.empty()) return EFI_NOT_FOUND;
    // Serves both the size query and a short buffer: the needed size is stored along with
    // EFI_BUFFER_TOO_SMALL. When the test has set another size_query_status, that is returned and
    // the size is left alone.
    if (!buffer || *buffer_size < p->data.size()) {
        if (p->size_query_status != EFI_BUFFER_TOO_SMALL) return p->size_query_status;
        *buffer_size = p->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only with a large enough buffer, so a test can let the size query succeed and the
    // read itself fail.
    if (p->load_status != EFI_SUCCESS) return p->load_status;
    memcpy(buffer, p->data.data(), p->data.size());
    *buffer_size = p->data.size();
    return EFI_SUCCESS;
}

FakeInitrdLoadFile2 &FakeFirmware::install_initrd_load_file2(const Bytes &data) {
    state->load_files.push_back(std::make_unique<FakeInitrdLoadFile2>());
    FakeInitrdLoadFile2 &lf = *state->load_files.back();
    lf.protocol.LoadFile = initrd_load_file;
    // The path is stored in the provider because the handle gets a pointer to its bytes; changing
    // it after installation could move them.
    lf.path = initrd_media_path();
    lf.data = data;
    lf.handle = install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, lf.path.get());
    // Added to the handle that already carries the initrd path, so a search by that path leads to
    // this protocol.
    install_protocol(lf.handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &lf.protocol);
    return lf;
}

}  // namespace fakefw
