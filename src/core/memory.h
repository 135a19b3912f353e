// Allocation through the instance's allocation fields, and owners for
// records so allocated. Records are zeroed when allocated, like every record
// the library hands around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxf {

// The library's own wrappers around the C library; mxfDemuxNew always
// installs these in the instance's callback copy.
void* library_malloc(void* context, std::size_t size);
void library_free(void* context, void* block);
void* library_realloc(void* context, void* block, std::size_t size);

void* allocate(mxfdmux_instance& inst, std::size_t size);
void release(mxfdmux_instance& inst, void* block);

template <class T>
struct record_deleter {
    mxfdmux_instance* inst = nullptr;
    void operator()(T* p) const {
        if (!p) return;
        p->~T();
        release(*inst, p);
    }
};

template <class T>
using owned = std::unique_ptr<T, record_deleter<T>>;

// A zeroed, value-initialised T obtained from the instance's malloc, or null.
template <class T>
owned<T> make_record(mxfdmux_instance& inst) {
    void* block = allocate(inst, sizeof(T));
    if (!block) return owned<T>(nullptr, record_deleter<T>{&inst});
    std::memset(block, 0, sizeof(T));
    return owned<T>(new (block) T(), record_deleter<T>{&inst});
}

// A byte or character buffer from the instance's malloc.
template <class T>
struct buffer_deleter {
    mxfdmux_instance* inst = nullptr;
    void operator()(T* p) const {
        if (p) release(*inst, p);
    }
};
template <class T>
using owned_array = std::unique_ptr<T[], buffer_deleter<T>>;

template <class T>
owned_array<T> make_array(mxfdmux_instance& inst, std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) return owned_array<T>(nullptr, buffer_deleter<T>{&inst});
    void* block = allocate(inst, count * sizeof(T));
    if (block) std::memset(block, 0, count * sizeof(T));
    return owned_array<T>(static_cast<T*>(block), buffer_deleter<T>{&inst});
}

// A list of owned records whose container itself is a record of the
// instance, so that creating a list can fail like any other allocation.
template <class T>
struct record_list {
    std::vector<owned<T>> items;
};

}  // namespace mxf

namespace mxf::testing {
// Makes the n-th allocation through the library's wrappers, counted from
// this call, fail (n = 1: the next one). 0 disarms.
void fail_allocation(unsigned long n);
// Number of allocations made through the wrappers since the process started.
unsigned long allocation_count();
}  // namespace mxf::testing
