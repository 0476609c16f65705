/*
 * Serves PCI I/O calls from the fields of a FakePciFunction, so a test sets up a device by filling
 * a struct. install() builds the protocol table and publishes it; each callback then turns its
 * interface pointer back into the object. Reads and writes share config_words, and counters and a
 * log record what the caller did.
 */
#include "fakefw/pci-io.h"

#include <gtest/gtest.h>

namespace fakefw {

static FakePciFunction *function_of(EFI_PCI_IO_PROTOCOL *self) { return reinterpret_cast<FakePciFunction *>(self); }

static EFI_STATUS EFIAPI config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                     UINTN count, void *buffer) {
    FakePciFunction *f = function_of(self);
    f->config_reads++;
    EXPECT_EQ(width, EfiPciIoWidthUint16);
    EXPECT_EQ(count, 1u);
    if (f->failing_reads.count(offset)) return EFI_DEVICE_ERROR;
    *static_cast<UINT16 *>(buffer) = f->word(offset);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                      UINTN count, void *buffer) {
    FakePciFunction *f = function_of(self);
    EXPECT_EQ(width, EfiPciIoWidthUint16);
    EXPECT_EQ(count, 1u);
    UINT16 value = *static_cast<UINT16 *>(buffer);
    // Logged before the status check, so refused writes show up in the log too.
    f->writes.push_back({offset, value});
    if (f->write_status != EFI_SUCCESS) return f->write_status;
    f->config_words[offset] = value;
    return EFI_SUCCESS;
}

UINT16 FakePciFunction::word(UINT32 offset) const {
    auto found = config_words.find(offset);
    return found == config_words.end() ? 0xffff : found->second;
}

static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                      UINTN *function) {
    FakePciFunction *f = function_of(self);
    if (f->location_status != EFI_SUCCESS) return f->location_status;
    *segment = f->segment;
    *bus = f->bus;
    *device = f->device;
    *function = f->function;
    return EFI_SUCCESS;
}

// The protocol keeps pointers into this object and its rom buffer, so the object must not move,
// and a later change to rom needs another install().
void FakePciFunction::install(FakeFirmware &fw) {
    protocol = {};
    protocol.Pci.Read = config_read;
    protocol.Pci.Write = config_write;
    protocol.GetLocation = get_location;
    protocol.RomSize = rom_size_override ? rom_size_override : rom.size();
    protocol.RomImage = rom.empty() ? nullptr : rom.data();
    handle = fw.install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &protocol);
}

}  // namespace fakefw
