// The real-mode setup program's command-line reader, built for the host: the
// value and flag scanners over a command line placed anywhere below 1 MiB
// (read through the 64 KiB window at its linear address, as in real mode),
// and the serial-console choice that reads earlyprintk= and console=.
//
// Input: a little-endian u32 linear address (taken modulo 1 MiB), one byte
// of scanner choices, then the command line's bytes. The machine is a small
// fake: the memory below 1 MiB, reads that must stay inside the window, and
// ports that record what the program writes.
//
// The scanners' answers are checked against a plain re-reading of the same
// window: words split at bytes up to 0x20, the last name=value wins, a flag
// is the first word equal to its name.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel-image/setup/rm-host.h"

namespace {

constexpr uint32_t MEMORY_SIZE = 0x100000;
constexpr uint32_t WINDOW = 0x10000;

struct FuzzMachine : rm_host_machine {
    std::vector<uint8_t> memory = std::vector<uint8_t>(MEMORY_SIZE + WINDOW, 0);
    uint32_t window_start = 0, window_end = 0;
    std::vector<uint16_t> written;  // ports, in order

    void bios_call(uint8_t, rm_regs *regs) override { regs->eflags |= 1; }
    [[noreturn]] void halt() override { abort(); }
    [[noreturn]] void pm_jump(uint32_t, uint32_t) override { abort(); }
    uint32_t linear(const void *) override { abort(); }
    void far_pointer(const void *, uint16_t *, uint16_t *) override { abort(); }
    uint32_t far_read(uint16_t segment, uint16_t offset, int bytes) override {
        uint32_t at = (uint32_t)segment * 16 + offset;
        // The reader may look at nothing but the command line's window.
        if (at < window_start || at + (uint32_t)bytes > window_end) abort();
        uint32_t value = 0;
        for (int i = 0; i < bytes; i++) value |= (uint32_t)memory[at + i] << (8 * i);
        return value;
    }
    void far_write(uint16_t, uint16_t, uint32_t, int) override { abort(); }
    rm_cpuid_result cpuid(uint32_t, uint32_t) override { return {}; }
    uint8_t inb(uint16_t) override { return 0x0c; }  // a divisor latch of 0x000c: 9600 baud
    void outb(uint8_t, uint16_t port) override { written.push_back(port); }
};

bool separator(uint8_t c) { return c <= 0x20; }

// The window's text up to its first NUL.
std::string window_text(const FuzzMachine &m, uint32_t command_line) {
    std::string text;
    for (uint32_t at = command_line; at < m.window_end && m.memory[at]; at++) text += (char)m.memory[at];
    return text;
}

struct Word {
    size_t start;
    std::string text;
};

std::vector<Word> split(const std::string &text) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) i++;
        size_t start = i;
        while (i < text.size() && !separator(text[i])) i++;
        if (i > start) words.push_back({start, text.substr(start, i - start)});
    }
    return words;
}

void check_value(const std::vector<Word> &words, uint32_t command_line, const std::string &name, int32_t size) {
    std::vector<char> buffer(size > 0 ? size + 8 : 8, '\x5a');
    int32_t got = rm_option_value(command_line, name.c_str(), buffer.data(), size);
    int32_t want = -1;
    std::string value;
    for (const Word &w : words)
        if (w.text.size() > name.size() && w.text.compare(0, name.size(), name) == 0 && w.text[name.size()] == '=') {
            value = w.text.substr(name.size() + 1);
            want = (int32_t)value.size();
        }
    if (got != want) abort();
    if (size <= 0) {
        if (buffer[0] != '\x5a') abort();  // nothing written to a buffer of no size
        return;
    }
    std::string kept = value.substr(0, (size_t)size - 1);
    if (memcmp(buffer.data(), kept.c_str(), kept.size() + 1) != 0) abort();
    for (size_t i = (size_t)size; i < buffer.size(); i++)
        if (buffer[i] != '\x5a') abort();
}

void check_flag(const std::vector<Word> &words, uint32_t command_line, const std::string &name) {
    int32_t got = rm_option_flag(command_line, name.c_str());
    int32_t want = 0;
    for (const Word &w : words)
        if (w.text == name) {
            want = (int32_t)w.start + 1;
            break;
        }
    if (got != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > 5 + WINDOW) return -1;
    uint32_t command_line = (data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24) % MEMORY_SIZE;
    if (!command_line) command_line = 0x10000;
    uint8_t choices = data[4];
    data += 5;
    size -= 5;

    // One machine for every input: only the window is read, so only the
    // window is cleared.
    static FuzzMachine machine;
    rm_host = &machine;
    machine.written.clear();
    machine.window_start = command_line;
    machine.window_end = (command_line & ~15u) + WINDOW;
    memset(&machine.memory[command_line & ~15u], 0, WINDOW);
    uint32_t room = machine.window_end - command_line;
    memcpy(&machine.memory[command_line], data, size < room ? size : room);

    std::vector<Word> words = split(window_text(machine, command_line));
    // A name of the line's own: the text of its first word up to a '=' or a
    // separator, so that names that do occur are tried as well.
    std::string own = words.empty() ? std::string("x") : words[0].text.substr(0, words[0].text.find('='));
    if (own.empty()) own = "x";
    static const int32_t sizes[] = {0, 1, 2, 19, 32, 64};
    for (const char *name : {"earlyprintk", "console", "vga", "mem"})
        check_value(words, command_line, name, sizes[choices % 6]);
    check_value(words, command_line, own, sizes[(choices >> 3) % 6]);
    for (const char *name : {"debug", "quiet", "forcepae", "nopae"}) check_flag(words, command_line, name);
    check_flag(words, command_line, own);

    rm_boot_params = {};
    rm_boot_params.hdr.cmd_line_ptr = command_line;
    rm_console_port = 0;
    rm_install_port_io();
    rm_serial_console_from_options();
    // A port the program settled on is one it programmed: its line control
    // register was written.
    if (rm_console_port) {
        bool programmed = false;
        for (uint16_t port : machine.written) programmed |= port == (uint16_t)(rm_console_port + 3);
        if (!programmed) abort();
    }
    rm_console_port = 0;
    rm_host = nullptr;
    return 0;
}
