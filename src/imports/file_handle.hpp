#pragma once
// Reading a local file given to the importer, by its handle.

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "content/content_source.hpp"
#include "encoding/compact.hpp"

namespace quorvel {

// The file's length in bytes; the file itself is not kept open.
std::expected<std::uint64_t, std::error_code> open_import_file(const ImportFileHandle& handle);

// The bytes from offset `start` up to `end` (exclusive); none when they
// cannot be read, or when `end` lies before `start`.
std::optional<Bytes> read_file_range(const ImportFileHandle& handle, std::uint64_t start, std::uint64_t end);

}  // namespace quorvel
