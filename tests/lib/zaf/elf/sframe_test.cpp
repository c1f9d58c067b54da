// SFrame images: encoder round trips in both byte orders, images built byte
// by byte and their decoding, FRE lookup by address, the debugging output
// and images the encoder must refuse after failed allocations.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zaf/elf/sframe.h"

namespace {

// ---- Images built byte by byte ------------------------------------------------------

struct fre_layout {
  // Offset from the start of the function. It is stored in 1, 2 or 4 bytes depending on the FRE
  // type in the info byte of the owning FDE, so it has to fit that width.
  uint32_t start;
  // Bit 0 is the base register, bits 5 and 6 the width code of the offsets and bit 7 the mangled
  // return address mark; the bits between hold the offset count.
  unsigned char info;
  // The writers store as many values as this vector has and do not look at the count in info, so a
  // layout has to keep the two in step.
  std::vector<int32_t> offsets;
};

// One function of a layout. The low four bits of info choose the FRE start width and bit 4 the
// kind: for the increment kind, FRE starts count from the function start, for the mask kind from
// the start of a block of rep bytes.
struct fde_layout {
  int32_t start;
  uint32_t size;
  unsigned char info;
  unsigned char rep = 0;
  std::vector<fre_layout> fres = {};
  std::optional<uint32_t> fre_off = {}, num_fres = {};  // stored instead of the true values
};

// The defaults give a version 2 image marked sorted, with no fixed offsets; a fixed offset of 0
// means that the value is stored in the FREs. fdeoff and freoff replace the header fields only,
// and the tables stay where they are.
struct image_layout {
  uint8_t version = 2, flags = 1, abi = 3;
  int8_t fixed_fp = 0, fixed_ra = 0;
  std::vector<fde_layout> fdes = {};
  std::optional<uint32_t> fdeoff = {}, freoff = {};
};

// Indexed by FRE type. Type 3 has no element, so a layout passed to image() with FREs must use
// types 0 to 2.
constexpr unsigned addr_size_of[3] = {1, 2, 4};
// Indexed by width code. Code 3 is not valid, but has a width of 1 here so that tests can build
// images and FREs carrying it and see them refused.
constexpr unsigned width_of[4] = {1, 2, 4, 1};

// Writes width bytes at pos, first growing the string with zero bytes where needed, so pos equal
// to the size appends. For 0xdee2 in two bytes, big shifts by 8 and then 0 and stores de e2;
// otherwise the order is e2 de.
void put(std::string &s, size_t pos, uint64_t value, unsigned width, bool big) {
  if (s.size() < pos + width) s.resize(pos + width);
  for (unsigned i = 0; i < width; ++i) s[pos + i] = static_cast<char>(value >> 8 * (big ? width - 1 - i : i));
}

// The image of layout in host order, or in the other order when foreign.
std::string image(const image_layout &layout, bool foreign = false) {
  const bool big = (std::endian::native == std::endian::big) != foreign;
  std::string fres;
  std::vector<uint32_t> fre_offs;
  uint32_t num_fres = 0;
  for (const fde_layout &fde : layout.fdes) {
    // Taken before this function's FREs are appended, so it is their byte offset from the start of
    // the FRE area, which is what the FDE stores.
    fre_offs.push_back(static_cast<uint32_t>(fres.size()));
    for (const fre_layout &fre : fde.fres) {
      put(fres, fres.size(), fre.start, addr_size_of[fde.info & 0xf], big);
      fres.push_back(static_cast<char>(fre.info));
      for (int32_t o : fre.offsets) put(fres, fres.size(), static_cast<uint32_t>(o), width_of[fre.info >> 5 & 3], big);
      ++num_fres;
    }
  }
  const uint32_t n = static_cast<uint32_t>(layout.fdes.size());
  std::string out;
  put(out, 0, 0xdee2, 2, big);
  // Six single bytes fill positions 2 to 7. The last is the length of an auxiliary header; with 0
  // the tables start directly after the 28 header bytes.
  out += {static_cast<char>(layout.version), static_cast<char>(layout.flags), static_cast<char>(layout.abi),
          static_cast<char>(layout.fixed_fp), static_cast<char>(layout.fixed_ra), 0};
  put(out, 8, n, 4, big);
  // The true total even when an FDE overrides its own num_fres, so such an image has a header and
  // an FDE that disagree.
  put(out, 12, num_fres, 4, big);
  put(out, 16, fres.size(), 4, big);
  put(out, 20, layout.fdeoff.value_or(0), 4, big);
  // Counted from the end of the header. An FDE takes 20 bytes, so with three functions the FREs
  // start at offset 60, which is byte 88 of the image.
  put(out, 24, layout.freoff.value_or(20 * n), 4, big);
  for (uint32_t i = 0; i < n; ++i) {
    const fde_layout &fde = layout.fdes[i];
    const size_t at = 28 + 20 * i;
    put(out, at, static_cast<uint32_t>(fde.start), 4, big);
    put(out, at + 4, fde.size, 4, big);
    put(out, at + 8, fde.fre_off.value_or(fre_offs[i]), 4, big);
    put(out, at + 12, fde.num_fres.value_or(static_cast<uint32_t>(fde.fres.size())), 4, big);
    put(out, at + 16, fde.info, 1, big);
    put(out, at + 17, fde.rep, 1, big);
    // Two padding bytes bring the FDE to its full 20.
    put(out, at + 18, 0, 2, big);
  }
  return out + fres;
}

// ---- Decoded tables as text ---------------------------------------------------------

struct decoder_deleter {
  // The release function wants the address of a pointer so that it can clear it. Here that is the
  // deleter's own copy, which goes away with the call.
  void operator()(sframe_decoder *d) const { sframe_decoder_release(&d); }
};
using decoder_ptr = std::unique_ptr<sframe_decoder, decoder_deleter>;
struct encoder_deleter {
  void operator()(sframe_encoder *e) const { sframe_encoder_release(&e); }
};
using encoder_ptr = std::unique_ptr<sframe_encoder, encoder_deleter>;

// Callers pass temporary images and go on using the decoder after the string is gone, so these
// tests rely on it keeping no pointer into bytes.
decoder_ptr decode(const std::string &bytes, int *error = nullptr) {
  return decoder_ptr(sframe_decode(bytes.data(), bytes.size(), error));
}

// The "e" keeps an error apart from an offset of the same number: e2011 is a failure, 2011 would
// be a value.
std::string value_or_code(int32_t value, int error) {
  return error ? "e" + std::to_string(error) : std::to_string(value);
}

// One line per FDE and FRE; an FRE shows its offsets and the CFA, RA and FP
// offsets the accessors give.
std::string dump(const sframe_decoder *d) {
  std::ostringstream os;
  // The unary plus widens the one-byte results to int; without it the stream would print them as
  // characters.
  os << "v" << +sframe_decoder_version(d) << " abi " << +sframe_decoder_abi(d) << " fp "
     << +sframe_decoder_fixed_fp(d) << " ra " << +sframe_decoder_fixed_ra(d) << " header "
     << sframe_decoder_header_size(d) << "\n";
  for (uint32_t i = 0; i < sframe_decoder_fde_count(d); ++i) {
    uint32_t n, size;
    int32_t start;
    unsigned char info, rep = 0;
    if (sframe_decoder_fde_info(d, i, &n, &size, &start, &info) != 0) return os.str() + "fde fails\n";
    // Repeats the query through the second accessor, which fills the same variables and adds rep.
    // For version 1 data it is skipped and rep stays 0.
    if (sframe_decoder_version(d) == 2 && sframe_decoder_fde_info_v2(d, i, &n, &size, &start, &info, &rep) != 0)
      return os.str() + "fde_v2 fails\n";
    os << "fde " << start << " size " << size << " info " << +info << " rep " << +rep << "\n";
    for (uint32_t j = 0; j < n; ++j) {
      sframe_fre fre;
      if (sframe_decoder_get_fre(d, i, j, &fre) != 0) {
        os << " fre fails\n";
        // A row that cannot be read leaves its mark in the text and the walk goes on, so a
        // mismatch shows which rows failed.
        continue;
      }
      int e_base, e_mangled, e;
      const int base = sframe_fre_base_reg(&fre, &e_base);
      const bool mangled = sframe_fre_ra_mangled(d, &fre, &e_mangled);
      os << " fre " << fre.fre_start_addr << " base " << base << (mangled ? " mangled" : "") << " offsets";
      // An FRE holds at most three offsets. Indexes that give an error are left out, so the number
      // of values printed is the number stored.
      for (uint32_t k = 0; k < 3; ++k) {
        const int32_t v = sframe_fre_offset_at(&fre, k, &e);
        if (e == 0) os << " " << v;
      }
      int32_t v = sframe_fre_cfa_offset(d, &fre, &e);
      os << " cfa " << value_or_code(v, e);
      v = sframe_fre_ra_offset(d, &fre, &e);
      os << " ra " << value_or_code(v, e);
      v = sframe_fre_fp_offset(d, &fre, &e);
      os << " fp " << value_or_code(v, e) << "\n";
    }
  }
  return os.str();
}

// What dump shows for an image of layout.
std::string describe(const image_layout &layout) {
  std::ostringstream os;
  os << "v" << +layout.version << " abi " << +layout.abi << " fp " << +layout.fixed_fp << " ra " << +layout.fixed_ra
     << " header 28\n";
  // An offset that is not stored must show up as error 2011, in the form value_or_code gives it.
  auto offset = [](const fre_layout &fre, size_t k) {
    return k < fre.offsets.size() ? std::to_string(fre.offsets[k]) : std::string("e2011");
  };
  for (const fde_layout &fde : layout.fdes) {
    os << "fde " << fde.start << " size " << fde.size << " info " << +fde.info << " rep " << +fde.rep << "\n";
    for (const fre_layout &fre : fde.fres) {
      os << " fre " << fre.start << " base " << (fre.info & 1) << (fre.info & 0x80 ? " mangled" : "") << " offsets";
      for (int32_t o : fre.offsets) os << " " << o;
      os << " cfa " << offset(fre, 0);
      os << " ra " << (layout.fixed_ra ? std::to_string(layout.fixed_ra) : offset(fre, 1));
      // Stored offsets come in the order CFA, RA, FP, and a fixed RA takes no slot, so FP moves up
      // from third to second. Offsets {16, -16} with a fixed RA of -4 read as cfa 16, ra -4, fp
      // -16.
      os << " fp " << (layout.fixed_fp ? std::to_string(layout.fixed_fp) : offset(fre, layout.fixed_ra ? 1 : 2)) << "\n";
    }
  }
  return os.str();
}

// Packs the offsets side by side at the width named in info, as the encoder expects them. With
// width 2, -300 is 0xfffffed4 and its low bytes d4 fe are stored; bytes past the last offset stay
// zero.
sframe_fre fre_of(const fre_layout &layout) {
  sframe_fre fre = {};
  fre.fre_start_addr = layout.start;
  fre.fre_info = layout.info;
  const unsigned width = width_of[layout.info >> 5 & 3];
  for (size_t k = 0; k < layout.offsets.size(); ++k) {
    const uint32_t v = static_cast<uint32_t>(layout.offsets[k]);
    memcpy(fre.fre_offsets + k * width, &v, width);  // the low bytes of a little-endian host
  }
  return fre;
}

// The image an encoder writes for layout (its FDEs in the order given).
std::string encode(const image_layout &layout, int *error = nullptr) {
  // The write call gives no image without an error slot, so a local one is used and copied out
  // only when the caller asks for it.
  int e = 0;
  // The version and flags of the layout are not passed on: the encoder gets version 2 and flags 0,
  // and the sorted flag in the result is its own doing.
  encoder_ptr enc(sframe_encoder_new(2, 0, layout.abi, layout.fixed_fp, layout.fixed_ra, &e));
  if (!enc) return "new fails";
  for (const fde_layout &fde : layout.fdes) {
    if (sframe_encoder_add_fde_v2(enc.get(), fde.start, fde.size, fde.info, fde.rep, 0) != 0) return "fde fails";
    for (const fre_layout &fre : fde.fres) {
      const sframe_fre f = fre_of(fre);
      // FREs are added by FDE index, and the one just added is the last, at count - 1.
      if (sframe_encoder_add_fre(enc.get(), sframe_encoder_fde_count(enc.get()) - 1, &f) != 0) return "fre fails";
    }
  }
  // Starts at 1 so that the "size 0" in a failure text proves that the write call reset it.
  size_t size = 1;
  const char *data = sframe_encoder_write_sframe(enc.get(), &size, &e);
  if (error) *error = e;
  if (!data) return "write fails " + std::to_string(e) + " size " + std::to_string(size);
  // Copied out because the buffer belongs to the encoder, which is released when this function
  // returns.
  return std::string(data, size);
}

// ---- Round trips --------------------------------------------------------------------

struct round_trip_case {
  uint32_t func_size;  // chooses the FRE type
  unsigned fde_type;
  unsigned char rep;
  unsigned width_code;
  std::vector<int32_t> offsets;  // as many as the FREs store
  int8_t fixed_fp, fixed_ra;
};

// Builds two functions at ascending addresses, one of them negative. The ascending order matters:
// the writer sorts the FDEs, and the comparisons with the layout go entry by entry.
image_layout layout_of(const round_trip_case &c, uint8_t abi) {
  image_layout layout{.abi = abi, .fixed_fp = c.fixed_fp, .fixed_ra = c.fixed_ra};
  const unsigned char info = sframe_fde_create_func_info(sframe_fre_type_for_size(c.func_size), c.fde_type);
  const auto count = static_cast<unsigned>(c.offsets.size());
  for (int32_t base : {-0x4000, 0x10000}) {
    fde_layout fde{base, c.func_size, info, c.rep};
    // The highest start an FRE may have: one below the block size for the mask kind, one below the
    // function size otherwise. A size of 200 gives starts 0, 99 and 199; a block of 16 gives 0, 7
    // and 15.
    const uint32_t last = c.fde_type ? c.rep - 1u : c.func_size - 1;
    fde.fres = {{0, sframe_fre_info(SFRAME_BASE_REG_SP, count, c.width_code), c.offsets},
                {last / 2, sframe_fre_info(SFRAME_BASE_REG_FP, count, c.width_code, true), c.offsets},
                {last, sframe_fre_info(SFRAME_BASE_REG_SP, count, c.width_code), c.offsets}};
    layout.fdes.push_back(fde);
  }
  return layout;
}

// Three views of one layout have to agree: the encoder's bytes, the decoder's reading of them, and
// the bytes that image() makes without the library. An error shared by encoder and decoder would
// pass the second check but not the third.
TEST(SframeRoundTrip, EncodedTablesDecodeEqualInBothByteOrders) {
  const round_trip_case cases[] = {
      {200, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_1B, {16, -8, -128}, 0, 0},
      {0x1000, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_2B, {0x7fff, -0x8000}, 0, 0},
      {0x20000, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_4B, {INT32_MIN}, 0, 0},
      {0x20000, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_4B, {0x7fffffff, -0x10000, 4}, 0, 0},
      {255, SFRAME_FDE_TYPE_PCMASK, 16, SFRAME_FRE_OFFSET_2B, {300, -300, 127}, 0, 0},
      {0x10000, SFRAME_FDE_TYPE_PCMASK, 255, SFRAME_FRE_OFFSET_1B, {8}, 0, 0},
      {0x800, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_1B, {16, -16}, 0, -4},  // RA fixed: CFA, FP stored
      {0x800, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_2B, {16, -4}, -8, 0},  // FP fixed: CFA, RA stored
      {0x800, SFRAME_FDE_TYPE_PCINC, 0, SFRAME_FRE_OFFSET_4B, {16}, -8, -4},  // both fixed: CFA only
  };
  for (const round_trip_case &c : cases) {
    // The big-endian ABI makes the encoder write the other byte order on a little-endian host,
    // which sends both encoder and decoder through their swapping code.
    for (uint8_t abi : {uint8_t{3}, SFRAME_ABI_BIG_ENDIAN}) {
      SCOPED_TRACE(testing::Message() << "size " << c.func_size << " width " << c.width_code << " abi " << +abi);
      const image_layout layout = layout_of(c, abi);
      const std::string bytes = encode(layout);
      // encode() reports a failure as text in place of an image. Those texts are shorter than the
      // 28-byte header, so the length check catches them and prints the message.
      ASSERT_GE(bytes.size(), 28u) << bytes;
      const bool big = abi == SFRAME_ABI_BIG_ENDIAN || std::endian::native == std::endian::big;
      EXPECT_EQ(static_cast<unsigned char>(bytes[0]), big ? 0xde : 0xe2);
      EXPECT_EQ(static_cast<unsigned char>(bytes[1]), big ? 0xe2 : 0xde);
      int error = 0;
      decoder_ptr d = decode(bytes, &error);
      ASSERT_TRUE(d) << error;
      EXPECT_EQ(dump(d.get()), describe(layout));
      // What was written is what an independent writer makes of the tables,
      // flags bit 0 (sorted) set.
      image_layout sorted = layout;
      sorted.flags = SFRAME_F_FDE_SORTED;
      EXPECT_EQ(bytes, image(sorted, abi == SFRAME_ABI_BIG_ENDIAN));
    }
  }
}

// The FRE type fills the low four bits and the FDE type bit 4, so type 1 with the mask kind is
// 0x11.
TEST(SframeRoundTrip, FuncInfoAndFreTypeForSize) {
  EXPECT_EQ(sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR2, SFRAME_FDE_TYPE_PCMASK), 0x11);
  EXPECT_EQ(sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR4, SFRAME_FDE_TYPE_PCINC), 0x02);
  // The steps lie at 256 and 65536. A function of 256 bytes already takes two-byte starts,
  // although its highest offset, 255, would fit in one.
  const std::pair<uint32_t, unsigned> sizes[] = {{0, 0}, {255, 0}, {256, 1}, {65535, 1}, {65536, 2}, {UINT32_MAX, 2}};
  for (auto [size, type] : sizes) EXPECT_EQ(sframe_fre_type_for_size(size), type) << size;
  // Type 3 does not exist and is answered with a size of 0.
  const std::pair<unsigned, unsigned> addr_sizes[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}};
  for (auto [type, bytes] : addr_sizes) EXPECT_EQ(sframe_fre_start_addr_size(type), bytes) << type;
}

// An image of two increment-kind functions and one mask-kind function.
image_layout three_functions(uint8_t flags = SFRAME_F_FDE_SORTED) {
  // The flags parameter changes the header only. The functions are in ascending order either way,
  // so passing 0 gives a table that is in order but not marked as such.
  const unsigned char inc = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC);
  const unsigned char mask = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR2, SFRAME_FDE_TYPE_PCMASK);
  const unsigned char one = sframe_fre_info(SFRAME_BASE_REG_SP, 1, SFRAME_FRE_OFFSET_1B);
  image_layout layout{.flags = flags};
  layout.fdes = {{-0x100, 0x40, inc, 0, {{4, one, {8}}, {0x10, one, {16}}, {0x30, one, {24}}}},
               {0x1000, 0x100, mask, 0x20, {{0, one, {32}}, {0x8, one, {40}}}},
               {0x2000, 0x10, inc, 0, {{0, one, {48}}}}};
  return layout;
}

TEST(SframeDecode, ByteSwappedTwinDecodesEqual) {
  const image_layout layout = three_functions();
  const std::string host = image(layout), foreign = image(layout, true);
  // Guards the comparison that follows: if both images were the same, the swapping path would not
  // be tested.
  ASSERT_NE(host, foreign);
  decoder_ptr a = decode(host), b = decode(foreign);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dump(a.get()), describe(layout));
  EXPECT_EQ(dump(b.get()), dump(a.get()));

  int error = 0;
  // One byte more or one byte fewer than the header accounts for makes the foreign image invalid;
  // the swapped tables must fill it exactly.
  EXPECT_FALSE(decode(foreign + '\0', &error));
  EXPECT_EQ(error, SFRAME_ERR_BUF_INVAL);
  error = 0;
  EXPECT_FALSE(decode(foreign.substr(0, foreign.size() - 1), &error));
  EXPECT_EQ(error, SFRAME_ERR_BUF_INVAL);
}

// ---- The edge cases -----------------------------------------------------------------

std::string decode_result(const std::string &bytes) {
  int error = 0;
  decoder_ptr d = decode(bytes, &error);
  if (!d) return "null " + std::to_string(error);
  // The second number is read from the decoder's own field, so it shows the size it took from the
  // header.
  return "fdes " + std::to_string(sframe_decoder_fde_count(d.get())) + " fre bytes " +
         std::to_string(d->sfd_fre_nbytes);
}

// The result and error of an FRE accessor.
std::string answer(int32_t value, int error) { return std::to_string(value) + " " + std::to_string(error); }

// A single function with one-byte FRE starts, so the starts in fres must stay below 256.
image_layout one_function(std::vector<fre_layout> fres, uint32_t size = 0x100) {
  return {.fdes = {{0x1000, size, sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC), 0,
                    std::move(fres)}}};
}

// Keeps two kinds of refusal apart: "no decoder" means that the image itself was turned down, "-1"
// that it was accepted and the FRE was rejected when read.
std::string get_fre_result(const image_layout &layout, uint32_t fre_index) {
  decoder_ptr d = decode(image(layout));
  if (!d) return "no decoder";
  sframe_fre fre;
  return std::to_string(sframe_decoder_get_fre(d.get(), 0, fre_index, &fre));
}

// The fixed offsets and stored offsets of the FP and RA accessors.
std::string fp_and_ra(int8_t fixed_fp, int8_t fixed_ra) {
  // The three stored offsets differ, so the number returned tells which slot the accessor read: 20
  // is the second, 30 the third.
  image_layout layout = one_function({{0, sframe_fre_info(1, 3, 0), {10, 20, 30}}});
  layout.fixed_fp = fixed_fp;
  layout.fixed_ra = fixed_ra;
  decoder_ptr d = decode(image(layout));
  sframe_fre fre;
  if (!d || sframe_decoder_get_fre(d.get(), 0, 0, &fre) != 0) return "no FRE";
  // Preset to -1, so an accessor that leaves its error slot untouched on success would show in the
  // answer.
  int e1 = -1, e2 = -1;
  const int32_t ra = sframe_fre_ra_offset(d.get(), &fre, &e1);
  const int32_t fp = sframe_fre_fp_offset(d.get(), &fre, &e2);
  return "ra " + answer(ra, e1) + " fp " + answer(fp, e2);
}

// Pushes both encoder lists past 64 entries, where they must grow, and checks through a decoder
// that nothing was lost on the way. The 65th function starts at 0x100 * 64 = 16384.
std::string sixty_five_entries() {
  encoder_ptr enc(sframe_encoder_new(2, 0, 3, 0, 0, nullptr));
  const unsigned char info = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC);
  for (int i = 0; i < 65; ++i)
    if (sframe_encoder_add_fde(enc.get(), 0x100 * i, 0x100, info, 0) != 0) return "fde fails";
  const std::string caps = std::to_string(enc->sfe_funcdesc.capacity) + " ";
  for (uint32_t i = 0; i < 65; ++i) {
    // Start address and offset both equal the index, so the first and last FRE read back as 0 and
    // 64 only if the order survived the growth.
    const sframe_fre fre = fre_of({i, sframe_fre_info(1, 1, 0), {static_cast<int32_t>(i)}});
    // The FREs go to the last function, which leaves the other 64 without any. The image is still
    // written, while a table with no FRE at all is refused in the edge cases below.
    if (sframe_encoder_add_fre(enc.get(), 64, &fre) != 0) return "fre fails";
  }
  size_t size;
  int error = 0;
  const char *data = sframe_encoder_write_sframe(enc.get(), &size, &error);
  if (!data) return "write fails";
  decoder_ptr d = decode(std::string(data, size));
  uint32_t n, fsize;
  int32_t start;
  unsigned char finfo;
  sframe_fre first, last;
  if (!d || sframe_decoder_fde_info(d.get(), 0, &n, &fsize, &start, &finfo) != 0) return "no decoder";
  std::string out = caps + std::to_string(enc->sfe_fres.capacity) + " fde 0 at " + std::to_string(start);
  if (sframe_decoder_fde_info(d.get(), 64, &n, &fsize, &start, &finfo) != 0 ||
      sframe_decoder_get_fre(d.get(), 64, 0, &first) != 0 || sframe_decoder_get_fre(d.get(), 64, 64, &last) != 0)
    return out + " fails";
  return out + " fde 64 at " + std::to_string(start) + " fres " + std::to_string(n) + " first " +
         std::to_string(sframe_fre_offset_at(&first, 0, nullptr)) + " last " +
         std::to_string(sframe_fre_offset_at(&last, 0, nullptr));
}

// FDEs added out of order: the written table is sorted, the FREs stay in the
// order added (each FDE keeps its FRE offset).
std::string sorted_on_write() {
  const unsigned char info = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC);
  const unsigned char one = sframe_fre_info(1, 1, 0);
  image_layout layout{.flags = 0};
  layout.fdes = {{0x300, 0x10, info, 0, {{0, one, {1}}}},
               {-0x10, 0x10, info, 0, {{0, one, {2}}, {4, one, {3}}}},
               {0x100, 0x10, info, 0, {{0, one, {4}}}}};
  const std::string bytes = encode(layout);
  // Three FDEs need 60 bytes after the header. Anything shorter is the failure text of encode(),
  // which is handed on as the result.
  if (bytes.size() < 28 + 60) return bytes;
  std::string out = "flags " + std::to_string(bytes[3]);
  for (int i = 0; i < 3; ++i) {
    int32_t start;
    uint32_t fre_off;
    // The raw table is read instead of the decoder: an FDE has its start address at byte 0 and its
    // FRE offset at byte 8.
    memcpy(&start, bytes.data() + 28 + 20 * i, 4);
    memcpy(&fre_off, bytes.data() + 28 + 20 * i + 8, 4);
    // These FREs take 3 bytes each, so in the order added the functions' FREs begin at 0, 3 and 9.
    // Sorting gives -16@3 256@9 768@0: the offsets travel with their functions.
    out += " " + std::to_string(start) + "@" + std::to_string(fre_off);
  }
  decoder_ptr d = decode(bytes);
  sframe_fre fre;
  // After the sort, index 0 is the function at -0x10, the only one with a second FRE, and that FRE
  // has offset 3.
  if (!d || sframe_decoder_get_fre(d.get(), 0, 1, &fre) != 0) return out + " fails";
  return out + " " + std::to_string(sframe_fre_offset_at(&fre, 0, nullptr));
}

TEST(SframeDecode, EdgeCases) {
  const unsigned char one = sframe_fre_info(1, 1, 0), two = sframe_fre_info(1, 2, 0);
  const std::string empty = image({});
  // Replaces one byte of a valid header, so that byte alone is the reason for the refusal.
  auto header_with = [&](size_t at, char byte) {
    std::string bytes = empty;
    bytes[at] = byte;
    return bytes;
  };
  image_layout v1 = one_function({{0, one, {8}}});
  // Changes the version byte only; the FDE keeps the 20-byte form that image() writes.
  v1.version = 1;
  const struct {
    const char *name;
    std::function<std::string()> run;
    const char *expected;
  } cases[] = {
      {"28 bytes, zero counts", [&] { return decode_result(empty); }, "fdes 0 fre bytes 0"},
      {"27 bytes", [&] { return decode_result(empty.substr(0, 27)); }, "null 2003"},
      {"size 0", [&] { return decode_result(""); }, "null 2002"},
      {"null image",
       [] {
         int error = 0;
         return sframe_decode(nullptr, 28, &error) ? "decoder" : "null " + std::to_string(error);
       },
       "null 2002"},
      {"bad magic", [&] { return decode_result(header_with(0, 0x12)); }, "null 2003"},
      {"version 3", [&] { return decode_result(header_with(2, 3)); }, "null 2003"},
      {"flags 4", [&] { return decode_result(header_with(3, 4)); }, "null 2003"},
      {"FRE offset below FDE offset",
       [&] { return decode_result(image({.fdeoff = 4, .freoff = 0})); }, "null 2003"},
      {"FRE bytes past the image",
       [&] {
         // The header still claims three FRE bytes, but only two are left.
         std::string bytes = image(one_function({{0, one, {8}}}));
         return decode_result(bytes.substr(0, bytes.size() - 1));
       },
       "null 2003"},
      {"FRE index equal to the count", [&] { return get_fre_result(one_function({{0, one, {8}}}), 1); }, "-1"},
      {"width code 3", [&] { return get_fre_result(one_function({{0, sframe_fre_info(1, 1, 3), {8}}}), 0); }, "-1"},
      {"four offsets", [&] { return get_fre_result(one_function({{0, sframe_fre_info(1, 4, 0), {1, 2, 3, 4}}}), 0); },
       "-1"},
      {"start equal to the function size", [&] { return get_fre_result(one_function({{0x10, one, {8}}}, 0x10), 0); },
       "-1"},
      {"start 0 in a function of size 0", [&] { return get_fre_result(one_function({{0, one, {8}}}, 0), 0); }, "0"},
      {"offset index 2 of two",
       [&] {
         int error = 0;
         // The FRE holds two offsets at indexes 0 and 1, so index 2 is the first one outside it.
         const sframe_fre fre = fre_of({0, two, {1, 2}});
         return answer(sframe_fre_offset_at(&fre, 2, &error), error);
       },
       "-1 2011"},
      {"FP offset stored third, RA second", [] { return fp_and_ra(0, 0); }, "ra 20 0 fp 30 0"},
      {"fixed RA: FP offset stored second", [] { return fp_and_ra(0, -4); }, "ra -4 0 fp 20 0"},
      {"fixed FP and RA", [] { return fp_and_ra(-8, -4); }, "ra -4 0 fp -8 0"},
      {"base register of a missing FRE",
       [] {
         int error = 0;
         return answer(sframe_fre_base_reg(nullptr, &error), error);
       },
       "-1 2007"},
      {"mangled RA of a missing FRE",
       [] {
         int error = 0;
         // The answer for a missing FRE is true, the same as for a mangled address, so only the
         // error slot tells the two apart.
         return answer(sframe_fre_ra_mangled(nullptr, nullptr, &error), error);
       },
       "1 2007"},
      {"offset of a missing FRE",
       [] {
         int error = 0;
         return answer(sframe_fre_offset_at(nullptr, 0, &error), error);
       },
       "-1 2007"},
      {"FDE queries on version-1 data",
       [&] {
         decoder_ptr d = decode(image(v1));
         uint32_t n, size;
         int32_t start;
         unsigned char info, rep;
         if (!d) return std::string("no decoder");
         // Three queries in one answer: the plain one works on version 1 data, the one that also
         // returns rep does not, and index 1 equals the FDE count and is out of range.
         return std::to_string(sframe_decoder_fde_info(d.get(), 0, &n, &size, &start, &info)) + " " +
                std::to_string(sframe_decoder_fde_info_v2(d.get(), 0, &n, &size, &start, &info, &rep)) + " " +
                std::to_string(sframe_decoder_fde_info(d.get(), 1, &n, &size, &start, &info));
       },
       "0 -1 -1"},
      {"encoder version 1",
       [] {
         int error = 0;
         encoder_ptr e(sframe_encoder_new(1, 0, 3, 0, 0, &error));
         return (e ? "encoder " : "null ") + std::to_string(error);
       },
       "null 2000"},
      {"65th FDE and FRE", sixty_five_entries, "128 128 fde 0 at 0 fde 64 at 16384 fres 65 first 0 last 64"},
      {"FDEs without FREs",
       [] { return encode({.fdes = {{0, 0x10, 0}, {0x10, 0x10, 0}}}); }, "write fails 2003 size 0"},
      {"write sorts the FDEs", sorted_on_write, "flags 1 -16@3 256@9 768@0 3"},
  };
  // The results are compared as text, so a failing row prints the value, the error code and the
  // name of the case together.
  for (const auto &c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

// ---- Lookup by address --------------------------------------------------------------

TEST(SframeFindFre, AddressesOfBothKinds) {
  // Function starts, FRE starts and the last address before each change are looked up, since an
  // off-by-one error shows there. The first function's FREs begin at 4, so -0x100 to -0xfd lie in
  // it but have no row. In the mask kind, 0x1020 is offset 0 of the second block and gives 32
  // again.
  decoder_ptr d = decode(image(three_functions()));
  ASSERT_TRUE(d);
  // -0x100: increment kind, size 0x40, FREs from 4, 0x10, 0x30 (CFA 8, 16, 24);
  // 0x1000: mask kind, block 0x20, FREs from 0, 8 (CFA 32, 40);
  // 0x2000: increment kind, size 0x10, one FRE (CFA 48).
  const std::pair<int32_t, int> cases[] = {
      {-0x101, -1}, {-0x100, -1}, {-0xfd, -1}, {-0xfc, 8},  {-0xf1, 8},  {-0xf0, 16},
      {-0xd1, 16},  {-0xd0, 24},  {-0xc1, 24}, {-0xc0, -1}, {0xfff, -1}, {0x1000, 32},
      {0x1007, 32}, {0x1008, 40}, {0x101f, 40}, {0x1020, 32}, {0x1fff, 40}, {0x2000, 48},
      {0x200f, 48}, {0x2010, -1}, {INT32_MAX, -1}, {INT32_MIN, -1},
  };
  for (auto [addr, cfa] : cases) {
    sframe_fre fre;
    const int rc = sframe_decoder_find_fre(d.get(), addr, &fre);
    // No stored CFA offset is negative, so -1 can stand for "nothing found".
    EXPECT_EQ(rc == 0 ? sframe_fre_offset_at(&fre, 0, nullptr) : -1, cfa) << std::hex << addr;
  }

  // The same functions in the same order, but with the sorted flag clear. The lookup goes by the
  // flag and refuses the table without looking at the order.
  decoder_ptr unsorted = decode(image(three_functions(0)));
  sframe_fre fre;
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(sframe_decoder_find_fre(unsorted.get(), 0x2000, &fre), -1);
  EXPECT_EQ(sframe_decoder_find_fre(d.get(), 0x2000, nullptr), -1);
  EXPECT_EQ(sframe_decoder_find_fre(nullptr, 0x2000, &fre), -1);

  int error = 0;
  EXPECT_EQ(sframe_decoder_fde_at_addr(d.get(), 0x2000, &error), nullptr);
  EXPECT_EQ(error, SFRAME_ERR_INVAL);
}

// A host-order image is not walked by the byte-order check, so an FDE's FRE
// offset and count reach the lookup unchecked.
TEST(SframeFindFre, FresOutsideTheFreBytesAreNotRead) {
  const unsigned char one = sframe_fre_info(1, 1, 0);
  const unsigned char info = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR4, SFRAME_FDE_TYPE_PCINC);
  // Both FREs take 4 + 1 + 1 bytes, 12 in total. Offset 8 leaves just the four bytes of a start
  // address and no info byte, and a count of 3 leads to a row at byte 12, where the data ends.
  auto with = [&](std::optional<uint32_t> fre_off, std::optional<uint32_t> num_fres) {
    image_layout layout{.fdes = {{0x1000, 0x100, info, 0, {{0, one, {8}}, {0x80, one, {16}}}, fre_off, num_fres}}};
    return image(layout);
  };
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"offset past the FRE bytes", with(0x10000, {})},
      {"offset inside the last FRE", with(8, {})},
      {"count past the FRE bytes", with({}, 3)},
      {"huge count", with({}, UINT32_MAX)},
  };
  for (const auto &c : cases) {
    decoder_ptr d = decode(c.bytes);
    // Decoding has to succeed here, otherwise the checks below would not show that the bounds are
    // kept at the lookup.
    ASSERT_TRUE(d) << c.name;
    sframe_fre fre;
    // 0x10ff lies in the last row: the walk reaches every FRE the FDE claims.
    EXPECT_EQ(sframe_decoder_find_fre(d.get(), 0x10ff, &fre), -1) << c.name;
    // Index 2 is one past the two real rows. Where the FDE claims 3 or more, the index passes the
    // count check, and only the limit of the FRE bytes can stop the read.
    EXPECT_EQ(sframe_decoder_get_fre(d.get(), 0, 2, &fre), -1) << c.name;
  }
}

// ---- Encoder ------------------------------------------------------------------------

TEST(SframeEncoder, ArgumentsAndAccessors) {
  int error = 0;
  // Preset so that the 0 expected after a refused write is seen to come from the call.
  size_t size = 1;
  EXPECT_EQ(sframe_encoder_write_sframe(nullptr, &size, &error), nullptr);
  EXPECT_EQ(error, SFRAME_ERR_INVAL);
  EXPECT_EQ(size, 0u);

  encoder_ptr enc(sframe_encoder_new(2, 0, 1, -8, -4, nullptr));
  ASSERT_TRUE(enc);
  EXPECT_EQ(sframe_encoder_header_size(enc.get()), 28u);
  EXPECT_EQ(sframe_encoder_abi(enc.get()), 1);
  EXPECT_EQ(sframe_encoder_version(enc.get()), 2);
  EXPECT_EQ(sframe_encoder_fde_count(nullptr), 0u);
  const sframe_fre fre = fre_of({0, sframe_fre_info(1, 1, 0), {8}});
  EXPECT_EQ(sframe_encoder_add_fre(enc.get(), 0, &fre), -1);  // no FDE yet
  ASSERT_EQ(sframe_encoder_add_fde(enc.get(), 0, 0x10, 0, 0), 0);
  EXPECT_EQ(sframe_encoder_add_fre(enc.get(), 0, nullptr), -1);
  // Width code 3 has no meaning, so the FRE is turned down when it is added and does not reach the
  // list; the count of written bytes below confirms it.
  const sframe_fre invalid = fre_of({0, sframe_fre_info(1, 1, 3), {8}});
  EXPECT_EQ(sframe_encoder_add_fre(enc.get(), 0, &invalid), -1);
  ASSERT_EQ(sframe_encoder_add_fre(enc.get(), 0, &fre), 0);
  EXPECT_EQ(sframe_encoder_fde_count(enc.get()), 1u);

  // Without an error slot nothing is written.
  size = 1;
  EXPECT_EQ(sframe_encoder_write_sframe(enc.get(), &size, nullptr), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_NE(sframe_encoder_write_sframe(enc.get(), &size, &error), nullptr);
  // The header, one 20-byte FDE and one FRE of three bytes: start, info and a one-byte offset.
  EXPECT_EQ(size, 28u + 20 + 3);
  // Written twice, the image is the same.
  const std::string first(enc->sfe_data, size);
  const char *again = sframe_encoder_write_sframe(enc.get(), &size, &error);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again, size), first);

  // Taken out of the smart pointer to call the release function directly: it must clear the
  // caller's pointer, and a second call on the null it leaves must do nothing.
  sframe_encoder *gone = enc.release();
  sframe_encoder_release(&gone);
  EXPECT_EQ(gone, nullptr);
  sframe_encoder_release(&gone);
  sframe_decoder *none = nullptr;
  sframe_decoder_release(&none);
}

// Adds FDEs of 0x100 bytes, each followed by its FREs, while the
// countdown-th allocation fails; counts the additions that fail.
std::string write_after_failure(unsigned countdown, int fdes, int fres_per_fde, int *add_failures) {
  encoder_ptr enc(sframe_encoder_new(2, 0, 3, 0, 0, nullptr));
  const unsigned char info = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC);
  const sframe_fre fre = fre_of({0, sframe_fre_info(1, 1, 0), {8}});
  // Armed after the encoder exists, so its own allocations are not counted and number 1 is the
  // first list to be created.
  _sframe_fail_allocation(countdown);
  *add_failures = 0;
  for (int f = 0; f < fdes; ++f) {
    *add_failures -= sframe_encoder_add_fde(enc.get(), 0x100 * f, 0x100, info, 0);
    // The index is worked out again each time. When the FDE list has been dropped, the count is 0,
    // the index wraps to the largest value, and the FRE is refused as well.
    for (int i = 0; i < fres_per_fde; ++i)
      *add_failures -= sframe_encoder_add_fre(enc.get(), sframe_encoder_fde_count(enc.get()) - 1, &fre);
  }
  // Disarmed before the write, so a missing image is due to the lost entries and not to another
  // failed allocation.
  _sframe_fail_allocation(0);
  size_t size = 1;
  int error = 0;
  const char *data = sframe_encoder_write_sframe(enc.get(), &size, &error);
  if (!data) return "null " + std::to_string(error) + " size " + std::to_string(size);
  decoder_ptr d = decode(std::string(data, size));
  return d ? "image of " + std::to_string(sframe_decoder_fde_count(d.get())) + " FDEs" : "undecodable image";
}

// With 40 FREs per function, the 65th is the 25th of the second one; that addition fails and the
// later ones succeed again, so one failure is counted. With one FRE each, the 65th FDE fails and
// takes its FRE with it, making two. In both cases the surviving entries no longer match what was
// added, and the write must refuse. In the last case nothing had been stored yet, so the image is
// still complete.
TEST(SframeEncoder, ListsDroppedByFailedGrowthGiveNoImage) {
  // Allocations: 1 the FDE list, 2 the FRE list, then the growth of
  // whichever list reaches 65 entries first.
  const struct {
    const char *name;
    unsigned countdown;
    int fdes, fres_per_fde, add_failures;
    const char *expected;
  } cases[] = {
      {"FRE list dropped at its 65th entry", 3, 2, 40, 1, "null 2003 size 0"},
      {"FDE list dropped at its 65th entry", 3, 66, 1, 2, "null 2003 size 0"},
      {"first FRE list lost while empty", 2, 2, 1, 1, "image of 2 FDEs"},
  };
  for (const auto &c : cases) {
    int add_failures = 0;
    EXPECT_EQ(write_after_failure(c.countdown, c.fdes, c.fres_per_fde, &add_failures), c.expected) << c.name;
    EXPECT_EQ(add_failures, c.add_failures) << c.name;
  }
}

TEST(SframeEncoder, AllocationFailuresAreReported) {
  const std::string host = image(three_functions()), foreign = image(three_functions(), true);
  for (const std::string *bytes : {&host, &foreign}) {
    // Fails the first allocation, then the second, and so on until a decode gets through. This
    // reaches each allocation of the decoder without the test having to know how many there are.
    for (unsigned countdown = 1;; ++countdown) {
      int error = 0;
      _sframe_fail_allocation(countdown);
      decoder_ptr d = decode(*bytes, &error);
      // Disarmed straight after the call, because a countdown that was not used up would hit some
      // later allocation.
      _sframe_fail_allocation(0);
      if (d) break;
      EXPECT_EQ(error, SFRAME_ERR_NOMEM) << countdown;
    }
  }
  for (unsigned countdown = 1; countdown <= 2; ++countdown) {
    int error = 0;
    _sframe_fail_allocation(countdown);
    encoder_ptr enc(sframe_encoder_new(2, 0, 3, 0, 0, &error));
    size_t size = 1;
    // When the encoder itself could not be made, the write is skipped and error still holds the
    // code from creating it.
    const char *data = enc ? sframe_encoder_write_sframe(enc.get(), &size, &error) : nullptr;
    _sframe_fail_allocation(0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(error, SFRAME_ERR_NOMEM) << countdown;
  }
}

// These inputs are not answered with an error code but end the process with a message. The
// threadsafe style runs each statement in a freshly started copy of the test program.
TEST(SframeEncoder, CallerObligationsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs the whole path from new encoder to written image, so a check may fire while adding or
  // while writing; the expected message tells which rule was broken.
  auto add_fre_at = [](uint32_t func_size, unsigned char func_info, uint32_t start) {
    encoder_ptr enc(sframe_encoder_new(2, 0, 3, 0, 0, nullptr));
    (void)sframe_encoder_add_fde(enc.get(), 0, func_size, func_info, 0);
    const sframe_fre fre = fre_of({start, sframe_fre_info(1, 1, 0), {8}});
    (void)sframe_encoder_add_fre(enc.get(), 0, &fre);
    size_t size;
    int error;
    (void)sframe_encoder_write_sframe(enc.get(), &size, &error);
  };
  EXPECT_DEATH(add_fre_at(0x10, 0, 0x10), "FRE start address not within the function");
  // In a function of size 0 only start 0 is allowed, so 1 is already outside.
  EXPECT_DEATH(add_fre_at(0, 0, 1), "FRE start address not within the function");
  EXPECT_DEATH(add_fre_at(0x10, 3, 0), "FRE type is not 0, 1 or 2");
  // Start 0x100 lies inside the 0x200-byte function, but FRE type 0 stores starts in one byte,
  // which ends at 0xff.
  EXPECT_DEATH(add_fre_at(0x200, 0, 0x100), "FRE start address does not fit");
  EXPECT_DEATH((void)sframe_fde_create_func_info(3, 0), "FRE type not 0, 1 or 2");
  EXPECT_DEATH((void)sframe_fde_create_func_info(0, 2), "FDE type not 0 or 1");
}

// ---- Debugging output ---------------------------------------------------------------

std::string regex_quote(const std::string &text) {
  // Puts a backslash before characters with a meaning in regular expressions, so the text matches
  // itself. The text must not contain a NUL, since strchr would find it as the end of the list.
  std::string out;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// Decodes a host-order and a foreign image of one FDE with two FREs (width
// codes 1 and 2), reads one FRE, then encodes the two FREs in both orders.
void decode_and_encode() {
  const unsigned char info = sframe_fde_create_func_info(SFRAME_FRE_TYPE_ADDR1, SFRAME_FDE_TYPE_PCINC);
  // The offsets are two and four bytes wide, so the FREs take 4 and 6 bytes: the 10 total fre
  // bytes in the expected output. The differing widths also make the lines of the two FREs
  // distinguishable.
  image_layout layout = one_function({{0, sframe_fre_info(1, 1, 1), {8}}, {4, sframe_fre_info(1, 1, 2), {16}}});
  decoder_ptr d = decode(image(layout));
  decoder_ptr swapped = decode(image(layout, true));
  sframe_fre fre;
  (void)sframe_decoder_get_fre(d.get(), 0, 0, &fre);
  // The same two FREs go through an encoder in host order and one in the other order, which is
  // what adds the extra swap lines at the end.
  for (uint8_t abi : {uint8_t{3}, SFRAME_ABI_BIG_ENDIAN}) {
    encoder_ptr enc(sframe_encoder_new(2, 0, abi, 0, 0, nullptr));
    (void)sframe_encoder_add_fde(enc.get(), 0, 0x100, info, 0);
    for (const fre_layout &f : layout.fdes[0].fres) {
      const sframe_fre added = fre_of(f);
      (void)sframe_encoder_add_fre(enc.get(), 0, &added);
    }
    size_t size;
    int error;
    (void)sframe_encoder_write_sframe(enc.get(), &size, &error);
  }
}

TEST(SframeDebug, LinesOnlyWhenSetAtTheFirstDecode) {
  // The setting is read once per process, and earlier tests have decoded already. The threadsafe
  // style starts a new process for each block, where the first decode is still to come.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string twice1 = "offset_size =  1\noffset_size =  1\n", twice2 = "offset_size =  2\noffset_size =  2\n";
  // The output of one decode_and_encode() call, in the order the steps print it. The first block
  // below runs it twice, so it expects this text doubled.
  const std::string expected =
      // The host-order image.
      "sframe_decode: magic=0xdee2 version=2 flags=1\n20 total fidx size\n10 total fre bytes\n"
      // The foreign one: swapped FREs, once each.
      "sframe_decode: magic=0xe2de version=2 flags=1\noffset_size =  1\noffset_size =  2\n"
      "20 total fidx size\n10 total fre bytes\n" +
      twice1 +  // the FRE read
      // Each encoder: two FREs added, two written; the foreign one swaps them.
      twice1 + twice2 + twice1 + twice2 + twice1 + twice2 + twice1 + twice2 + "offset_size =  1\noffset_size =  2\n";
  // The pattern is anchored at both ends, so a missing, extra or reordered line fails the test,
  // not only a wrong one.
  EXPECT_EXIT(
      {
        setenv("SFRAME_DEBUG", "", 1);
        decode_and_encode();
        unsetenv("SFRAME_DEBUG");  // read once: still on
        decode_and_encode();
        exit(0);
      },
      testing::ExitedWithCode(0), "^" + regex_quote(expected + expected) + "$");
  // The reverse order: the first decode finds the variable unset, and setting it afterwards must
  // leave the error output empty.
  EXPECT_EXIT(
      {
        unsetenv("SFRAME_DEBUG");
        decode_and_encode();
        setenv("SFRAME_DEBUG", "1", 1);  // too late
        decode_and_encode();
        exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
