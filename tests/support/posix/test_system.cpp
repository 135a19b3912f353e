#include "test_system.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace mxf::test {

namespace {

using set_death_callback = void (*)(void (*)());

void (*death_callback)() = nullptr;

// GCC links the address and undefined-behaviour runtimes as two shared
// libraries, each with a death callback of its own; clang links one into
// the program.
int register_with_runtime(dl_phdr_info* info, std::size_t, void*) {
    const char* name = info->dlpi_name;
    if (!name || (!std::strstr(name, "libasan") && !std::strstr(name, "libubsan"))) return 0;
    if (void* runtime = dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) {
        if (void* set = dlsym(runtime, "__sanitizer_set_death_callback"))
            reinterpret_cast<set_death_callback>(set)(death_callback);
        dlclose(runtime);
    }
    return 0;
}

}  // namespace

void write_stderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= std::size_t(n);
    }
}

void on_sanitizer_death(void (*callback)()) {
    death_callback = callback;
    if (void* set = dlsym(RTLD_DEFAULT, "__sanitizer_set_death_callback"))
        reinterpret_cast<set_death_callback>(set)(callback);
    dl_iterate_phdr(register_with_runtime, nullptr);
}

}  // namespace mxf::test
