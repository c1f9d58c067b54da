// Exception index tables: the coverage of every text section of a link,
// the edits that asks of each input table, the tables and their
// relocations rewritten on output, and the PT_ARM_EXIDX program header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/util.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// The file's loaded ".ARM.exidx" section, or null.
zaf_sect *loaded_exidx(zaf_file *file) {
  zaf_sect *exidx = zaf_find_section(file, ".ARM.exidx");
  return exidx && (exidx->flags & ZAF_SECT_LOAD) ? exidx : nullptr;
}

}  // namespace

// The condition is the one elf32_arm_add_exidx_segment starts from, so room is counted in each
// case where that function may add a header. Change the two together.
int elf32_arm_extra_phdr_count(zaf_file *file, zaf_link_params *) { return loaded_exidx(file) ? 1 : 0; }

// False means only that the new segment could not be allocated; having no loaded table or no
// output data counts as success.
bool elf32_arm_add_exidx_segment(zaf_file *file, zaf_link_params *) {
  zaf_sect *exidx = loaded_exidx(file);
  elf_file_data *data = zaf_elf_data(file);
  if (!exidx || !data || !data->output) return true;
  elf_segment_map **head = &data->output->segment_map;
  // A PT_ARM_EXIDX segment already in the map is kept, so a repeated call adds no second one.
  for (const elf_segment_map *m = *head; m; m = m->next)
    if (m->p_type == PT_ARM_EXIDX) return true;
  elf_segment_map *m = _zaf_elf_new_segment(file, 1);
  if (!m) return false;
  m->p_type = PT_ARM_EXIDX;
  m->sections[0] = exidx;
  m->count = 1;
  m->next = *head;
  *head = m;
  return true;
}

bool elf32_arm_nacl_add_exidx_segment(zaf_file *file, zaf_link_params *params) {
  return elf32_arm_add_exidx_segment(file, params) && zaf_elf_nacl_modify_segment_map(file, params);
}

// ---- Coverage of the text sections and the edits it asks for ------------------------------------

// One edit of an input exception-index table.
struct elf32_arm_exidx_edit {
  int type;                // EXIDX_EDIT_DELETE or EXIDX_EDIT_INSERT
  zaf_sect *text_section;  // of an insertion: the section whose end it covers
  uint32_t index;          // of the input entry; EXIDX_AFTER_LAST for an insertion at the end
  elf32_arm_exidx_edit *next;
};

namespace {

constexpr int EXIDX_EDIT_DELETE = 0;
constexpr int EXIDX_EDIT_INSERT = 1;
// The scan for deletions stops before this index, so no deletion can be mistaken for an insertion
// at the end.
constexpr uint32_t EXIDX_AFTER_LAST = UINT32_MAX;
constexpr uint32_t EXIDX_CANTUNWIND = 1;
// Two 32-bit words: where the covered code starts, then how to unwind it.
constexpr uint64_t EXIDX_ENTRY_SIZE = 8;

// The ARM data of a section of an ARM ELF file, else null.
elf32_arm_sect_data *arm_section_data(zaf_sect *section) {
  if (!section || !section->owner || !section->format_data || !elf32_arm_data(section->owner)) return nullptr;
  return static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
}

bool is_exidx(zaf_sect *section) {
  const elf32_arm_sect_data *data = arm_section_data(section);
  return data && data->header.type == SHT_ARM_EXIDX;
}

// The size of a table before its first edit changed it.
uint64_t unedited_size(const zaf_sect *table) { return table->raw_size ? table->raw_size : table->size; }

// The first edit saves the input size in raw_size and later ones leave it alone. A 24-byte table
// that loses one entry and gains another has size 16, then 24, with raw_size 24 throughout. The
// output section moves by the same delta; a negative one works through unsigned wraparound.
void resize_table(zaf_sect *table, int64_t delta) {
  if (table->raw_size == 0) table->raw_size = table->size;
  table->size += static_cast<uint64_t>(delta);
  if (table->output_section) table->output_section->size += static_cast<uint64_t>(delta);
}

// Edits live as long as the table's file.
elf32_arm_exidx_edit *new_edit(zaf_sect *table, int type, zaf_sect *text_section, uint32_t index) {
  auto *edit = zaf_pool_new<elf32_arm_exidx_edit>(table->owner, 1);
  if (!edit) die_out_of_memory(sizeof(elf32_arm_exidx_edit));
  *edit = {type, text_section, index, nullptr};
  return edit;
}

// The link fields of a section with ARM data.
elf32_arm_sect_link *link_data(zaf_sect *section) {
  // A null result ends the link here, so callers use the pointer unchecked.
  elf32_arm_sect_link *link = elf32_arm_link_data(section);
  if (!link) die_out_of_memory(sizeof(elf32_arm_sect_link));
  return link;
}

bool relocatable_output(const zaf_file *output) {
  return !(output->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
}

}  // namespace

// Appends to the table's edit list, grows the table by one entry and counts one more relocation
// for it. Queue this only after the table's own entries were scanned, since the scan replaces the
// whole list.
void elf32_arm_queue_cantunwind_edit(zaf_sect *text_section, zaf_sect *exidx_section) {
  elf32_arm_sect_data *data = arm_section_data(exidx_section);
  if (!data) return;
  elf32_arm_exidx_edit *edit = new_edit(exidx_section, EXIDX_EDIT_INSERT, text_section, EXIDX_AFTER_LAST);
  elf32_arm_sect_link *link = link_data(exidx_section);
  if (link->exidx_edits.last)
    link->exidx_edits.last->next = edit;
  else
    link->exidx_edits.first = edit;
  link->exidx_edits.last = edit;
  link->extra_exidx_reloc_count++;
  resize_table(exidx_section, static_cast<int64_t>(EXIDX_ENTRY_SIZE));
}

// Walks the text sections in the order given, taking each as laid out after the one before. An
// index entry covers code up to the next entry's start, so the kind of the last entry seen carries
// over from table to table and decides which entries can go and where a closing one is needed.
bool zaf_elf32_arm_complete_exidx_coverage(zaf_sect **text_sections, uint32_t count, zaf_link_params *params,
                                           bool merge_exidx_entries) {
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  // Each text section learns its table.
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!elf32_arm_data(input)) continue;
    for (zaf_sect *section = input->sections; section; section = section->next) {
      if (!is_exidx(section)) continue;
      zaf_sect *text = zaf_elf_section_data(section)->linked_to;
      elf32_arm_sect_data *text_data = arm_section_data(text);
      // A table linked to another table is no text section's.
      if (!text_data || text_data->header.type == SHT_ARM_EXIDX) continue;
      // If several tables link to one text section, the last one found is kept.
      link_data(text)->exidx_section = section;
    }
  }

  zaf_sect *last_text = nullptr, *last_exidx = nullptr;
  // Kind of the last entry seen: -1 for none yet, 0 for cannot-unwind, 1 for unwinding data inline
  // in the word, 2 for a reference to data elsewhere.
  int last_kind = -1;
  uint32_t last_inline = 0;
  for (uint32_t i = 0; i < count; i++) {
    zaf_sect *text = text_sections[i];
    elf32_arm_sect_data *text_data = arm_section_data(text);
    if (!text_data || text_data->header.type == SHT_ARM_EXIDX) continue;
    zaf_sect *exidx = elf32_arm_link_fields(text_data).exidx_section;
    if (!exidx) {
      // Code without a table would fall under the last entry of the table before it and be unwound
      // by the wrong rules. Nothing is needed if that entry is already cannot-unwind or the
      // section is empty, and nothing can be added before the first table.
      if (last_kind != 0 && last_exidx && text->size != 0) {
        elf32_arm_queue_cantunwind_edit(last_text, last_exidx);
        last_kind = 0;
      }
      continue;
    }
    // A table that does not reach the output leaves the carried state as it was.
    if (!exidx->output_section || exidx->output_section == &zaf_abs_section || !is_exidx(exidx)) continue;
    unsigned char *read = nullptr;
    const unsigned char *contents = exidx->contents;
    uint64_t available = unedited_size(exidx);
    if (!contents) {
      if (!zaf_malloc_and_get_section(exidx->owner, exidx, &read)) continue;
      contents = read;
    }
    // Only whole entries that lie in both the header's extent and the
    // contents are looked at.
    const zaf_target_ops *ops = exidx->owner->target;
    // For example, a header size of 20 gives two entries, and the last four bytes are not
    // examined.
    const uint64_t entries = std::min(zaf_elf_section_data(exidx)->header.size, contents ? available : 0) /
                             EXIDX_ENTRY_SIZE;
    // A first word other than the section's start means that the code before the first entry has
    // none of its own. The previous table is closed so that its last entry does not reach into
    // that code.
    if (last_kind > 0 && entries != 0 && ops->read_u32(contents) != text->vma) {
      elf32_arm_queue_cantunwind_edit(last_text, last_exidx);
      last_kind = 0;
    }
    elf32_arm_exidx_edit *head = nullptr, *tail = nullptr;
    uint64_t deleted = 0;
    // With merging on, second words 1, 1, 0x80b0b0b0, 0x80b0b0b0 mark entries 1 and 3 for
    // deletion, and a 32-byte table shrinks to 16. Edits are built in rising index order, which
    // the writer and the relocation update both depend on.
    for (uint64_t j = 0; j < entries && j < EXIDX_AFTER_LAST; j++) {
      const uint32_t word = static_cast<uint32_t>(ops->read_u32(contents + j * EXIDX_ENTRY_SIZE + 4));
      int kind;
      bool redundant;
      if (word == EXIDX_CANTUNWIND) {
        kind = 0;
        // The entry before already says cannot-unwind and simply extends over this one's code.
        redundant = last_kind == 0;
      } else if (word & 0x80000000u) {
        kind = 1;
        redundant = merge_exidx_entries && last_kind == 1 && word == last_inline;
        // Must follow the comparison above, or each inline entry would match itself.
        last_inline = word;
      } else {
        kind = 2;
        // The word only refers to the unwinding data, so equal words do not show that two entries
        // share it.
        redundant = false;
      }
      if (redundant && !relocatable) {
        elf32_arm_exidx_edit *edit = new_edit(exidx, EXIDX_EDIT_DELETE, nullptr, static_cast<uint32_t>(j));
        if (tail)
          tail->next = edit;
        else
          head = edit;
        tail = edit;
        deleted += EXIDX_ENTRY_SIZE;
      }
      last_kind = kind;
    }
    free(read);
    if (head || arm_section_data(exidx)->link_data) {
      elf32_arm_sect_link *link = link_data(exidx);
      // Replaces the list rather than adding to it, even with an empty one.
      link->exidx_edits.first = head;
      link->exidx_edits.last = tail;
    }
    if (deleted) resize_table(exidx, -static_cast<int64_t>(deleted));
    last_text = text;
    last_exidx = exidx;
  }
  // The last text section of the output ends in a cannot-unwind entry.
  if (!relocatable && last_exidx && last_kind != 0) elf32_arm_queue_cantunwind_edit(last_text, last_exidx);
  return true;
}

uint32_t elf32_arm_exidx_extra_reloc_count(zaf_sect *section) {
  const elf32_arm_sect_data *data = arm_section_data(section);
  return data ? elf32_arm_link_fields(data).extra_exidx_reloc_count : 0;
}

// ---- Writing edited tables ------------------------------------------------------------------------

bool elf32_arm_write_exidx_section(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                   unsigned char *contents) {
  (void)params;
  const elf32_arm_sect_data *data = arm_section_data(section);
  if (!data || data->header.type != SHT_ARM_EXIDX || !contents || !section->output_section) return false;
  const uint64_t out_size = section->size;
  // malloc(0) may return null, so one byte is requested and null then always means failure.
  unsigned char *buffer = static_cast<unsigned char *>(malloc(out_size ? out_size : 1));
  if (!buffer) return false;
  const uint64_t in_size = unedited_size(section);
  const uint64_t in_entries = in_size / EXIDX_ENTRY_SIZE;
  const bool relocatable = relocatable_output(output);
  const uint64_t slot_base = section->output_section->vma + section->output_offset;
  // adjustment is how far the next entry has moved down from its input place. Its place-relative
  // words must grow by that amount: a target 0x810 below an entry is only 0x808 below once the
  // entry moves down 8.
  uint64_t in_index = 0, out_pos = 0, adjustment = 0;
  auto copy_until = [&](uint64_t stop) {
    for (; in_index < stop && out_pos + EXIDX_ENTRY_SIZE <= out_size; in_index++, out_pos += EXIDX_ENTRY_SIZE)
      elf32_arm_rebase_exidx_entry(output, buffer + out_pos, contents + in_index * EXIDX_ENTRY_SIZE, adjustment);
  };
  for (const elf32_arm_exidx_edit *edit = elf32_arm_link_fields(data).exidx_edits.first; edit; edit = edit->next) {
    copy_until(edit->index == EXIDX_AFTER_LAST ? in_entries : std::min<uint64_t>(edit->index, in_entries));
    if (edit->type == EXIDX_EDIT_DELETE) {
      // Deleting entry 1 of four copies entry 0, steps over 1 and sends entries 2 and 3 to offsets
      // 8 and 16 with an adjustment of 8. The index check fails if the buffer filled up before the
      // entry was reached.
      if (edit->index == in_index && in_index < in_entries) {
        in_index++;
        adjustment += EXIDX_ENTRY_SIZE;
      }
      continue;
    }
    if (out_pos + EXIDX_ENTRY_SIZE > out_size) continue;
    const zaf_sect *text = edit->text_section;
    uint64_t word = 0;
    if (text && relocatable) {
      // The end of the text as an offset in its output section, the value that the relocation
      // added by elf32_arm_update_relocs builds on.
      word = text->output_offset + text->size;
    } else if (text && text->output_section) {
      const uint64_t end = text->output_section->vma + text->output_offset + text->size;
      // A 31-bit place-relative distance with the top bit clear. An end at 0x8100 seen from a slot
      // at 0x9000 is -0xf00, stored as 0x7ffff100.
      word = (end - (slot_base + out_pos)) & 0x7fffffffu;
    }
    output->target->write_32(word, buffer + out_pos);
    output->target->write_32(EXIDX_CANTUNWIND, buffer + out_pos + 4);
    out_pos += EXIDX_ENTRY_SIZE;
    // Entries after an insertion move up, the opposite of a deletion; the unsigned value may wrap
    // below zero.
    adjustment -= EXIDX_ENTRY_SIZE;
  }
  copy_until(in_entries);
  // A part under one entry at the end of the table goes out as it came.
  const uint64_t tail = in_size % EXIDX_ENTRY_SIZE;
  if (tail && out_pos + tail <= out_size) {
    memcpy(buffer + out_pos, contents + in_entries * EXIDX_ENTRY_SIZE, tail);
    out_pos += tail;
  }
  // Keeps uninitialised heap bytes out of the output.
  if (out_pos < out_size) memset(buffer + out_pos, 0, out_size - out_pos);
  bool ok = true;
  // Excluded and no-load sections count as success with nothing written.
  if (out_size && !(section->flags & ZAF_SECT_EXCLUDE) && !(section->flags & ZAF_SECT_NOLOAD))
    ok = output->target->write_section_data(output, section->output_section, buffer, section->output_offset,
                                            out_size);
  free(buffer);
  return ok;
}

// ---- Relocations of edited tables ---------------------------------------------------------------

void elf32_arm_update_relocs(zaf_sect *section, void *reloc_data) {
  auto *header = static_cast<elf_reloc_header *>(reloc_data);
  zaf_file *output = section ? section->owner : nullptr;
  if (!output || !header || !header->hdr || !elf32_arm_data(output)) return;
  if (zaf_elf_section_data(section)->header.type != SHT_ARM_EXIDX) return;
  elf_shdr_rec *hdr = header->hdr;
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  const uint64_t record_size = hdr->entsize;
  // REL and RELA records differ in size, so the entry size alone tells the format.
  if (record_size != ops->rel_size && record_size != ops->rela_size) ZAF_INTERNAL_ERROR();
  const bool rela = record_size == ops->rela_size;
  if (!hdr->contents) return;
  const uint64_t capacity = hdr->size / record_size;
  const uint64_t count = std::min(header->count, capacity);
  const bool relocatable = relocatable_output(output);
  // Record offsets count from the section's start in a relocatable output and are addresses
  // otherwise; bases must use the same scale to be comparable.
  auto base_of = [&](const zaf_sect *input) {
    return input->output_offset + (relocatable ? 0 : section->vma);
  };

  // The edited tables of this output section, by their place in it: each
  // with the indexes of its deleted entries (in order) and the text
  // section whose end an entry added at its end covers.
  struct edited {
    uint64_t base;
    uint64_t input_size;
    uint64_t output_size;
    std::vector<uint32_t> deleted;
    const zaf_sect *closing_text;
  };
  std::vector<edited> tables;
  for (zaf_link_order *order = section->link_orders; order; order = order->next) {
    if (order->kind != ZAF_LINK_ORDER_INDIRECT) continue;
    zaf_sect *input = order->u.indirect.section;
    const elf32_arm_sect_data *data = arm_section_data(input);
    if (!data || data->header.type != SHT_ARM_EXIDX || !elf32_arm_link_fields(data).exidx_edits.first) continue;
    edited table{base_of(input), unedited_size(input), input->size, {}, nullptr};
    for (const elf32_arm_exidx_edit *edit = elf32_arm_link_fields(data).exidx_edits.first; edit; edit = edit->next) {
      if (edit->type == EXIDX_EDIT_DELETE) table.deleted.push_back(edit->index);
      // Set anew for each edit, so only an insertion that ends the list counts as the closing
      // entry.
      table.closing_text = edit->type == EXIDX_EDIT_INSERT && !edit->next ? edit->text_section : nullptr;
    }
    tables.push_back(std::move(table));
  }
  if (tables.empty()) return;
  // The binary search for each record's table needs ascending bases.
  std::sort(tables.begin(), tables.end(), [](const edited &a, const edited &b) { return a.base < b.base; });

  std::vector<elf_rel_rec> kept;
  kept.reserve(count + tables.size());
  for (uint64_t i = 0; i < count; i++) {
    elf_rel_rec record{};
    unsigned char *at = hdr->contents + i * record_size;
    if (rela)
      ops->rela_in(output, reinterpret_cast<const elf32_ext_rela *>(at), &record);
    else
      ops->rel_in(output, reinterpret_cast<const elf32_ext_rel *>(at), &record);
    // The table holding the record, if an edited one does.
    auto next = std::upper_bound(tables.begin(), tables.end(), record.offset,
                                 [](uint64_t offset, const edited &t) { return offset < t.base; });
    if (next != tables.begin()) {
      const edited &table = *(next - 1);
      if (record.offset - table.base < table.input_size) {
        const uint64_t entry = (record.offset - table.base) / EXIDX_ENTRY_SIZE;
        // Every deleted entry up to this one moves it back; its own
        // deletion drops the record.
        const auto end = std::upper_bound(table.deleted.begin(), table.deleted.end(), entry);
        if (end != table.deleted.begin() && *(end - 1) == entry) continue;
        // With entries 1 and 3 deleted, a record at offset 36 of the table belongs to entry 4 and
        // moves back 16 to offset 20. Records of entry 3 were dropped above.
        record.offset -= EXIDX_ENTRY_SIZE * static_cast<uint64_t>(end - table.deleted.begin());
      }
    }
    kept.push_back(record);
  }
  // Each added closing entry refers to the end of its text section.
  for (const edited &table : tables) {
    if (!table.closing_text || table.output_size < EXIDX_ENTRY_SIZE) continue;
    const zaf_sect *text_out = table.closing_text->output_section;
    const uint64_t symbol = text_out && text_out->owner == output ? zaf_elf_section_data(text_out)->elf_index : 0;
    // The closing entry fills the last 8 bytes of the edited table, and the relocation applies to
    // its first word. The info field holds the symbol number above the low 8 bits, which hold the
    // type.
    kept.push_back({table.base + table.output_size - EXIDX_ENTRY_SIZE, (symbol << 8) | R_ARM_PREL31, 0});
  }
  // The buffer is not enlarged here, so room for the added records must already be in the header's
  // size, as counted by extra_exidx_reloc_count.
  const uint64_t written = std::min<uint64_t>(kept.size(), capacity);
  for (uint64_t i = 0; i < written; i++) {
    unsigned char *at = hdr->contents + i * record_size;
    if (rela)
      ops->rela_out(output, &kept[i], reinterpret_cast<elf32_ext_rela *>(at));
    else
      ops->rel_out(output, &kept[i], reinterpret_cast<elf32_ext_rel *>(at));
  }
  // The section's count can include records kept under another header. With 10 in all, 6 read here
  // and 5 written, 4 others remain and the new count is 9.
  const uint64_t others = section->reloc_count - std::min<uint64_t>(section->reloc_count, count);
  section->reloc_count = static_cast<uint32_t>(others + written);
  header->count = written;
  hdr->size = written * record_size;
  // The cached entries describe the records before the rewrite, so they are dropped.
  free(header->entries);
  header->entries = nullptr;
}
