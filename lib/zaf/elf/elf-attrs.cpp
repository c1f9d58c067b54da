// ELF object attributes: the per-file attributes in memory, parsing an
// input's attribute section, the size and bytes of an output's section,
// copying between files and the generic merge helpers.
#include <cstdlib>
#include <cstring>

#include "util/asan-poison.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

constexpr char GNU_VENDOR_NAME[] = "gnu";
constexpr uint32_t FIRST_VALUE_TAG = 2;
constexpr uint32_t LAST_FIXED_TAG = ELF_OBJ_ATTR_FIXED_TAGS - 1;
constexpr uint32_t TAG_FILE = 1;
constexpr uint32_t TAG_COMPATIBILITY = 32;

const char *vendor_name(zaf_file *file, unsigned vendor) {
  return vendor == OBJ_ATTR_PROC ? zaf_elf_backend(file)->attr_vendor_name : GNU_VENDOR_NAME;
}

// A new list node for a tag above the fixed slots, put after the nodes of
// lower or equal tags; its attribute, or null when no node can be made.
elf_obj_attr *new_node(zaf_file *file, unsigned vendor, uint32_t tag) {
  auto *node = zaf_pool_new<elf_obj_attr_node>(file, 1);
  if (!node) return nullptr;
  node->tag = tag;
  elf_obj_attr_node **slot = &zaf_elf_data(file)->obj_attr_lists[vendor];
  while (*slot && (*slot)->tag <= tag) slot = &(*slot)->next;
  node->next = *slot;
  *slot = node;
  return &node->attr;
}

// The slot of a tag for a new value, its type set to kind: the fixed slot
// (slots holds the vendor's fixed slots once made), or a new list node.
// Null when no slot can be made.
[[gnu::always_inline]] inline elf_obj_attr *kind_slot(zaf_file *file, unsigned vendor, uint32_t tag, int kind,
                                                      elf_obj_attr *&slots) {
  elf_obj_attr *stored;
  if (tag <= LAST_FIXED_TAG) {
    if (!slots) slots = zaf_elf_obj_attrs_for_update(file, vendor);
    stored = slots ? &slots[tag] : nullptr;
  } else {
    stored = new_node(file, vendor, tag);
  }
  if (stored) stored->type = static_cast<uint32_t>(kind);
  return stored;
}

elf_obj_attr *typed_slot(zaf_file *file, unsigned vendor, uint32_t tag) {
  elf_obj_attr *slots = nullptr;
  return kind_slot(file, vendor, tag, _zaf_elf_obj_attrs_arg_type(file, vendor, tag), slots);
}

bool strings_equal(const char *a, const char *b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

unsigned uleb128_size(uint64_t value) {
  unsigned size = 1;
  while (value >>= 7) size++;
  return size;
}

uint64_t attr_size(uint32_t tag, const elf_obj_attr &attr) {
  if (zaf_elf_obj_attr_is_default(&attr)) return 0;
  uint64_t size = uleb128_size(tag);
  if (attr.type & OBJ_ATTR_INT) size += uleb128_size(attr.int_value);
  if (attr.type & OBJ_ATTR_STRING) size += (attr.string ? strlen(attr.string) : 0) + 1;
  return size;
}

uint64_t vendor_size(zaf_file *file, unsigned vendor) {
  const char *name = vendor_name(file, vendor);
  if (!name) return 0;
  const elf_file_data *data = zaf_elf_data(file);
  const elf_obj_attr *slots = zaf_elf_obj_attrs(file, vendor);
  uint64_t size = 0;
  for (uint32_t tag = FIRST_VALUE_TAG; tag <= LAST_FIXED_TAG; tag++) size += attr_size(tag, slots[tag]);
  for (const elf_obj_attr_node *node = data->obj_attr_lists[vendor]; node; node = node->next)
    size += attr_size(node->tag, node->attr);
  return size == 0 ? 0 : size + strlen(name) + 10;
}

unsigned char *write_attr(unsigned char *p, unsigned char *last, uint32_t tag, const elf_obj_attr &attr) {
  if (zaf_elf_obj_attr_is_default(&attr)) return p;
  p = zaf_write_uleb128(p, last, tag);
  if (p && (attr.type & OBJ_ATTR_INT)) p = zaf_write_uleb128(p, last, attr.int_value);
  if (p && (attr.type & OBJ_ATTR_STRING)) {
    const char *s = attr.string ? attr.string : "";
    size_t length = strlen(s) + 1;
    if (static_cast<uint64_t>(last + 1 - p) < length) return nullptr;
    memcpy(p, s, length);
    p += length;
  }
  return p;
}

// Writes one vendor's subsection of size bytes; the position after it.
unsigned char *write_vendor(zaf_file *file, unsigned vendor, uint64_t size, unsigned char *p, unsigned char *last) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_file_data *data = zaf_elf_data(file);
  const elf_obj_attr *slots = zaf_elf_obj_attrs(file, vendor);
  const char *name = vendor_name(file, vendor);
  size_t name_size = strlen(name) + 1;
  file->target->write_32(size, p);
  p += 4;
  memcpy(p, name, name_size);
  p += name_size;
  *p++ = TAG_FILE;
  file->target->write_32(size - name_size - 4, p);
  p += 4;
  // The backend's write order serves both vendors.
  for (uint32_t i = FIRST_VALUE_TAG; i <= LAST_FIXED_TAG && p; i++) {
    uint32_t tag = backend->attr_order ? backend->attr_order(i) : i;
    if (tag > LAST_FIXED_TAG) ZAF_INTERNAL_ERROR();
    p = write_attr(p, last, tag, slots[tag]);
  }
  for (const elf_obj_attr_node *node = data->obj_attr_lists[vendor]; node && p; node = node->next)
    p = write_attr(p, last, node->tag, node->attr);
  return p;
}

void report_add_failure() { zaf_print_error("error adding attribute"); }

// A string of length bytes, with a NUL after them, in the file's arena.
char *copy_string(zaf_file *file, const unsigned char *string, size_t length) {
  auto *copy = static_cast<char *>(zaf_pool_alloc(file, length + 1));
  if (!copy) return nullptr;
  memcpy(copy, string, length);
  copy[length] = '\0';
  return copy;
}

// An unsigned LEB128 number as zaf_read_leb128_bounded reads it; most
// attribute tags and values take one byte, read here without the call.
uint64_t read_number(zaf_file *file, const unsigned char *&p, const unsigned char *end) {
  if (p < end && *p < 0x80) return *p++;
  // Only this copy's address is passed on, so p itself may stay in a register.
  const unsigned char *cursor = p;
  uint64_t value = zaf_read_leb128_bounded(file, &cursor, false, end);
  p = cursor;
  return value;
}

// The value kinds of a vendor's tags: the backend's table for the tags it
// covers, else _zaf_elf_obj_attrs_arg_type.
struct value_kinds {
  zaf_file *file;
  unsigned vendor;
  const uint8_t *table;
  uint32_t count;

  value_kinds(zaf_file *f, unsigned v) : file(f), vendor(v), table(nullptr), count(0) {
    const elf_backend_ops *backend = zaf_elf_backend(file);
    if (vendor == OBJ_ATTR_PROC && backend->attr_kinds) {
      table = backend->attr_kinds;
      count = backend->attr_kind_count;
    }
  }
  int operator()(uint32_t tag) const {
    return tag < count ? table[tag] : _zaf_elf_obj_attrs_arg_type(file, vendor, tag);
  }
};

// Stores a string attribute (with value, when its kind has an integer too)
// whose text starts at p and ends at its NUL or at end, whichever is first
// (at p when p is past end); the position after the text.
[[gnu::noinline]] const unsigned char *store_string(zaf_file *file, unsigned vendor, uint32_t tag, int kind,
                                                   uint32_t value, const unsigned char *p, const unsigned char *end,
                                                   elf_obj_attr *&slots) {
  const unsigned char *stop = p < end ? end : p;
  const unsigned char *text = p;
  const auto *text_end = static_cast<const unsigned char *>(memchr(p, '\0', static_cast<size_t>(stop - p)));
  if (!text_end) text_end = stop;
  p = text_end < stop ? text_end + 1 : stop;
  elf_obj_attr *stored = kind_slot(file, vendor, tag, kind, slots);
  if (stored) stored->string = copy_string(file, text, static_cast<size_t>(text_end - text));
  if (!stored || !stored->string)
    report_add_failure();
  else if (kind & OBJ_ATTR_INT)
    stored->int_value = value;
  return p;
}

// The attributes of one file sub-subsection, from p to end (numbers may run
// on to the buffer's end); the position after the last one read.
const unsigned char *parse_file_attrs(zaf_file *file, unsigned vendor, const unsigned char *p,
                                      const unsigned char *end, const unsigned char *buffer_end) {
  const value_kinds kind_of(file, vendor);
  // The fixed slots, once made, serve every attribute below.
  elf_obj_attr *slots = nullptr;
  while (p < end) {
    auto tag = static_cast<uint32_t>(read_number(file, p, buffer_end));
    const int kind = kind_of(tag);
    uint32_t value = 0;
    if (kind & OBJ_ATTR_INT)
      value = static_cast<uint32_t>(read_number(file, p, buffer_end));
    else if (!(kind & OBJ_ATTR_STRING))
      ZAF_INTERNAL_ERROR();
    if (kind & OBJ_ATTR_STRING) {
      p = store_string(file, vendor, tag, kind, value, p, end, slots);
      continue;
    }
    if (elf_obj_attr *stored = kind_slot(file, vendor, tag, kind, slots))
      stored->int_value = value;
    else
      report_add_failure();
  }
  return p;
}

// The subsections of a section's bytes after the format byte.
void parse_subsections(zaf_file *file, zaf_sect *section, const unsigned char *p, const unsigned char *end) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  while (end - p > 3) {
    uint64_t length = file->target->read_u32(p);
    if (length == 0) return;
    if (length > static_cast<uint64_t>(end - p)) length = static_cast<uint64_t>(end - p);
    if (length < 5) {
      _zaf_report_error("%pB: error: attribute section length too small: %ld", file, static_cast<long>(length));
      return;
    }
    const unsigned char *sub_end = p + length;
    p += 4;
    size_t left = length - 4;
    const char *name = reinterpret_cast<const char *>(p);
    size_t name_size = strnlen(name, left) + 1;
    if (name_size >= left) return;

    unsigned vendor;
    if (backend->attr_vendor_name && strcmp(name, backend->attr_vendor_name) == 0)
      vendor = OBJ_ATTR_PROC;
    else if (strcmp(name, GNU_VENDOR_NAME) == 0)
      vendor = OBJ_ATTR_GNU;
    else {
      p = sub_end;
      continue;
    }
    p += name_size;

    // Sub-subsections end within the subsection, even when numbers read
    // before ran on past the end of the one before.
    while (p < sub_end) {
      const unsigned char *start = p;
      uint64_t tag = read_number(file, p, end);
      if (end - p < 4) return;
      uint64_t sub_length = file->target->read_u32(p);
      p += 4;
      const auto rest = static_cast<uint64_t>(sub_end - start);
      if (sub_length > rest) sub_length = rest;
      const unsigned char *sub_sub_end = start + sub_length;
      if (sub_sub_end < p) break;
      if (tag == TAG_FILE)
        p = parse_file_attrs(file, vendor, p, sub_sub_end, end);
      else
        p = sub_sub_end;
    }
    if (p < sub_end) p = sub_end;
  }
  (void)section;
}

}  // namespace

// ---- Kinds, values and setters --------------------------------------------------------------

const elf_obj_attr zaf_elf_no_obj_attrs[ELF_OBJ_ATTR_FIXED_TAGS] = {};

elf_obj_attr *zaf_elf_obj_attrs_for_update(zaf_file *file, unsigned vendor) {
  elf_obj_attr *&slots = zaf_elf_data(file)->obj_attrs[vendor];
  if (!slots) slots = zaf_pool_new<elf_obj_attr>(file, ELF_OBJ_ATTR_FIXED_TAGS);
  return slots;
}

int _zaf_elf_obj_attrs_arg_type(zaf_file *file, unsigned vendor, uint32_t tag) {
  switch (vendor) {
    case OBJ_ATTR_PROC: {
      const elf_backend_ops *backend = zaf_elf_backend(file);
      if (tag < backend->attr_kind_count) return backend->attr_kinds[tag];
      return backend->attr_arg_type ? backend->attr_arg_type(tag) : 0;
    }
    case OBJ_ATTR_GNU:
      if (tag == TAG_COMPATIBILITY) return OBJ_ATTR_INT | OBJ_ATTR_STRING;
      return (tag & 1) ? OBJ_ATTR_STRING : OBJ_ATTR_INT;
    default: ZAF_INTERNAL_ERROR();
  }
}

bool zaf_elf_obj_attr_is_default(const elf_obj_attr *attr) {
  if (attr->type & OBJ_ATTR_NEVER_WRITTEN) return true;
  if ((attr->type & OBJ_ATTR_INT) && attr->int_value != 0) return false;
  if ((attr->type & OBJ_ATTR_STRING) && attr->string && *attr->string) return false;
  return !(attr->type & OBJ_ATTR_ALWAYS_WRITTEN);
}

char *zaf_elf_obj_attr_strndup(zaf_file *file, const char *string, const char *end) {
  size_t length = end ? strnlen(string, static_cast<size_t>(end - string)) : strlen(string);
  return copy_string(file, reinterpret_cast<const unsigned char *>(string), length);
}

char *zaf_elf_obj_attr_strdup(zaf_file *file, const char *string) {
  return zaf_elf_obj_attr_strndup(file, string, nullptr);
}

uint32_t zaf_elf_get_obj_attr_int(zaf_file *file, unsigned vendor, uint32_t tag) {
  if (vendor >= ELF_OBJ_ATTR_VENDORS) return 0;
  if (tag <= LAST_FIXED_TAG) return zaf_elf_obj_attrs(file, vendor)[tag].int_value;
  const elf_file_data *data = zaf_elf_data(file);
  for (const elf_obj_attr_node *node = data->obj_attr_lists[vendor]; node && node->tag <= tag; node = node->next)
    if (node->tag == tag) return node->attr.int_value;
  return 0;
}

elf_obj_attr *zaf_elf_add_obj_attr_int(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value) {
  elf_obj_attr *attr = typed_slot(file, vendor, tag);
  if (attr) attr->int_value = value;
  return attr;
}

elf_obj_attr *zaf_elf_add_obj_attr_string_n(zaf_file *file, unsigned vendor, uint32_t tag, const char *string,
                                            const char *end) {
  elf_obj_attr *attr = typed_slot(file, vendor, tag);
  if (!attr) return nullptr;
  attr->string = zaf_elf_obj_attr_strndup(file, string, end);
  return attr->string ? attr : nullptr;
}

elf_obj_attr *zaf_elf_add_obj_attr_string(zaf_file *file, unsigned vendor, uint32_t tag, const char *string) {
  return zaf_elf_add_obj_attr_string_n(file, vendor, tag, string, nullptr);
}

elf_obj_attr *zaf_elf_add_obj_attr_int_string_n(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value,
                                                const char *string, const char *end) {
  elf_obj_attr *attr = zaf_elf_add_obj_attr_string_n(file, vendor, tag, string, end);
  if (attr) attr->int_value = value;
  return attr;
}

elf_obj_attr *zaf_elf_add_obj_attr_int_string(zaf_file *file, unsigned vendor, uint32_t tag, uint32_t value,
                                              const char *string) {
  return zaf_elf_add_obj_attr_int_string_n(file, vendor, tag, value, string, nullptr);
}

// ---- Reading ----------------------------------------------------------------------------------

void _zaf_elf_parse_attributes(zaf_file *file, zaf_sect *section) {
  uint64_t size = section->size;
  if (size == 0) return;
  uint64_t file_size = zaf_io_file_size(file);
  if (file_size != 0 && file_size < size) {
    _zaf_report_error("%pB: error: attribute section '%pA' too big: %#llx", file, section,
                      static_cast<unsigned long long>(size));
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return;
  }
  // Of a file of unknown size, bytes that are not there are not allocated
  // for: the section's last byte must be readable.
  if (size > SIZE_MAX || !zaf_elf_range_in_file(file, section->file_pos, size)) return;
  // A small section (the usual one) is read onto the stack; under
  // AddressSanitizer the room past its bytes is poisoned while it is parsed,
  // as the end of a heap block would be.
  unsigned char small[256];
  bool on_stack = size <= sizeof small;
  auto *contents = on_stack ? small : static_cast<unsigned char *>(zaf_heap_alloc(static_cast<size_t>(size)));
  if (!contents) return;
  if (on_stack) ASAN_POISON_MEMORY_REGION(small + size, sizeof small - size);
  if (zaf_section_read_contents(file, section, contents, 0, size) && contents[0] == 'A')
    parse_subsections(file, section, contents + 1, contents + size);
  if (on_stack)
    ASAN_UNPOISON_MEMORY_REGION(small, sizeof small);
  else
    free(contents);
}

// ---- Writing ----------------------------------------------------------------------------------

uint64_t zaf_elf_obj_attr_size(zaf_file *file) {
  uint64_t proc = vendor_size(file, OBJ_ATTR_PROC);
  uint64_t gnu = vendor_size(file, OBJ_ATTR_GNU);
  return proc || gnu ? proc + gnu + 1 : 0;
}

void zaf_elf_set_obj_attr_contents(zaf_file *file, unsigned char *buffer, uint64_t size) {
  // The bytes are counted before any is stored, so a wrong size never
  // writes outside the buffer.
  const uint64_t sizes[ELF_OBJ_ATTR_VENDORS] = {vendor_size(file, OBJ_ATTR_PROC), vendor_size(file, OBJ_ATTR_GNU)};
  if (sizes[0] + sizes[1] + 1 != size) ZAF_INTERNAL_ERROR();
  unsigned char *p = buffer;
  unsigned char *last = buffer + size - 1;
  *p++ = 'A';
  for (unsigned vendor = 0; vendor < ELF_OBJ_ATTR_VENDORS && p; vendor++)
    if (sizes[vendor] != 0) p = write_vendor(file, vendor, sizes[vendor], p, last);
  if (p != last + 1) ZAF_INTERNAL_ERROR();
}

// ---- Copying ----------------------------------------------------------------------------------

void _zaf_elf_copy_obj_attributes(zaf_file *input, zaf_file *output) {
  if (input->target->format_flavour != ZAF_FLAVOUR_ELF || output->target->format_flavour != ZAF_FLAVOUR_ELF)
    return;
  const elf_file_data *in = zaf_elf_data(input);
  for (unsigned vendor = 0; vendor < ELF_OBJ_ATTR_VENDORS; vendor++) {
    // Empty slots copied onto none leave none.
    elf_obj_attr *to_slots = nullptr;
    if (in->obj_attrs[vendor] || zaf_elf_data(output)->obj_attrs[vendor]) {
      to_slots = zaf_elf_obj_attrs_for_update(output, vendor);
      if (!to_slots) report_add_failure();
    }
    const elf_obj_attr *from_slots = zaf_elf_obj_attrs(input, vendor);
    for (uint32_t tag = FIRST_VALUE_TAG; tag <= LAST_FIXED_TAG && to_slots; tag++) {
      const elf_obj_attr &from = from_slots[tag];
      elf_obj_attr &to = to_slots[tag];
      to.type = from.type;
      to.int_value = from.int_value;
      to.string = nullptr;
      if (from.string && *from.string) {
        to.string = zaf_elf_obj_attr_strdup(output, from.string);
        if (!to.string) report_add_failure();
      }
    }
    for (const elf_obj_attr_node *node = in->obj_attr_lists[vendor]; node; node = node->next) {
      const elf_obj_attr &a = node->attr;
      elf_obj_attr *added;
      switch (a.type) {
        case OBJ_ATTR_INT: added = zaf_elf_add_obj_attr_int(output, vendor, node->tag, a.int_value); break;
        case OBJ_ATTR_STRING:
          added = zaf_elf_add_obj_attr_string(output, vendor, node->tag, a.string ? a.string : "");
          break;
        case OBJ_ATTR_INT | OBJ_ATTR_STRING:
          added = zaf_elf_add_obj_attr_int_string(output, vendor, node->tag, a.int_value, a.string ? a.string : "");
          break;
        default: ZAF_INTERNAL_ERROR();
      }
      if (!added) report_add_failure();
    }
  }
}

// ---- Merge helpers ------------------------------------------------------------------------------

bool zaf_elf_merge_attr_compat(zaf_file *input, zaf_link_params *params) {
  zaf_file *output = params->output;
  for (unsigned vendor = 0; vendor < ELF_OBJ_ATTR_VENDORS; vendor++) {
    const elf_obj_attr &in = zaf_elf_obj_attrs(input, vendor)[TAG_COMPATIBILITY];
    const elf_obj_attr &out = zaf_elf_obj_attrs(output, vendor)[TAG_COMPATIBILITY];
    // A missing string (as the integer setter leaves it) counts as empty.
    const char *in_string = in.string ? in.string : "";
    const char *out_string = out.string ? out.string : "";
    if (in.int_value == 0) {
      if (out.int_value != 0) {
        _zaf_report_error("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", input, 0, in_string,
                          static_cast<int>(out.int_value), out_string);
        return false;
      }
      continue;
    }
    if (strcmp(in_string, GNU_VENDOR_NAME) != 0) {
      _zaf_report_error(
          "error: %pB: object has vendor-specific contents that must be processed by the '%s' toolchain", input,
          in_string);
      return false;
    }
    if (in.int_value != out.int_value || strcmp(in_string, out_string) != 0) {
      _zaf_report_error("error: %pB: object tag '%d, %s' is incompatible with tag '%d, %s'", input,
                        static_cast<int>(in.int_value), in_string, static_cast<int>(out.int_value), out_string);
      return false;
    }
  }
  return true;
}

namespace {

bool ask_unknown(zaf_file *file, uint32_t tag) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  return backend->handle_unknown_attribute ? backend->handle_unknown_attribute(file, tag) : true;
}

bool attrs_equal(const elf_obj_attr &a, const elf_obj_attr &b) {
  return a.int_value == b.int_value && strings_equal(a.string, b.string);
}

}  // namespace

bool zaf_elf_merge_unknown_attr(zaf_file *input, zaf_file *output, uint32_t tag) {
  if (tag > LAST_FIXED_TAG) {
    ZAF_ASSERT(tag <= LAST_FIXED_TAG);
    return true;
  }
  const elf_obj_attr &in = zaf_elf_obj_attrs(input, OBJ_ATTR_PROC)[tag];
  const elf_obj_attr &out = zaf_elf_obj_attrs(output, OBJ_ATTR_PROC)[tag];
  bool result = true;
  if (out.int_value != 0 || out.string)
    result = ask_unknown(output, tag);
  else if (in.int_value != 0 || in.string)
    result = ask_unknown(input, tag);
  // Without slots of its own the output's attribute is empty already.
  elf_obj_attr *out_slots = zaf_elf_data(output)->obj_attrs[OBJ_ATTR_PROC];
  if (out_slots && !attrs_equal(in, out)) {
    out_slots[tag].int_value = 0;
    out_slots[tag].string = nullptr;
  }
  return result;
}

bool zaf_elf_merge_unknown_attr_lists(zaf_file *input, zaf_file *output) {
  const elf_obj_attr_node *in = zaf_elf_data(input)->obj_attr_lists[OBJ_ATTR_PROC];
  elf_obj_attr_node **out = &zaf_elf_data(output)->obj_attr_lists[OBJ_ATTR_PROC];
  bool result = true;
  auto ask = [&result](zaf_file *file, uint32_t tag) {
    if (result) result = ask_unknown(file, tag);
  };
  while (in || *out) {
    if (!*out || (in && in->tag < (*out)->tag)) {
      ask(input, in->tag);
      in = in->next;
    } else if (!in || (*out)->tag < in->tag) {
      uint32_t tag = (*out)->tag;
      *out = (*out)->next;
      ask(output, tag);
    } else {
      uint32_t tag = in->tag;
      if (attrs_equal(in->attr, (*out)->attr))
        out = &(*out)->next;
      else
        *out = (*out)->next;
      in = in->next;
      ask(output, tag);
    }
  }
  return result;
}
