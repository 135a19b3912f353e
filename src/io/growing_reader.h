// What growing files and sleeping parsers need of a reader: learning the
// size of a file that another program is still writing, and giving up the
// file and the buffer's bytes while a parser sleeps without losing the
// reader's place.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "io/file_reader.h"

namespace mxf {

// Whether the reader has a file name (narrow or wide): a parser whose
// streams all moved to children has none.
bool has_file_name(const file_reader& reader);

// Asks the file system for the size of the reader's file, by its name. A
// larger size is taken and clears the end of data; a smaller one is ignored.
// failure after "demux_mxf - Unable to get the size of the input file".
result refresh_reader_size(instance& inst, file_reader& reader);

// Closes the reader's file and releases the buffer's bytes. The buffer
// record, its capacity and its file position stay, and so do the read, mark
// and end offsets into it, so that restore_reader can rebuild the buffer.
void release_reader(instance& inst, file_reader& reader);

// `replaced`: another file, or the file cut shorter, is under the name now.
enum class restore_status { ok, open_failed, no_memory, seek_failed, read_failed, replaced };

// Undoes release_reader: reopens the file (a reader without a file name has
// none to reopen), allocates the buffer's bytes again and, when something
// was buffered, reads it back from the file so that the offsets point at the
// same bytes as before. Nothing is done for a reader whose buffer still holds
// its bytes. On a failure the reader is left released, as it was.
restore_status restore_reader(instance& inst, file_reader& reader);

}  // namespace mxf
