// The Verilog hex format, written only: memory images for the memory-load
// tasks of Verilog, an "@" line with a word address followed by lines of up
// to 16 bytes printed as words of zaf_verilog_data_width bytes.
#include <cinttypes>
#include <cstdio>

#include "zaf/libzaf.h"
#include "zaf/targets.h"

// Writes an output file's data chunks as text and defines the target vector through which the
// library reaches this code. verilog_write_out walks the chunk list that verilog_setup_empty must
// have set up, and write_chunk prints one address line per chunk, then its bytes through
// format_line. Both globals here are shared by all files and read when writing starts, so they
// have to be set before that. The first failure ends the walk, with the text of earlier chunks
// already written.
unsigned zaf_verilog_data_width = 1;
zaf_byte_order zaf_verilog_data_order = ZAF_ORDER_UNKNOWN;

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr unsigned bytes_per_line = 16;

// A short write counts as a failure, since the result must equal the full length.
bool write_text(zaf_file *file, const char *text, size_t length) {
  return zaf_io_write(text, length, file) == static_cast<int64_t>(length);
}

// Whether words are written with their lowest-addressed byte last.
bool little_endian_words(const zaf_file *file) {
  // With no order chosen, the data order of the file's target decides.
  if (zaf_verilog_data_order == ZAF_ORDER_UNKNOWN) return file->target->data_byte_order == ZAF_ORDER_LITTLE;
  return zaf_verilog_data_order == ZAF_ORDER_LITTLE;
}

// One data line of n bytes (1 to 16) into out; the length written.
size_t format_line(char *out, const unsigned char *data, unsigned n, unsigned width, bool little) {
  char *p = out;
  auto put = [&p](unsigned char byte) {
    *p++ = hex_digits[byte >> 4];
    *p++ = hex_digits[byte & 0xf];
  };
  if (width == 1) {
    for (unsigned i = 0; i < n; i++) {
      if (i) *p++ = ' ';
      put(data[i]);
    }
  } else if (little) {
    // Whole words before the last group, each reversed and followed by a
    // space; the last group (one to width bytes) reversed, no space.
    unsigned i = 0;
    // The test is strict so that a full last word is left to the loop below, which adds no space.
    // With width 4, the six bytes 01 to 06 become "04030201 0605".
    for (; n - i > width; i += width) {
      for (unsigned j = width; j-- > 0;) put(data[i + j]);
      *p++ = ' ';
    }
    for (unsigned j = n - i; j-- > 0;) put(data[i + j]);
  } else {
    // Bytes keep their order here, and a space follows each complete word, even one that ends the
    // line. With width 4, the bytes 01 to 06 become "01020304 0506".
    for (unsigned i = 0; i < n; i++) {
      put(data[i]);
      if ((i + 1) % width == 0) *p++ = ' ';
    }
  }
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

bool write_chunk(zaf_file *file, const zaf_data_chunk *chunk, unsigned width, bool little) {
  // The "@" line counts in words, so a chunk has to start on a word boundary. With width 4,
  // address 0x1000 is printed as @00000400, while 0x1002 is refused.
  if (chunk->address % width != 0) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  uint64_t word_address = chunk->address / width;
  char text[3 * bytes_per_line + bytes_per_line + 4];
  // Eight digits are used until the word address needs more than 32 bits, then sixteen.
  int length = word_address >> 32 ? snprintf(text, sizeof text, "@%016" PRIX64 "\r\n", word_address)
                                  : snprintf(text, sizeof text, "@%08" PRIX64 "\r\n", word_address);
  if (!write_text(file, text, static_cast<size_t>(length))) return false;
  // Only the chunk's first line has an address, as the later lines follow on from it. A chunk of
  // 20 bytes gives lines of 16 and 4, and an empty one gives the address line alone.
  for (uint64_t done = 0; done < chunk->size; done += bytes_per_line) {
    uint64_t left = chunk->size - done;
    unsigned n = left < bytes_per_line ? static_cast<unsigned>(left) : bytes_per_line;
    if (!write_text(file, text, format_line(text, chunk->data + done, n, width, little))) return false;
  }
  return true;
}

bool verilog_write_out(zaf_file *file) {
  zaf_chunk_list *list = _zaf_chunk_list_of(file);
  unsigned width = zaf_verilog_data_width;
  // Width 0 is refused before write_chunk divides by it.
  if (!list || width == 0) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  bool little = little_endian_words(file);
  for (const zaf_data_chunk *chunk = list->first; chunk; chunk = chunk->next)
    if (!write_chunk(file, chunk, width, little)) return false;
  return true;
}

bool verilog_setup_empty(zaf_file *file) { return _zaf_chunk_list_setup(file); }

bool verilog_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine) {
  return _zaf_text_set_machine(file, arch, machine, true);
}

}  // namespace

// The vector starts from the library's defaults and replaces single slots; the lambda lets this
// happen in a constant initializer.
constinit const zaf_target_ops zaf_verilog_vec = [] {
  zaf_target_ops v = zaf_without_symbols(zaf_make_vector(
      zaf_default_vector_ops, zaf_simple_header("verilog", ZAF_FLAVOUR_VERILOG, ZAF_FILE_EXECUTABLE, 0x173, 0)));
  v.recognise[ZAF_FORMAT_OBJECT] = _zaf_generic_wrong_format;
  v.setup_empty[ZAF_FORMAT_OBJECT] = verilog_setup_empty;
  v.write_out[ZAF_FORMAT_OBJECT] = verilog_write_out;
  v.read_section_data = _zaf_generic_get_section_contents;
  v.set_machine = verilog_set_machine;
  v.write_section_data = _zaf_chunk_write_section_data;
  // Verilog takes no part in links.
  v.relocated_contents = _zaf_linkless_relocated_contents;
  v.relax = _zaf_linkless_relax_section;
  v.new_link_table = _zaf_linkless_symtab_new;
  v.add_link_symbols = _zaf_nolink_unsupported_false;
  v.mark_just_symbols = _zaf_linkless_symbols_only;
  v.copy_link_symbol_kind = _zaf_linkless_copy_sym_attrs;
  v.link_output = _zaf_nolink_unsupported_false;
  v.split_for_link = _zaf_linkless_split_section;
  v.collect_garbage = _zaf_nolink_unsupported_false;
  v.match_section_flags = _zaf_linkless_match_section_flags;
  v.merge_link_sections = _zaf_nolink_unsupported_false;
  v.in_group = _zaf_linkless_is_group_section;
  v.group_signature = _zaf_linkless_group_name;
  v.drop_group = _zaf_linkless_discard_group;
  v.handle_duplicate_section = _zaf_linkless_drop_duplicate_section;
  v.place_common_symbol = _zaf_linkless_allocate_common;
  v.define_boundary_symbol = _zaf_linkless_define_section_bound_sym;
  return v;
}();
