// A small JSON writer to stdout for the tool's outputs: objects, arrays,
// numbers, booleans and strings, with the commas and the escaping done here.
#pragma once

#include <cstdio>
#include <string>

namespace mxfdemux {

class json_writer {
public:
    // An object or array as a value of an array (key null) or under a key.
    void begin_object(const char* key = nullptr) { open(key, '{'); }
    void end_object() { close('}'); }
    void begin_array(const char* key = nullptr) { open(key, '['); }
    void end_array() { close(']'); }

    void number(const char* key, long long v) {
        name(key);
        std::printf("%lld", v);
    }
    void unsigned_number(const char* key, unsigned long long v) {
        name(key);
        std::printf("%llu", v);
    }
    void boolean(const char* key, bool v) {
        name(key);
        std::printf("%s", v ? "true" : "false");
    }
    void pair(const char* key, long long a, long long b) {
        name(key);
        std::printf("[%lld, %lld]", a, b);
    }
    void null(const char* key) {
        name(key);
        std::printf("null");
    }
    void string(const char* key, const std::string& v) {
        name(key);
        quoted(v);
    }

private:
    void name(const char* key) {
        if (!first_) std::printf(", ");
        first_ = false;
        if (key) {
            quoted(key);
            std::printf(": ");
        }
    }
    static void quoted(const std::string& v) {
        std::fputc('"', stdout);
        for (unsigned char c : v) {
            if (c == '"' || c == '\\') {
                std::printf("\\%c", c);
            } else if (c < 0x20) {
                std::printf("\\u%04x", c);
            } else {
                std::fputc(c, stdout);
            }
        }
        std::fputc('"', stdout);
    }
    void open(const char* key, char c) {
        name(key);
        std::fputc(c, stdout);
        first_ = true;
    }
    void close(char c) {
        std::fputc(c, stdout);
        first_ = false;
    }
    bool first_ = true;
};

}  // namespace mxfdemux
