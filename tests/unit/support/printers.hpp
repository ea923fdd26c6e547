#pragma once
// How test failures print the records they compare.

#include <ostream>

#include "imports/media_preview.hpp"

namespace quorvel {

inline void PrintTo(const MediaPreview& v, std::ostream* out) { *out << debug_string(v); }

}  // namespace quorvel
