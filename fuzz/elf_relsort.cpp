// Sorts arbitrary relocation bytes as output relocations and as a dynamic
// relocation section.  Byte 0: bit 0 a big-endian output, bit 1 RELA
// records, bit 2 entries for the records (their indexes from byte 1, one
// entry removed by garbage collection when bit 3 is set), bit 4 .rela.dyn
// and .rel.dyn both; byte 2 the number of inputs the dynamic section is
// split into (its low bit: the first input is the PLT relocations).  The
// rest are the records.  Every result must be in order and hold the same
// records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "zaf/elf/link/elflink.h"

namespace {

// The long-lived state of the target: outputs[i] and params[i] belong together, with index 0 for
// little-endian and 1 for big-endian. It outlives a run, so whatever a run changes in the params
// or the symbol table is still there in the next one.
struct relsort_setup {
  zaf_file *outputs[2] = {};
  zaf_link_params params[2] = {};
};

// Fills the static setup and must run once, which the static initialiser in the entry point
// ensures. A second call would open the outputs and build the tables again.
relsort_setup *start() {
  static relsort_setup s;
  fuzz::link_fixture *fixture = fuzz::start_link_fixture("fuzz_elf_relsort", "fuzz_elf_relsort");
  const char *targets[2] = {"elf32-littlearm", "elf32-bigarm"};
  for (int i = 0; i < 2; i++) {
    s.outputs[i] = fuzz::open_scratch_object(fixture->output_path + (i ? "b" : "l"), targets[i]);
    // adjust() passes the head of the output's section list to the sorter, so the list must not be
    // empty.
    if (!zaf_new_section_flags(s.outputs[i], ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE)) __builtin_trap();
    s.params[i].output = s.outputs[i];
    s.params[i].output_kind = ZAF_LINK_SHARED;
    s.params[i].symtab = _zaf_elf_link_symtab_new(s.outputs[i]);
    if (!s.params[i].symtab) __builtin_trap();
  }
  return &s;
}

// Reads the offset in the output's own byte order, since the records stay raw file bytes: 00 00 01
// 00 is 0x100 in big-endian and 0x10000 in little-endian.
uint64_t offset_of(zaf_file *output, const unsigned char *record) {
  return output->target->header_byte_order == ZAF_ORDER_BIG ? elf_reloc_offset_be32(record)
                                                            : elf_reloc_offset_le32(record);
}

// The records as a sorted list of byte strings.
std::vector<std::string> record_set(const unsigned char *bytes, size_t count, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) out.emplace_back(reinterpret_cast<const char *>(bytes + i * size), size);
  // Sorting makes two sets comparable whatever order the records were in. Duplicates are kept, so
  // a lost or doubled record still shows as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

// Wraps a private copy of the bytes in a section header, has it sorted in place, then checks the
// result in that same buffer.
void adjust(relsort_setup *s, zaf_file *output, zaf_link_params *params, uint8_t flags, uint8_t index_seed,
            const uint8_t *data, size_t size) {
  const size_t record_size = flags & 2 ? 12 : 8;
  // A partial record at the end is dropped: 29 bytes of RELA give two records, 24 bytes.
  const size_t count = size / record_size;
  std::vector<unsigned char> records(data, data + count * record_size);
  elf_shdr_rec hdr{};
  hdr.entsize = record_size;
  hdr.size = records.size();
  hdr.contents = records.data();
  elf_reloc_header header{&hdr, count, nullptr};
  elf_link_symtab *table = static_cast<elf_link_symtab *>(params->symtab);
  elf_link_sym *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, "e", true, true, false));
  if (!entry) __builtin_trap();
  // The lookup finds the same entry again in later runs, so its index has to be set anew here.
  entry->sym_index = flags & 8 ? -2 : index_seed;
  params->gc_sections = 1;
  if ((flags & 4) && count) {
    header.entries = static_cast<elf_link_sym **>(calloc(count, sizeof(elf_link_sym *)));
    if (!header.entries) return;
    // Slots that are stepped over stay null from calloc, which mixes records with and without an
    // entry. A seed of 5 gives a step of 3, filling slots 0, 3, 6 and so on.
    for (size_t i = 0; i < count; i += 1 + index_seed % 3) header.entries[i] = entry;
  }
  const bool with_entries = header.entries != nullptr;
  const std::vector<std::string> before = record_set(records.data(), count, record_size);
  const bool ok = elf_link_adjust_relocs(output, output->sections, &header, true, params);
  free(header.entries);
  if (!ok) {
    // Failure is accepted just when entries were given and their index is -2; with any other input
    // it is a trap.
    if (!(flags & 8) || !with_entries) __builtin_trap();
    return;
  }
  for (size_t i = 1; i < count; i++) {
    // Equal offsets pass, as arbitrary records may share one.
    if (offset_of(output, &records[(i - 1) * record_size]) > offset_of(output, &records[i * record_size])) {
      __builtin_trap();
    }
  }
  // With entries the symbol indexes in the records may be rewritten, so the contents are compared
  // just when there are none.
  if (!with_entries && record_set(records.data(), count, record_size) != before) __builtin_trap();
  (void)s;
}

// Spreads one buffer over the inputs of a dynamic relocation section, sorts, and checks the
// buffer, which the inputs point into. The sections persist between runs, so their sizes and
// chains are reset before and after.
void sort_dynamic(zaf_file *output, zaf_link_params *params, uint8_t flags, uint8_t split, const uint8_t *data,
                  size_t size) {
  // A fresh pair of sections each time: the output keeps what it made.
  zaf_sect *rela_dyn = zaf_find_section(output, ".rela.dyn");
  zaf_sect *rel_dyn = zaf_find_section(output, ".rel.dyn");
  if (!rela_dyn) rela_dyn = zaf_new_section_flags(output, ".rela.dyn", ZAF_SECT_ALLOC);
  if (!rel_dyn) rel_dyn = zaf_new_section_flags(output, ".rel.dyn", ZAF_SECT_ALLOC);
  if (!rela_dyn || !rel_dyn) __builtin_trap();
  static zaf_sect *inputs[2][16];
  // Room for 16 parts of the primary section and one input of the other.
  static zaf_link_order orders[17];
  size_t used = 0;
  // Appends input to section's list of inputs.
  auto append = [&](zaf_sect *section, zaf_sect *input) {
    zaf_link_order *order = &orders[used++];
    *order = {};
    order->kind = ZAF_LINK_ORDER_INDIRECT;
    order->u.indirect.section = input;
    order->size = input->size;
    if (section->last_link_order) {
      section->last_link_order->next = order;
    } else {
      section->link_orders = order;
    }
    section->last_link_order = order;
  };
  for (int o = 0; o < 2; o++) {
    for (zaf_sect *&in : inputs[o]) {
      if (!in) in = zaf_new_section_always_flags(output, ".dyn.in", ZAF_SECT_ALLOC);
    }
  }
  zaf_sect *primary = flags & 2 ? rela_dyn : rel_dyn;
  zaf_sect *other = primary == rela_dyn ? rel_dyn : rela_dyn;
  const int o = output->target->header_byte_order == ZAF_ORDER_BIG;
  for (zaf_sect *section : {rela_dyn, rel_dyn}) {
    section->size = 0;
    section->link_orders = nullptr;
    section->last_link_order = nullptr;
  }
  std::vector<unsigned char> bytes(data, data + size);
  // Bit 0 of split is used for the PLT choice below, so the count comes from the bits above it: 7
  // gives 1 + 3 = 4 parts, and the result stays within 1 to 16.
  const size_t parts = 1 + (split >> 1) % 16;
  size_t at = 0;
  for (size_t k = 0; k < parts; k++) {
    zaf_sect *in = inputs[o][k];
    // Each part takes half of what is left and the last takes the rest: 100 bytes in three parts
    // are 50, 25 and 25. Parts may be empty or end inside a record.
    const size_t length = k + 1 == parts ? size - at : (size - at) / 2;
    in->contents = bytes.data() + at;
    in->size = length;
    in->output_section = primary;
    primary->size += length;
    append(primary, in);
    at += length;
  }
  if (flags & 16) {
    zaf_sect *in = inputs[o][15];
    // This input overlaps the first third of the primary's bytes, which is why the record
    // comparison below is limited to the primary section.
    in->contents = bytes.data();
    in->size = size / 3;
    in->output_section = other;
    other->size = in->size;
    append(other, in);
  }
  elf_link_symtab *table = static_cast<elf_link_symtab *>(params->symtab);
  // Set in both cases, because the table would otherwise keep the last run's choice.
  table->rel_plt = split & 1 ? inputs[o][0] : nullptr;
  zaf_sect *chosen = nullptr;
  const std::vector<unsigned char> before = bytes;
  (void)elf_link_sort_dynamic_relocs(output, params, &chosen);
  // When no section was chosen, the bytes must be untouched.
  if (!chosen && bytes != before) __builtin_trap();
  if (chosen) {
    const size_t record_size = chosen == rela_dyn ? 12 : 8;
    size_t total = 0;
    for (zaf_link_order *order = chosen->link_orders; order; order = order->next) {
      // The inputs must lie end to end in chain order, each starting where the sizes before it add
      // up to.
      if (order->u.indirect.section->output_offset != total) __builtin_trap();
      total += order->u.indirect.section->size;
    }
    if (chosen == primary && record_set(bytes.data(), size / record_size, record_size) !=
                                 record_set(before.data(), size / record_size, record_size)) {
      __builtin_trap();
    }
  }
  for (zaf_sect *section : {rela_dyn, rel_dyn}) {
    section->link_orders = nullptr;
    section->last_link_order = nullptr;
    section->size = 0;
  }
  // The contents point into a local vector that is freed on return, so no section may keep them.
  for (int p = 0; p < 2; p++) {
    for (zaf_sect *in : inputs[p]) {
      if (in) in->contents = nullptr;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static relsort_setup *const s = start();
  // Three control bytes are required, though the records after them may be empty; the upper limit
  // bounds the work of a run.
  if (size < 3 || size > (1u << 20)) return 0;
  const uint8_t flags = data[0];
  const int o = flags & 1;
  adjust(s, s->outputs[o], &s->params[o], flags, data[1], data + 3, size - 3);
  sort_dynamic(s->outputs[o], &s->params[o], flags, data[2], data + 3, size - 3);
  return 0;
}
