#include "support/elf32_image.h"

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
