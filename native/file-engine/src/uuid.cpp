// The UUIDs live in ov_base; this unit only keeps the file engine's names.
#include "uuid.hpp"
