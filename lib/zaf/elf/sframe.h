// SFrame stack-trace sections: a decoder that turns a section image into
// queryable tables of function descriptors (FDEs) and frame-row entries
// (FREs), and an encoder that collects FDEs and FREs and writes an image.
// The unit stands alone: it reports through its own codes (SFRAME_ERR_*) in
// an optional error slot, never through the library's status.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes stored in an error slot.
enum : int {
  SFRAME_ERR_VERSION_INVAL = 2000,  // the encoder was asked for a version other than 2
  SFRAME_ERR_NOMEM = 2001,
  SFRAME_ERR_INVAL = 2002,  // a required argument is missing
  SFRAME_ERR_BUF_INVAL = 2003,  // no valid image, or none can be produced
  SFRAME_ERR_FRE_INVAL = 2007,
  SFRAME_ERR_FREOFFSET_NOPRESENT = 2011,
};

inline constexpr uint16_t SFRAME_MAGIC = 0xdee2;
inline constexpr uint8_t SFRAME_VERSION_1 = 1;
inline constexpr uint8_t SFRAME_VERSION_2 = 2;
inline constexpr uint8_t SFRAME_F_FDE_SORTED = 0x1;
inline constexpr uint8_t SFRAME_ABI_BIG_ENDIAN = 1;  // the ABI/arch of images in big-endian order

// fre_type of an FDE: the width of its FREs' start addresses.
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR1 = 0;
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR2 = 1;
inline constexpr unsigned SFRAME_FRE_TYPE_ADDR4 = 2;
// fde_type of an FDE: FRE starts count from the function start, or within a
// block of the repetition size that repeats over the function.
inline constexpr unsigned SFRAME_FDE_TYPE_PCINC = 0;
inline constexpr unsigned SFRAME_FDE_TYPE_PCMASK = 1;

// fre_info: bit 0 the CFA base register, bits 1-4 the offset count, bits
// 5-6 the offset width code, bit 7 a mangled return address.
inline constexpr unsigned SFRAME_BASE_REG_FP = 0;
inline constexpr unsigned SFRAME_BASE_REG_SP = 1;
inline constexpr unsigned SFRAME_FRE_OFFSET_1B = 0;
inline constexpr unsigned SFRAME_FRE_OFFSET_2B = 1;
inline constexpr unsigned SFRAME_FRE_OFFSET_4B = 2;
constexpr unsigned char sframe_fre_info(unsigned base_reg, unsigned offset_count, unsigned width_code,
                                        bool ra_mangled = false) {
  return static_cast<unsigned char>((base_reg & 1) | (offset_count & 0xf) << 1 | (width_code & 3) << 5 |
                                    (ra_mangled ? 0x80 : 0));
}

// The image header, 28 bytes, followed by sfh_auxhdr_len bytes of auxiliary header.
struct sframe_header {
  uint16_t sfh_magic;
  uint8_t sfh_version;
  uint8_t sfh_flags;
  uint8_t sfh_abi_arch;
  int8_t sfh_fixed_fp_offset;
  int8_t sfh_fixed_ra_offset;
  uint8_t sfh_auxhdr_len;
  uint32_t sfh_num_fdes;
  uint32_t sfh_num_fres;
  uint32_t sfh_fre_len;
  uint32_t sfh_fdeoff;  // from the end of the auxiliary header
  uint32_t sfh_freoff;  // likewise; never below sfh_fdeoff
};
static_assert(sizeof(sframe_header) == 28);

// A function descriptor, 20 bytes, in the FDE table.
struct sframe_fde {
  int32_t sfde_func_start_address;
  uint32_t sfde_func_size;
  uint32_t sfde_func_start_fre_off;  // within the FRE area
  uint32_t sfde_func_num_fres;
  uint8_t sfde_func_info;  // bits 0-3 fre_type, bit 4 fde_type
  uint8_t sfde_func_rep_size;
  uint16_t sfde_func_padding;
};
static_assert(sizeof(sframe_fde) == 20);

// A decoded FRE: its start, up to three offsets in their stored width (host
// order, unused bytes zero) and its info byte.
struct sframe_fre {
  uint32_t fre_start_addr;
  unsigned char fre_offsets[12];
  unsigned char fre_info;
};

// One decoded image.  The caller's input is not retained.
struct sframe_decoder {
  sframe_header sfd_header;  // host order
  sframe_fde *sfd_funcdesc;  // sfh_num_fdes entries, host order
  unsigned char *sfd_fres;  // sfd_fre_nbytes bytes, host order
  uint32_t sfd_fre_nbytes;
  unsigned char *sfd_buf;  // the host-order copy of an image in the other byte order, or null
};

// A growing list of entries: allocated with room for 64 on the first entry,
// grown by 64 whenever full (the block behind it, reserved entries, grows
// ahead of that).
template <typename T>
struct sframe_list {
  uint32_t count;
  uint32_t capacity;
  uint32_t reserved;
  T *entries;
};

struct sframe_encoder {
  sframe_header sfe_header;
  sframe_list<sframe_fde> sfe_funcdesc;
  sframe_list<sframe_fre> sfe_fres;
  uint32_t sfe_fre_nbytes;  // running total of the FRE bytes added
  char *sfe_data;  // the last image written, owned here
  size_t sfe_data_size;
};

// ---- Decoder ------------------------------------------------------------------------

[[nodiscard]] sframe_decoder *sframe_decode(const char *image, size_t size, int *error);
void sframe_decoder_release(sframe_decoder **decoder);
unsigned sframe_decoder_header_size(const sframe_decoder *decoder);
uint8_t sframe_decoder_abi(const sframe_decoder *decoder);
uint8_t sframe_decoder_version(const sframe_decoder *decoder);
int8_t sframe_decoder_fixed_fp(const sframe_decoder *decoder);
int8_t sframe_decoder_fixed_ra(const sframe_decoder *decoder);
uint32_t sframe_decoder_fde_count(const sframe_decoder *decoder);
int sframe_decoder_fde_info(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *num_fres,
                            uint32_t *func_size, int32_t *func_start, unsigned char *func_info);
// Fails for version-1 data, which has no repetition sizes.
int sframe_decoder_fde_info_v2(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *num_fres,
                               uint32_t *func_size, int32_t *func_start, unsigned char *func_info,
                               unsigned char *rep_size);
int sframe_decoder_get_fre(const sframe_decoder *decoder, uint32_t fde_index, uint32_t fre_index,
                           sframe_fre *fre);
// The FREs of an FDE one after another, without a walk from the first per
// index: *pos (0 before the first) counts the FDE's FRE bytes read so far.
// 0: *fre is what sframe_decoder_get_fre gives for the next index; 1: that
// FRE decodes but is invalid; -1: no further FRE can be read.
int sframe_decoder_next_fre(const sframe_decoder *decoder, uint32_t fde_index, uint64_t *pos, sframe_fre *fre);
// The FRE covering an address; needs a sorted FDE table.
int sframe_decoder_find_fre(const sframe_decoder *decoder, int32_t addr, sframe_fre *fre);
// Withdrawn: always null with SFRAME_ERR_INVAL.
[[nodiscard]] sframe_fde *sframe_decoder_fde_at_addr(sframe_decoder *decoder, int32_t addr, int *error);

// ---- Decoded FREs -------------------------------------------------------------------

int32_t sframe_fre_offset_at(const sframe_fre *fre, uint32_t index, int *error);
int32_t sframe_fre_cfa_offset(const sframe_decoder *decoder, const sframe_fre *fre, int *error);
int32_t sframe_fre_ra_offset(const sframe_decoder *decoder, const sframe_fre *fre, int *error);
int32_t sframe_fre_fp_offset(const sframe_decoder *decoder, const sframe_fre *fre, int *error);
int sframe_fre_base_reg(const sframe_fre *fre, int *error);
bool sframe_fre_ra_mangled(const sframe_decoder *decoder, const sframe_fre *fre, int *error);

// ---- Encoder ------------------------------------------------------------------------
// Order of calls: new; for each function its FDE, then all its FREs; write;
// release.  The written image belongs to the encoder.

[[nodiscard]] sframe_encoder *sframe_encoder_new(uint8_t version, uint8_t flags, uint8_t abi_arch,
                                                 int8_t fixed_fp_offset, int8_t fixed_ra_offset, int *error);
void sframe_encoder_release(sframe_encoder **encoder);
unsigned sframe_encoder_header_size(const sframe_encoder *encoder);
uint8_t sframe_encoder_abi(const sframe_encoder *encoder);
uint8_t sframe_encoder_version(const sframe_encoder *encoder);
uint32_t sframe_encoder_fde_count(const sframe_encoder *encoder);
int sframe_encoder_add_fde(sframe_encoder *encoder, int32_t start_addr, uint32_t func_size,
                           unsigned char func_info, uint32_t num_fres);
int sframe_encoder_add_fde_v2(sframe_encoder *encoder, int32_t start_addr, uint32_t func_size,
                              unsigned char func_info, unsigned char rep_size, uint32_t num_fres);
int sframe_encoder_add_fre(sframe_encoder *encoder, uint32_t fde_index, const sframe_fre *fre);
[[nodiscard]] char *sframe_encoder_write_sframe(sframe_encoder *encoder, size_t *out_size, int *error);

// ---- Helpers ------------------------------------------------------------------------

unsigned char sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type);
unsigned sframe_fre_type_for_size(uint32_t func_size);
// Bytes of an FRE start address for an FRE type (0 for an invalid type).
unsigned sframe_fre_start_addr_size(unsigned fre_type);

// Tests only: the countdown-th allocation of the unit from now fails (0: none).
void _sframe_fail_allocation(unsigned countdown);
