// The few things tests need from the operating system that neither the
// library's platform layer nor standard C++ offers, for POSIX and Windows
// alike (the implementation is chosen by the build).
#pragma once

namespace mxf::test {

// Writes `text` to the standard error descriptor without buffering or
// allocating: usable from a sanitizer's death callback.
void write_stderr(const char* text);

// Has `callback` run when a sanitizer runtime stops the process on a fault
// it found; nothing happens in builds without sanitizers.
void on_sanitizer_death(void (*callback)());

}  // namespace mxf::test
