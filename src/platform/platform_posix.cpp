#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/platform.h"

namespace mxf::platform {

namespace {

// POSIX names are bytes, which need not be UTF-8. A byte that is not part
// of a UTF-8 sequence becomes the code point 0xDC00 + byte on the way to a
// wide name (a lone low surrogate, which no UTF-8 text gives) and that byte
// again on the way back, so that every name survives the round trip and
// names built from it (an index file's) keep the bytes as given.
constexpr uint32_t escaped_byte_base = 0xDC00;

void append_utf8(std::string& out, uint32_t cp) {
    if (cp >= escaped_byte_base + 0x80 && cp <= escaped_byte_base + 0xFF) {
        out += char(cp - escaped_byte_base);
        return;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The code point of the well-formed UTF-8 sequence at s and its length, or
// a length of 0.
uint32_t decode_sequence(const unsigned char* s, int& length) {
    length = 0;
    uint32_t cp;
    int extra;
    if (*s < 0x80) {
        length = 1;
        return *s;
    } else if ((*s & 0xE0) == 0xC0) {
        cp = *s & 0x1F, extra = 1;
    } else if ((*s & 0xF0) == 0xE0) {
        cp = *s & 0x0F, extra = 2;
    } else if ((*s & 0xF8) == 0xF0) {
        cp = *s & 0x07, extra = 3;
    } else {
        return 0;
    }
    for (int i = 1; i <= extra; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    static constexpr uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    length = extra + 1;
    return cp;
}

}  // namespace

std::string to_utf8(const wchar_t* name) {
    std::string out;
    if (!name) return out;
    for (const wchar_t* p = name; *p; ++p) {
        uint32_t cp = uint32_t(*p);
        // A 16-bit wchar_t carries surrogate pairs.
        if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++p then steps
            // over the low half, which would otherwise be converted again as a lone surrogate.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(p[1]) - 0xDC00);
            ++p;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::wstring from_utf8(const char* name) {
    std::wstring out;
    if (!name) return out;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    while (*s) {
        int length = 0;
        uint32_t cp = decode_sequence(s, length);
        if (length == 0) {
            cp = escaped_byte_base + *s;
            length = 1;
        }
        s += length;
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            out += wchar_t(0xD800 + ((cp - 0x10000) >> 10));
            out += wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += wchar_t(cp);
        }
    }
    return out;
}

namespace {

file_identity identity_of(const struct stat& st) {
    file_identity id;
    id.kind = S_ISREG(st.st_mode) ? file_kind::regular : S_ISDIR(st.st_mode) ? file_kind::folder : file_kind::other;
    id.device = uint64_t(st.st_dev);
    id.file = uint64_t(st.st_ino);
    id.size = int64_t(st.st_size);
    return id;
}

}  // namespace

file_identity identify(const char* name) {
    struct stat st {};
    if (!name || ::stat(name, &st) != 0) return {};
    return identity_of(st);
}

file_identity identify(const wchar_t* name) {
    try {
        return name ? identify(to_utf8(name).c_str()) : file_identity{};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

file_identity identify(int descriptor) {
    struct stat st {};
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0) return {};
    return identity_of(st);
}

bool error_may_clear(int error) {
    return error == EEXIST || error == EBUSY || error == ETXTBSY || error == EAGAIN || error == EINTR;
}

bool file_size(const char* name, int64_t& size) {
    struct stat st {};
    // On failure `size` keeps the caller's value.
    if (!name || ::stat(name, &st) != 0) return false;
    size = int64_t(st.st_size);
    return true;
}

// Wide names are converted first; running out of memory there is a failure
// of the call, as everywhere in this layer, not an exception.
bool file_size(const wchar_t* name, int64_t& size) {
    try {
        return name && file_size(to_utf8(name).c_str(), size);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int open_read(const char* name, int& error) {
    // Without blocking: a FIFO put where a file was expected must not hang
    // the open (a regular file reads the same either way).
    int fd = name ? ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    error = fd < 0 ? (name ? errno : EINVAL) : 0;
    return fd;
}

int open_read(const wchar_t* name, int& error) {
    if (!name) {
        error = EINVAL;
        return -1;
    }
    try {
        return open_read(to_utf8(name).c_str(), error);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        return -1;
    }
}

int64_t read(int descriptor, void* destination, std::size_t count) {
    for (;;) {
        ssize_t n = ::read(descriptor, destination, count);
        // A signal before any byte arrived is not an error, so the call is repeated. A short count
        // is returned as it is, and callers needing more must read again.
        if (n < 0 && errno == EINTR) continue;
        return int64_t(n);
    }
}

int64_t seek(int descriptor, int64_t position) { return int64_t(::lseek(descriptor, off_t(position), SEEK_SET)); }

int64_t read_at(int descriptor, void* destination, std::size_t count, int64_t position) {
    if (position < 0) return -1;
    for (;;) {
        ssize_t n = ::pread(descriptor, destination, count, off_t(position));
        if (n < 0 && errno == EINTR) continue;
        return int64_t(n);
    }
}

void close(int descriptor) {
    if (descriptor >= 0) ::close(descriptor);
}

namespace {

// A 32-bit process keeps its address space for its own memory.
constexpr uint64_t largest_view = sizeof(void*) >= 8 ? uint64_t(1) << 46 : uint64_t(256) << 20;

}  // namespace

bool map_read_only(int descriptor, int64_t size, mapped_view& view) {
    view = {};
    if (descriptor < 0 || size <= 0 || uint64_t(size) > largest_view || uint64_t(size) > SIZE_MAX) return false;
    void* p = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (p == MAP_FAILED) return false;
    view.bytes = static_cast<const uint8_t*>(p);
    view.size = uint64_t(size);
    return true;
}

void unmap(mapped_view& view) {
    if (view.bytes) ::munmap(const_cast<uint8_t*>(view.bytes), std::size_t(view.size));
    view = {};
}

struct buffered_file {
    std::FILE* stream;
};

buffered_file* open_buffered_read(const char* name, int& error) {
    std::FILE* f = name ? std::fopen(name, "rb") : nullptr;
    if (!f) {
        error = name ? errno : EINVAL;
        return nullptr;
    }
    // The nothrow form lets the stream be closed before ENOMEM is reported.
    auto* file = new (std::nothrow) buffered_file{f};
    if (!file) {
        std::fclose(f);
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return file;
}

buffered_file* open_buffered_read(const wchar_t* name, int& error) {
    if (!name) {
        error = EINVAL;
        return nullptr;
    }
    return open_buffered_read(to_utf8(name).c_str(), error);
}

std::size_t read_buffered(buffered_file* file, void* destination, std::size_t count) {
    // A short count means either the end or an error; the two are not told apart here.
    return file ? std::fread(destination, 1, count, file->stream) : 0;
}

bool seek_buffered(buffered_file* file, int64_t position) {
    return file && ::fseeko(file->stream, off_t(position), SEEK_SET) == 0;
}

void close_buffered(buffered_file* file) {
    if (!file) return;
    std::fclose(file->stream);
    delete file;
}

bool remove_file(const char* name) { return name && std::remove(name) == 0; }
bool remove_file(const wchar_t* name) { return name && remove_file(to_utf8(name).c_str()); }

int create_exclusive(const char* name, int& error) {
    // O_EXCL makes the existence test and the creation one step, so of two writers only one gets
    // the file. The process's umask may narrow mode 0644.
    int fd = name ? ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
    error = fd < 0 ? (name ? errno : EINVAL) : 0;
    return fd;
}

int create_exclusive(const wchar_t* name, int& error) {
    if (!name) {
        error = EINVAL;
        return -1;
    }
    return create_exclusive(to_utf8(name).c_str(), error);
}

bool write_all(int descriptor, const void* bytes, std::size_t count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(descriptor, p, count);
        if (n < 0 && errno == EINTR) continue;
        // A zero result counts as failure, since repeating it could loop for ever.
        if (n <= 0) return false;
        // write may take only part of the request; the rest goes in the next round.
        p += n;
        count -= std::size_t(n);
    }
    return true;
}

bool flush_to_disk(int descriptor) {
    for (;;) {
        if (::fsync(descriptor) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool replace_rename(const char* from, const char* to, int& error) {
    if (!from || !to) {
        error = EINVAL;
        return false;
    }
    if (std::rename(from, to) != 0) {
        error = errno;
        return false;
    }
    error = 0;
    // The new folder entry reaches the disk too: after a power cut the name
    // holds the old file or the whole new one.
    std::string folder = to;
    const std::size_t cut = folder.find_last_of('/');
    folder = cut == std::string::npos ? std::string(".") : (cut == 0 ? std::string("/") : folder.substr(0, cut));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd >= 0) {
        flush_to_disk(fd);
        ::close(fd);
    }
    return true;
}

bool replace_rename(const wchar_t* from, const wchar_t* to, int& error) {
    if (!from || !to) {
        error = EINVAL;
        return false;
    }
    try {
        return replace_rename(to_utf8(from).c_str(), to_utf8(to).c_str(), error);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        return false;
    }
}

bool replace_rename(const char* from, const char* to) {
    int error = 0;
    return replace_rename(from, to, error);
}
bool replace_rename(const wchar_t* from, const wchar_t* to) {
    int error = 0;
    return replace_rename(from, to, error);
}

bool list_directory(const char* folder, std::vector<dir_entry>& entries) {
    entries.clear();
    DIR* dir = folder ? ::opendir(folder) : nullptr;
    if (!dir) return false;
    bool complete = true;
    try {
        std::string base = folder;
        // The entries are looked up by full path: "/media" and "clip" give "/media/clip".
        if (!base.empty() && !is_separator(base.back())) base += separator;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = false;
            struct stat st {};
            // stat follows symbolic links, so a link to a folder counts as a folder. An entry that
            // cannot be examined stays listed as a non-folder.
            if (::stat((base + name).c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
            entries.push_back({name, is_dir});
        }
    } catch (const std::bad_alloc&) {
        // A partial list is never handed out. Catching here also lets the folder be closed below.
        entries.clear();
        complete = false;
    }
    ::closedir(dir);
    return complete;
}

bool list_directory(const wchar_t* folder, std::vector<dir_entry_w>& entries) {
    entries.clear();
    if (!folder) return false;
    std::vector<dir_entry> narrow;
    if (!list_directory(to_utf8(folder).c_str(), narrow)) return false;
    entries.reserve(narrow.size());
    for (const dir_entry& e : narrow) entries.push_back({from_utf8(e.name.c_str()), e.is_directory});
    return true;
}

namespace {
std::atomic<uint64_t> sleeps{0};
std::atomic<uint64_t> slept{0};
}  // namespace

void sleep_ms(uint32_t milliseconds) {
    ++sleeps;
    slept += milliseconds;
    timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace mxf::platform

namespace mxf::testing {
uint64_t sleep_count() { return platform::sleeps.load(); }
uint64_t slept_ms() { return platform::slept.load(); }
}  // namespace mxf::testing
