// TCG2 and CC measurement protocols: real SHA-1/SHA-256 extend arithmetic
// and a binary TCG 2 (crypto-agile) event log.
#include <cstring>

#include "fakefw/internal.h"
#include "fundamental/sha256.h"

namespace fakefw {

// The same two identifiers go into the algorithm list of the Spec ID event and in front of each
// digest in event_record. A reader matches them to learn how long a digest is, so both places must
// use the same values.
static constexpr UINT16 kAlgSha1 = 0x0004, kAlgSha256 = 0x000B;
// GetEventLog and the configuration table give out raw addresses into these vectors. They stay
// valid only while the contents fit in this capacity (4 MiB), because a larger insert would
// reallocate.
static constexpr size_t kLogCapacity = 4u << 20;  // reserved so that the log never moves

// ---- hashes

Sha256 sha256_of(const void *data, size_t size) {
    Sha256 out;
    sha256_direct(data, size, out.data());
    return out;
}

// One PCR or MR extend step: the new value is the hash of the old 32 bytes followed by the 32
// digest bytes. The order matters, so the same events measured in another sequence end in a
// different value.
Sha256 sha256_extend(const Sha256 &old_value, const Sha256 &digest) {
    UINT8 both[64];
    memcpy(both, old_value.data(), 32);
    memcpy(both + 32, digest.data(), 32);
    return sha256_of(both, 64);
}

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The callers
// pass 1, 5 and 30.
static UINT32 rol(UINT32 x, int n) { return (x << n) | (x >> (32 - n)); }

// The message is copied so that padding can be appended to it. A null pointer with size 0 gives an
// empty copy and so the hash of the empty message.
Sha1 sha1_of(const void *data, size_t size) {
    UINT32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    Bytes m(static_cast<const UINT8 *>(data), static_cast<const UINT8 *>(data) + size);
    // Padding is a 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length. 55 bytes of input
    // still fit in one 64-byte block, while 56 bytes become 57 with the marker, are zero-filled to
    // 120 and take two blocks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    // The length counts the bits of the original input, hence size and not m.size(), which has
    // grown by now. It is stored most significant byte first.
    UINT64 bits = (UINT64)size * 8;
    for (int i = 7; i >= 0; i--) m.push_back((UINT8)(bits >> (i * 8)));
    for (size_t block = 0; block < m.size(); block += 64) {
        UINT32 w[80];
        // Message words are big-endian, so they are assembled byte by byte and the result does not
        // depend on the host's byte order.
        for (int i = 0; i < 16; i++)
            w[i] = (UINT32)m[block + 4 * i] << 24 | (UINT32)m[block + 4 * i + 1] << 16 |
                   (UINT32)m[block + 4 * i + 2] << 8 | m[block + 4 * i + 3];
        for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        UINT32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            UINT32 f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // The sums rely on unsigned arithmetic wrapping modulo 2^32. t has to be computed
            // before the shifts below overwrite a to e.
            UINT32 t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        // Each block's result is added to the running state, which then seeds the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    Sha1 out;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++) out[i * 4 + j] = (UINT8)(h[i] >> (24 - 8 * j));
    return out;
}

static Sha1 sha1_extend(const Sha1 &old_value, const Sha1 &digest) {
    UINT8 both[40];
    memcpy(both, old_value.data(), 20);
    memcpy(both + 20, digest.data(), 20);
    return sha1_of(both, 40);
}

// ---- the binary log

static void put32(Bytes &b, UINT32 v) {
    // Log integers are little-endian, the opposite of the byte order inside the SHA-1 code above.
    for (int i = 0; i < 4; i++) b.push_back((UINT8)(v >> (8 * i)));
}
static void put16(Bytes &b, UINT16 v) {
    b.push_back((UINT8)v);
    b.push_back((UINT8)(v >> 8));
}

// The Spec ID event (TCG 1.2 layout) that opens a crypto-agile log.
static void start_log(Bytes &log, bool sha1, bool sha256) {
    // Runs before the first byte is written, so that no later append moves the log. Callers start
    // a log only when it is empty, which keeps this header event first and single.
    log.reserve(kLogCapacity);
    put32(log, 0);             // PCRIndex
    put32(log, EV_NO_ACTION);  // EventType
    // The single fixed-size digest field of the old layout, left zero. Later records carry a count
    // and tagged digests here instead, so this first event has to be parsed differently from the
    // rest.
    log.insert(log.end(), 20, 0);
    // Built apart from the log because its size has to be written in front of it. With both banks
    // it is 37 bytes, and with the 32 bytes before it the first real event starts at offset 69;
    // with SHA-256 alone that offset is 65.
    Bytes spec;
    // Fifteen characters and the terminating NUL fill the 16 bytes exactly.
    const char signature[16] = "Spec ID Event03";
    spec.insert(spec.end(), signature, signature + 16);
    put32(spec, 0);     // platformClass
    spec.push_back(0);  // specVersionMinor
    spec.push_back(2);  // specVersionMajor
    spec.push_back(0);  // specErrata
    spec.push_back(2);  // uintnSize: UINT64
    // Must equal the number of algorithm and size pairs that follow, as a parser uses it to step
    // over them.
    put32(spec, (sha1 ? 1 : 0) + (sha256 ? 1 : 0));
    if (sha1) {
        put16(spec, kAlgSha1);
        put16(spec, 20);
    }
    if (sha256) {
        put16(spec, kAlgSha256);
        put16(spec, 32);
    }
    spec.push_back(0);  // vendorInfoSize
    put32(log, (UINT32)spec.size());
    log.insert(log.end(), spec.begin(), spec.end());
}

// Digests come in the order used by start_log, SHA-1 before SHA-256, and the flags must match the
// ones the log was started with. With both banks a record takes 72 bytes plus the event data, with
// SHA-256 alone 50 plus the event data.
static Bytes event_record(UINT32 index, UINT32 type, const MeasuredEvent &e, bool sha1, bool sha256) {
    Bytes r;
    put32(r, index);
    put32(r, type);
    put32(r, (sha1 ? 1 : 0) + (sha256 ? 1 : 0));
    if (sha1) {
        put16(r, kAlgSha1);
        r.insert(r.end(), e.sha1.begin(), e.sha1.end());
    }
    if (sha256) {
        put16(r, kAlgSha256);
        r.insert(r.end(), e.sha256.begin(), e.sha256.end());
    }
    put32(r, (UINT32)e.event.size());
    r.insert(r.end(), e.event.begin(), e.event.end());
    return r;
}

// The event count is a 64-bit value at offset 8, after the version, and records follow from offset
// 16. The table is edited in place because the configuration table already points at it.
static void append_final_event(Bytes &table, const Bytes &record) {
    UINT64 count;
    memcpy(&count, table.data() + 8, 8);
    count++;
    memcpy(table.data() + 8, &count, 8);
    table.insert(table.end(), record.begin(), record.end());
}

// Capacity is reserved before data() is published, so that appended events do not move the table.
// It starts as a 16-byte header with a count of zero.
static void install_final_table(Bytes &table, const EFI_GUID &guid) {
    table.reserve(kLogCapacity);
    table.assign(16, 0);
    table[0] = 1;  // Version
    auto &tables = fw().state->tables;
    tables.push_back({guid, table.data()});
    // Adding an entry can move the array of tables and changes its length, so the system table's
    // pointer, count and CRC must be refreshed.
    update_system_table();
}

// Checks the common event header and captures what the event measures.
static EFI_STATUS take_event(UINT32 size, UINT32 header_size, UINT16 header_version, const UINT8 *event_start,
                             EFI_PHYSICAL_ADDRESS data, UINT64 data_size, UINT64 flags, MeasuredEvent *out) {
    // Size covers its own 4 bytes, the 14-byte header and the event data. 18 is therefore the
    // smallest valid value and means no event data; 23 means 5 bytes of it, starting at offset 18.
    if (header_size != 14 || header_version != 1 || size < 4 + header_size) return EFI_INVALID_PARAMETER;
    // A null address is accepted with a zero length, which measures empty data.
    if (!data && data_size) return EFI_INVALID_PARAMETER;
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>((uintptr_t)data);
    out->flags = flags;
    out->data.assign(bytes, bytes + data_size);
    // Both digests are computed whatever banks are active; the callers decide which ones reach a
    // register or the log.
    out->sha256 = sha256_of(bytes, data_size);
    out->sha1 = sha1_of(bytes, data_size);
    out->event.assign(event_start + 4 + header_size, event_start + size);
    return EFI_SUCCESS;
}

// ---- TCG2

static EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
    // Every service here enters through this call before it looks at its arguments, so a call made
    // after ExitBootServices is reported even when its arguments are bad.
    if (!enter_boot_service("Tcg2.GetCapability")) return EFI_UNSUPPORTED;
    FakeTcg2 &t = *fw().tcg2;
    if (!capability) return EFI_INVALID_PARAMETER;
    if (t.get_capability_status != EFI_SUCCESS) return t.get_capability_status;
    // The caller states its buffer size in Size. When that is too small, only Size is written,
    // with the amount needed, so the caller can retry.
    if (capability->Size < sizeof *capability) {
        capability->Size = sizeof *capability;
        return EFI_BUFFER_TOO_SMALL;
    }
    memset(capability, 0, sizeof *capability);
    capability->Size = sizeof *capability;
    capability->StructureVersion = t.structure_version;
    capability->ProtocolVersion = {1, 1};
    // For structure version 1.0 the only further field set is the byte at offset 10. The rest
    // stays zero from the memset, and the newer fields below are not filled in.
    if (t.structure_version.Major == 1 && t.structure_version.Minor == 0) {
        reinterpret_cast<UINT8 *>(capability)[10] = t.tpm_present;  // the older layout's present flag
        return EFI_SUCCESS;
    }
    capability->HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256;
    capability->SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    capability->TPMPresentFlag = t.tpm_present;
    capability->MaxCommandSize = 4096;
    capability->MaxResponseSize = 4096;
    capability->ManufacturerID = 0x454B4146;  // "FAKE"
    capability->NumberOfPCRBanks = 2;
    capability->ActivePcrBanks = t.active_banks;
    return EFI_SUCCESS;
}

static bool bank_sha1(const FakeTcg2 &t) { return t.active_banks & EFI_TCG2_BOOT_HASH_ALG_SHA1; }
static bool bank_sha256(const FakeTcg2 &t) { return t.active_banks & EFI_TCG2_BOOT_HASH_ALG_SHA256; }

static EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                            EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
    if (!enter_boot_service("Tcg2.GetEventLog")) return EFI_UNSUPPORTED;
    FakeTcg2 &t = *fw().tcg2;
    if (!location || !last_entry || format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
    if (t.get_event_log_status != EFI_SUCCESS) return t.get_event_log_status;
    if (truncated) *truncated = 0;
    // Without a TPM the call succeeds with both addresses zero, so callers have to check the
    // address and not just the status. The log is not started and does not count as fetched.
    if (!t.tpm_present) {
        *location = *last_entry = 0;
        return EFI_SUCCESS;
    }
    // The algorithm list is fixed by the banks active at this moment, while records use the banks
    // active when they are written. A test should choose active_banks before the log is first used
    // and leave them alone afterwards.
    if (t.log.empty()) start_log(t.log, bank_sha1(t), bank_sha256(t));
    *location = (EFI_PHYSICAL_ADDRESS)(uintptr_t)t.log.data();
    *last_entry = *location + t.last_entry_offset;
    // From now on new events also go to the final events table, which lets a caller find what was
    // logged after it fetched the log.
    t.event_log_fetched = true;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                                    UINT64 data_size, EFI_TCG2_EVENT *event) {
    if (!enter_boot_service("Tcg2.HashLogExtendEvent")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    FakeTcg2 &t = *f.tcg2;
    if (!event) return EFI_INVALID_PARAMETER;
    if (flags & PE_COFF_IMAGE) return unsupported("Tcg2.HashLogExtendEvent(PE_COFF_IMAGE)");
    // Attempts count from 1: with fail_extend_call at 2 the second attempt returns the fault and
    // the third goes on as usual. Calls rejected above for a null event or a PE image are not
    // counted, but those that fail below are.
    if (++t.extend_attempts == t.fail_extend_call) return t.hash_log_extend_fault;
    if (t.hash_log_extend_status != EFI_SUCCESS) return t.hash_log_extend_status;
    if (!t.tpm_present) return EFI_DEVICE_ERROR;
    MeasuredEvent e{};
    e.index = event->Header.PCRIndex;
    e.type = event->Header.EventType;
    EFI_STATUS status = take_event(event->Size, event->Header.HeaderSize, event->Header.HeaderVersion,
                                   reinterpret_cast<const UINT8 *>(event), data, data_size, flags, &e);
    if (status != EFI_SUCCESS) return status;
    // The last check before any register changes, so a rejected event leaves PCRs, log and
    // extend_calls untouched.
    if (e.index >= 24) return EFI_INVALID_PARAMETER;
    t.extend_calls++;
    if (bank_sha256(t)) t.pcr_sha256[e.index] = sha256_extend(t.pcr_sha256[e.index], e.sha256);
    if (bank_sha1(t)) t.pcr_sha1[e.index] = sha1_extend(t.pcr_sha1[e.index], e.sha1);
    // The register has changed but nothing is recorded, so such an event is absent from events and
    // from replay_sha256.
    if (flags & EFI_TCG2_EXTEND_ONLY) return EFI_SUCCESS;
    if (t.log.empty()) start_log(t.log, bank_sha1(t), bank_sha256(t));
    Bytes record = event_record(e.index, e.type, e, bank_sha1(t), bank_sha256(t));
    // Taken before the append, so it is the offset where this record begins.
    t.last_entry_offset = t.log.size();
    t.log.insert(t.log.end(), record.begin(), record.end());
    if (t.event_log_fetched) append_final_event(f.state->tcg2_final_table, record);
    // Moves e away, so it has to come after the record is built.
    t.events.push_back(std::move(e));
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL *, UINT32, const UINT8 *, UINT32, UINT8 *) {
    if (!enter_boot_service("Tcg2.SubmitCommand")) return EFI_UNSUPPORTED;
    return unsupported("Tcg2.SubmitCommand");
}

static EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *banks) {
    if (!enter_boot_service("Tcg2.GetActivePcrBanks")) return EFI_UNSUPPORTED;
    if (!banks) return EFI_INVALID_PARAMETER;
    *banks = fw().tcg2->active_banks;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32) {
    if (!enter_boot_service("Tcg2.SetActivePcrBanks")) return EFI_UNSUPPORTED;
    return unsupported("Tcg2.SetActivePcrBanks");
}

static EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) {
    if (!enter_boot_service("Tcg2.GetResultOfSetActivePcrBanks")) return EFI_UNSUPPORTED;
    return unsupported("Tcg2.GetResultOfSetActivePcrBanks");
}

// The firmware state owns the device, and the tcg2 member is a plain pointer for tests. The
// service functions ignore their protocol argument and find the device through fw().
FakeTcg2 &FakeFirmware::install_tcg2() {
    state->tcg2 = std::make_unique<FakeTcg2>();
    tcg2 = state->tcg2.get();
    EFI_TCG2_PROTOCOL &p = tcg2->protocol;
    p.GetCapability = tcg2_get_capability;
    p.GetEventLog = tcg2_get_event_log;
    p.HashLogExtendEvent = tcg2_hash_log_extend_event;
    p.SubmitCommand = tcg2_submit_command;
    p.GetActivePcrBanks = tcg2_get_active_pcr_banks;
    p.SetActivePcrBanks = tcg2_set_active_pcr_banks;
    p.GetResultOfSetActivePcrBanks = tcg2_get_result_of_set_active_pcr_banks;
    tcg2->handle = install_protocol(nullptr, EFI_TCG2_PROTOCOL_GUID, &p);
    install_final_table(state->tcg2_final_table, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    return *tcg2;
}

std::vector<MeasuredEvent> FakeTcg2::events_for(UINT32 pcr) const {
    std::vector<MeasuredEvent> out;
    for (auto &e : events)
        if (e.index == pcr) out.push_back(e);
    return out;
}

// Recomputes a PCR from the recorded events, starting at zero. It equals pcr_sha256 only if the
// register also began at zero, the SHA-256 bank was active throughout and no event was
// extend-only.
Sha256 FakeTcg2::replay_sha256(UINT32 pcr) const {
    Sha256 value{};
    for (auto &e : events)
        if (e.index == pcr) value = sha256_extend(value, e.sha256);
    return value;
}

// ---- CC measurement

static EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_BOOT_SERVICE_CAPABILITY *capability) {
    if (!enter_boot_service("Cc.GetCapability")) return EFI_UNSUPPORTED;
    FakeCc &c = *fw().cc;
    if (!capability) return EFI_INVALID_PARAMETER;
    if (c.get_capability_status != EFI_SUCCESS) return c.get_capability_status;
    if (capability->Size < sizeof *capability) {
        capability->Size = sizeof *capability;
        return EFI_BUFFER_TOO_SMALL;
    }
    memset(capability, 0, sizeof *capability);
    capability->Size = sizeof *capability;
    capability->StructureVersion = {1, 0};
    capability->ProtocolVersion = {1, 0};
    capability->HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
    capability->SupportedEventLogs = c.supported_event_logs;
    capability->CcType = {c.cc_type, 0};
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_EVENT_LOG_FORMAT format,
                                          EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                          BOOLEAN *truncated) {
    if (!enter_boot_service("Cc.GetEventLog")) return EFI_UNSUPPORTED;
    FakeCc &c = *fw().cc;
    if (!location || !last_entry || format != EFI_CC_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
    if (truncated) *truncated = 0;
    // CC registers are SHA-256 only, so neither the header nor the records of this log carry
    // SHA-1.
    if (c.log.empty()) start_log(c.log, false, true);
    *location = (EFI_PHYSICAL_ADDRESS)(uintptr_t)c.log.data();
    *last_entry = *location + c.last_entry_offset;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *, UINT64 flags,
                                                  EFI_PHYSICAL_ADDRESS data, UINT64 data_size, EFI_CC_EVENT *event) {
    if (!enter_boot_service("Cc.HashLogExtendEvent")) return EFI_UNSUPPORTED;
    FakeCc &c = *fw().cc;
    if (!event) return EFI_INVALID_PARAMETER;
    if (flags & PE_COFF_IMAGE) return unsupported("Cc.HashLogExtendEvent(PE_COFF_IMAGE)");
    if (c.hash_log_extend_status != EFI_SUCCESS) return c.hash_log_extend_status;
    MeasuredEvent e{};
    e.index = event->Header.MrIndex;
    e.type = event->Header.EventType;
    EFI_STATUS status = take_event(event->Size, event->Header.HeaderSize, event->Header.HeaderVersion,
                                   reinterpret_cast<const UINT8 *>(event), data, data_size, flags, &e);
    if (status != EFI_SUCCESS) return status;
    // Registers start at 1, which fits the default mapping in install_cc, where no PCR maps to 0.
    if (e.index == 0 || e.index >= c.mr_sha256.size()) return EFI_INVALID_PARAMETER;  // MR 0 is not extendable
    c.extend_calls++;
    c.mr_sha256[e.index] = sha256_extend(c.mr_sha256[e.index], e.sha256);
    if (flags & EFI_TCG2_EXTEND_ONLY) return EFI_SUCCESS;
    if (c.log.empty()) start_log(c.log, false, true);
    Bytes record = event_record(e.index, e.type, e, false, true);
    c.last_entry_offset = c.log.size();
    c.log.insert(c.log.end(), record.begin(), record.end());
    c.events.push_back(std::move(e));
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *, UINT32 pcr_index,
                                                EFI_CC_MR_INDEX *mr_index) {
    if (!enter_boot_service("Cc.MapPcrToMrIndex")) return EFI_UNSUPPORTED;
    FakeCc &c = *fw().cc;
    // Recorded before any check, so failed lookups show up in map_calls too.
    c.map_calls.push_back(pcr_index);
    if (!mr_index) return EFI_INVALID_PARAMETER;
    if (c.map_status != EFI_SUCCESS) return c.map_status;
    // A negative entry marks a PCR without a measurement register.
    if (pcr_index >= c.mr_for_pcr.size() || c.mr_for_pcr[pcr_index] < 0) return EFI_INVALID_PARAMETER;
    *mr_index = (EFI_CC_MR_INDEX)c.mr_for_pcr[pcr_index];
    return EFI_SUCCESS;
}

FakeCc &FakeFirmware::install_cc() {
    state->cc = std::make_unique<FakeCc>();
    cc = state->cc.get();
    // The default mapping sends PCRs 0, 1 and 7 to MR 1, 2 to 6 to MR 2, 8 to 15 to MR 3, and
    // leaves 16 to 23 unmapped. PCR 7 must be tested first, or the range up to 15 would claim it.
    for (int pcr = 0; pcr < 24; pcr++)
        cc->mr_for_pcr[pcr] = (pcr == 0 || pcr == 1 || pcr == 7) ? 1 : pcr <= 6 ? 2 : pcr <= 15 ? 3 : -1;
    EFI_CC_MEASUREMENT_PROTOCOL &p = cc->protocol;
    p.GetCapability = cc_get_capability;
    p.GetEventLog = cc_get_event_log;
    p.HashLogExtendEvent = cc_hash_log_extend_event;
    p.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
    cc->handle = install_protocol(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &p);
    install_final_table(state->cc_final_table, EFI_CC_FINAL_EVENTS_TABLE_GUID);
    return *cc;
}

}  // namespace fakefw
