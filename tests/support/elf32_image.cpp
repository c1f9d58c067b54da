/*
 * Reads, checks and builds ELF32 images held whole in a std::string. read_elf32 settles the byte
 * order first and keeps it in the headers it returns; both checkers start from those headers and
 * fetch further fields through get, where a byte past the end counts as 0. The checkers add a line
 * for a broken rule and mostly carry on, so one damaged field can yield several lines.
 * elf32_builder goes the other way: add and add_segment only queue parts, and build assigns file
 * offsets, appends the section headers and then fills in the program headers and file header,
 * which depend on those offsets.
 */
#include "support/elf32_image.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace zt {

namespace {

constexpr uint32_t SHT_NOBITS = 8;
constexpr size_t EHDR = 52, SHDR = 40, PHDR = 32;

// Takes the most significant byte first in either order, so one shift loop serves both.
// Little-endian bytes 34 12 with width 2: i = 0 reads offset + 1 (0x12), i = 1 reads offset
// (0x34), giving 0x1234.
uint32_t get(const std::string &image, size_t offset, unsigned width, bool big) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; i++) {
    size_t at = offset + (big ? i : width - 1 - i);
    value = (value << 8) | (at < image.size() ? static_cast<unsigned char>(image[at]) : 0u);
  }
  return value;
}

// Grows the string with NUL bytes when the field ends past it, which lets the builder's u32 and
// u16 start from an empty string. Value bits above width are dropped.
void put(std::string &image, size_t offset, unsigned width, uint32_t value, bool big) {
  if (image.size() < offset + width) image.resize(offset + width);
  for (unsigned i = 0; i < width; i++)
    image[offset + (big ? width - 1 - i : i)] = static_cast<char>(value >> (8 * i));
}

// A NUL-terminated string of the section at offset; nullopt when it runs
// past the section.
bool string_in(const std::string &image, const elf32_section &table, uint32_t offset, std::string *out) {
  // The sum is taken in 64 bits so that a large offset plus size cannot wrap and pass. On a false
  // return *out is left as it was, and callers here rely on that to keep an empty name.
  if (offset >= table.size || uint64_t{table.offset} + table.size > image.size()) return false;
  const size_t at = size_t{table.offset} + offset, end = size_t{table.offset} + table.size;
  const size_t nul = image.find('\0', at);
  // The terminator has to lie inside the table itself; a NUL found in whatever follows the section
  // does not count.
  if (nul == std::string::npos || nul >= end) return false;
  *out = image.substr(at, nul - at);
  return true;
}

}  // namespace

// Each step shifts in four bits and folds the top nibble back into bits 4 to 7 before clearing it,
// so the result stays below 0x10000000. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
uint32_t elf_sysv_hash(const std::string &name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    const uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Arithmetic wraps modulo 2^32, as the format expects. "a" gives 5381 * 33 + 97 = 177670.
uint32_t elf_gnu_hash(const std::string &name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

// The symbol table is read first because the hash, version and .dynamic rules compare against its
// names, section indexes and count. Sections are looked up by name, and an absent one skips its
// own group of rules. An empty result therefore also covers an image with no dynamic sections.
std::vector<std::string> check_elf32_dynamic(const std::string &image) {
  std::vector<std::string> problems;
  const elf32_headers h = read_elf32(image);
  auto fail = [&](const std::string &what) { problems.push_back(what); };
  auto u16 = [&](size_t at) { return get(image, at, 2, h.big); };
  auto u32 = [&](size_t at) { return get(image, at, 4, h.big); };
  const uint32_t count = static_cast<uint32_t>(h.sections.size());
  // Type 8 (SHT_NOBITS) has no bytes in the file, so its offset and size need not fit the image.
  auto inside = [&](const elf32_section &s) { return s.type == 8 || uint64_t{s.offset} + s.size <= image.size(); };
  // Some later steps index image directly at section offsets, so a section that runs past the end
  // stops the check here with no line added.
  for (const elf32_section &s : h.sections)
    if (!inside(s)) return problems;  // reported by the layout check

  // The dynamic symbols and their strings.
  const elf32_section *dynsym = section_named(h, ".dynsym");
  // The string table is the one sh_link points to, whatever its name; null when the link is out of
  // range.
  const elf32_section *dynstr = dynsym && dynsym->link < count ? &h.sections[dynsym->link] : nullptr;
  std::vector<std::string> names;
  std::vector<uint16_t> shndx;
  uint32_t first_global = 0;
  if (dynsym) {
    if (dynsym->type != 11 || dynsym->entsize != 16 || dynsym->size % 16 != 0) fail(".dynsym type or entry size");
    if (!dynstr || dynstr->type != 3) fail(".dynsym sh_link is not a string table");
    const uint32_t symbols = dynsym->size / 16;
    bool global_seen = false;
    // With no global symbol, sh_info has to equal the symbol count. With the null symbol, one
    // local and two globals, the loop below lowers this from 4 to 2.
    first_global = symbols;
    for (uint32_t k = 0; k < symbols; k++) {
      const size_t at = dynsym->offset + size_t{k} * 16;
      std::string name;
      if (dynstr && !string_in(image, *dynstr, u32(at), &name)) fail("name of dynamic symbol " + std::to_string(k) + " out of range");
      // Pushed even when the name could not be read, as an empty string, so that names[k] and
      // shndx[k] stay in step with symbol k.
      names.push_back(name);
      shndx.push_back(static_cast<uint16_t>(u16(at + 14)));
      // The high nibble of st_info is the binding; 0 is STB_LOCAL.
      const unsigned bind = static_cast<unsigned char>(image[at + 12]) >> 4;
      // Symbol 0 is the null entry: it takes its place in the vectors but is exempt from the
      // binding and section rules.
      if (k == 0) continue;
      if (bind == 0 && global_seen) fail("local dynamic symbol " + std::to_string(k) + " after a global one");
      if (bind != 0 && !global_seen) {
        global_seen = true;
        first_global = k;
      }
      const uint16_t index = shndx.back();
      // 0 means undefined, and values from 0xff00 up are reserved (SHN_ABS, for one), so neither
      // is an index into the section headers.
      if (index != 0 && index < 0xff00 && index >= count) fail("section of dynamic symbol " + name + " out of range");
    }
    if (dynsym->info != first_global) fail(".dynsym sh_info is not the local count + 1");
  }
  const uint32_t symbols = static_cast<uint32_t>(names.size());

  // .hash: every dynamic symbol is reached from the bucket of its name.
  if (const elf32_section *hash = section_named(h, ".hash")) {
    const uint32_t buckets = u32(hash->offset), chains = u32(hash->offset + 4);
    // The table is two count words, the buckets and the chains: 3 buckets and 5 chains need 2 + 3
    // + 5 = 10 words, or 40 bytes. A bucket count of 0 is refused here because the lookup below
    // divides by it.
    if (hash->size < 8 || uint64_t{buckets} + chains + 2 > hash->size / 4 || buckets == 0) {
      fail(".hash counts do not fit the section");
    } else {
      if (chains != symbols) fail(".hash chain count is not the dynamic symbol count");
      auto bucket = [&](uint32_t i) { return u32(hash->offset + 8 + size_t{i} * 4); };
      auto chain = [&](uint32_t i) { return u32(hash->offset + 8 + size_t{buckets} * 4 + size_t{i} * 4); };
      // Walks the chain as a loader would, but looks for index k itself and not for an equal name,
      // so symbols that share a name must each be on the chain. Index 0 ends a chain, and steps
      // stops a chain that loops back on itself.
      for (uint32_t k = 1; k < symbols && k < chains; k++) {
        bool found = false;
        uint32_t steps = 0;
        for (uint32_t i = bucket(elf_sysv_hash(names[k]) % buckets); i != 0 && i < chains && steps <= chains;
             i = chain(i), steps++)
          if (i == k) {
            found = true;
            break;
          }
        if (!found) fail(".hash lookup misses " + names[k]);
      }
    }
  }

  // .gnu.hash: every defined dynamic symbol from the first hashed one on is
  // passed by the Bloom filter and reached through its bucket.
  if (const elf32_section *gnu = section_named(h, ".gnu.hash")) {
    const uint32_t buckets = u32(gnu->offset), first = u32(gnu->offset + 4), bloom = u32(gnu->offset + 8),
                   shift = u32(gnu->offset + 12);
    // Space for the four header words, the Bloom words, the buckets and one chain word per hashed
    // symbol. With 1 Bloom word, 2 buckets, first = 1 and 4 symbols that is 16 + 4 + 8 + 12 = 40
    // bytes. The conditional keeps symbols - first from wrapping when first is too large; that
    // case is refused below.
    const uint64_t need = 16 + uint64_t{bloom} * 4 + uint64_t{buckets} * 4 + uint64_t{symbols > first ? symbols - first : 0} * 4;
    // first == symbols is accepted: the table then hashes nothing. first == 0 is not, as symbol 0
    // is the null entry. Zero buckets or Bloom words would make the modulo operations below divide
    // by zero.
    if (gnu->size < 16 || buckets == 0 || bloom == 0 || need > gnu->size || first > symbols || first == 0) {
      fail(".gnu.hash header does not fit the section or the symbols");
    } else {
      const size_t bloom_at = gnu->offset + 16, bucket_at = bloom_at + size_t{bloom} * 4,
                   chain_at = bucket_at + size_t{buckets} * 4;
      // Symbols below first have no chain word and cannot be found through this table, so they
      // have to be undefined (section index 0).
      for (uint32_t k = 1; k < first; k++)
        if (shndx[k] != 0) fail(".gnu.hash leaves out the defined symbol " + names[k]);
      // A bucket stores only its first symbol and the chain runs on through consecutive indexes,
      // so symbols of one bucket must be adjacent. Bucket numbers that never decrease guarantee
      // that.
      uint32_t previous_bucket = 0;
      for (uint32_t k = first; k < symbols; k++) {
        const uint32_t hv = elf_gnu_hash(names[k]);
        if (hv % buckets < previous_bucket) fail(".gnu.hash symbols are not in bucket order at " + names[k]);
        previous_bucket = hv % buckets;
        // Each name sets two bits in one Bloom word. For "a", hash 177670, with one word and shift
        // 5: bit 177670 % 32 = 6 and bit 5552 % 32 = 16 must both be set.
        const uint32_t word = u32(bloom_at + size_t{(hv / 32) % bloom} * 4);
        if (!((word >> (hv % 32)) & 1) || !((word >> ((hv >> shift) % 32)) & 1))
          fail(".gnu.hash Bloom filter rejects " + names[k]);
        bool found = false;
        // A bucket holds a symbol index, while chain words count from first, hence i - first. An
        // empty bucket holds 0, which is below first, so the walk ends at once.
        for (uint32_t i = u32(bucket_at + size_t{hv % buckets} * 4); i >= first && i < symbols; i++) {
          const uint32_t c = u32(chain_at + size_t{i - first} * 4);
          // Bit 0 of a chain word marks the end of the chain and is not part of the hash, so both
          // sides have it forced to 1 before they are compared.
          if ((c | 1) == (hv | 1) && i == k) {
            found = true;
            break;
          }
          if (c & 1) break;
        }
        if (!found) fail(".gnu.hash lookup misses " + names[k]);
      }
    }
  }

  // Version definitions and needs: well-formed chains, names in .dynstr,
  // hashes of their names; the version of every dynamic symbol is one of
  // them (or 0 or 1).
  std::vector<uint32_t> known = {0, 1};
  // Entries visited in each chain, compared later with DT_VERDEFNUM and DT_VERNEEDNUM.
  uint32_t verdefs = 0, verneeds = 0;
  auto version_strings = [&](const elf32_section &s) { return s.link < count ? &h.sections[s.link] : nullptr; };
  if (const elf32_section *vd = section_named(h, ".gnu.version_d")) {
    const elf32_section *strings = version_strings(*vd);
    // Entries are linked by byte distances, so n bounds the walk by how many 20-byte entries the
    // section could hold, even when the distances are tiny and entries overlap.
    for (uint32_t at = 0, n = 0; at + 20 <= vd->size && n <= vd->size / 20; n++) {
      const size_t p = vd->offset + at;
      verdefs++;
      if (u16(p) != 1) fail(".gnu.version_d revision");
      // Versions are identified by the low 15 bits; the same mask is applied to the .gnu.version
      // values looked up in this list.
      known.push_back(u16(p + 4) & 0x7fff);
      const uint32_t cnt = u16(p + 6), hash = u32(p + 8), aux = u32(p + 12), next = u32(p + 16);
      // aux counts from the start of the entry, so below 20 it would point into the entry itself.
      // Just the first auxiliary record (8 bytes) is read: it carries the version's own name, and
      // later ones name its parents.
      if (cnt == 0 || aux < 20 || at + uint64_t{aux} + 8 > vd->size) {
        fail(".gnu.version_d entry without its name");
      } else {
        std::string name;
        if (!strings || !string_in(image, *strings, u32(p + aux), &name)) fail(".gnu.version_d name out of range");
        else if (elf_sysv_hash(name) != hash) fail(".gnu.version_d hash of " + name);
      }
      if (next == 0) break;
      if (uint64_t{at} + next + 20 > vd->size) {
        fail(".gnu.version_d chain runs out of the section");
        break;
      }
      at += next;
    }
  }
  if (const elf32_section *vn = section_named(h, ".gnu.version_r")) {
    const elf32_section *strings = version_strings(*vn);
    for (uint32_t at = 0, n = 0; at + 16 <= vn->size && n <= vn->size / 16; n++) {
      const size_t p = vn->offset + at;
      verneeds++;
      if (u16(p) != 1) fail(".gnu.version_r revision");
      std::string file;
      if (!strings || !string_in(image, *strings, u32(p + 4), &file)) fail(".gnu.version_r file name out of range");
      // Distances to auxiliary entries start at the needing entry, then run from one auxiliary
      // entry to the next. The walk ends at the stored count, at a distance of 0 or at the
      // section's end, whichever comes first.
      uint32_t aux = at + u32(p + 8);
      for (uint32_t k = 0; k < u16(p + 2); k++) {
        if (uint64_t{aux} + 16 > vn->size) {
          fail(".gnu.version_r auxiliary entry runs out of the section");
          break;
        }
        const size_t q = vn->offset + aux;
        std::string name;
        if (!strings || !string_in(image, *strings, u32(q + 8), &name)) fail(".gnu.version_r name out of range");
        else if (elf_sysv_hash(name) != u32(q)) fail(".gnu.version_r hash of " + name);
        // Each needed version brings its own index, which shares one number space with the
        // definitions above.
        known.push_back(u16(q + 6) & 0x7fff);
        if (u32(q + 12) == 0) break;
        aux += u32(q + 12);
      }
      const uint32_t next = u32(p + 12);
      if (next == 0) break;
      at += next;
    }
  }
  if (const elf32_section *versym = section_named(h, ".gnu.version")) {
    if (versym->size != symbols * 2) fail(".gnu.version size is not two bytes per dynamic symbol");
    for (uint32_t k = 1; k < symbols && k * 2 + 2 <= versym->size; k++) {
      // The top bit marks a hidden symbol and says nothing about which version it has, so it is
      // masked off: 0x8002 is looked up as 2.
      const uint32_t v = u16(versym->offset + size_t{k} * 2) & 0x7fff;
      if (std::find(known.begin(), known.end(), v) == known.end())
        fail(".gnu.version of " + names[k] + " names no version");
    }
  }

  // .dynamic: addresses and sizes of the sections its entries name.
  const elf32_section *dynamic = section_named(h, ".dynamic");
  if (dynamic) {
    // A tag keeps all its values in order, since DT_NEEDED may appear many times; one() reports
    // repeats for the tags that may not.
    std::map<uint32_t, std::vector<uint32_t>> tags;
    bool ended = false;
    for (uint32_t at = 0; at + 8 <= dynamic->size; at += 8) {
      const uint32_t tag = u32(dynamic->offset + at), value = u32(dynamic->offset + at + 4);
      if (tag == 0) {
        ended = true;
        // Further null entries after the first are accepted as padding; a non-null tag after it is
        // reported, yet still recorded for the checks below.
        continue;
      }
      if (ended) fail(".dynamic entry after DT_NULL");
      tags[tag].push_back(value);
    }
    if (!ended) fail(".dynamic has no DT_NULL");
    // Returns false and leaves *value alone when the tag is absent. For a repeated tag it adds a
    // line and goes on with the first value.
    auto one = [&](uint32_t tag, uint32_t *value) {
      auto it = tags.find(tag);
      if (it == tags.end()) return false;
      if (it->second.size() != 1) fail(".dynamic tag " + std::to_string(tag) + " more than once");
      *value = it->second[0];
      return true;
    };
    // Pairs an address tag with the section it must point to and, where there is one, the tag
    // holding that section's size; size_tag 0 means none.
    struct address_tag {
      uint32_t tag;
      const char *section;
      uint32_t size_tag;
    };
    const address_tag address_tags[] = {
        {4, ".hash", 0},           {5, ".dynstr", 10},       {6, ".dynsym", 0},
        {0x6ffffef5, ".gnu.hash", 0}, {0x6ffffff0, ".gnu.version", 0}, {0x6ffffffc, ".gnu.version_d", 0},
        {0x6ffffffe, ".gnu.version_r", 0}, {23, ".rel.plt", 2}, {25, ".init_array", 27},
        {26, ".fini_array", 28},   {32, ".preinit_array", 33}, {36, ".relr.dyn", 35},
    };
    for (const address_tag &t : address_tags) {
      uint32_t value = 0;
      const elf32_section *s = section_named(h, t.section);
      if (!one(t.tag, &value)) {
        // Only tags 4, 5 and 6 meet this condition, so a non-empty .hash, .dynstr or .dynsym must
        // have its entry, while the other sections of the table may go without.
        if (s && s->size && t.tag != 23 && t.tag < 25) fail(std::string(t.section) + " without its .dynamic entry");
        continue;
      }
      if (!s) {
        fail(".dynamic names " + std::string(t.section) + ", which the file lacks");
        continue;
      }
      if (value != s->addr) fail(".dynamic address of " + std::string(t.section));
      uint32_t size = 0;
      // A missing size entry is not reported; a present one has to match the section header.
      if (t.size_tag && one(t.size_tag, &size) && size != s->size) fail(".dynamic size of " + std::string(t.section));
    }
    uint32_t value = 0;
    if (one(11, &value) && value != 16) fail("DT_SYMENT is not 16");
    if (one(19, &value) && value != 8) fail("DT_RELENT is not 8");
    if (one(37, &value) && value != 4) fail("DT_RELRENT is not 4");
    if (one(0x6ffffffd, &value) && value != verdefs) fail("DT_VERDEFNUM is not the definition count");
    if (one(0x6fffffff, &value) && value != verneeds) fail("DT_VERNEEDNUM is not the need count");
    // DT_NEEDED, DT_SONAME, DT_RPATH and DT_RUNPATH hold offsets into the string table .dynsym
    // links to, so without that table each of them is reported.
    for (uint32_t tag : {1u, 14u, 15u, 29u}) {
      auto it = tags.find(tag);
      if (it == tags.end()) continue;
      for (uint32_t offset : it->second) {
        std::string name;
        if (!dynstr || !string_in(image, *dynstr, offset, &name)) fail(".dynamic string of tag " + std::to_string(tag) + " out of range");
      }
    }
    // DT_REL and DT_RELSZ: the allocated REL sections, with or without the
    // PLT's; DT_RELCOUNT leading R_ARM_RELATIVE records.
    uint32_t rel = 0, relsz = 0;
    if (one(17, &rel) && one(18, &relsz)) {
      uint32_t all = 0, low = ~0u;
      const elf32_section *plt = section_named(h, ".rel.plt");
      for (const elf32_section &s : h.sections)
        if (s.type == 9 && (s.flags & 2)) {
          all += s.size;
          if (&s != plt || s.addr < low) low = std::min(low, s.addr);
        }
      // Linkers differ on whether DT_RELSZ includes the PLT records, so both totals pass: with 24
      // bytes of other records and 16 in .rel.plt, 40 or 24.
      const uint32_t without_plt = all - (plt && (plt->flags & 2) ? plt->size : 0);
      if (relsz != all && relsz != without_plt) fail("DT_RELSZ is not the size of the REL sections");
      if (rel < low) fail("DT_REL is below the REL sections");
      // The relative records are counted from DT_REL, so they are looked for in the section at
      // exactly that address. The low byte of the second word is the relocation type, and 23 is
      // R_ARM_RELATIVE; the scan stops at that section's end.
      uint32_t relative = 0;
      if (one(0x6ffffffa, &relative)) {
        if (uint64_t{relative} * 8 > relsz) fail("DT_RELCOUNT is more than the records");
        for (const elf32_section &s : h.sections)
          if (s.type == 9 && (s.flags & 2) && s.addr == rel)
            for (uint32_t k = 0; k < relative && k * 8 + 8 <= s.size; k++)
              if ((u32(s.offset + size_t{k} * 8 + 4) & 0xff) != 23)
                fail("record " + std::to_string(k) + " of the relative count is not R_ARM_RELATIVE");
      }
    }
  }

  // SFrame: a version-2 header, FDEs in order of their functions, each at
  // .sframe's address + its start inside an executable section, and its
  // FREs inside the FRE area; PT_GNU_SFRAME starts at the section and
  // covers it (the merged table can come out smaller than the room the
  // layout gave it, which the segment keeps).
  if (const elf32_section *sframe = section_named(h, ".sframe"); sframe && sframe->size) {
    const size_t p = sframe->offset;
    // Length of the optional auxiliary header, which sits between the fixed 28 bytes and the point
    // that both area offsets count from.
    const uint32_t aux = static_cast<unsigned char>(image[p + 7]);
    const uint32_t fdes = u32(p + 8), fre_bytes = u32(p + 16), fde_off = u32(p + 20), fre_off = u32(p + 24);
    // With no auxiliary header and an FDE offset of 0, three 20-byte FDEs need 28 + 60 = 88 bytes.
    // A section shorter than the header fails the same size test.
    const uint64_t header = 28 + aux;
    if (u16(p) != 0xdee2 || static_cast<unsigned char>(image[p + 2]) != 2) {
      fail(".sframe magic or version");
    } else if (header + fde_off + uint64_t{fdes} * 20 > sframe->size ||
               header + uint64_t{fre_off} + fre_bytes > sframe->size) {
      fail(".sframe FDE or FRE area runs past the section");
    } else {
      int64_t previous = INT64_MIN;
      for (uint32_t i = 0; i < fdes; i++) {
        const size_t f = p + header + fde_off + size_t{i} * 20;
        // Signed, because code usually lies below .sframe: with the section at 0x20000, a start of
        // -0x10000 means the function at 0x10000. The sum further down is cut to 32 bits to give
        // that address.
        const int64_t start = static_cast<int32_t>(u32(f));
        const uint32_t size = u32(f + 4), first_fre = u32(f + 8);
        // Equal starts are allowed; previous begins at INT64_MIN so the first FDE has nothing to
        // fail against.
        if (start < previous) fail(".sframe FDEs are not sorted");
        previous = start;
        const uint64_t function = (sframe->addr + static_cast<uint64_t>(start)) & 0xffffffffu;
        // The whole function, start to start + size, must fit in a single section with flag 4
        // (SHF_EXECINSTR).
        bool in_code = false;
        for (const elf32_section &s : h.sections)
          in_code |= (s.flags & 4) && function >= s.addr && function + size <= uint64_t{s.addr} + s.size;
        if (!in_code) fail(".sframe FDE " + std::to_string(i) + " is outside the code");
        if (first_fre > fre_bytes) fail(".sframe FDE " + std::to_string(i) + " FREs outside the FRE area");
      }
    }
    bool segment = false;
    for (const elf32_segment &g : h.segments)
      segment |= g.type == 0x6474e554 && g.vaddr == sframe->addr && g.memsz >= sframe->size;
    // Relocatable files (type 1) have no segments to speak of, and a section that is not allocated
    // is not loaded, so neither needs the segment.
    if ((sframe->flags & 2) && h.type != 1 && !segment) fail("no PT_GNU_SFRAME for .sframe");
  }
  return problems;
}

void put_u16(std::string &image, size_t offset, uint32_t value, bool big) { put(image, offset, 2, value, big); }
void put_u32(std::string &image, size_t offset, uint32_t value, bool big) { put(image, offset, 4, value, big); }
uint32_t get_u32(const std::string &image, size_t offset, bool big) { return get(image, offset, 4, big); }

// The pointer leads into h.sections, so it is good only while h lives and that vector is not
// changed.
const elf32_section *section_named(const elf32_headers &h, const std::string &name) {
  for (const elf32_section &s : h.sections)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<elf32_symbol> read_elf32_symbols(const std::string &image, const elf32_headers &h,
                                             const std::string &table) {
  std::vector<elf32_symbol> symbols;
  const elf32_section *symtab = section_named(h, table);
  if (!symtab || symtab->link >= h.sections.size()) return symbols;
  const elf32_section &strings = h.sections[symtab->link];
  // Starts after the null entry, so symbol k ends up at position k - 1 of the result. A table cut
  // off by the end of the image gives just the entries that fit whole.
  for (uint32_t k = 1; k < symtab->size / 16; k++) {
    const size_t at = size_t{symtab->offset} + size_t{k} * 16;
    if (at + 16 > image.size()) break;
    elf32_symbol s;
    if (!string_in(image, strings, get(image, at, 4, h.big), &s.name)) s.name.clear();
    s.value = get(image, at + 4, 4, h.big);
    s.size = get(image, at + 8, 4, h.big);
    s.info = static_cast<uint8_t>(get(image, at + 12, 1, h.big));
    s.other = static_cast<uint8_t>(get(image, at + 13, 1, h.big));
    s.shndx = static_cast<uint16_t>(get(image, at + 14, 2, h.big));
    symbols.push_back(s);
  }
  return symbols;
}

// Checks neither the magic nor the class, so damaged images still yield headers for the checkers
// to judge. Header entries are taken at the fixed ELF32 sizes, not at the sizes the file header
// states.
elf32_headers read_elf32(const std::string &image) {
  elf32_headers h;
  // Has to be set before any field is read, as u16 and u32 below take the order from h.big. Values
  // other than 2 read as little-endian.
  h.big = image.size() > 5 && image[5] == 2;
  auto u16 = [&](size_t at) { return get(image, at, 2, h.big); };
  auto u32 = [&](size_t at) { return get(image, at, 4, h.big); };
  h.type = static_cast<uint16_t>(u16(16));
  h.machine = static_cast<uint16_t>(u16(18));
  h.entry = u32(24);
  h.phoff = u32(28);
  h.shoff = u32(32);
  uint32_t phnum = u16(44), shnum = u16(48);
  h.shstrndx = u16(50);
  // Counts too large for 16 bits are kept in section header 0: the section count in its size
  // (+20), the name-table index in its link (+24) and the program header count in its info (+28).
  // The file header then holds 0, 0xffff and 0xffff in their place.
  if (h.shoff != 0) {
    if (shnum == 0) shnum = u32(h.shoff + 20);
    if (h.shstrndx == 0xffff) h.shstrndx = u32(h.shoff + 24);
    if (phnum == 0xffff && u32(h.shoff + 28) != 0) phnum = u32(h.shoff + 28);
  }
  for (uint32_t i = 0; i < shnum; i++) {
    size_t at = h.shoff + size_t{i} * SHDR;
    elf32_section s;
    s.name_offset = u32(at);
    s.type = u32(at + 4);
    s.flags = u32(at + 8);
    s.addr = u32(at + 12);
    s.offset = u32(at + 16);
    s.size = u32(at + 20);
    s.link = u32(at + 24);
    s.info = u32(at + 28);
    s.align = u32(at + 32);
    s.entsize = u32(at + 36);
    h.sections.push_back(s);
  }
  // A second pass, because the name table is itself one of the sections just read. A name that
  // starts past the image or has no NUL before its end stays empty.
  if (h.shstrndx < h.sections.size()) {
    size_t base = h.sections[h.shstrndx].offset;
    for (elf32_section &s : h.sections) {
      size_t at = base + s.name_offset;
      size_t end = at < image.size() ? image.find('\0', at) : std::string::npos;
      if (end != std::string::npos) s.name = image.substr(at, end - at);
    }
  }
  for (uint32_t i = 0; i < phnum; i++) {
    size_t at = h.phoff + size_t{i} * PHDR;
    // The eight words are in file order, which is also the member order of elf32_segment; the
    // braces depend on the two agreeing.
    h.segments.push_back({u32(at), u32(at + 4), u32(at + 8), u32(at + 12), u32(at + 16), u32(at + 20),
                          u32(at + 24), u32(at + 28)});
  }
  return h;
}

// Unlike the dynamic check, this one goes on after a section runs past the file, so later reads of
// the image have to allow for missing bytes.
std::vector<std::string> check_elf32_layout(const std::string &image) {
  std::vector<std::string> problems;
  elf32_headers h = read_elf32(image);
  auto fail = [&](const std::string &what) { problems.push_back(what); };
  auto u32 = [&](size_t at) { return get(image, at, 4, h.big); };
  const uint32_t count = static_cast<uint32_t>(h.sections.size());

  // File ranges: the file header, the program headers, the section headers
  // and every section with file bytes.
  struct range {
    uint64_t begin, end;
    std::string what;
  };
  std::vector<range> ranges = {{0, 52, "file header"}};
  // Ends are computed in 64 bits, so a huge offset shows up as a range past the file and not as
  // one wrapped round to its start.
  if (!h.segments.empty()) ranges.push_back({h.phoff, h.phoff + uint64_t{PHDR} * h.segments.size(), "program headers"});
  if (h.shoff != 0) ranges.push_back({h.shoff, h.shoff + uint64_t{SHDR} * count, "section headers"});
  for (uint32_t i = 1; i < count; i++) {
    const elf32_section &s = h.sections[i];
    if (s.type == 8 || s.size == 0) continue;
    if (uint64_t{s.offset} + s.size > image.size()) fail("section " + s.name + " runs past the end of the file");
    ranges.push_back({s.offset, uint64_t{s.offset} + s.size, "section " + s.name});
  }
  // Once sorted by start, comparing neighbours is enough to notice that an overlap exists, though
  // not every overlapping pair is named. Ranges that just touch pass: the file header ends at 52
  // and the program headers may begin there.
  std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); i++)
    if (ranges[i].begin < ranges[i - 1].end) fail(ranges[i - 1].what + " overlaps " + ranges[i].what);

  for (const elf32_segment &p : h.segments) {
    if (p.type != 1) continue;
    // With an alignment of 0x1000, offset 0x1234 and address 0x11234 agree: both leave 0x234.
    // Alignments 0 and 1 demand nothing, and 0 could not be divided by.
    if (p.align > 1 && (p.offset % p.align) != (p.vaddr % p.align))
      fail("PT_LOAD at " + std::to_string(p.vaddr) + ": offset and address disagree modulo the alignment");
    for (uint32_t i = 1; i < count; i++) {
      const elf32_section &s = h.sections[i];
      if (!(s.flags & 2) || (s.flags & 0x80000000) || s.type == 8 || s.size == 0) continue;
      if (s.addr < p.vaddr || s.addr >= uint64_t{p.vaddr} + p.memsz) continue;
      // A section must lie as far into the segment in the file as in memory: for a segment at
      // offset 0x1000 and address 0x8000, a section at 0x8100 belongs at offset 0x1100. Its end
      // must also be within the segment's file bytes.
      if (s.offset - p.offset != s.addr - p.vaddr || uint64_t{s.offset} + s.size > uint64_t{p.offset} + p.filesz)
        fail("section " + s.name + " is not where its PT_LOAD puts its address");
    }
  }

  const elf32_section *names = h.shstrndx < count ? &h.sections[h.shstrndx] : nullptr;
  if (count != 0 && !names) fail("section-name table index out of range");
  for (uint32_t i = 1; i < count; i++) {
    const elf32_section &s = h.sections[i];
    if (names && s.name_offset >= names->size) fail("name offset of section " + std::to_string(i) + " out of range");
    if (s.link >= count) fail("sh_link of " + s.name + " out of range");
    // sh_info is a section index with flag 0x40 (SHF_INFO_LINK) or for types 4 and 9 (SHT_RELA and
    // SHT_REL); elsewhere it means something else, such as the symbol count tested below.
    bool info_is_index = (s.flags & 0x40) || s.type == 4 || s.type == 9;
    if (info_is_index && s.info >= count) fail("sh_info of " + s.name + " out of range");
    if (s.type != 2) continue;
    if (s.entsize != 16 || s.size % 16 != 0) {
      fail("symbol table entry size");
      continue;
    }
    const elf32_section *strings = s.link < count ? &h.sections[s.link] : nullptr;
    // last_local starts at the null symbol, which counts as local: a table without other locals
    // needs sh_info 1, and one with locals 1 and 2 needs 3.
    uint32_t symbols = s.size / 16, last_local = 0;
    bool global_seen = false;
    for (uint32_t k = 1; k < symbols; k++) {
      size_t at = s.offset + size_t{k} * 16;
      uint32_t name = u32(at);
      // The table may run past the end of the image here, so a missing info byte is taken as 0, a
      // local binding.
      uint8_t bind = static_cast<uint8_t>(image.size() > at + 12 ? static_cast<uint8_t>(image[at + 12]) >> 4 : 0);
      if (strings && name >= strings->size) fail("name of symbol " + std::to_string(k) + " out of range");
      if (bind == 0) {
        if (global_seen) fail("local symbol " + std::to_string(k) + " after a global one");
        last_local = k;
      } else {
        global_seen = true;
      }
    }
    if (s.info != last_local + 1) fail(".symtab sh_info is not the local count + 1");
  }
  return problems;
}

// Index 0 is taken by the null section header with empty contents, so the first add returns 1 and
// sections_ and data_ share their indexes from the start.
elf32_builder::elf32_builder(bool big, uint16_t type, uint16_t machine) : big_(big), type_(type), machine_(machine) {
  sections_.push_back({});  // header 0
  data_.push_back("");
}

uint32_t elf32_builder::add(const std::string &name, uint32_t type, uint32_t flags, const std::string &data,
                            uint32_t link, uint32_t info, uint32_t align, uint32_t entsize, uint32_t addr,
                            uint32_t size_override) {
  elf32_section s;
  s.name = name;
  s.type = type;
  s.flags = flags;
  s.addr = addr;
  // An override of 0 counts as not given, so non-empty data cannot be given a header size of 0
  // this way. An override changes the header alone; the stored bytes remain those of data.
  s.size = size_override ? size_override : static_cast<uint32_t>(data.size());
  s.link = link;
  s.info = info;
  s.align = align;
  s.entsize = entsize;
  sections_.push_back(s);
  // A NOBITS section still pushes an empty entry, which keeps data_ in step with sections_.
  data_.push_back(type == SHT_NOBITS ? "" : data);
  return static_cast<uint32_t>(sections_.size() - 1);
}

// The section's offset is not known until build runs, so its index is kept beside the segment; a
// negative index leaves the segment's own offset in force.
void elf32_builder::add_segment(const elf32_segment &segment, int offset_of_section) {
  segments_.push_back({segment, offset_of_section});
}

std::string elf32_builder::u32(uint32_t value) const {
  std::string s;
  put(s, 0, 4, value, big_);
  return s;
}

std::string elf32_builder::u16(uint32_t value) const {
  std::string s;
  put(s, 0, 2, value, big_);
  return s;
}

// Works on copies of the queued sections, so build can be called again after more additions;
// built_ is replaced each time.
std::string elf32_builder::build() {
  // The name table: equal names share their string.
  std::vector<elf32_section> all = sections_;
  std::vector<std::string> data = data_;
  if (names_) {
    // The leading NUL serves as the empty name at offset 0, used by header 0 and unnamed sections.
    // ".text" followed by ".data" then go to offsets 1 and 7.
    std::string table(1, '\0');
    std::map<std::string, uint32_t> placed;
    elf32_section names;
    names.name = ".shstrtab";
    names.type = 3;
    names.align = 1;
    // Added before names are placed, so that the table holds its own name too. Its size is set
    // after the loop, when the string is complete.
    all.push_back(names);
    for (elf32_section &s : all) {
      if (s.name.empty()) continue;
      auto found = placed.find(s.name);
      if (found == placed.end()) {
        found = placed.emplace(s.name, static_cast<uint32_t>(table.size())).first;
        table += s.name;
        table += '\0';
      }
      s.name_offset = found->second;
    }
    all.back().size = static_cast<uint32_t>(table.size());
    data.push_back(table);
  }

  std::string image(EHDR, '\0');
  image[0] = 0x7f;
  image[1] = 'E';
  image[2] = 'L';
  image[3] = 'F';
  image[4] = 1;
  image[5] = big_ ? 2 : 1;
  image[6] = 1;
  uint32_t phoff = segments_.empty() ? 0 : EHDR;
  // Reserves room for the program headers now, since they must precede the contents but need
  // section offsets that are found below.
  image.resize(EHDR + segments_.size() * PHDR);
  for (size_t i = 1; i < all.size(); i++) {
    // Sections without file bytes get the current end as their offset, with no padding and nothing
    // appended.
    if (all[i].type == SHT_NOBITS || data[i].empty()) {
      all[i].offset = static_cast<uint32_t>(image.size());
      continue;
    }
    while (image.size() % 4) image += '\0';
    // Contents start on a multiple of 4 whatever the section's align says: from a length of 54,
    // two NUL bytes bring it to 56.
    all[i].offset = static_cast<uint32_t>(image.size());
    image += data[i];
  }
  while (image.size() % 4) image += '\0';
  uint32_t shoff = static_cast<uint32_t>(image.size());
  uint32_t count = static_cast<uint32_t>(all.size());
  uint32_t shstrndx = names_ ? count - 1 : 0;
  // Must come before the headers are written, since header 0 is the first of them; the file header
  // fields set at the end defer to these values.
  if (count >= 0xff00) all[0].size = count;
  if (shstrndx >= 0xff00) all[0].link = shstrndx;
  for (const elf32_section &s : all) {
    size_t at = image.size();
    image.resize(at + SHDR);
    // In the file order of a section header, which read_elf32 reads back at the same offsets.
    uint32_t fields[] = {s.name_offset, s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info, s.align, s.entsize};
    for (unsigned f = 0; f < 10; f++) put(image, at + 4 * f, 4, fields[f], big_);
  }
  for (size_t i = 0; i < segments_.size(); i++) {
    // Changes a copy, so the queued segment keeps its given offset for a later build.
    elf32_segment p = segments_[i].first;
    if (segments_[i].second >= 0) p.offset = all[static_cast<size_t>(segments_[i].second)].offset;
    uint32_t fields[] = {p.type, p.offset, p.vaddr, p.paddr, p.filesz, p.memsz, p.flags, p.align};
    for (unsigned f = 0; f < 8; f++) put(image, EHDR + i * PHDR + 4 * f, 4, fields[f], big_);
  }
  // Written last, when phoff, shoff and the counts are known. Bytes not set here, such as the
  // flags word at 36, stay 0 from the initial fill.
  put(image, 16, 2, type_, big_);
  put(image, 18, 2, machine_, big_);
  put(image, 20, 4, 1, big_);
  put(image, 24, 4, entry_, big_);
  put(image, 28, 4, phoff, big_);
  put(image, 32, 4, shoff, big_);
  put(image, 40, 2, EHDR, big_);
  put(image, 42, 2, segments_.empty() ? 0 : PHDR, big_);
  put(image, 44, 2, static_cast<uint32_t>(segments_.size()), big_);
  put(image, 46, 2, SHDR, big_);
  put(image, 48, 2, count >= 0xff00 ? 0 : count, big_);
  put(image, 50, 2, shstrndx >= 0xff00 ? 0xffff : shstrndx, big_);
  built_ = all;
  return image;
}

}  // namespace zt
