// Follows a branch of a linked ARM image from its call site to where it
// arrives: the instructions of veneers and PLT entries are run on a small
// machine (registers, a stack, the image's loaded bytes) until a branch
// lands on a function of the image's symbol table, or a load of the PC
// reads a PLT's GOT slot (the call then leaves the image for the symbol of
// that slot's R_ARM_JUMP_SLOT record).  Known: B, BL and BLX in ARM and
// Thumb forms (Thumb-2 B.W and conditional B.W too), BX and BLX of a
// register, LDR of the PC or a register from a literal, a register or
// the stack, MOVW/MOVT in both forms, the data-processing instructions of
// ARM (immediate and shifted-register operands), the Thumb high-register
// MOV and ADD, PUSH and POP, SG and NOPs; ARM instructions run under
// their condition, the flags set by TST, TEQ, CMP and CMN of known values
// (a condition on unknown flags stops the run).  Images of either byte order,
// BE8 code (little-endian instructions in a big-endian image) too.  Works
// from the ELF32 layout alone and shares nothing with the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/elf32_image.h"

namespace zt {

struct branch_arrival {
  bool ok = false;
  uint32_t address = 0;              // where the path ends (bit 0 clear)
  bool thumb = false;                // the state it arrives in
  std::vector<std::string> symbols;  // the functions there, or the imported symbol
  bool imported = false;             // left through a PLT's GOT slot
  std::vector<uint32_t> path;        // the instructions run, call site first
  std::string error;

  bool arrives_at(const std::string &name) const {
    for (const std::string &s : symbols)
      if (s == name) return true;
    return false;
  }
};

class branch_follower {
 public:
  explicit branch_follower(const std::string &image) : image_(image), h_(read_elf32(image)) {
    if (image_.size() >= 40) be8_ = h_.big && (get_u32(image_, 36, true) & 0x00800000u) != 0;
    read_symbols();
    read_jump_slots();
  }

  const elf32_headers &headers() const { return h_; }

  // Functions of the image by address (bit 0 clear), with their state; a
  // veneer's own symbol (one whose name starts with "__" and ends with
  // "_from_thumb", "_from_arm" or "_veneer", or is an ARMv4 BX veneer
  // "__bx_rN", or names a "Thunk_") is no arrival.
  struct function {
    std::string name;
    bool thumb;
  };
  const std::multimap<uint32_t, function> &functions() const { return functions_; }
  // The address and state of the function named name; false when there is
  // none.
  bool find(const std::string &name, uint32_t &address, bool &thumb) const {
    for (const auto &[at, f] : all_functions_)
      if (f.name == name) {
        address = at;
        thumb = f.thumb;
        return true;
      }
    return false;
  }
  // One more place where following stops (a trampoline, say).
  void add_stop(uint32_t address, const std::string &name, bool thumb) {
    functions_.insert({address & ~1u, {name, thumb}});
  }

  // Runs from the branch at site (in Thumb state when thumb) until it
  // arrives; at most limit instructions.  With from_call false, site may
  // be the entry of a veneer instead of a branch.
  // registers gives known values of registers (r0-r14) at the start.
  branch_arrival follow(uint32_t site, bool thumb, bool from_call = true, unsigned limit = 48,
                        const std::map<unsigned, uint32_t> &registers = {}) const {
    branch_arrival out;
    machine m;
    m.pc = site;
    m.thumb = thumb;
    for (const auto &[r, value] : registers)
      if (r < 15) m.r[r] = {value, true};
    for (unsigned step = 0; step < limit; step++) {
      out.path.push_back(m.pc);
      const uint32_t at = m.pc;
      bool branched = false;
      std::string import;
      const std::string problem = m.thumb ? thumb_step(m, branched, import) : arm_step(m, branched, import);
      if (!problem.empty()) {
        out.error = problem + " at 0x" + hex(at) + (m.thumb ? " (Thumb)" : " (ARM)");
        return out;
      }
      if (!import.empty()) {
        out.ok = out.imported = true;
        out.symbols.push_back(import);
        out.address = m.pc;
        out.thumb = m.thumb;
        return out;
      }
      if (step == 0 && !branched && from_call) {
        out.error = "no branch at the call site 0x" + hex(at);
        return out;
      }
      if (!branched) continue;
      auto [first, last] = functions_.equal_range(m.pc);
      if (first == last) continue;
      out.ok = true;
      out.address = m.pc;
      out.thumb = m.thumb;
      for (auto i = first; i != last; ++i) out.symbols.push_back(i->second.name);
      return out;
    }
    out.error = "no arrival within " + std::to_string(limit) + " instructions";
    return out;
  }

 private:
  struct reg {
    uint32_t value = 0;
    bool known = false;
  };
  struct machine {
    reg r[16];
    uint32_t pc = 0;
    bool thumb = false;
    std::map<uint32_t, reg> stack;
    bool flags_known = false;
    bool n = false, z = false, c = false, v = false;
    machine() { r[13] = {0xfff00000u, true}; }
  };

  static std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%x", v);
    return text;
  }
  static uint32_t sign_extend(uint32_t value, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    return (value ^ m) - m;
  }

  // The bytes of address .. address + size - 1 inside one loaded section
  // with contents: their file offset, or -1.
  int64_t offset_of(uint32_t address, uint32_t size) const {
    for (const elf32_section &s : h_.sections)
      if ((s.flags & 2) && s.type != 8 && address >= s.addr && uint64_t{address} + size <= uint64_t{s.addr} + s.size &&
          uint64_t{s.offset} + (address - s.addr) + size <= image_.size())
        return static_cast<int64_t>(s.offset + (address - s.addr));
    return -1;
  }
  bool fetch16(uint32_t address, uint32_t &out) const {
    const int64_t at = offset_of(address, 2);
    if (at < 0) return false;
    const auto b0 = static_cast<unsigned char>(image_[at]), b1 = static_cast<unsigned char>(image_[at + 1]);
    out = h_.big && !be8_ ? (b0 << 8 | b1) : (b1 << 8 | b0);
    return true;
  }
  bool fetch32(uint32_t address, uint32_t &out) const {
    const int64_t at = offset_of(address, 4);
    if (at < 0) return false;
    out = get_u32(image_, static_cast<size_t>(at), h_.big && !be8_);
    return true;
  }
  bool load(const machine &m, uint32_t address, reg &out) const {
    if (auto i = m.stack.find(address); i != m.stack.end()) {
      out = i->second;
      return true;
    }
    const int64_t at = offset_of(address, 4);
    if (at < 0) return false;
    out = {get_u32(image_, static_cast<size_t>(at), h_.big), true};
    return true;
  }

  // A load into rt from address; a load of the PC branches (interworking
  // by bit 0), or leaves the image through a GOT slot.
  std::string load_into(machine &m, unsigned rt, uint32_t address, bool &branched, std::string &import) const {
    if (rt == 15) {
      if (auto slot = jump_slots_.find(address); slot != jump_slots_.end()) {
        import = slot->second;
        return "";
      }
    }
    reg value;
    if (!load(m, address, value)) return "load from unmapped 0x" + hex(address);
    if (rt != 15) {
      m.r[rt] = value;
      return "";
    }
    return branch_to(m, value, true, branched);
  }
  static std::string branch_to(machine &m, reg target, bool interwork, bool &branched) {
    if (!target.known) return "branch to an unknown value";
    if (interwork) m.thumb = (target.value & 1) != 0;
    m.pc = target.value & (m.thumb ? ~1u : ~3u);
    branched = true;
    return "";
  }

  static bool condition_holds(const machine &m, uint32_t cond) {
    bool holds = true;
    switch (cond >> 1) {
      case 0: holds = m.z; break;
      case 1: holds = m.c; break;
      case 2: holds = m.n; break;
      case 3: holds = m.v; break;
      case 4: holds = m.c && !m.z; break;
      case 5: holds = m.n == m.v; break;
      case 6: holds = !m.z && m.n == m.v; break;
      default: break;
    }
    return (cond & 1) ? !holds : holds;
  }

  std::string arm_step(machine &m, bool &branched, std::string &import) const {
    const uint32_t a = m.pc;
    uint32_t w;
    if ((a & 3) != 0 || !fetch32(a, w)) return "no ARM instruction";
    const uint32_t pc_value = a + 8;
    m.pc = a + 4;
    auto value_of = [&](unsigned r) { return r == 15 ? reg{pc_value, true} : m.r[r]; };
    if ((w & 0xfe000000u) == 0xfa000000u) {  // BLX (immediate)
      m.thumb = true;
      m.pc = pc_value + (sign_extend(w & 0xffffff, 24) << 2) + ((w >> 23) & 2);
      branched = true;
      return "";
    }
    if ((w >> 28) == 0xf) return "unknown instruction 0x" + hex(w);
    if ((w >> 28) != 0xe) {
      if (!m.flags_known) return "condition on unknown flags";
      if (!condition_holds(m, w >> 28)) return "";
    }
    if ((w & 0x0e000000u) == 0x0a000000u) {  // B, BL
      m.pc = pc_value + (sign_extend(w & 0xffffff, 24) << 2);
      branched = true;
      return "";
    }
    if ((w & 0x0fffffd0u) == 0x012fff10u) return branch_to(m, value_of(w & 15), true, branched);  // BX, BLX
    if ((w & 0x0fffff00u) == 0x0320f000u) return "";                                              // hints
    if ((w & 0x0fb00000u) == 0x03000000u) {                                                         // MOVW, MOVT
      const unsigned rd = (w >> 12) & 15;
      const uint32_t imm = ((w >> 4) & 0xf000) | (w & 0xfff);
      if (w & 0x00400000u) {
        if (!m.r[rd].known) return "MOVT of an unknown register";
        m.r[rd].value = (m.r[rd].value & 0xffff) | imm << 16;
      } else {
        m.r[rd] = {imm, true};
      }
      if (rd == 15) return "MOVW/MOVT of the PC";
      return "";
    }
    if ((w & 0x0e500000u) == 0x04100000u) {  // LDR (immediate)
      const unsigned rn = (w >> 16) & 15, rt = (w >> 12) & 15;
      const reg base = value_of(rn);
      if (!base.known) return "load from an unknown base";
      const uint32_t offset_address = (w & 0x00800000u) ? base.value + (w & 0xfff) : base.value - (w & 0xfff);
      const bool pre = (w & 0x01000000u) != 0;
      if ((!pre || (w & 0x00200000u)) && rn != 15) m.r[rn] = {offset_address, true};
      return load_into(m, rt, pre ? offset_address : base.value, branched, import);
    }
    if ((w & 0x0c000000u) == 0) {  // data processing
      if (!(w & 0x02000000u) && (w & 0x10)) return "unknown instruction 0x" + hex(w);
      const unsigned opcode = (w >> 21) & 15, rn = (w >> 16) & 15, rd = (w >> 12) & 15;
      reg operand;
      if (w & 0x02000000u) {
        const unsigned rotate = ((w >> 8) & 15) * 2;
        const uint32_t imm = w & 0xff;
        operand = {rotate ? (imm >> rotate) | (imm << (32 - rotate)) : imm, true};
      } else {
        operand = value_of(w & 15);
        const unsigned type = (w >> 5) & 3, amount = (w >> 7) & 31;
        const uint32_t v = operand.value;
        switch (type) {
          case 0: operand.value = amount ? v << amount : v; break;
          case 1: operand.value = amount ? v >> amount : 0; break;
          case 2: operand.value = static_cast<uint32_t>(static_cast<int32_t>(v) >> (amount ? amount : 31)); break;
          default:
            if (!amount) return "RRX";
            operand.value = (v >> amount) | (v << (32 - amount));
        }
      }
      const reg first = value_of(rn);
      reg result{0, operand.known && (first.known || opcode == 13 || opcode == 15)};
      switch (opcode) {
        case 0: result.value = first.value & operand.value; break;
        case 1: result.value = first.value ^ operand.value; break;
        case 2: result.value = first.value - operand.value; break;
        case 3: result.value = operand.value - first.value; break;
        case 4: result.value = first.value + operand.value; break;
        case 12: result.value = first.value | operand.value; break;
        case 13: result.value = operand.value; break;
        case 14: result.value = first.value & ~operand.value; break;
        case 15: result.value = ~operand.value; break;
        case 8:
        case 9:
        case 10:
        case 11: {  // TST, TEQ, CMP, CMN: the flags
          m.flags_known = first.known && operand.known;
          if (!m.flags_known) return "";
          const uint64_t a = first.value, b = operand.value;
          uint32_t r = 0;
          if (opcode == 8) r = first.value & operand.value;
          if (opcode == 9) r = first.value ^ operand.value;
          if (opcode == 10) {
            r = first.value - operand.value;
            m.c = a >= b;
            m.v = ((first.value ^ operand.value) & (first.value ^ r)) >> 31;
          }
          if (opcode == 11) {
            r = first.value + operand.value;
            m.c = a + b > 0xffffffffu;
            m.v = (~(first.value ^ operand.value) & (first.value ^ r)) >> 31;
          }
          m.n = r >> 31;
          m.z = r == 0;
          return "";
        }
        default: return "unknown instruction 0x" + hex(w);
      }
      if (rd == 15) return branch_to(m, result, true, branched);
      m.r[rd] = result;
      return "";
    }
    return "unknown instruction 0x" + hex(w);
  }

  std::string thumb_step(machine &m, bool &branched, std::string &import) const {
    const uint32_t a = m.pc;
    uint32_t h;
    if ((a & 1) != 0 || !fetch16(a, h)) return "no Thumb instruction";
    const uint32_t pc_value = a + 4;
    auto value_of = [&](unsigned r) { return r == 15 ? reg{pc_value, true} : m.r[r]; };
    if ((h & 0xf800) == 0xe800 || (h & 0xf000) == 0xf000) {
      uint32_t h2;
      if (!fetch16(a + 2, h2)) return "no Thumb instruction";
      m.pc = a + 4;
      return thumb32_step(m, a, h, h2, branched, import);
    }
    m.pc = a + 2;
    if ((h & 0xf000) == 0xd000 && ((h >> 8) & 15) < 14) {  // B<cond>, taken
      m.pc = pc_value + (sign_extend(h & 0xff, 8) << 1);
      branched = true;
      return "";
    }
    if ((h & 0xf800) == 0xe000) {  // B
      m.pc = pc_value + (sign_extend(h & 0x7ff, 11) << 1);
      branched = true;
      return "";
    }
    if ((h & 0xff00) == 0x4700) {  // BX, BLX (register); BX PC goes to ARM at the next word
      const unsigned rm = (h >> 3) & 15;
      return branch_to(m, rm == 15 ? reg{pc_value & ~3u, true} : m.r[rm], true, branched);
    }
    if ((h & 0xff00) == 0x4600 || (h & 0xff00) == 0x4400) {  // MOV, ADD (high registers)
      const unsigned rd = (h & 7) | ((h >> 4) & 8), rm = (h >> 3) & 15;
      const reg source = value_of(rm), before = value_of(rd);
      reg result = source;
      if ((h & 0xff00) == 0x4400) result = {before.value + source.value, before.known && source.known};
      if (rd == 15) return branch_to(m, {result.value | 1, result.known}, false, branched);
      m.r[rd] = result;
      return "";
    }
    if ((h & 0xf800) == 0x4800)  // LDR (literal)
      return load_into(m, (h >> 8) & 7, (pc_value & ~3u) + ((h & 0xff) << 2), branched, import);
    if ((h & 0xf000) == 0x9000) {  // STR, LDR (SP relative)
      const unsigned rt = (h >> 8) & 7;
      const uint32_t address = m.r[13].value + ((h & 0xff) << 2);
      if (h & 0x0800) return load_into(m, rt, address, branched, import);
      m.stack[address] = m.r[rt];
      return "";
    }
    if ((h & 0xfe00) == 0xb400) {  // PUSH
      const uint32_t list = (h & 0xff) | ((h & 0x100) ? 0x4000 : 0);
      uint32_t address = m.r[13].value - 4 * static_cast<uint32_t>(__builtin_popcount(list));
      m.r[13].value = address;
      for (unsigned r = 0; r < 16; r++)
        if (list & (1u << r)) {
          m.stack[address] = m.r[r];
          address += 4;
        }
      return "";
    }
    if ((h & 0xfe00) == 0xbc00) {  // POP
      const uint32_t list = (h & 0xff) | ((h & 0x100) ? 0x8000 : 0);
      uint32_t address = m.r[13].value;
      reg pc;
      for (unsigned r = 0; r < 16; r++)
        if (list & (1u << r)) {
          reg value;
          if (!load(m, address, value)) return "pop from unmapped 0x" + hex(address);
          (r == 15 ? pc : m.r[r]) = value;
          address += 4;
        }
      m.r[13].value = address;
      if (list & 0x8000) return branch_to(m, pc, true, branched);
      return "";
    }
    if ((h & 0xff0f) == 0xbf00) return "";  // NOP and the other hints
    return "unknown instruction 0x" + hex(h);
  }

  std::string thumb32_step(machine &m, uint32_t a, uint32_t h1, uint32_t h2, bool &branched,
                           std::string &import) const {
    const uint32_t pc_value = a + 4;
    if (h1 == 0xe97f && h2 == 0xe97f) return "";  // SG
    if ((h1 & 0xf800) == 0xf000 && (h2 & 0x8000)) {
      const uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
      if ((h2 & 0x5000) == 0) {  // B<cond>.W
        if (((h1 >> 6) & 15) >= 14) return "unknown instruction 0x" + hex(h1 << 16 | h2);
        const uint32_t v = s << 20 | j2 << 19 | j1 << 18 | (h1 & 0x3f) << 12 | (h2 & 0x7ff) << 1;
        m.pc = pc_value + sign_extend(v, 21);
        branched = true;
        return "";
      }
      const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
      const uint32_t offset = sign_extend(s << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3ff) << 12 | (h2 & 0x7ff) << 1, 25);
      if ((h2 & 0x5000) == 0x4000) {  // BLX: to ARM
        m.thumb = false;
        m.pc = ((pc_value & ~3u) + offset) & ~3u;
      } else {  // BL, B.W
        m.pc = pc_value + offset;
      }
      branched = true;
      return "";
    }
    if ((h1 & 0xfb70) == 0xf240 && !(h2 & 0x8000)) {  // MOVW, MOVT
      const unsigned rd = (h2 >> 8) & 15;
      const uint32_t imm = (h1 & 0xf) << 12 | ((h1 >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xff);
      if (rd == 15) return "MOVW/MOVT of the PC";
      if (h1 & 0x80) {
        if (!m.r[rd].known) return "MOVT of an unknown register";
        m.r[rd].value = (m.r[rd].value & 0xffff) | imm << 16;
      } else {
        m.r[rd] = {imm, true};
      }
      return "";
    }
    if ((h1 & 0xff7f) == 0xf85f) {  // LDR.W (literal)
      const uint32_t base = pc_value & ~3u, imm = h2 & 0xfff;
      return load_into(m, h2 >> 12, (h1 & 0x80) ? base + imm : base - imm, branched, import);
    }
    if ((h1 & 0xfff0) == 0xf8d0) {  // LDR.W (immediate)
      const reg base = m.r[h1 & 15];
      if (!base.known) return "load from an unknown base";
      return load_into(m, h2 >> 12, base.value + (h2 & 0xfff), branched, import);
    }
    return "unknown instruction 0x" + hex(h1 << 16 | h2);
  }

  static bool is_veneer_name(const std::string &name) {
    auto ends_with = [&](const char *tail) {
      const std::string t = tail;
      return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (name.rfind("__", 0) != 0) return false;
    return ends_with("_from_thumb") || ends_with("_from_arm") || ends_with("_veneer") || name.rfind("__bx_r", 0) == 0 ||
           name.find("Thunk_") != std::string::npos;
  }

  void read_symbols() {
    const elf32_section *symtab = section_named(h_, ".symtab");
    if (!symtab || symtab->link >= h_.sections.size()) return;
    const elf32_section &strings = h_.sections[symtab->link];
    for (uint64_t k = 1; k < symtab->size / 16; k++) {
      const uint64_t at = symtab->offset + k * 16;
      if (at + 16 > image_.size()) break;
      const uint32_t name = get_u32(image_, at, h_.big), value = get_u32(image_, at + 4, h_.big);
      const auto info = static_cast<unsigned char>(image_[at + 12]);
      const uint32_t shndx = h_.big ? (static_cast<unsigned char>(image_[at + 14]) << 8 |
                                       static_cast<unsigned char>(image_[at + 15]))
                                    : (static_cast<unsigned char>(image_[at + 15]) << 8 |
                                       static_cast<unsigned char>(image_[at + 14]));
      if ((info & 15) != 2 || shndx == 0 || name >= strings.size || uint64_t{strings.offset} + name >= image_.size())
        continue;
      const std::string text = image_.c_str() + strings.offset + name;
      const function f{text, (value & 1) != 0};
      all_functions_.insert({value & ~1u, f});
      if (!is_veneer_name(text)) functions_.insert({value & ~1u, f});
    }
  }

  // The GOT slots of R_ARM_JUMP_SLOT records, with their symbols' names.
  void read_jump_slots() {
    for (const elf32_section &rel : h_.sections) {
      if (rel.type != 9 || rel.link >= h_.sections.size()) continue;
      const elf32_section &symbols = h_.sections[rel.link];
      if (symbols.link >= h_.sections.size()) continue;
      const elf32_section &strings = h_.sections[symbols.link];
      for (uint64_t k = 0; k < rel.size / 8; k++) {
        const uint64_t at = rel.offset + k * 8;
        if (at + 8 > image_.size()) break;
        const uint32_t where = get_u32(image_, at, h_.big), info = get_u32(image_, at + 4, h_.big);
        const uint64_t sym = symbols.offset + uint64_t{info >> 8} * 16;
        if ((info & 0xff) != 22 || sym + 16 > image_.size()) continue;
        const uint32_t name = get_u32(image_, sym, h_.big);
        if (name >= strings.size || uint64_t{strings.offset} + name >= image_.size()) continue;
        jump_slots_[where] = image_.c_str() + strings.offset + name;
      }
    }
  }

  std::string image_;
  elf32_headers h_;
  bool be8_ = false;
  std::multimap<uint32_t, function> functions_, all_functions_;
  std::map<uint32_t, std::string> jump_slots_;
};

}  // namespace zt
