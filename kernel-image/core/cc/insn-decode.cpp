#include "insn-decode.h"

#include "mem.h"

opcode_table_refs opcode_tables;

static uint32_t table_entry(const uint32_t *table, uint8_t index) { return table ? table[index] : 0; }

uint32_t primary_opcode_attr(uint8_t byte) { return primary_opcode_table()[byte]; }

uint8_t primary_prefix_id(uint8_t byte) {
    uint8_t kind = primary_opcode_attr(byte) & INSN_PREFIX_KIND_MASK;
    return kind >= INSN_PREFIX_OPSIZE && kind <= INSN_PREFIX_REPNE ? kind : 0;
}

uint32_t escape_opcode_attr(uint8_t byte, uint8_t last_prefix, uint32_t previous) {
    uint32_t escape = (previous & INSN_ESCAPE_MASK) >> INSN_ESCAPE_SHIFT;
    uint32_t attr = table_entry(opcode_tables.escape[escape][0], byte);
    if ((attr & INSN_PREFIX_VARIANT) && last_prefix)
        attr = table_entry(opcode_tables.escape[escape][last_prefix & 3], byte);
    return attr;
}

uint32_t group_opcode_attr(uint8_t modrm, uint8_t last_prefix, uint32_t previous) {
    uint32_t group = (previous & INSN_GROUP_MASK) >> INSN_GROUP_SHIFT;
    uint8_t reg = (modrm >> 3) & 7;
    uint32_t attr = table_entry(opcode_tables.group[group][0], reg);
    if ((attr & INSN_PREFIX_VARIANT) && last_prefix)
        attr = table_entry(opcode_tables.group[group][last_prefix & 3], reg);
    return attr;
}

uint32_t vex_opcode_attr(uint8_t byte, uint8_t map, uint8_t pp) {
    map &= 31;
    uint32_t attr = table_entry(opcode_tables.vex[map][0], byte);
    if ((attr & INSN_GROUP_MASK) || pp == 0) return attr;
    return table_entry(opcode_tables.vex[map][pp & 3], byte);
}

uint32_t extended_map_opcode_attr(uint8_t byte, uint8_t map) {
    if (map < 8 || map > 31) return 0;
    return table_entry(opcode_tables.xop[map], byte);
}

void start_instruction_decode(decoded_instruction *insn, const uint8_t *bytes, size_t available, bool mode_64bit) {
    kernel_memset(insn, 0, sizeof(*insn));
    insn->start = insn->next = bytes;
    insn->end = bytes + (available < 15 ? available : 15);
    insn->operand_size = 4;
    insn->address_size = mode_64bit ? 8 : 4;
    insn->mode_64bit = mode_64bit;
}

static bool have_bytes(const decoded_instruction *insn, size_t n) { return (size_t)(insn->end - insn->next) >= n; }

static uint8_t prefix_kind(uint8_t byte) { return primary_opcode_attr(byte) & INSN_PREFIX_KIND_MASK; }

// The prefix index that selects an opcode's variant table.
static uint8_t last_prefix_index(const decoded_instruction *insn) {
    if (insn->vex_prefix.count) return insn->vex_prefix.bytes[insn->vex_prefix.count == 2 ? 1 : 2] & 3;
    return insn->prefixes.count ? primary_prefix_id(insn->prefixes.bytes[3]) : 0;
}

static bool is_vex_family(uint8_t kind) {
    return kind == INSN_PREFIX_VEX2 || kind == INSN_PREFIX_VEX3 || kind == INSN_PREFIX_EVEX || kind == INSN_PREFIX_XOP;
}

int decode_prefixes(decoded_instruction *insn) {
    if (insn->prefixes.got) return 0;
    // ud2 followed by a hypervisor's three-letter tag marks an instruction
    // that the hypervisor emulates on purpose.
    if (have_bytes(insn, 5) && insn->next[0] == 0x0f && insn->next[1] == 0x0b &&
        ((insn->next[2] == 'x' && insn->next[3] == 'e' && insn->next[4] == 'n') ||
         (insn->next[2] == 'k' && insn->next[3] == 'v' && insn->next[4] == 'm'))) {
        insn->next += 5;
        insn->emulate_prefix_size = 5;
    }

    decoder_field *p = &insn->prefixes;
    uint8_t recorded = 0, last = 0;
    for (;;) {
        if (!have_bytes(insn, 1)) return ERR_NO_DATA;
        uint8_t byte = *insn->next;
        // A REX prefix counts only right before the opcode: the processor
        // ignores one that a legacy prefix or another REX prefix follows, and
        // the bytes after it go on as prefixes.
        if (insn->mode_64bit && prefix_kind(byte) == INSN_PREFIX_REX && have_bytes(insn, 2)) {
            uint8_t after = prefix_kind(insn->next[1]);
            if ((after >= INSN_PREFIX_OPSIZE && after <= INSN_PREFIX_ADDRSIZE) || after == INSN_PREFIX_REX) {
                insn->next++;
                continue;
            }
        }
        uint8_t kind = prefix_kind(byte);
        if (kind < INSN_PREFIX_OPSIZE || kind > INSN_PREFIX_ADDRSIZE) break;
        bool seen = false;
        for (uint8_t i = 0; i < recorded; i++) seen |= p->bytes[i] == byte;
        if (!seen) {
            // x86 allows more, but four distinct kinds of legacy prefix are all
            // an instruction can use; a fifth is decoded as what follows.
            if (recorded == 4) break;
            p->bytes[recorded++] = byte;
            if (kind == INSN_PREFIX_OPSIZE) insn->operand_size ^= 4 ^ 2;
            if (kind == INSN_PREFIX_ADDRSIZE) insn->address_size ^= insn->mode_64bit ? (8 ^ 4) : (4 ^ 2);
        }
        p->count++;
        last = byte;
        insn->next++;
    }
    if (last && p->bytes[3] != last) {
        if (p->bytes[3])
            for (uint8_t i = 0; i < 3; i++)
                if (p->bytes[i] == last) {
                    p->bytes[i] = p->bytes[3];
                    break;
                }
        p->bytes[3] = last;
    }

    uint8_t byte = *insn->next;
    uint8_t kind = prefix_kind(byte);
    if (insn->mode_64bit && kind == INSN_PREFIX_REX) {
        insn->rex_prefix.bytes[0] = byte;
        insn->rex_prefix.count = 1;
        if (byte & 8) insn->operand_size = 8;
        insn->next++;
        if (!have_bytes(insn, 1)) return ERR_NO_DATA;
    } else if (insn->mode_64bit && kind == INSN_PREFIX_REX2) {
        if (!have_bytes(insn, 2)) return ERR_NO_DATA;
        insn->rex_prefix.bytes[0] = byte;
        insn->rex_prefix.bytes[1] = insn->next[1];
        insn->rex_prefix.count = 2;
        if (insn->next[1] & 8) insn->operand_size = 8;
        insn->next += 2;
    } else if (is_vex_family(kind)) {
        if (!have_bytes(insn, 2)) return ERR_NO_DATA;
        uint8_t second = insn->next[1];
        bool is_prefix = insn->mode_64bit || (second & 0xc0) == 0xc0;
        // XOP shares 0x8f with POP r/m, whose ModRM.reg is 0 in both modes.
        if (kind == INSN_PREFIX_XOP && (second & 0x38) == 0) is_prefix = false;
        if (is_prefix) {
            uint8_t n = kind == INSN_PREFIX_VEX2 ? 2 : kind == INSN_PREFIX_EVEX ? 4 : 3;
            if (!have_bytes(insn, n)) return ERR_NO_DATA;
            decoder_field *v = &insn->vex_prefix;
            for (uint8_t i = 0; i < n; i++) v->bytes[i] = insn->next[i];
            if (n == 2) v->bytes[2] = v->bytes[1] & 0x7f;
            v->count = n;
            if (insn->mode_64bit && n > 2 && (v->bytes[2] & 0x80)) insn->operand_size = 8;
            insn->next += n;
        }
    }
    insn->rex_prefix.got = insn->vex_prefix.got = 1;
    p->got = 1;
    return 0;
}

static int invalid_opcode(decoded_instruction *insn) {
    insn->attributes = 0;
    return ERR_INVALID;
}

static int read_opcode_byte(decoded_instruction *insn, uint8_t *byte) {
    if (!have_bytes(insn, 1)) return ERR_NO_DATA;
    *byte = *insn->next++;
    insn->opcode.bytes[insn->opcode.count++] = *byte;
    return 0;
}

int decode_opcode(decoded_instruction *insn) {
    if (insn->opcode.got) return 0;
    int r = decode_prefixes(insn);
    if (r) return r;
    uint8_t byte;
    if ((r = read_opcode_byte(insn, &byte))) return r;
    uint8_t last_prefix = last_prefix_index(insn);
    const decoder_field *vex = &insn->vex_prefix;
    uint32_t attr;
    if (vex->count) {
        if (vex->bytes[0] == 0x8f) {
            attr = extended_map_opcode_attr(byte, vex->bytes[1] & 0x1f);
            if (!(attr & INSN_VEX_OK)) return invalid_opcode(insn);
        } else {
            uint8_t map = vex->count == 2 ? 1 : vex->count == 3 ? vex->bytes[1] & 0x1f : vex->bytes[1] & 7;
            bool w = vex->count > 2 && (vex->bytes[2] & 0x80);
            attr = vex_opcode_attr(byte, map, last_prefix);
            if ((attr & INSN_VEX_66_W0_OPSIZE16) && last_prefix == 1 && !w) insn->operand_size = 2;
            if ((attr & INSN_EVEX_ONLY) && vex->count != 4) return invalid_opcode(insn);
            if (!(attr & INSN_GROUP_MASK) && !(attr & INSN_VEX_OK)) return invalid_opcode(insn);
        }
    } else if (insn->rex_prefix.count == 2) {
        attr = (insn->rex_prefix.bytes[1] & 0x80) ? escape_opcode_attr(byte, last_prefix, 1u << INSN_ESCAPE_SHIFT)
                                                  : primary_opcode_attr(byte);
    } else {
        attr = primary_opcode_attr(byte);
        if (insn->mode_64bit && (attr & INSN_INVALID_64)) {
            attr = INSN_INVALID_64;
        } else {
            while (attr & INSN_ESCAPE_MASK) {
                if ((r = read_opcode_byte(insn, &byte))) return r;
                attr = escape_opcode_attr(byte, last_prefix, attr);
            }
            if (attr & (INSN_VEX_ONLY | INSN_EVEX_ONLY)) return invalid_opcode(insn);
        }
    }
    insn->attributes = attr;
    insn->opcode.got = 1;
    return 0;
}

int decode_modrm(decoded_instruction *insn) {
    if (insn->modrm.got) return 0;
    int r = decode_opcode(insn);
    if (r) return r;
    if (insn->attributes & INSN_HAS_MODRM) {
        if (!have_bytes(insn, 1)) return ERR_NO_DATA;
        insn->modrm.value = *insn->next++;
        insn->modrm.count = 1;
        if (insn->attributes & INSN_GROUP_MASK) {
            uint32_t merged = (insn->attributes & ~INSN_GROUP_MASK) |
                              group_opcode_attr(insn->modrm.bytes[0], last_prefix_index(insn), insn->attributes);
            if (insn->vex_prefix.count && !(merged & INSN_VEX_OK)) return invalid_opcode(insn);
            insn->attributes = merged;
        }
    }
    // 64-bit by default, but 0x66 (without REX.W) still gives 16 bits: push,
    // pop and, as AMD processors read them, near branches (rel16).
    if (insn->mode_64bit && (insn->attributes & INSN_DEFAULT_64) && insn->operand_size == 4) insn->operand_size = 8;
    insn->modrm.got = 1;
    return 0;
}

int decode_sib(decoded_instruction *insn) {
    if (insn->sib.got) return 0;
    int r = decode_modrm(insn);
    if (r) return r;
    uint8_t modrm = insn->modrm.bytes[0];
    if (insn->modrm.count && insn->address_size != 2 && (modrm >> 6) != 3 && (modrm & 7) == 4) {
        if (!have_bytes(insn, 1)) return ERR_NO_DATA;
        insn->sib.value = *insn->next++;
        insn->sib.count = 1;
    }
    insn->sib.got = 1;
    return 0;
}

// Little-endian `n` bytes (1, 2 or 4), sign-extended to 32 bits.
static int read_signed(decoded_instruction *insn, decoder_field *field, uint8_t n) {
    if (!have_bytes(insn, n)) return ERR_NO_DATA;
    uint32_t v = 0;
    for (uint8_t i = 0; i < n; i++) v |= (uint32_t)insn->next[i] << (8 * i);
    if (n == 1)
        field->value = (int8_t)v;
    else if (n == 2)
        field->value = (int16_t)v;
    else
        field->value = (int32_t)v;
    field->count = n;
    insn->next += n;
    return 0;
}

int decode_displacement(decoded_instruction *insn) {
    if (insn->displacement.got) return 0;
    int r = decode_sib(insn);
    if (r) return r;
    uint8_t size = 0;
    if (insn->modrm.count) {
        uint8_t mod = insn->modrm.bytes[0] >> 6, rm = insn->modrm.bytes[0] & 7;
        if (mod == 1)
            size = 1;
        else if (insn->address_size == 2)
            size = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && insn->sib.count && (insn->sib.bytes[0] & 7) == 5))
            size = 4;
    }
    if (size && (r = read_signed(insn, &insn->displacement, size))) return r;
    insn->displacement.got = 1;
    return 0;
}

// 8 bytes as two 4-byte halves.
static int read_qword(decoded_instruction *insn) {
    int r = read_signed(insn, &insn->immediate1, 4);
    return r ? r : read_signed(insn, &insn->immediate2, 4);
}

// 2, 4 or 8 bytes.
static int read_sized(decoded_instruction *insn, uint8_t size) {
    if (size == 8) return read_qword(insn);
    if (size == 2 || size == 4) return read_signed(insn, &insn->immediate1, size);
    return ERR_NO_DATA;
}

int decode_immediates(decoded_instruction *insn) {
    if (insn->immediate2.got) return 0;
    int r = decode_displacement(insn);
    if (r) return r;
    uint32_t attr = insn->attributes;
    if (attr & INSN_MEMORY_OFFSET) {
        if ((r = read_sized(insn, insn->address_size))) return r;
    } else {
        switch ((attr & INSN_IMMEDIATE_MASK) >> INSN_IMMEDIATE_SHIFT) {
        case INSN_IMM_BYTE:
            r = read_signed(insn, &insn->immediate1, 1);
            break;
        case INSN_IMM_WORD:
            r = read_signed(insn, &insn->immediate1, 2);
            break;
        case INSN_IMM_DWORD:
            r = read_signed(insn, &insn->immediate1, 4);
            break;
        case INSN_IMM_QWORD:
            r = read_qword(insn);
            break;
        case INSN_IMM_FAR_POINTER:
            r = insn->operand_size == 8 ? ERR_NO_DATA : read_sized(insn, insn->operand_size);
            if (!r) r = read_signed(insn, &insn->immediate2, 2);
            break;
        case INSN_IMM_WORD_OR_DWORD:
            r = read_signed(insn, &insn->immediate1, insn->operand_size == 2 ? 2 : 4);
            break;
        case INSN_IMM_BY_OPERAND_SIZE:
            r = read_sized(insn, insn->operand_size);
            break;
        default:
            break;
        }
        if (r) return r;
    }
    if ((attr & INSN_SECOND_IMM8) && (r = read_signed(insn, &insn->immediate2, 1))) return r;
    insn->immediate1.got = insn->immediate2.got = 1;
    insn->length = (uint8_t)(insn->next - insn->start);
    return 0;
}

int decoded_length(decoded_instruction *insn) { return decode_immediates(insn); }

int decode_full_instruction(decoded_instruction *insn, const uint8_t *bytes, size_t length, int mode) {
    start_instruction_decode(insn, bytes, length, mode != 0);
    decode_immediates(insn);
    bool complete = insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
                    insn->immediate1.got && insn->immediate2.got;
    return complete ? 0 : ERR_INVALID;
}

bool is_rip_relative(const decoded_instruction *insn) {
    uint8_t modrm = insn->modrm.bytes[0];
    return insn->mode_64bit && insn->modrm.count && (modrm >> 6) == 0 && (modrm & 7) == 5;
}

bool rep_prefix_present(const decoded_instruction *insn) {
    for (uint8_t i = 0; i < 4; i++)
        if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3) return true;
    return false;
}
