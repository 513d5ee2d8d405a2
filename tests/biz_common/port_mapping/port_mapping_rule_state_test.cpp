/*
 * Checks the two JSON bodies of the port mapping handshake: the SYN text is compared byte for
 * byte, while the SYN-ACK reader is fed well-formed, odd and oversized payloads.
 */
#include "biz_common/port_mapping/port_mapping_rule_state.h"

#include <gtest/gtest.h>

namespace {

TEST(SynBody, CompactWithSortedKeys) {
    EXPECT_EQ(port_mapping::buildSynBody("127.0.0.1", 3389),
              R"({"target_host":"127.0.0.1","target_port":3389,"version":1})");
    // Host names from the rule list are escaped, not spliced in.
    EXPECT_EQ(port_mapping::buildSynBody("a\"b", 1), R"({"target_host":"a\"b","target_port":1,"version":1})");
}

TEST(SynAckBody, ReadLeniently) {
    // A payload that is not a JSON object, nests too deeply or is too long counts as unparsed.
    // Within an object, a field of an unusable type falls back to false or 0. The number 1 passes
    // for true, 2.7 is cut to 2, and 99999999999 exceeds a 32-bit int and becomes 0.
    const struct {
        std::string payload;
        bool parsed;
        bool ok;
        int version;
    } cases[] = {
        {R"({"ok":true})", true, true, 0},
        {R"({"ok":true,"version":2,"extra":"x"})", true, true, 2},
        {R"({"ok":false,"version":1})", true, false, 1},
        {R"({})", true, false, 0},
        {R"({"ok":null,"version":null})", true, false, 0},
        {R"({"ok":"yes","version":"2"})", true, false, 0},
        {R"({"ok":1,"version":2.7})", true, true, 2},
        {R"({"ok":true,"version":99999999999})", true, true, 0},
        {"[true]", false, false, 0},
        {"not json", false, false, 0},
        {"", false, false, 0},
        {std::string(70, '[') + std::string(70, ']'), false, false, 0},
        {R"({"ok":true,"pad":")" + std::string(8192, 'p') + R"("})", false, false, 0},
    };
    for (const auto &c : cases) {
        const auto body = port_mapping::parseSynAckBody(c.payload);
        EXPECT_EQ(body.parsed, c.parsed) << c.payload.substr(0, 60);
        EXPECT_EQ(body.ok, c.ok) << c.payload.substr(0, 60);
        EXPECT_EQ(body.version, c.version) << c.payload.substr(0, 60);
    }
}

} // namespace
