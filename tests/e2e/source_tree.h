// Where the project's source tree is, as the build knows it: for the tests
// that read the files that ship. Kept out of the tests' own sources, so
// that they compile the same in any clone (and come from the compiler's
// cache); only source_tree.cpp holds the path.
#pragma once

#include <string>

namespace hctest {

std::string SourceTree();

}  // namespace hctest
