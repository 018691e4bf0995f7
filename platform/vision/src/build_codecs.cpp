// Linked only into tests and tools, which run from the build outside any
// bundle: they name the build's picture codecs module for themselves, and for
// the helpers they start, unless whoever started them named one already.

#include <cstdlib>

namespace {

const bool kBuildCodecsNamed = [] { return ::setenv("TARNWELL_IMAGE_CODECS", TARNWELL_BUILD_IMAGE_CODECS, 0) == 0; }();

}  // namespace
