// Windows implementation of platform.h. Every name reaches the wide Win32
// calls: wide names as given, narrow names as UTF-8 converted to UTF-16.
// Descriptors are C runtime descriptors over the Win32 handles, so that the
// files are opened with the sharing a recorder needs and are still closed,
// read and written through one small integer.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <new>

namespace mxf::platform {

static_assert(sizeof(wchar_t) == 2, "Windows names are UTF-16");

namespace {

// A file that a recorder is still writing (or may rename over) stays
// readable: the library never locks anyone out.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take 32-bit counts; larger requests go in pieces.
constexpr DWORD largest_transfer = 0x40000000;

// The errno values callers and messages expect, from the Win32 error codes
// the file calls give.
int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;  // another process holds the file: may clear
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EINVAL;
    }
}

// A name ready for the wide file calls: UTF-8 converted to UTF-16, wide
// names as given. Names of ordinary length need no memory from the heap, so
// that opening and sizing a file cannot fail for want of it. Beyond MAX_PATH
// (less room for an 8.3 name, as CreateDirectoryW wants) a name is made
// absolute by GetFullPathNameW (which also resolves '/', "." and "..") and
// given in the \\?\ form, which the wide calls take up to 32767 characters.
class system_name {
public:
    explicit system_name(const char* utf8) noexcept {
        if (!utf8) return;
        int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);  // with the terminating zero
        if (n <= 0) return;
        if (std::size_t(n) <= longest_plain) {
            MultiByteToWideChar(CP_UTF8, 0, utf8, -1, plain_, n);
            name_ = plain_;
            return;
        }
        try {
            long_.resize(std::size_t(n));
            MultiByteToWideChar(CP_UTF8, 0, utf8, -1, long_.data(), n);
            long_.pop_back();
        } catch (const std::bad_alloc&) {
            error_ = ENOMEM;
            return;
        }
        lengthen();
    }

    explicit system_name(const wchar_t* wide) noexcept {
        if (!wide) return;
        if (std::wcslen(wide) < longest_plain) {
            name_ = wide;
            return;
        }
        try {
            long_ = wide;
        } catch (const std::bad_alloc&) {
            error_ = ENOMEM;
            return;
        }
        lengthen();
    }

    system_name(const system_name&) = delete;
    system_name& operator=(const system_name&) = delete;

    explicit operator bool() const { return name_ != nullptr; }
    const wchar_t* c_str() const { return name_; }
    // The errno value of a name that could not be made: EINVAL for a null
    // or unconvertible name, ENOMEM when memory ran out, ENAMETOOLONG.
    int error() const { return error_; }

private:
    static constexpr std::size_t longest_plain = MAX_PATH - 12;

    // The wide calls take no name longer than this, in any form.
    static constexpr std::size_t longest_name = 32767;

    void lengthen() noexcept {
        if (long_.rfind(L"\\\\?\\", 0) != 0) {
            try {
                DWORD n = GetFullPathNameW(long_.c_str(), 0, nullptr, nullptr);
                std::wstring full(n, L'\0');
                if (n != 0) n = GetFullPathNameW(long_.c_str(), n, full.data(), nullptr);
                if (n != 0 && n < full.size()) {
                    full.resize(n);
                    long_ = full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
                }
            } catch (const std::bad_alloc&) {
                error_ = ENOMEM;
                return;
            }
        }
        // Refused here: some implementations cut such a name short and open
        // whatever the cut name names.
        if (long_.size() > longest_name) {
            error_ = ENAMETOOLONG;
            return;
        }
        name_ = long_.c_str();
    }

    wchar_t plain_[longest_plain];
    std::wstring long_;
    const wchar_t* name_ = nullptr;
    int error_ = EINVAL;
};

// A C runtime descriptor that owns `handle`, or -1 (the handle is then closed).
int adopt(HANDLE handle, int flags, int& error) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        error = EMFILE;
        return -1;
    }
    error = 0;
    return fd;
}

HANDLE handle_of(int descriptor) {
    return descriptor < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

int open_wide(const system_name& name, int& error) {
    if (!name) {
        error = name.error();
        return -1;
    }
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errno_of(GetLastError());
        return -1;
    }
    return adopt(h, _O_RDONLY, error);
}

bool is_folder(const std::wstring& name) {
    DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// ---- Names -------------------------------------------------------------------

std::string to_utf8(const wchar_t* name) {
    std::string out;
    if (!name || !*name) return out;
    // Unpaired surrogates become U+FFFD, as in every other conversion here.
    int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return out;
    out.resize(std::size_t(n));
    WideCharToMultiByte(CP_UTF8, 0, name, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::size_t(n) - 1);
    return out;
}

std::wstring from_utf8(const char* name) {
    std::wstring out;
    if (!name || !*name) return out;
    int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (n <= 1) return out;
    out.resize(std::size_t(n));
    MultiByteToWideChar(CP_UTF8, 0, name, -1, out.data(), n);
    out.resize(std::size_t(n) - 1);
    return out;
}

// ---- Reading files by descriptor -----------------------------------------------

namespace {

bool size_of(const system_name& name, int64_t& size) {
    if (!name) return false;
    // The size of the open file, not of its folder entry: NTFS updates the
    // entry of a file that a recorder holds open only now and then.
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER value{};
        BOOL ok = GetFileSizeEx(h, &value);
        CloseHandle(h);
        if (ok) {
            size = int64_t(value.QuadPart);
            return true;
        }
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
    size = int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return true;
}

file_identity identity_of_handle(HANDLE h) {
    file_identity id;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return id;
    const DWORD type = GetFileType(h);
    id.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? file_kind::folder
              : type == FILE_TYPE_DISK                          ? file_kind::regular
                                                                : file_kind::other;
    id.device = info.dwVolumeSerialNumber;
    id.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return id;
}

file_identity identify_named(const system_name& name) {
    if (!name) return {};
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    file_identity id = identity_of_handle(h);
    CloseHandle(h);
    return id;
}

}  // namespace

file_identity identify(const char* name) { return identify_named(system_name(name)); }
file_identity identify(const wchar_t* name) { return identify_named(system_name(name)); }
file_identity identify(int descriptor) {
    HANDLE h = handle_of(descriptor);
    return h == INVALID_HANDLE_VALUE ? file_identity{} : identity_of_handle(h);
}

bool error_may_clear(int error) { return error == EEXIST || error == EBUSY || error == EAGAIN; }

bool file_size(const wchar_t* name, int64_t& size) { return size_of(system_name(name), size); }
bool file_size(const char* name, int64_t& size) { return size_of(system_name(name), size); }

int open_read(const wchar_t* name, int& error) { return open_wide(system_name(name), error); }
int open_read(const char* name, int& error) { return open_wide(system_name(name), error); }

int64_t read(int descriptor, void* destination, std::size_t count) {
    HANDLE h = handle_of(descriptor);
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD wanted = DWORD(count < largest_transfer ? count : largest_transfer);
    DWORD got = 0;
    if (!ReadFile(h, destination, wanted, &got, nullptr)) {
        // The end of a pipe is the end of the data, as read() reports it.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return int64_t(got);
}

int64_t read_at(int descriptor, void* destination, std::size_t count, int64_t position) {
    HANDLE h = handle_of(descriptor);
    if (h == INVALID_HANDLE_VALUE || position < 0) return -1;
    DWORD wanted = DWORD(count < largest_transfer ? count : largest_transfer);
    DWORD got = 0;
    // A synchronous handle reads at the offset the OVERLAPPED record gives.
    OVERLAPPED at{};
    at.Offset = DWORD(uint64_t(position) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(uint64_t(position) >> 32);
    if (!ReadFile(h, destination, wanted, &got, &at)) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return int64_t(got);
}

int64_t seek(int descriptor, int64_t position) {
    HANDLE h = handle_of(descriptor);
    if (h == INVALID_HANDLE_VALUE || position < 0) return -1;
    LARGE_INTEGER to{};
    LARGE_INTEGER now{};
    to.QuadPart = position;
    if (!SetFilePointerEx(h, to, &now, FILE_BEGIN)) return -1;
    return int64_t(now.QuadPart);
}

void close(int descriptor) {
    if (descriptor >= 0) _close(descriptor);
}

namespace {

// A 32-bit process keeps its address space for its own memory.
constexpr uint64_t largest_view = sizeof(void*) >= 8 ? uint64_t(1) << 46 : uint64_t(256) << 20;

}  // namespace

bool map_read_only(int descriptor, int64_t size, mapped_view& view) {
    view = {};
    if (size <= 0 || uint64_t(size) > largest_view || uint64_t(size) > SIZE_MAX) return false;
    HANDLE h = handle_of(descriptor);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The section covers the file as it is; the view only its first bytes.
    HANDLE section = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!section) return false;
    void* p = MapViewOfFile(section, FILE_MAP_READ, 0, 0, SIZE_T(size));
    // The view keeps the section alive.
    CloseHandle(section);
    if (!p) return false;
    view.bytes = static_cast<const uint8_t*>(p);
    view.size = uint64_t(size);
    return true;
}

void unmap(mapped_view& view) {
    if (view.bytes) UnmapViewOfFile(view.bytes);
    view = {};
}

// ---- Buffered whole-file access -------------------------------------------------

struct buffered_file {
    std::FILE* stream;
};

namespace {

buffered_file* open_buffered(const system_name& name, int& error) {
    int fd = open_wide(name, error);
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, "rb");
    if (!f) {
        error = errno ? errno : ENOMEM;
        _close(fd);
        return nullptr;
    }
    auto* file = new (std::nothrow) buffered_file{f};
    if (!file) {
        std::fclose(f);
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return file;
}

}  // namespace

buffered_file* open_buffered_read(const char* name, int& error) { return open_buffered(system_name(name), error); }
buffered_file* open_buffered_read(const wchar_t* name, int& error) { return open_buffered(system_name(name), error); }

std::size_t read_buffered(buffered_file* file, void* destination, std::size_t count) {
    return file ? std::fread(destination, 1, count, file->stream) : 0;
}

bool seek_buffered(buffered_file* file, int64_t position) {
    return file && _fseeki64(file->stream, position, SEEK_SET) == 0;
}

void close_buffered(buffered_file* file) {
    if (!file) return;
    std::fclose(file->stream);
    delete file;
}

namespace {

bool remove_named(const system_name& name) { return name && DeleteFileW(name.c_str()); }

}  // namespace

bool remove_file(const char* name) { return remove_named(system_name(name)); }
bool remove_file(const wchar_t* name) { return remove_named(system_name(name)); }

// ---- Writing files ------------------------------------------------------------------

namespace {

int create_named(const system_name& name, int& error) {
    if (!name) {
        error = name.error();
        return -1;
    }
    // CREATE_NEW fails when the name exists: two writers never share a
    // temporary file. Readers may look at it, and it may be renamed away.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errno_of(GetLastError());
        return -1;
    }
    return adopt(h, _O_WRONLY, error);
}

}  // namespace

int create_exclusive(const char* name, int& error) { return create_named(system_name(name), error); }
int create_exclusive(const wchar_t* name, int& error) { return create_named(system_name(name), error); }

bool write_all(int descriptor, const void* bytes, std::size_t count) {
    HANDLE h = handle_of(descriptor);
    if (h == INVALID_HANDLE_VALUE) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        DWORD wanted = DWORD(count < largest_transfer ? count : largest_transfer);
        DWORD written = 0;
        if (!WriteFile(h, p, wanted, &written, nullptr) || written == 0) return false;
        p += written;
        count -= written;
    }
    return true;
}

namespace {

bool rename_named(const system_name& from, const system_name& to) {
    if (!from || !to) return false;
    // Write-through: the call returns once the new name is on the disk, so a
    // crash right after leaves either the old index file or the whole new one.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace

bool replace_rename(const char* from, const char* to) { return rename_named(system_name(from), system_name(to)); }
bool replace_rename(const wchar_t* from, const wchar_t* to) { return rename_named(system_name(from), system_name(to)); }
bool replace_rename(const char* from, const char* to, int& error) {
    const bool ok = rename_named(system_name(from), system_name(to));
    error = ok ? 0 : errno_of(GetLastError());
    return ok;
}
bool replace_rename(const wchar_t* from, const wchar_t* to, int& error) {
    const bool ok = rename_named(system_name(from), system_name(to));
    error = ok ? 0 : errno_of(GetLastError());
    return ok;
}

bool flush_to_disk(int descriptor) {
    HANDLE h = handle_of(descriptor);
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
}

// ---- Folders ------------------------------------------------------------------------

namespace {

std::wstring entry_name(const wchar_t* name, std::wstring*) { return name; }
std::string entry_name(const wchar_t* name, std::string*) { return to_utf8(name); }

// The entries of `folder`, named as the entry type wants them: UTF-16 as
// FindFirstFileW gives them, or UTF-8.
template <typename Entry>
bool list_named(const system_name& folder, std::vector<Entry>& entries) {
    entries.clear();
    if (!folder || !*folder.c_str()) return false;
    std::wstring pattern;
    try {
        pattern = folder.c_str();
        if (!is_separator(pattern.back())) pattern += L'\\';
        pattern += L"*.*";
    } catch (const std::bad_alloc&) {
        return false;
    }
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        // Nothing matches in an existing folder (the root of a drive has no
        // "." and ".." entries): an empty list, not a failure.
        const bool none = GetLastError() == ERROR_FILE_NOT_FOUND;
        pattern.resize(pattern.size() - 3);
        return none && is_folder(pattern);
    }
    bool complete = true;
    try {
        do {
            const wchar_t* name = found.cFileName;
            if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
            entries.push_back({entry_name(name, static_cast<decltype(Entry::name)*>(nullptr)),
                               (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (FindNextFileW(h, &found));
        // A scan cut short by an error is no list of the folder.
        if (GetLastError() != ERROR_NO_MORE_FILES) {
            entries.clear();
            complete = false;
        }
    } catch (const std::bad_alloc&) {
        entries.clear();
        complete = false;
    }
    FindClose(h);
    return complete;
}

}  // namespace

bool list_directory(const char* folder, std::vector<dir_entry>& entries) {
    return list_named(system_name(folder), entries);
}
bool list_directory(const wchar_t* folder, std::vector<dir_entry_w>& entries) {
    return list_named(system_name(folder), entries);
}

// ---- Time -------------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> sleeps{0};
std::atomic<uint64_t> slept{0};
}  // namespace

void sleep_ms(uint32_t milliseconds) {
    ++sleeps;
    slept += milliseconds;
    Sleep(DWORD(milliseconds));
}

}  // namespace mxf::platform

namespace mxf::testing {
uint64_t sleep_count() { return platform::sleeps.load(); }
uint64_t slept_ms() { return platform::slept.load(); }
}  // namespace mxf::testing
