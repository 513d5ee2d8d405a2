/*
 * Counts open brackets in one pass, with two flags that keep string contents out of the count, and
 * stops at the first bracket beyond the limit.
 */
#include "platform/json_depth.h"

namespace platform {

bool jsonNestingWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // In "a\"[" the escaped quote does not end the string, so the bracket stays uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            // Unguarded, a stray closer would wrap the unsigned depth, and the next opener would
            // bring it to 0, hiding a level.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace platform
