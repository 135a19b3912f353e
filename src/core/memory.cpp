#include "core/memory.h"

#include <atomic>
#include <cstdlib>

#include "core/instance.h"

namespace mxf {

namespace {
std::atomic<unsigned long> allocations{0};
std::atomic<unsigned long> fail_at{0};

bool injected_failure() {
    unsigned long n = ++allocations;
    unsigned long at = fail_at.load();
    if (at != 0 && n == at) {
        fail_at = 0;
        return true;
    }
    return false;
}
}  // namespace

void* library_malloc(void*, std::size_t size) {
    if (injected_failure()) return nullptr;
    return std::malloc(size ? size : 1);
}

void library_free(void*, void* block) { std::free(block); }

void* library_realloc(void*, void* block, std::size_t size) {
    if (injected_failure()) return nullptr;
    return std::realloc(block, size ? size : 1);
}

void* allocate(mxfdmux_instance& inst, std::size_t size) { return inst.callbacks.malloc(inst.callbacks.context, size); }

void release(mxfdmux_instance& inst, void* block) { inst.callbacks.free(inst.callbacks.context, block); }

}  // namespace mxf

namespace mxf::testing {
void fail_allocation(unsigned long n) { fail_at = n ? allocations.load() + n : 0; }
unsigned long allocation_count() { return allocations.load(); }
}  // namespace mxf::testing
