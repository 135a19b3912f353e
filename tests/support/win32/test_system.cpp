#include "test_system.h"

#include <io.h>

#include <cstring>

namespace mxf::test {

void write_stderr(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const unsigned chunk = left > 0x10000 ? 0x10000u : unsigned(left);
        int n = _write(2, text, chunk);
        if (n <= 0) return;
        text += n;
        left -= std::size_t(n);
    }
}

// The mingw-w64 build has no sanitizer runtimes.
void on_sanitizer_death(void (*)()) {}

}  // namespace mxf::test
