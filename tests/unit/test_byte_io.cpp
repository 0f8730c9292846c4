#include <gtest/gtest.h>

#include <array>

#include "byte_io.h"

namespace {

using kivo::ByteReader;
using kivo::ByteWriter;

TEST(ByteIo, WriterAndReaderAgreeOnByteOrder) {
    std::array<uint8_t, 29> buf{};
    ByteWriter w(buf);
    EXPECT_TRUE(w.u8(0x01) && w.be16(0x0203) && w.le16(0x0504) && w.be32(0x06070809) && w.le32(0x0d0c0b0a));
    EXPECT_TRUE(w.be64(0x0e0f101112131415ULL) && w.le64(0x1d1c1b1a19181716ULL));
    EXPECT_EQ(w.remaining(), 0u);
    for (size_t i = 0; i < 29; ++i) EXPECT_EQ(buf[i], i + 1) << "byte " << i;

    ByteReader r(buf);
    uint8_t a = 0;
    uint16_t b = 0, c = 0;
    uint32_t d = 0, e = 0;
    uint64_t f = 0, g = 0;
    EXPECT_TRUE(r.u8(a) && r.be16(b) && r.le16(c) && r.be32(d) && r.le32(e) && r.be64(f) && r.le64(g));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0203);
    EXPECT_EQ(c, 0x0504);
    EXPECT_EQ(d, 0x06070809u);
    EXPECT_EQ(e, 0x0d0c0b0au);
    EXPECT_EQ(f, 0x0e0f101112131415ULL);
    EXPECT_EQ(g, 0x1d1c1b1a19181716ULL);
    EXPECT_TRUE(r.ok());
}

TEST(ByteIo, ReadPastTheEndFailsAndLeavesTheOutputAlone) {
    const std::array<uint8_t, 3> buf{0xaa, 0xbb, 0xcc};
    ByteReader r(buf);
    uint16_t v = 0x1234;
    EXPECT_TRUE(r.skip(2));
    EXPECT_FALSE(r.be16(v));
    EXPECT_EQ(v, 0x1234);
    EXPECT_FALSE(r.ok());
    uint8_t b = 0;
    EXPECT_FALSE(r.u8(b)) << "a failed reader stays failed";
    EXPECT_EQ(r.pos(), 2u);

    ByteReader empty(nullptr, 10);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.skip(0));
    EXPECT_FALSE(empty.seek(1));
}

TEST(ByteIo, WriterStopsAtItsEnd) {
    std::array<uint8_t, 4> buf{};
    ByteWriter w(buf);
    EXPECT_TRUE(w.fill(0x55, 3));
    EXPECT_FALSE(w.be16(0xffff));
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(w.pos(), 3u);
    ByteWriter again(buf);
    EXPECT_TRUE(again.seek(4));
    EXPECT_FALSE(again.bytes("x", 1));
}

}  // namespace
