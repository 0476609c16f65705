// The stub's identity: its name and version, shown in the .vqmagic section and
// exported in the StubInfo variable.
#pragma once

#include <stddef.h>

#define STUB_NAME "vostrel-stub"
#define STUB_VERSION "1"
// "vostrel-stub 1"
#define STUB_IDENTITY STUB_NAME " " STUB_VERSION

// The .sbat section's text: the SBAT header line, the stub's component, the
// distribution that packaged it and the unified image format, one line each
// of component name, generation, vendor name, package name, version and URL.
// A component's generation is raised when a security fix must revoke older
// builds.
// The section holds exactly these four lines (SectionText drops the string's
// NUL): tools read it to its end, and the stub measures it whole.
#define STUB_SBAT_TEXT                                                                                                 \
    "sbat,1,SBAT Version,sbat,1,https://vostrel.io/sbat\n" STUB_NAME ",1,Vostrel," STUB_NAME "," STUB_VERSION          \
    ",https://vostrel.io/\n" STUB_NAME ".vostrel,1,Vostrel," STUB_NAME "," STUB_VERSION ",https://vostrel.io/\n"       \
    "uki,1,UKI,uki,1,https://vostrel.io/uki\n"

// The bytes of a string literal without its terminating NUL, for a section
// that holds a text and nothing after it.
template <size_t N>
struct SectionText {
    char bytes[N - 1];
    constexpr SectionText(const char (&text)[N]) : bytes{} {
        for (size_t i = 0; i + 1 < N; i++) bytes[i] = text[i];
    }
};
