// The kernel image entry stub's efifb: option reader: the text after
// "video=efifb:" as the option scanner hands it over, and the same text
// reached through the scanner itself.
//
// Every token overwrites some fields of the request, so reading a text twice
// (joined by ',') must leave the request exactly as reading it once.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/framebuffer.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

framebuffer_request read(const std::string &text) {
    video_request = {};
    read_framebuffer_option(text.c_str());
    return video_request;
}

bool same(const framebuffer_request &a, const framebuffer_request &b) {
    return a.request_kind == b.request_kind && a.request_mode == b.request_mode &&
           a.request_height == b.request_height && a.request_format == b.request_format &&
           a.request_depth == b.request_depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return -1;
    // The text ends at its first NUL, as a command line does.
    std::string text((const char *)data, strnlen((const char *)data, size));

    // A block of the text's own size, so that a read past its NUL is seen.
    char *exact = (char *)malloc(text.size() + 1);
    memcpy(exact, text.c_str(), text.size() + 1);
    video_request = {};
    read_framebuffer_option(exact);
    framebuffer_request once = video_request;
    free(exact);

    if (once.request_kind > VIDEO_REQUEST_LIST) abort();
    if (once.request_format < -1 || once.request_format > (int32_t)PixelBlueGreenRedReserved8BitPerColor) abort();
    if (!same(read(text + "," + text), once)) abort();

    // Through the stub-option scanner, for texts it hands over whole: short,
    // printable, without blanks or quotes.
    bool plain = text.size() < 1024;
    for (char c : text) plain &= c > ' ' && c < 0x7f && c != '"' && c != '\'';
    if (plain) {
        EFI_SYSTEM_TABLE *st = fuzz::system_table();
        system_table = st;
        firmware_is_native = 1;
        std::string line = "video=efifb:" + text;
        video_request = {};
        scan_stub_options(line.c_str());
        if (!same(video_request, once)) abort();
    }
    video_request = {};
    return 0;
}
