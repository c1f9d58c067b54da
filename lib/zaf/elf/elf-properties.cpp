// Program properties: reading ".note.gnu.property" notes into a sorted
// list per file, merging the lists of a link's inputs into one output
// note, and writing and converting notes.
#include "zaf/elf/elf-properties.h"

#include <cstdlib>
#include <cstring>

#include "zaf/elf/elf-notes.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Keeps, for an ELF file, a list of program properties ordered by type, and turns it into and out
// of the bytes of a property note. Parsing fills the list through _zaf_elf_get_property. At link
// set-up one input is chosen, the lists of the other inputs are merged into its list one after
// another, and the result is written as the contents of its property section. Conversion writes an
// input's list again in the word size of another ELF class. Sizing and writing must agree entry by
// entry, since the buffer is allocated from the computed size before anything is written.
constexpr char PROPERTY_SECTION[] = ".note.gnu.property";

bool is_elf(const zaf_file *file) { return file->target->format_flavour == ZAF_FLAVOUR_ELF; }
bool is_elf64(const zaf_file *file) { return zaf_elf_backend(file)->class_ops->elf_class == 2; }
uint32_t class_alignment(const zaf_file *file) { return is_elf64(file) ? 8 : 4; }

// Types in this range survive a merge only through bits set on both sides, while those in the next
// range collect bits from either side; elf_merge_gnu_properties applies the two rules.
bool is_and_mask(uint32_t type) { return type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_AND_HI; }
bool is_or_mask(uint32_t type) { return type >= GNU_PROPERTY_UINT32_OR_LO && type <= GNU_PROPERTY_UINT32_OR_HI; }
bool is_processor(uint32_t type) { return type >= GNU_PROPERTY_LOPROC && type <= GNU_PROPERTY_HIPROC; }

// The alignment must be a power of two for the mask to work: 12 with alignment 8 gives 19 & ~7 =
// 16, and 16 stays 16.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Bytes of one entry: its header and data, rounded to the alignment.
uint64_t entry_bytes(const elf_property_node *node, uint32_t word, uint32_t alignment) {
  // A stack size is as wide as the target's word, whatever width was read, so a list from a 32-bit
  // file can be sized for a 64-bit one: 4 + 8 = 12 bytes become 8 + 8 = 16.
  const uint64_t data = node->pr_type == GNU_PROPERTY_STACK_SIZE ? word : node->pr_datasz;
  return round_up(data + 8, alignment);
}

// Bytes of the note of a list, for a class of that word size and alignment.
uint64_t note_bytes(const elf_property_node *list, uint32_t word, uint32_t alignment) {
  // The note header: three 4-byte words (name size, descriptor size, type) and the name "GNU" with
  // its NUL. One 4-byte property then makes 16 + 12 = 28 bytes at alignment 4, and 16 + 16 = 32 at
  // alignment 8.
  uint64_t size = 16;
  for (const elf_property_node *p = list; p; p = p->next) {
    if (p->kind != ELF_PROPERTY_REMOVE) size += entry_bytes(p, word, alignment);
  }
  return size;
}

// A warning that ends reading; the list read so far stays.
template <typename... A>
bool corrupt_list(zaf_file *file, const char *format, A... args) {
  _zaf_report_error(format, file, args...);
  return false;
}

// The unlinked node of a type, or null.
elf_property_node *take_property(elf_property_node **list, uint32_t type) {
  // Walking the links rather than the nodes lets the first node be unlinked the same way as a
  // later one.
  for (elf_property_node **link = list; *link; link = &(*link)->next) {
    if ((*link)->pr_type == type) {
      elf_property_node *node = *link;
      *link = node->next;
      node->next = nullptr;
      return node;
    }
  }
  return nullptr;
}

elf_property_node *find_property(elf_property_node *list, uint32_t type) {
  for (; list; list = list->next) {
    if (list->pr_type == type) return list;
  }
  return nullptr;
}

// A property without data has no value worth printing, so this picks the wording of the merge
// messages.
bool is_numeric(const elf_property_node *node) { return node->pr_datasz != 0; }

// Merges one input's list into the chosen file's list.
void merge_property_list(zaf_link_params *params, zaf_file *chosen, zaf_file *input) {
  const zaf_link_callbacks *cb = params->callbacks;
  elf_property_node **chosen_list = &zaf_elf_data(chosen)->properties;
  // An input that is not ELF, or is for another machine, counts as having no properties. It still
  // takes part: its missing entries remove the chosen file's AND masks.
  const bool has_list = is_elf(input) && zaf_elf_backend(input)->elf_machine == zaf_elf_backend(chosen)->elf_machine;
  elf_property_node **input_list = has_list ? &zaf_elf_data(input)->properties : nullptr;

  // The link moves on only past a node that is kept; after a removal it already leads to the
  // successor.
  for (elf_property_node **link = chosen_list; *link;) {
    elf_property_node *a = *link;
    if (a->kind == ELF_PROPERTY_REMOVE) {
      link = &a->next;
      continue;
    }
    // Taking the match out of the input's list leaves there just the entries the chosen file
    // lacks, which the second loop relies on. The input's list is therefore used up by the merge.
    elf_property_node *b = input_list ? take_property(input_list, a->pr_type) : nullptr;
    // The merge may overwrite a->value, and the messages need the value from before it.
    const uint64_t old = a->value;
    (void)elf_merge_gnu_properties(params, chosen, input, a, b);
    // The kind, not the ignored return value, decides whether the node stays in the list.
    if (a->kind != ELF_PROPERTY_REMOVE) {
      if (a->kind == ELF_PROPERTY_NUMBER && cb && cb->map_message) {
        if (b && (a->value != old || a->value != b->value))
          cb->map_message("Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n",
                          static_cast<uint64_t>(a->pr_type), a->value, chosen, old, input, b->value);
        else if (!b && a->value != old)
          cb->map_message("Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n",
                          static_cast<uint64_t>(a->pr_type), a->value, chosen, old, input);
      }
      link = &a->next;
      continue;
    }
    *link = a->next;
    // Removals are reported here only when property messages were asked for, whereas updates above
    // need just the callback.
    if (params->property_messages && cb && cb->map_message) {
      const uint64_t type = a->pr_type;
      if (is_numeric(a)) {
        if (b)
          cb->map_message("Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", type, chosen, old, input,
                          b->value);
        else
          cb->map_message("Removed property %W to merge %pB (0x%v) and %pB (not found)\n", type, chosen, old,
                          input);
      } else if (b) {
        cb->map_message("Removed property %W to merge %pB and %pB\n", type, chosen, input);
      } else {
        cb->map_message("Removed property %W to merge %pB and %pB (not found)\n", type, chosen, input);
      }
    }
  }

  // What is left had no counterpart to merge with. With a null first node, a true result from the
  // merge means that the property is to be added to the chosen file.
  for (elf_property_node *b = input_list ? *input_list : nullptr; b; b = b->next) {
    elf_property_node *existing = find_property(*chosen_list, b->pr_type);
    if (elf_merge_gnu_properties(params, chosen, input, nullptr, b)) {
      if (existing) ZAF_INTERNAL_ERROR();
      // The new node comes from the chosen file's pool and goes to its sorted place; the result
      // needs no null check because running out of memory ends the process.
      elf_property_node *copy = _zaf_elf_get_property(chosen, b->pr_type, b->pr_datasz);
      copy->value = b->value;
      copy->kind = b->kind;
      // Parsing set this flag on the input's own data, so it has to be carried over together with
      // the property.
      if (b->pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED)
        zaf_elf_data(chosen)->link_flags |= ELF_LINK_NO_COPY_ON_PROTECTED;
      continue;
    }
    if (existing && existing->kind != ELF_PROPERTY_REMOVE) ZAF_INTERNAL_ERROR();
    if (!cb || !cb->map_message) continue;
    if (is_numeric(b))
      cb->map_message("Removed property %W to merge %pB (not found) and %pB (0x%v)\n",
                      static_cast<uint64_t>(b->pr_type), chosen, input, b->value);
    else
      cb->map_message("Removed property %W to merge %pB and %pB\n", static_cast<uint64_t>(b->pr_type), chosen,
                      input);
  }
}

// A new property-note section of the chosen input; fatal on failure.
zaf_sect *create_property_section(zaf_link_params *params, zaf_file *chosen) {
  constexpr uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_DATA |
                             ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY;
  zaf_sect *section = zaf_new_section_flags(chosen, PROPERTY_SECTION, flags);
  if (!section) {
    if (params->callbacks && params->callbacks->error_message)
      params->callbacks->error_message("%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  // The alignment is held as a power of two: 3 means 8 bytes for 64-bit files, 2 means 4 bytes for
  // the others.
  section->align_power = is_elf64(chosen) ? 3 : 2;
  if (elf_sect_data *data = zaf_elf_section_data(section)) data->header.type = SHT_NOTE;
  return section;
}

void discard_section(zaf_sect *section) {
  // With the absolute section as its output, the input's own note is not placed beside the merged
  // one. Null is accepted because an input need not have such a section.
  if (section) section->output_section = &zaf_abs_section;
}

}  // namespace

// ---- The list of a file ------------------------------------------------------------------------

elf_property_node *_zaf_elf_get_property(zaf_file *file, uint32_t type, uint32_t size) {
  if (!is_elf(file)) ZAF_INTERNAL_ERROR();
  elf_property_node **link = &zaf_elf_data(file)->properties;
  // The list is in ascending order of type, so the search can stop at the first larger type, and
  // the link reached is where a new node belongs. Asking for type 3 in a list of 1 and 5 stops at
  // 5 and inserts before it.
  for (; *link; link = &(*link)->next) {
    elf_property_node *node = *link;
    if (node->pr_type == type) {
      // An existing node keeps its value and kind; its data size can only grow.
      if (node->pr_datasz < size) node->pr_datasz = size;
      return node;
    }
    if (node->pr_type > type) break;
  }
  // Zeroed memory makes the value of a new node 0, which callers count on when they OR bits into
  // it or compare against it. They set the kind themselves.
  auto *node = static_cast<elf_property_node *>(zaf_pool_alloc_zeroed(file, sizeof(elf_property_node)));
  if (!node) {
    _zaf_report_error("%pB: out of memory in _zaf_elf_get_property", file);
    exit(1);
  }
  node->pr_type = type;
  node->pr_datasz = size;
  node->next = *link;
  *link = node;
  return node;
}

bool zaf_elf_parse_properties(zaf_file *file, const elf_note_rec *note) {
  elf_file_data *data = zaf_elf_data(file);
  const uint32_t a = class_alignment(file);
  const uint64_t size = note->descsz;
  const long note_type = static_cast<long>(note->type);
  auto corrupt_size = [&]() {
    return corrupt_list(file, "warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", note_type,
                        static_cast<unsigned long>(size));
  };
  // At least one 8-byte entry header must fit, and the size must be a multiple of the class
  // alignment. Together with the check at the loop's end this keeps the two header reads inside
  // the descriptor.
  if (size < 8 || size % a != 0) return corrupt_size();
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const zaf_target_ops *target = file->target;
  uint64_t p = 0;
  for (;;) {
    const uint32_t type = static_cast<uint32_t>(target->hdr_read_u32(note->desc + p));
    const uint32_t datasz = static_cast<uint32_t>(target->hdr_read_u32(note->desc + p + 4));
    p += 8;
    const unsigned char *ptr = note->desc + p;
    // A corrupt entry drops what was read of the list.
    auto drop = [&]() {
      data->properties = nullptr;
      return false;
    };
    // p never exceeds size here, so the unsigned subtraction cannot wrap, and a huge datasz is
    // caught without adding it to p.
    if (size - p < datasz) {
      _zaf_report_error("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x", file, note_type,
                        type, datasz);
      return drop();
    }
    bool unsupported = false;
    if (type < GNU_PROPERTY_LOPROC) {
      if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
        if (datasz != 0) {
          _zaf_report_error("warning: %pB: corrupt no copy on protected size: 0x%x", file, datasz);
          return drop();
        }
        _zaf_elf_get_property(file, type, 0)->kind = ELF_PROPERTY_NUMBER;
        data->link_flags |= ELF_LINK_NO_COPY_ON_PROTECTED;
      } else if (type == GNU_PROPERTY_MEMORY_SEAL) {
        if (datasz != 0) return corrupt_list(file, "warning: %pB: corrupt memory sealing size: 0x%x", datasz);
        _zaf_elf_get_property(file, type, 0)->kind = ELF_PROPERTY_NUMBER;
      } else if (type == GNU_PROPERTY_STACK_SIZE) {
        // The stack size must be exactly one word of the file's class, 8 bytes for 64-bit and 4
        // otherwise. On a mismatch, reading ends but the entries already listed stay, unlike after
        // drop().
        if (datasz != a) return corrupt_list(file, "warning: %pB: corrupt stack size: 0x%x", datasz);
        elf_property_node *node = _zaf_elf_get_property(file, type, a);
        node->value = a == 8 ? target->read_u64(ptr) : target->read_u32(ptr);
        node->kind = ELF_PROPERTY_NUMBER;
      } else if (is_and_mask(type) || is_or_mask(type)) {
        if (datasz != 4) return corrupt_list(file, "error: %pB: <corrupt property (0x%x) size: 0x%x>", type, datasz);
        elf_property_node *node = _zaf_elf_get_property(file, type, 4);
        const uint64_t value = target->read_u32(ptr);
        // Repeated masks of one type in a file add up: 1 and then 2 give 3. A repeated stack size,
        // by contrast, replaces the earlier one.
        node->value |= value;
        node->kind = ELF_PROPERTY_NUMBER;
        if (type == GNU_PROPERTY_1_NEEDED && (value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS))
          data->link_flags |= ELF_LINK_NO_COPY_ON_PROTECTED | ELF_LINK_INDIRECT_EXTERN_ACCESS;
      } else {
        // An unknown type is not an error: it is reported, left out of the list and stepped over
        // by its size.
        unsupported = true;
      }
    } else if (backend->elf_machine != 0 && is_processor(type) && backend->parse_processor_property) {
      // The hook answers 0 when it dealt with the property and 2 when the entry is corrupt and the
      // list must go; other answers count as unsupported.
      switch (backend->parse_processor_property(file, type, ptr, datasz)) {
        case 0: break;
        case 2: return drop();
        default: unsupported = true; break;
      }
    } else {
      unsupported = true;
    }
    if (unsupported)
      _zaf_report_error("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", file, note_type, type);
    // size and p are multiples of a, so the rounded data still fits.
    p += round_up(datasz, a);
    // In a 64-bit file with a 32-byte descriptor and two 4-byte properties, p goes 0, 8, 16 for
    // the first entry and 24, 32 for the second, ending exactly at size.
    if (p == size) return true;
    if (size - p < 8) return corrupt_size();
  }
}

// ---- Merging --------------------------------------------------------------------------------------

bool elf_merge_gnu_properties(zaf_link_params *params, zaf_file *first, zaf_file *other, elf_property_node *a,
                              elf_property_node *b) {
  // At most one of a and b may be null. With a null, the result says whether b should be added;
  // with a present, removal is signalled by setting its kind to ELF_PROPERTY_REMOVE.
  const uint32_t type = a ? a->pr_type : b->pr_type;
  const elf_backend_ops *backend = zaf_elf_backend(first);
  // The backend's hook has the first say on processor types. Without one, such a type matches none
  // of the generic rules and ends in the internal error below, so a backend that lists them needs
  // this hook too.
  if (is_processor(type) && backend->merge_processor_property)
    return backend->merge_processor_property(params, first, other, a, b);
  if (type == GNU_PROPERTY_STACK_SIZE) {
    // The larger stack size wins: 0x1000 and 0x4000 give 0x4000. A size present on one side only
    // is kept or added as it is.
    if (a && b) {
      if (b->value <= a->value) return false;
      a->value = b->value;
      return true;
    }
    return !a;
  }
  if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED || type == GNU_PROPERTY_MEMORY_SEAL) return !a;
  if (is_or_mask(type)) {
    if (a && b) {
      const uint64_t old = a->value;
      a->value |= b->value;
      // An OR mask without bits says no more than a missing one, so it is removed, and a zero mask
      // of the input is not added either.
      if (a->value == 0) {
        a->kind = ELF_PROPERTY_REMOVE;
        return true;
      }
      return a->value != old;
    }
    if (!a) return b->value != 0;
    if (a->value != 0) return false;
    a->kind = ELF_PROPERTY_REMOVE;
    return true;
  }
  if (is_and_mask(type)) {
    // Just the bits common to both sides survive: 3 and 1 give 1, while 2 and 1 give 0 and remove
    // the property.
    if (a && b) {
      const uint64_t old = a->value;
      a->value &= b->value;
      if (a->value == 0) a->kind = ELF_PROPERTY_REMOVE;
      return a->value != old;
    }
    // A mask missing on one side counts as having no bits, so b is not added when the chosen file
    // lacks it, and below a is removed when the input does.
    if (!a) return false;
    a->kind = ELF_PROPERTY_REMOVE;
    return true;
  }
  ZAF_INTERNAL_ERROR();
}

// ---- Writing --------------------------------------------------------------------------------------

void elf_write_gnu_properties(zaf_link_params *params, zaf_file *file, unsigned char *buffer, elf_property_node *list,
                              uint64_t size, uint32_t alignment) {
  const zaf_target_ops *target = file->target;
  const uint32_t word = class_alignment(file);
  if (size < 16) return;
  // Clearing the buffer first also provides the zero padding after data shorter than the
  // alignment.
  memset(buffer, 0, size);
  target->write_32(4, buffer);
  // The descriptor size is everything after the 16-byte note header, including the padding of the
  // entries.
  target->write_32(size - 16, buffer + 4);
  target->write_32(NT_GNU_PROPERTY_TYPE_0, buffer + 8);
  memcpy(buffer + 12, "GNU", 4);
  uint64_t p = 16;
  for (const elf_property_node *node = list; node; node = node->next) {
    if (node->kind == ELF_PROPERTY_REMOVE) continue;
    if (node->kind != ELF_PROPERTY_NUMBER) ZAF_INTERNAL_ERROR();
    const uint32_t datasz = node->pr_type == GNU_PROPERTY_STACK_SIZE ? word : node->pr_datasz;
    if (datasz != 0 && datasz != 4 && datasz != 8) ZAF_INTERNAL_ERROR();
    // This must match entry_bytes, which was used to size the buffer.
    const uint64_t bytes = round_up(datasz + 8, alignment);
    // The buffer was sized for this list; never write past it.
    if (size - p < bytes) break;
    target->write_32(node->pr_type, buffer + p);
    target->write_32(datasz, buffer + p + 4);
    if (datasz == 4) target->write_32(node->value, buffer + p + 8);
    // The recorded address points into this buffer, at the value after the 8-byte entry header, so
    // it is usable only while the buffer lives.
    if (node->pr_type == GNU_PROPERTY_1_NEEDED)
      if (elf_link_symtab *table = zaf_elf_link_table(params)) table->needed_property = buffer + p + 8;
    if (datasz == 8) target->write_64(node->value, buffer + p + 8);
    p += bytes;
  }
}

// ---- Link set-up -----------------------------------------------------------------------------------

zaf_file *zaf_elf_link_prepare_properties(zaf_link_params *params) {
  zaf_file *output = params->output;
  const uint32_t machine = zaf_elf_backend(output)->elf_machine;
  const bool output64 = is_elf64(output);
  zaf_file *chosen = nullptr;
  zaf_sect *chosen_section = nullptr;
  bool has_properties = false;
  bool any_section = false;
  for (zaf_file *in = params->first_input; in; in = in->link_next) {
    if (!is_elf(in) || (in->flags & ZAF_FILE_DYNAMIC) || zaf_elf_backend(in)->elf_machine != machine ||
        is_elf64(in) != output64)
      continue;
    zaf_sect *section = zaf_find_section(in, PROPERTY_SECTION);
    const bool listed = zaf_elf_data(in)->properties != nullptr;
    if (listed) has_properties = true;
    if (section) any_section = true;
    // Once an input has both a property section and a list, it stays chosen. Until then each
    // eligible input replaces the one before, so the last one is used if none has both. The loop
    // still runs on to complete the two flags.
    if (chosen && chosen_section && zaf_elf_data(chosen)->properties) continue;
    chosen = in;
    chosen_section = section;
  }
  if (!chosen) return nullptr;

  auto ensure_section = [&]() {
    // A section is made only when no eligible input has one.
    if (!chosen_section && !any_section) chosen_section = create_property_section(params, chosen);
  };
  // This comes before the merge so that the requested bit is in the chosen list when the other
  // inputs are merged into it.
  if (params->indirect_extern_access > 0) {
    ensure_section();
    elf_property_node *needed = _zaf_elf_get_property(chosen, GNU_PROPERTY_1_NEEDED, 4);
    needed->value |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
    needed->kind = ELF_PROPERTY_NUMBER;
    has_properties = true;
  }
  if (params->memory_seal) {
    ensure_section();
    _zaf_elf_get_property(chosen, GNU_PROPERTY_MEMORY_SEAL, 0)->kind = ELF_PROPERTY_NUMBER;
    has_properties = true;
  } else {
    (void)take_property(&zaf_elf_data(chosen)->properties, GNU_PROPERTY_MEMORY_SEAL);
  }

  if (has_properties) {
    if (params->callbacks && params->callbacks->map_message) {
      params->callbacks->map_message("\n");
      params->callbacks->map_message("Merging program properties\n");
      params->callbacks->map_message("\n");
    }
    for (zaf_file *in = params->first_input; in; in = in->link_next) {
      // The chosen file must not be merged with itself: its own nodes would be taken from the list
      // being walked.
      if (in == chosen || (in->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT | ZAF_FILE_LINKER_CREATED)))
        continue;
      merge_property_list(params, chosen, in);
      if (is_elf(in)) discard_section(zaf_find_section(in, PROPERTY_SECTION));
    }
  }

  // Without any property there is no note to make.
  if (!has_properties) return nullptr;
  if (!chosen_section) {
    ZAF_ASSERT(chosen_section);
    return nullptr;
  }
  elf_file_data *data = zaf_elf_data(chosen);
  const uint32_t word = class_alignment(chosen);
  // The requested size is a minimum applied after merging: a larger value from the inputs stays.
  if (params->stack_size > 0) {
    elf_property_node *stack = _zaf_elf_get_property(chosen, GNU_PROPERTY_STACK_SIZE, word);
    if (stack->value < static_cast<uint64_t>(params->stack_size)) stack->value = static_cast<uint64_t>(params->stack_size);
    stack->kind = ELF_PROPERTY_NUMBER;
  }
  if (zaf_elf_backend(chosen)->adjust_merged_properties)
    zaf_elf_backend(chosen)->adjust_merged_properties(params, &data->properties);
  // The merge or the backend's hook may have emptied the list, and then the chosen file's old note
  // must not be output either.
  if (!data->properties) {
    discard_section(chosen_section);
    return nullptr;
  }

  const uint64_t size = note_bytes(data->properties, word, word);
  // Zero clears the bit in the merged property, and a negative setting follows the inputs,
  // becoming 1 if the bit survived. Clearing a bit does not change the size computed above, as the
  // entry stays even with value 0.
  if (params->indirect_extern_access <= 0) {
    elf_property_node *needed = find_property(data->properties, GNU_PROPERTY_1_NEEDED);
    if (needed && params->indirect_extern_access == 0)
      needed->value &= ~static_cast<uint64_t>(GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS);
    else if (needed && (needed->value & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS))
      params->indirect_extern_access = 1;
  }
  // The buffer belongs to the chosen file's pool, because the section keeps pointing to it after
  // this function returns.
  auto *buffer = static_cast<unsigned char *>(zaf_pool_alloc(chosen, size));
  if (!buffer) return nullptr;
  elf_write_gnu_properties(params, chosen, buffer, data->properties, size, word);
  chosen_section->contents = buffer;
  chosen_section->size = size;
  chosen_section->flags |= ZAF_SECT_MEMORY;
  // This must follow the step above, which may just have switched indirect_extern_access on.
  if ((data->link_flags & ELF_LINK_NO_COPY_ON_PROTECTED) || params->indirect_extern_access > 0)
    params->extern_protected_data = 0;
  if (params->indirect_extern_access > 0) params->dynamic_undefined_weak = 2;
  return chosen;
}

// ---- Conversion between classes ----------------------------------------------------------------------

uint64_t zaf_elf_convert_property_note_size(zaf_file *input, zaf_file *output) {
  // The output's class sets both widths. A stack size and one 4-byte mask take 16 + 12 + 12 = 40
  // bytes in a 32-bit file and 16 + 16 + 16 = 48 in a 64-bit one.
  const uint32_t word = class_alignment(output);
  return note_bytes(zaf_elf_data(input)->properties, word, word);
}

bool zaf_elf_convert_property_note(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                                   unsigned char **buffer, uint64_t *size) {
  zaf_sect *out_section = input_section->output_section;
  if (!out_section) return false;
  const uint32_t word = class_alignment(output);
  out_section->align_power = word == 8 ? 3 : 2;
  // The output section's size must already have been set for the output's class, since it bounds
  // what is written below.
  const uint64_t bytes = out_section->size;
  // The input section's size stands for the capacity of *buffer, which is reused if large enough.
  // Otherwise it is freed and replaced, so it must come from the heap. Nothing is copied over, as
  // the note is written afresh from the list; if the allocation fails, the caller's buffer is left
  // as it was.
  if (input_section->size < bytes) {
    auto *grown = static_cast<unsigned char *>(zaf_heap_alloc(bytes));
    if (!grown) return false;
    free(*buffer);
    *buffer = grown;
  }
  *size = bytes;
  elf_write_gnu_properties(nullptr, output, *buffer, zaf_elf_data(input)->properties, bytes, word);
  return true;
}
