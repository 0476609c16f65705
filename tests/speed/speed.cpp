// Speed of the firmware programs' memory primitives and of the kernel image's
// payload decode, each against its reference measured side by side in the same
// run: glibc's memcpy/memmove/memset and the system libzstd. The project's
// routines are the real sources compiled with the targets' own code-generation
// flags (see CMakeLists.txt); run it by hand with scripts/speed.sh.
//
// Each figure is the median of paired rounds (project, then reference, then
// again) so that frequency and cache drift hit both sides alike.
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
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;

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

// Runs both sides kRounds times, alternating, and prints bytes/second.
template <typename P, typename R>
void compare(const char *name, double bytes, P &&project, R &&reference) {
    project();
    reference();
    std::vector<double> p, r;
    for (int i = 0; i < kRounds; i++) {
        p.push_back(bytes / seconds_of(project));
        r.push_back(bytes / seconds_of(reference));
    }
    double mp = median(p) / 1e6, mr = median(r) / 1e6;
    std::printf("%s: project %.0f MB/s, reference %.0f MB/s, ratio %.2f\n", name, mp, mr, mp / mr);
    std::fflush(stdout);
}

using CopyFn = void *(*)(void *, const void *, size_t);
using FillFn = void *(*)(void *, int, size_t);

// A copy of `size` bytes repeated until about 1 GiB has moved, so that small
// sizes run long enough to time and stay in the cache as in a firmware loop.
void measure_copy(const char *name, CopyFn project, CopyFn reference, size_t size, ptrdiff_t overlap_shift) {
    size_t reps = std::max<size_t>(1, (size_t(1) << 30) / size);
    size_t room = size + (overlap_shift < 0 ? -overlap_shift : overlap_shift) + 64;
    std::vector<uint8_t> a(room, 0x5a), b(room, 0xa5);
    uint8_t *src, *dst;
    if (overlap_shift == 0) {
        src = a.data();
        dst = b.data();
    } else if (overlap_shift > 0) {  // destination above the source: a backward move
        src = a.data();
        dst = a.data() + overlap_shift;
    } else {
        src = a.data() - overlap_shift;
        dst = a.data();
    }
    auto run = [&](CopyFn fn) {
        return [=] {
            for (size_t i = 0; i < reps; i++) clobber(fn(dst, src, size));
        };
    };
    compare(name, double(size) * double(reps), run(project), run(reference));
}

void measure_fill(const char *name, FillFn project, FillFn reference, size_t size) {
    size_t reps = std::max<size_t>(1, (size_t(1) << 30) / size);
    std::vector<uint8_t> a(size + 64);
    auto run = [&](FillFn fn) {
        return [=, p = a.data()] {
            for (size_t i = 0; i < reps; i++) clobber(fn(p, int(i & 0xff), size));
        };
    };
    compare(name, double(size) * double(reps), run(project), run(reference));
}

void *libc_memcpy(void *d, const void *s, size_t n) { return std::memcpy(d, s, n); }
void *libc_memmove(void *d, const void *s, size_t n) { return std::memmove(d, s, n); }
void *libc_memset(void *d, int c, size_t n) { return std::memset(d, c, n); }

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

void measure_decode() {
    std::vector<uint8_t> plain = host_binaries(size_t(32) << 20);
    if (plain.size() < (size_t(30) << 20)) {
        std::fprintf(stderr, "speed: only %zu bytes of host binaries found\n", plain.size());
        std::exit(1);
    }
    // The image builder compresses at the highest level; so does this payload.
    std::vector<uint8_t> packed(ZSTD_compressBound(plain.size()));
    size_t packed_size = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 19);
    if (ZSTD_isError(packed_size)) std::exit(1);
    std::vector<uint8_t> out(plain.size());
    alignas(64) static uint8_t workspace[kWorkspaceBytes];
    ZSTD_DCtx *ref = ZSTD_createDCtx();

    if (speed_image_decode(workspace, out.data(), out.size(), packed.data(), packed_size) != plain.size() ||
        std::memcmp(out.data(), plain.data(), plain.size()) != 0) {
        std::fprintf(stderr, "speed: the image's decoder produced other bytes\n");
        std::exit(1);
    }
    std::printf("payload: %zu bytes of host binaries, %zu packed\n", plain.size(), packed_size);
    compare(
        "payload decode", double(plain.size()),
        [&] { speed_image_decode(workspace, out.data(), out.size(), packed.data(), packed_size); },
        [&] { ZSTD_decompressDCtx(ref, out.data(), out.size(), packed.data(), packed_size); });
    ZSTD_freeDCtx(ref);
}

}  // namespace

int main() {
    constexpr size_t kSmall = 4096, kLarge = size_t(64) << 20;
    measure_copy("UEFI memcpy 4 KiB", uefi_memcpy, libc_memcpy, kSmall, 0);
    measure_copy("UEFI memcpy 64 MiB", uefi_memcpy, libc_memcpy, kLarge, 0);
    measure_fill("UEFI memset 4 KiB", uefi_memset, libc_memset, kSmall);
    measure_fill("UEFI memset 64 MiB", uefi_memset, libc_memset, kLarge);
    measure_copy("UEFI memmove backward 64 MiB", uefi_memmove, libc_memmove, kLarge, 1 << 20);
    measure_copy("kernel image memcpy 4 KiB", kernel_memcpy, libc_memcpy, kSmall, 0);
    measure_copy("kernel image memcpy 64 MiB", kernel_memcpy, libc_memcpy, kLarge, 0);
    measure_copy("kernel image memmove forward 64 MiB", kernel_memmove, libc_memmove, kLarge, -(1 << 20));
    measure_copy("kernel image memmove backward 64 MiB", kernel_memmove, libc_memmove, kLarge, 1 << 20);
    measure_fill("kernel image memset 4 KiB", kernel_memset, libc_memset, kSmall);
    measure_fill("kernel image memset 64 MiB", kernel_memset, libc_memset, kLarge);
    measure_decode();
    return 0;
}
