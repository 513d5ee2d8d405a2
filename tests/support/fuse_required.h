#pragma once

// Tests that need FUSE (a /dev/fuse this user can open, fusermount3) skip on a
// host without it, except where the run says FUSE must be there
// (QUILLON_REQUIRE_FUSE=1, which CI sets, as its set-up installs fuse3): a
// missing FUSE then fails the test instead of hiding behind a skip.
//
//   void SetUp() override { QUILLON_NEED_FUSE(missingReason); }
//
// missingReason: why FUSE cannot be used here, empty when it can.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quillon::test {

inline bool fuseRequired() {
    const char *required = std::getenv("QUILLON_REQUIRE_FUSE");
    return required && std::string(required) == "1";
}

} // namespace quillon::test

#define QUILLON_NEED_FUSE(missingReason)                                                                               \
    do {                                                                                                               \
        const std::string quillonFuseMissing_ = (missingReason);                                                       \
        if (!quillonFuseMissing_.empty()) {                                                                            \
            if (quillon::test::fuseRequired()) {                                                                       \
                FAIL() << "FUSE is required here (QUILLON_REQUIRE_FUSE=1) but missing: " << quillonFuseMissing_;       \
            }                                                                                                          \
            GTEST_SKIP() << "no FUSE on this host: " << quillonFuseMissing_;                                           \
        }                                                                                                              \
    } while (0)
