// The relocation engine: reading and writing relocated fields, overflow
// checks, storing values and applying one relocation entry; the
// dispatchers that ask a format for descriptors and the generic relocation
// and link defaults of the format vectors.

#include <strings.h>

#include <cstdlib>

#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

namespace {

// 2^bits - 1 without an undefined shift: 0 for 0 bits, all ones for 64.
constexpr uint64_t low_ones(unsigned bits) { return bits == 0 ? 0 : ((uint64_t{1} << (bits - 1)) * 2) - 1; }

// For 64 bits, 1 << 63 doubled wraps to 0 and subtracting 1 gives all ones. More than 64 bits
// would make the shift undefined, so callers must stay within 64.
static_assert(low_ones(0) == 0 && low_ones(1) == 1 && low_ones(32) == 0xffffffff && low_ones(64) == ~uint64_t{0});

// The address of a section in the output: its output section's address
// plus its offset there (a section not placed in any output counts as at
// address 0).
uint64_t output_address(const zaf_sect *section) {
  return (section->output_section ? section->output_section->vma : 0) + section->output_offset;
}

// The bytes of a section a field may lie in.
uint64_t section_limit(const zaf_file *file, const zaf_sect *section) {
  return _zaf_section_readable_size(file, section);
}

// Whether a field of the descriptor's size fits at octets.
bool field_in_range(const zaf_reloc_desc *desc, const zaf_file *file, const zaf_sect *section, uint64_t octets) {
  uint64_t limit = section_limit(file, section);
  // The first test keeps the subtraction from wrapping, which octets + field_bytes could do. In a
  // section of 10 bytes, a 4-byte field fits at 6 but not at 7, where 3 bytes remain. A field of 0
  // bytes fits even at the very end.
  return octets <= limit && limit - octets >= desc->field_bytes;
}

// The byte offset of an entry's place, or false when it overflows.
bool place_octets(const zaf_file *file, const zaf_sect *section, uint64_t offset, uint64_t *octets) {
  // Entry offsets count addressable units, while contents are indexed in octets. With 2 octets to
  // a unit, offset 8 is octet 16.
  return _zaf_mul_ok<uint64_t>(offset, zaf_addr_unit_octets(file, section), octets);
}

bool is_big(const zaf_file *file) { return file->target->data_byte_order == ZAF_ORDER_BIG; }

}  // namespace

// ---- Fields ------------------------------------------------------------------------------

uint64_t read_reloc(zaf_file *file, const void *data, const zaf_reloc_desc *desc) {
  // A size of 0 belongs to descriptors without a field and touches no memory. Sizes not listed are
  // an internal error. The bytes are read unchecked, so callers test the range first.
  switch (desc->field_bytes) {
    case 0: return 0;
    case 1: return *static_cast<const unsigned char *>(data);
    case 2: return file->target->read_u16(data);
    // The 3-byte size does not go through the target's accessors, so the byte order is chosen
    // here.
    case 3: return is_big(file) ? zaf_load_be24(data) : zaf_load_le24(data);
    case 4: return file->target->read_u32(data);
    case 8: return file->target->read_u64(data);
    default: ZAF_INTERNAL_ERROR();
  }
}

// Value bits above the field's size are dropped. The whole field is stored, so callers must first
// merge in the old bits they want to keep.
void write_reloc(zaf_file *file, uint64_t value, const zaf_reloc_desc *desc, void *data) {
  switch (desc->field_bytes) {
    case 0: return;
    case 1: *static_cast<unsigned char *>(data) = static_cast<unsigned char>(value); return;
    case 2: file->target->write_16(value, data); return;
    case 3:
      if (is_big(file))
        zaf_store_be24(value, data);
      else
        zaf_store_le24(value, data);
      return;
    case 4: file->target->write_32(value, data); return;
    case 8: file->target->write_64(value, data); return;
    default: ZAF_INTERNAL_ERROR();
  }
}

void _zaf_reloc_apply_field(zaf_file *file, void *data, const zaf_reloc_desc *desc, uint64_t value) {
  // The bits under read_mask are an addend stored in place and join the sum; bits outside
  // write_mask keep their old content. With both masks 0x00ffffff, old 0xeb000002 and value 0x10
  // give 0xeb000012. Nothing is checked for overflow here, and value must already be shifted into
  // field position.
  uint64_t old = read_reloc(file, data, desc);
  if (desc->negate) value = 0 - value;
  uint64_t sum = (old & desc->read_mask) + value;
  write_reloc(file, (old & ~desc->write_mask) | (sum & desc->write_mask), desc, data);
}

// ---- Overflow ------------------------------------------------------------------------------

zaf_reloc_status zaf_check_overflow(zaf_overflow_kind kind, unsigned value_bits, unsigned value_shift,
                                   unsigned address_bits, uint64_t value) {
  // A field without value bits cannot overflow; returning here also keeps the masks below from
  // being built for an empty field.
  if (value_bits == 0) return ZAF_RELOC_ST_OK;
  uint64_t field_mask = low_ones(value_bits);
  // Bits above the address size are ignored, so addresses may wrap: with 32-bit addresses,
  // 0xfffffffffffffff0 counts as 0xfffffff0. The field's own bits are added in case it reaches
  // higher than an address does.
  uint64_t address_mask = low_ones(address_bits) | (value_shift < 64 ? field_mask << value_shift : 0);
  // A shift of 64 or more is undefined in C++, so it is treated as leaving nothing of the value,
  // which then fits.
  uint64_t a = value_shift < 64 ? (value & address_mask) >> value_shift : 0;
  uint64_t top = value_shift < 64 ? address_mask >> value_shift : 0;
  uint64_t sign_mask;
  switch (kind) {
    case ZAF_OVERFLOW_NONE: return ZAF_RELOC_ST_OK;
    case ZAF_OVERFLOW_UNSIGNED: return (a & ~field_mask) ? ZAF_RELOC_ST_OVERFLOW : ZAF_RELOC_ST_OK;
    // Accepts a value that fits as either signed or unsigned: the bits above the field must be all
    // zeros or all ones. Eight bits take -256 to 255.
    case ZAF_OVERFLOW_BITFIELD: sign_mask = ~field_mask; break;
    // The field's top bit joins the tested bits, so it must agree with those above it. Eight bits
    // take -128 to 127; 0x80 fails because its sign bit is set while the higher bits are clear.
    case ZAF_OVERFLOW_SIGNED: sign_mask = ~(field_mask >> 1); break;
    default: ZAF_INTERNAL_ERROR();
  }
  uint64_t high = a & sign_mask;
  // A negative value has ones only up to the address size, less the shift, so the comparison is
  // with sign_mask cut to top rather than with the full mask.
  return high != 0 && high != (sign_mask & top) ? ZAF_RELOC_ST_OVERFLOW : ZAF_RELOC_ST_OK;
}

// Applies a value in one pass and, unlike zaf_check_overflow, checks it together with the addend
// already in the field. The field is written even on overflow, so a caller can report the problem
// and carry on. The caller must have made sure that the field lies within the contents.
zaf_reloc_status _zaf_relocate_contents(const zaf_reloc_desc *desc, zaf_file *file, uint64_t value,
                                        unsigned char *location) {
  if (desc->negate) value = 0 - value;
  uint64_t x = read_reloc(file, location, desc);
  zaf_reloc_status result = ZAF_RELOC_ST_OK;
  if (desc->overflow_kind != ZAF_OVERFLOW_NONE) {
    unsigned address_bits = static_cast<unsigned>(zaf_file_address_bits(file));
    uint64_t field_mask = low_ones(desc->value_bits);
    uint64_t address_mask = (field_mask << desc->value_shift) | low_ones(address_bits);
    uint64_t a = (value & address_mask) >> desc->value_shift;
    // Brought down by field_shift, the addend in the field has the same unit as a, so the two can
    // be added and compared.
    uint64_t b = (x & desc->read_mask & address_mask) >> desc->field_shift;
    uint64_t m = address_mask >> desc->value_shift;
    uint64_t s;
    switch (desc->overflow_kind) {
      case ZAF_OVERFLOW_UNSIGNED:
        // Both operands are tested as well as the sum, because the sum is cut to the address size
        // and may wrap to something small. For an 8-bit field and a mask m of 0xffff, 0xffff + 1
        // becomes 0 and would pass, but 0xffff alone has bits above 0xff.
        if ((a | b | ((a + b) & m)) & ~field_mask) result = ZAF_RELOC_ST_OVERFLOW;
        break;
      case ZAF_OVERFLOW_BITFIELD:
      case ZAF_OVERFLOW_SIGNED: {
        s = desc->overflow_kind == ZAF_OVERFLOW_BITFIELD ? ~field_mask : ~(field_mask >> 1);
        uint64_t high = a & s;
        // Tests the value by itself first, by the same rule as zaf_check_overflow; the sum is
        // tested further down.
        if (high != 0 && high != (s & m)) result = ZAF_RELOC_ST_OVERFLOW;
        // Picks the top bit of read_mask as the addend's sign bit: mask 0x00ffffff gives 0x800000.
        // A mask of all 64 bits gives 0, and then no extension is needed.
        uint64_t sign = ((~desc->read_mask >> 1) & desc->read_mask) >> desc->field_shift;
        // Extends the addend's sign to 64 bits: with sign 0x800000, 0xfffffe becomes 0x7ffffe and,
        // after the subtraction, -2.
        b = (b ^ sign) - sign;
        uint64_t sum = a + b;
        // The sum overflows when both operands have the same sign and the sum has the other. In a
        // signed 8-bit field, 0x7f + 1 gives 0x80, where bit 7 has flipped. Masking with m ignores
        // carries above the address size.
        if ((~(a ^ b) & (a ^ sum)) & s & m) result = ZAF_RELOC_ST_OVERFLOW;
        break;
      }
      default: ZAF_INTERNAL_ERROR();
    }
  }
  // The low value_shift bits are dropped: with a shift of 2, a value of 0x100 adds 0x40 to the
  // field. A carry out of the field is cut by write_mask, so neighbouring bits stay as they were.
  uint64_t stored = ((x & desc->read_mask) + ((value >> desc->value_shift) << desc->field_shift));
  write_reloc(file, (x & ~desc->write_mask) | (stored & desc->write_mask), desc, location);
  return result;
}

bool _zaf_reloc_offset_in_range(const zaf_reloc_desc *desc, zaf_file *file, zaf_sect *section, uint64_t octets) {
  return field_in_range(desc, file, section, octets);
}

zaf_reloc_status _zaf_relocate_field_in_section(const zaf_reloc_desc *desc, zaf_file *file, zaf_sect *section,
                                                unsigned char *contents, uint64_t offset, uint64_t value,
                                                int64_t addend) {
  uint64_t octets;
  // Tested before contents + octets is formed, so an entry outside the section leaves the contents
  // untouched.
  if (!place_octets(file, section, offset, &octets) || !field_in_range(desc, file, section, octets))
    return ZAF_RELOC_ST_OUT_OF_RANGE;
  value += static_cast<uint64_t>(addend);
  // A pc-relative value is measured from the section's start, or from the place itself when
  // pcrel_to_place is set. For target 0x1100, section address 0x1000 and offset 0x20, that is
  // 0x100 or 0xe0.
  if (desc->pc_rel) {
    value -= output_address(section);
    if (desc->pcrel_to_place) value -= offset;
  }
  return _zaf_relocate_contents(desc, file, value, contents + octets);
}

zaf_reloc_status _zaf_zero_reloc_field(const zaf_reloc_desc *desc, zaf_file *file, zaf_sect *section,
                                       unsigned char *contents, uint64_t octets) {
  // The offset here is already in octets, unlike that of _zaf_relocate_field_in_section, and must
  // not be scaled again.
  if (!field_in_range(desc, file, section, octets)) return ZAF_RELOC_ST_OUT_OF_RANGE;
  unsigned char *field = contents + octets;
  // Only the relocated bits are cleared; the rest of the field, such as an instruction's opcode
  // bits, stays.
  uint64_t x = read_reloc(file, field, desc) & ~desc->write_mask;
  // A cleared range-list entry must not read as the list's end.
  if (section->name && strcmp(section->name, ".debug_ranges") == 0) x |= 1 & desc->write_mask;
  write_reloc(file, x, desc, field);
  return ZAF_RELOC_ST_OK;
}

// ---- Applying an entry -------------------------------------------------------------------------

namespace {

// The value of a relocation before it is made pc-relative: the symbol's
// value, its section's base and the addend.
uint64_t symbol_value(zaf_file *file, const zaf_reloc_entry *entry, const zaf_sym *symbol, bool section_vma) {
  const zaf_sect *where = symbol->section;
  // A common symbol's value field is not used as an address, so only its section's place and the
  // addend count.
  uint64_t value = (where->flags & ZAF_SECT_COMMON) ? 0 : symbol->value;
  uint64_t base = where->output_offset;
  // Callers pass false for section_vma when the result must stay relative to the output section.
  if (section_vma && where->output_section) base += where->output_section->vma;
  // Turns the section's base into octets for ELF sections that are addressed that way. The
  // symbol's value and the addend are added as they stand.
  if (file->target->format_flavour == ZAF_FLAVOUR_ELF && (where->flags & ZAF_SECT_OCTETS))
    base *= zaf_addr_unit_octets(file, where);
  return value + base + static_cast<uint64_t>(entry->addend);
}

}  // namespace

// Without an output, the final value is computed and stored in data. With one, the link is
// relocatable: the entry itself is rewritten to fit the output section, and data changes only when
// the descriptor keeps its addend in the field. As offset and addend are changed in place, an
// entry must not go through here twice for the same output.
zaf_reloc_status zaf_reloc_entry_apply(zaf_file *file, zaf_reloc_entry *entry, void *data, zaf_sect *section,
                                       zaf_file *output, char **message) {
  zaf_sym *symbol = *entry->sym_slot;
  const zaf_reloc_desc *desc = entry->desc;
  zaf_reloc_status result = ZAF_RELOC_ST_OK;

  if (symbol->section == &zaf_und_section) {
    if (!desc) return ZAF_RELOC_ST_UNDEFINED;
    // A strong undefined symbol does not stop the work: the field is still filled and the status
    // returned at the end, so the caller can report it and go on. Weak ones and relocatable links
    // raise no error.
    if (!(symbol->flags & ZAF_SYM_WEAK) && !output) result = ZAF_RELOC_ST_UNDEFINED;
  } else if (!desc) {
    // In a relocatable link an absolute symbol does not move, so the entry needs only its new
    // offset, even without a descriptor.
    if (output && symbol->section == &zaf_abs_section) {
      entry->offset += section->output_offset;
      return ZAF_RELOC_ST_OK;
    }
    return ZAF_RELOC_ST_UNDEFINED;
  }

  // A descriptor's own function may do the whole job; the generic steps follow only when it
  // returns ZAF_RELOC_ST_CONTINUE. It runs before the range check, so it is handed an offset that
  // has not been tested.
  if (desc->special_fn) {
    zaf_reloc_status r = desc->special_fn(file, entry, symbol, data, section, output, message);
    if (r != ZAF_RELOC_ST_CONTINUE) return r;
  }
  if (output && symbol->section == &zaf_abs_section) {
    entry->offset += section->output_offset;
    return ZAF_RELOC_ST_OK;
  }

  uint64_t octets;
  if (!place_octets(file, section, entry->offset, &octets) || !field_in_range(desc, file, section, octets))
    return ZAF_RELOC_ST_OUT_OF_RANGE;

  // The output section's address is left out in one case only: a relocatable link whose addend
  // stays in the entry.
  uint64_t value = symbol_value(file, entry, symbol, !(output && !desc->addend_in_field));
  if (desc->pc_rel) {
    value -= output_address(section);
    if (desc->pcrel_to_place) value -= entry->offset;
  }

  if (output) {
    // The offset moves only now, because the range check and the pc-relative step above need the
    // offset within the input section.
    entry->offset += section->output_offset;
    entry->addend = static_cast<int64_t>(value);
    // With the addend held in the entry, the contents need no change. Otherwise the value goes
    // into the field as well.
    if (!desc->addend_in_field) return result;
  }

  // Skipped when the symbol was already found undefined, so that this status is not replaced by an
  // overflow that merely follows from it.
  if (desc->overflow_kind != ZAF_OVERFLOW_NONE && result == ZAF_RELOC_ST_OK)
    result = zaf_check_overflow(static_cast<zaf_overflow_kind>(desc->overflow_kind), desc->value_bits,
                                desc->value_shift, static_cast<unsigned>(zaf_file_address_bits(file)), value);
  // Shifting down drops the bits the field does not store; shifting up puts the rest at the
  // field's position.
  _zaf_reloc_apply_field(file, static_cast<unsigned char *>(data) + octets, desc,
                         (value >> desc->value_shift) << desc->field_shift);
  return result;
}

// Stores an entry's value in contents about to become part of the same file. The buffer may be
// just a window of the section: data_base is the octet at which data begins. Apart from what a
// special function does, the entry is left unchanged, unlike in zaf_reloc_entry_apply.
zaf_reloc_status zaf_reloc_entry_store(zaf_file *file, zaf_reloc_entry *entry, void *data, uint64_t data_base,
                                       zaf_sect *section, char **message) {
  zaf_sym *symbol = *entry->sym_slot;
  const zaf_reloc_desc *desc = entry->desc;
  if (!desc) return ZAF_RELOC_ST_UNDEFINED;
  // The file is its own output: an undefined symbol is no error here.
  zaf_reloc_status result = ZAF_RELOC_ST_OK;
  if (desc->special_fn) {
    zaf_reloc_status r = desc->special_fn(file, entry, symbol, data, section, file, message);
    if (r != ZAF_RELOC_ST_CONTINUE) return r;
  }
  if (symbol->section == &zaf_abs_section) return ZAF_RELOC_ST_OK;

  uint64_t octets;
  // An octet before data_base would make the index below wrap. Only the section's end is tested,
  // not the window's, so the caller's buffer must reach past the field.
  if (!place_octets(file, section, entry->offset, &octets) || !field_in_range(desc, file, section, octets) ||
      octets < data_base)
    return ZAF_RELOC_ST_OUT_OF_RANGE;

  // Some descriptors store the bare addend and leave the symbol to whoever applies the entry
  // later. For the others, the output section's address is included only when the addend lives in
  // the field.
  uint64_t value = desc->addend_only ? static_cast<uint64_t>(entry->addend)
                                     : symbol_value(file, entry, symbol, desc->addend_in_field);
  if (desc->pc_rel) {
    value -= output_address(section);
    if (desc->pcrel_to_place) value -= entry->offset;
  }
  if (desc->overflow_kind != ZAF_OVERFLOW_NONE && result == ZAF_RELOC_ST_OK)
    result = zaf_check_overflow(static_cast<zaf_overflow_kind>(desc->overflow_kind), desc->value_bits,
                                desc->value_shift, static_cast<unsigned>(zaf_file_address_bits(file)), value);
  // The index is relative to the window: with data_base 0x100, octet 0x104 is written at data + 4.
  _zaf_reloc_apply_field(file, static_cast<unsigned char *>(data) + (octets - data_base), desc,
                         (value >> desc->value_shift) << desc->field_shift);
  return result;
}

// ---- Descriptors through the format ----------------------------------------------------------------

const zaf_reloc_desc *zaf_reloc_desc_for_code(zaf_file *file, zaf_reloc_code code) {
  return file->target->reloc_desc_by_code(file, code);
}

const zaf_reloc_desc *zaf_reloc_desc_for_name(zaf_file *file, const char *name) {
  return file->target->reloc_desc_by_name(file, name);
}

// Built at compile time, so it is ready before any dynamic initializer runs, whatever the order of
// source files.
constinit const zaf_reloc_desc zaf_generic_ctor_desc = [] {
  zaf_reloc_desc d = zaf_named_desc("VRT32");
  d.field_bytes = 4;
  d.value_bits = 32;
  d.pcrel_to_place = 1;
  d.read_mask = 0xffffffff;
  d.write_mask = 0xffffffff;
  return d;
}();

// relocate_entries recognizes it by its address, so a copy with the same contents would not be
// treated alike.
constinit const zaf_reloc_desc zaf_none_desc = zaf_named_desc("unused");

const zaf_reloc_desc *_zaf_generic_reloc_desc_for_code(zaf_file *file, zaf_reloc_code code) {
  // The constructor code is the one code known here, and only with 32-bit addresses, as the
  // descriptor's field has 4 bytes. Other codes give null without setting an error, unlike the
  // relocless variants below.
  if (code == ZAF_RELOC_CTOR && zaf_file_address_bits(file) == 32) return &zaf_generic_ctor_desc;
  return nullptr;
}

const zaf_reloc_desc *_zaf_relocless_desc_for_code(zaf_file *, zaf_reloc_code) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return nullptr;
}

const zaf_reloc_desc *_zaf_relocless_desc_for_name(zaf_file *, const char *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return nullptr;
}

long _zaf_relocless_read_dynamic_relocs(zaf_file *, zaf_reloc_entry **, zaf_sym **) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  // Zero would read as a valid, empty list, so failure is told by a negative count.
  return -1;
}

// ---- Generic link defaults ----------------------------------------------------------------------------

bool _zaf_generic_relax_section(zaf_file *, zaf_sect *, zaf_link_params *params, bool *again) {
  // The callback is called without a null test, so a relocatable link that relaxes must supply it.
  // If it returns, the function still succeeds and asks for no further pass.
  if (params->output_kind == ZAF_LINK_RELOCATABLE)
    params->callbacks->error_message("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _zaf_generic_skip_gc(zaf_file *, zaf_link_params *) { return true; }

bool _zaf_generic_match_section_flags(zaf_link_params *, zaf_section_flag_info *conditions, zaf_sect *) {
  // Without conditions every section matches; with them the format cannot decide, so it reports an
  // error instead of silently taking or leaving the section.
  if (!conditions) return true;
  _zaf_report_error("INPUT_SECTION_FLAGS are not supported");
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool _zaf_generic_skip_merge(zaf_file *, zaf_link_params *) { return true; }

void _zaf_generic_attach_relocs(zaf_file *, zaf_sect *section, zaf_reloc_entry **relocs, unsigned count) {
  // The array is stored, not copied, so it must live as long as the section uses it. The flag
  // follows the count, because other code, such as zaf_section_contents_relocated, looks at the
  // flag alone.
  section->out_relocations = relocs;
  section->reloc_count = count;
  if (count != 0)
    section->flags |= ZAF_SECT_RELOC;
  else
    section->flags &= ~ZAF_SECT_RELOC;
}

bool _zaf_report_unknown_reloc_type(zaf_file *file, zaf_sect *section, unsigned number) {
  _zaf_report_error("%pB: unrecognized relocation type %#x in section `%pA'", file, number, section);
  _zaf_report_error("is this version of the linker - %s - out of date ?", ZAF_VERSION_TEXT);
  zaf_set_error(ZAF_E_BAD_VALUE);
  // The result is false in every case, so a caller can report and fail in a single return
  // statement.
  return false;
}

// ---- Relocated contents ------------------------------------------------------------------------

namespace {

// An entry's field, when its symbol lies in a section the link dropped, or
// is undefined in a debugging section of the tool link (whose output is its
// only input), is cleared rather than relocated.
bool clears_field(const zaf_link_params *params, const zaf_sect *section, const zaf_sym *symbol) {
  const zaf_sect *where = symbol->section;
  if (!where || where == &zaf_abs_section) return false;
  // A dropped section is recognized by having the absolute section as its output, except when its
  // info_kind is 2. Absolute symbols themselves were let through above.
  if (where->output_section == &zaf_abs_section && where->info_kind != 2) return true;
  // An output that is also the first input marks the tool link. There, an undefined symbol in
  // debugging data leaves a cleared field rather than an error.
  return where == &zaf_und_section && (section->flags & ZAF_SECT_DEBUG) && params->output == params->first_input;
}

void report(const zaf_link_params *params, const char *format, zaf_file *output, zaf_sect *section,
            const void *what) {
  if (params->callbacks && params->callbacks->error_message)
    params->callbacks->error_message(format, output, section, what);
}

// Applies every entry of relocs to data; false when the link must fail.
bool relocate_entries(zaf_file *output, zaf_link_params *params, zaf_sect *section, unsigned char *data,
                      zaf_reloc_entry **relocs, bool relocatable) {
  zaf_file *input = section->owner;
  const zaf_link_callbacks *cb = params->callbacks;
  // The array ends with a null pointer; no count is passed in.
  for (zaf_reloc_entry **r = relocs; *r; r++) {
    zaf_reloc_entry *entry = *r;
    char *message = nullptr;
    zaf_sym *symbol = entry->sym_slot ? *entry->sym_slot : nullptr;
    if (!symbol) {
      if (cb && cb->error_message)
        cb->error_message("%X%P: %pB(%pA): error: relocation for offset %V has no value\n", output, section,
                          entry->offset);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (clears_field(params, section, symbol)) {
      if (entry->desc)
        (void)_zaf_zero_reloc_field(entry->desc, input, section, data,
                                    entry->offset * zaf_addr_unit_octets(input, section));
      // The entry is made harmless rather than removed, because a relocatable link still has to
      // write it out. In a final link the cleared field is the end of it.
      entry->sym_slot = &zaf_abs_section.symbol;
      entry->addend = 0;
      entry->desc = &zaf_none_desc;
      if (!relocatable) continue;
    }
    zaf_reloc_status status = ZAF_RELOC_ST_OK;
    if (entry->desc != &zaf_none_desc || !relocatable)
      status = zaf_reloc_entry_apply(input, entry, data, section, relocatable ? output : nullptr, &message);
    if (relocatable) {
      zaf_sect *out = section->output_section;
      // The output section's array must have been allocated before contents are relocated; its
      // absence is an error in the order of the link's steps.
      if (!out || !out->out_relocations) {
        ZAF_ASSERT(false);
        zaf_set_error(ZAF_E_INVALID_OPERATION);
        return false;
      }
      // Here reloc_count is the next free place and grows across all inputs of the output section,
      // so it must start at 0 and the array needs room for every entry. The entry is stored by
      // pointer and must outlive this call.
      out->out_relocations[out->reloc_count++] = entry;
    }
    // Overflow, undefined and dangerous results are reported and the loop goes on, so one run
    // shows many problems; whether the link then fails is up to the callbacks. Out-of-range and
    // unsupported entries end the work at once.
    switch (status) {
      case ZAF_RELOC_ST_OK: break;
      case ZAF_RELOC_ST_OVERFLOW:
        if (cb && cb->reloc_overflow)
          cb->reloc_overflow(params, nullptr, symbol->name, entry->desc ? entry->desc->name : nullptr,
                             entry->addend, input, section, entry->offset);
        break;
      case ZAF_RELOC_ST_UNDEFINED:
        if (cb && cb->undefined_symbol) cb->undefined_symbol(params, symbol->name, input, section, entry->offset, true);
        break;
      case ZAF_RELOC_ST_DANGEROUS:
        // The generic steps never return this status, so it comes from a descriptor's special
        // function, which must also have set the message.
        ZAF_ASSERT(message != nullptr);
        if (cb && cb->reloc_dangerous) cb->reloc_dangerous(params, message, input, section, entry->offset);
        break;
      case ZAF_RELOC_ST_OUT_OF_RANGE:
        report(params, "%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", output, section, entry);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      case ZAF_RELOC_ST_NOT_SUPPORTED:
        report(params, "%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", output, section, entry);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      default:
        if (cb && cb->error_message)
          cb->error_message("%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n", output,
                            section, entry, static_cast<unsigned>(status));
        break;
    }
  }
  return true;
}

}  // namespace

unsigned char *_zaf_generic_relocated_contents(zaf_file *output, zaf_link_params *params, zaf_link_order *order,
                                               unsigned char *buffer, bool relocatable, zaf_sym **symbols) {
  zaf_sect *section = order->u.indirect.section;
  zaf_file *input = section->owner;
  long bytes = zaf_reloc_storage_bound(input, section);
  // A negative bound means failure. Zero, handled once the contents are read, means that there are
  // no entries and the raw contents are the answer.
  if (bytes < 0) return nullptr;
  unsigned char *data = buffer;
  // Reading may replace the pointer with a buffer of its own; comparing data with buffer later
  // tells who owns the memory.
  if (!zaf_section_full_contents(input, section, &data) || !data) return nullptr;
  if (bytes == 0) return data;

  bool ok = false;
  auto *relocs = static_cast<zaf_reloc_entry **>(zaf_heap_alloc(static_cast<size_t>(bytes)));
  if (relocs) {
    long count = zaf_read_section_relocs(input, section, relocs, symbols);
    // A count of 0 succeeds without a pass over the array, while a negative one is a failed read.
    ok = count == 0 || (count > 0 && relocate_entries(output, params, section, data, relocs, relocatable));
  }
  // Frees the array of pointers only; in a relocatable link, the output section keeps using the
  // entries.
  free(relocs);
  if (ok) return data;
  // Frees only memory obtained here; a buffer from the caller stays the caller's even on failure.
  if (data != buffer) free(data);
  return nullptr;
}

// ---- The tool link ---------------------------------------------------------------------------------

// Where each section of the file was placed before the tool link made its
// debugging sections their own output sections.
struct zaf_tool_link_save {
  // The number of sections when the records were allocated. Sections with a higher index, added
  // later, are neither saved nor restored.
  uint32_t count;
  struct placement {
    uint64_t output_offset;
    zaf_sect *output_section;
  } *records;
};

void _zaf_tool_link_save_section(zaf_file *, zaf_sect *section, void *save_area) {
  auto *save = static_cast<zaf_tool_link_save *>(save_area);
  if (section->index >= save->count) return;
  save->records[section->index] = {section->output_offset, section->output_section};
  // Debugging sections become their own output at offset 0, so offsets between them come out
  // relative to the section itself rather than to its place in some link. Sections without an
  // output get the same, while other placed sections keep their place.
  if ((section->flags & ZAF_SECT_DEBUG) || !section->output_section) {
    section->output_section = section;
    section->output_offset = 0;
  }
}

void _zaf_tool_link_restore_section(zaf_file *, zaf_sect *section, void *save_area) {
  auto *save = static_cast<zaf_tool_link_save *>(save_area);
  if (section->index >= save->count) return;
  section->output_offset = save->records[section->index].output_offset;
  section->output_section = save->records[section->index].output_section;
}

namespace {

// The tool link reports nothing.
void _zaf_quiet_multiple_definition(zaf_link_params *, zaf_link_sym *, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_multiple_common(zaf_link_params *, zaf_link_sym *, zaf_file *, zaf_link_sym_kind, uint64_t) {}
void _zaf_quiet_add_to_set(zaf_link_params *, zaf_link_sym *, zaf_reloc_code, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_constructor(zaf_link_params *, bool, const char *, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_warning(zaf_link_params *, const char *, const char *, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_undefined_symbol(zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t, bool) {}
void _zaf_quiet_reloc_overflow(zaf_link_params *, zaf_link_sym *, const char *, const char *, int64_t, zaf_file *,
                               zaf_sect *, uint64_t) {}
void _zaf_quiet_reloc_dangerous(zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_unattached_reloc(zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t) {}
void _zaf_quiet_error_message(const char *, ...) {}

// Functions that do nothing stand in for null, because some callers do not test first:
// _zaf_generic_relax_section calls error_message directly. Errors thus go unreported, but a failed
// relocation still shows as a null result.
constexpr zaf_link_callbacks quiet_callbacks = {
    .add_archive_member = nullptr,
    .multiple_definition = _zaf_quiet_multiple_definition,
    .multiple_common = _zaf_quiet_multiple_common,
    .add_to_set = _zaf_quiet_add_to_set,
    .constructor = _zaf_quiet_constructor,
    .warning = _zaf_quiet_warning,
    .undefined_symbol = _zaf_quiet_undefined_symbol,
    .reloc_overflow = _zaf_quiet_reloc_overflow,
    .reloc_dangerous = _zaf_quiet_reloc_dangerous,
    .unattached_reloc = _zaf_quiet_unattached_reloc,
    .notice = nullptr,
    .error_message = _zaf_quiet_error_message,
};

bool is_relocatable_object(const zaf_file *file) {
  // Executables and shared objects are left out, so their contents are returned as stored.
  return (file->flags & ZAF_FILE_RELOCS) && !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
}

}  // namespace

unsigned char *zaf_section_contents_relocated(zaf_file *file, zaf_sect *section, unsigned char *buffer,
                                              zaf_sym **symbols) {
  if (!is_relocatable_object(file) || !(section->flags & ZAF_SECT_RELOC)) {
    unsigned char *data = buffer;
    return zaf_section_full_contents(file, section, &data) ? data : nullptr;
  }

  // The file may already be in the list of a real link. It is cut loose so that the tool link sees
  // one input, and put back at the end; no return may be added in between.
  zaf_file *saved_next = file->link_next;
  file->link_next = nullptr;
  zaf_link_params params{};
  params.output = file;
  params.first_input = file;
  params.next_input_slot = &file->link_next;
  params.callbacks = &quiet_callbacks;
  params.symtab = _zaf_generic_link_symtab_new(file);

  // Describes the section as if it were the sole piece of an output, the form in which the link
  // code takes its input.
  zaf_link_order order{};
  order.kind = ZAF_LINK_ORDER_INDIRECT;
  order.size = section->size;
  order.u.indirect.section = section;

  unsigned char *result = nullptr;
  zaf_tool_link_save save{file->section_count, nullptr};
  // At least one record is requested, so a file without sections does not ask for 0 bytes, where a
  // null result would look like a lack of memory.
  if (params.symtab)
    save.records = static_cast<zaf_tool_link_save::placement *>(
        zaf_heap_alloc(sizeof(zaf_tool_link_save::placement) * (save.count ? save.count : 1)));
  if (save.records) {
    // Placements must change before any value is computed, since output_address and symbol_value
    // read them. The restoring pass runs whether or not the relocation succeeds.
    zaf_map_over_sections(file, _zaf_tool_link_save_section, &save);
    bool have_symbols = true;
    if (!symbols) {
      // Without symbols from the caller, the file's own table is used. It must be loaded first, as
      // file->symbols is read just afterwards.
      have_symbols = zaf_link_load_input_syms(file);
      symbols = file->symbols;
    }
    if (have_symbols)
      result = zaf_fetch_relocated_contents(file, &params, &order, buffer, false, symbols);
    zaf_map_over_sections(file, _zaf_tool_link_restore_section, &save);
    free(save.records);
  }
  if (params.symtab) _zaf_link_symtab_free(file);
  file->link_next = saved_next;
  return result;
}
