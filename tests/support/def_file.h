// def_file.h - libport/vantrel.def as the tests read it: every numbered
// line with the name it stands under and the function it leads to, and the
// calls with a name only.
#ifndef VANTREL_DEF_FILE_H
#define VANTREL_DEF_FILE_H

#include <map>
#include <set>
#include <string>

namespace vt {

struct def_entry {
  std::string name;    // the name on the line: an alias for the second number of a pair
  std::string target;  // the entry point it leads to (the name itself unless an alias)
};

struct def_table {
  std::map<int, def_entry> numbered;  // by number
  std::set<std::string> named;        // calls with a name and no number
};

// Reads the module definition the build used (VANTREL_DEF_FILE); empty
// tables when it cannot be read.
def_table read_def_file();

}  // namespace vt

#endif  // VANTREL_DEF_FILE_H
