/*
 * Drives the demuxer's public API over one file held in memory and notes each broken rule as text
 * in the report instead of stopping at the first. After the open it reads the records, then
 * delivers the streams to the end by push and again by pull, each time followed by seeks, all on
 * one host. When the open fails, it tries only the record calls and a few calls that must be
 * refused. The checker writes into the same report that is returned, and the checksum covers the
 * records read after the open. The case label is separate state, to be set before a run so that a
 * sanitizer death can name it.
 */
#include "robustness/whole_api.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "api_sequence.h"
#include "demux_host.h"
#include "test_system.h"

namespace mxf::test::robustness {

namespace dh = demux_host;

namespace {

// A sanitizer build that finds a fault stops the process; its death
// callback names the case first. The label is copied into a fixed buffer so
// that the callback only writes.
char case_label[512];

extern "C" void print_case_label() {
    write_stderr("robustness case: ");
    write_stderr(case_label);
    write_stderr("\n");
}

// Holds a reference to the report, which must outlive it. Its checks only record, so one bad
// result doesn't hide later ones.
class checker {
public:
    explicit checker(run_report& report) : report_(report) {}

    void problem(const std::string& phase, const std::string& what) { report_.problems.push_back(phase + ": " + what); }

    // 0 or 1, and exactly `expected` when it is given.
    void zero_or_one(const std::string& phase, int32_t result, int expected = -1) {
        // The default of -1 accepts both 0 and 1; with 1 expected, a 0 is a problem too.
        if ((result != 0 && result != 1) || (expected >= 0 && result != expected))
            problem(phase, "result " + std::to_string(result));
    }

    void seek_result(const std::string& phase, int32_t result) {
        if (result < 0 || result > 2) problem(phase, "seek result " + std::to_string(result));
    }

    // A run of pushes or pull requests: ended, failed with -1 or stopped at
    // its bound, which for a run to the end is a hang.
    void run(const std::string& phase, const dh::run_result& r, bool to_the_end) {
        if (r.failed && r.last != -1) problem(phase, "push result " + std::to_string(r.last));
        // After a seek the run is cut short on purpose, so reaching the bound is a finding only in
        // a run to the end.
        if (to_the_end && r.bound_reached)
            problem(phase, "no end after " + std::to_string(r.calls) + " calls (a hang)");
    }

    void delivery(const std::string& phase, const dh::host& h) {
        for (const dh::stream_log& l : h.logs()) {
            if (l.fault_count != 0) {
                problem(phase, "stream " + std::to_string(l.number) + ": " + std::to_string(l.fault_count) +
                                   " delivery faults, the first: " + l.faults.front());
            }
        }
    }

private:
    run_report& report_;
};

// Also called after a failed open, as long as there is a demuxer; `open` then turns the expected
// result of the file and stream calls into 1.
void read_records(mxfdmux_tt demux, bool open, run_report& report, checker& check, api_sequence::outcome& sums) {
    mxfdmux_file_info file_info{};
    const int32_t file_result = mxfDemuxGetFileInfo(demux, &file_info);
    // The file information must succeed on an open file, while the start timecode below may be
    // absent, so there either result passes.
    check.zero_or_one("mxfDemuxGetFileInfo", file_result, open ? 0 : 1);
    if (file_result == 0) {
        report.streams = file_info.stream_count;
        api_sequence::sum_bytes(sums, &file_info, sizeof file_info);
        api_sequence::sum_bytes(sums, file_info.dm_schemes, std::size_t(file_info.dm_scheme_count) * 16);
        api_sequence::sum_bytes(sums, file_info.dm_frameworks, std::size_t(file_info.dm_framework_count) * 16);
    }
    vx_time_code_t time_code{};
    const int32_t timecode_result = mxfDemuxGetStartTimecode(demux, &time_code);
    check.zero_or_one("mxfDemuxGetStartTimecode", timecode_result, open ? -1 : 1);
    if (timecode_result == 0) api_sequence::sum_bytes(sums, &time_code, sizeof time_code);
    // Static tags of the Preface, a package and an index segment, the first
    // dynamic tag and the last tag there is.
    for (uint16_t tag :
         {uint16_t(0x3c0a), uint16_t(0x3b02), uint16_t(0x4401), uint16_t(0x3f0a), uint16_t(0x8000), uint16_t(0xffff)}) {
        uint8_t identifier[16] = {};
        const int32_t r = mxfDemuxTranslateLocalTag(demux, tag, identifier);
        check.zero_or_one("mxfDemuxTranslateLocalTag", r);
        if (r == 0) api_sequence::sum_bytes(sums, identifier, sizeof identifier);
    }
    // Every stream, and the numbers just outside the range.
    for (int64_t n = -1; n <= int64_t(report.streams); ++n) {
        const bool valid = open && n >= 0 && n < int64_t(report.streams);
        const std::string which = " of stream " + std::to_string(n);
        mxfdmux_stream_info info{};
        const int32_t info_result = mxfDemuxGetStreamInfo(demux, &info, int32_t(n));
        check.zero_or_one("mxfDemuxGetStreamInfo" + which, info_result, valid ? -1 : 1);
        if (info_result == 0) api_sequence::sum_bytes(sums, &info, sizeof info);
        mxfdmux_stream_format_tt format{};
        const int32_t format_result = mxfDemuxGetStreamFormat(demux, &format, int32_t(n));
        check.zero_or_one("mxfDemuxGetStreamFormat" + which, format_result, valid ? -1 : 1);
        // The pointers and counts below are used only after a successful call.
        if (format_result != 0) continue;
        api_sequence::sum_bytes(sums, &format, sizeof format);
        // The blocks that the format points to are summed by the format's own counts, so every
        // byte those counts promise is covered.
        api_sequence::sum_bytes(sums, format.parameters, api_sequence::parameter_block_size(format.stream_type));
        api_sequence::sum_bytes(sums, format.decoder_config, format.decoder_config_length);
        api_sequence::sum_bytes(sums, format.index_entries,
                                std::size_t(format.index_entry_count) * format.index_entry_size);
        api_sequence::sum_bytes(sums, format.picture_descriptor,
                                std::size_t(format.picture_descriptor_count) * sizeof(mxfdmux_picture_descriptor));
    }
}

// The entries of the first attached stream's index.
int64_t indexed_units(const dh::host& h) {
    // Gives 0 when no stream is attached or its format can't be had; the unit seeks then aim at 0
    // and 10.
    for (const dh::stream_log& l : h.logs()) {
        if (!l.attached) continue;
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(h.demux(), &format, l.number) != 0) return 0;
        return int64_t(format.index_entry_count);
    }
    return 0;
}

struct seek_target {
    const char* name;
    uint32_t flags;
    int64_t start_pos;
    uint8_t next_key_frame = 0, previous_key_frame = 0;
};

// Added to every target, so each seek also has to work out the key time, offset and unit.
constexpr uint32_t seek_outputs =
    MXFDMUX_SEEK_RETURN_KEY_TIME | MXFDMUX_SEEK_RETURN_KEY_OFFSET | MXFDMUX_SEEK_RETURN_KEY_UNIT;

// Unit targets come from the index and byte targets from the file size. With 12 entries the middle
// is unit 6 and the one beyond is 22. `all` raises the list from four targets to ten, adding key
// frame, time and past-the-end seeks.
std::vector<seek_target> seek_targets(const dh::host& h, std::size_t size, bool all) {
    const int64_t units = indexed_units(h);
    const int64_t middle = units / 2;
    std::vector<seek_target> targets = {
        {"unit 0", MXFDMUX_SEEK_UNITS | seek_outputs, 0},
        {"the middle unit", MXFDMUX_SEEK_UNITS | seek_outputs | MXFDMUX_SEEK_RETURN_TIMESTAMPS, middle},
        {"beyond the last unit", MXFDMUX_SEEK_UNITS | seek_outputs, units + 10},
        {"the middle offset", MXFDMUX_SEEK_BYTES | seek_outputs, int64_t(size / 2)},
    };
    if (all) {
        targets.push_back({"the middle unit, next key frame", MXFDMUX_SEEK_UNITS | seek_outputs, middle, 1, 0});
        targets.push_back({"the middle unit, previous key frame", MXFDMUX_SEEK_UNITS | seek_outputs, middle, 0, 1});
        targets.push_back({"one second", MXFDMUX_SEEK_TIME | seek_outputs, 27000000});
        targets.push_back({"one second, previous key frame", MXFDMUX_SEEK_TIME | seek_outputs, 27000000, 0, 1});
        targets.push_back({"beyond the end of the file", MXFDMUX_SEEK_BYTES | seek_outputs, int64_t(size) * 2});
        targets.push_back(
            {"the middle offset, next key frame", MXFDMUX_SEEK_BYTES | seek_outputs, int64_t(size / 2), 1, 0});
    }
    return targets;
}

void seek_and_go_on(dh::host& h, std::size_t size, const run_limits& limits, bool all, const std::string& mode,
                    checker& check) {
    // Nothing is attached anew between targets, so each seek starts from wherever the run before
    // it left the parser.
    for (const seek_target& t : seek_targets(h, size, all)) {
        const std::string phase = mode + ", seek to " + t.name;
        mxfdmux_seek_info info{};
        info.start_pos = t.start_pos;
        info.seek_flags = t.flags;
        info.next_key_frame = t.next_key_frame;
        info.previous_key_frame = t.previous_key_frame;
        check.seek_result(phase, h.set_positions(info));
        check.run(phase, h.run(limits.calls_after_seek), false);
        check.delivery(phase, h);
    }
    const std::string phase = mode + ", mxfDemuxSeek to the middle offset";
    // The plain offset seek is a separate entry point from set_positions, so it gets its own turn.
    check.seek_result(phase, h.seek_offset(int64_t(size / 2)));
    check.run(phase, h.run(limits.calls_after_seek), false);
    check.delivery(phase, h);
}

uint64_t complete_units(const dh::host& h) {
    uint64_t n = 0;
    for (const dh::stream_log& l : h.logs()) n += l.complete_units();
    return n;
}

uint32_t attached_streams(const dh::host& h) {
    uint32_t n = 0;
    for (const dh::stream_log& l : h.logs()) n += l.attached ? 1 : 0;
    return n;
}

// Adds up the index entries of the attached streams only; a stream whose format can't be read adds
// none.
uint64_t bound_of(const dh::host& h, std::size_t size) {
    uint64_t units = 0;
    for (const dh::stream_log& l : h.logs()) {
        mxfdmux_stream_format_tt format{};
        if (l.attached && mxfDemuxGetStreamFormat(h.demux(), &format, l.number) == 0) units += format.index_entry_count;
    }
    return call_bound(size, attached_streams(h), units);
}

}  // namespace

uint64_t call_bound(std::size_t file_size, uint32_t streams, uint64_t indexed_units) {
    // Each stream gets a sixteenth of the file size plus 1000 calls, so that even a tiny file has
    // room to finish. For 64000 bytes, two streams and 24 indexed units that is 2 * (4000 + 1000)
    // + 24 = 10024.
    return uint64_t(streams) * (4 * uint64_t(file_size) / 64 + 1000) +
           std::min(indexed_units, uint64_t(streams) * file_size);
}

void set_case_label(const std::string& label) {
    // A static initializer, so the callback is installed once, at the first label.
    static const bool installed = [] {
        on_sanitizer_death(print_case_label);
        return true;
    }();
    (void)installed;
    // The last byte of the static buffer is never written and stays zero, so a label of 511
    // characters or more is cut but still terminated. A shorter label is padded with zeros, which
    // wipes what was left of a longer one.
    std::strncpy(case_label, label.c_str(), sizeof case_label - 1);
}

run_report run_whole_api(const uint8_t* data, std::size_t size, const mxfdmux_settings& settings,
                         const run_limits& limits) {
    run_report report;
    checker check(report);
    dh::host h(settings);
    report.open_result = h.open_bytes(data, size);
    if (report.open_result < 0 || report.open_result > 2)
        check.problem("mxfDemuxOpen", "result " + std::to_string(report.open_result));
    // Results 1 and 2 are allowed answers of the open, but only 0 goes on to delivery.
    const bool open = report.open_result == 0;

    api_sequence::outcome sums;
    if (h.demux()) read_records(h.demux(), open, report, check, sums);
    if (!open) {
        if (h.demux()) {
            mxfdmux_parser_settings parser_settings{};
            // Without an open file there must be no parser (0), the push must fail with -1 and the
            // seek must return 1.
            const uint32_t parser = mxfDemuxNewParser(h.demux(), &parser_settings);
            if (parser != 0) check.problem("mxfDemuxNewParser without a file", "parser " + std::to_string(parser));
            if (mxfDemuxPush(h.demux(), 1) != -1) check.problem("mxfDemuxPush without a file", "not -1");
            check.zero_or_one("mxfDemuxSeek without a file", mxfDemuxSeek(h.demux(), 1, 0), 1);
        }
        report.messages = h.sent().all();
        report.checksum = sums.checksum;
        return report;
    }

    dh::options push;
    push.chunk_limit = limits.chunk_limit;
    push.digests = limits.digests;
    if (h.attach({}, push)) {
        report.attached = attached_streams(h);
        // The bound is worked out after the attach, because it counts attached streams.
        const dh::run_result r = h.run(bound_of(h, size));
        check.run("push to the end", r, true);
        check.delivery("push to the end", h);
        report.push_ended = r.ended;
        // Taken before the seeks, which run the delivery again and would blur the count for the
        // whole file.
        report.units_pushed = complete_units(h);
        seek_and_go_on(h, size, limits, true, "push mode", check);
    } else if (!h.parsers().empty() && mxfDemuxPush(h.demux(), h.parsers().front()) != -1) {
        check.problem("push without an attached stream", "not -1");
    }

    dh::options pull;
    pull.mode = dh::delivery::pull;
    pull.digests = limits.digests;
    // Attaches the same host again, so pull mode starts after all the push mode seeks rather than
    // on a fresh open.
    if (h.attach({}, pull)) {
        const dh::run_result r = h.run(bound_of(h, size));
        check.run("pull to the end", r, true);
        check.delivery("pull to the end", h);
        report.pull_ended = r.ended;
        report.units_pulled = complete_units(h);
        // Pull mode gets the short list of four targets, plus the offset seek.
        seek_and_go_on(h, size, limits, false, "pull mode", check);
    }
    h.close();
    // Read after the close, so that messages sent while closing are included.
    report.messages = h.sent().all();
    report.checksum = sums.checksum;
    return report;
}

}  // namespace mxf::test::robustness
