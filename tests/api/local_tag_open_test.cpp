// mxfDemuxTranslateLocalTag on a file opened through mxfDemuxOpen: the
// primer the open read answers, and closing the file ends the answers.
#include <gtest/gtest.h>

#include <array>

#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

TEST(TranslateLocalTagAfterOpen, AnswersFromThePrimerOfTheOpenFile) {
    temp_file file;
    file.write(fb::build(fb::op1a_picture_and_sound()));
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();

    // InstanceUID (SMPTE ST 377-1 Annex F): every set of the file carries one.
    const ul instance_uid = ul_hex("06 0e 2b 34 01 01 01 01 01 01 15 02 00 00 00 00");
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(mxfDemuxTranslateLocalTag(&fx.inst(), 0x3c0a, out.data()), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), instance_uid.begin()));

    out.fill(0xff);
    EXPECT_EQ(mxfDemuxTranslateLocalTag(&fx.inst(), 0x7fff, out.data()), 1);
    EXPECT_EQ(out, (std::array<uint8_t, 16>{}));

    mxfDemuxClose(&fx.inst());
    EXPECT_EQ(mxfDemuxTranslateLocalTag(&fx.inst(), 0x3c0a, out.data()), 1);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

}  // namespace
}  // namespace mxf::test
