// The GUID that names a protocol, tied to the protocol's interface type, so
// that a lookup cannot pair one protocol's GUID with another's interface:
// ProtocolGuid<EFI_TCG2_PROTOCOL>::value is EFI_TCG2_PROTOCOL_GUID. Each
// protocol header names its own with EFI_PROTOCOL_GUID_OF; a type without one
// does not compile.
#pragma once

#include "efi/types.h"

template <typename T>
struct ProtocolGuid;

#define EFI_PROTOCOL_GUID_OF(type, guid)                                                                               \
    template <>                                                                                                        \
    struct ProtocolGuid<type> {                                                                                        \
        static constexpr const EFI_GUID &value = guid;                                                                 \
    }
