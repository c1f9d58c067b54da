// The real static link's bit of C++: a sorted set of words through the
// standard library (strings, a set, a stream and an exception caught).
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

extern "C" const char *program_sorted_words(const char *text) {
  static std::string joined;
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.insert(word);
  try {
    if (words.size() > 3) throw std::runtime_error(std::to_string(words.size()) + " words");
  } catch (const std::exception &e) {
    joined = e.what();
    joined += ":";
  }
  for (const std::string &word : words) joined += " " + word;
  return joined.c_str();
}
