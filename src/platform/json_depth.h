#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The deepest nesting of JSON text from outside (a peer, a server, a file) that
// the program accepts. Parsers may cope with more, but what is parsed is later
// dumped, copied, merged or redacted by recursive code.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no array or object in `text` nests deeper than `maxDepth` levels
// (a top-level object is level 1). Brackets inside strings do not count. The
// scan is iterative and does not check the rest of the syntax: it runs before
// the parser, so that nothing recursive ever sees a deeper document.
bool jsonNestingWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

} // namespace platform
