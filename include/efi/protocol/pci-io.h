// PCI I/O protocol: one PCI function's configuration space, BARs and option ROM.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The order encodes the access: the value modulo 4 is the element size as a power of two, and the
// value divided by 4 picks plain, FIFO or fill. EfiPciIoWidthFifoUint16 is 5, so 5 % 4 = 1 gives
// 2-byte elements and 5 / 4 = 1 gives FIFO. The firmware reads these numbers, so the order is
// fixed.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum
};

// Directions are seen from the device: a bus master read means the device reads system memory.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead,
    EfiPciIoOperationBusMasterWrite,
    EfiPciIoOperationBusMasterCommonBuffer,
    EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet,
    EfiPciIoAttributeOperationSet,
    EfiPciIoAttributeOperationEnable,
    EfiPciIoAttributeOperationDisable,
    EfiPciIoAttributeOperationSupported,
    EfiPciIoAttributeOperationMaximum
};

// Declared early because the access tables below take it as self, while the protocol embeds those
// tables by value.
struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space access through a BAR.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    // count is in elements of the chosen width, not bytes: EfiPciIoWidthUint32 with a count of 2
    // moves 8 bytes.
    EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index, UINT64 offset,
                             UINTN count, void *buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index,
                              UINT64 offset, UINTN count, void *buffer);
};

// Configuration space access.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    // self is the enclosing protocol, not the address of this nested table, so a call has the form
    // pci->Pci.Read(pci, ...).
    EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                             void *buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                              void *buffer);
};

struct EFI_PCI_IO_PROTOCOL {
    // Repeats the read until (data & mask) == value or the delay, in 100 ns units, runs out; the
    // last value read goes to result.
    EFI_STATUS(EFIAPI *PollMem)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index,
                                UINT64 offset, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result);
    EFI_STATUS(EFIAPI *PollIo)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index,
                               UINT64 offset, UINT64 mask, UINT64 value, UINT64 delay, UINT64 *result);
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 dest_bar_index,
                                UINT64 dest_offset, UINT8 src_bar_index, UINT64 src_offset, UINTN count);
    // number_of_bytes is in and out: the mapping may cover less than was asked, so the caller must
    // look at it again. The returned mapping is what Unmap takes.
    EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void *host_address,
                            UINTN *number_of_bytes, EFI_PHYSICAL_ADDRESS *device_address, void **mapping);
    EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *self, void *mapping);
    EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                       UINTN pages, void **host_address, UINT64 attributes);
    EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *self, UINTN pages, void *host_address);
    EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *self);
    EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                    UINTN *function);
    EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                   UINT64 attributes, UINT64 *result);
    EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT8 bar_index, UINT64 *supports,
                                         void **resources);
    EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT64 attributes, UINT8 bar_index, UINT64 *offset,
                                         UINT64 *length);
    UINT64 RomSize;
    void *RomImage;
};
EFI_PROTOCOL_GUID_OF(EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID);

#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
#endif

// Configuration space offsets and values used when quiescing bus masters.
#define PCI_COMMAND_OFFSET 0x04
#define PCI_CLASS_WORD_OFFSET 0x0a
#define PCI_COMMAND_BUS_MASTER 0x0004
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_P2P 0x0604
