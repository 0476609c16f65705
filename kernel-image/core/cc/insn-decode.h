// A table-driven x86 instruction decoder for the #VC handler: it splits an
// instruction of at most 15 bytes, in 64-bit or 32-bit code, into prefixes,
// opcode, ModRM, SIB, displacement and immediates. The opcode attribute
// tables are generated from opcode-map.txt (tools/gen-opcode-tables.py).
//
// Every step returns 0, ERR_NO_DATA (the window ends before a byte it
// needs) or ERR_INVALID, and runs the earlier steps it needs first; a step
// whose part is already decoded returns 0 at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../errors.h"

enum : uint32_t {
    INSN_PREFIX_KIND_MASK = 0x1f,
    INSN_ESCAPE_SHIFT = 5,
    INSN_ESCAPE_MASK = 3u << 5,
    INSN_GROUP_SHIFT = 7,
    INSN_GROUP_MASK = 31u << 7,
    INSN_IMMEDIATE_SHIFT = 12,
    INSN_IMMEDIATE_MASK = 7u << 12,
    INSN_HAS_MODRM = 1u << 15,
    INSN_DEFAULT_64 = 1u << 16,
    INSN_SECOND_IMM8 = 1u << 17,
    INSN_MEMORY_OFFSET = 1u << 18,
    INSN_PREFIX_VARIANT = 1u << 19,
    INSN_VEX_OK = 1u << 20,
    INSN_VEX_ONLY = 1u << 21,
    INSN_EVEX_ONLY = 1u << 22,
    INSN_UNUSED_23 = 1u << 23,
    INSN_VEX_66_W0_OPSIZE16 = 1u << 25,
    INSN_INVALID_64 = 1u << 26,
};

// Prefix kinds (attribute bits 4:0).
enum : uint8_t {
    INSN_PREFIX_OPSIZE = 1,
    INSN_PREFIX_REP = 2,
    INSN_PREFIX_REPNE = 3,
    INSN_PREFIX_LOCK = 4,
    INSN_PREFIX_ADDRSIZE = 11,
    INSN_PREFIX_REX = 12,
    INSN_PREFIX_VEX2 = 13,
    INSN_PREFIX_VEX3 = 14,
    INSN_PREFIX_EVEX = 15,
    INSN_PREFIX_REX2 = 16,
    INSN_PREFIX_XOP = 17,
};

// Immediate kinds (attribute bits 14:12).
enum : uint8_t {
    INSN_IMM_BYTE = 1,
    INSN_IMM_WORD = 2,
    INSN_IMM_DWORD = 3,
    INSN_IMM_QWORD = 4,
    INSN_IMM_FAR_POINTER = 5,
    INSN_IMM_WORD_OR_DWORD = 6,
    INSN_IMM_BY_OPERAND_SIZE = 7,
};

struct decoder_field {
    union {
        int32_t value;
        uint8_t bytes[4];
    };
    uint8_t got;    // decoded, possibly as absent
    uint8_t count;  // bytes the part takes in the instruction
};

struct decoded_instruction {
    decoder_field prefixes;  // distinct legacy prefixes; byte 3 = the last one seen
    decoder_field rex_prefix;
    decoder_field vex_prefix;
    decoder_field opcode;
    decoder_field modrm;
    decoder_field sib;
    decoder_field displacement;
    decoder_field immediate1;
    decoder_field immediate2;
    int32_t emulate_prefix_size;
    uint32_t attributes;
    uint8_t operand_size;
    uint8_t address_size;
    uint8_t length;
    uint8_t mode_64bit;
    const uint8_t *start;
    const uint8_t *end;
    const uint8_t *next;
};

void start_instruction_decode(decoded_instruction *insn, const uint8_t *bytes, size_t available, bool mode_64bit);
int decode_prefixes(decoded_instruction *insn);
int decode_opcode(decoded_instruction *insn);
int decode_modrm(decoded_instruction *insn);
int decode_sib(decoded_instruction *insn);
int decode_displacement(decoded_instruction *insn);
int decode_immediates(decoded_instruction *insn);
int decoded_length(decoded_instruction *insn);
// mode 0: 32-bit code; 1 or 2: 64-bit code. ERR_INVALID unless every part
// was decoded.
int decode_full_instruction(decoded_instruction *insn, const uint8_t *bytes, size_t length, int mode);
bool is_rip_relative(const decoded_instruction *insn);
bool rep_prefix_present(const decoded_instruction *insn);

// Table lookups. The last-prefix index is 0 none, 1 0x66, 2 0xf3, 3 0xf2.
uint32_t primary_opcode_attr(uint8_t byte);
uint8_t primary_prefix_id(uint8_t byte);
uint32_t escape_opcode_attr(uint8_t byte, uint8_t last_prefix, uint32_t previous);
uint32_t group_opcode_attr(uint8_t modrm, uint8_t last_prefix, uint32_t previous);
uint32_t vex_opcode_attr(uint8_t byte, uint8_t map, uint8_t pp);
uint32_t extended_map_opcode_attr(uint8_t byte, uint8_t map);

// References to the generated tables. The image has no relocations, so they
// are filled at run time by init_opcode_table_pointers() before any decode;
// an empty reference reads as attribute 0.
struct opcode_table_refs {
    const uint32_t *escape[4][4];  // [escape 1-3][last prefix]
    const uint32_t *vex[32][4];    // [map][pp]; maps 1-3 are the escape tables
    const uint32_t *xop[32];       // [map 8-31]
    const uint32_t *group[32][4];  // [group 1-31][last prefix], 8 entries each
};
extern opcode_table_refs opcode_tables;
void init_opcode_table_pointers(void);
const uint32_t *primary_opcode_table(void);
