// Stream discovery: the streams of a file, derived from its linked header
// metadata in an order fixed by the operational pattern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_reader;
struct file_structure;
struct package_record;
struct descriptor_ref;
struct stream_record;

result discover_streams(instance& inst, file_reader& reader, file_structure& file);

// Sets up one stream for `descriptor` of `file_package`; 0 when a stream
// was added. A stream that fails a step is removed again.
result setup_stream(instance& inst, file_reader& reader, package_record* file_package, const descriptor_ref* descriptor);
// The same, with a short text of why no stream was added (null when one was,
// or when the descriptor is no essence descriptor at all).
result setup_stream(instance& inst, file_reader& reader, package_record* file_package, const descriptor_ref* descriptor,
                    const char*& reason);

// Releases what the stream owns and erases it from the list at `position`.
void remove_stream(instance& inst, stream_record* stream, std::size_t position);

// Releases every stream of the instance (close sequence).
void release_all_streams(instance& inst);

}  // namespace mxf
