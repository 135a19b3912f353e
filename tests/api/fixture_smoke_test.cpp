// The harness itself: an instance with captured messages reads fixture bytes.
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace mxf::test {
namespace {

TEST(LibraryFixture, ReadsFixtureBytesThroughTheReader) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(hex_bytes("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(read_bits(fx.inst(), reader, 16), 0x0102u);
    EXPECT_EQ(read_bits(fx.inst(), reader, 32), 0x03040506u);
    EXPECT_TRUE(fx.messages.errors.empty());
}

}  // namespace
}  // namespace mxf::test
