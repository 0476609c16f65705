// Decodes every slot of a corpus written by make-corpus.py and prints one
// line per slot: the decoded length, or "E" and the error number.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernel-image/core/cc/insn-decode.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: insn-dump CORPUS SLOT-SIZE 64|32\n");
        return 2;
    }
    std::FILE *f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    size_t slot = std::strtoul(argv[2], nullptr, 0);
    int mode = std::atoi(argv[3]) == 64 ? 1 : 0;
    init_opcode_table_pointers();
    for (size_t off = 0; off + slot <= data.size(); off += slot) {
        decoded_instruction insn;
        int r = decode_full_instruction(&insn, data.data() + off, slot, mode);
        if (r)
            std::printf("E%d\n", r);
        else
            std::printf("%u\n", insn.length);
    }
    return 0;
}

// Nothing in the decoder halts; the core library still needs the seam.
extern "C" [[noreturn]] void host_halt(const char *why) {
    std::fprintf(stderr, "insn-dump: halted: %s\n", why);
    std::exit(1);
}
