#include "imports/media_preview.hpp"

namespace quorvel {

ContentId MediaPreview::content_id() const {
  return std::visit([](const auto& preview) { return preview.content_id; }, value);
}

void encode(Writer& w, const MediaPreview& preview) {
  w.variant(static_cast<std::uint32_t>(preview.value.index()));
  std::visit([&](const auto& variant) { w.put(variant); }, preview.value);
}

void decode(Reader& r, MediaPreview& preview) {
  if (r.variant(kMediaPreviewVariantCount) == 0) {
    preview.value = r.read<ShowPreview>();
  } else {
    preview.value = r.read<TrackPreview>();
  }
}

std::string debug_string(const MediaPreview& preview) {
  return std::visit([](const auto& variant) { return debug_value(variant); }, preview.value);
}

}  // namespace quorvel
