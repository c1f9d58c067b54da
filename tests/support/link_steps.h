// The steps of a link as an outside front end drives it through the library:
// used by the test driver's "link" command, by tests and by fuzz targets.
// Inputs (objects and archives) are added to a fresh table of the output's
// format (the members an archive adds taking its place among the inputs,
// the archives of a group searched again until none adds one), commons
// placed, the inputs' relocations checked, input sections
// (allocated ones, stabs and attribute sections, whose output section the
// link fills with the merged attributes) mapped by name or by the caller's
// placement rules (the duplicate copies that handle_duplicate_section
// drops as each object comes in, before its symbols are added, stay out;
// with collection, which keeps the .eh_frame inputs and the sections of the
// gc_keep symbols and first defines the referenced "__start_" and "__stop_"
// names of input sections, what it dropped but the .sframe inputs is discarded)
// and mergeable ones merged in final links (the .stab inputs joined at intake
// placed too); the dynamic sections sized (ELF tables); each output section's
// link_orders chain its input sections while they are laid out and what .stab,
// .eh_frame and .sframe inputs say about discarded code is edited out, the
// stabs then leaving the output; the dynamic sections the link made placed in
// output sections of their names and a final ELF output's sections ordered for
// loading (read-only, TLS, writable, without contents), the sections placed (a
// loadable ELF output's as a demand-paged image with its headers in its first
// page, a relocatable output's each at 0, others from 0x8000), empty
// dynamic-relocation and PLT output sections dropped, "__start_" and
// "__stop_" symbols defined at the start and end of the output sections of
// referenced names, the dynamic symbols numbered and their
// tables sized (and the sections placed again with those sizes), output
// sections asked at fixed addresses placed there; the sections the caller adds
// after layout (long-branch stubs) laid out among the inputs and placed again
// as often as they change, the input sections reordered as the caller asks
// (and placed again), then the linker's sections filled; one copy order
// per input section with contents, then the output's link_output slot.
// Objects merge their private data into the output's when asked, and ELF
// outputs their program properties, after intake.  A
// final ELF link resolves section groups, reports undefined symbols of
// executables and copies constructor and destructor lists in reverse into
// their array sections; a relocatable one keeps each group that stays in
// an output group section of its own.  The table of linked groups lives
// for the link.
// Header-only: the driver links the library alone.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/elf-properties.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace link_steps {

struct settings {
  uint32_t strip = 0;    // zaf_link_params.strip
  uint32_t discard = 0;  // zaf_link_params.discard
  std::vector<std::string> keep;  // names of the keep table
  bool exit_on_fatal = true;      // "%F" ends the process (else: the link fails)
  uint32_t output_kind = ZAF_LINK_FIXED_EXECUTABLE;  // zaf_link_params.output_kind
  bool default_imported_version = false;             // zaf_link_params.default_imported_version
  // Run on every input and every archive member the link takes, before
  // its symbols are added (a switch to another vector, say).
  void (*prepare_input)(zaf_file *file) = nullptr;
  // Run once the parameters are set up, before any input is added.
  void (*set_options)(zaf_link_params *params) = nullptr;
  // Run once the output's link table exists, before any input is added
  // (the target options a table holds, say).
  void (*set_table_options)(zaf_file *output, zaf_link_params *params) = nullptr;
  // Run once the output sections have their final places, just before the
  // output is written (the entry address, say).
  void (*before_output)(zaf_file *output, zaf_link_params *params) = nullptr;
  // Each object's private data (ARM: header flags and build attributes)
  // merged into the output's once the symbols are in.
  bool merge_private = false;
  const char *soname = nullptr;  // of a shared-library output
  uint32_t eh_frame_hdr = 0;     // zaf_link_params.eh_frame_hdr_kind: 0 none, 1 search table, 2 compact
  bool gc_sections = false;      // collect unused sections
  std::vector<std::string> gc_keep;  // symbols whose sections the collection keeps (the entry, say)
  // Input sections that a final ELF link copies in reverse, element by
  // element, into the output section of the second name.
  std::vector<std::pair<std::string, std::string>> reversed_tables = {{".ctors", ".init_array"},
                                                                      {".dtors", ".fini_array"}};
  // Output sections placed at fixed addresses (name, address), each made
  // (empty code) when no input section goes there; the sections after one
  // follow it.  An input section of such a name stays in it, whatever
  // output_name says.
  std::vector<std::pair<std::string, uint64_t>> section_starts;
  // Run once the sections are placed, before their copy orders are made:
  // it may add linker-made sections to the layout (add_after) and lay out
  // and place the sections again (session.relayout); false fails the link.
  bool (*add_sections)(zaf_file *output, zaf_link_params *params) = nullptr;
  // The output section name of an input section that a final or
  // relocatable link places elsewhere than in the output section of its own
  // name (nullptr: its own), as a front end's placement rules do.
  const char *(*output_name)(const zaf_sect *section, const zaf_link_params *params) = nullptr;
  // Run once the linker's sections are laid out, with the laid-out input
  // sections: it may reorder them, answering true when it did, the sections
  // being laid out and placed again then.
  bool (*order_sections)(std::vector<zaf_sect *> &laid) = nullptr;
  // Run once the linker's sections are laid out (and ordered), with the
  // laid-out input sections: it may change their sizes, the sections being laid out and
  // placed again after it; false fails the link.
  bool (*edit_after_layout)(zaf_file *output, zaf_link_params *params, const std::vector<zaf_sect *> &laid) = nullptr;
  // Run once the layout is final, before the output is written; false
  // fails the link.
  bool (*fill_sections)(zaf_link_params *params) = nullptr;
  // Inputs given as groups (index of the first, one past the last): their
  // archives are searched again, in turn, until none adds a member.
  std::vector<std::pair<size_t, size_t>> groups;
  // The output section name of a section the link made (dynamic symbols,
  // GOT, PLT, dynamic relocations) that a front end's layout gathers with
  // others (nullptr: its own name), and the rank by which the sections the
  // link made are placed (stable: the link's order among equals), in their
  // output sections and so their output sections among themselves.
  const char *(*made_output_name)(const zaf_sect *made, const zaf_link_params *params) = nullptr;
  int (*made_rank)(const zaf_sect *made) = nullptr;
  // The rank by which input sections placed in one output section follow
  // each other (stable: input order among equals); nullptr: input order.
  int (*input_rank)(const zaf_sect *section) = nullptr;
  // Whether unallocated input sections (debugging, notes, comments) are
  // placed by name like the others.
  bool keep_unallocated = false;
  // The contents of .interp in an executable that has one (nullptr: the
  // link's own).
  const char *interpreter = nullptr;
  // Input sections that the collection of unused sections keeps whatever
  // refers to them (as a layout keeps start-up code and constructor
  // tables); nullptr: none but the link's own.
  bool (*kept)(const zaf_sect *section) = nullptr;
  // Run once the symbols are in and the sections mapped, before the
  // dynamic sections are sized: names that the layout defines are recorded
  // (false fails the link); then, as often as the sections are placed,
  // they take their places.
  bool (*record_layout_symbols)(zaf_file *output, zaf_link_params *params) = nullptr;
  void (*place_layout_symbols)(zaf_file *output, zaf_link_params *params, const std::vector<zaf_sect *> &laid) =
      nullptr;
};

// What a link reported, and whether it failed.
struct session {
  std::vector<std::string> messages;
  bool failed = false;
  zaf_link_params params{};
  zaf_file **tail = nullptr;
  // Where the members an archive adds join the inputs: after the inputs
  // named before it and the members it added already.
  zaf_file **insert_at = nullptr;
  size_t members_added = 0;
  std::unordered_set<const zaf_file *> members;  // the members that joined the inputs
  bool exit_on_fatal = true;
  void (*prepare_input)(zaf_file *file) = nullptr;
  int discard_info = 0;  // what editing .stab and .eh_frame after layout gave
  // The input sections in layout order, linker-made ones added after
  // layout among them, and the step laying them out and placing the output
  // sections again: while the link runs.
  std::vector<zaf_sect *> laid;
  std::function<void()> relayout;
};

inline session *current = nullptr;

// A file as messages name it: an archive member as archive(member).
inline std::string file_name(const zaf_file *file) {
  if (file && file->container) return std::string(file->container->path) + "(" + file->path + ")";
  return file && file->path ? file->path : "(null)";
}

// The link directives of the callbacks' messages: %F fatal, %X failed, %P
// the program, %pB a file, %pA a section, %E the library's error, %s, %d,
// %u, %x, %W and %v numbers, %pT a symbol name.
inline void report(const char *format, va_list args) {
  std::string text;
  bool fatal = false;
  for (const char *p = format; *p; p++) {
    if (*p != '%') {
      text += *p;
      continue;
    }
    char number[40];
    switch (*++p) {
      case 'F': fatal = true; break;
      case 'X': current->failed = true; break;
      case 'P': text += "driver"; break;
      case 'E': text += zaf_status_text(zaf_last_error()); break;
      case 's': {
        const char *s = va_arg(args, const char *);
        text += s ? s : "(null)";
        break;
      }
      case 'd': snprintf(number, sizeof number, "%d", va_arg(args, int)); text += number; break;
      case 'u': snprintf(number, sizeof number, "%u", va_arg(args, unsigned)); text += number; break;
      case 'x': snprintf(number, sizeof number, "%x", va_arg(args, unsigned)); text += number; break;
      case 'W':
      case 'v':
        snprintf(number, sizeof number, "%" PRIx64, va_arg(args, uint64_t));
        text += number;
        break;
      case 'p':
        if (p[1] == 'B') {
          text += file_name(va_arg(args, zaf_file *));
          p++;
        } else if (p[1] == 'A') {
          zaf_sect *section = va_arg(args, zaf_sect *);
          text += section && section->name ? section->name : "(null)";
          p++;
        } else if (p[1] == 'T') {
          const char *name = va_arg(args, const char *);
          text += name ? name : "(null)";
          p++;
        } else {
          text += "%p";
        }
        break;
      case 0: p--; break;
      default: text += '%'; text += *p; break;
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  current->messages.push_back(text);
  if (fatal) {
    current->failed = true;
    if (current->exit_on_fatal) {
      for (const std::string &m : current->messages) fprintf(stderr, "%s\n", m.c_str());
      exit(1);
    }
  }
}

inline void message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
}

inline void note(const std::string &text, bool failure) {
  current->messages.push_back(text);
  if (failure) current->failed = true;
}

inline const char *name_of(const zaf_link_sym *entry) { return entry ? entry->key : "(none)"; }

// An object's copies of COMDAT groups and link-once sections that copies
// taken in before stand for are dropped as it comes in, before its
// symbols are added: their definitions then give way to the kept copies'.
inline void drop_duplicate_copies(zaf_file *input, zaf_link_params *params) {
  if (input->format != ZAF_FORMAT_OBJECT || (input->flags & ZAF_FILE_DYNAMIC)) return;
  for (zaf_sect *section = input->sections; section; section = section->next)
    (void)input->target->handle_duplicate_section(input, section, params);
}

// A linker-made section (its output section set) laid out right after
// another section of the layout, or last when that one is not laid out.
inline void add_after(session &s, zaf_sect *section, zaf_sect *after) {
  auto at = std::find(s.laid.begin(), s.laid.end(), after);
  s.laid.insert(at == s.laid.end() ? at : at + 1, section);
}

inline const zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.add_archive_member = [](zaf_link_params *, zaf_file *member, const char *, zaf_file **) {
    // The member joins the link's inputs at its archive's place; one that
    // joined already has its symbols in.
    if (!current->members.insert(member).second) return false;
    if (current->prepare_input) current->prepare_input(member);
    drop_duplicate_copies(member, &current->params);
    zaf_file **at = current->insert_at ? current->insert_at : current->tail;
    member->link_next = *at;
    *at = member;
    if (current->tail == at) current->tail = &member->link_next;
    current->insert_at = &member->link_next;
    current->members_added++;
    return true;
  };
  c.multiple_definition = [](zaf_link_params *, zaf_link_sym *entry, zaf_file *file, zaf_sect *, uint64_t) {
    // The entry still holds the earlier definition.
    std::string text = file_name(file) + ": multiple definition of `" + name_of(entry) + "'";
    if (const zaf_file *first = entry ? zaf_link_sym_owner_file(entry) : nullptr)
      text += "; " + file_name(first) + ": first defined here";
    note(text, true);
  };
  c.multiple_common = [](zaf_link_params *, zaf_link_sym *, zaf_file *, zaf_link_sym_kind, uint64_t) {};
  c.add_to_set = [](zaf_link_params *, zaf_link_sym *, zaf_reloc_code, zaf_file *, zaf_sect *, uint64_t) {};
  c.constructor = [](zaf_link_params *, bool, const char *, zaf_file *, zaf_sect *, uint64_t) {};
  c.warning = [](zaf_link_params *, const char *text, const char *, zaf_file *, zaf_sect *, uint64_t) {
    note(std::string("warning: ") + (text ? text : ""), false);
  };
  c.undefined_symbol = [](zaf_link_params *, const char *name, zaf_file *, zaf_sect *, uint64_t, bool is_error) {
    note(std::string("undefined reference to `") + (name ? name : "") + "'", is_error);
  };
  c.reloc_overflow = [](zaf_link_params *, zaf_link_sym *, const char *name, const char *reloc_name, int64_t,
                        zaf_file *, zaf_sect *, uint64_t) {
    note(std::string("relocation ") + (reloc_name ? reloc_name : "") + " against `" + (name ? name : "") +
             "' overflows",
         true);
  };
  c.reloc_dangerous = [](zaf_link_params *, const char *text, zaf_file *, zaf_sect *, uint64_t) {
    note(std::string("dangerous relocation: ") + (text ? text : ""), true);
  };
  c.unattached_reloc = [](zaf_link_params *, const char *name, zaf_file *, zaf_sect *, uint64_t) {
    note(std::string("reloc against `") + (name ? name : "") + "': no symbol", true);
  };
  c.notice = [](zaf_link_params *, zaf_link_sym *, zaf_link_sym *, zaf_file *, zaf_sect *, uint64_t, uint32_t) {
    return true;
  };
  c.error_message = message;
  c.info_message = message;
  c.map_message = message;
  c.segment_break = [](zaf_link_params *, zaf_sect *, zaf_sect *, bool by_default) { return by_default; };
  c.dynstr_ready = [](elf_strpool *) {};
  c.symbol_written = [](uint64_t, const elf_sym_rec *) {};
  c.dynamic_symbol_written = [](uint64_t, const elf_sym_rec *) {};
  c.output_done = [] {};
  return c;
}();

// An opened file as an object, else as an archive; false when it is neither.
inline bool identify_input(zaf_file *file) {
  return zaf_identify_format(file, ZAF_FORMAT_OBJECT) || zaf_identify_format(file, ZAF_FORMAT_ARCHIVE);
}

namespace detail {

// The commons' walk: stops at the first that cannot be placed (a common
// left in the table is not an output symbol of a final link).
struct common_walk {
  zaf_file *output;
  bool failed;
};
inline bool place_common(zaf_link_sym *entry, void *data) {
  if (entry->type != ZAF_LINK_ENTRY_COMMON) return true;
  auto *walk = static_cast<common_walk *>(data);
  if (walk->output->target->place_common_symbol(walk->output, &current->params, entry)) return true;
  walk->failed = true;
  return false;
}

inline bool is_c_name(const char *name) {
  if (!*name) return false;
  for (const char *p = name; *p; p++) {
    const char c = *p;
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (p != name && c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

inline uint64_t align_up(uint64_t value, uint32_t power) {
  const uint64_t unit = power < 32 ? uint64_t{1} << power : uint64_t{1} << 31;
  return (value + unit - 1) & ~(unit - 1);
}

// An ELF input's attribute section: the one the output's backend names
// (".ARM.attributes", say) or ".gnu.attributes".
inline bool is_attribute_section(zaf_file *output, const zaf_file *input, const zaf_sect *section) {
  if (output->target->format_flavour != ZAF_FLAVOUR_ELF || input->target->format_flavour != ZAF_FLAVOUR_ELF ||
      !section->name || (section->flags & ZAF_SECT_LINKER_MADE))
    return false;
  const char *own = zaf_elf_backend(output)->attr_section_name;
  return (own && strcmp(section->name, own) == 0) || strcmp(section->name, ".gnu.attributes") == 0;
}

// A linker-made .eh_frame_hdr in holder, placed in the output section of
// that name and recorded as the link's header section.
inline bool make_eh_frame_hdr(zaf_file *output, zaf_file *holder, zaf_link_params *params, zaf_sect **made) {
  constexpr uint32_t flags =
      ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY | ZAF_SECT_LINKER_MADE;
  eh_frame_hdr_state *hdr = zaf_elf_eh_frame_hdr_info(params);
  zaf_sect *section = zaf_new_section_always_flags(holder, ".eh_frame_hdr", flags);
  zaf_sect *out = zaf_find_section(output, ".eh_frame_hdr");
  if (!out) out = zaf_new_section_flags(output, ".eh_frame_hdr", flags & ~ZAF_SECT_LINKER_MADE);
  if (!hdr || !section || !out) return false;
  section->align_power = 2;
  if (out->align_power < 2) out->align_power = 2;
  section->output_section = out;
  hdr->hdr_sec = section;
  *made = section;
  return true;
}

// The sections of file relinked in a stable order of their ranks, rank
// being called once per section in list order.
template <typename Rank>
void reorder_sections(zaf_file *file, Rank rank) {
  std::vector<std::pair<int, zaf_sect *>> list;
  for (zaf_sect *s = file->sections; s; s = s->next) list.emplace_back(rank(s), s);
  std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  zaf_sect *previous = nullptr;
  for (auto [unused, s] : list) {
    s->prev = previous;
    (previous ? previous->next : file->sections) = s;
    previous = s;
  }
  if (previous) previous->next = nullptr;
  file->last_section = previous;
}

// The sizes and offsets of the sections the link made brought up to date
// in their output sections; with drop, those left empty or excluded leave
// the output, and so do the output sections left without any.
inline void settle_dynamic_sections(zaf_file *output, std::vector<zaf_sect *> &made, bool drop) {
  std::vector<zaf_sect *> outputs;
  for (zaf_sect *s : made)
    if (zaf_sect *out = s->output_section; out && out != &zaf_abs_section) {
      if (std::find(outputs.begin(), outputs.end(), out) == outputs.end()) outputs.push_back(out);
      out->size = 0;
    }
  for (zaf_sect *s : made) {
    zaf_sect *out = s->output_section;
    if (!out || out == &zaf_abs_section) continue;
    if (drop && (s->size == 0 || (s->flags & ZAF_SECT_EXCLUDE))) {
      s->flags |= ZAF_SECT_EXCLUDE;
      s->output_section = &zaf_abs_section;
      continue;
    }
    s->output_offset = align_up(out->size, s->align_power);
    out->size = s->output_offset + s->size;
    if (s->align_power > out->align_power) out->align_power = s->align_power;
  }
  for (zaf_sect *out : outputs)
    if (std::none_of(made.begin(), made.end(), [&](const zaf_sect *s) { return s->output_section == out; }))
      _zaf_section_list_remove(output, out);
}

// The allocated sections that the link made in the holder of its dynamic
// sections, in the order of the caller's ranks, each placed in an output
// section of its name or of the name the caller's layout gives it, as a
// front end's placement does; then the output sections of a final ELF link
// in the order of a loadable image: the read-only ones (first those the
// link made: hash tables, symbols, strings, versions, PLT, then the
// dynamic relocations, those of the PLT last), then the writable ones: TLS
// data (.tdata before .tbss), those the link made with contents
// (.dynamic, the GOT), the others with contents, and those without
// contents (copied data, .bss) last; unallocated sections after them all.
// Each group keeps the order of first use.  Sizes are those known now; the
// caller brings them up to date.
inline bool place_dynamic_sections(zaf_file *output, zaf_link_params *params, const settings &how,
                                   std::vector<zaf_sect *> &made) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || params->output_kind == ZAF_LINK_RELOCATABLE) return true;
  std::vector<zaf_sect *> sections;
  for (zaf_sect *s = table->dynobj ? table->dynobj->sections : nullptr; s; s = s->next)
    if ((s->flags & ZAF_SECT_LINKER_MADE) && (s->flags & ZAF_SECT_ALLOC) && !(s->flags & ZAF_SECT_EXCLUDE) &&
        !s->output_section)
      sections.push_back(s);
  if (how.made_rank)
    std::stable_sort(sections.begin(), sections.end(),
                     [&](const zaf_sect *a, const zaf_sect *b) { return how.made_rank(a) < how.made_rank(b); });
  for (zaf_sect *s : sections) {
    // One named by a fixed address keeps an output section of its name.
    const bool fixed = std::any_of(how.section_starts.begin(), how.section_starts.end(),
                                   [&](const auto &start) { return start.first == s->name; });
    const char *name = how.made_output_name && !fixed ? how.made_output_name(s, params) : nullptr;
    zaf_sect *out = nullptr;
    for (const zaf_sect *other : made)
      if (name && strcmp(other->output_section->name, name) == 0) out = other->output_section;
    if (!out) {
      out = zaf_new_section_always_flags(output, name ? name : s->name, s->flags & ~ZAF_SECT_LINKER_MADE);
      if (!out) return false;
      // An output section is its own output section, so that a symbol
      // defined at it resolves.
      out->output_section = out;
    }
    out->flags |= s->flags & ~ZAF_SECT_LINKER_MADE;
    s->output_section = out;
    made.push_back(s);
  }
  settle_dynamic_sections(output, made, false);
  auto is_made = [&](const zaf_sect *out) {
    return std::any_of(made.begin(), made.end(), [&](const zaf_sect *s) { return s->output_section == out; });
  };
  // The dynamic relocation sections the link made follow its other
  // read-only ones in one run, the PLT's last, which one range of dynamic
  // tags can name.
  auto relocs_rank = [](const zaf_sect *out) {
    if (strncmp(out->name, ".rel.", 5) != 0 && strncmp(out->name, ".rela.", 6) != 0) return 0;
    return strcmp(out->name, ".rel.plt") == 0 || strcmp(out->name, ".rela.plt") == 0 ? 2 : 1;
  };
  reorder_sections(output, [&](zaf_sect *out) {
    if (!(out->flags & ZAF_SECT_ALLOC)) return 9;
    if (out->flags & (ZAF_SECT_READONLY | ZAF_SECT_CODE)) return is_made(out) ? relocs_rank(out) : 3;
    const bool contents = (out->flags & ZAF_SECT_CONTENTS) != 0;
    if (out->flags & ZAF_SECT_TLS) return contents ? 4 : 5;
    if (!contents) return 8;
    return is_made(out) ? 6 : 7;
  });
  // The TLS segment starts as aligned as the most aligned of its sections.
  (void)zaf_elf_link_find_tls_section(output, params);
  return true;
}

// A relocatable link keeps each input group that stays: an output group
// section of its own, whose members' output sections join it.
inline bool keep_groups(zaf_file *output, zaf_link_params *params) {
  for (zaf_file *in = params->first_input; in; in = in->link_next) {
    if (in->flags & ZAF_FILE_DYNAMIC) continue;
    for (zaf_sect *group = in->sections; group; group = group->next) {
      if (!(group->flags & ZAF_SECT_GROUP) || group->output_section) continue;
      zaf_sect *out = zaf_new_section_always_flags(output, group->name, group->flags);
      if (!out) return false;
      out->size = group->size;
      out->align_power = 2;
      group->output_section = out;
      group->output_offset = 0;
      if (!in->target->init_section_private(in, group, output, out, params)) return false;
      for (zaf_sect *member = in->sections; member; member = member->next) {
        zaf_sect *member_out = member->output_section;
        if (member != group && zaf_elf_section_data(member)->group_section == group && member_out &&
            member_out != &zaf_abs_section && !in->target->init_section_private(in, member, output, member_out, params))
          return false;
      }
    }
  }
  return true;
}

// A referenced __ehdr_start, which the layout defines at the file header,
// is made hidden and local before the dynamic sections are sized, so that
// it never becomes a dynamic symbol, and counts as defined (absolute, at
// 0) while they are sized, so that the references that need dynamic
// relocations keep them.  The returned restore puts its state back.
struct ehdr_start_state {
  zaf_link_sym *entry = nullptr;
  uint8_t kind = 0;
  decltype(zaf_link_sym::u) u{};
  void restore() const {
    if (!entry) return;
    entry->type = kind;
    entry->u = u;
  }
};

inline ehdr_start_state hide_ehdr_start(zaf_file *output, zaf_link_params *params) {
  ehdr_start_state saved;
  if (params->output_kind == ZAF_LINK_RELOCATABLE) return saved;
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, "__ehdr_start", false, false, true));
  if (!entry) return saved;
  zaf_link_sym *base = entry;
  if (base->type != ZAF_LINK_ENTRY_NEW && base->type != ZAF_LINK_ENTRY_UNDEFINED &&
      base->type != ZAF_LINK_ENTRY_WEAK_UNDEFINED && base->type != ZAF_LINK_ENTRY_COMMON)
    return saved;
  if (const auto hide = zaf_elf_backend(output)->hide_symbol) hide(params, entry, true);
  if ((entry->other & 3) != 1) entry->other = static_cast<uint8_t>((entry->other & ~3u) | 2u);  // internal stays
  saved = {base, base->type, base->u};
  base->type = ZAF_LINK_ENTRY_DEFINED;
  base->u.def.section = &zaf_abs_section;
  base->u.def.value = 0;
  return saved;
}

}  // namespace detail

// Links the opened inputs (objects and archives, identified) into output
// (opened and declared an object).  Archives take no part in the input
// chain; the members they add do.  output is left for the caller to close.
inline bool link(zaf_file *output, const std::vector<zaf_file *> &inputs, const settings &how, session &s) {
  current = &s;
  s.exit_on_fatal = how.exit_on_fatal;
  s.prepare_input = how.prepare_input;
  zaf_link_params &params = s.params;
  params = {};
  s.members.clear();
  params.output_kind = how.output_kind & 3;
  params.default_imported_version = how.default_imported_version;
  params.output = output;
  params.callbacks = &callbacks;
  params.strip = how.strip & 3;
  params.discard = how.discard & 3;
  params.eh_frame_hdr_kind = how.eh_frame_hdr & 3;
  // Groups stay groups only in a relocatable output; undefined symbols are
  // reported in executables.
  params.resolve_section_groups = params.output_kind != ZAF_LINK_RELOCATABLE;
  params.unresolved_in_objects =
      params.output_kind == ZAF_LINK_FIXED_EXECUTABLE || params.output_kind == ZAF_LINK_PIE ? 2 : 1;
  // The three settings left to the link's own rules unless asked.
  params.extern_protected_data = -1;
  params.dynamic_undefined_weak = -1;
  params.indirect_extern_access = -1;
  if (how.set_options) how.set_options(&params);
  if (!zaf_linked_groups_init()) return false;
  struct groups_guard {
    ~groups_guard() { zaf_linked_groups_free(); }
  } groups;
  zaf_strhash keep{};
  const bool with_keep = !how.keep.empty();
  if (with_keep) {
    if (!zaf_strhash_init(&keep, zaf_strhash_new_entry, sizeof(zaf_strhash_entry))) return false;
    for (const std::string &name : how.keep) (void)zaf_strhash_lookup(&keep, name.c_str(), true, true);
    params.keep_names = &keep;
  }
  struct keep_guard {
    zaf_strhash *table;
    ~keep_guard() {
      if (table) zaf_strhash_free(table);
    }
  } guard{with_keep ? &keep : nullptr};

  s.tail = &params.first_input;
  for (zaf_file *input : inputs) {
    if (how.prepare_input) how.prepare_input(input);
    input->linker_input = 1;
    if (input->format == ZAF_FORMAT_OBJECT) {
      input->link_next = nullptr;
      *s.tail = input;
      s.tail = &input->link_next;
    }
  }
  params.next_input_slot = s.tail;
  if (!output->arch || output->arch->arch == ZAF_ARCH_UNKNOWN) {
    for (zaf_file *input : inputs)
      if (input->format == ZAF_FORMAT_OBJECT && input->arch) {
        zaf_set_arch_desc(output, input->arch);
        break;
      }
  }
  params.symtab = output->target->new_link_table(output);
  if (!params.symtab) return false;
  if (how.set_table_options) how.set_table_options(output, &params);
  // Executables are marked so; shared libraries and position-independent
  // executables are dynamic objects.
  if (params.output_kind == ZAF_LINK_FIXED_EXECUTABLE || params.output_kind == ZAF_LINK_PIE)
    output->flags |= ZAF_FILE_EXECUTABLE;
  if (params.output_kind == ZAF_LINK_PIE || params.output_kind == ZAF_LINK_SHARED) output->flags |= ZAF_FILE_DYNAMIC;

  // Symbols, archives pulled in as the inputs need them, their members
  // laid out where the archive stands among the inputs; the archives of a
  // group are searched again, in turn, until none adds a member.
  zaf_file **at = &params.first_input;
  for (size_t first = 0; first < inputs.size();) {
    size_t end = first + 1;
    for (const auto &[from, to] : how.groups)
      if (from == first && to > first) end = std::min(to, inputs.size());
    // An archive searched since the last input joined the link has nothing
    // more to add: what each search found is counted (inputs joined so far)
    // against the count when it ended.
    size_t objects_added = 0;
    std::vector<size_t> searched_at(end - first, SIZE_MAX);
    for (bool first_pass = true;; first_pass = false) {
      const size_t added = s.members_added;
      for (size_t i = first; i < end; i++) {
        zaf_file *input = inputs[i];
        const bool object = input->format == ZAF_FORMAT_OBJECT;
        if (object && !first_pass) continue;  // a group's objects are added once
        if (!object && searched_at[i - first] == s.members_added + objects_added) continue;
        s.insert_at = at;
        drop_duplicate_copies(input, &params);
        if (!input->target->add_link_symbols(input, &params)) {
          note(std::string("cannot add the symbols of ") + input->path + ": " + zaf_status_text(zaf_last_error()),
               true);
          return false;
        }
        at = object ? &input->link_next : s.insert_at;
        if (object) objects_added++;
        searched_at[i - first] = s.members_added + objects_added;
      }
      if (end - first < 2 || s.members_added == added) break;
    }
    first = end;
  }
  s.insert_at = nullptr;
  if (how.merge_private)
    for (zaf_file *input = params.first_input; input; input = input->link_next) {
      if ((input->flags & ZAF_FILE_DYNAMIC) || output->target->merge_file_private(input, &params)) continue;
      note(std::string("failed to merge target specific data of file ") + input->path, true);
      return false;
    }
  // The program properties of ELF inputs merge into one note.
  if (output->target->format_flavour == ZAF_FLAVOUR_ELF) (void)zaf_elf_link_prepare_properties(&params);
  detail::common_walk commons{output, false};
  zaf_link_symtab_walk(params.symtab, detail::place_common, &commons);
  if (commons.failed) {
    note(std::string("cannot place a common symbol: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  // The backends look at the inputs' relocations.
  for (zaf_file *input = params.first_input; input; input = input->link_next) {
    if (!input->target->check_link_relocs(input, &params)) {
      note(std::string("cannot check the relocations of ") + input->path + ": " + zaf_status_text(zaf_last_error()),
           true);
      return false;
    }
  }
  params.gc_sections = how.gc_sections;
  std::vector<zaf_link_name_list> gc_keep(how.gc_keep.size());
  if (how.gc_sections) {
    for (size_t i = 0; i < gc_keep.size(); i++)
      gc_keep[i] = {i + 1 < gc_keep.size() ? &gc_keep[i + 1] : nullptr, how.gc_keep[i].c_str()};
    params.gc_keep_sections = gc_keep.empty() ? nullptr : gc_keep.data();
    for (zaf_file *input = params.first_input; input; input = input->link_next) {
      if (input->flags & ZAF_FILE_DYNAMIC) continue;
      for (zaf_sect *section = input->sections; section; section = section->next) {
        // The exception frames are kept whole: their records of dropped
        // code go after layout.
        if (strcmp(section->name, ".eh_frame") == 0) section->flags |= ZAF_SECT_KEEP;
        // So are the sections the caller's layout keeps.
        if (how.kept && how.kept(section)) section->flags |= ZAF_SECT_KEEP;
        // A referenced "__start_" or "__stop_" name of input sections
        // stands at the first of them for now, so that a reference keeps
        // them all (unless the link collects those too).
        if (!params.start_stop_gc && (section->flags & ZAF_SECT_ALLOC) && detail::is_c_name(section->name))
          for (const char *bound : {"__start_", "__stop_"}) {
            const std::string name = bound + std::string(section->name);
            (void)output->target->define_boundary_symbol(&params, name.c_str(), section);
          }
      }
    }
  }
  if (how.gc_sections && !output->target->collect_garbage(output, &params)) {
    note(std::string("cannot collect unused sections: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  // SFrame tables stay whole without keeping the code they describe (as
  // roots they would): their records of dropped code go after layout.
  if (how.gc_sections)
    for (zaf_file *input = params.first_input; input; input = input->link_next)
      for (zaf_sect *section = input->sections; section; section = section->next)
        if (strcmp(section->name, ".sframe") == 0 && !(input->flags & ZAF_FILE_DYNAMIC))
          section->flags &= ~ZAF_SECT_EXCLUDE;

  zaf_sect *stab_outputs[2] = {nullptr, nullptr};  // .stab, .stabstr
  elf_link_symtab *elf_table = zaf_elf_link_table(&params);
  const bool final_elf = elf_table && params.output_kind != ZAF_LINK_RELOCATABLE;
  std::unordered_map<std::string_view, zaf_sect *> outputs_by_name;
  // Input sections by name, output sections in order of first use.  A
  // shared library's sections, and the dynamic sections that the link made
  // in an input, are not laid out.
  for (zaf_file *input = params.first_input; input; input = input->link_next) {
    if (input->flags & ZAF_FILE_DYNAMIC) continue;
    for (zaf_sect *section = input->sections; section; section = section->next) {
      if (section->flags & ZAF_SECT_GROUP) continue;  // a relocatable output makes its own
      // Stabs joined at intake go to .stab, their merged strings (made
      // in an input) to .stabstr.
      const bool stabs = section->info_kind == 1 || (elf_table && section == elf_table->stab_info.stabstr);
      // Attribute sections go to the output section of their name, where
      // the link writes the merged attributes in their place.
      const bool attributes = elf_table && detail::is_attribute_section(output, input, section);
      // Unallocated sections (debugging, notes, comments) when asked; not
      // those marked for exclusion from links.
      const bool unallocated =
          how.keep_unallocated && !(section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LINKER_MADE | ZAF_SECT_EXCLUDE));
      if (!stabs && !attributes && !unallocated &&
          (!(section->flags & ZAF_SECT_ALLOC) || (section->flags & ZAF_SECT_LINKER_MADE)))
        continue;
      if (section->output_section == &zaf_abs_section) continue;
      // What the collection dropped is discarded.
      if (how.gc_sections && (section->flags & ZAF_SECT_EXCLUDE)) {
        section->output_section = &zaf_abs_section;
        continue;
      }
      const char *name = section->info_kind == 1 ? ".stab" : section->name;
      if (final_elf && input->target->format_flavour == ZAF_FLAVOUR_ELF)
        for (const auto &[from, into] : how.reversed_tables)
          if (from == section->name) {
            name = into.c_str();
            zaf_elf_section_data(section)->reverse_copy = true;
          }
      // An input section named by a fixed address keeps an output section
      // of its name.
      const bool fixed = std::any_of(how.section_starts.begin(), how.section_starts.end(),
                                     [&](const auto &start) { return start.first == section->name; });
      if (how.output_name && !stabs && !attributes && !fixed)
        if (const char *placed_in = how.output_name(section, &params)) name = placed_in;
      // The output section of a name, once found or made, stays the first
      // of that name: it is looked up once, and kept under its own name.
      const auto known = outputs_by_name.find(name);
      zaf_sect *out = known != outputs_by_name.end() ? known->second : zaf_find_section(output, name);
      if (!out) {
        // An output section is its own output section (at offset 0), so
        // that a symbol defined at it resolves as one in an input does.
        out = zaf_new_section_flags(output, name, 0);
        if (out) out->output_section = out;
      }
      if (!out) return false;
      if (known == outputs_by_name.end()) outputs_by_name.emplace(out->name, out);
      if (stabs) stab_outputs[section->info_kind == 1 ? 0 : 1] = out;
      out->flags |= section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE |
                                      ZAF_SECT_READONLY | ZAF_SECT_DATA | ZAF_SECT_TLS);
      if (unallocated) {
        out->flags |= section->flags & (ZAF_SECT_DEBUG | ZAF_SECT_MERGE | ZAF_SECT_STRINGS);
        out->entry_size = section->entry_size;
      }
      if (section->align_power > out->align_power) out->align_power = section->align_power;
      section->output_section = out;
      // The output attribute section, and an unallocated one, take their
      // inputs' section type.
      if ((attributes || unallocated) && !input->target->init_section_private(input, section, output, out, &params))
        return false;
    }
  }
  // Output sections at fixed addresses exist even when empty.
  for (const auto &[name, start] : how.section_starts)
    if (!zaf_find_section(output, name.c_str())) {
      zaf_sect *out = zaf_new_section_flags(output, name.c_str(),
                                            ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CODE);
      if (!out) return false;
    }
  // An exception-frame header asked for is made in the first input and
  // recorded with the link; its size and contents come from the link.
  zaf_sect *eh_frame_hdr = nullptr;
  if (params.eh_frame_hdr_kind && params.first_input && zaf_elf_link_table(&params)) {
    if (!detail::make_eh_frame_hdr(output, params.first_input, &params, &eh_frame_hdr)) return false;
  }
  // Mergeable sections are merged in a final link (a chain's first section
  // takes the merged contents, the others leave the output); then the
  // input sections take their places.  A relocatable output keeps them
  // whole: the addends its relocations hold in their fields stay offsets
  // into the sections as they were.
  if (params.output_kind != ZAF_LINK_RELOCATABLE && !output->target->merge_link_sections(output, &params)) {
    note(std::string("cannot merge sections: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  // The dynamic sections are sized once all inputs are in and mapped,
  // before layout (the exception-frame header is kept or dropped then);
  // first the output needs each library the link kept, in command-line
  // order (the table lists them newest first).
  if (elf_link_symtab *table = zaf_elf_link_table(&params)) {
    std::vector<zaf_file *> libraries;
    for (elf_link_loaded *loaded = table->loaded; loaded; loaded = loaded->next) libraries.push_back(loaded->file);
    for (auto it = libraries.rbegin(); it != libraries.rend(); ++it) {
      if (zaf_elf_link_add_needed_tag(*it, &params) < 0) {
        note(std::string("cannot add a needed library: ") + zaf_status_text(zaf_last_error()), true);
        return false;
      }
    }
    if (how.record_layout_symbols && !how.record_layout_symbols(output, &params)) {
      note(std::string("cannot define the layout's symbols: ") + zaf_status_text(zaf_last_error()), true);
      return false;
    }
    const detail::ehdr_start_state ehdr_start = detail::hide_ehdr_start(output, &params);
    zaf_sect *interp = nullptr;
    const bool sized = zaf_elf_link_size_dynamic_sections(output, how.soname, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, &params, &interp);
    ehdr_start.restore();
    if (!sized) {
      note(std::string("cannot size the dynamic sections: ") + zaf_status_text(zaf_last_error()), true);
      return false;
    }
    // The interpreter asked for replaces the link's own.
    if (interp && how.interpreter) {
      const size_t size = strlen(how.interpreter) + 1;
      auto *contents = static_cast<unsigned char *>(zaf_pool_alloc(output, size));
      if (!contents) return false;
      memcpy(contents, how.interpreter, size);
      interp->contents = contents;
      interp->size = size;
    }
  }
  // Until the link orders are made, each output section's link_orders
  // chain the input sections placed in it, in input order.
  auto placed = [&](const zaf_sect *section) {
    const zaf_sect *out = section->output_section;
    return out && out != &zaf_abs_section && out->owner == output && !(section->flags & ZAF_SECT_EXCLUDE);
  };
  for (zaf_sect *out = output->sections; out; out = out->next) out->link_orders = out->last_link_order = nullptr;
  s.laid.clear();
  for (zaf_file *input = params.first_input; input; input = input->link_next) {
    for (zaf_sect *section = input->sections; section; section = section->next)
      if (placed(section)) s.laid.push_back(section);
  }
  if (how.input_rank) {
    // Each section's rank is asked once.
    std::vector<std::pair<int, zaf_sect *>> ranked;
    ranked.reserve(s.laid.size());
    for (zaf_sect *section : s.laid) ranked.emplace_back(how.input_rank(section), section);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < ranked.size(); i++) s.laid[i] = ranked[i].second;
  }
  for (zaf_sect *section : s.laid) zaf_elf_chain_input(section->output_section, section);
  auto lay_out = [&](bool again) {
    for (zaf_sect *out = output->sections; out; out = out->next) {
      if (again) out->size = 0;
      for (zaf_sect *section = zaf_elf_first_chained_input(out); section;
           section = zaf_elf_next_chained_input(section)) {
        if (section->flags & ZAF_SECT_EXCLUDE) continue;
        section->output_offset = detail::align_up(out->size, section->align_power);
        out->size = section->output_offset + section->size;
      }
    }
  };
  lay_out(false);
  // What .stab and .eh_frame inputs say about discarded code goes; the
  // sections are laid out again when that changed a size.
  if (output->target->format_flavour == ZAF_FLAVOUR_ELF && zaf_elf_link_table(&params)) {
    const int edited = s.discard_info = zaf_elf_link_discard_info(output, &params);
    if (edited < 0) {
      note(std::string("cannot edit the debugging and frame sections: ") + zaf_status_text(zaf_last_error()), true);
      return false;
    }
    if (edited == 1) lay_out(true);
  }
  // The chains give way to the link orders.
  for (zaf_sect *out = output->sections; out; out = out->next) {
    for (zaf_sect *section = zaf_elf_first_chained_input(out); section;) {
      zaf_sect *next = zaf_elf_next_chained_input(section);
      section->link_orders = nullptr;
      section = next;
    }
    out->link_orders = out->last_link_order = nullptr;
  }
  // The output carries no debugging sections: the stabs were placed for
  // the edit alone.
  for (zaf_sect *out : stab_outputs) {
    if (!out) continue;
    for (zaf_file *input = params.first_input; input; input = input->link_next)
      for (zaf_sect *section = input->sections; section; section = section->next)
        if (section->output_section == out) {
          section->output_section = &zaf_abs_section;
          section->flags |= ZAF_SECT_EXCLUDE;
        }
    _zaf_section_list_remove(output, out);
  }
  if (elf_table && params.output_kind == ZAF_LINK_RELOCATABLE && !detail::keep_groups(output, &params)) {
    note(std::string("cannot keep section groups: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  std::vector<zaf_sect *> dynamic_made;
  if (!detail::place_dynamic_sections(output, &params, how, dynamic_made)) return false;
  // A loadable ELF output is a demand-paged image: its file and program
  // headers lead the first page of its first segment (a fixed executable's
  // from 0x8000, a position-independent output's from 0), and the first
  // section that a segment of its own must hold (the first writable one,
  // and with separate code each change between code and data) starts a
  // page further on, at the address that agrees with its file offset
  // modulo the page size.  A TLS section without contents takes no address
  // space from the sections after it.  Each section of a relocatable output
  // starts at 0; other outputs are placed from 0x8000 one section after
  // another.
  const bool paged = final_elf && output->target->format_flavour == ZAF_FLAVOUR_ELF;
  if (paged) output->flags |= ZAF_FILE_PAGED;
  uint64_t page = 1;
  if (paged) page = params.max_page_size ? params.max_page_size : zaf_elf_backend(output)->max_page_size;
  if (page == 0) page = 1;
  auto place_sections = [&] {
    uint64_t address = 0x8000;
    if (paged) {
      if (params.output_kind != ZAF_LINK_FIXED_EXECUTABLE) address = 0;
      // The headers' room is estimated afresh for the sections there are
      // now; the segment map is made once they are placed.
      if (elf_file_data *data = zaf_elf_data(output); data && data->output) {
        data->output->segment_map = nullptr;
        data->output->program_header_size = -1;
      }
      address += static_cast<uint64_t>(output->target->header_bytes(output, &params));
      // A section at a fixed address may start a segment of its own: its
      // program header gets room beside the estimated ones.
      if (elf_file_data *data = zaf_elf_data(output); data && data->output && !how.section_starts.empty()) {
        const uint64_t room = how.section_starts.size() * zaf_elf_backend(output)->class_ops->phdr_size;
        data->output->program_header_size += static_cast<int64_t>(room);
        address += room;
      }
    }
    bool first = true, writable_run = false, code_run = false;
    for (zaf_sect *out = output->sections; out; out = out->next) {
      if (!(out->flags & ZAF_SECT_ALLOC)) continue;
      const bool writable = !(out->flags & ZAF_SECT_READONLY), code = (out->flags & ZAF_SECT_CODE) != 0;
      if (paged && !first && ((writable && !writable_run) || (params.separate_code && code != code_run))) {
        address += page;
        writable_run = code_run = false;
      }
      first = false;
      writable_run |= writable;
      code_run |= code;
      if (params.output_kind == ZAF_LINK_RELOCATABLE) address = 0;
      address = detail::align_up(address, out->align_power);
      for (const auto &[name, start] : how.section_starts)
        if (name == out->name) address = start;
      out->vma = out->lma = address;
      if (!paged || !(out->flags & ZAF_SECT_TLS) || (out->flags & ZAF_SECT_LOAD)) address += out->size;
    }
  };
  place_sections();
  // Empty dynamic-relocation and PLT output sections leave the output.
  if (!zaf_elf_link_drop_empty_dyn_relocs(&params)) return false;
  // A referenced "__start_" or "__stop_" name of an output section stands
  // at its start or its end (one that the collection defined at the first
  // input section moves there).
  std::deque<std::string> bound_names;  // kept while the link runs
  auto place_bounds = [&] {
    for (zaf_sect *out = output->sections; out; out = out->next) {
      if (!detail::is_c_name(out->name) || out->output_section != out) continue;
      for (const bool end : {false, true}) {
        const char *name = bound_names.emplace_back((end ? "__stop_" : "__start_") + std::string(out->name)).c_str();
        zaf_link_sym *entry = output->target->define_boundary_symbol(&params, name, out);
        if (!entry && elf_table) {
          auto *found = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, name, false, false, true));
          if (found && (found->elf_flags[2] & ELF_LINK_START_STOP) &&
              found->zaf_link_sym::type == ZAF_LINK_ENTRY_DEFINED)
            entry = found;
        }
        if (entry) {
          entry->u.def.section = out;
          entry->u.def.value = end ? out->size : 0;
        }
      }
    }
    if (how.place_layout_symbols) how.place_layout_symbols(output, &params, s.laid);
  };
  place_bounds();
  // The dynamic symbols (the boundary symbols too) take their final
  // indexes; .dynsym, the hash tables and .dynstr get their sizes.
  if (!zaf_elf_size_dynsym_hash_dynstr(output, &params)) {
    note(std::string("cannot size the dynamic symbols: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  if (!dynamic_made.empty()) {
    detail::settle_dynamic_sections(output, dynamic_made, true);
    place_sections();
    place_bounds();
    // A segment map made before this placement is made again.
    if (elf_file_data *data = zaf_elf_data(output); data && data->output) data->output->segment_map = nullptr;
  }
  // Sections the link adds after layout (long-branch stubs, say) are laid
  // out among the others, and all placed again as often as they change.
  auto relayout = [&] {
    for (zaf_sect *section : s.laid)
      if (placed(section)) section->output_section->size = 0;
    for (zaf_sect *section : s.laid) {
      if (!placed(section)) continue;
      zaf_sect *out = section->output_section;
      section->output_offset = detail::align_up(out->size, section->align_power);
      out->size = section->output_offset + section->size;
      if (section->align_power > out->align_power) out->align_power = section->align_power;
    }
    place_sections();
    if (elf_file_data *data = zaf_elf_data(output); data && data->output) data->output->segment_map = nullptr;
  };
  if (how.add_sections) {
    s.relayout = relayout;
    const bool added = how.add_sections(output, &params);
    s.relayout = nullptr;
    if (!added) {
      note(std::string("cannot add the linker's sections: ") + zaf_status_text(zaf_last_error()), true);
      return false;
    }
    place_bounds();  // the sizes the added sections gave
  }
  // Input sections whose order follows the final layout (exception-index
  // tables, say) are reordered, and all placed again when that changed.
  if (how.order_sections && how.order_sections(s.laid)) relayout();
  // Sections whose sizes follow the final layout (exception-index tables,
  // say) are edited, and all placed again.
  if (how.edit_after_layout) {
    if (!how.edit_after_layout(output, &params, s.laid)) {
      note(std::string("cannot edit the sections after layout: ") + zaf_status_text(zaf_last_error()), true);
      return false;
    }
    relayout();
    place_bounds();
  }
  if (how.fill_sections && !how.fill_sections(&params)) {
    note(std::string("cannot fill the linker's sections: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  for (zaf_file *input = params.first_input; input; input = input->link_next) {
    for (zaf_sect *section = input->sections; section; section = section->next) {
      zaf_sect *out = section->output_section;
      if (!out || out == &zaf_abs_section || !(section->flags & ZAF_SECT_CONTENTS) || section->size == 0 ||
          !(out->flags & ZAF_SECT_CONTENTS) || (section->flags & ZAF_SECT_EXCLUDE) || section == eh_frame_hdr)
        continue;
      zaf_link_order *order = zaf_link_order_append(output, out);
      if (!order) return false;
      order->kind = ZAF_LINK_ORDER_INDIRECT;
      order->offset = section->output_offset;
      order->size = section->size;
      order->u.indirect.section = section;
    }
  }
  if (how.before_output) how.before_output(output, &params);
  if (!output->target->link_output(output, &params)) {
    note(std::string("link failed: ") + zaf_status_text(zaf_last_error()), true);
    return false;
  }
  // A merged chain's contents replace its first section's own.
  for (zaf_file *input = params.first_input; input; input = input->link_next) {
    for (zaf_sect *section = input->sections; section; section = section->next) {
      if (section->info_kind != 2 || (section->flags & ZAF_SECT_EXCLUDE) || !section->output_section ||
          section->output_section->owner != output)
        continue;
      if (!_zaf_write_merged_section(output, section, zaf_elf_section_data(section)->kind_data)) {
        note(std::string("cannot write merged contents: ") + zaf_status_text(zaf_last_error()), true);
        return false;
      }
    }
  }
  return !s.failed;
}

}  // namespace link_steps
