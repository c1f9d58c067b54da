// What a linker's default layout does for an ordinary program, as steps of
// link_steps::settings: input sections gathered by name into the output
// sections of a loadable image (".text.*" into ".text" and so on; the
// priority-numbered constructor and destructor arrays sorted by priority
// ahead of the unnumbered ones), the GOT sections the link makes gathered
// into one ".got" that starts with ".got.plt", where
// _GLOBAL_OFFSET_TABLE_ stands, every dynamic relocation section but the
// PLT's gathered into one ".rel.dyn" (".rela.dyn") that ends with the
// indirect-function relocations, and the symbols such a layout defines
// when the link refers to them: the bounds of the constructor, destructor
// and exception-index tables and of the indirect-function relocations of
// a static executable, and the ends of the code, the data and the image.
// Header-only: the driver links the library alone.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "link_steps.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace default_layout {

// The output section of an input section in a final link (nullptr: its own
// name); a relocatable link keeps the names.
inline const char *output_name(const zaf_sect *section, const zaf_link_params *params) {
  if (params->output_kind == ZAF_LINK_RELOCATABLE || !section->name) return nullptr;
  struct rule {
    std::string_view prefix;
    const char *into;
  };
  // The first rule whose prefix starts the name (.data.rel.ro* before
  // .data.*).
  static constexpr rule rules[] = {
      {".text.", ".text"},
      {".rodata.", ".rodata"},
      {".data.rel.ro", ".data.rel.ro"},
      {".data.", ".data"},
      {".bss.", ".bss"},
      {".tdata.", ".tdata"},
      {".tbss.", ".tbss"},
      {".init_array.", ".init_array"},
      {".fini_array.", ".fini_array"},
      {".ARM.extab", ".ARM.extab"},
      {".gcc_except_table.", ".gcc_except_table"},
  };
  const std::string_view name = section->name;
  for (const rule &r : rules)
    if (name.starts_with(r.prefix)) return r.into;
  return nullptr;
}

// The priority of a ".init_array.N" or ".fini_array.N" input, by which
// they follow each other; the unnumbered ones come after them all.
inline int input_rank(const zaf_sect *section) {
  constexpr int unnumbered = 1 << 20;
  if (!section->name) return unnumbered;
  std::string_view name = section->name;
  for (std::string_view prefix : {std::string_view(".init_array."), std::string_view(".fini_array.")})
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      unsigned priority = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), priority);
      if (error == std::errc() && end == name.data() + name.size() && priority < unnumbered)
        return static_cast<int>(priority);
    }
  return unnumbered;
}

// The sections that the start-up code runs without referring to them, which
// the collection of unused sections keeps: the pieces of .init and .fini
// and the constructor and destructor tables.
inline bool kept(const zaf_sect *section) {
  if (!section->name) return false;
  const std::string_view name = section->name;
  if (name == ".init" || name == ".fini") return true;
  for (std::string_view table : {".preinit_array", ".init_array", ".fini_array", ".ctors", ".dtors"})
    if (name.starts_with(table) && (name.size() == table.size() || name[table.size()] == '.')) return true;
  return false;
}

// Where the sections the link makes go: the GOT sections into ".got", the
// dynamic relocation sections but the PLT's into ".rel.dyn" (".rela.dyn").
inline const char *made_output_name(const zaf_sect *made, const zaf_link_params *) {
  if (!made->name) return nullptr;
  const std::string_view name = made->name;
  if (name == ".got" || name == ".got.plt" || name == ".igot.plt") return ".got";
  if (name == ".rel.plt" || name == ".rela.plt") return nullptr;
  if (name.starts_with(".rela.")) return ".rela.dyn";
  if (name.starts_with(".rel.")) return ".rel.dyn";
  return nullptr;
}

// .got.plt leads the GOT, .igot.plt follows it; the indirect functions'
// relocations end the dynamic ones.
inline int made_rank(const zaf_sect *made) {
  const std::string_view name = made->name ? made->name : "";
  if (name == ".got.plt") return 1;
  if (name == ".igot.plt") return 2;
  if (name == ".got") return 3;
  if (name == ".rel.iplt" || name == ".rela.iplt") return 1;
  return 0;
}

// Where a symbol of the layout stands: an output section and an offset in
// it.
struct place {
  zaf_sect *section = nullptr;  // an output section; nullptr: nowhere yet
  uint64_t value = 0;
};

namespace detail {

inline zaf_sect *named(zaf_file *output, const char *name) {
  for (zaf_sect *out = output->sections; out; out = out->next)
    if (out->name && strcmp(out->name, name) == 0 && out->output_section == out) return out;
  return nullptr;
}

inline place start_of(zaf_file *output, const char *name) { return {named(output, name), 0}; }

inline place end_of(zaf_file *output, const char *name) {
  zaf_sect *out = named(output, name);
  return {out, out ? out->size : 0};
}

inline bool takes_room(const zaf_sect *out) {
  return (out->flags & ZAF_SECT_ALLOC) && (!(out->flags & ZAF_SECT_TLS) || (out->flags & ZAF_SECT_LOAD));
}

// The end of the last allocated output section that pred accepts.
template <typename Pred>
place last_end(zaf_file *output, Pred pred) {
  place at;
  for (zaf_sect *out = output->sections; out; out = out->next)
    if (takes_room(out) && pred(out) && (!at.section || out->vma + out->size >= at.section->vma + at.value))
      at = {out, out->size};
  return at;
}

// The indirect-function relocations of a static executable, inside the
// output section that holds them.
inline place iplt_relocs(zaf_link_params *params, bool end) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !table->dynobj || table->dynamic_sections_created) return {};
  zaf_sect *relocs = zaf_find_section(table->dynobj, ".rel.iplt");
  if (!relocs) relocs = zaf_find_section(table->dynobj, ".rela.iplt");
  if (!relocs || !relocs->output_section || relocs->output_section == &zaf_abs_section ||
      (relocs->flags & ZAF_SECT_EXCLUDE))
    return {};
  return {relocs->output_section, relocs->output_offset + (end ? relocs->size : 0)};
}

// The end of the code, of the data with contents and of the whole image;
// the start of the data without contents (or the end of the data when
// there is none).
inline place code_end(zaf_file *o, zaf_link_params *) {
  return last_end(o, [](const zaf_sect *s) { return (s->flags & ZAF_SECT_CODE) != 0; });
}
inline place data_end(zaf_file *o, zaf_link_params *) {
  return last_end(o, [](const zaf_sect *s) { return (s->flags & ZAF_SECT_CONTENTS) != 0; });
}
inline place image_end(zaf_file *o, zaf_link_params *) {
  return last_end(o, [](const zaf_sect *) { return true; });
}
inline place bss_start(zaf_file *o, zaf_link_params *p) {
  for (zaf_sect *out = o->sections; out; out = out->next)
    if (takes_room(out) && !(out->flags & ZAF_SECT_CONTENTS)) return place{out, 0};
  return data_end(o, p);
}

}  // namespace detail

// A symbol that the layout defines when the link refers to it: its name,
// whether it is hidden, and where it stands.
struct symbol {
  const char *name;
  bool hidden;
  place (*where)(zaf_file *output, zaf_link_params *params);
};

inline const symbol symbols[] = {
    {"__preinit_array_start", true,
     [](zaf_file *o, zaf_link_params *) { return detail::start_of(o, ".preinit_array"); }},
    {"__preinit_array_end", true, [](zaf_file *o, zaf_link_params *) { return detail::end_of(o, ".preinit_array"); }},
    {"__init_array_start", true, [](zaf_file *o, zaf_link_params *) { return detail::start_of(o, ".init_array"); }},
    {"__init_array_end", true, [](zaf_file *o, zaf_link_params *) { return detail::end_of(o, ".init_array"); }},
    {"__fini_array_start", true, [](zaf_file *o, zaf_link_params *) { return detail::start_of(o, ".fini_array"); }},
    {"__fini_array_end", true, [](zaf_file *o, zaf_link_params *) { return detail::end_of(o, ".fini_array"); }},
    {"__rel_iplt_start", true, [](zaf_file *, zaf_link_params *p) { return detail::iplt_relocs(p, false); }},
    {"__rel_iplt_end", true, [](zaf_file *, zaf_link_params *p) { return detail::iplt_relocs(p, true); }},
    {"__exidx_start", false, [](zaf_file *o, zaf_link_params *) { return detail::start_of(o, ".ARM.exidx"); }},
    {"__exidx_end", false, [](zaf_file *o, zaf_link_params *) { return detail::end_of(o, ".ARM.exidx"); }},
    {"_etext", false, detail::code_end},
    {"etext", false, detail::code_end},
    {"_edata", false, detail::data_end},
    {"__bss_start", false, detail::bss_start},
    {"_end", false, detail::image_end},
    {"end", false, detail::image_end},
};

// The entries of the layout's symbols that this link defines.
inline std::vector<std::pair<const symbol *, zaf_link_sym *>> defined;

// The layout's symbols at their places in the output sections as they are
// placed now; one whose place does not exist (yet) stands at the start of
// the first allocated output section.
inline void place_symbols(zaf_file *output, zaf_link_params *params, const std::vector<zaf_sect *> &) {
  zaf_sect *first = nullptr;
  for (zaf_sect *out = output->sections; out && !first; out = out->next)
    if ((out->flags & ZAF_SECT_ALLOC) && out->output_section == out) first = out;
  for (auto &[s, entry] : defined) {
    place at = s->where(output, params);
    if (!at.section) at = {first ? first : &zaf_abs_section, 0};
    entry->type = ZAF_LINK_ENTRY_DEFINED;
    entry->u.def.section = at.section;
    entry->u.def.value = at.value;
  }
}

// A referenced name that nothing but a shared library defines is the
// layout's to define; it counts as defined from now on (at the first
// allocated output section until the sections are placed).
inline bool record(zaf_file *output, zaf_link_params *params) {
  defined.clear();
  if (!zaf_elf_link_table(params) || params->output_kind == ZAF_LINK_RELOCATABLE) return true;
  for (const symbol &s : symbols) {
    auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, s.name, false, false, true));
    if (!entry) continue;
    const uint8_t kind = elf_link_kind(entry);
    const bool undefined = kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
    const bool from_library =
        (entry->elf_flags[0] & ELF_LINK_DEF_DYNAMIC) && !(entry->elf_flags[0] & ELF_LINK_DEF_REGULAR);
    if (!undefined && !from_library) continue;
    if (!zaf_elf_record_script_assignment(output, params, s.name, true, s.hidden)) return false;
    entry->flags |= ZAF_LINK_SYM_SCRIPT_DEFINED;
    defined.emplace_back(&s, entry);
  }
  place_symbols(output, params, {});
  return true;
}

// The default layout's steps in how.
inline void use(link_steps::settings &how) {
  how.output_name = output_name;
  how.input_rank = input_rank;
  how.kept = kept;
  how.made_output_name = made_output_name;
  how.made_rank = made_rank;
  how.record_layout_symbols = record;
  how.place_layout_symbols = place_symbols;
}

}  // namespace default_layout
