// The names of the library's codes, from the tool's tables: File.info gives
// the same names as mxfdemux info --json.
#include "../../tools/common/code_names.cpp"
