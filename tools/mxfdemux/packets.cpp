// mxfdemux packets: attaches streams as an ordinary host does (to one parser
// in push mode, each to its own in pull mode), pushes or pulls to the end and
// prints one line per delivered unit.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/code_names.h"
#include "commands.h"
#include "host.h"
#include "units.h"

namespace mxfdemux {
namespace {

constexpr uint32_t timecode_id = 0xF000005;
constexpr uint32_t first_picture_type = 2, last_picture_type = 127;
constexpr std::size_t index_entry_size = 11;

// What a unit's index entry says of it.
struct entry_view {
    bool known = false;
    bool key = false;
    char picture_type = 0;  // 0: not a picture stream
};

struct attached_stream {
    int32_t number = 0;
    uint32_t parser = 0;
    uint32_t order_key = 0;
    uint32_t stream_type = 0;
    // A copy of the index entries of the stream format, fetched again when a
    // unit lies beyond them (the index of a scanned or growing file grows
    // while it is read, and its entries move).
    std::vector<uint8_t> index_entries;
    std::unique_ptr<tool_bufstream> bufstream;
    std::unique_ptr<unit_assembler> units;
    bool ended = false;
    bool size_warned = false;
};

// The index entry of unit `number` of the stream: key when its Key-Frame
// Offset is 0 and, for pictures, its Flags give an I picture.
entry_view entry_of(mxfdmux_tt demux, attached_stream& s, uint64_t number) {
    if (number >= s.index_entries.size() / index_entry_size) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(demux, &format, s.number) == 0 && format.index_entries &&
            format.index_entry_size == index_entry_size) {
            const uint8_t* first = format.index_entries;
            s.index_entries.assign(first, first + std::size_t(format.index_entry_count) * index_entry_size);
        }
    }
    entry_view view;
    if (number >= s.index_entries.size() / index_entry_size) return view;
    const uint8_t* e = s.index_entries.data() + number * index_entry_size;
    const bool picture = s.stream_type >= first_picture_type && s.stream_type <= last_picture_type;
    view.known = true;
    view.picture_type = picture ? picture_type_of(e[2]) : 0;
    view.key = e[1] == 0 && (!picture || view.picture_type == 'I');
    return view;
}

class packet_printer {
public:
    explicit packet_printer(const command_line& line) : csv_(line.csv), md5_(line.md5), count_(line.count) {}

    // The CSV header line, or in text one line naming each stream's type.
    void header(const std::vector<std::unique_ptr<attached_stream>>& streams) const {
        if (csv_) {
            std::printf(
                "stream,unit,key_offset,value_offset,size,timestamp,duration,flags,md5,pts_time,key,picture_type,"
                "timecode\n");
            return;
        }
        for (const auto& s : streams) {
            std::printf("stream %" PRId32 ": %s (stream type %" PRIu32 ")\n", s->number,
                        name_of(stream_type_names, s->stream_type), s->stream_type);
        }
    }

    bool done() const { return count_ && printed_ >= *count_; }

    void print(const unit_record& u, const entry_view& entry) {
        if (done()) return;
        ++printed_;
        const std::string pts = format_seconds(u.timestamp);
        const char* key = entry.known ? (entry.key ? "1" : "0") : "";
        const char type[2] = {entry.picture_type, 0};
        if (csv_) {
            std::printf("%" PRId32 ",%" PRIu64 ",%" PRId64 ",%" PRId64 ",%" PRIu64 ",%" PRId64 ",%" PRId64 ",%" PRIu32
                        ",%s,%s,%s,%s,%s\n",
                        u.stream, u.number, u.key_offset, u.value_offset, u.size, u.timestamp, u.duration, u.flags,
                        u.md5.c_str(), pts.c_str(), key, type, u.timecode.c_str());
            return;
        }
        std::printf(
            "stream %" PRId32 " unit %6" PRIu64 "  key %12" PRId64 "  value %12" PRId64 "  size %9" PRIu64
            "  time %s  duration %s  flags 0x%08" PRIx32 "%s%s  pts %s  key frame %s  picture %s  timecode %s\n",
            u.stream, u.number, u.key_offset, u.value_offset, u.size, format_ticks(u.timestamp).c_str(),
            format_ticks(u.duration).c_str(), u.flags, md5_ ? "  md5 " : "", u.md5.c_str(), pts.c_str(),
            entry.known ? key : "-", entry.picture_type ? type : "-", u.timecode.empty() ? "-" : u.timecode.c_str());
    }

private:
    bool csv_;
    bool md5_;
    std::optional<uint64_t> count_;
    uint64_t printed_ = 0;
};

void warn_size(attached_stream& s, const unit_record& u) {
    if (s.size_warned || u.size == u.announced_size) return;
    s.size_warned = true;
    std::fprintf(stderr,
                 "warning: stream %" PRId32 " unit %" PRIu64 ": %" PRIu64
                 " bytes delivered, the unit information records say %" PRIu64 "\n",
                 u.stream, u.number, u.size, u.announced_size);
}

// Attaches every selected stream, each with its own bufstream: in push mode
// all to one parser, which reads the interleaved body once; in pull mode each
// to a parser of its own, since a pull request of one stream passes over the
// elements of the others.
bool attach(mxfdmux_tt demux, const command_line& line, const std::vector<int32_t>& numbers, packet_printer& printer,
            std::vector<std::unique_ptr<attached_stream>>& streams) {
    const mxfdmux_parser_settings parser_settings = make_parser_settings(line.global);
    uint32_t parser = 0;
    for (int32_t number : numbers) {
        if (parser == 0 || line.pull) {
            parser = mxfDemuxNewParser(demux, &parser_settings);
            if (parser == 0) return false;
        }
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(demux, &format, number) != 0) return false;
        auto s = std::make_unique<attached_stream>();
        attached_stream* raw = s.get();
        s->number = number;
        s->parser = parser;
        s->order_key = format.order_key;
        s->stream_type = format.stream_type;
        s->bufstream = std::make_unique<tool_bufstream>(line.pull ? 0 : line.chunk);
        s->units = std::make_unique<unit_assembler>(number, 0, line.md5, [demux, raw, &printer](const unit_record& u) {
            warn_size(*raw, u);
            printer.print(u, entry_of(demux, *raw, u.number));
        });
        unit_assembler* units = s->units.get();
        s->bufstream->on_bytes = [units](const uint8_t* bytes, uint32_t count) {
            units->bytes(bytes, count);
            return true;
        };
        s->bufstream->on_info = [units](uint32_t id, const uint8_t* record, uint32_t size) {
            if (id == timing_id) units->timing(record, size);
            if (id == timecode_id) units->timecode(record, size);
            if (id == unit_info_id) units->piece(record, size);
        };
        mxfdmux_stream_settings settings{number, s->bufstream->get()};
        if (mxfDemuxAddStream(demux, parser, &settings) != 0) {
            std::fprintf(stderr, "error: stream %" PRId32 " cannot be attached\n", number);
            return false;
        }
        if (line.pull && !s->bufstream->pull_handler_installed()) {
            std::fprintf(stderr, "error: stream %" PRId32 ": the library installed no pull-mode handler\n", number);
            return false;
        }
        streams.push_back(std::move(s));
    }
    return true;
}

// The target as the user gave it: "unit 12", "12.5 s" or "byte 1024".
std::string seek_target_text(const command_line& line) {
    switch (line.seek) {
    case seek_kind::time:
        return line.seek_text + " s";
    case seek_kind::offset:
        return "byte " + line.seek_text;
    case seek_kind::unit:
        return "unit " + line.seek_text;
    default:
        return "unit 0";
    }
}

// Seeks one parser; the key unit with 0x400.
bool seek_parser(mxfdmux_tt demux, uint32_t parser, uint32_t position_flag, int64_t start, const command_line& line,
                 mxfdmux_seek_info& info) {
    info = mxfdmux_seek_info{};
    info.seek_flags =
        position_flag | MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_KEY_UNIT;
    info.start_pos = start;
    info.stop_pos = line.stop_unit;
    info.next_key_frame = line.next_key_frame ? 1 : 0;
    info.previous_key_frame = line.previous_key_frame ? 1 : 0;
    begin_seek(line.seek);
    const int32_t result = mxfDemuxSetPositions(demux, parser, &info);
    end_seek();
    if (result != 0) {
        std::fprintf(stderr, "error: cannot seek to %s: %s\n", seek_target_text(line).c_str(),
                     result == 2 ? "the position lies beyond the index or at the end of the data"
                                 : "the library refused the seek");
        return false;
    }
    return true;
}

// Seeks as asked and numbers the units from the key unit. In pull mode the
// parser of the stream whose element comes first in the content package (the
// one a shared parser would take as reference) seeks as asked, and the other
// parsers go to its key unit, where a shared parser would put them.
bool seek(mxfdmux_tt demux, const command_line& line, std::vector<std::unique_ptr<attached_stream>>& streams) {
    if (streams.empty()) return true;
    uint32_t flag = MXFDMUX_SEEK_UNITS;  // a stop without a seek starts at unit 0
    if (line.seek == seek_kind::time) flag = MXFDMUX_SEEK_TIME;
    if (line.seek == seek_kind::offset) flag = MXFDMUX_SEEK_BYTES;
    attached_stream* reference = streams.front().get();
    for (auto& s : streams) {
        if (s->order_key < reference->order_key) reference = s.get();
    }
    mxfdmux_seek_info info{};
    if (!seek_parser(demux, reference->parser, flag, line.seek_position, line, info)) return false;
    std::fprintf(stderr, "info: seek key_unit=%" PRId64 " key_time=%" PRId64 " key_offset=%" PRId64 "\n", info.key_unit,
                 info.key_time, info.key_offset);
    const int64_t key_unit = info.key_unit < 0 ? 0 : info.key_unit;
    for (auto& s : streams) {
        if (s->parser != reference->parser) {
            mxfdmux_seek_info other{};
            if (!seek_parser(demux, s->parser, MXFDMUX_SEEK_UNITS, key_unit, line, other)) return false;
        }
        s->units->restart(uint64_t(key_unit));
    }
    return true;
}

bool push_all(mxfdmux_tt demux, uint32_t parser, const packet_printer& printer) {
    while (!printer.done()) {
        const int32_t result = mxfDemuxPush(demux, parser);
        if (result == 0) return true;
        if (result < 0) {
            std::fprintf(stderr, "error: mxfDemuxPush failed\n");
            return false;
        }
    }
    return true;
}

// One piece from the library's pull handler; false on a failed request.
bool pull_piece(attached_stream& s) {
    uint8_t record[unit_info_size] = {};
    if (s.bufstream->request(unit_info_id, record, unit_info_size) == failed_request) {
        std::fprintf(stderr, "error: stream %" PRId32 ": the pull request failed\n", s.number);
        return false;
    }
    if (record[end_of_stream_byte] == 1) {
        s.ended = true;
        return true;
    }
    const uint64_t address = uint64_t(read_i64(record));
    const uint32_t size = read_u32(record + 8);
    if (size != 0 && address == 0) {
        std::fprintf(stderr, "error: stream %" PRId32 ": a piece of %" PRIu32 " bytes without an address\n", s.number,
                     size);
        return false;
    }
    s.units->bytes(reinterpret_cast<const uint8_t*>(uintptr_t(address)), size);
    if (read_u32(record + 12) & piece_starts_unit) {
        uint8_t timing[timing_size] = {};
        if (s.bufstream->request(timing_id, timing, timing_size) != failed_request) {
            s.units->timing(timing, timing_size);
        }
    }
    s.units->piece(record, unit_info_size);
    return true;
}

bool pull_all(std::vector<std::unique_ptr<attached_stream>>& streams, const packet_printer& printer) {
    for (bool active = true; active && !printer.done();) {
        active = false;
        for (auto& s : streams) {
            if (s->ended || printer.done()) continue;
            if (!pull_piece(*s)) return false;
            active = active || !s->ended;
        }
    }
    return true;
}

}  // namespace

int run_packets(const command_line& line) {
    // The bufstreams outlive the instance that holds pointers to them.
    packet_printer printer(line);
    std::vector<std::unique_ptr<attached_stream>> streams;
    int status = 0;
    demux_handle handle = open_file(line.global, line.file, line.global.convert_units, status);
    if (!handle) return status;
    mxfdmux_tt demux = handle.get();
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) return 1;
    std::vector<int32_t> numbers;
    if (!select_streams(line.streams, fi.stream_count, numbers)) return 1;
    if (numbers.empty()) {
        printer.header(streams);
        return 0;
    }

    if (!attach(demux, line, numbers, printer, streams)) return 1;
    if ((line.seek != seek_kind::none || line.stop_unit != 0) && !seek(demux, line, streams)) return 1;
    printer.header(streams);
    const bool ok = line.pull ? pull_all(streams, printer) : push_all(demux, streams.front()->parser, printer);
    if (!ok) return 1;
    for (auto& s : streams) s->units->finish();
    std::fflush(stdout);
    return 0;
}

}  // namespace mxfdemux
