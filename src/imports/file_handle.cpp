#include "imports/file_handle.hpp"

#include "platform/linux/fileio.hpp"

namespace quorvel {

std::expected<std::uint64_t, std::error_code> open_import_file(const ImportFileHandle& handle) {
  auto file = open_file_with_size(handle.os_file);
  if (!file) return std::unexpected(file.error());
  return file->size();
}

std::optional<Bytes> read_file_range(const ImportFileHandle& handle, std::uint64_t start, std::uint64_t end) {
  // The reader sizes its buffer as end - start: a reversed range would ask
  // for an impossible allocation.
  if (end < start) return std::nullopt;
  auto bytes = read_file_at_offset(handle.os_file, start, end);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace quorvel
