// SFrame decoder and encoder.  Images in the other byte order are swapped
// to host order on a copy before they are read, and written swapped when the
// ABI/arch marks a big-endian target.

#include "zaf/elf/sframe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Memory -------------------------------------------------------------------------

// Tests make a chosen allocation fail (_sframe_fail_allocation).
thread_local unsigned failure_countdown = 0;

// The countdown falls by one per allocation and fails the one that takes it to zero: with 2, the
// first succeeds, the second fails, and later ones succeed again because zero means switched off.
// The counter is per thread, so one test thread does not disturb another.
bool allocation_fails() { return failure_countdown != 0 && --failure_countdown == 0; }

// A request for zero bytes still asks for one, so that null from these three wrappers can only
// mean failure. The decoder relies on this for an image with no FDEs or no FRE bytes.
void *allocate(size_t size) { return allocation_fails() ? nullptr : malloc(size ? size : 1); }

void *allocate_zeroed(size_t size) { return allocation_fails() ? nullptr : calloc(1, size ? size : 1); }

// When this returns null the old block is still allocated and still belongs to the caller, which
// has to free it; list_append does so.
void *reallocate(void *block, size_t size) { return allocation_fails() ? nullptr : realloc(block, size ? size : 1); }

void set_error(int *error, int code) {
  if (error) *error = code;
}

// A breach of a caller obligation of the encoder, or of an invariant that
// follows from them, ends the process.
[[noreturn]] void obligation_breached(int line, const char *what) {
  fprintf(stderr, "sframe:%d: %s\n", line, what);
  abort();
}
// The do/while makes the macro one statement, so it can stand under an if without braces. It does
// not depend on NDEBUG, and __LINE__ gives the line of the check itself.
#define SFRAME_REQUIRE(cond, what) \
  do {                             \
    if (!(cond)) obligation_breached(__LINE__, what); \
  } while (0)

// ---- Debugging output ---------------------------------------------------------------

// Read from the environment by the first decode of the process.
enum class debug_switch { unread, off, on };
// Only sframe_decode moves this away from unread. The encoder prints through the same switch, so
// it stays silent until some decode in the process has read the environment.
debug_switch debugging = debug_switch::unread;

bool debug_on() { return debugging == debug_switch::on; }

// ---- Fields -------------------------------------------------------------------------

unsigned fre_offset_count(unsigned char info) { return (info >> 1) & 0xf; }
unsigned fre_width_code(unsigned char info) { return (info >> 5) & 3; }

// Bytes of one offset; the invalid width code 3 counts one byte.
unsigned fre_offset_width(unsigned char info) {
  // Indexed by the two-bit width code. The entry for code 3 keeps size computations defined while
  // walking an FRE that fre_is_valid will refuse.
  static constexpr unsigned widths[4] = {1, 2, 4, 1};
  return widths[fre_width_code(info)];
}

// For the info byte 0x26 the count is (0x26 >> 1) & 0xf = 3 and the width code is 1, so the
// offsets take 3 * 2 = 6 bytes. An unchecked info byte can give up to 15 * 4 = 60, far more than
// the 12 an sframe_fre holds.
unsigned fre_offsets_size(unsigned char info) { return fre_offset_count(info) * fre_offset_width(info); }

// The first size (at most 12) offset bytes of from, the others zero: a copy
// of fixed size, as this runs for every FRE an encoder takes.
void copy_offsets(unsigned char (&to)[12], const unsigned char (&from)[12], unsigned size) {
  // The zero fill keeps unused bytes defined, which matters because the writer may copy all 12 of
  // them into the image.
  for (unsigned k = 0; k < 12; ++k) to[k] = k < size ? from[k] : 0;
}

// At most 3 offsets of at most 4 bytes each fit the 12 bytes of fre_offsets, so a valid info byte
// guarantees that offsets can be indexed without a further bounds check.
bool fre_is_valid(unsigned char info) { return fre_width_code(info) != 3 && fre_offset_count(info) <= 3; }

void debug_offset_size(unsigned char info) {
  if (debug_on()) fprintf(stderr, "offset_size =  %u\n", fre_width_code(info));
}

// The low four bits hold the FRE type and bit 4 the FDE kind, as packed by
// sframe_fde_create_func_info. Types above 2 can appear here; sframe_fre_start_addr_size turns
// them into size 0.
unsigned fde_fre_type(unsigned char func_info) { return func_info & 0xf; }
unsigned fde_kind(unsigned char func_info) { return (func_info >> 4) & 1; }

// FREs have variable length, so their fields can lie at odd addresses. Going through memcpy avoids
// a misaligned access; the same holds for the other loads and stores here.
uint16_t load16(const unsigned char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void store16(unsigned char *p, uint16_t v) { memcpy(p, &v, 2); }
void store32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }
void swap16_at(unsigned char *p) { store16(p, __builtin_bswap16(load16(p))); }
void swap32_at(unsigned char *p) { store32(p, __builtin_bswap32(load32(p))); }

// Expects the header in host order, as the magic comparison fails otherwise. The check on the two
// offsets keeps the FRE part from starting ahead of the FDE table.
bool header_is_valid(const sframe_header &h) {
  return h.sfh_magic == SFRAME_MAGIC && (h.sfh_version == SFRAME_VERSION_1 || h.sfh_version == SFRAME_VERSION_2) &&
         h.sfh_flags <= 3 && h.sfh_freoff >= h.sfh_fdeoff;
}

// The auxiliary header counts as part of the header, and the FDE and FRE offsets are measured from
// its end. The sum is 64 bits wide so that callers can add table sizes to it without wrapping.
uint64_t header_size(const sframe_header &h) { return sizeof(sframe_header) + uint64_t{h.sfh_auxhdr_len}; }

// The header of a decoder or encoder; a missing one reads as all zero.
constexpr sframe_header no_header = {};
const sframe_header &header_of(const sframe_decoder *decoder) { return decoder ? decoder->sfd_header : no_header; }
const sframe_header &header_of(const sframe_encoder *encoder) { return encoder ? encoder->sfe_header : no_header; }

// ---- Byte order ---------------------------------------------------------------------

// Swaps the magic and the five 32-bit fields of the header at the front of image.
void sframe_swap_header(unsigned char *image) {
  // There is no size check here, so the caller must know that a whole header is present.
  // sframe_decode checks this first, and the encoder has just written one.
  swap16_at(image + offsetof(sframe_header, sfh_magic));
  for (size_t field : {offsetof(sframe_header, sfh_num_fdes), offsetof(sframe_header, sfh_num_fres),
                       offsetof(sframe_header, sfh_fre_len), offsetof(sframe_header, sfh_fdeoff),
                       offsetof(sframe_header, sfh_freoff)})
    swap32_at(image + field);
}

// Swaps the FDEs and FREs of an image whose header is in host order, to host
// order or away from it, checking that every FDE and FRE lies inside the
// image, that the FREs seen are all the header counts and that the image is
// exactly its header, FDE table and FREs.
int sframe_swap_body(unsigned char *image, size_t size, bool to_host) {
  sframe_header h;
  if (size < sizeof h) return -1;
  memcpy(&h, image, sizeof h);
  if (!header_is_valid(h)) return -1;
  // Sizes and positions are computed in 64 bits: a 32-bit FDE count times the entry size could
  // wrap and then pass the comparison with size.
  const uint64_t fixed_part = sizeof h + uint64_t{h.sfh_num_fdes} * sizeof(sframe_fde);
  if (uint64_t{h.sfh_auxhdr_len} + fixed_part > size) return -1;
  // The FRE bytes the image has room for; seeing more can only fail, so
  // stop there and keep the work within the image's size.
  const uint64_t fre_room = size - h.sfh_auxhdr_len - fixed_part;
  uint64_t fde_pos = header_size(h) + h.sfh_fdeoff;
  const uint64_t fre_base = header_size(h) + h.sfh_freoff;
  uint64_t fres_seen = 0, fre_bytes_seen = 0;
  for (uint32_t i = 0; i < h.sfh_num_fdes; ++i, fde_pos += sizeof(sframe_fde)) {
    // The table position depends on sfh_fdeoff, which the room check above does not include, so
    // each entry is tested before it is touched.
    if (fde_pos + sizeof(sframe_fde) > size) return -1;
    unsigned char *fde = image + fde_pos;
    uint32_t fre_off, num_fres;
    // The fields of the FDE must be read while they are in host order: after the swap when
    // decoding, before it when writing. Only the first four 32-bit words are swapped; the info and
    // repetition bytes after them have no byte order.
    if (to_host)
      for (unsigned field = 0; field < 4; ++field) swap32_at(fde + 4 * field);
    fre_off = load32(fde + offsetof(sframe_fde, sfde_func_start_fre_off));
    num_fres = load32(fde + offsetof(sframe_fde, sfde_func_num_fres));
    if (!to_host)
      for (unsigned field = 0; field < 4; ++field) swap32_at(fde + 4 * field);
    const unsigned fre_type = fde_fre_type(fde[offsetof(sframe_fde, sfde_func_info)]);
    const unsigned addr_size = sframe_fre_start_addr_size(fre_type);
    uint64_t pos = fre_base + fre_off;
    for (uint32_t j = 0; j < num_fres; ++j) {
      // An unknown FRE type gives size 0 and fails here, but only if the FDE has FREs. The extra
      // byte in the bound is the info byte, which has to be readable before the FRE's full size is
      // known.
      if (addr_size == 0 || pos + addr_size + 1 > size) return -1;
      unsigned char *fre = image + pos;
      if (addr_size == 2) swap16_at(fre);
      if (addr_size == 4) swap32_at(fre);
      const unsigned char info = fre[addr_size];
      debug_offset_size(info);
      const uint64_t fre_size = addr_size + 1 + fre_offsets_size(info);
      if (pos + fre_size > size) return -1;
      const unsigned width = fre_offset_width(info);
      // Single-byte offsets need no swap, and the invalid width code 3 counts as one byte, so it
      // is left alone too. The info byte itself reads the same in both directions.
      if (width > 1)
        for (unsigned k = 0; k < fre_offset_count(info); ++k)
          width == 2 ? swap16_at(fre + addr_size + 1 + 2 * k) : swap32_at(fre + addr_size + 1 + 4 * k);
      pos += fre_size;
      ++fres_seen;
      fre_bytes_seen += fre_size;
      // FDEs may name overlapping FRE ranges, and each may claim up to 2^32 - 1 FREs. Stopping
      // once the bytes seen exceed the room bounds the loop by the image's size instead of by
      // those counts.
      if (fre_bytes_seen > fre_room) return -1;
    }
  }
  // Both totals must match exactly, so leftover bytes after the last FRE are refused as well as
  // missing ones.
  return fres_seen == h.sfh_num_fres && fre_bytes_seen == fre_room ? 0 : -1;
}

// ---- FREs ---------------------------------------------------------------------------

// Decodes the FRE at the front of avail bytes; fails when it does not lie
// wholly inside them.
int sframe_decode_fre(const unsigned char *bytes, uint64_t avail, sframe_fre *fre, unsigned fre_type,
                      size_t *fre_size) {
  if (!bytes) return -1;
  const unsigned addr_size = sframe_fre_start_addr_size(fre_type);
  // The address and info byte are tested first because the info byte decides how many offset bytes
  // the second test has to ask for.
  if (addr_size == 0 || avail < addr_size + 1) return -1;
  const unsigned char info = bytes[addr_size];
  debug_offset_size(info);
  debug_offset_size(info);
  const unsigned offsets_size = fre_offsets_size(info);
  if (avail < addr_size + 1 + offsets_size) return -1;
  fre->fre_start_addr = addr_size == 1 ? bytes[0] : addr_size == 2 ? load16(bytes) : load32(bytes);
  fre->fre_info = info;
  memset(fre->fre_offsets, 0, sizeof fre->fre_offsets);
  // Only the first 12 offset bytes are kept, while the size reported counts all of them. An FRE
  // with too many offsets can therefore still be stepped over, and callers use fre_is_valid to
  // refuse its contents.
  memcpy(fre->fre_offsets, bytes + addr_size + 1, std::min<size_t>(offsets_size, sizeof fre->fre_offsets));
  *fre_size = addr_size + 1 + offsets_size;
  return 0;
}

// The decoder's FRE at byte offset pos of its FRE bytes.
int decode_fre_at(const sframe_decoder *decoder, uint64_t pos, sframe_fre *fre, unsigned fre_type,
                  size_t *fre_size) {
  // Without this test the subtraction below would wrap to a huge remaining length. A position
  // exactly at the end passes with zero bytes left and is refused by sframe_decode_fre.
  if (pos > decoder->sfd_fre_nbytes) return -1;
  return sframe_decode_fre(decoder->sfd_fres + pos, decoder->sfd_fre_nbytes - pos, fre, fre_type, fre_size);
}

// The accessors reach the FDE table by index through here, so a null decoder, a missing table and
// an index out of range all come back as null.
const sframe_fde *decoder_fde(const sframe_decoder *decoder, uint32_t fde_index) {
  if (!decoder || !decoder->sfd_funcdesc || fde_index >= decoder->sfd_header.sfh_num_fdes) return nullptr;
  return &decoder->sfd_funcdesc[fde_index];
}

// The FDE whose range the binary search over the sorted table gives for addr.
const sframe_fde *search_fde(const sframe_decoder *decoder, int32_t addr) {
  // The table must be sorted by start address and hold at least one entry; sframe_decoder_find_fre
  // checks the flag and the count before calling. The entry's size is not looked at, so an address
  // in a gap after a function still gives that function.
  const sframe_fde *fdes = decoder->sfd_funcdesc;
  const int64_t count = decoder->sfd_header.sfh_num_fdes;
  // Signed 64-bit indices let high reach -1 when addr lies below the first function. Starting high
  // at count does not read past the table: low never exceeds count - 1, so middle, rounded down,
  // does not either.
  int64_t low = 0, high = count;
  while (low <= high) {
    const int64_t middle = low + (high - low) / 2;
    const int32_t start = fdes[middle].sfde_func_start_address;
    if (start == addr) return &fdes[middle];
    if (start > addr) {
      high = middle - 1;
    } else {
      // The last entry, or one whose successor starts after addr, is the answer. With starts
      // 0x100, 0x200 and 0x300 and addr 0x250, middle is 1 at once, 0x200 is below addr and 0x300
      // above it, so entry 1 is returned. Testing for the last entry first keeps middle + 1 inside
      // the table.
      if (middle == count - 1 || fdes[middle + 1].sfde_func_start_address > addr) return &fdes[middle];
      low = middle + 1;
    }
  }
  return nullptr;
}

// ---- Encoder lists ------------------------------------------------------------------

inline constexpr uint32_t list_step = 64;

// A new zeroed entry at the end of the list; when the list cannot grow it is
// dropped and null returned.  The list grows by 64 entries at a time; the
// block behind it at least doubles, so that long lists are not copied over
// and over.
template <typename T>
T *list_append(sframe_list<T> &list) {
  // capacity counts the zeroed entries and reserved the allocated ones, with count <= capacity <=
  // reserved. Entry 129 raises capacity to 192 and reserved from 128 to 256; entry 193 then raises
  // capacity to 256 without a reallocation.
  if (list.count == list.capacity) {
    const uint64_t capacity = uint64_t{list.capacity} + list_step;
    if (capacity > list.reserved) {
      const uint64_t reserved = std::min<uint64_t>(std::max(capacity, 2 * uint64_t{list.reserved}), UINT32_MAX);
      T *grown = capacity <= UINT32_MAX ? static_cast<T *>(reallocate(list.entries, reserved * sizeof(T))) : nullptr;
      if (!grown) {
        // A failed realloc leaves the old block alive, so it is freed here. Resetting the list to
        // empty keeps the encoder releasable, and a later append starts over from nothing.
        free(list.entries);
        list = {};
        return nullptr;
      }
      list.entries = grown;
      list.reserved = static_cast<uint32_t>(reserved);
    }
    // Only the step being opened up is zeroed; entries between capacity and reserved still hold
    // whatever the allocator returned.
    memset(list.entries + list.capacity, 0, list_step * sizeof(T));
    list.capacity = static_cast<uint32_t>(capacity);
  }
  // The pointer is good only until the next append to the same list, which may move the block.
  return &list.entries[list.count++];
}

int add_fde(sframe_encoder *encoder, int32_t start_addr, uint32_t func_size, unsigned char func_info,
            unsigned char rep_size) {
  sframe_fde *fde = list_append(encoder->sfe_funcdesc);
  if (!fde) {
    // The list has been dropped with all earlier FDEs, so the header count follows it to zero.
    // sframe_encoder_add_fre then refuses the old indices instead of reading a null table.
    encoder->sfe_header.sfh_num_fdes = 0;
    return -1;
  }
  fde->sfde_func_start_address = start_addr;
  fde->sfde_func_size = func_size;
  // The running FRE byte total is where this function's first FRE will go. This holds only if the
  // FREs of one FDE are all added before the next FDE is, since the writer lays them out in that
  // order.
  fde->sfde_func_start_fre_off = encoder->sfe_fre_nbytes;
  fde->sfde_func_num_fres = 0;
  fde->sfde_func_info = func_info;
  fde->sfde_func_rep_size = rep_size;
  encoder->sfe_header.sfh_num_fdes = encoder->sfe_funcdesc.count;
  return 0;
}

}  // namespace

void _sframe_fail_allocation(unsigned countdown) { failure_countdown = countdown; }

// ---- Helpers ------------------------------------------------------------------------

unsigned char sframe_fde_create_func_info(unsigned fre_type, unsigned fde_type) {
  // Values out of range would spill into neighbouring bits of the byte, so they end the process.
  // FRE type 2 with FDE type 1 gives 2 | 1 << 4 = 0x12.
  SFRAME_REQUIRE(fre_type <= SFRAME_FRE_TYPE_ADDR4, "sframe_fde_create_func_info: FRE type not 0, 1 or 2");
  SFRAME_REQUIRE(fde_type <= SFRAME_FDE_TYPE_PCMASK, "sframe_fde_create_func_info: FDE type not 0 or 1");
  return static_cast<unsigned char>(fre_type | fde_type << 4);
}

// FRE start addresses lie below the function's size, so the type picked here can hold each of
// them. A size of 0xff gives one-byte addresses and 0x100 already gives two-byte ones.
unsigned sframe_fre_type_for_size(uint32_t func_size) {
  if (func_size < 0x100) return SFRAME_FRE_TYPE_ADDR1;
  if (func_size < 0x10000) return SFRAME_FRE_TYPE_ADDR2;
  return SFRAME_FRE_TYPE_ADDR4;
}

// Zero is the answer for an unknown type, and callers treat it as a reason to refuse the FRE.
unsigned sframe_fre_start_addr_size(unsigned fre_type) {
  static constexpr unsigned sizes[3] = {1, 2, 4};
  return fre_type <= SFRAME_FRE_TYPE_ADDR4 ? sizes[fre_type] : 0;
}

// ---- Decoder ------------------------------------------------------------------------

sframe_decoder *sframe_decode(const char *image, size_t size, int *error) {
  // The variable only has to exist; its value is not looked at. Later changes to the environment
  // have no effect, as the switch is read once.
  if (debugging == debug_switch::unread) debugging = getenv("SFRAME_DEBUG") ? debug_switch::on : debug_switch::off;
  if (!image || size == 0) {
    set_error(error, SFRAME_ERR_INVAL);
    return nullptr;
  }
  if (size < sizeof(sframe_header)) {
    set_error(error, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(image);
  const uint16_t magic = load16(bytes);
  if (debug_on())
    fprintf(stderr, "sframe_decode: magic=0x%x version=%u flags=%u\n", magic, bytes[2], bytes[3]);

  unsigned char *copy = nullptr;
  // A magic that matches only after swapping marks the other byte order. The caller's image is
  // const, hence the copy. The header is swapped first because sframe_swap_body reads its counts
  // in host order.
  if (magic == __builtin_bswap16(SFRAME_MAGIC)) {
    copy = static_cast<unsigned char *>(allocate(size));
    if (!copy) {
      set_error(error, SFRAME_ERR_NOMEM);
      return nullptr;
    }
    memcpy(copy, bytes, size);
    sframe_swap_header(copy);
    // This path walks every FRE, since swapping needs their boundaries. An image in host order is
    // not walked here; its FREs are bounds-checked when decode_fre_at reads them.
    if (sframe_swap_body(copy, size, true) != 0) {
      free(copy);
      set_error(error, SFRAME_ERR_BUF_INVAL);
      return nullptr;
    }
    bytes = copy;
  } else if (magic != SFRAME_MAGIC) {
    set_error(error, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }

  auto *decoder = static_cast<sframe_decoder *>(allocate_zeroed(sizeof(sframe_decoder)));
  if (!decoder) {
    free(copy);
    set_error(error, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  // From here on the decoder owns the copy, so the failure paths below free it through
  // sframe_decoder_release and must not free it themselves.
  decoder->sfd_buf = copy;
  auto fail = [&](int code) {
    sframe_decoder_release(&decoder);
    set_error(error, code);
    return nullptr;
  };

  sframe_header &h = decoder->sfd_header;
  memcpy(&h, bytes, sizeof h);
  if (!header_is_valid(h)) return fail(SFRAME_ERR_BUF_INVAL);
  const uint64_t table_size = uint64_t{h.sfh_num_fdes} * sizeof(sframe_fde);
  // The sum is taken in 64 bits, so large counts cannot wrap past the test. It covers both memcpy
  // calls below; bytes beyond the sum are accepted and ignored.
  if (header_size(h) + table_size + h.sfh_fre_len > size) return fail(SFRAME_ERR_BUF_INVAL);

  decoder->sfd_funcdesc = static_cast<sframe_fde *>(allocate(table_size));
  if (!decoder->sfd_funcdesc) return fail(SFRAME_ERR_NOMEM);
  // The FDE table and the FRE bytes are both copied, so the decoder does not need the caller's
  // image after this function returns. The copy also gives the table proper alignment, whatever
  // the address of the image.
  memcpy(decoder->sfd_funcdesc, bytes + header_size(h), table_size);
  if (debug_on()) fprintf(stderr, "%u total fidx size\n", static_cast<unsigned>(table_size));

  decoder->sfd_fres = static_cast<unsigned char *>(allocate(h.sfh_fre_len));
  if (!decoder->sfd_fres) return fail(SFRAME_ERR_NOMEM);
  memcpy(decoder->sfd_fres, bytes + header_size(h) + table_size, h.sfh_fre_len);
  decoder->sfd_fre_nbytes = h.sfh_fre_len;
  if (debug_on()) fprintf(stderr, "%u total fre bytes\n", h.sfh_fre_len);
  return decoder;
}

// Also used on half-built decoders: the struct starts out zeroed and free(nullptr) does nothing.
// The caller's pointer is cleared, so a second call has no effect.
void sframe_decoder_release(sframe_decoder **decoder) {
  if (!decoder || !*decoder) return;
  free((*decoder)->sfd_funcdesc);
  free((*decoder)->sfd_fres);
  free((*decoder)->sfd_buf);
  free(*decoder);
  *decoder = nullptr;
}

unsigned sframe_decoder_header_size(const sframe_decoder *decoder) {
  return decoder ? static_cast<unsigned>(header_size(decoder->sfd_header)) : 0;
}
uint8_t sframe_decoder_abi(const sframe_decoder *decoder) { return header_of(decoder).sfh_abi_arch; }
uint8_t sframe_decoder_version(const sframe_decoder *decoder) { return header_of(decoder).sfh_version; }
int8_t sframe_decoder_fixed_fp(const sframe_decoder *decoder) { return header_of(decoder).sfh_fixed_fp_offset; }
int8_t sframe_decoder_fixed_ra(const sframe_decoder *decoder) { return header_of(decoder).sfh_fixed_ra_offset; }
uint32_t sframe_decoder_fde_count(const sframe_decoder *decoder) { return header_of(decoder).sfh_num_fdes; }

int sframe_decoder_fde_info(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *num_fres,
                            uint32_t *func_size, int32_t *func_start, unsigned char *func_info) {
  const sframe_fde *fde = decoder_fde(decoder, fde_index);
  if (!fde || !num_fres || !func_size || !func_start || !func_info) return -1;
  *num_fres = fde->sfde_func_num_fres;
  *func_size = fde->sfde_func_size;
  *func_start = fde->sfde_func_start_address;
  *func_info = fde->sfde_func_info;
  return 0;
}

int sframe_decoder_fde_info_v2(const sframe_decoder *decoder, uint32_t fde_index, uint32_t *num_fres,
                               uint32_t *func_size, int32_t *func_start, unsigned char *func_info,
                               unsigned char *rep_size) {
  // Version 1 images are refused because the repetition size is only reported from version 2 on.
  // The decoder is tested here since its header is read before sframe_decoder_fde_info can check
  // it.
  if (!rep_size || !decoder || decoder->sfd_header.sfh_version == SFRAME_VERSION_1) return -1;
  if (sframe_decoder_fde_info(decoder, fde_index, num_fres, func_size, func_start, func_info) != 0) return -1;
  *rep_size = decoder->sfd_funcdesc[fde_index].sfde_func_rep_size;
  return 0;
}

int sframe_decoder_get_fre(const sframe_decoder *decoder, uint32_t fde_index, uint32_t fre_index,
                           sframe_fre *fre) {
  const sframe_fde *fde = decoder_fde(decoder, fde_index);
  if (!fde || !fre || fde->sfde_func_num_fres == 0 || fre_index >= fde->sfde_func_num_fres) return -1;
  sframe_fre found;
  uint64_t pos = 0;
  int got = -1;
  // FREs differ in length, so the one asked for can only be reached by stepping over those before
  // it, at a cost linear in fre_index. An earlier FRE with invalid contents (result 1) is passed
  // over; only a decoding failure ends the walk.
  for (uint32_t i = 0; i <= fre_index; ++i) {
    got = sframe_decoder_next_fre(decoder, fde_index, &pos, &found);
    if (got < 0) return -1;
  }
  if (got != 0) return -1;
  *fre = found;
  return 0;
}

// Returns 0 for a good FRE, 1 for one that could be measured but has invalid contents, and -1 when
// nothing could be decoded. pos is relative to the function's first FRE and starts at 0. It has
// moved on for 0 and 1, so a caller may continue after a 1; fre is written only for 0. The FRE
// count is not checked here, so the caller has to stop in time.
int sframe_decoder_next_fre(const sframe_decoder *decoder, uint32_t fde_index, uint64_t *pos, sframe_fre *fre) {
  const sframe_fde *fde = decoder_fde(decoder, fde_index);
  if (!fde || !pos || !fre) return -1;
  sframe_fre found;
  size_t size;
  if (decode_fre_at(decoder, uint64_t{fde->sfde_func_start_fre_off} + *pos, &found, fde_fre_type(fde->sfde_func_info),
                    &size) != 0)
    return -1;
  *pos += size;
  if (!fre_is_valid(found.fre_info)) return 1;
  // Start addresses are relative to the function and must lie inside it. A function of size 0 has
  // no inside, so only address 0 is accepted for it.
  if (fde->sfde_func_size == 0 ? found.fre_start_addr != 0 : found.fre_start_addr >= fde->sfde_func_size) return 1;
  *fre = found;
  return 0;
}

int sframe_decoder_find_fre(const sframe_decoder *decoder, int32_t addr, sframe_fre *fre) {
  // The binary search is meaningless on an unsorted table, so an image without the sorted flag
  // gets -1 rather than a slower linear search.
  if (!decoder || !fre || decoder->sfd_header.sfh_num_fdes == 0 || !decoder->sfd_funcdesc ||
      !(decoder->sfd_header.sfh_flags & SFRAME_F_FDE_SORTED))
    return -1;
  const sframe_fde *fde = search_fde(decoder, addr);
  if (!fde || !decoder->sfd_fres || decoder->sfd_fre_nbytes == 0 || fde->sfde_func_num_fres == 0) return -1;

  const unsigned fre_type = fde_fre_type(fde->sfde_func_info);
  const bool mask_kind = fde_kind(fde->sfde_func_info) == SFRAME_FDE_TYPE_PCMASK;
  const int64_t func_start = fde->sfde_func_start_address;
  const uint32_t rep_size = fde->sfde_func_rep_size;
  uint64_t pos = fde->sfde_func_start_fre_off;
  sframe_fre current, next;
  size_t size;
  if (decode_fre_at(decoder, pos, &current, fre_type, &size) != 0) return -1;
  // An FRE covers the addresses up to the start of the next one, so two are held at a time. For a
  // function at 0x1000 with FREs at 0, 4 and 0x10, address 0x1008 misses 0x1000 to 0x1003 and
  // matches the second FRE, 0x1004 to 0x100f.
  for (uint32_t i = 0; i < fde->sfde_func_num_fres; ++i) {
    pos += size;
    int64_t end;
    if (i + 1 < fde->sfde_func_num_fres) {
      if (decode_fre_at(decoder, pos, &next, fre_type, &size) != 0) return -1;
      // Signed 64-bit arithmetic makes the end -1 when the next start is 0, giving an empty range;
      // in 32 unsigned bits it would wrap to the largest address. The last FRE's end below has the
      // same need for a function of size 0.
      end = int64_t{next.fre_start_addr} - 1;
    } else {
      end = int64_t{fde->sfde_func_size} - 1;
    }
    const int64_t start = current.fre_start_addr;
    bool match;
    if (mask_kind) {
      // The FREs of this kind describe one block that repeats every rep_size bytes, so the
      // remainder is compared instead of the address. A repetition size of 0 skips the division
      // and matches nothing.
      const int64_t in_block = rep_size ? static_cast<uint32_t>(addr) % rep_size : -1;
      match = rep_size != 0 && start <= in_block && in_block <= end;
    } else {
      // FREs are taken to be in ascending order, so an address before the first one cannot be
      // covered by a later one.
      if (i == 0 && addr < func_start + start) return -1;
      match = func_start + start <= addr && addr <= func_start + end;
    }
    if (match) {
      *fre = current;
      return 0;
    }
    current = next;
  }
  return -1;
}

sframe_fde *sframe_decoder_fde_at_addr(sframe_decoder *, int32_t, int *error) {
  set_error(error, SFRAME_ERR_INVAL);
  return nullptr;
}

// ---- Decoded FREs -------------------------------------------------------------------

int32_t sframe_fre_offset_at(const sframe_fre *fre, uint32_t index, int *error) {
  if (!fre || !fre_is_valid(fre->fre_info)) {
    set_error(error, SFRAME_ERR_FRE_INVAL);
    return -1;
  }
  if (index >= fre_offset_count(fre->fre_info)) {
    set_error(error, SFRAME_ERR_FREOFFSET_NOPRESENT);
    return -1;
  }
  const unsigned width = fre_offset_width(fre->fre_info);
  // A valid FRE has at most 3 offsets of at most 4 bytes, so index * width + width stays within
  // the 12 stored bytes.
  const unsigned char *p = fre->fre_offsets + index * width;
  int32_t value;
  if (width == 1) {
    // Offsets are signed at their stored width, and the cast extends the sign: the byte 0xf0
    // becomes -16, not 240.
    value = static_cast<int8_t>(p[0]);
  } else if (width == 2) {
    value = static_cast<int16_t>(load16(p));
  } else {
    value = static_cast<int32_t>(load32(p));
  }
  set_error(error, 0);
  return value;
}

int32_t sframe_fre_cfa_offset(const sframe_decoder *, const sframe_fre *fre, int *error) {
  return sframe_fre_offset_at(fre, 0, error);
}

int32_t sframe_fre_ra_offset(const sframe_decoder *decoder, const sframe_fre *fre, int *error) {
  if (!decoder) {
    set_error(error, SFRAME_ERR_INVAL);
    return -1;
  }
  // A nonzero fixed offset in the header applies to the whole image and the FRE is then not
  // consulted, not even for null. Zero means that the offset is stored per FRE, as the second one
  // after the CFA offset.
  if (int8_t fixed = decoder->sfd_header.sfh_fixed_ra_offset) {
    set_error(error, 0);
    return fixed;
  }
  return sframe_fre_offset_at(fre, 1, error);
}

int32_t sframe_fre_fp_offset(const sframe_decoder *decoder, const sframe_fre *fre, int *error) {
  if (!decoder) {
    set_error(error, SFRAME_ERR_INVAL);
    return -1;
  }
  if (int8_t fixed = decoder->sfd_header.sfh_fixed_fp_offset) {
    set_error(error, 0);
    return fixed;
  }
  // The stored offsets are in the order CFA, RA, FP. When the header fixes the RA offset no slot
  // is spent on it, so FP moves from index 2 to index 1. An FRE without that many offsets gives
  // SFRAME_ERR_FREOFFSET_NOPRESENT.
  return sframe_fre_offset_at(fre, decoder->sfd_header.sfh_fixed_ra_offset ? 1 : 2, error);
}

int sframe_fre_base_reg(const sframe_fre *fre, int *error) {
  if (!fre) {
    set_error(error, SFRAME_ERR_FRE_INVAL);
    return -1;
  }
  set_error(error, 0);
  // Bit 0 of the info byte selects the register. The remaining bits are not validated, unlike in
  // the functions that read offsets.
  return fre->fre_info & 1;
}

bool sframe_fre_ra_mangled(const sframe_decoder *, const sframe_fre *fre, int *error) {
  if (!fre || !fre_is_valid(fre->fre_info)) {
    set_error(error, SFRAME_ERR_FRE_INVAL);
    return true;
  }
  set_error(error, 0);
  // Bit 7 of the info byte. The refused case above returns true as well, so the result counts only
  // when error is 0.
  return fre->fre_info >> 7;
}

// ---- Encoder ------------------------------------------------------------------------

sframe_encoder *sframe_encoder_new(uint8_t version, uint8_t flags, uint8_t abi_arch, int8_t fixed_fp_offset,
                                   int8_t fixed_ra_offset, int *error) {
  if (version != SFRAME_VERSION_2) {
    set_error(error, SFRAME_ERR_VERSION_INVAL);
    return nullptr;
  }
  // Zeroed memory is a valid empty state: both lists have null entries and no capacity, and the
  // first append reallocates from null, which acts as a fresh allocation.
  auto *encoder = static_cast<sframe_encoder *>(allocate_zeroed(sizeof(sframe_encoder)));
  if (!encoder) {
    set_error(error, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  sframe_header &h = encoder->sfe_header;
  h.sfh_magic = SFRAME_MAGIC;
  h.sfh_version = version;
  h.sfh_flags = flags;
  h.sfh_abi_arch = abi_arch;
  h.sfh_fixed_fp_offset = fixed_fp_offset;
  h.sfh_fixed_ra_offset = fixed_ra_offset;
  return encoder;
}

// Frees the last written image too, so a pointer returned by sframe_encoder_write_sframe must not
// be used after this.
void sframe_encoder_release(sframe_encoder **encoder) {
  if (!encoder || !*encoder) return;
  free((*encoder)->sfe_funcdesc.entries);
  free((*encoder)->sfe_fres.entries);
  free((*encoder)->sfe_data);
  free(*encoder);
  *encoder = nullptr;
}

unsigned sframe_encoder_header_size(const sframe_encoder *encoder) {
  return encoder ? static_cast<unsigned>(header_size(encoder->sfe_header)) : 0;
}
uint8_t sframe_encoder_abi(const sframe_encoder *encoder) { return header_of(encoder).sfh_abi_arch; }
uint8_t sframe_encoder_version(const sframe_encoder *encoder) { return header_of(encoder).sfh_version; }
uint32_t sframe_encoder_fde_count(const sframe_encoder *encoder) { return header_of(encoder).sfh_num_fdes; }

// The last argument is ignored: the FRE count of the function grows with each
// sframe_encoder_add_fre call instead. The same holds for the v2 variant, which differs by storing
// a repetition size.
int sframe_encoder_add_fde(sframe_encoder *encoder, int32_t start_addr, uint32_t func_size,
                           unsigned char func_info, uint32_t) {
  if (!encoder) return -1;
  return add_fde(encoder, start_addr, func_size, func_info, 0);
}

int sframe_encoder_add_fde_v2(sframe_encoder *encoder, int32_t start_addr, uint32_t func_size,
                              unsigned char func_info, unsigned char rep_size, uint32_t) {
  if (!encoder || encoder->sfe_header.sfh_version == SFRAME_VERSION_1) return -1;
  return add_fde(encoder, start_addr, func_size, func_info, rep_size);
}

int sframe_encoder_add_fre(sframe_encoder *encoder, uint32_t fde_index, const sframe_fre *fre) {
  if (!encoder || !fre || !fre_is_valid(fre->fre_info) || fde_index >= encoder->sfe_header.sfh_num_fdes)
    return -1;
  debug_offset_size(fre->fre_info);
  debug_offset_size(fre->fre_info);
  sframe_fre *entry = list_append(encoder->sfe_fres);
  if (!entry) {
    // The FRE list is gone, but the FDEs keep their FRE counts. That mismatch is what makes a
    // later write fail instead of producing an image with FREs missing.
    encoder->sfe_fre_nbytes = 0;
    return -1;
  }
  const unsigned offsets_size = fre_offsets_size(fre->fre_info);
  entry->fre_start_addr = fre->fre_start_addr;
  entry->fre_info = fre->fre_info;
  copy_offsets(entry->fre_offsets, fre->fre_offsets, offsets_size);

  // This reference stays good because the append above touched only the FRE list, not the FDE
  // list.
  sframe_fde &fde = encoder->sfe_funcdesc.entries[fde_index];
  const unsigned addr_size = sframe_fre_start_addr_size(fde_fre_type(fde.sfde_func_info));
  SFRAME_REQUIRE(addr_size != 0, "sframe_encoder_add_fre: the function's FRE type is not 0, 1 or 2");
  // Checked against the function's size as given to the add call; whether the address also fits
  // the width of the FRE type is checked when the image is written.
  SFRAME_REQUIRE(fde.sfde_func_size == 0 ? fre->fre_start_addr == 0 : fre->fre_start_addr < fde.sfde_func_size,
                 "sframe_encoder_add_fre: FRE start address not within the function");
  // Must add up exactly what the writer will emit, as it sizes the image from this total. Two-byte
  // addresses with three two-byte offsets add 2 + 1 + 6 = 9.
  encoder->sfe_fre_nbytes += addr_size + 1 + offsets_size;
  encoder->sfe_header.sfh_num_fres = encoder->sfe_fres.count;
  ++fde.sfde_func_num_fres;
  return 0;
}

char *sframe_encoder_write_sframe(sframe_encoder *encoder, size_t *out_size, int *error) {
  // Cleared first, so that the size is 0 on each failing return below.
  if (out_size) *out_size = 0;
  if (!encoder || !out_size) {
    set_error(error, SFRAME_ERR_INVAL);
    return nullptr;
  }
  // error is required here, unlike in the other functions: without it no image is written.
  if (!error) return nullptr;

  sframe_header &h = encoder->sfe_header;
  const uint64_t table_size = uint64_t{h.sfh_num_fdes} * sizeof(sframe_fde);
  const uint64_t size = header_size(h) + table_size + encoder->sfe_fre_nbytes;
  // The image belongs to the encoder, and each call frees the previous one. A caller that wants to
  // keep an image across calls has to copy it.
  free(encoder->sfe_data);
  encoder->sfe_data_size = 0;
  encoder->sfe_data = static_cast<char *>(allocate(size));
  if (!encoder->sfe_data) {
    set_error(error, SFRAME_ERR_NOMEM);
    return nullptr;
  }
  encoder->sfe_data_size = size;
  h.sfh_fdeoff = 0;
  // Both offsets count from the end of the header: the table comes first and the FREs follow
  // directly, which is the layout sframe_decode reads.
  h.sfh_freoff = static_cast<uint32_t>(table_size);
  h.sfh_fre_len = encoder->sfe_fre_nbytes;
  const bool foreign = h.sfh_abi_arch == SFRAME_ABI_BIG_ENDIAN;

  const sframe_list<sframe_fde> &fdes = encoder->sfe_funcdesc;
  const sframe_list<sframe_fre> &fres = encoder->sfe_fres;
  if (!fres.entries) {
    set_error(error, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }

  // Each FDE's FREs are taken from the list in turn.  A list dropped by a
  // failed growth leaves the FDEs' FRE counts apart from the list and the
  // FREs' sizes apart from the running total: then there is no image.
  auto *data = reinterpret_cast<unsigned char *>(encoder->sfe_data);
  unsigned char *out = data + header_size(h) + table_size;
  unsigned char *const end = data + size;
  uint32_t taken = 0;
  bool agree = true;
  for (uint32_t i = 0; i < fdes.count && agree; ++i) {
    const sframe_fde &fde = fdes.entries[i];
    const unsigned addr_size = sframe_fre_start_addr_size(fde_fre_type(fde.sfde_func_info));
    // taken never exceeds fres.count, so the subtraction cannot wrap. The test ensures that the
    // inner loop has an entry in the list for each FRE the FDE claims.
    agree = fde.sfde_func_num_fres <= fres.count - taken;
    for (uint32_t j = 0; j < fde.sfde_func_num_fres && agree; ++j) {
      const sframe_fre &fre = fres.entries[taken++];
      debug_offset_size(fre.fre_info);
      debug_offset_size(fre.fre_info);
      const unsigned offsets_size = fre_offsets_size(fre.fre_info);
      // Tested before any byte is written, as the FREs in the list may need more space than the
      // running total had reserved.
      agree = static_cast<size_t>(end - out) >= addr_size + 1 + offsets_size;
      if (!agree) break;
      // Testing for size 4 first avoids shifting a 32-bit value by 32, which is undefined. With
      // one-byte addresses, 0x100 >> 8 is 1, so that address ends the process instead of being cut
      // to 0.
      SFRAME_REQUIRE(addr_size == 4 || fre.fre_start_addr >> (8 * addr_size) == 0,
                     "sframe_encoder_write_sframe: FRE start address does not fit the function's FRE type");
      if (addr_size == 1) *out = static_cast<unsigned char>(fre.fre_start_addr);
      if (addr_size == 2) store16(out, static_cast<uint16_t>(fre.fre_start_addr));
      if (addr_size == 4) store32(out, fre.fre_start_addr);
      out[addr_size] = fre.fre_info;
      // All 12 offset bytes where the image has room: the bytes past this
      // FRE's offsets are overwritten by the next FRE.
      if (static_cast<size_t>(end - out) >= addr_size + 1 + sizeof fre.fre_offsets)
        memcpy(out + addr_size + 1, fre.fre_offsets, sizeof fre.fre_offsets);
      else
        memcpy(out + addr_size + 1, fre.fre_offsets, offsets_size);
      out += addr_size + 1 + offsets_size;
    }
  }
  // All three have to hold: no FDE ran short, no FRE is left over, and the bytes written fill the
  // image exactly. The buffer stays with the encoder on failure and is freed by the next write or
  // the release.
  if (!agree || taken != fres.count || out != end) {
    set_error(error, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }
  SFRAME_REQUIRE(taken == h.sfh_num_fres, "sframe_encoder_write_sframe: FREs written differ from the count");

  if (!fdes.entries) {
    set_error(error, SFRAME_ERR_BUF_INVAL);
    return nullptr;
  }
  // The table is sorted in the image: the list keeps the order the FDEs
  // were added in, which the FRE layout follows.
  auto *table = reinterpret_cast<sframe_fde *>(data + header_size(h));
  memcpy(table, fdes.entries, table_size);
  // Moving FDEs does not break their link to the FREs, since each carries its own FRE offset. FDEs
  // with equal start addresses may end up in either order.
  std::sort(table, table + fdes.count, [](const sframe_fde &a, const sframe_fde &b) {
    return a.sfde_func_start_address < b.sfde_func_start_address;
  });
  // Set only now that the table really is sorted; sframe_decoder_find_fre relies on it. The header
  // is copied into the image after this so that it carries the final flags, offsets and lengths.
  h.sfh_flags |= SFRAME_F_FDE_SORTED;
  memcpy(data, &h, sizeof h);

  if (foreign) {
    // The body goes first because sframe_swap_body needs the image's header in host order, the
    // reverse of the order used in decoding. The encoder's own header and lists are not swapped,
    // so the encoder can be extended and written again.
    if (sframe_swap_body(data, size, false) != 0) {
      set_error(error, SFRAME_ERR_BUF_INVAL);
      return nullptr;
    }
    sframe_swap_header(data);
  }
  *out_size = size;
  return encoder->sfe_data;
}
