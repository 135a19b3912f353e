#include "streams/tape_timecode.h"

#include "core/arith.h"
#include "metadata/store.h"

namespace mxf {

namespace {

const package_record* package_of(const timecode_component_record& timecode) {
    const sequence_record* sequence = timecode.parent_sequence;
    const track_record* track = sequence ? sequence->parent_track : nullptr;
    return track ? track->parent_package : nullptr;
}

const track_record* track_of(const source_clip_record& clip) {
    return clip.parent_sequence ? clip.parent_sequence->parent_track : nullptr;
}

bool usable(const rational& r) { return r.numerator > 0 && r.denominator > 0; }

// position x (units of `from`) in units of `to`, rounded down; false when it
// does not fit.
bool convert_position(int64_t x, const rational& from, const rational& to, int64_t& out) {
    // x x to.num x from.den / (to.den x from.num), in two checked steps.
    int64_t scale = 0, scaled = 0, divisor = 0;
    if (!checked_mul<int64_t>(to.numerator, from.denominator, scale) || !checked_mul(x, scale, scaled) ||
        !checked_mul<int64_t>(to.denominator, from.numerator, divisor) || divisor == 0) {
        return false;
    }
    out = scaled / divisor;
    return true;
}

}  // namespace

int64_t tape_start_offset(const structural_store& store, const timecode_component_record& timecode) {
    const package_record* tape = package_of(timecode);
    if (!tape || !tape->is_file_package || !store.source_clips) return 0;
    const track_record* timecode_track = timecode.parent_sequence->parent_track;
    // The timecode's frames: its track's edit rate, else its rounded base.
    rational frame_rate = timecode_track->edit_rate;
    if (!usable(frame_rate)) frame_rate = rational{int32_t(timecode.rounded_timecode_base), 1};
    if (!usable(frame_rate)) return 0;
    for (const auto& clip : store.source_clips->items) {
        if (clip->source_package != tape || clip->start_position <= 0) continue;
        const track_record* track = track_of(*clip);
        const package_record* holder = track ? track->parent_package : nullptr;
        // Only a source package (the file package) that is not the tape itself.
        if (!holder || holder == tape || !holder->is_file_package) continue;
        const rational clip_rate = usable(track->edit_rate) ? track->edit_rate : frame_rate;
        int64_t frames = 0;
        if (convert_position(clip->start_position, clip_rate, frame_rate, frames)) return frames;
        return 0;
    }
    return 0;
}

}  // namespace mxf
