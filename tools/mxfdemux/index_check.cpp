// mxfdemux index-check: whether the library reads an external index file,
// and the header of every stream block in it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "host.h"

namespace mxfdemux {
namespace {

// The block layout of the external index file, little-endian.
constexpr std::size_t header_size = 56;
constexpr uint64_t entry_size = 48;
// A count with all bits set marks a chunk header, which has no entries behind it.
constexpr uint64_t chunk_header_count = ~uint64_t(0);
// Exactly 16 characters without a terminating zero, so it has to be compared by length and not as
// a C string.
constexpr char magic[16] = {'V', 'X', 'I', 'D', 'X', '_', 'I', 'N', 'D', 'X', '_', 'H', 'D', 'R', 'I', 'D'};

uint64_t little_endian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    // Runs from the last byte down to the first, so bytes 34 12 give 0x1234.
    for (int i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

void print_library_message(const char* prefix, const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", prefix);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}
void on_error(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_library_message("error", format, args);
    va_end(args);
}
void on_warning(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_library_message("warning", format, args);
    va_end(args);
}
void on_info(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_library_message("info", format, args);
    va_end(args);
}

// Prints every block header; stops at the first one that cannot be walked past.
void print_blocks(std::ifstream& in, uint64_t file_size) {
    // Start of the current block. It never passes file_size, because a header and its entries are
    // checked to fit before it moves on; the subtractions below therefore cannot wrap.
    uint64_t at = 0;
    for (unsigned block = 0; at < file_size; ++block) {
        unsigned char h[header_size];
        if (file_size - at < header_size || !in.seekg(std::streamoff(at)) ||
            !in.read(reinterpret_cast<char*>(h), header_size)) {
            std::printf("block %u at %llu: only %llu bytes, not a whole header\n", block,
                        static_cast<unsigned long long>(at), static_cast<unsigned long long>(file_size - at));
            return;
        }
        const bool magic_ok = std::memcmp(h, magic, sizeof magic) == 0;
        const uint64_t count = little_endian(h + 28, 8);
        std::printf("block %u at %llu: magic %s, version 0x%04x, ", block, static_cast<unsigned long long>(at),
                    magic_ok ? "ok" : "wrong", unsigned(little_endian(h + 16, 4)));
        if (count == chunk_header_count) {
            std::printf("chunk header");
        } else {
            std::printf("%llu entries", static_cast<unsigned long long>(count));
        }
        std::printf(", kind flags 0x%02x, stream %u\n", unsigned(little_endian(h + 36, 4)),
                    unsigned(little_endian(h + 46, 2)));
        // With a wrong magic the count cannot be relied on to find the next block, and a count of
        // 0 ends the walk as well.
        if (!magic_ok || count == 0) return;
        at += header_size;
        // The next header follows directly, 56 bytes after the start of this one.
        if (count == chunk_header_count) continue;
        // Dividing the space left avoids multiplying a count read from the file, which could wrap
        // 64 bits. With 1000 bytes left, 20 whole entries fit, so a count of 21 stops the walk.
        const uint64_t left = (file_size - at) / entry_size;
        if (count > left) {
            std::printf("block %u: the file holds only %llu of its entries\n", block,
                        static_cast<unsigned long long>(left));
            return;
        }
        at += count * entry_size;
    }
}

}  // namespace

// Makes its own instance rather than going through open_file, since the file named here is an
// index and is never opened as MXF. The exit status follows the library's answer alone; the block
// listing, and even a file that cannot be read for it, does not change it.
int run_index_check(const command_line& o) {
    vx_callbacks_t callbacks{};
    callbacks.error_message = on_error;
    callbacks.warning_message = on_warning;
    callbacks.info_message = on_info;
    const mxfdmux_settings settings{};
    demux_handle demux(mxfDemuxNew(&callbacks, nullptr, &settings));
    if (!demux) return 1;
    const int32_t answer = mxfDemuxIsIndexVersionCompatible(demux.get(), o.file.c_str());
    std::printf("compatible: %s (mxfDemuxIsIndexVersionCompatible %d)\n", answer == 0 ? "yes" : "no", int(answer));

    std::ifstream in(o.file, std::ios::binary);
    if (in) {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        // tellg gives -1 on failure, so this test also keeps a negative size from turning into a
        // huge unsigned one.
        if (size > 0) print_blocks(in, uint64_t(size));
    }
    return answer == 0 ? 0 : 1;
}

}  // namespace mxfdemux
