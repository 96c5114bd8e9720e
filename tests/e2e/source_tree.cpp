/*
 * Returns the source path the build compiles in as HC_SOURCE_DIR.
 */
#include "source_tree.h"

namespace hctest {

std::string SourceTree() { return HC_SOURCE_DIR; }

}  // namespace hctest
