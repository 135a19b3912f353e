#include "metadata/descriptor_sets.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {

// ---- Item tables ------------------------------------------------------------------
//
// The rows of a base record are written once, as templates over the record
// that inherits them, and joined with the rows of each kind at compile time.
// Every array takes its size from its rows.

template <std::size_t A, std::size_t B>
constexpr std::array<item_field, A + B> join(const std::array<item_field, A>& a, const std::array<item_field, B>& b) {
    // The braces give the array a value before the loops copy into it, which a constant expression
    // needs here. With A = 7 and B = 26 the result has 33 rows: indices 0 to 6 come from the base
    // and 7 to 32 from the kind itself.
    std::array<item_field, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// These tags have names because a handler or more than one table refers to them, and the places
// must agree. Tags used by a single row are written in that row.
constexpr uint16_t tag_instance_uid = 0x3c0a;
constexpr uint16_t tag_transfer_characteristic = 0x3210;
constexpr uint16_t tag_colour_primaries = 0x3219;
constexpr uint16_t tag_coding_equations = 0x321a;
constexpr uint16_t tag_subdescriptor_uids = 0x3f01;

// R is the record that will really be filled, not the base that declares the fields. Handlers and
// rows receive the record as a void pointer, so a table built for one R must not be used with a
// record of another type.
template <class R>
constexpr std::array file_descriptor_items{
    item<&file_descriptor_head::instance_uid, R>(tag_instance_uid),
    item<&file_descriptor_head::generation_uid, R>(0x0102),
    item<&file_descriptor_head::linked_track_id, R>(0x3006),
    item<&file_descriptor_head::sample_rate, R>(0x3001),
    item<&file_descriptor_head::container_duration, R>(0x3002),
    item<&file_descriptor_head::essence_container, R>(0x3004),
    item<&file_descriptor_head::codec, R>(0x3005),
};

template <class R>
constexpr std::array picture_own_items{
    // Within each size pair the height has the lower tag: 3202 and 3203 for stored, 3204 and 3205
    // for sampled, 3208 and 3209 for display. The x and y offsets run the other way, x first, so
    // the tags cannot be filled in by counting upwards.
    item<&picture_descriptor_record::signal_standard, R>(0x3215),
    item<&picture_descriptor_record::frame_layout, R>(0x320c),
    item<&picture_descriptor_record::stored_width, R>(0x3203),
    item<&picture_descriptor_record::stored_height, R>(0x3202),
    item<&picture_descriptor_record::stored_f2_offset, R>(0x3216),
    item<&picture_descriptor_record::sampled_width, R>(0x3205),
    item<&picture_descriptor_record::sampled_height, R>(0x3204),
    item<&picture_descriptor_record::sampled_x_offset, R>(0x3206),
    item<&picture_descriptor_record::sampled_y_offset, R>(0x3207),
    item<&picture_descriptor_record::display_width, R>(0x3209),
    item<&picture_descriptor_record::display_height, R>(0x3208),
    item<&picture_descriptor_record::display_x_offset, R>(0x320a),
    item<&picture_descriptor_record::display_y_offset, R>(0x320b),
    item<&picture_descriptor_record::display_f2_offset, R>(0x3217),
    item<&picture_descriptor_record::aspect_ratio, R>(0x320e),
    item<&picture_descriptor_record::active_format_descriptor, R>(0x3218),
    item<&picture_descriptor_record::video_line_map, R>(0x320d),
    item<&picture_descriptor_record::alpha_transparency, R>(0x320f),
    item<&picture_descriptor_record::transfer_characteristic, R>(tag_transfer_characteristic),
    item<&picture_descriptor_record::image_alignment_offset, R>(0x3211),
    item<&picture_descriptor_record::image_start_offset, R>(0x3213),
    item<&picture_descriptor_record::image_end_offset, R>(0x3214),
    item<&picture_descriptor_record::field_dominance, R>(0x3212),
    item<&picture_descriptor_record::picture_essence_coding, R>(0x3201),
    item<&picture_descriptor_record::coding_equations, R>(tag_coding_equations),
    item<&picture_descriptor_record::colour_primaries, R>(tag_colour_primaries),
};
// The seven file descriptor rows come first, then the 26 picture rows, 33 in all. CDCI, RGBA and
// MPEG records reuse this table with their own R.
template <class R>
constexpr auto picture_items = join(file_descriptor_items<R>, picture_own_items<R>);

constexpr std::array cdci_own_items{
    item<&cdci_descriptor_record::component_depth>(0x3301),
    item<&cdci_descriptor_record::horizontal_subsampling>(0x3302),
    item<&cdci_descriptor_record::vertical_subsampling>(0x3308),
    item<&cdci_descriptor_record::colour_siting>(0x3303),
    item<&cdci_descriptor_record::reversed_byte_order>(0x330b),
    item<&cdci_descriptor_record::padding_bits>(0x3307),
    item<&cdci_descriptor_record::alpha_sample_depth>(0x3309),
    item<&cdci_descriptor_record::black_reference_level>(0x3304),
    item<&cdci_descriptor_record::white_reference_level>(0x3305),
    item<&cdci_descriptor_record::colour_range>(0x3306),
};
// Ten more rows on top of the 33 picture rows make 43. The join spans three levels of record, so
// each row must be built for the CDCI record, including those of the bases.
constexpr auto cdci_items = join(picture_items<cdci_descriptor_record>, cdci_own_items);

// An MPEG video descriptor is a CDCI descriptor too: its sampling items.
constexpr std::array mpeg_cdci_items{
    item<&mpeg_descriptor_record::component_depth>(0x3301),
    item<&mpeg_descriptor_record::horizontal_subsampling>(0x3302),
    item<&mpeg_descriptor_record::vertical_subsampling>(0x3308),
};
constexpr auto mpeg_items = join(picture_items<mpeg_descriptor_record>, mpeg_cdci_items);

// PixelLayout (3401) and Palette are not read.
constexpr std::array rgba_own_items{
    item<&rgba_descriptor_record::component_max_ref>(0x3406),  item<&rgba_descriptor_record::component_min_ref>(0x3407),
    item<&rgba_descriptor_record::alpha_max_ref>(0x3408),      item<&rgba_descriptor_record::alpha_min_ref>(0x3409),
    item<&rgba_descriptor_record::scanning_direction>(0x3405),
};
constexpr auto rgba_items = join(picture_items<rgba_descriptor_record>, rgba_own_items);

template <class R>
constexpr std::array sound_own_items{
    item<&sound_descriptor_record::audio_sampling_rate, R>(0x3d03),
    item<&sound_descriptor_record::locked, R>(0x3d02),
    item<&sound_descriptor_record::audio_reference_level, R>(0x3d04),
    item<&sound_descriptor_record::electro_spatial_formulation, R>(0x3d05),
    item<&sound_descriptor_record::channel_count, R>(0x3d07),
    item<&sound_descriptor_record::quantization_bits, R>(0x3d01),
    item<&sound_descriptor_record::dial_norm, R>(0x3d0c),
    item<&sound_descriptor_record::sound_essence_coding, R>(0x3d06),
};
// Seven file rows and eight sound rows give 15. The wave table adds three to these and the AES3
// table three more, ending at 21, so a row added here reaches all three kinds of sound descriptor.
template <class R>
constexpr auto sound_items = join(file_descriptor_items<R>, sound_own_items<R>);

template <class R>
constexpr std::array wave_own_items{
    item<&wave_descriptor_record::block_align, R>(0x3d0a),
    item<&wave_descriptor_record::sequence_offset, R>(0x3d0b),
    item<&wave_descriptor_record::average_bytes_per_second, R>(0x3d09),
};
template <class R>
constexpr auto wave_items = join(sound_items<R>, wave_own_items<R>);

// The channel status and user data items (3d10 to 3d13) are not read.
constexpr std::array aes3_own_items{
    item<&aes3_descriptor_record::emphasis>(0x3d0d),
    item<&aes3_descriptor_record::block_start_offset>(0x3d0f),
    item<&aes3_descriptor_record::auxiliary_bits_mode>(0x3d08),
};
constexpr auto aes3_items = join(wave_items<aes3_descriptor_record>, aes3_own_items);

constexpr std::array other_own_items{
    item<&other_descriptor_record::frame_layout>(0x320c),
    item<&other_descriptor_record::stored_width>(0x3203),
    item<&other_descriptor_record::stored_height>(0x3202),
    item<&other_descriptor_record::picture_essence_coding>(0x3201),
    item<&other_descriptor_record::data_essence_coding>(0x3e01),
};
constexpr auto other_items = join(sound_items<other_descriptor_record>, other_own_items);

constexpr std::array data_own_items{item<&data_descriptor_record::data_essence_coding>(0x3e01)};
// VBI and ANC descriptors both use this table and the same record type; only the list that
// receives the record tells them apart afterwards.
constexpr auto data_items = join(file_descriptor_items<data_descriptor_record>, data_own_items);

// SubDescriptorUIDs (3f01) is read by multiple_descriptor_item.
constexpr std::array multiple_items{
    item<&file_descriptor_head::instance_uid, multiple_descriptor_record>(tag_instance_uid)};

// The one HEVC item found by its tag. hevc_item lets this tag through and claims the others.
constexpr std::array hevc_static_items{item<&hevc_subdescriptor_record::instance_uid>(tag_instance_uid)};

// A tag listed twice would leave its second row dead.
template <std::size_t N>
constexpr bool tags_unique(const std::array<item_field, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (rows[i].tag == rows[j].tag) return false;
        }
    }
    return true;
}
static_assert(tags_unique(picture_items<picture_descriptor_record>) && tags_unique(cdci_items) &&
              tags_unique(rgba_items) && tags_unique(sound_items<sound_descriptor_record>) &&
              tags_unique(wave_items<wave_descriptor_record>) && tags_unique(aes3_items) && tags_unique(data_items) &&
              tags_unique(mpeg_items));

// ---- Items known by UL ------------------------------------------------------------------
//
// The AVC and HEVC sub-descriptor items are told apart by one byte of their
// UL; a row's `tag` holds that byte.

struct ul_keyed_items {
    // The byte at variable_byte is skipped when comparing, so its value here has no effect on a
    // match.
    mxf_ul pattern;         // the UL with the variable byte 0
    // Counted from 0, so 13 means the fourteenth byte of the 16.
    uint8_t variable_byte;  // index of the byte that selects the row
    // Not owned: points into a constexpr array of static lifetime, and row_count must be the size
    // of that same array.
    const item_field* rows;
    std::size_t row_count;
};

bool in_family(const ul_keyed_items& items, const mxf_ul& ul) {
    for (unsigned i = 0; i < 16; ++i) {
        // The 15 other bytes must all be equal, including byte 7, in which the AVC and HEVC
        // patterns differ (0e and 0d).
        if (i != items.variable_byte && ul.bytes[i] != items.pattern.bytes[i]) return false;
    }
    return true;
}

// The row `ul` selects, or null when `ul` is not of the family.
const item_field* find_ul_item(const ul_keyed_items& items, const mxf_ul& ul) {
    // The family test must come first: the selecting byte has a meaning only within its family,
    // and a foreign UL could hold the same value at that index.
    if (!in_family(items, ul)) return nullptr;
    const item_field* end = items.rows + items.row_count;
    // For an AVC UL ending in 01 0b 00 00, byte 13 is 0b and the maximum_bit_rate row is returned.
    // With 02 in that place no row matches, the search stops at the end and the caller gets null,
    // just as for a foreign UL.
    const item_field* row =
        std::find_if(items.rows, end, [&](const item_field& f) { return f.tag == ul.bytes[items.variable_byte]; });
    return row == end ? nullptr : row;
}

// SMPTE ST 381-3 AVC sub-descriptor items: 06 0e 2b 34 01 01 01 0e 04 01 06 06 01 NN 00 00.
constexpr std::array avc_rows{
    item<&avc_subdescriptor_record::decoding_delay>(0x0e),
    item<&avc_subdescriptor_record::constant_b_picture_flag>(0x03),
    item<&avc_subdescriptor_record::coded_content_kind>(0x04),
    item<&avc_subdescriptor_record::closed_gop_indicator>(0x06),
    item<&avc_subdescriptor_record::identical_gop_indicator>(0x07),
    item<&avc_subdescriptor_record::maximum_gop_size>(0x08),
    item<&avc_subdescriptor_record::maximum_b_picture_count>(0x09),
    item<&avc_subdescriptor_record::maximum_bit_rate>(0x0b),
    item<&avc_subdescriptor_record::average_bit_rate>(0x14),
    item<&avc_subdescriptor_record::profile>(0x0a),
    item<&avc_subdescriptor_record::profile_constraint>(0x0c),
    item<&avc_subdescriptor_record::level>(0x0d),
    item<&avc_subdescriptor_record::maximum_reference_frames>(0x0f),
    item<&avc_subdescriptor_record::sequence_parameter_set_flag>(0x10),
    item<&avc_subdescriptor_record::picture_parameter_set_flag>(0x11),
};
// The initialiser holds the UL, the index 13 of its NN byte, and the rows. Index and pattern
// belong together: moving one without the other would make the comparison skip a fixed byte.
constexpr ul_keyed_items avc_items{
    {{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x0e, 0x04, 0x01, 0x06, 0x06, 0x01, 0x00, 0x00, 0x00}},
    13,
    avc_rows.data(),
    avc_rows.size()};
// Here the uniqueness test works on UL bytes, since these rows keep their selector in the tag
// field.
static_assert(tags_unique(avc_rows));

// SMPTE ST 381-1 MPEG-2 video descriptor items: 06 0e 2b 34 01 01 01 05 04 01 06 02 01 NN 00 00.
constexpr std::array mpeg_video_rows{
    item<&mpeg_descriptor_record::closed_gop>(0x06),        item<&mpeg_descriptor_record::identical_gop>(0x07),
    item<&mpeg_descriptor_record::max_gop>(0x08),           item<&mpeg_descriptor_record::b_picture_count>(0x09),
    item<&mpeg_descriptor_record::profile_and_level>(0x0a), item<&mpeg_descriptor_record::bit_rate>(0x0b),
};
constexpr ul_keyed_items mpeg_video_items{
    {{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x05, 0x04, 0x01, 0x06, 0x02, 0x01, 0x00, 0x00, 0x00}},
    13,
    mpeg_video_rows.data(),
    mpeg_video_rows.size()};
static_assert(tags_unique(mpeg_video_rows));

// HEVC sub-descriptor items: 06 0e 2b 34 01 01 01 0d 0e 15 00 00 02 01 NN 00.
constexpr std::array hevc_rows{
    item<&hevc_subdescriptor_record::item_01>(0x01),  item<&hevc_subdescriptor_record::item_02>(0x02),
    item<&hevc_subdescriptor_record::item_03>(0x03),  item<&hevc_subdescriptor_record::item_04>(0x04),
    item<&hevc_subdescriptor_record::item_05>(0x05),  item<&hevc_subdescriptor_record::item_06>(0x06),
    item<&hevc_subdescriptor_record::bit_rate>(0x07), item<&hevc_subdescriptor_record::item_08>(0x08),
    item<&hevc_subdescriptor_record::item_09>(0x09),  item<&hevc_subdescriptor_record::item_0a>(0x0a),
    item<&hevc_subdescriptor_record::item_0b>(0x0b),  item<&hevc_subdescriptor_record::item_0c>(0x0c),
    item<&hevc_subdescriptor_record::item_0d>(0x0d),  item<&hevc_subdescriptor_record::item_0e>(0x0e),
    item<&hevc_subdescriptor_record::item_0f>(0x0f),  item<&hevc_subdescriptor_record::item_10>(0x10),
    item<&hevc_subdescriptor_record::item_11>(0x11),  item<&hevc_subdescriptor_record::item_12>(0x12),
    item<&hevc_subdescriptor_record::item_13>(0x13),
};
// The varying byte is one place further on than in the AVC family, at index 14, with a single
// fixed byte after it.
constexpr ul_keyed_items hevc_items{
    {{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x0d, 0x0e, 0x15, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}},
    14,
    hevc_rows.data(),
    hevc_rows.size()};
static_assert(tags_unique(hevc_rows));

// The two HEVC items that hold lists of 16-bit values, by the same UL byte.
struct hevc_list_item {
    // Must differ from the selectors in hevc_rows, because those are searched first and would hide
    // the list. The rows end at 13 and the lists use 14 and 15.
    uint8_t selector;
    // A pointer to member, so the table can be constant and still name a field of whichever record
    // is being filled.
    u16_list hevc_subdescriptor_record::*list;
};
constexpr hevc_list_item hevc_list_items[] = {
    {0x14, &hevc_subdescriptor_record::list_14},
    {0x15, &hevc_subdescriptor_record::list_15},
};

// ---- Items that are not plain fields ----------------------------------------------

constexpr mxf_ul decoder_specific_info_ul{
    {0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0e, 0x06, 0x06, 0x02, 0x02, 0x01, 0x00, 0x00}};

result fail(set_context& ctx) {
    // Sets the flag as well as returning failure, so code that looks only at the reader also
    // learns of the error. It prints nothing; a caller that wants a message reports it first.
    ctx.reader.read_error = 1;
    return result::failure;
}

// Reads `n` bytes of the item into `out` (bounded like every field read).
void take_raw(set_context& ctx, uint8_t* out, uint64_t n, uint64_t& item_left) {
    // The count is a copy taken at the call, while item_left is a reference that the reads reduce.
    // The loop therefore keeps its length even when a caller derives n from item_left.
    for (uint64_t i = 0; i < n; ++i) decode_value(ctx, field_type::u8, &out[i], item_left);
}

// The colour items of CDCI, RGBA and MPEG sets mark the record before they
// are decoded, so that even a short one says the writer meant to describe
// the colour; the generic picture parser does not do this.
template <class R>
result colour_item(set_context&, void* record, uint16_t tag, uint64_t&, bool& handled) {
    if (tag == tag_transfer_characteristic || tag == tag_colour_primaries || tag == tag_coding_equations) {
        // The record arrives untyped, so R must be the record type of the set that names this
        // handler. The flag is only ever set here, not cleared, so one colour item in the set is
        // enough.
        static_cast<R*>(record)->colour_info_present = 1;
    }
    // Left unhandled even for the colour tags, so the ordinary row still decodes the value. For
    // tag 3219 the flag is set here and the colour_primaries row then reads the UL.
    handled = false;
    return result::ok;
}

// The decoder-specific information of a CDCI descriptor has a dynamic tag
// and a fixed size; an item of another size is not trusted at all.
result cdci_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    // Has to run before handled is set below, because it resets handled to false. Its result can
    // be dropped, as it returns nothing but ok.
    colour_item<cdci_descriptor_record>(ctx, record, tag, item_left, handled);
    // Static tags leave at the first test and cost no primer lookup. A dynamic tag has a meaning
    // only through the primer of its own file, so the UL is compared rather than a fixed tag
    // value.
    if (tag < first_dynamic_tag || !primer_maps(ctx.file, tag, decoder_specific_info_ul)) return result::ok;
    // Set before the size test, so an item of the wrong size is claimed too: it is passed over
    // without an error, and what the record already holds stays as it was.
    handled = true;
    if (item_left != decoder_specific_info_size) return result::ok;
    auto* cdci = static_cast<cdci_descriptor_record*>(record);
    // Filled through a local owner and moved into the record at the end, so the pointer and its
    // length change together and a failed allocation leaves both untouched.
    owned_array<uint8_t> info = make_array<uint8_t>(ctx.inst, decoder_specific_info_size);
    if (!info) {
        report_error(ctx.inst, "demux_mxf - Unable to allocate %d bytes for cdci decoder specific info",
                     int(item_left));
        return fail(ctx);
    }
    take_raw(ctx, info.get(), decoder_specific_info_size, item_left);
    cdci->decoder_specific_info = std::move(info);
    cdci->decoder_specific_info_length = decoder_specific_info_size;
    return result::ok;
}

// SubDescriptorUIDs: the batch header, then every byte of the item as it
// stands. The count is not used to size anything here.
result multiple_descriptor_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    if (tag != tag_subdescriptor_uids) return result::ok;
    handled = true;
    auto* multiple = static_cast<multiple_descriptor_record*>(record);
    // The two header fields take eight bytes. An item of 40 bytes then has 32 left, which is what
    // the byte list grows by below.
    decode_value(ctx, field_type::u32, &multiple->subdescriptor_count, item_left);
    decode_value(ctx, field_type::u32, &multiple->subdescriptor_item_length, item_left);
    // Created by the first such item and kept for a later one in the same set. A repeated item
    // then appends its bytes, while the count and item length above are overwritten.
    if (!multiple->subdescriptor_uid_bytes) {
        multiple->subdescriptor_uid_bytes = make_record<byte_list>(ctx.inst);
        if (!multiple->subdescriptor_uid_bytes) {
            report_error(ctx.inst, "demux_mxf - Unable to allocate vector for sub descriptors");
            return fail(ctx);
        }
    }
    std::vector<uint8_t>& bytes = multiple->subdescriptor_uid_bytes->bytes;
    // The walker has checked the item against the set, so this is at most
    // one 16-bit item length.
    std::size_t at = bytes.size();
    // Sized by the bytes that are left, not by the count in the header, so a wrong count cannot
    // change how much is allocated.
    bytes.resize(at + std::size_t(item_left));
    // The address is taken after the resize, which may have moved the storage. Bytes from an
    // earlier item lie before index at and are not touched.
    take_raw(ctx, bytes.data() + at, bytes.size() - at, item_left);
    return result::ok;
}

// Every AVC item, whatever its tag, is known only by the UL the first
// primer entry of its tag gives.
result avc_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    handled = true;
    const mxf_ul* ul = primer_lookup(ctx.file, tag);
    const item_field* row = ul ? find_ul_item(avc_items, *ul) : nullptr;
    if (!row) return result::ok;
    static_cast<avc_subdescriptor_record*>(record)->items_present |= 1u << row->tag;
    return decode_value(ctx, row->type, row->field(record), item_left, row->alloc_message);
}

// The colour marks, then the MPEG-2 items, which have dynamic tags.
result mpeg_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    colour_item<mpeg_descriptor_record>(ctx, record, tag, item_left, handled);
    if (tag < first_dynamic_tag) return result::ok;
    const mxf_ul* ul = primer_lookup(ctx.file, tag);
    const item_field* row = ul ? find_ul_item(mpeg_video_items, *ul) : nullptr;
    if (!row) return result::ok;
    handled = true;
    static_cast<mpeg_descriptor_record*>(record)->items_present |= 1u << row->tag;
    return decode_value(ctx, row->type, row->field(record), item_left, row->alloc_message);
}

result read_u16_list(set_context& ctx, u16_list& list, uint64_t& item_left) {
    // Bounded by the item, which the walker has checked against the set.
    uint32_t count = uint32_t(item_left / 2);
    // An empty item still asks for one element, so that a null pointer can only mean a failed
    // allocation. The stored count remains 0.
    owned_array<uint16_t> values = make_array<uint16_t>(ctx.inst, count ? count : 1);
    if (!values) {
        report_error(ctx.inst, "Unable to allocate %zu bytes for HEVC sub descriptor", std::size_t(count) * 2);
        return fail(ctx);
    }
    for (uint32_t i = 0; i < count; ++i) decode_value(ctx, field_type::u16, &values[i], item_left);
    // Replaces the list only once the new values are complete, so a repeated item leaves the last
    // one read and the count matches the array.
    list.values = std::move(values);
    list.count = count;
    return result::ok;
}

// The InstanceUID by its static tag; everything else, like AVC, by UL.
result hevc_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    // Returns without claiming the item, which leaves it to the row in hevc_static_items.
    if (tag == tag_instance_uid) return result::ok;
    handled = true;
    const mxf_ul* ul = primer_lookup(ctx.file, tag);
    if (!ul) return result::ok;
    if (const item_field* row = find_ul_item(hevc_items, *ul)) {
        return decode_value(ctx, row->type, row->field(record), item_left, row->alloc_message);
    }
    // A null row can mean a foreign UL or an unlisted byte of this family. Only the second may go
    // on to the lists, or an unrelated UL with 14 at the same index would be read as one.
    if (!in_family(hevc_items, *ul)) return result::ok;
    for (const hevc_list_item& list : hevc_list_items) {
        // With byte 14 equal to 15 the rows give nothing and the second entry sends the item to
        // list_15. A value such as 20 matches neither entry, and the item is skipped as handled.
        if (ul->bytes[hevc_items.variable_byte] == list.selector) {
            return read_u16_list(ctx, static_cast<hevc_subdescriptor_record*>(record)->*list.list, item_left);
        }
    }
    return result::ok;
}

// ---- One parser per set kind ------------------------------------------------------

template <class R>
struct descriptor_set {
    using record = R;
    key_kind kind;
    // Names the list inside the store without needing a store, so the whole description can be a
    // compile-time constant while the metadata belongs to a file.
    owned<record_list<R>> descriptor_store::*list;
    const char* list_message;
    const char* record_message;  // given the record's size
    // Must agree with the conversion in record_message: zu for %zu and lu for %lu.
    size_format size_as;
    // May be null with a count of 0 when the handler claims each item or no items are read.
    const item_field* items;
    std::size_t item_count;
    // Null when the rows alone are enough. Otherwise it must expect a record of type R, since it
    // receives an untyped pointer.
    item_handler handler;
    bool read_items = true;  // false: only the record is kept, the value is left to the caller
};

template <class R>
R* append_record(set_context& ctx, const descriptor_set<R>& set) {
    // The member access binds tighter than the pointer-to-member operator, so this picks the list
    // that set.list names. It dereferences the metadata, which read_descriptor_set has checked
    // before any parser runs.
    return append_record(ctx, ctx.file.metadata->descriptors.*set.list, set.list_message, set.record_message,
                         set.size_as);
}

// Taking the set by reference as a template argument gives each set its own function with the same
// plain signature, which is what lets set_parsers hold them as function pointers. The constant
// must therefore have static storage.
template <const auto& set>
result read_set(set_context& ctx) {
    // The record joins its list before any item is read. If the walk then fails, nothing here
    // takes it out again, so the list can hold a partly filled record.
    auto* record = append_record(ctx, set);
    if (!record) return fail(ctx);
    // Leaves with the record appended and no byte of the value consumed here.
    if (!set.read_items) return result::ok;
    return walk_local_set(ctx, record, set.items, set.item_count, set.handler);
}

constexpr descriptor_set<multiple_descriptor_record> multiple_set{
    key_multiple_descriptor,
    &descriptor_store::multiple_descriptors,
    "demux_mxf - Unable to allocate vector for multiple descriptors",
    "demux_mxf - Unable to allocate %zu bytes for multiple descriptor",
    size_format::zu,
    multiple_items.data(),
    multiple_items.size(),
    multiple_descriptor_item};

// Without a handler, the items are matched by tag alone.
constexpr descriptor_set<picture_descriptor_record> generic_picture_set{
    key_generic_picture_descriptor,
    &descriptor_store::generic_picture_descriptors,
    "demux_mxf - Unable to allocate vector for generic picture descriptor",
    "demux_mxf - Unable to allocate %zu bytes for generic picture descriptor",
    size_format::zu,
    picture_items<picture_descriptor_record>.data(),
    picture_items<picture_descriptor_record>.size(),
    nullptr};

constexpr descriptor_set<cdci_descriptor_record> cdci_set{
    key_cdci_descriptor,
    &descriptor_store::cdci_descriptors,
    "demux_mxf - Unable to allocate vector for cdci picture descriptor",
    "demux_mxf - Unable to allocate %zu bytes for cdci picture descriptor",
    size_format::zu,
    cdci_items.data(),
    cdci_items.size(),
    cdci_item};

// What the stream set-up reads of the set is its picture items; the rest is
// description (mxfDemuxGetStreamDetails).
constexpr descriptor_set<mpeg_descriptor_record> mpeg_set{
    key_mpeg_video_descriptor,
    &descriptor_store::mpeg_descriptors,
    "demux_mxf - Unable to allocate vector for mpeg descriptors",
    "demux_mxf - Unable to allocate %zu bytes for mpeg descriptor",
    size_format::zu,
    mpeg_items.data(),
    mpeg_items.size(),
    mpeg_item};

// The one set whose message uses %lu, hence lu as its size format; changing either means changing
// both.
constexpr descriptor_set<rgba_descriptor_record> rgba_set{
    key_rgba_descriptor,
    &descriptor_store::rgba_descriptors,
    "demux_mxf - Unable to allocate vector for RGBA picture descriptors",
    "Unable to allocate %lu bytes for RGBA picture descriptor",
    size_format::lu,
    rgba_items.data(),
    rgba_items.size(),
    colour_item<rgba_descriptor_record>};

// With read_items false the null rows and null handler are never used.
constexpr descriptor_set<jpeg2000_subdescriptor_record> jpeg2000_set{
    key_jpeg2000_sub_descriptor,
    &descriptor_store::jpeg2000_subdescriptors,
    "demux_mxf - Unable to allocate vector for jpeg2000 sub-descriptors",
    "demux_mxf - Unable to allocate %zu bytes for jpeg2000 sub-descriptor",
    size_format::zu,
    nullptr,
    0,
    nullptr,
    false};

constexpr descriptor_set<avc_subdescriptor_record> avc_set{key_avc_sub_descriptor,
                                                           &descriptor_store::avc_subdescriptors,
                                                           "Unable to allocate vector for avc sub descriptors",
                                                           "Unable to allocate %zu bytes for avc sub descriptor",
                                                           size_format::zu,
                                                           nullptr,
                                                           0,
                                                           avc_item};

// Uses both ways of finding an item: the handler works by UL, and the single static row serves the
// tag it declines.
constexpr descriptor_set<hevc_subdescriptor_record> hevc_set{key_hevc_sub_descriptor,
                                                             &descriptor_store::hevc_subdescriptors,
                                                             "Unable to allocate vector for HEVC sub descriptors",
                                                             "Unable to allocate %zu bytes for HEVC sub descriptor",
                                                             size_format::zu,
                                                             hevc_static_items.data(),
                                                             hevc_static_items.size(),
                                                             hevc_item};

constexpr descriptor_set<sound_descriptor_record> generic_sound_set{
    key_generic_sound_descriptor,
    &descriptor_store::generic_sound_descriptors,
    "demux_mxf - Unable to allocate vector for generic sound descriptors",
    "demux_mxf - Unable to allocate %zu bytes for generic sound descriptor",
    size_format::zu,
    sound_items<sound_descriptor_record>.data(),
    sound_items<sound_descriptor_record>.size(),
    nullptr};

constexpr descriptor_set<wave_descriptor_record> wave_set{
    key_wave_descriptor,
    &descriptor_store::wave_descriptors,
    "demux_mxf - Unable to allocate vector for wave audio descriptors",
    "demux_mxf - Unable to allocate %zu bytes for wave audio descriptor",
    size_format::zu,
    wave_items<wave_descriptor_record>.data(),
    wave_items<wave_descriptor_record>.size(),
    nullptr};

constexpr descriptor_set<aes3_descriptor_record> aes3_set{
    key_aes3_descriptor,
    &descriptor_store::aes3_descriptors,
    "demux_mxf - Unable to allocate vector for aes3 audio descriptors",
    "demux_mxf - Unable to allocate %zu bytes for aes3 audio descriptor",
    size_format::zu,
    aes3_items.data(),
    aes3_items.size(),
    nullptr};

constexpr descriptor_set<data_descriptor_record> vbi_set{key_vbi_descriptor,
                                                         &descriptor_store::vbi_descriptors,
                                                         "demux_mxf - Unable to allocate vector for VBI descriptors",
                                                         "demux_mxf - Unable to allocate %zu bytes for VBI descriptor",
                                                         size_format::zu,
                                                         data_items.data(),
                                                         data_items.size(),
                                                         nullptr};

// Same record type and rows as vbi_set; the key, the list and the messages are what differ.
constexpr descriptor_set<data_descriptor_record> anc_set{key_anc_descriptor,
                                                         &descriptor_store::anc_descriptors,
                                                         "Unable to allocate vector for ANC descriptors",
                                                         "Unable to allocate %zu bytes for ANC descriptor",
                                                         size_format::zu,
                                                         data_items.data(),
                                                         data_items.size(),
                                                         nullptr};

constexpr descriptor_set<other_descriptor_record> other_set{
    key_unknown,
    &descriptor_store::other_descriptors,
    "demux_mxf - Unable to allocate vector for other descriptors",
    "demux_mxf - Unable to allocate %zu bytes for other descriptor",
    size_format::zu,
    other_items.data(),
    other_items.size(),
    nullptr};

// Hides the record type, so that sets with different records can stand in one table.
struct set_parser {
    key_kind kind;
    result (*read)(set_context& ctx);
};

template <const auto& set>
constexpr set_parser parser_of() {
    return {set.kind, read_set<set>};
}

// A new set kind needs an entry here besides its descriptor_set constant, or its key is passed
// over as unknown. The search stops at the first match, so a kind should appear once; otherwise
// the order is free.
constexpr set_parser set_parsers[] = {
    parser_of<multiple_set>(),      parser_of<generic_picture_set>(),
    parser_of<cdci_set>(),          parser_of<mpeg_set>(),
    parser_of<rgba_set>(),          parser_of<jpeg2000_set>(),
    parser_of<avc_set>(),           parser_of<hevc_set>(),
    parser_of<generic_sound_set>(), parser_of<wave_set>(),
    parser_of<aes3_set>(),          parser_of<vbi_set>(),
    parser_of<anc_set>(),
};

}  // namespace

// Appends one record per call for a known kind, so reading the same kind twice gives two records.
// The reader in ctx is expected to stand at the value of the set.
result read_descriptor_set(set_context& ctx, key_kind kind) {
    // Must come before the dispatch, as the parsers use the metadata without testing it. This
    // failure sets the read error but reports no message.
    if (!ctx.file.metadata) return fail(ctx);
    for (const set_parser& parser : set_parsers) {
        if (parser.kind == kind) return parser.read(ctx);
    }
    // A kind without a parser is not an error: nothing is stored, nothing is read, and the caller
    // can go on to the next set.
    return result::ok;
}

result read_other_descriptor_set(set_context& ctx) {
    if (!ctx.file.metadata) return fail(ctx);
    return read_set<other_set>(ctx);
}

}  // namespace mxf
