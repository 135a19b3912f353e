// The one place that talks to the operating system. Everything else in the
// library reaches files, folders and the clock through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mxf::platform {

// ---- Names -----------------------------------------------------------------
// Wide names are `wchar_t` strings: UTF-16 on Windows (2 bytes a character),
// UTF-32 elsewhere. Narrow names are UTF-8. On Windows every name reaches the
// wide system calls (narrow ones converted); elsewhere the file system takes
// UTF-8 and wide names are converted on the way in.
std::string to_utf8(const wchar_t* name);
std::wstring from_utf8(const char* name);

// Both '/' and '\' separate folders in names given to the library; names
// the library builds use the platform's own separator.
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }
constexpr bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }
#if defined(_WIN32)
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// ---- What a name or a descriptor is -----------------------------------------
enum class file_kind : uint8_t { missing, regular, folder, other };
struct file_identity {
    file_kind kind = file_kind::missing;
    uint64_t device = 0;
    uint64_t file = 0;  // inode; on Windows the file index
    int64_t size = -1;
};
// Learnt without opening the file for reading (a FIFO would block).
file_identity identify(const char* name);
file_identity identify(const wchar_t* name);
file_identity identify(int descriptor);
inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.kind != file_kind::missing && a.kind == b.kind && a.device == b.device && a.file == b.file;
}
// Errors of the file calls that can clear when the call is tried again:
// another process holds the file, or another writer took the name first.
bool error_may_clear(int error);

// ---- Reading files by descriptor -------------------------------------------
// Size of a file, false when it cannot be learnt.
bool file_size(const char* name, int64_t& size);
bool file_size(const wchar_t* name, int64_t& size);

// Opens for reading, binary, shared with other readers and writers.
// Returns a descriptor, or -1 with `error` set to the C library's errno.
int open_read(const char* name, int& error);
int open_read(const wchar_t* name, int& error);

// Bytes read (0 at the end), or -1 on an error.
int64_t read(int descriptor, void* destination, std::size_t count);
// Absolute 64-bit seek; returns the new position or -1.
int64_t seek(int descriptor, int64_t position);
// Reads at `position` in one call, without a seek first: bytes read (0 at
// the end), or -1 on an error. Where the descriptor stands afterwards is
// not said.
int64_t read_at(int descriptor, void* destination, std::size_t count, int64_t position);
void close(int descriptor);

// ---- Mapping files read-only ---------------------------------------------------
// A read-only view of a file's first bytes, shared with the system's cache
// of the file: reading it copies nothing. Touching a byte of the view that
// the file no longer holds (it was cut after the view was made) raises
// SIGBUS on POSIX systems; on Windows a file with a view cannot be cut.
struct mapped_view {
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
};
// Maps the first `size` bytes of the file open as `descriptor`. False on
// any failure, and for sizes the address space cannot safely hold (the
// caller then reads the file instead).
bool map_read_only(int descriptor, int64_t size, mapped_view& view);
void unmap(mapped_view& view);

// ---- Buffered whole-file access (external index files) ----------------------
struct buffered_file;  // opaque stdio stream
buffered_file* open_buffered_read(const char* name, int& error);
buffered_file* open_buffered_read(const wchar_t* name, int& error);
std::size_t read_buffered(buffered_file* file, void* destination, std::size_t count);
bool seek_buffered(buffered_file* file, int64_t position);
void close_buffered(buffered_file* file);
bool remove_file(const char* name);
bool remove_file(const wchar_t* name);

// ---- Writing files (external index files) -----------------------------------
// Creates a new file for writing; fails when it already exists.
int create_exclusive(const char* name, int& error);
int create_exclusive(const wchar_t* name, int& error);
// Writes all bytes; false on any failure.
bool write_all(int descriptor, const void* bytes, std::size_t count);
// The file's data and size on the disk before it returns.
bool flush_to_disk(int descriptor);
// Renames `from` over `to`, replacing `to` atomically when it exists, and
// writes the rename through to the disk (POSIX: the folder is synced; the
// caller flushes the file first). `error` receives the errno value.
bool replace_rename(const char* from, const char* to, int& error);
bool replace_rename(const wchar_t* from, const wchar_t* to, int& error);
bool replace_rename(const char* from, const char* to);
// The same with wide names; the rename is written through to the disk
// before it returns where the system offers it (Windows MOVEFILE_WRITE_THROUGH).
bool replace_rename(const wchar_t* from, const wchar_t* to);

// ---- Folders (further files of OP-Atom clips) --------------------------------
struct dir_entry {
    std::string name;  // the entry's name within its folder, UTF-8
    bool is_directory;
};
// Lists a folder, without "." and "..". False when it cannot be read.
bool list_directory(const char* folder, std::vector<dir_entry>& entries);
struct dir_entry_w {
    std::wstring name;  // the entry's name within its folder
    bool is_directory;
};
bool list_directory(const wchar_t* folder, std::vector<dir_entry_w>& entries);

// ---- Time ---------------------------------------------------------------------
void sleep_ms(uint32_t milliseconds);

}  // namespace mxf::platform

namespace mxf::testing {
// The sleep_ms calls made since the process started, and the milliseconds
// they asked for in all, so that tests can count a wait without timing it.
uint64_t sleep_count();
uint64_t slept_ms();
}  // namespace mxf::testing
