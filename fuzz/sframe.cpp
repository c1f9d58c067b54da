// Arbitrary bytes decoded as an SFrame image; every query runs on every FDE
// and FRE, FREs are looked up at the edges of each function, and what
// decoded is encoded again (as a link merges it) and the image decoded anew.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "zaf/elf/sframe.h"

namespace {

// get_fre walks an FDE's FREs from the first, so reading each FRE of a long
// run is quadratic: cap the FRE steps per input.
constexpr uint64_t walk_budget = 1 << 16;

// Whether the walk to FRE j fits what is left of the budget, which it takes.
bool take_walk(uint64_t &budget, uint32_t j) {
  if (budget <= j) return false;
  budget -= uint64_t{j} + 1;
  return true;
}

void query_fre(const sframe_decoder *d, const sframe_fre *fre) {
  int error;
  for (uint32_t k = 0; k < 4; ++k) (void)sframe_fre_offset_at(fre, k, &error);
  (void)sframe_fre_cfa_offset(d, fre, &error);
  (void)sframe_fre_ra_offset(d, fre, &error);
  (void)sframe_fre_fp_offset(d, fre, &error);
  (void)sframe_fre_base_reg(fre, &error);
  (void)sframe_fre_ra_mangled(d, fre, &error);
}

void find_at(const sframe_decoder *d, int64_t addr) {
  sframe_fre fre;
  if (sframe_decoder_find_fre(d, static_cast<int32_t>(addr), &fre) == 0) query_fre(d, &fre);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int error = 0;
  sframe_decoder *d = sframe_decode(reinterpret_cast<const char *>(data), size, &error);
  if (!d) return 0;
  (void)sframe_decoder_header_size(d);
  (void)sframe_decoder_fde_at_addr(d, 0, &error);

  sframe_encoder *enc = sframe_encoder_new(2, 0, sframe_decoder_abi(d), sframe_decoder_fixed_fp(d),
                                           sframe_decoder_fixed_ra(d), &error);
  if (!enc) abort();
  uint64_t budget = walk_budget;
  uint32_t fres_added = 0;
  const uint32_t fdes = sframe_decoder_fde_count(d);
  for (uint32_t i = 0; i < fdes; ++i) {
    uint32_t num_fres, func_size;
    int32_t start;
    unsigned char info, rep = 0;
    if (sframe_decoder_fde_info(d, i, &num_fres, &func_size, &start, &info) != 0) abort();
    const bool v2 = sframe_decoder_fde_info_v2(d, i, &num_fres, &func_size, &start, &info, &rep) == 0;
    if (v2 != (sframe_decoder_version(d) == SFRAME_VERSION_2)) abort();
    for (int64_t addr : {int64_t{start} - 1, int64_t{start}, int64_t{start} + func_size - 1,
                         int64_t{start} + func_size, int64_t{start} + rep})
      find_at(d, addr);

    if (sframe_encoder_add_fde_v2(enc, start, func_size, info, rep, num_fres) != 0) abort();
    for (uint32_t j = 0; j < num_fres && take_walk(budget, j); ++j) {
      sframe_fre fre;
      if (sframe_decoder_get_fre(d, i, j, &fre) != 0) continue;
      query_fre(d, &fre);
      find_at(d, int64_t{start} + fre.fre_start_addr);
      if (sframe_encoder_add_fre(enc, sframe_encoder_fde_count(enc) - 1, &fre) != 0) abort();
      ++fres_added;
    }
  }

  size_t out_size = 0;
  const char *image = sframe_encoder_write_sframe(enc, &out_size, &error);
  if (image) {
    // What the encoder writes decodes, with every FDE and FRE added.
    sframe_decoder *again = sframe_decode(image, out_size, &error);
    if (!again || sframe_decoder_fde_count(again) != fdes || again->sfd_header.sfh_num_fres != fres_added) abort();
    for (uint32_t i = 0; i < fdes; ++i) {
      uint32_t num_fres, func_size;
      int32_t start;
      unsigned char info;
      if (sframe_decoder_fde_info(again, i, &num_fres, &func_size, &start, &info) != 0) abort();
      for (uint32_t j = 0; j < num_fres && take_walk(budget, j); ++j) {
        sframe_fre fre;
        if (sframe_decoder_get_fre(again, i, j, &fre) != 0) abort();
      }
      find_at(again, start);
    }
    sframe_decoder_release(&again);
  } else if (fres_added != 0) {
    abort();
  }
  sframe_encoder_release(&enc);
  sframe_decoder_release(&d);
  return 0;
}
