// Speed of the firmware programs' memory primitives and of the kernel image's
// copy routines and payload decode, each against its reference measured side
// by side in the same run: glibc's memcpy/memmove/memset and the system
// libzstd. The project's routines are the real sources compiled with the
// targets' own code-generation flags (see CMakeLists.txt); run it by hand with
// scripts/speed.sh.
//
// Every routine runs at 64 B (in registers), 4 KiB (first-level cache),
// 256 KiB (second-level cache) and 64 MiB (memory), with source and
// destination aligned and then at source +1, destination +3; memmove also
// moves a block down (forward) and up (backward) over itself by a quarter of
// its length. The decoder unpacks 32 MiB of this host's programs packed at
// levels 3, 19 and 22.
//
// Each line is the median of kRounds paired rounds, the side that goes first
// alternating from round to round so that frequency and cache drift hit both
// alike. The ratio is the median of the rounds' own ratios (project speed over
// reference speed), with the lowest and highest beside it.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
void *uefi_memcpy(void *, const void *, size_t);
void *uefi_memmove(void *, const void *, size_t);
void *uefi_memset(void *, int, size_t);
void *kernel_memcpy(void *, const void *, size_t);
void *kernel_memmove(void *, const void *, size_t);
void *kernel_memset(void *, int, size_t);
size_t speed_image_decode(void *workspace, void *out, size_t capacity, const void *in, size_t size);
}

namespace {

constexpr size_t kWorkspaceBytes = 95960;
constexpr int kRounds = 21;
// Bytes one timed round of a copy or fill moves, whatever its size: small
// sizes repeat in the cache as in a firmware loop, 64 MiB runs a few times.
constexpr double kBytesPerRound = double(size_t(1) << 29);

using Clock = std::chrono::steady_clock;

// Words from the command line: a line runs when its name contains one of them
// (every line when there are none).
std::vector<std::string> filters;

bool wanted(const std::string &name) {
    if (filters.empty()) return true;
    for (const std::string &f : filters)
        if (name.find(f) != std::string::npos) return true;
    return false;
}

// Keeps the optimiser from dropping a call whose result nobody reads.
void clobber(void *p) { asm volatile("" : : "r"(p) : "memory"); }

template <typename F>
double seconds_of(F &&f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs both sides kRounds times, alternating which goes first, and prints the
// speeds in MB/s and the ratio with its spread.
template <typename P, typename R>
void compare(const std::string &name, double bytes, P &&project, R &&reference) {
    project();
    reference();
    std::vector<double> p, r, ratio;
    for (int i = 0; i < kRounds; i++) {
        double tp, tr;
        if (i % 2 == 0) {
            tp = seconds_of(project);
            tr = seconds_of(reference);
        } else {
            tr = seconds_of(reference);
            tp = seconds_of(project);
        }
        p.push_back(bytes / tp);
        r.push_back(bytes / tr);
        ratio.push_back(tr / tp);
    }
    std::printf("%s: project %.0f MB/s, reference %.0f MB/s, ratio %.2f (min %.2f, max %.2f)\n", name.c_str(),
                median(p) / 1e6, median(r) / 1e6, median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    std::fflush(stdout);
}

using CopyFn = void *(*)(void *, const void *, size_t);
using FillFn = void *(*)(void *, int, size_t);

// Page-aligned memory, touched once so that no round pays for first faults.
struct Buffer {
    uint8_t *data;
    explicit Buffer(size_t n) : data(static_cast<uint8_t *>(std::aligned_alloc(4096, (n + 8191) & ~size_t(4095)))) {
        std::memset(data, 0x5a, n + 4096);
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

enum class Layout {
    Aligned,
    Misaligned,
    OverlapForward,
    OverlapBackward
};

const char *layout_name(Layout layout) {
    switch (layout) {
    case Layout::Aligned:
        return "";
    case Layout::Misaligned:
        return ", source +1, destination +3";
    case Layout::OverlapForward:
        return ", forward overlap";
    case Layout::OverlapBackward:
        return ", backward overlap";
    }
    return "";
}

std::string size_name(size_t size) {
    char text[32];
    if (size >= (size_t(1) << 20))
        std::snprintf(text, sizeof(text), "%zu MiB", size >> 20);
    else if (size >= 1024)
        std::snprintf(text, sizeof(text), "%zu KiB", size >> 10);
    else
        std::snprintf(text, sizeof(text), "%zu B", size);
    return text;
}

size_t reps_for(size_t size) { return std::max<size_t>(1, size_t(kBytesPerRound) / size); }

void measure_copy(const char *routine, CopyFn project, CopyFn reference, size_t size, Layout layout) {
    std::string name = std::string(routine) + " " + size_name(size) + layout_name(layout);
    if (!wanted(name)) return;
    size_t reps = reps_for(size);
    size_t shift = size / 4;
    Buffer a(size + shift + 64), b(size + 64);
    uint8_t *src = a.data, *dst = b.data;
    switch (layout) {
    case Layout::Aligned:
        break;
    case Layout::Misaligned:
        src += 1;
        dst += 3;
        break;
    case Layout::OverlapForward:  // destination below the source
        src = a.data + shift;
        dst = a.data;
        break;
    case Layout::OverlapBackward:  // destination above the source
        src = a.data;
        dst = a.data + shift;
        break;
    }
    auto run = [&](CopyFn fn) {
        return [=] {
            for (size_t i = 0; i < reps; i++) clobber(fn(dst, src, size));
        };
    };
    compare(name, double(size) * double(reps), run(project), run(reference));
}

void measure_fill(const char *routine, FillFn project, FillFn reference, size_t size, Layout layout) {
    std::string name = std::string(routine) + " " + size_name(size) +
                       (layout == Layout::Misaligned ? ", destination +3" : "");
    if (!wanted(name)) return;
    size_t reps = reps_for(size);
    Buffer a(size + 64);
    uint8_t *dst = a.data + (layout == Layout::Misaligned ? 3 : 0);
    auto run = [&](FillFn fn) {
        return [=] {
            for (size_t i = 0; i < reps; i++) clobber(fn(dst, int(i & 0xff), size));
        };
    };
    compare(name, double(size) * double(reps), run(project), run(reference));
}

void *libc_memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }
void *libc_memmove(void *d, const void *s, size_t n) { return std::memmove(d, s, n); }
void *libc_memset(void *d, int c, size_t n) { return std::memset(d, c, n); }

constexpr size_t kSizes[] = {64, 4096, size_t(256) << 10, size_t(64) << 20};

void measure_primitives(const char *deliverable, CopyFn copy, CopyFn move, FillFn fill) {
    std::string copy_name = std::string(deliverable) + " memcpy";
    std::string move_name = std::string(deliverable) + " memmove";
    std::string fill_name = std::string(deliverable) + " memset";
    for (size_t size : kSizes)
        for (Layout layout : {Layout::Aligned, Layout::Misaligned})
            measure_copy(copy_name.c_str(), copy, libc_memcpy, size, layout);
    for (size_t size : kSizes)
        for (Layout layout : {Layout::Aligned, Layout::Misaligned, Layout::OverlapForward, Layout::OverlapBackward})
            measure_copy(move_name.c_str(), move, libc_memmove, size, layout);
    for (size_t size : kSizes)
        for (Layout layout : {Layout::Aligned, Layout::Misaligned})
            measure_fill(fill_name.c_str(), fill, libc_memset, size, layout);
}

// The payload: this host's own programs, concatenated until 32 MiB, as the
// stand-in for a kernel (machine code and data in similar proportions).
std::vector<uint8_t> host_binaries(size_t want) {
    std::vector<uint8_t> out;
    const char *dirs[] = {"/usr/bin", "/usr/sbin", "/usr/libexec"};
    for (const char *dir : dirs) {
        DIR *d = opendir(dir);
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::string path = std::string(dir) + "/" + n;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            FILE *f = std::fopen(path.c_str(), "rb");
            if (!f) continue;
            size_t at = out.size();
            out.resize(at + size_t(st.st_size));
            out.resize(at + std::fread(out.data() + at, 1, size_t(st.st_size), f));
            std::fclose(f);
            if (out.size() >= want) {
                out.resize(want);
                return out;
            }
        }
    }
    return out;
}

constexpr int kLevels[] = {3, 19, 22};

std::string decode_name(int level) {
    return "payload decode, level " + std::to_string(level) + (level > 19 ? " --ultra" : "");
}

void measure_decode(const std::vector<uint8_t> &plain, int level) {
    std::string name = decode_name(level);
    if (!wanted(name)) return;
    std::vector<uint8_t> packed(ZSTD_compressBound(plain.size()));
    size_t packed_size = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), level);
    if (ZSTD_isError(packed_size)) std::exit(1);
    std::vector<uint8_t> out(plain.size());
    alignas(64) static uint8_t workspace[kWorkspaceBytes];
    ZSTD_DCtx *ref = ZSTD_createDCtx();

    if (speed_image_decode(workspace, out.data(), out.size(), packed.data(), packed_size) != plain.size() ||
        std::memcmp(out.data(), plain.data(), plain.size()) != 0) {
        std::fprintf(stderr, "speed: the image's decoder produced other bytes at level %d\n", level);
        std::exit(1);
    }
    std::printf("payload at level %d: %zu bytes packed\n", level, packed_size);
    compare(
        name, double(plain.size()),
        [&] { speed_image_decode(workspace, out.data(), out.size(), packed.data(), packed_size); },
        [&] { ZSTD_decompressDCtx(ref, out.data(), out.size(), packed.data(), packed_size); });
    ZSTD_freeDCtx(ref);
}

}  // namespace

int main(int argc, char **argv) {
    filters.assign(argv + 1, argv + argc);
    measure_primitives("UEFI", uefi_memcpy, uefi_memmove, uefi_memset);
    measure_primitives("kernel image", kernel_memcpy, kernel_memmove, kernel_memset);
    if (std::none_of(std::begin(kLevels), std::end(kLevels), [](int level) { return wanted(decode_name(level)); }))
        return 0;
    std::vector<uint8_t> plain = host_binaries(size_t(32) << 20);
    if (plain.size() < (size_t(32) << 20)) {
        std::fprintf(stderr, "speed: only %zu bytes of host binaries found\n", plain.size());
        return 1;
    }
    std::printf("payload: %zu bytes of host binaries\n", plain.size());
    for (int level : kLevels) measure_decode(plain, level);
    return 0;
}
