#include "content/content_source.hpp"

namespace quorvel {

std::string debug_string(const AnyFileHandle& handle) {
  if (const auto* system = std::get_if<AnyFileHandle::System>(&handle.value)) {
    return "System(" + debug_value(system->handle) + ")";
  }
  if (const auto* blob = std::get_if<AnyFileHandle::Blob>(&handle.value)) {
    return "Blob(" + debug_value(blob->bytes) + ")";
  }
  return "RemoteBlock(" + debug_value(std::get<AnyFileHandle::RemoteBlock>(handle.value).remote) + ")";
}

}  // namespace quorvel
