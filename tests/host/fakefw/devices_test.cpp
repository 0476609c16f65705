// The simulated block device is as strict as firmware: whole blocks only,
// inside the medium, into a buffer aligned as IoAlign asks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Reads from a simulated disk of eight 4 KiB blocks through its block I/O protocol, with a table
// of good and bad requests. Each case checks the status and then the buffer: a good read delivers
// the image's bytes, a refused one leaves the start of the buffer alone.
TEST(FakeDisks, ReadsWholeBlocksInsideTheMediumOnly) {
    FakeFirmware fw;
    Bytes image(8 * 4096);
    // Block 0 holds 1s and block 7 holds 8s, so a read from the wrong block shows and no block
    // looks like the zeroed buffer.
    for (size_t i = 0; i < image.size(); i++) image[i] = (uint8_t)(i / 4096 + 1);
    FakeDisk &disk = fw.add_disk(DevicePath().pci(1, 0), image, 4096);
    disk.media.IoAlign = 16;
    EFI_BLOCK_IO_PROTOCOL *io = &disk.protocol;
    // Aligned well beyond IoAlign, so the offset of 8 alone makes a buffer misaligned for 16.
    void *buffer = aligned_alloc(4096, 3 * 4096);

    struct {
        const char *what;
        UINT32 media_id;
        EFI_LBA lba;
        UINTN size;
        size_t offset;  // into the aligned buffer
        EFI_STATUS expected;
    } cases[] = {
        {"one block", disk.media.MediaId, 2, 4096, 0, EFI_SUCCESS},
        {"the last two blocks", disk.media.MediaId, 6, 8192, 0, EFI_SUCCESS},
        {"nothing", disk.media.MediaId, 0, 0, 0, EFI_SUCCESS},
        {"512 bytes of a 4 KiB block", disk.media.MediaId, 1, 512, 0, EFI_BAD_BUFFER_SIZE},
        {"a block and a half", disk.media.MediaId, 1, 6144, 0, EFI_BAD_BUFFER_SIZE},
        {"past the last block", disk.media.MediaId, 7, 8192, 0, EFI_INVALID_PARAMETER},
        {"beyond the medium", disk.media.MediaId, 8, 4096, 0, EFI_INVALID_PARAMETER},
        {"another medium", disk.media.MediaId + 1, 0, 4096, 0, EFI_MEDIA_CHANGED},
        {"misaligned buffer", disk.media.MediaId, 0, 4096, 8, EFI_INVALID_PARAMETER},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's data, without which the zero check below would mean nothing.
        memset(buffer, 0, 3 * 4096);
        uint8_t *at = (uint8_t *)buffer + c.offset;
        EXPECT_EQ(io->ReadBlocks(io, c.media_id, c.lba, c.size, at), c.expected);
        if (c.expected == EFI_SUCCESS && c.size) EXPECT_EQ(memcmp(at, image.data() + c.lba * 4096, c.size), 0);
        if (c.expected != EFI_SUCCESS) EXPECT_EQ(at[0], 0);
    }
    free(buffer);
}

}  // namespace
