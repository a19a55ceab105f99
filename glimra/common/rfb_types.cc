#include "glimra/common/rfb_types.h"

#include "glimra/common/interfaces.h"
#include "glimra/logger/logger.h"

namespace glimra {

std::string Rectangle::String() const {
  return logger::Sprintf("(%d,%d) (width: %d, height: %d), Enc= %d", X, Y, Width, Height,
                         Enc ? Enc->Type() : 0);
}

std::string Color::String() const { return logger::Sprintf("{%d %d %d}", R, G, B); }

}  // namespace glimra
