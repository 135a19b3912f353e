#include "info_details.h"

#include <cinttypes>
#include <cstdio>

#include "../common/code_names.h"

namespace mxfdemux {
namespace {

constexpr uint8_t not_given = 0xff;

std::string hex16(const uint8_t* bytes) {
    std::string text;
    char digits[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

void string_or_null(json_writer& j, const char* key, const uint8_t* bytes, uint32_t length) {
    if (bytes) {
        j.string(key, utf16be_text(bytes, length));
    } else {
        j.null(key);
    }
}

void flag_json(json_writer& j, const char* key, uint8_t value) {
    if (value == not_given) {
        j.null(key);
    } else {
        j.boolean(key, value != 0);
    }
}

void code_and_name(json_writer& j, const char* key, uint32_t code, const code_table& names) {
    j.number(key, code);
    j.string((std::string(key) + "_name").c_str(), name_of(names, code));
}

std::string bit_rate_text(uint64_t bits) {
    char text[64];
    if (bits >= 1000000) {
        std::snprintf(text, sizeof text, "%.3g Mb/s", double(bits) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " b/s", bits);
    }
    return text;
}

// `"name" (track 2)`, or "track 2" without a name.
std::string track_text(uint32_t id, const uint8_t* name, uint32_t length) {
    std::string text = "track " + std::to_string(id);
    if (name) text = "\"" + utf16be_text(name, length) + "\" (" + text + ")";
    return text;
}

}  // namespace

std::string utf16be_text(const uint8_t* p, uint32_t length) {
    std::string out;
    if (!p) return out;
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        unsigned u = unsigned(p[i]) << 8 | p[i + 1];
        if (u == 0) break;
        // A surrogate pair gives one code point beyond the first plane.
        if (u >= 0xd800 && u < 0xdc00 && i + 3 < length) {
            const unsigned low = unsigned(p[i + 2]) << 8 | p[i + 3];
            if (low >= 0xdc00 && low < 0xe000) {
                u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xc0 | u >> 6);
            out += char(0x80 | (u & 0x3f));
        } else if (u < 0x10000) {
            out += char(0xe0 | u >> 12);
            out += char(0x80 | (u >> 6 & 0x3f));
            out += char(0x80 | (u & 0x3f));
        } else {
            out += char(0xf0 | u >> 18);
            out += char(0x80 | (u >> 12 & 0x3f));
            out += char(0x80 | (u >> 6 & 0x3f));
            out += char(0x80 | (u & 0x3f));
        }
    }
    return out;
}

std::string chroma_subsampling(uint32_t horizontal, uint32_t vertical) {
    if (horizontal == 1 && vertical == 1) return "4:4:4";
    if (horizontal == 2 && vertical == 1) return "4:2:2";
    if (horizontal == 2 && vertical == 2) return "4:2:0";
    if (horizontal == 4 && vertical == 1) return "4:1:1";
    return {};
}

void print_identification(mxfdmux_tt demux, info_output& out) {
    mxfdmux_identification id{};
    const bool known = mxfDemuxGetIdentification(demux, &id) == 0;
    if (out.json) {
        json_writer& j = out.j;
        if (!known) {
            j.null("identification");
            return;
        }
        j.begin_object("identification");
        string_or_null(j, "company_name", id.company_name, id.company_name_length);
        string_or_null(j, "product_name", id.product_name, id.product_name_length);
        string_or_null(j, "version_string", id.version_string, id.version_string_length);
        j.string("product_uid", hex16(id.product_uid));
        j.end_object();
        return;
    }
    if (!known || (!id.company_name && !id.product_name && !id.version_string)) {
        std::printf("  written by           unknown\n");
        return;
    }
    std::string writer;
    for (const std::string& part :
         {utf16be_text(id.company_name, id.company_name_length), utf16be_text(id.product_name, id.product_name_length),
          utf16be_text(id.version_string, id.version_string_length)}) {
        if (part.empty()) continue;
        if (!writer.empty()) writer += ", ";
        writer += part;
    }
    std::printf("  written by           %s\n", writer.c_str());
}

void print_stream_details(const mxfdmux_stream_details& d, bool picture, info_output& out) {
    const std::string sampling = chroma_subsampling(d.horizontal_subsampling, d.vertical_subsampling);
    if (out.json) {
        json_writer& j = out.j;
        j.number("track_id", d.track_id);
        j.number("track_number", d.track_number);
        string_or_null(j, "track_name", d.track_name, d.track_name_length);
        j.number("material_track_id", d.material_track_id);
        string_or_null(j, "material_track_name", d.material_track_name, d.material_track_name_length);
        if (!picture) return;
        code_and_name(j, "colour_primaries", d.colour_primaries, colour_primaries_names);
        code_and_name(j, "transfer_characteristic", d.transfer_characteristic, transfer_characteristic_names);
        code_and_name(j, "matrix_coefficients", d.matrix_coefficients, matrix_coefficients_names);
        j.number("component_depth", d.component_depth);
        j.number("horizontal_subsampling", d.horizontal_subsampling);
        j.number("vertical_subsampling", d.vertical_subsampling);
        if (sampling.empty()) {
            j.null("chroma_subsampling");
        } else {
            j.string("chroma_subsampling", sampling);
        }
        j.unsigned_number("bit_rate", d.bit_rate);
        j.begin_object("gop");
        j.number("max_gop", d.max_gop);
        j.number("max_b_pictures", d.max_b_pictures);
        flag_json(j, "closed", d.closed_gop);
        flag_json(j, "identical", d.identical_gop);
        j.end_object();
        return;
    }
    std::string tracks = "file package " + track_text(d.track_id, d.track_name, d.track_name_length);
    if (d.material_track_id) {
        tracks += ", material package " +
                  track_text(d.material_track_id, d.material_track_name, d.material_track_name_length);
    }
    std::printf("  tracks   %s\n", tracks.c_str());
    if (!picture) return;
    std::printf("  colour   primaries %s, transfer %s, matrix %s\n",
                name_of(colour_primaries_names, d.colour_primaries),
                name_of(transfer_characteristic_names, d.transfer_characteristic),
                name_of(matrix_coefficients_names, d.matrix_coefficients));
    if (d.component_depth || !sampling.empty()) {
        std::string text = d.component_depth ? std::to_string(d.component_depth) + "-bit" : "depth unknown";
        text += sampling.empty() ? "" : " " + sampling;
        std::printf("  sampling %s\n", text.c_str());
    }
    if (d.bit_rate) std::printf("  bit rate %s\n", bit_rate_text(d.bit_rate).c_str());
    if (d.max_gop || d.max_b_pictures || d.closed_gop != not_given || d.identical_gop != not_given) {
        std::string gop = "at most " + std::to_string(d.max_gop) + " pictures, " + std::to_string(d.max_b_pictures) +
                          " B pictures in a row";
        if (d.closed_gop != not_given) gop += d.closed_gop ? ", closed" : ", open";
        if (d.identical_gop != not_given) gop += d.identical_gop ? ", identical" : ", not identical";
        std::printf("  GOP      %s\n", gop.c_str());
    }
}

}  // namespace mxfdemux
