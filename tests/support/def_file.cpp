// def_file.cpp - the tests' reader of the module definition (def_file.h).
#include "def_file.h"

#include <fstream>
#include <regex>

namespace vt {

def_table read_def_file() {
  def_table table;
  std::ifstream in(VANTREL_DEF_FILE);
  const std::regex numbered(R"(^\s+(\w+)(\s*=\s*(\w+))?\s+@(\d+)\s+NONAME(\s+DATA)?\s*$)");
  const std::regex named(R"(^\s+(\w+)\s*$)");
  std::string line;
  bool in_exports = false;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find(';'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("EXPORTS", 0) == 0) in_exports = true;
    if (!in_exports) continue;
    std::smatch m;
    if (std::regex_match(line, m, numbered)) {
      table.numbered[std::stoi(m[4])] = {m[1], m[3].matched ? m[3].str() : m[1].str()};
    } else if (std::regex_match(line, m, named)) {
      table.named.insert(m[1]);
    }
  }
  return table;
}

}  // namespace vt
