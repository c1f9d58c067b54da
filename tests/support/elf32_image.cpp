#include "support/elf32_image.h"

#include <algorithm>
#include <map>

namespace zt {

namespace {

constexpr uint32_t SHT_NOBITS = 8;
constexpr size_t EHDR = 52, SHDR = 40, PHDR = 32;

uint32_t get(const std::string &image, size_t offset, unsigned width, bool big) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; i++) {
    size_t at = offset + (big ? i : width - 1 - i);
    value = (value << 8) | (at < image.size() ? static_cast<unsigned char>(image[at]) : 0u);
  }
  return value;
}

void put(std::string &image, size_t offset, unsigned width, uint32_t value, bool big) {
  if (image.size() < offset + width) image.resize(offset + width);
  for (unsigned i = 0; i < width; i++)
    image[offset + (big ? width - 1 - i : i)] = static_cast<char>(value >> (8 * i));
}

}  // namespace

void put_u16(std::string &image, size_t offset, uint32_t value, bool big) { put(image, offset, 2, value, big); }
void put_u32(std::string &image, size_t offset, uint32_t value, bool big) { put(image, offset, 4, value, big); }
uint32_t get_u32(const std::string &image, size_t offset, bool big) { return get(image, offset, 4, big); }

const elf32_section *section_named(const elf32_headers &h, const std::string &name) {
  for (const elf32_section &s : h.sections)
    if (s.name == name) return &s;
  return nullptr;
}

elf32_headers read_elf32(const std::string &image) {
  elf32_headers h;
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
    h.segments.push_back({u32(at), u32(at + 4), u32(at + 8), u32(at + 12), u32(at + 16), u32(at + 20),
                          u32(at + 24), u32(at + 28)});
  }
  return h;
}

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
  if (!h.segments.empty()) ranges.push_back({h.phoff, h.phoff + uint64_t{PHDR} * h.segments.size(), "program headers"});
  if (h.shoff != 0) ranges.push_back({h.shoff, h.shoff + uint64_t{SHDR} * count, "section headers"});
  for (uint32_t i = 1; i < count; i++) {
    const elf32_section &s = h.sections[i];
    if (s.type == 8 || s.size == 0) continue;
    if (uint64_t{s.offset} + s.size > image.size()) fail("section " + s.name + " runs past the end of the file");
    ranges.push_back({s.offset, uint64_t{s.offset} + s.size, "section " + s.name});
  }
  std::sort(ranges.begin(), ranges.end(), [](const range &a, const range &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); i++)
    if (ranges[i].begin < ranges[i - 1].end) fail(ranges[i - 1].what + " overlaps " + ranges[i].what);

  for (const elf32_segment &p : h.segments) {
    if (p.type != 1) continue;
    if (p.align > 1 && (p.offset % p.align) != (p.vaddr % p.align))
      fail("PT_LOAD at " + std::to_string(p.vaddr) + ": offset and address disagree modulo the alignment");
    for (uint32_t i = 1; i < count; i++) {
      const elf32_section &s = h.sections[i];
      if (!(s.flags & 2) || (s.flags & 0x80000000) || s.type == 8 || s.size == 0) continue;
      if (s.addr < p.vaddr || s.addr >= uint64_t{p.vaddr} + p.memsz) continue;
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
    bool info_is_index = (s.flags & 0x40) || s.type == 4 || s.type == 9;
    if (info_is_index && s.info >= count) fail("sh_info of " + s.name + " out of range");
    if (s.type != 2) continue;
    if (s.entsize != 16 || s.size % 16 != 0) {
      fail("symbol table entry size");
      continue;
    }
    const elf32_section *strings = s.link < count ? &h.sections[s.link] : nullptr;
    uint32_t symbols = s.size / 16, last_local = 0;
    bool global_seen = false;
    for (uint32_t k = 1; k < symbols; k++) {
      size_t at = s.offset + size_t{k} * 16;
      uint32_t name = u32(at);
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
  s.size = size_override ? size_override : static_cast<uint32_t>(data.size());
  s.link = link;
  s.info = info;
  s.align = align;
  s.entsize = entsize;
  sections_.push_back(s);
  data_.push_back(type == SHT_NOBITS ? "" : data);
  return static_cast<uint32_t>(sections_.size() - 1);
}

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

std::string elf32_builder::build() {
  // The name table: equal names share their string.
  std::vector<elf32_section> all = sections_;
  std::vector<std::string> data = data_;
  if (names_) {
    std::string table(1, '\0');
    std::map<std::string, uint32_t> placed;
    elf32_section names;
    names.name = ".shstrtab";
    names.type = 3;
    names.align = 1;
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
  image.resize(EHDR + segments_.size() * PHDR);
  for (size_t i = 1; i < all.size(); i++) {
    if (all[i].type == SHT_NOBITS || data[i].empty()) {
      all[i].offset = static_cast<uint32_t>(image.size());
      continue;
    }
    while (image.size() % 4) image += '\0';
    all[i].offset = static_cast<uint32_t>(image.size());
    image += data[i];
  }
  while (image.size() % 4) image += '\0';
  uint32_t shoff = static_cast<uint32_t>(image.size());
  uint32_t count = static_cast<uint32_t>(all.size());
  uint32_t shstrndx = names_ ? count - 1 : 0;
  if (count >= 0xff00) all[0].size = count;
  if (shstrndx >= 0xff00) all[0].link = shstrndx;
  for (const elf32_section &s : all) {
    size_t at = image.size();
    image.resize(at + SHDR);
    uint32_t fields[] = {s.name_offset, s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info, s.align, s.entsize};
    for (unsigned f = 0; f < 10; f++) put(image, at + 4 * f, 4, fields[f], big_);
  }
  for (size_t i = 0; i < segments_.size(); i++) {
    elf32_segment p = segments_[i].first;
    if (segments_[i].second >= 0) p.offset = all[static_cast<size_t>(segments_[i].second)].offset;
    uint32_t fields[] = {p.type, p.offset, p.vaddr, p.paddr, p.filesz, p.memsz, p.flags, p.align};
    for (unsigned f = 0; f < 8; f++) put(image, EHDR + i * PHDR + 4 * f, 4, fields[f], big_);
  }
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
