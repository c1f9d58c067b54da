// Archives built byte by byte for tests: member headers, the symbol map in
// each of its forms, a long-name table, thin archives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zt::ar {

// Longer text is cut to the width as shorter text is filled, so the header fields after it keep
// their places.
inline std::string padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// A member header: date, owner and group 0, mode 644.
inline std::string header(const std::string &name, uint64_t size, const std::string &end = "`\n") {
  return padded(name, 16) + padded("0", 12) + padded("0", 6) + padded("0", 6) + padded("644", 8) +
         padded(std::to_string(size), 10) + end;
}

// Most significant byte first: be(8, 4) gives 00 00 00 08. Bits above the given width are dropped.
inline std::string be(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>(value >> (8 * i));
  return out;
}

inline std::string le32(uint64_t value) {
  std::string out;
  for (int i = 0; i < 4; i++) out += static_cast<char>(value >> (8 * i));
  return out;
}

enum class map_form { none, sysv, sym64, bsd, bsd_slash, bsd_sorted };

// An archive image: a symbol map of the chosen form naming members by
// index, an optional "//" table, then the members (in a thin archive only
// their headers).
struct image {
  struct entry {
    // Written as given, so the caller supplies any ending or reference, as in "one.o/" or "/0".
    std::string name;  // the header's name field
    std::string data;
  };
  std::vector<entry> members;
  // The index must be below members.size() whenever a map is built, since it is used unchecked.
  std::vector<std::pair<std::string, size_t>> symbols;  // name, member index
  std::string long_names;
  bool thin = false;

  image &add(const std::string &name, const std::string &data) {
    members.push_back({name, data});
    return *this;
  }

  // Every position takes a fixed width, so the length of the result depends on the form and the
  // symbols, not on the positions. build() relies on this.
  std::string map_member(map_form form, const std::vector<uint64_t> &positions) const {
    std::string strings;
    std::vector<uint64_t> offsets;
    for (const auto &symbol : symbols) {
      // Only the BSD forms store these offsets; "alpha" and "beta" get 0 and 6. The SysV forms
      // match names to positions by order alone.
      offsets.push_back(strings.size());
      strings += symbol.first + '\0';
    }
    std::string body;
    switch (form) {
      case map_form::none: return "";
      case map_form::sysv:
      case map_form::sym64: {
        int word = form == map_form::sysv ? 4 : 8;
        body = be(symbols.size(), word);
        for (const auto &symbol : symbols) body += be(positions[symbol.second], word);
        body += strings;
        // The size field leaves out the pad byte that brings an odd body to an even length.
        return header(form == map_form::sysv ? "/" : "/SYM64/", body.size()) + body + (body.size() & 1 ? "\n" : "");
      }
      case map_form::bsd:
      case map_form::bsd_slash:
      case map_form::bsd_sorted:
        // The length of the entry array in bytes, not a count: three symbols give 24.
        body = le32(8 * symbols.size());
        for (size_t i = 0; i < symbols.size(); i++) body += le32(offsets[i]) + le32(positions[symbols[i].second]);
        body += le32(strings.size()) + strings;
        if (form == map_form::bsd_sorted) {
          // The explicit length keeps the four NULs, which a plain C string would lose. The name
          // counts towards the member's size.
          std::string name("__.SYMDEF SORTED\0\0\0\0", 20);
          return header("#1/20", body.size() + 20) + name + body + (body.size() & 1 ? "\n" : "");
        }
        return header(form == map_form::bsd ? "__.SYMDEF" : "__.SYMDEF/", body.size()) + body +
               (body.size() & 1 ? "\n" : "");
    }
    return "";
  }

  std::string build(map_form form = map_form::none) const {
    std::vector<uint64_t> positions(members.size(), 0);
    std::string names;
    if (!long_names.empty())
      names = header("//", long_names.size()) + long_names + (long_names.size() & 1 ? "\n" : "");
    // The map is built here with zero positions just to learn its length.
    uint64_t at = 8 + map_member(form, positions).size() + names.size();
    std::string body;
    for (size_t i = 0; i < members.size(); i++) {
      // With no map or table, a first member of 5 bytes starts at 8 and the next at 74: 60 for the
      // header, 5 of data, 1 of padding.
      positions[i] = at;
      std::string m = header(members[i].name, members[i].data.size());
      // A thin header still states the data's size, but the next header follows it directly.
      if (!thin) m += members[i].data + (members[i].data.size() & 1 ? "\n" : "");
      body += m;
      at += m.size();
    }
    // Now that the loop has filled in the positions, the map is built again with the real ones.
    return (thin ? "!<thin>\n" : "!<arch>\n") + map_member(form, positions) + names + body;
  }
};

}  // namespace zt::ar
