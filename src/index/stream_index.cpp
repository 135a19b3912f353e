// Completing a stream index: ordering by offset, the compact copy handed out
// through the stream format record, and the timestamps of the new entries.
#include "index/stream_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <new>
#include <vector>

#include "core/arith.h"
#include "index/index_build.h"
#include "streams/stream_record.h"
#include "streams/unit_samples.h"

namespace mxf {

namespace {

// Entries are only ever appended between completions, and each completion
// leaves them in offset order: only the entries from the last one known to be
// in order (completed, or seen in order by the builder) need looking at.
bool offset_before(const index_entry& a, const index_entry& b) { return a.offset < b.offset; }

bool ordered_by_offset(const std::vector<index_entry>& entries, std::size_t known) {
    const std::size_t from = known > 0 ? std::min(known, entries.size()) - 1 : 0;
    return std::is_sorted(entries.begin() + std::ptrdiff_t(from), entries.end(), offset_before);
}

void sort_with_pos_table(stream_index& index) {
    const std::size_t count = index.entries.size();
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return offset_before(index.entries[a], index.entries[b]); });
    std::vector<index_entry> entries;
    std::vector<pos_table_entry> pos_table;
    entries.reserve(index.entries.capacity());
    pos_table.reserve(count);
    for (std::size_t i : order) {
        entries.push_back(index.entries[i]);
        pos_table.push_back(pos_table_of(index, i));
    }
    index.entries.swap(entries);
    index.pos_table.swap(pos_table);
}

// Orders the entries by offset, equal offsets kept in their order, and the
// Pos Table rationals with them. False when there is no memory for moving
// the rationals along; the index is then as it was.
bool sort_by_offset(stream_index& index) {
    if (index.pos_table.empty()) {
        // Sorts in place when it cannot get a buffer.
        std::stable_sort(index.entries.begin(), index.entries.end(), offset_before);
        return true;
    }
    try {
        sort_with_pos_table(index);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int8_t negated(int8_t v) { return static_cast<int8_t>(-static_cast<int>(v)); }

}  // namespace

bool exposes_position(const stream_record& stream) { return stream.xdcam_proxy != 0 || stream.wave_0b_audio != 0; }

result grow_compact_index(instance& inst, stream_index& index, std::size_t count) {
    // The record counts entries in 32 bits and the message counts bytes in an int.
    if (count > std::numeric_limits<int32_t>::max() / compact_entry_size) return result::failure;
    if (count > index.compact_capacity) {
        const std::size_t bytes = count * compact_entry_size;
        void* grown = inst.callbacks.realloc(inst.callbacks.context, index.compact.get(), bytes);
        if (!grown) {
            report_error(inst, "demux_mxf - Unable to allocate %d bytes for index entries data",
                         static_cast<int>(bytes));
            return result::failure;
        }
        (void)index.compact.release();
        index.compact = owned_array<uint8_t>(static_cast<uint8_t*>(grown), buffer_deleter<uint8_t>{&inst});
        index.compact_capacity = static_cast<uint32_t>(count);
    }
    return result::ok;
}

namespace {

// Rewrites the compact array from `first` on and points the format record at it.
void publish_compact_index(stream_record& stream, std::size_t first) {
    stream_index& index = stream.index;
    const std::size_t count = index.entries.size();
    const bool with_position = exposes_position(stream);
    for (std::size_t i = first; i < count; ++i) {
        write_compact_entry(index.compact.get() + i * compact_entry_size, index.entries[i], with_position);
    }
    stream.format.index_entries = index.compact.get();
    stream.format.index_entry_count = static_cast<uint32_t>(count);
    stream.format.index_entry_size = compact_entry_size;
}

}  // namespace

// Duration of unit k in 27 MHz ticks, as completion times it.
int64_t unit_duration_of(const stream_record& stream, std::size_t k) {
    const stream_index& index = stream.index;
    if (index.has_pos_table) {
        // The Pos Table value is the unit's presentation time relative to
        // its edit unit, in seconds (SMPTE ST 377-1 clause 11.3.2.3).
        // Values from a damaged file saturate instead of overflowing.
        int64_t d = sub_saturated(stream.unit_duration_27mhz,
                                  truncate_to_int64(pos_table_of(index, k).value * double(ticks_per_second)));
        if (k + 1 < index.entries.size()) {
            d = add_saturated(d, truncate_to_int64(pos_table_of(index, k + 1).value * double(ticks_per_second)));
        }
        return d;
    }
    if (stream.is_audio) {
        const uint32_t rate = stream.audio_block.samples_per_second;
        // Sound without a sample rate (only essence outside the tables opens
        // so) is timed by its unit duration like other streams.
        if (rate == 0) return stream.unit_duration_27mhz;
        const int64_t samples = samples_in_unit(stream, k);
        return (samples * ticks_per_second + rate / 2) / rate;
    }
    return stream.unit_duration_27mhz;
}

namespace {

// unit_duration_of for one completion: what does not change from unit to
// unit (a constant duration, the five durations of a sound cadence) is
// worked out once.
class unit_durations {
public:
    explicit unit_durations(const stream_record& stream) : stream_(stream) {
        if (stream.index.has_pos_table) return;
        if (stream.is_audio) {
            for (std::size_t k = 0; k < cycle_.size(); ++k) cycle_[k] = unit_duration_of(stream, k);
            rule_ = rule::cadence;
        } else {
            constant_ = stream.unit_duration_27mhz;
            rule_ = rule::constant;
        }
    }
    int64_t operator()(std::size_t k) const {
        switch (rule_) {
        case rule::constant:
            return constant_;
        case rule::cadence:
            return cycle_[k % cycle_.size()];
        case rule::per_unit:
            break;
        }
        return unit_duration_of(stream_, k);
    }

private:
    enum class rule { per_unit, constant, cadence };
    const stream_record& stream_;
    rule rule_ = rule::per_unit;
    int64_t constant_ = 0;
    std::array<int64_t, 5> cycle_{};
};

struct time_pair {
    int64_t time;
    int64_t duration;
};

// Temporal Offsets are 8-bit: a unit is shown at most this many slots away
// from where it is stored.
constexpr std::size_t largest_reorder_distance = 128;

// The pairs of the slots [low, first), completed before: worked out again
// backwards from the running time at `first`.
std::vector<time_pair> pairs_before(const unit_durations& durations, std::size_t low, std::size_t first,
                                    int64_t time_at_first) {
    std::vector<time_pair> earlier(first - low);
    int64_t t = time_at_first;
    for (std::size_t k = first; k-- > low;) {
        const int64_t d = durations(k);
        t = sub_saturated(t, d);
        earlier[k - low] = {t, d};
    }
    return earlier;
}

// Slot g takes the running time, which then grows by the unit's duration.
// Unit durations depend on the Pos Table values only, never on the
// timestamps written, so the pairs are made as the slots are visited.
time_pair next_pair(const unit_durations& durations, std::size_t g, int64_t& running_time) {
    const time_pair p{running_time, durations(g)};
    running_time = add_saturated(running_time, p.duration);
    return p;
}

// Returns whether the compact copy of the entries timed was written too
// (the plain case does it in the same pass).
bool give_timestamps(stream_record& stream, std::size_t first) {
    stream_index& index = stream.index;
    const std::size_t count = index.entries.size();
    if (first >= count) return true;
    const unit_durations durations(stream);

    auto in_index = [&](int64_t position) { return position >= 0 && position < static_cast<int64_t>(count); };
    auto done_before = [&](std::size_t g, int64_t moved) { return g < first && moved < static_cast<int64_t>(first); };
    // A unit completed before may be shown in a slot that comes only now,
    // and a slot completed before may show a unit that comes only now: the
    // pairs of the slots just before `first` are worked out again, so that
    // completing an index in parts times it as completing it at once does.
    const std::size_t low = first - std::min(first, largest_reorder_distance);
    const bool with_position = exposes_position(stream);
    bool compact_written = false;
    bool offsets_cleared = false;

    if (index.reordered) {
        // The Temporal Offset of presentation slot g names the stored unit
        // shown there; the slots are visited in order.
        // Timing changes nothing the compact copy shows of pictures: their
        // copy is written in the same pass.
        const std::vector<time_pair> earlier = pairs_before(durations, low, first, index.running_time);
        uint8_t* compact = stream.is_video ? index.compact.get() : nullptr;
        for (std::size_t g = low; g < count; ++g) {
            const time_pair p = g < first ? earlier[g - low] : next_pair(durations, g, index.running_time);
            const int64_t moved = static_cast<int64_t>(g) + index.entries[g].temporal_offset;
            if (compact && g >= first) {
                write_compact_entry(compact + g * compact_entry_size, index.entries[g], with_position);
            }
            if (!in_index(moved) || done_before(g, moved)) continue;
            index.entries[static_cast<std::size_t>(moved)].timestamp = p.time;
            index.entries[static_cast<std::size_t>(moved)].duration = p.duration;
        }
        compact_written = compact != nullptr;
    } else if (index.resorted) {
        // Entry g takes the pair of slot g + its Temporal Offset, before or after it.
        const int64_t time_at_first = index.running_time;
        std::vector<time_pair> pairs;
        pairs.reserve(count - first);
        for (std::size_t k = first; k < count; ++k) pairs.push_back(next_pair(durations, k, index.running_time));
        const std::vector<time_pair> earlier = pairs_before(durations, low, first, time_at_first);
        for (std::size_t g = low; g < count; ++g) {
            const int64_t moved = static_cast<int64_t>(g) + index.entries[g].temporal_offset;
            if (done_before(g, moved)) continue;
            time_pair p{};
            if (moved >= static_cast<int64_t>(first) && moved < static_cast<int64_t>(count)) {
                p = pairs[static_cast<std::size_t>(moved) - first];
            } else if (moved >= static_cast<int64_t>(low) && moved < static_cast<int64_t>(first)) {
                p = earlier[static_cast<std::size_t>(moved) - low];
            } else {
                continue;
            }
            index.entries[g].timestamp = p.time;
            index.entries[g].duration = p.duration;
        }
    } else {
        // One pass: times, the offsets cleared, the compact copy.
        const bool clear_offsets = !stream.is_video;
        uint8_t* compact = index.compact.get();
        for (std::size_t g = first; g < count; ++g) {
            index_entry& e = index.entries[g];
            const time_pair p = next_pair(durations, g, index.running_time);
            e.timestamp = p.time;
            e.duration = p.duration;
            if (clear_offsets) {
                e.temporal_offset = 0;
                e.key_frame_offset = 0;
            }
            write_compact_entry(compact + g * compact_entry_size, e, with_position);
        }
        compact_written = offsets_cleared = true;
    }
    if (!stream.is_video && !offsets_cleared) {
        for (std::size_t g = first; g < count; ++g) {
            index.entries[g].temporal_offset = 0;
            index.entries[g].key_frame_offset = 0;
        }
    }
    // The last pair's time plus its duration is the running time now.
    index.total_time = sub_saturated<int64_t>(index.running_time, 1);
    return compact_written;
}

}  // namespace

result complete_stream_index(instance& inst, stream_record& stream) {
    stream_index& index = stream.index;
    std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(index.completed_count, index.entries.size()));

    const std::size_t known = std::max<std::size_t>(
        first, static_cast<std::size_t>(std::min<uint64_t>(index.ordered_count, index.entries.size())));
    if (!ordered_by_offset(index.entries, known)) {
        if (!sort_by_offset(index)) {
            report_error(inst, "demux_mxf - Unable to copy indexes into the API structure");
            return result::failure;
        }
        for (index_entry& e : index.entries) {
            e.temporal_offset = negated(e.temporal_offset);
            e.key_frame_offset = negated(e.key_frame_offset);
        }
        index.resorted = 1;
        // Sorting moves entries that were completed before: complete all again.
        first = 0;
        index.running_time = 0;
    }

    // The compact copy is made room for first: when it cannot be, the
    // entries are left to be timed by the next completion. Timing clears the
    // offsets of streams other than pictures, which the copy must show as
    // well: it is written with the timing or after it.
    if (failed(grow_compact_index(inst, index, index.entries.size()))) {
        report_error(inst, "demux_mxf - Unable to copy indexes into the API structure");
        return result::failure;
    }
    // Entries read with their own timing keep it: they are copied as they
    // stand, and the running time goes on from the last of them.
    const std::size_t kept = std::max(
        first, static_cast<std::size_t>(std::min<uint64_t>(index.kept_timing_count, index.entries.size())));
    if (kept > first) {
        const bool with_position = exposes_position(stream);
        for (std::size_t g = first; g < kept; ++g) {
            index_entry& e = index.entries[g];
            if (!stream.is_video) e.temporal_offset = e.key_frame_offset = 0;
            write_compact_entry(index.compact.get() + g * compact_entry_size, e, with_position);
            index.running_time = std::max(index.running_time, add_saturated(e.timestamp, e.duration));
        }
        index.total_time = sub_saturated<int64_t>(index.running_time, 1);
    }
    const bool written = give_timestamps(stream, kept);
    publish_compact_index(stream, written ? index.entries.size() : kept);

    index.completed_count = index.entries.size();
    index.timed_count = index.entries.size();

    if (index.unit_count <= 0) {
        index.unit_count =
            sub_saturated(clamp_to_int64(index.completed_count), clamp_to_int64(stream.format.origin_offset));
    }
    return result::ok;
}

result refresh_index_before_format(instance& inst, stream_record& stream) {
    const stream_index& index = stream.index;
    const bool growing_mode = index.mode == index_mode::constant || index.mode == index_mode::sequential;
    if (!stream.marked_for_scanning || !growing_mode || index.entries.size() <= index.completed_count) {
        return result::ok;
    }
    return complete_stream_index(inst, stream);
}

void clear_entries(stream_index& index) {
    index.entries.clear();
    index.pos_table.clear();
    index.ordered_count = 0;
    index.timed_count = 0;
    index.kept_timing_count = 0;
    index.completed_count = 0;
    index.running_time = 0;
    index.total_time = 0;
}

void release_stream_index(stream_index& index) {
    index.deferred = 0;
    index.deferred_count = 0;
    std::vector<index_table_run>().swap(index.deferred_runs);
    index.compact.reset();
    index.compact_capacity = 0;
    clear_entries(index);
    std::vector<index_entry>().swap(index.entries);
    std::vector<pos_table_entry>().swap(index.pos_table);
}

}  // namespace mxf
