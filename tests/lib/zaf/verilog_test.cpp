// Verilog hex: memory images written from sections made here, under each
// word width and byte order; no file is ever read as Verilog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/output_support.h"
#include "support/run.h"
#include "zaf/targets.h"

namespace {

// Restores the process-wide writer settings.
class VerilogTest : public zt::zaf_test {
 protected:
  // Runs even when an ASSERT ends a test early. Tests that set neither global, such as the
  // chunk-order one, count on width 1 here.
  void TearDown() override {
    zaf_verilog_data_width = 1;
    zaf_verilog_data_order = ZAF_ORDER_UNKNOWN;
  }
};

// Yields the bytes 0 to n-1, so counting(4) is 00 01 02 03. Values repeat once n passes 256.
std::string counting(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>(i);
  return out;
}

TEST_F(VerilogTest, LinesFollowWidthAndOrder) {
  struct verilog_case {
    const char *what;
    unsigned width;
    zaf_byte_order order;
    uint64_t lma;
    std::string bytes;
    const char *want;
  };
  // The explicit length keeps the final zero byte; built from the bare literal, the string would
  // stop at five bytes.
  const std::string six("\x05\x04\x03\x02\x01\x00", 6);
  // The address after @ is the load address divided by the width: 8 / 4 gives 2. 0x3fffffffc / 4
  // is 0xFFFFFFFF, which still fits eight digits, while 0x123456789 takes sixteen. Little-endian
  // order reverses the bytes inside each word, so 05 04 03 02 prints as 02030405 and the leftover
  // 01 00 as 0001. A line of full big-endian words ends in a space.
  const verilog_case cases[] = {
      {"bytes", 1, ZAF_ORDER_UNKNOWN, 0x100, counting(20),
       "@00000100\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n10 11 12 13\r\n"},
      {"little-endian words", 4, ZAF_ORDER_LITTLE, 8, six, "@00000002\r\n02030405 0001\r\n"},
      {"big-endian words", 4, ZAF_ORDER_BIG, 8, six, "@00000002\r\n05040302 0100\r\n"},
      {"big-endian full words", 2, ZAF_ORDER_BIG, 0, counting(4), "@00000000\r\n0001 0203 \r\n"},
      {"wide word address", 1, ZAF_ORDER_UNKNOWN, 0x123456789, "\xAB", "@0000000123456789\r\nAB\r\n"},
      {"narrow word address", 4, ZAF_ORDER_LITTLE, 0x3fffffffc, "\x01\x02\x03\x04", "@FFFFFFFF\r\n04030201\r\n"},
  };
  zt::temp_dir dir;
  for (const verilog_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both globals are set for each row before writing, so no row inherits the previous one's
    // settings.
    zaf_verilog_data_width = c.width;
    zaf_verilog_data_order = c.order;
    std::string path = dir.path() + "/image.v";
    ASSERT_TRUE(zt::write_output(path, "verilog", {{".data", zt::loaded, c.lma, c.bytes}}));
    EXPECT_EQ(zt::read_file(path), c.want);
  }
}

TEST_F(VerilogTest, ChunksComeInAddressOrderAndOnlyLoadedDataCount) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.v";
  // Sections are passed high address first, and .note has contents without being loaded, so its 99
  // must not appear.
  ASSERT_TRUE(zt::write_output(path, "verilog",
                               {{".high", zt::loaded, 0x20, "\x22"},
                                {".note", ZAF_SECT_CONTENTS, 0, "\x99"},
                                {".low", zt::loaded, 0x10, "\x11"}}));
  EXPECT_EQ(zt::read_file(path), "@00000010\r\n11\r\n@00000020\r\n22\r\n");
}

TEST_F(VerilogTest, CopiedExecutablesGiveOneBlockPerLoadedSection) {
  zt::temp_dir dir;
  std::string path = dir.path() + "/image.v";
  ASSERT_TRUE(zt::copy_object(zt::fixture("image-le.elf"), path, "verilog"));
  // The first section holds 21 bytes, split into lines of 16 and 5.
  EXPECT_EQ(zt::read_file(path),
            "@00001000\r\n54 45 58 54 2D 30 31 32 33 34 35 36 37 38 39 61\r\n62 63 64 65 66\r\n"
            "@00001400\r\n44 41 54 41 3A 78 79 7A\r\n");
}

TEST_F(VerilogTest, MisalignedChunksFailTheWrite) {
  zaf_verilog_data_width = 2;
  zt::temp_dir dir;
  // 0x101 is not a multiple of the two-byte width, so it has no whole word address.
  EXPECT_FALSE(zt::write_output(dir.path() + "/odd.v", "verilog", {{".data", zt::loaded, 0x101, "ab"}}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

TEST_F(VerilogTest, NoFileIsReadAsVerilog) {
  for (const char *name : {"demo-le.o", "ihex-two-runs.hex", "ar-map.a"}) {
    // Opening under the named target succeeds whatever the contents; the refusal comes from the
    // recogniser.
    zt::file_ptr file(zaf_open_input(zt::fixture(name).c_str(), "verilog"));
    ASSERT_TRUE(file);
    EXPECT_EQ(zaf_verilog_vec.recognise[ZAF_FORMAT_OBJECT](file.get()), nullptr) << name;
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
    zt::file_ptr detected(zaf_open_input(zt::fixture(name).c_str(), nullptr));
    // A file not identified as an object passes too; only detection as Verilog is ruled out.
    if (zaf_identify_format(detected.get(), ZAF_FORMAT_OBJECT)) EXPECT_NE(detected->target, &zaf_verilog_vec);
  }
}

}  // namespace
