// A small JSON writer for the tool's outputs: objects, arrays, numbers,
// booleans and strings, with the commas and the escaping done here. The
// document is built in memory; text() is what the tool prints.
#pragma once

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
        text_ += std::to_string(v);
    }
    void unsigned_number(const char* key, unsigned long long v) {
        name(key);
        text_ += std::to_string(v);
    }
    void boolean(const char* key, bool v) {
        name(key);
        text_ += v ? "true" : "false";
    }
    void pair(const char* key, long long a, long long b) {
        name(key);
        text_ += '[' + std::to_string(a) + ", " + std::to_string(b) + ']';
    }
    void null(const char* key) {
        name(key);
        text_ += "null";
    }
    void string(const char* key, const std::string& v) {
        name(key);
        quoted(v);
    }

    // The document written so far.
    const std::string& text() const { return text_; }

private:
    void name(const char* key) {
        if (!first_) text_ += ", ";
        first_ = false;
        if (key) {
            quoted(key);
            text_ += ": ";
        }
    }
    void quoted(const std::string& v) {
        static const char digits[] = "0123456789abcdef";
        text_ += '"';
        for (unsigned char c : v) {
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += char(c);
            } else if (c < 0x20) {
                text_ += "\\u00";
                text_ += digits[c >> 4];
                text_ += digits[c & 15];
            } else {
                text_ += char(c);
            }
        }
        text_ += '"';
    }
    void open(const char* key, char c) {
        name(key);
        text_ += c;
        first_ = true;
    }
    void close(char c) {
        text_ += c;
        first_ = false;
    }
    std::string text_;
    bool first_ = true;
};

}  // namespace mxfdemux
