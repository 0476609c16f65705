// The instruction decoder on hand-picked encodings: the edge cases of its
// prefix, opcode and immediate rules, and a reviewed list of encodings that
// neither reference disassembler on this machine knows (REX2, EVEX map 4,
// VEX map 7). The corpus check (decoder-corpus/) covers the opcode maps.
#include <gtest/gtest.h>

#include <vector>

#include "kernel-image/core/cc/insn-decode.h"

namespace {

struct DecodeCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool mode_64bit;
    int result;        // of decode_immediates
    int length;        // when result is 0
    int operand_size;  // 0: not checked
};

class InsnDecode : public ::testing::Test {
  protected:
    void SetUp() override { init_opcode_table_pointers(); }
    // Decodes from a buffer of exactly the instruction's bytes, so that any
    // read past the window shows under AddressSanitizer.
    int decode(const std::vector<uint8_t> &bytes, bool mode_64bit) {
        buffer = bytes;
        start_instruction_decode(&insn, buffer.data(), buffer.size(), mode_64bit);
        return decode_immediates(&insn);
    }
    std::vector<uint8_t> buffer;
    decoded_instruction insn;
};

std::vector<uint8_t> repeat(uint8_t byte, size_t n, std::vector<uint8_t> tail) {
    std::vector<uint8_t> v(n, byte);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

TEST_F(InsnDecode, LengthsAndOperandSizes) {
    const DecodeCase cases[] = {
        {"two 0x66 toggle once", {0x66, 0x66, 0x90}, true, 0, 3, 2},
        {"REX.W mov imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 10, 8},
        {"in al, imm8", {0xe4, 0x60}, true, 0, 2, 4},
        {"in al, dx", {0xec}, true, 0, 1, 4},
        {"cpuid", {0x0f, 0xa2}, true, 0, 2, 4},
        {"rdtscp", {0x0f, 0x01, 0xf9}, true, 0, 3, 4},
        {"mov eax, moffs64", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 9, 4},
        {"mov eax, moffs32 in 32-bit code", {0xa1, 1, 2, 3, 4}, false, 0, 5, 4},
        {"push es is one byte in 64-bit mode", {0x06}, true, 0, 1, 4},
        {"14 prefixes fit the window", repeat(0x66, 14, {0x90}), true, 0, 15, 2},
        {"15 prefixes do not", repeat(0x66, 15, {0x90}), true, ERR_NO_DATA, 0, 0},
        {"c5 without 11 in 32-bit code is lds", {0xc5, 0x00}, false, 0, 2, 4},
        {"c5 is always VEX in 64-bit code", {0xc5, 0xf8, 0x77}, true, 0, 3, 4},
        {"8f /0 is pop, not XOP", {0x8f, 0xc0}, true, 0, 2, 8},
        {"XOP map 8 vphsubbw", {0x8f, 0xe9, 0x78, 0xe1, 0xc0}, true, 0, 5, 4},
        {"XOP with a map below 8 is invalid", {0x8f, 0x20, 0x78, 0x00, 0xc0}, true, ERR_INVALID, 0, 0},
        {"SIB without base takes disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, true, 0, 7, 4},
        {"16-bit addressing rm 6 takes disp16", {0x67, 0x8b, 0x06, 1, 2}, false, 0, 5, 4},
        {"enter takes a word and a byte", {0xc8, 1, 2, 3}, true, 0, 4, 4},
        {"far call in 32-bit code", {0x9a, 1, 2, 3, 4, 5, 6}, false, 0, 7, 4},
        {"emulation prefix", {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, true, 0, 7, 4},
        {"ud2 at the end of the window", {0x0f, 0x0b}, true, 0, 2, 4},
        {"REX at the end of the window", {0x48}, true, ERR_NO_DATA, 0, 0},
        {"VEX-only opcode without VEX", {0x66, 0x0f, 0x38, 0x0c, 0xc0}, true, ERR_INVALID, 0, 0},
        // A REX prefix that a legacy or another REX prefix follows is ignored,
        // as the processor does: the prefix after it applies.
        {"REX.W then 0x66: mov [rdi], ax", {0x48, 0x66, 0x89, 0x07}, true, 0, 4, 2},
        {"REX.W then f3 then 0x66", {0x48, 0xf3, 0x66, 0x89, 0x07}, true, 0, 5, 2},
        {"REX then REX.W: the last one counts", {0x41, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 11, 8},
        {"REX.W then REX: no W", {0x48, 0x41, 0xb8, 1, 2, 3, 4}, true, 0, 7, 4},
        {"0x66 then REX.W keeps W", {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 11, 8},
        {"ignored REX before the window's end", {0x48, 0x66}, true, ERR_NO_DATA, 0, 0},
        // 0x66 on a default-64 opcode gives 16 bits: push imm16, and the
        // near branches as AMD processors (and so SEV guests) read them.
        {"push imm16", {0x66, 0x68, 1, 2}, true, 0, 4, 2},
        {"push imm32", {0x68, 1, 2, 3, 4}, true, 0, 5, 8},
        {"REX.W push imm32", {0x66, 0x48, 0x68, 1, 2, 3, 4}, true, 0, 7, 8},
        {"call rel16", {0x66, 0xe8, 1, 2}, true, 0, 4, 2},
        {"jmp rel16", {0x66, 0xe9, 1, 2}, true, 0, 4, 2},
        {"jcc rel16", {0x66, 0x0f, 0x84, 1, 2}, true, 0, 5, 2},
        {"jcc rel32", {0x0f, 0x84, 1, 2, 3, 4}, true, 0, 6, 8},
        {"push imm16 in 32-bit code", {0x66, 0x68, 1, 2}, false, 0, 4, 2},
        // Reviewed by hand against the published APX and user-MSR encodings;
        // neither disassembler here knows them.
        {"REX2 mov rax, rax", {0xd5, 0x48, 0x89, 0xc0}, true, 0, 4, 8},
        {"REX2 map 1 imul", {0xd5, 0x80, 0x0f + 0xa0, 0xc0}, true, 0, 4, 4},
        {"REX2 mov r32, imm32", {0xd5, 0x01, 0xb8, 1, 2, 3, 4}, true, 0, 7, 4},
        {"REX2.W mov r64, imm64", {0xd5, 0x09, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0, 11, 8},
        {"REX2 is aad in 32-bit code", {0xd5, 0x0a}, false, 0, 2, 4},
        {"EVEX map 4 add", {0x62, 0xf4, 0x7c, 0x08, 0x00, 0xc0}, true, 0, 6, 4},
        {"EVEX map 4 add r/m, ib", {0x62, 0xf4, 0x7c, 0x08, 0x83, 0xc0, 0x01}, true, 0, 7, 4},
        {"EVEX map 4 66 add r/m16, iw", {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 1, 2}, true, 0, 8, 2},
        {"EVEX map 4 add r/m64, id", {0x62, 0xf4, 0xfc, 0x08, 0x81, 0xc0, 1, 2, 3, 4}, true, 0, 10, 8},
        {"VEX map 7 urdmsr", {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, true, 0, 9, 4},
        {"VEX map 7 uwrmsr", {0xc4, 0xe7, 0x7a, 0xf8, 0xc0, 1, 2, 3, 4}, true, 0, 9, 4},
        {"VEX map 7 without pp is invalid", {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 1, 2, 3, 4}, true, ERR_INVALID, 0, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.bytes, c.mode_64bit), c.result);
        if (c.result) continue;
        EXPECT_EQ(insn.length, c.length);
        if (c.operand_size) EXPECT_EQ(insn.operand_size, c.operand_size);
    }
}

TEST_F(InsnDecode, RepeatedPrefixIsRecordedOnceAndLastInSlotThree) {
    ASSERT_EQ(decode({0x66, 0x66, 0x90}, true), 0);
    EXPECT_EQ(insn.prefixes.count, 2);
    EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
    EXPECT_EQ(insn.prefixes.bytes[3], 0x66);

    ASSERT_EQ(decode({0xf3, 0x2e, 0x66, 0x90}, true), 0);
    EXPECT_EQ(insn.prefixes.bytes[2], 0x66);  // slot 3 was free: the last byte is copied
    EXPECT_EQ(insn.prefixes.bytes[3], 0x66);

    // A fourth distinct prefix in slot 3 trades places with the last one.
    ASSERT_EQ(decode({0x66, 0xf3, 0x2e, 0x3e, 0x66, 0x90}, true), 0);
    EXPECT_EQ(insn.prefixes.bytes[0], 0x3e);
    EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
    EXPECT_EQ(insn.prefixes.count, 5);
}

TEST_F(InsnDecode, LastPrefixPicksTheVariantTable) {
    // f3 66 0f 38 00: the 0x66 form (pshufb xmm), which VEX also knows.
    ASSERT_EQ(decode({0xf3, 0x66, 0x0f, 0x38, 0x00, 0xc0}, true), 0);
    EXPECT_TRUE(insn.attributes & INSN_VEX_OK);
    // 66 f3 0f b8: the 0xf3 form (popcnt).
    ASSERT_EQ(decode({0x66, 0xf3, 0x0f, 0xb8, 0xc0}, true), 0);
    EXPECT_EQ(insn.length, 5);
    EXPECT_EQ(insn.operand_size, 2);
}

TEST_F(InsnDecode, ImmediatesAndDisplacementsAreSignExtended) {
    ASSERT_EQ(decode({0xe4, 0x80}, true), 0);
    EXPECT_EQ(insn.immediate1.value, -128);
    EXPECT_EQ(insn.immediate1.count, 1);
    ASSERT_EQ(decode({0x80, 0x40, 0x90, 0x90}, true), 0);
    EXPECT_EQ(insn.displacement.value, -112);
    EXPECT_EQ(insn.immediate1.value, -112);
    ASSERT_EQ(decode({0x48, 0xb8, 1, 0, 0, 0, 2, 0, 0, 0}, true), 0);
    EXPECT_EQ(insn.immediate1.value, 1);
    EXPECT_EQ(insn.immediate2.value, 2);
}

TEST_F(InsnDecode, FullDecodeAndHelpers) {
    const uint8_t rip_relative[] = {0xf3, 0x8b, 0x05, 1, 2, 3, 4};
    decoded_instruction full;
    ASSERT_EQ(decode_full_instruction(&full, rip_relative, sizeof rip_relative, 2), 0);
    EXPECT_TRUE(is_rip_relative(&full));
    EXPECT_TRUE(rep_prefix_present(&full));
    ASSERT_EQ(decode_full_instruction(&full, rip_relative, sizeof rip_relative, 0), 0);
    EXPECT_FALSE(is_rip_relative(&full));
    EXPECT_EQ(decode_full_instruction(&full, rip_relative, 3, 1), ERR_INVALID);
}

}  // namespace
