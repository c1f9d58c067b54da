// Exception-frame sections of ELF links: parsing `.eh_frame` inputs into
// record tables, GC marking through FDEs, dropping the FDEs of deleted code,
// merging CIEs and mapping offsets and symbols to the edited sections.
#include "zaf/elf/link/elf-eh-frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// The parser's operand-free padding opcode. walk_cfa remembers the end of the last other
// instruction, and the record is cut there.
constexpr uint8_t DW_CFA_nop = 0x00;
constexpr uint8_t DW_CFA_set_loc = 0x01;
// Bytes of initial instructions a CIE copy can hold. Longer programs are still parsed, but
// eh_frame_cie_same refuses to match them because their tail was not kept.
constexpr uint32_t CIE_INSN_COPY = sizeof(eh_frame_cie_rec::initial_instructions);
// The FDE-encoding warnings printed before they are dropped (process-wide).
constexpr unsigned FDE_ENCODING_WARNINGS = 10;
// Counts up to FDE_ENCODING_WARNINGS + 1 and stops there: values 0 to 9 each print a full warning,
// 10 prints the notice that further ones are dropped, and 11 is silent.
unsigned fde_encoding_warnings_given = 0;

// Gives null unless _zaf_elf_eh_frame_scan_section completed for the section, as info_kind is set
// in its last steps. Callers take null to mean that the section is not edited.
eh_frame_sect_table *table_of(const zaf_sect *section) {
  if (section->info_kind != ELF_KIND_EH_FRAME) return nullptr;
  return static_cast<eh_frame_sect_table *>(zaf_elf_section_data(section)->kind_data);
}

// A backend hook may choose the size for each section; without one the ELF class decides. The scan
// gives up on a size of 0.
unsigned address_size_of(zaf_file *file, const zaf_sect *section) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (backend->eh_frame_address_size) return backend->eh_frame_address_size(file, section);
  return _zaf_elf_eh_frame_addr_size(file, section);
}

// Relies on the numbering of the output kinds: the position-independent ones must have bit 0 set,
// so renumbering them changes the result here.
bool is_pic(const zaf_link_params *params) { return (params->output_kind & 1) != 0; }

// Leaves the cursor where it was on failure, unlike eh_frame_read_uleb128, which moves it to the
// end.
bool read_sleb128(const unsigned char **cursor, const unsigned char *end, int64_t *value) {
  unsigned count = 0;
  *value = zaf_read_sleb128(*cursor, end, &count);
  // A continuation bit on the last byte consumed means that the number ran into the end of the
  // record.
  if (count == 0 || ((*cursor)[count - 1] & 0x80)) return false;
  *cursor += count;
  return true;
}

// The relocation cursor of a parse: the cookie's relocations, in offset order.
struct reloc_cursor {
  // The position is the cookie's own current pointer, so moving the cursor also moves what
  // zaf_elf_gc_reloc_target sees when it is handed the cookie.
  elf_reloc_cookie *cookie;
  // Internal relocation records for each external one. Moves go by this amount, so the cursor
  // stays on the first record of a group.
  unsigned step;
  // Looks at the current relocation alone, so the relocations before offset must have been passed
  // with none_to or skip_to first.
  const elf_rel_rec *at(uint64_t offset) const {
    const elf_rel_rec *r = cookie->current;
    return r && r < cookie->end && r->offset == offset ? r : nullptr;
  }
  // Whether a relocation at offset lies at or after the cursor.
  bool ahead(uint64_t offset) const {
    // Scans with a pointer of its own and leaves the cursor in place, so fields between here and
    // offset can still be matched afterwards. The early stop depends on the offset order.
    for (const elf_rel_rec *r = cookie->current; r && r < cookie->end && r->offset <= offset; r += step)
      if (r->offset == offset) return true;
    return false;
  }
  // Gives 0 both for the first relocation and when there are none, so users of a stored index also
  // test cookie->begin.
  uint32_t index() const { return cookie->current ? static_cast<uint32_t>(cookie->current - cookie->begin) : 0; }
  // Passes the relocations below offset.
  void skip_to(uint64_t offset) {
    while (cookie->current && cookie->current < cookie->end && cookie->current->offset < offset)
      cookie->current += step;
  }
  // Passes the relocations below offset; false when one of them does
  // something (non-zero info).
  bool none_to(uint64_t offset) {
    // Relocations with zero info are passed as harmless. On failure the cursor stays on the
    // offending relocation, and the scan then abandons the section.
    for (; cookie->current && cookie->current < cookie->end && cookie->current->offset < offset;
         cookie->current += step)
      if (cookie->current->info != 0) return false;
    return true;
  }
};

// Walks the call-frame instructions of a record: false on a malformed one
// (or a DW_CFA_set_loc where none may be).  *last receives the end of the
// last instruction that is not a DW_CFA_nop; set_locs, when given, the
// operand offsets (from base) of the DW_CFA_set_loc instructions, *count
// their number.
bool walk_cfa(const unsigned char *p, const unsigned char *end, unsigned width, bool set_loc_allowed,
              const unsigned char **last, const unsigned char *base, uint32_t *set_locs, uint32_t *count) {
  *last = p;
  *count = 0;
  // With the bytes 0c 07 08 90 01 00 00, the first instruction takes three bytes and the second
  // two, so *last ends up after the fifth byte and the caller can cut two. A run of nothing but
  // DW_CFA_nop leaves *last at the start.
  while (p < end) {
    const uint8_t op = *p;
    if (op == DW_CFA_set_loc) {
      if (!set_loc_allowed) return false;
      // The operand begins one byte after the opcode. eh_frame_skip_cfa_op has not moved p yet, so
      // this must come before that call.
      if (set_locs) set_locs[*count] = static_cast<uint32_t>(p + 1 - base);
      ++*count;
    }
    if (!eh_frame_skip_cfa_op(&p, end, width)) return false;
    if (op != DW_CFA_nop) *last = p;
  }
  return true;
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------

unsigned eh_frame_ptr_width(uint8_t encoding, unsigned address_size) {
  // Encodings with both of these bits set have no fixed width here, which includes DW_EH_PE_omit
  // (0xff). A result of 0 means unsupported, and callers must reject it before reading or dividing
  // by it.
  if ((encoding & 0x60) == 0x60) return 0;
  // Three bits are enough because signed and unsigned forms of one size differ only in bit 3. For
  // pc-relative sdata4, 0x1b & 7 is 3, the same as udata4, which gives 4. The LEB128 forms fall to
  // the default and give 0.
  switch (encoding & 7) {
    case DW_EH_PE_absptr: return address_size;
    case DW_EH_PE_udata2: return 2;
    case DW_EH_PE_udata4: return 4;
    case DW_EH_PE_udata8: return 8;
    default: return 0;
  }
}

// Signed reads are widened to 64 bits, so a two-byte -4 becomes 0xfffffffffffffffc and can be
// added to an address with wrap-around. The target's readers take care of byte order. Widths other
// than 2, 4 and 8 are an internal error.
uint64_t eh_frame_read_value(zaf_file *file, const unsigned char *bytes, unsigned width, bool is_signed) {
  const zaf_target_ops *v = file->target;
  switch (width) {
    case 2: return is_signed ? static_cast<uint64_t>(v->read_s16(bytes)) : v->read_u16(bytes);
    case 4: return is_signed ? static_cast<uint64_t>(v->read_s32(bytes)) : v->read_u32(bytes);
    case 8: return is_signed ? static_cast<uint64_t>(v->read_s64(bytes)) : v->read_u64(bytes);
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
  return 0;
}

// Counterpart of eh_frame_read_value with the same three widths. The target's writers take the
// value first and the destination second.
void eh_frame_write_value(zaf_file *file, unsigned char *bytes, unsigned width, uint64_t value) {
  const zaf_target_ops *v = file->target;
  switch (width) {
    case 2: v->write_16(value, bytes); break;
    case 4: v->write_32(value, bytes); break;
    case 8: v->write_64(value, bytes); break;
    default: ZAF_ELFLINK_INTERNAL_ERROR();
  }
}

// A number that is cut off, such as a lone 0x80 before end, fails and sends the cursor to end, so
// that a loop running while the cursor is below end stops. *value has been written by then and
// must not be used.
bool eh_frame_read_uleb128(const unsigned char **cursor, const unsigned char *end, uint64_t *value) {
  unsigned count = 0;
  *value = zaf_read_uleb128(*cursor, end, &count);
  if (count == 0 || ((*cursor)[count - 1] & 0x80)) {
    *cursor = end;
    return false;
  }
  *cursor += count;
  return true;
}

// Works on a private copy of the cursor and publishes it only when the whole instruction fits. On
// failure the cursor goes to end, except when it was already there.
bool eh_frame_skip_cfa_op(const unsigned char **cursor, const unsigned char *end, unsigned encoded_ptr_width) {
  const unsigned char *p = *cursor;
  if (p >= end) return false;
  const uint8_t op = *p++;
  uint64_t length = 0;
  auto fail = [&] {
    *cursor = end;
    return false;
  };
  // Compares n with the bytes left rather than adding it to p first, since a length taken from the
  // input could carry the pointer far past the buffer.
  auto skip = [&](uint64_t n) {
    if (static_cast<uint64_t>(end - p) < n) return false;
    p += n;
    return true;
  };
  // Each call overwrites length, so after two calls in a row it holds the second number.
  auto leb = [&] { return eh_frame_read_uleb128(&p, end, &length); };
  // In the three forms picked out by the top two bits, the low six bits carry an operand inside
  // the opcode byte. Only the 0x80 form has a further LEB128 operand.
  switch (op & 0xc0) {
    case 0x40:  // advance_loc
    case 0xc0:  // restore
      *cursor = p;
      return true;
    case 0x80:  // offset
      if (!leb()) return fail();
      *cursor = p;
      return true;
    default: break;
  }
  bool ok = false;
  // The cases are grouped by operand shape, since only the length matters here. An opcode missing
  // from the list makes the parse of the whole section fail, because the start of the next
  // instruction would be unknown.
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2c: case 0x2d: ok = true; break;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: ok = leb(); break;
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      ok = leb() && leb();
      break;
    case 0x0f: ok = leb() && skip(length); break;
    // A register number followed by a counted block: 10 05 03 and three more bytes reads 5, then
    // 3, skips 3, and takes six bytes in all. length is the block size because the second leb()
    // ran last.
    case 0x10: case 0x16: ok = leb() && leb() && skip(length); break;
    // The operand has the width of the FDE pointer encoding, so this instruction cannot be skipped
    // when that width is 0.
    case 0x01: ok = encoded_ptr_width != 0 && skip(encoded_ptr_width); break;
    case 0x02: ok = skip(1); break;
    case 0x03: ok = skip(2); break;
    case 0x04: ok = skip(4); break;
    case 0x1d: ok = skip(8); break;
    default: break;
  }
  if (!ok) return fail();
  *cursor = p;
  return true;
}

namespace {

// The first part of a CIE record that is hashed and compared: from length
// up to and including the personality.
void hash_cie(eh_frame_cie_rec *cie) {
  // Call this only once the personality has been resolved and the record's section has been set,
  // as both go into the hash. merged_cie does so in that order.
  uint32_t h = 0;
  h = mix_hash_bytes(&cie->length, sizeof cie->length, h);
  h = mix_hash_bytes(&cie->version, sizeof cie->version, h);
  h = mix_hash_bytes(cie->augmentation, std::strlen(cie->augmentation) + 1, h);
  h = mix_hash_bytes(&cie->code_align, sizeof cie->code_align, h);
  h = mix_hash_bytes(&cie->data_align, sizeof cie->data_align, h);
  h = mix_hash_bytes(&cie->ra_column, sizeof cie->ra_column, h);
  h = mix_hash_bytes(&cie->augmentation_size, sizeof cie->augmentation_size, h);
  h = mix_hash_bytes(&cie->personality, sizeof cie->personality, h);
  // CIEs can be shared only inside one output section, so the output section is part of the key.
  zaf_sect *output = cie->cie_inf->u.cie.u.section->output_section;
  h = mix_hash_bytes(&output, sizeof output, h);
  h = mix_hash_bytes(&cie->per_encoding, 1, h);
  h = mix_hash_bytes(&cie->lsda_encoding, 1, h);
  h = mix_hash_bytes(&cie->fde_encoding, 1, h);
  h = mix_hash_bytes(&cie->initial_insn_length, sizeof cie->initial_insn_length, h);
  // Hashes no more than the copied bytes. Longer programs still get a hash, but eh_frame_cie_same
  // turns them down.
  const uint32_t copied = cie->initial_insn_length < CIE_INSN_COPY ? cie->initial_insn_length : CIE_INSN_COPY;
  h = mix_hash_bytes(cie->initial_instructions, copied, h);
  cie->hash = h;
}

}  // namespace

// Returns the value stored by hash_cie; an entry whose fields change afterwards must be hashed
// again.
uint32_t eh_frame_cie_hash_of(const void *entry) { return static_cast<const eh_frame_cie_rec *>(entry)->hash; }

// Not reflexive by design of its conditions: an "eh" CIE, or one with more initial instructions
// than were copied, is unequal even to itself and so is not merged. The personality is compared as
// raw bytes, which works because unused bytes were zeroed first.
int eh_frame_cie_same(const void *entry, const void *key) {
  const auto *a = static_cast<const eh_frame_cie_rec *>(entry);
  const auto *b = static_cast<const eh_frame_cie_rec *>(key);
  if (a->hash != b->hash || a->length != b->length || a->version != b->version ||
      a->local_personality != b->local_personality || std::strcmp(a->augmentation, b->augmentation) != 0 ||
      std::strcmp(a->augmentation, "eh") == 0 || a->code_align != b->code_align ||
      a->data_align != b->data_align || a->ra_column != b->ra_column ||
      a->augmentation_size != b->augmentation_size ||
      std::memcmp(&a->personality, &b->personality, sizeof a->personality) != 0 ||
      a->cie_inf->u.cie.u.section->output_section != b->cie_inf->u.cie.u.section->output_section ||
      a->per_encoding != b->per_encoding || a->lsda_encoding != b->lsda_encoding ||
      a->fde_encoding != b->fde_encoding || a->initial_insn_length != b->initial_insn_length ||
      a->initial_insn_length > CIE_INSN_COPY)
    return 0;
  return std::memcmp(a->initial_instructions, b->initial_instructions, a->initial_insn_length) == 0;
}

// ---- Parsing ------------------------------------------------------------------------------

void _zaf_elf_eh_frame_scan_section(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                    elf_reloc_cookie *cookie) {
  // A non-zero info_kind means that the section already has a role, including having been parsed
  // here, so a second call does nothing.
  if (section->size == 0 || !(section->flags & ZAF_SECT_CONTENTS) || section->info_kind != 0 ||
      elf_link_discarded_section(section))
    return;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  const elf_backend_ops *backend = zaf_elf_backend(file);

  unsigned char *contents = nullptr;
  eh_frame_sect_table *table = nullptr;
  eh_frame_cie_rec *cies = nullptr;
  zaf_sect **targets = nullptr;  // the code section of each FDE, linked once the parse succeeded
  bool ok = false;
  // A return inside this lambda abandons the parse with ok still false, and the shared cleanup
  // below then unmaps the contents and frees targets. Nothing outside the new table is linked to
  // it until the lambda has succeeded.
  [&] {
    if (!zaf_elf_link_map_contents(file, section, &contents) || !contents) return;
    // Record offsets and sizes are kept in 32 bits.
    if (section->size > UINT32_MAX) return;
    const unsigned ptr_size = address_size_of(file, section);
    if (ptr_size == 0) return;
    const unsigned char *const buf = contents;
    const unsigned char *const end = buf + section->size;
    const zaf_target_ops *v = file->target;

    // Counting pass.
    uint32_t count = 0, cie_count = 0;
    // Validates the record framing before the tables are sized, so the second pass can step by
    // length without repeating these checks. Both passes must count alike, which the assertions
    // after the main loop confirm.
    for (const unsigned char *p = buf; p < end;) {
      if (end - p < 4) return;
      const uint64_t length = v->read_u32(p);
      // The DWARF escape to 64-bit lengths is not supported, and the section is left unedited.
      if (length == 0xffffffff) return;
      count++;
      if (length == 0) break;
      // At least 4 bytes are needed for the identifier read next, and the upper bound keeps p
      // inside the buffer: with 100 bytes left, the largest accepted length is 96.
      if (length < 4 || length > static_cast<uint64_t>(end - p - 4)) return;
      if (v->read_u32(p + 4) == 0) cie_count++;
      p += 4 + length;
    }
    // The table lives as long as the file; the CIE copies until trimming.
    table = static_cast<eh_frame_sect_table *>(zaf_pool_alloc_zeroed(file, sizeof(eh_frame_sect_table)));
    if (!table) return;
    table->entries = static_cast<eh_frame_entry_rec *>(
        zaf_pool_alloc_zeroed(file, uint64_t{count ? count : 1} * sizeof(eh_frame_entry_rec)));
    cies = static_cast<eh_frame_cie_rec *>(
        zaf_pool_alloc_zeroed(file, uint64_t{cie_count ? cie_count : 1} * sizeof(eh_frame_cie_rec)));
    // Heap memory rather than the file's arena, since it is needed only until the chains are
    // built; both exits of the function free it.
    targets = static_cast<zaf_sect **>(std::calloc(count ? count : 1, sizeof(zaf_sect *)));
    if (!table->entries || !cies || !targets) return;

    reloc_cursor relocs{cookie, 1};
    if (cookie->begin) relocs.step = zaf_elf_backend(file)->class_ops->relocs_per_ext_reloc;
    if (relocs.step == 0) relocs.step = 1;
    const bool pic_relative = is_pic(params) && (!backend->can_make_relative_eh_frame ||
                                                 backend->can_make_relative_eh_frame(file, params, section));
    // A linker-made section without relocations gives no way to find the code section of an FDE,
    // so its FDEs are parsed without a target and join no chain.
    const bool need_fde_relocs = !((section->flags & ZAF_SECT_LINKER_MADE) && !cookie->begin);

    uint32_t n = 0, cie_n = 0;
    for (const unsigned char *p = buf; p < end; n++) {
      eh_frame_entry_rec *self = &table->entries[n];
      const uint64_t offset = static_cast<uint64_t>(p - buf);
      // Brings the cursor to the first relocation at or after the record, which makes reloc_index
      // the start of the record's own relocations. Trimming and GC marking depend on that.
      if (!relocs.none_to(offset)) return;
      const uint64_t length = v->read_u32(p);
      self->offset = static_cast<uint32_t>(offset);
      // Starts equal to the old offset, so trimming can tell whether a record moved by comparing
      // the two.
      self->new_offset = self->offset;
      // The length field does not count its own four bytes. This size shrinks further down once
      // the trailing DW_CFA_nop bytes are known.
      self->size = static_cast<uint32_t>(length + 4);
      self->reloc_index = relocs.index();

      if (length == 0) {
        // The terminator: only zero words may follow, without relocations.
        if ((end - p) % 4 != 0) return;
        for (const unsigned char *q = p; q < end; q += 4)
          if (v->read_u32(q) != 0) return;
        if (!relocs.none_to(section->size)) return;
        // The break skips the loop's own increment, so the terminator is counted here. It is also
        // the one record that leaves the loop with removed still 0.
        n++;
        break;
      }
      const unsigned char *const rec_end = p + 4 + length;
      const unsigned char *const base = p + 8;  // offsets of a record's parts count from here
      const uint32_t id = static_cast<uint32_t>(v->read_u32(p + 4));
      const unsigned char *q = base;
      eh_frame_cie_rec *cie = nullptr;
      unsigned fde_width = 0;
      uint32_t insns_start = 0;

      if (id == 0) {
        cie = &cies[cie_n++];
        // Links the temporary CIE copy to its lasting record. Merging later goes from a matching
        // copy back to the record through this pointer.
        cie->cie_inf = self;
        cie->length = static_cast<uint32_t>(length);
        self->is_cie = 1;
        if (q >= rec_end) return;
        cie->version = *q++;
        if (cie->version != 1 && cie->version != 3 && cie->version != 4) return;
        const void *nul = std::memchr(q, 0, static_cast<size_t>(rec_end - q));
        if (!nul) return;
        const size_t aug_length = static_cast<const unsigned char *>(nul) - q;
        // The string and its terminating zero must fit the fixed array, so a string as long as the
        // array is already too long.
        if (aug_length >= sizeof cie->augmentation) return;
        std::memcpy(cie->augmentation, q, aug_length + 1);
        self->u.cie.augmentation_string_length = static_cast<uint8_t>(aug_length);
        q += aug_length + 1;
        const bool eh = std::strcmp(cie->augmentation, "eh") == 0;
        if (eh) {
          if (static_cast<uint64_t>(rec_end - q) < ptr_size) return;
          q += ptr_size;
          // The "eh" pointer is passed over unread, together with its relocations, which would
          // otherwise fail the none_to checks later in the CIE.
          relocs.skip_to(static_cast<uint64_t>(q - buf));
        }
        if (cie->version >= 4) {
          // Version 4 adds an address size and a segment selector size. They must match the size
          // chosen for this section and zero.
          if (rec_end - q < 2 || q[0] != ptr_size || q[1] != 0) return;
          q += 2;
        }
        if (!eh_frame_read_uleb128(&q, rec_end, &cie->code_align)) return;
        if (!read_sleb128(&q, rec_end, &cie->data_align)) return;
        if (cie->version == 1) {
          if (q >= rec_end) return;
          cie->ra_column = *q++;
        } else if (!eh_frame_read_uleb128(&q, rec_end, &cie->ra_column)) {
          return;
        }
        // DW_EH_PE_omit stands for "no such letter seen" while the string is parsed. For the FDE
        // encoding it is turned into DW_EH_PE_absptr further down.
        cie->per_encoding = cie->lsda_encoding = cie->fde_encoding = DW_EH_PE_omit;
        if (!eh) {
          const char *letter = cie->augmentation;
          if (*letter == 'z') {
            if (!eh_frame_read_uleb128(&q, rec_end, &cie->augmentation_size)) return;
            letter++;
          }
          // Set after the size number, so augmentation_data_length covers the data alone.
          const unsigned char *const data_start = q;
          // The letters have to be taken in string order because each consumes its data from q. An
          // unknown letter ends the parse, as the size of its data cannot be told.
          for (; *letter; letter++) {
            switch (*letter) {
              case 'L':
                if (q >= rec_end) return;
                cie->lsda_encoding = *q++;
                if (eh_frame_ptr_width(cie->lsda_encoding, ptr_size) == 0) return;
                break;
              case 'P': {
                if (q >= rec_end) return;
                cie->per_encoding = *q++;
                const unsigned width = eh_frame_ptr_width(cie->per_encoding, ptr_size);
                if (width == 0) return;
                if ((cie->per_encoding & 0x70) == DW_EH_PE_aligned) {
                  const uint64_t at = static_cast<uint64_t>(q - buf);
                  // Rounds up from the start of the section, not of the record: with at = 21 and
                  // width 8, (21 + 7) / 8 * 8 is 24, so three bytes are skipped.
                  const uint64_t aligned = (at + width - 1) / width * width;
                  if (aligned - at > static_cast<uint64_t>(rec_end - q)) return;
                  q = buf + aligned;
                  // Such a CIE must stay on an 8-byte boundary when records are moved; trimming
                  // reads this bit to choose the alignment.
                  if (width == 8) self->u.cie.personality_aligned8 = 1;
                }
                self->u.cie.personality_offset = static_cast<uint32_t>(q - base);
                const uint64_t at = static_cast<uint64_t>(q - buf);
                // The personality must come from a relocation exactly here. Its index is kept, and
                // merged_cie uses it to find the symbol when CIEs are compared.
                if (!relocs.none_to(at) || !relocs.at(at)) return;
                cie->personality.reloc_index = relocs.index();
                while (relocs.at(at)) cookie->current += relocs.step;
                if (static_cast<uint64_t>(rec_end - q) < width) return;
                q += width;
                break;
              }
              case 'R':
                if (q >= rec_end) return;
                cie->fde_encoding = *q++;
                if (eh_frame_ptr_width(cie->fde_encoding, ptr_size) == 0) return;
                break;
              case 'S':
              case 'B': break;
              default: return;
            }
          }
          self->u.cie.augmentation_data_length = static_cast<uint32_t>(q - data_start);
        }
        // For position-independent output, absolute pointers are marked for conversion to relative
        // ones. The conditions below test for DW_EH_PE_omit, so they must run before it is
        // replaced by DW_EH_PE_absptr.
        if (pic_relative) {
          if (cie->fde_encoding != DW_EH_PE_omit && (cie->fde_encoding & 0x70) == DW_EH_PE_absptr)
            self->make_relative = 1;
          // With no FDE encoding in the CIE, one can be added, which makes the record grow. An
          // empty augmentation string also needs the augmentation size, and its FDEs inherit that
          // flag and grow by one byte each.
          if (cie->fde_encoding == DW_EH_PE_omit && !self->u.cie.personality_aligned8) {
            self->u.cie.add_fde_encoding = 1;
            self->make_relative = 1;
            if (cie->augmentation[0] == 0) self->add_augmentation_size = 1;
          }
          // Only a possibility at this point. make_lsda_relative is set once an FDE is found whose
          // LSDA pointer has a relocation.
          if (cie->lsda_encoding != DW_EH_PE_omit && (cie->lsda_encoding & 0x70) == DW_EH_PE_absptr)
            cie->can_make_lsda_relative = 1;
        }
        // Counted from the start of the record, while personality_offset counts from base, eight
        // bytes later. eh_frame_offset_delta relies on the difference.
        self->u.cie.augmentation_data_end = static_cast<uint32_t>(q - p);
        if (cie->fde_encoding == DW_EH_PE_omit) cie->fde_encoding = DW_EH_PE_absptr;
        // No active relocation may fall in the rest of the CIE, since its instructions are
        // compared as plain bytes when CIEs are merged.
        if (!relocs.none_to(static_cast<uint64_t>(rec_end - buf))) return;
        insns_start = static_cast<uint32_t>(q - buf);
        self->fde_encoding = cie->fde_encoding;
        self->lsda_encoding = cie->lsda_encoding;
        fde_width = eh_frame_ptr_width(cie->fde_encoding, ptr_size);
      } else {
        // An identifier above offset + 4 names no CIE of this section.
        if (id > offset + 4) return;
        // The identifier is the distance from its own field back to the CIE: an FDE at 24 with
        // identifier 28 gives 24 + 4 - 28 = 0, the first record.
        const uint64_t cie_offset = offset + 4 - id;
        // Searches the CIEs parsed so far, so a CIE has to come before the FDEs that use it.
        for (uint32_t i = 0; i < cie_n; i++)
          if (cies[i].cie_inf->offset == cie_offset) cie = &cies[i];
        if (!cie) return;
        eh_frame_entry_rec *cie_entry = cie->cie_inf;
        self->u.fde.cie = cie_entry;
        self->make_relative = cie_entry->make_relative;
        self->add_augmentation_size = cie_entry->add_augmentation_size;
        self->fde_encoding = cie->fde_encoding;
        self->lsda_encoding = cie->lsda_encoding;
        fde_width = eh_frame_ptr_width(cie->fde_encoding, ptr_size);
        const uint64_t at = offset + 8;
        if (need_fde_relocs) {
          if (!relocs.none_to(at) || !relocs.at(at)) return;
          zaf_sect *target = zaf_elf_gc_reloc_target(params, section, backend->gc_mark_hook, cookie, nullptr);
          // An FDE whose code belongs to another file makes the parse fail; its record would
          // otherwise be chained to a section outside this file.
          if (target && target->owner != file) return;
          targets[n] = target;
        }
        // Both the start address and the range must fit, each as wide as the FDE encoding says.
        if (fde_width == 0 || static_cast<uint64_t>(rec_end - q) < 2 * uint64_t{fde_width}) return;
        const uint64_t range = eh_frame_read_value(file, q + fde_width, fde_width, false);
        // A zero range counts as empty only without a relocation on the field, because a
        // relocation may still supply the real value.
        if (range == 0 && !relocs.ahead(at + fde_width)) {
          if (params->callbacks && params->callbacks->info_message)
            params->callbacks->info_message("discarding zero address range FDE in %pB(%pA).\n", file, section);
          // Without a CIE the FDE is passed over by trimming and so stays removed. The local cie
          // pointer is kept, as the rest of the record still has to be parsed.
          self->u.fde.cie = nullptr;
        }
        q += 2 * fde_width;
        if (cie->augmentation[0] == 'z') {
          uint64_t aug_length = 0;
          if (!eh_frame_read_uleb128(&q, rec_end, &aug_length)) return;
          if (cie->lsda_encoding != DW_EH_PE_omit) {
            self->lsda_offset = static_cast<uint32_t>(q - base);
            relocs.skip_to(static_cast<uint64_t>(q - buf));
            // The decision is stored on the CIE, so one FDE with a relocated LSDA pointer sets it
            // for all FDEs that use this CIE.
            if (cie->can_make_lsda_relative && relocs.at(static_cast<uint64_t>(q - buf)))
              cie_entry->u.cie.make_lsda_relative = 1;
          }
          if (aug_length > static_cast<uint64_t>(rec_end - q)) return;
          q += aug_length;
        } else {
          // Without a leading 'z' the rest of the FDE is not examined: the instruction range
          // becomes empty, nothing is cut and no DW_CFA_set_loc is recorded.
          q = rec_end;
        }
        relocs.skip_to(static_cast<uint64_t>(rec_end - buf));
        insns_start = static_cast<uint32_t>(q - buf);
      }

      // The call-frame instructions, and trailing DW_CFA_nop bytes cut.
      const bool pcrel = (self->fde_encoding & 0x70) == DW_EH_PE_pcrel;
      const unsigned char *last = nullptr;
      uint32_t set_locs = 0;
      // The first walk validates and counts. DW_CFA_set_loc is refused in a CIE and accepted in an
      // FDE.
      if (!walk_cfa(buf + insns_start, rec_end, fde_width, !self->is_cie, &last, base, nullptr, &set_locs)) return;
      const uint32_t cut = static_cast<uint32_t>(rec_end - last);
      self->size -= cut;
      // These operands hold addresses and need attention when they are or become relative. list[0]
      // is the count and the offsets follow from list[1], the layout that
      // _zaf_elf_eh_frame_map_offset loops over.
      if (set_locs && (pcrel || self->make_relative)) {
        auto *list = static_cast<uint32_t *>(zaf_pool_alloc(file, (uint64_t{set_locs} + 1) * sizeof(uint32_t)));
        if (!list) return;
        list[0] = set_locs;
        if (!walk_cfa(buf + insns_start, rec_end, fde_width, true, &last, base, list + 1, &set_locs)) return;
        self->set_loc = list;
      }
      if (cie) {
        if (self->is_cie) {
          // Length and instruction length leave out the padding, so CIEs that differ only in
          // trailing DW_CFA_nop bytes can still match.
          cie->length -= cut;
          cie->initial_insn_length = static_cast<uint32_t>(last - (buf + insns_start));
          const uint32_t copied = cie->initial_insn_length < CIE_INSN_COPY ? cie->initial_insn_length : CIE_INSN_COPY;
          std::memcpy(cie->initial_instructions, buf + insns_start, copied);
          // A relocatable link leaves full_cie unset, and merged_cie then returns the CIE as it is
          // without looking for a match.
          if (!relocatable) {
            self->u.cie.u.full_cie = cie;
            self->u.cie.personality_pcrel = (cie->per_encoding & 0x70) == DW_EH_PE_pcrel;
          }
        }
      }
      // Records begin as removed and trimming brings back the ones in use. CIEs return through the
      // FDEs that refer to them, so a CIE without a kept FDE disappears.
      self->removed = 1;
      p = rec_end;
    }
    ZAF_ELFLINK_ASSERT(n == count);
    ZAF_ELFLINK_ASSERT(cie_n == cie_count);
    table->count = n;
    ok = true;
  }();

  if (contents) _zaf_elf_munmap_section_contents(section, contents);
  if (!ok) {
    _zaf_report_error("error in %pB(%pA); no .eh_frame_hdr table will be created", file, section);
    // One unparsed section turns the lookup table off for the whole link, because the FDEs of that
    // section would be missing from it.
    if (hdr) hdr->dwarf.table = false;
    // What the arena holds goes with the file.
    std::free(targets);
    return;
  }
  // Each FDE goes to the front of its code section's chain, so the chain runs from the last record
  // to the first, followed by records of sections parsed earlier.
  for (uint32_t i = 0; i < table->count; i++) {
    if (!targets[i]) continue;
    elf_sect_data *code = zaf_elf_section_data(targets[i]);
    table->entries[i].u.fde.next_for_section = static_cast<eh_frame_entry_rec *>(code->eh_frame_data);
    code->eh_frame_data = &table->entries[i];
  }
  std::free(targets);
  if (relocatable) cies = nullptr;
  table->cies = cies;
  // Set only now that the table is complete; from here on table_of and the global symbol pass
  // treat the section as edited.
  section->info_kind = ELF_KIND_EH_FRAME;
  zaf_elf_section_data(section)->kind_data = table;
}

// ---- GC marking ---------------------------------------------------------------------------

bool eh_frame_mark_entry_relocs(zaf_link_params *params, zaf_sect *eh_frame, eh_frame_entry_rec *entry,
                                elf_gc_mark_hook_fn mark, elf_reloc_cookie *cookie) {
  // reloc_index may equal the relocation count when no relocation follows the record. The loop
  // below then ends at once.
  if (!cookie->begin || entry->reloc_index > static_cast<uint64_t>(cookie->end - cookie->begin)) return true;
  const uint64_t end = uint64_t{entry->offset} + entry->size;
  // Walks through cookie->current because zaf_elf_gc_mark_reloc takes its relocation from the
  // cookie. The cookie must belong to the .eh_frame section, not to the code section.
  for (cookie->current = cookie->begin + entry->reloc_index;
       cookie->current < cookie->end && cookie->current->offset < end; cookie->current++)
    if (!zaf_elf_gc_mark_reloc(params, eh_frame, mark, cookie)) return false;
  return true;
}

// Follows the chain built by the scan from a code section to its FDEs and marks what they refer
// to, such as LSDA sections, and through the CIE the personality. A false result from marking ends
// the walk at once.
bool _zaf_elf_eh_frame_gc_mark_fdes(zaf_link_params *params, zaf_sect *section, zaf_sect *eh_frame,
                                    elf_gc_mark_hook_fn mark, elf_reloc_cookie *cookie) {
  for (auto *fde = static_cast<eh_frame_entry_rec *>(zaf_elf_section_data(section)->eh_frame_data); fde;
       fde = fde->u.fde.next_for_section) {
    if (!eh_frame_mark_entry_relocs(params, eh_frame, fde, mark, cookie)) return false;
    eh_frame_entry_rec *cie = fde->u.fde.cie;
    if (cie && !cie->u.cie.gc_mark) {
      // Many FDEs share a CIE, so the bit makes its relocations be walked once.
      cie->u.cie.gc_mark = 1;
      if (!eh_frame_mark_entry_relocs(params, eh_frame, cie, mark, cookie)) return false;
    }
  }
  return true;
}

// ---- Trimming -----------------------------------------------------------------------------

namespace {

// Size 4 is a bare length field. An FDE cannot get that small, since its identifier and address
// fields survive the cutting of padding.
bool is_terminator(const eh_frame_entry_rec *entry) { return !entry->is_cie && entry->size == 4; }

// Whether section is the last input placed in its output section: no
// input follows it in the chain, whether or not the later ones are parsed
// yet (true when the output lists no inputs).
bool last_eh_frame_input(const zaf_sect *section) {
  const zaf_sect *output = section->output_section;
  if (!output || !zaf_elf_first_chained_input(output)) return true;
  return zaf_elf_next_chained_input(section) == nullptr;
}

// The bytes inserted into a kept record.
uint32_t inserted_bytes(const eh_frame_entry_rec *entry) {
  // Each flag costs one byte in the augmentation string and one in the augmentation data. An empty
  // string that receives both grows by 2 * (1 + 1) = 4 bytes.
  if (entry->is_cie) return 2u * (entry->add_augmentation_size + entry->u.cie.add_fde_encoding);
  return entry->add_augmentation_size;
}

// The CIE a kept FDE of section refers to once CIEs are merged.
eh_frame_entry_rec *merged_cie(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                               eh_frame_entry_rec *cie_entry, elf_reloc_cookie *cookie) {
  // A CIE that is already kept was handled for an earlier FDE, and a merged one leads straight to
  // its partner, so the lookup below runs once for each CIE.
  if (!cie_entry->removed) return cie_entry;
  if (cie_entry->u.cie.merged) return cie_entry->u.cie.u.merged_with;
  eh_frame_cie_rec *cie = cie_entry->u.cie.u.full_cie;
  cie_entry->removed = 0;
  // Must be set before hash_cie and eh_frame_cie_same, which both reach the output section through
  // it.
  cie_entry->u.cie.u.section = section;
  if (!cie) return cie_entry;

  if (cie->per_encoding != DW_EH_PE_omit) {
    const uint64_t index = cie->personality.reloc_index;
    // The index differs between files and must not take part in the comparison, so it is cleared
    // before the symbol's identity is stored. Early returns from here on keep the CIE in use but
    // unmerged.
    cie->personality.reloc_index = 0;
    if (!cookie->begin || index >= static_cast<uint64_t>(cookie->end - cookie->begin)) return cie_entry;
    const uint64_t symndx = cookie->begin[index].info >> cookie->sym_shift;
    bool binds_local = false;
    // A global personality is identified by its resolved symbol entry, a local one by file id and
    // symbol index. Local personalities therefore match only within one file, while global ones
    // match across files.
    if (symndx >= cookie->local_count || !cookie->local_syms ||
        elf_st_bind(cookie->local_syms[symndx].info) != STB_LOCAL) {
      if (symndx < cookie->first_global || symndx - cookie->first_global >= cookie->entry_count || !cookie->entries)
        return cie_entry;
      elf_link_sym *entry = elf_link_follow(params->symtab, cookie->entries[symndx - cookie->first_global]);
      if (!entry) return cie_entry;
      cie->personality.entry = entry;
      binds_local = zaf_elf_link_sym_is_local_ref(entry, params, false);
    } else {
      zaf_sect *sym_section = elf_reloc_symbol_discarded_section(cookie, symndx, false);
      if (sym_section && sym_section->kept_section) sym_section = sym_section->kept_section;
      if (!sym_section || !sym_section->output_section) return cie_entry;
      cie->local_personality = 1;
      cie->personality.local.file_id = file->id;
      cie->personality.local.sym_index = static_cast<uint32_t>(symndx);
      binds_local = true;
    }
    const elf_backend_ops *backend = zaf_elf_backend(file);
    // An absolute pointer to a personality that binds locally is converted to pc-relative form in
    // position-independent output. _zaf_elf_eh_frame_map_offset then reports the field with -2.
    if (binds_local && is_pic(params) && (cie->per_encoding & 0x70) == DW_EH_PE_absptr &&
        (!backend->can_make_relative_eh_frame || backend->can_make_relative_eh_frame(file, params, section))) {
      cie_entry->u.cie.make_personality_relative = 1;
      cie_entry->u.cie.personality_pcrel = 1;
    }
  }

  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  if (!hdr) return cie_entry;
  hash_cie(cie);
  if (!hdr->dwarf.cies) {
    // The table is shared by the whole link and created on first use. It owns its copies and
    // releases them with std::free.
    hdr->dwarf.cies = open_hashtab_try_new(1, eh_frame_cie_hash_of, eh_frame_cie_same, std::free);
    if (!hdr->dwarf.cies) return cie_entry;
  }
  void **slot = open_hashtab_slot_hashed(hdr->dwarf.cies, cie, cie->hash, OPEN_HASHTAB_FIND_OR_ADD);
  if (!slot) return cie_entry;
  if (!*slot) {
    // Without memory for the copy the slot stays empty and this CIE is
    // simply not merged.
    auto *copy = static_cast<eh_frame_cie_rec *>(zaf_heap_alloc(sizeof(eh_frame_cie_rec)));
    if (!copy) return cie_entry;
    *copy = *cie;
    *slot = copy;
    return cie_entry;
  }
  // A slot is filled only for a CIE that is kept, so the partner is itself never merged away and
  // one step reaches it. It may belong to another input section.
  eh_frame_entry_rec *partner = static_cast<eh_frame_cie_rec *>(*slot)->cie_inf;
  cie_entry->removed = 1;
  cie_entry->u.cie.merged = 1;
  // FDEs redirected to the partner look up the flag there, so it has to be carried over or their
  // LSDA pointers would not be treated as relative.
  if (cie_entry->u.cie.make_lsda_relative) partner->u.cie.make_lsda_relative = 1;
  cie_entry->u.cie.u.merged_with = partner;
  return partner;
}

// The record of table holding offset: the last one starting at or before it.
eh_frame_entry_rec *record_at(eh_frame_sect_table *table, uint64_t offset) {
  uint32_t lo = 0, hi = table->count;
  // For records at 0, 24 and 56 and offset 30: mid 1 has 24, so lo becomes 1; mid 2 has 56, so hi
  // becomes 2; record 1 is the answer.
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (table->entries[mid].offset <= offset)
      lo = mid;
    else
      hi = mid;
  }
  if (table->count == 0 || table->entries[lo].offset > offset) return nullptr;
  return &table->entries[lo];
}

}  // namespace

// Runs after the scan and works in steps: choose the kept records, assign new offsets, then move
// the file's local symbols. Returns true only when the layout changed, so a false result means
// that offsets are as before.
bool _zaf_elf_eh_frame_trim_section(zaf_file *file, zaf_link_params *params, zaf_sect *section,
                                    eh_frame_reloc_deleted_fn deleted, elf_reloc_cookie *cookie) {
  eh_frame_sect_table *table = table_of(section);
  if (!table) return false;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  const unsigned ptr_size = address_size_of(file, section);
  const bool keep_terminator = last_eh_frame_input(section);
  const bool linker_made = (section->flags & ZAF_SECT_LINKER_MADE) && !cookie->begin;

  for (uint32_t i = 0; i < table->count; i++) {
    eh_frame_entry_rec *entry = &table->entries[i];
    if (is_terminator(entry)) {
      // A terminator in the middle of the output would make readers stop there, so only the last
      // input keeps one.
      entry->removed = !keep_terminator;
      continue;
    }
    // CIEs are not decided here but by merged_cie, on behalf of a kept FDE. FDEs with a zero range
    // have no CIE and stay removed.
    if (entry->is_cie || !entry->u.fde.cie) continue;
    const unsigned width = eh_frame_ptr_width(entry->fde_encoding, ptr_size);
    bool keep;
    // Without relocations there is nothing to ask the callback about, so the address range, the
    // field after the start address, decides: zero means that the FDE describes no code.
    if (linker_made) {
      const uint64_t at = uint64_t{entry->offset} + 8 + width;
      keep = section->contents && at + width <= section->size &&
             eh_frame_read_value(file, section->contents + at, width, false) != 0;
    } else {
      const uint64_t at = uint64_t{entry->offset} + 8;
      // The relocation of the start address should be the first one of the record. An FDE without
      // it is passed over and stays as it was.
      const bool present = cookie->begin && entry->reloc_index < static_cast<uint64_t>(cookie->end - cookie->begin) &&
                           cookie->begin[entry->reloc_index].offset == at;
      ZAF_ELFLINK_ASSERT(present);
      if (!present) continue;
      // The callback finds the relocation through the cookie, so current must point at it before
      // the call.
      cookie->current = cookie->begin + entry->reloc_index;
      keep = !deleted(at, cookie);
    }
    if (!keep) continue;
    const uint8_t application = entry->fde_encoding & 0x70;
    // An absolute start address that stays absolute in position-independent output is not known at
    // link time, so the sorted lookup table cannot be built.
    if (is_pic(params) && ((application == DW_EH_PE_absptr && !entry->make_relative) ||
                           application == DW_EH_PE_aligned)) {
      if (hdr) hdr->dwarf.table = false;
      if (params->eh_frame_hdr_kind != 0) {
        if (fde_encoding_warnings_given < FDE_ENCODING_WARNINGS)
          _zaf_report_error("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", file, section);
        else if (fde_encoding_warnings_given == FDE_ENCODING_WARNINGS)
          _zaf_report_error("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
        if (fde_encoding_warnings_given <= FDE_ENCODING_WARNINGS) fde_encoding_warnings_given++;
      }
    }
    // Tests removed before clearing it, so trimming the same section again does not count an FDE
    // twice.
    if (entry->removed && hdr) hdr->dwarf.fde_count++;
    entry->removed = 0;
    // Afterwards the FDE may refer to a CIE record in another section's table.
    entry->u.fde.cie = merged_cie(file, params, section, entry->u.fde.cie, cookie);
  }

  // The CIE copies are done with (they stay in the file's arena); the CIEs
  // that stayed removed and unmerged keep no pointer to them.
  if (table->cies) {
    for (uint32_t i = 0; i < table->count; i++) {
      eh_frame_entry_rec *entry = &table->entries[i];
      if (entry->is_cie && entry->removed && !entry->u.cie.merged) entry->u.cie.u.full_cie = nullptr;
    }
    table->cies = nullptr;
  }

  bool changed = false;
  // Lays the kept records out from 0, padding before a record where its alignment needs it. A
  // 21-byte CIE ends at 21, and an FDE with 4-byte pointers then starts at (21 + 3) / 4 * 4 = 24.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < table->count; i++) {
    eh_frame_entry_rec *entry = &table->entries[i];
    if (entry->removed) continue;
    uint64_t align;
    if (is_terminator(entry))
      align = 4;
    else if (entry->is_cie)
      align = entry->u.cie.personality_aligned8 ? 8 : 4;
    else
      align = std::max(4u, eh_frame_ptr_width(entry->fde_encoding, ptr_size));
    offset = (offset + align - 1) / align * align;
    if (entry->new_offset != offset) changed = true;
    entry->new_offset = static_cast<uint32_t>(offset);
    offset += entry->size + inserted_bytes(entry);
  }
  // Recorded once, so it remains the size as parsed even when the section is trimmed again. Offset
  // mapping uses it to recognise offsets past the input's end.
  if (section->raw_size == 0) section->raw_size = section->size;
  const uint64_t new_size = (offset + 3) / 4 * 4;
  if (new_size != section->size) changed = true;
  // Must be stored before the symbols are moved: eh_frame_offset_delta uses the new size for a
  // symbol whose record is gone with no kept record after it.
  section->size = new_size;
  if (!changed) return false;

  // Local symbols in this section (local, no type or object) move with
  // their records.
  elf_sym_rec *syms = cookie->local_syms;
  const uint32_t elf_index = zaf_elf_section_data(section)->elf_index;
  bool moved = false;
  for (uint64_t i = 0; syms && i < cookie->local_count; i++) {
    elf_sym_rec *sym = &syms[i];
    if (sym->shndx < 0 || static_cast<uint32_t>(sym->shndx) != elf_index || (sym->info != 0 && sym->info != 1))
      continue;
    const int64_t delta = eh_frame_offset_delta(section, sym->value);
    if (delta == 0) continue;
    sym->value += static_cast<uint64_t>(delta);
    moved = true;
  }
  elf_shdr_rec *symtab = &zaf_elf_data(file)->symtab_header;
  // Symbols that are already the file's cached table were changed in place. A separate array is
  // copied to the file's arena and becomes the cached table, so that later users see the moved
  // values; the cookie is redirected before the old array could be used again.
  if (moved && reinterpret_cast<unsigned char *>(syms) != symtab->contents) {
    auto *kept = static_cast<elf_sym_rec *>(zaf_pool_alloc(file, cookie->local_count * sizeof(elf_sym_rec)));
    if (kept) {
      std::memcpy(kept, syms, cookie->local_count * sizeof(elf_sym_rec));
      std::free(syms);
      cookie->local_syms = kept;
      symtab->contents = reinterpret_cast<unsigned char *>(kept);
    }
  }
  return true;
}

// ---- Offsets and symbols ------------------------------------------------------------------

uint64_t _zaf_elf_eh_frame_map_offset(zaf_file *, zaf_link_params *, zaf_sect *section, uint64_t offset) {
  eh_frame_sect_table *table = table_of(section);
  if (!table) return offset;
  // Offsets at or past the old end keep their distance from the end: with old size 100 and new
  // size 80, offset 100 becomes 80.
  if (offset >= section->raw_size) return offset + section->size - section->raw_size;
  eh_frame_entry_rec *entry = record_at(table, offset);
  ZAF_ELFLINK_ASSERT(entry);
  if (!entry) return offset;
  // Two results are not offsets: -1 says that the record is gone, and -2 that the field at this
  // offset is being made relative. Callers must test for both before using the result.
  if (entry->removed) return static_cast<uint64_t>(-1);
  const uint64_t rel = offset - entry->offset;
  if (entry->is_cie) {
    if (entry->u.cie.make_personality_relative && rel == 8 + uint64_t{entry->u.cie.personality_offset})
      return static_cast<uint64_t>(-2);
  } else {
    if (entry->make_relative && rel == 8) return static_cast<uint64_t>(-2);
    const eh_frame_entry_rec *cie = entry->u.fde.cie;
    // Reads the flag from the CIE that the FDE refers to now, which after merging is the partner.
    if (cie && cie->u.cie.make_lsda_relative && entry->lsda_encoding != DW_EH_PE_omit &&
        rel == 8 + uint64_t{entry->lsda_offset})
      return static_cast<uint64_t>(-2);
    if (entry->make_relative && entry->set_loc)
      for (uint32_t i = 1; i <= entry->set_loc[0]; i++)
        if (rel == 8 + uint64_t{entry->set_loc[i]}) return static_cast<uint64_t>(-2);
  }
  // Adds the full insertion wherever the offset lies in the record. An FDE moved from 64 to 40
  // with one inserted byte maps 80 to 80 - 64 + 40 + 1 = 57.
  return offset - entry->offset + entry->new_offset + inserted_bytes(entry);
}

// Gives the distance a symbol has to move. Unlike _zaf_elf_eh_frame_map_offset, it has an answer
// for removed records and counts inserted bytes only when they lie before the offset.
int64_t eh_frame_offset_delta(zaf_sect *section, uint64_t offset) {
  eh_frame_sect_table *table = table_of(section);
  if (!table) return 0;
  eh_frame_entry_rec *entry = record_at(table, offset);
  if (!entry) return 0;
  const uint64_t rel = offset - entry->offset;
  if (!entry->removed) {
    int64_t delta = int64_t{entry->new_offset} - int64_t{entry->offset};
    if (entry->is_cie) {
      const int64_t inserted = entry->add_augmentation_size + entry->u.cie.add_fde_encoding;
      // 9 is length, identifier and version, so the first test is for offsets past the string's
      // terminating zero and the second for those past the augmentation data. With both flags, an
      // empty string and data ending at 13, offset 12 moves by 2 and offset 14 by 4.
      if (rel > 9 + uint64_t{entry->u.cie.augmentation_string_length}) delta += inserted;
      if (rel > uint64_t{entry->u.cie.augmentation_data_end}) delta += inserted;
    } else if (entry->add_augmentation_size) {
      const unsigned width = eh_frame_ptr_width(entry->fde_encoding, address_size_of(section->owner, section));
      // The new size byte goes after the two address fields. With 4-byte pointers that is at 16,
      // so a symbol at 16 stays and one at 17 moves by one.
      if (rel > 12 && rel > 8 + 2 * uint64_t{width}) delta += 1;
    }
    return delta;
  }
  // A symbol in a merged CIE moves to the start of the partner. As that may lie in another input
  // section, the distance is measured between positions in the output section.
  if (entry->is_cie && entry->u.cie.merged) {
    const eh_frame_entry_rec *partner = entry->u.cie.u.merged_with;
    const zaf_sect *partner_section = partner->u.cie.u.section;
    return static_cast<int64_t>(partner->new_offset + partner_section->output_offset - offset -
                                section->output_offset);
  }
  // A symbol in a dropped record moves to the next kept one, or to the section's end. If the
  // symbol is at 48 and the next kept record now starts at 32, the result is -16.
  uint64_t target = section->size;
  for (const eh_frame_entry_rec *next = entry + 1; next < table->entries + table->count; next++)
    if (!next->removed) {
      target = next->new_offset;
      break;
    }
  return static_cast<int64_t>(target - offset);
}

// Changes the value in place, reading it as an offset into the section before trimming. It has to
// run after trimming and once for each symbol, as a second run would apply a distance again.
bool _zaf_elf_eh_frame_adjust_global_sym(zaf_link_sym *link_entry, void *) {
  auto *entry = static_cast<elf_link_sym *>(link_entry);
  if (!elf_link_is_defined(entry)) return true;
  zaf_sect *section = entry->u.def.section;
  if (!section || section->info_kind != ELF_KIND_EH_FRAME) return true;
  entry->u.def.value += static_cast<uint64_t>(eh_frame_offset_delta(section, entry->u.def.value));
  return true;
}

// ---- Backend defaults ---------------------------------------------------------------------

unsigned _zaf_elf_eh_frame_addr_size(zaf_file *file, const zaf_sect *) {
  // ELF class 2 is the 64-bit class.
  return zaf_elf_backend(file)->class_ops->elf_class == 2 ? 8 : 4;
}

// Default for backends that do not restrict relative encodings.
bool _zaf_elf_eh_frame_allow_relative(zaf_file *, zaf_link_params *, zaf_sect *) { return true; }

// Stores the target's distance from the place of the pointer, wrapping for targets below it:
// target address 0x1020 and place 0x2004 give -0xfe4. The target section's vma is used without an
// output offset, so offset must be relative to that vma. The result is announced as four signed
// bytes, with no range check here.
uint8_t _zaf_elf_eh_frame_default_encoding(zaf_file *, zaf_link_params *, zaf_sect *target_section, uint64_t offset,
                                           zaf_sect *place_section, uint64_t place_offset, uint64_t *value) {
  const uint64_t place = place_section->output_section
                             ? place_section->output_section->vma + place_section->output_offset + place_offset
                             : place_section->vma + place_offset;
  *value = target_section->vma + offset - place;
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}
