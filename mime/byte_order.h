#pragma once

#include <string>

#include "mime/charset.h"

namespace qvx {

// `text` in `charset` without a byte-order mark at its start. A text part names its set in
// Content-type, so its bytes carry none (a reader would show it as a character). A converter
// that begins UTF-16 or UTF-32 with one, in its own byte order, has the mark taken off and the
// units put in the order the bare name means, big-endian; a text that begins with U+FEFF loses
// it the same way. Sets without a mark give the text unchanged.
std::string WithoutByteOrderMark(std::string text, TMimeChar charset);

}  // namespace qvx
