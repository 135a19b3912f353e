#include "metadata/crypto_context.h"

#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {

// 06 0e 2b 34 02 53 01 01 0d 01 04 01 02 02 00 00, any version byte.
constexpr mxf_ul crypto_context_key = {
    {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x02, 0x02, 0x00, 0x00}};
// SourceEssenceContainer, a dynamic tag of the set.
constexpr mxf_ul source_essence_container = {
    {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x09, 0x06, 0x01, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00}};

result context_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    // The version byte of the item's UL is not compared: writers differ.
    const mxf_ul* ul = primer_lookup(ctx.file, tag);
    if (!ul || !ul_equal_except_version(*ul, source_essence_container, 16)) return result::ok;
    handled = true;
    return decode_value(ctx, field_type::bytes16, record, item_left);
}

}  // namespace

bool is_crypto_context_key(const mxf_ul& key) { return ul_equal_except_version(key, crypto_context_key, 16); }

result read_crypto_context(set_context& ctx) {
    header_metadata* store = ctx.file.metadata;
    if (!store) return result::ok;
    mxf_ul label{};
    if (walk_local_set(ctx, &label, nullptr, 0, context_item) != result::ok) return result::failure;
    if (label == mxf_ul{}) return result::ok;
    store->crypto_source_container = label;
    store->crypto_context_met = 1;
    return result::ok;
}

}  // namespace mxf
