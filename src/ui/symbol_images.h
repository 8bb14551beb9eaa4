#pragma once

#include <QString>
#include <optional>
#include <string_view>

#include "template_image.h"

namespace kadorina {

// The small pictures the program shows beside its controls, named after the
// macOS system symbols it would use there ("rectangle.lefthalf.filled",
// "keyboard", "exclamationmark.triangle.fill", "arrow.counterclockwise",
// "pause.circle", "command", and the other snap targets' rectangles). We draw
// them ourselves as vectors: Linux desktops have no such set, and icon themes
// differ. Straight edges are snapped to whole pixels, so they stay sharp at
// 15 pixels beside each other. Stateless.
class SymbolImages {
  public:
    SymbolImages() = delete;

    // The symbol `name` as a template image `height` points tall (its width
    // follows its shape), or nothing for a name we do not draw.
    static std::optional<TemplateImage> image(std::string_view name, double height = 15,
                                              QString accessibilityDescription = {});
};

}  // namespace kadorina
