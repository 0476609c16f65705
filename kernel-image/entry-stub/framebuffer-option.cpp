// The efifb: option grammar: a ',' list of "mode=N", "WxH[-rgb|-bgr|-D]",
// "auto" and "list". A token counts only when ',' or the end follows it;
// anything else is skipped up to and including the next ','.
#include "core/cmdline.h"
#include "framebuffer.h"

framebuffer_request video_request;

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool ends_token(const char *p) { return *p == ',' || *p == 0; }

// *p advanced past `word` when the text there starts with it.
static bool take(const char **p, const char *word) {
    const char *q = *p;
    for (; *word; word++, q++)
        if (*q != *word) return false;
    *p = q;
    return true;
}

// Decimal digits at *p (at least one), as 32 bits.
static bool take_decimal(const char **p, uint32_t *value) {
    if (!is_digit(**p)) return false;
    char *end = nullptr;
    *value = (uint32_t)parse_number_auto_base(*p, &end, 10);
    *p = end;
    return true;
}

// The token at *p into *request; *p ends where the token's reading stopped.
static bool read_token(const char **p, framebuffer_request *request) {
    if (take(p, "mode=")) {
        // Base prefixes as C has them; a bare "mode=" is no number.
        if (!is_digit(**p)) return false;
        char *end = nullptr;
        request->request_kind = VIDEO_REQUEST_MODE;
        request->request_mode = (uint32_t)parse_number_auto_base(*p, &end, 0);
        *p = end;
        return ends_token(*p);
    }
    if (take(p, "auto")) {
        request->request_kind = VIDEO_REQUEST_AUTO;
        return ends_token(*p);
    }
    if (take(p, "list")) {
        request->request_kind = VIDEO_REQUEST_LIST;
        return ends_token(*p);
    }
    uint32_t width = 0, height = 0, depth = 0;
    if (!take_decimal(p, &width) || !take(p, "x") || !take_decimal(p, &height)) return false;
    request->request_kind = VIDEO_REQUEST_RESOLUTION;
    request->request_width = width;
    request->request_height = height;
    request->request_format = -1;
    request->request_depth = 0;
    if (take(p, "-")) {
        if (take(p, "rgb"))
            request->request_format = PixelRedGreenBlueReserved8BitPerColor;
        else if (take(p, "bgr"))
            request->request_format = PixelBlueGreenRedReserved8BitPerColor;
        else if (take_decimal(p, &depth))
            request->request_depth = (uint8_t)depth;
        else
            return false;
    }
    return ends_token(*p);
}

void read_framebuffer_option(const char *text) {
    const char *p = text;
    while (*p) {
        framebuffer_request candidate = video_request;
        if (read_token(&p, &candidate)) video_request = candidate;
        while (*p && *p != ',') p++;
        if (*p == ',') p++;
    }
}
