// Result codes of internal operations.
#pragma once

namespace mxf {

// 2 is not an error: the data available now ends too early, and the caller
// may try again once the file has grown. 3 means "not usable here, try
// another way".
enum class result : int { ok = 0, failure = 1, need_data = 2, unusable = 3 };

constexpr int to_int(result r) { return static_cast<int>(r); }
constexpr bool failed(result r) { return r != result::ok; }

}  // namespace mxf
