// The plain reader of the peer's clipboard messages against the general reader
// of every message: whatever the plain one takes, the general one takes with
// the same values.
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "modules/coreapp/control/ipc_svr_proxy/service_message_readers.h"

namespace {

// What both readers are reduced to, so that == can compare them member by member. The initial
// values are never taken for a result: a refusal travels as an empty optional, which keeps a
// refused message apart from one whose handle is 0 and whose data is empty.
struct Reading {
    int cmd = 0;
    int32_t handle = 0;
    std::string data;
    bool operator==(const Reading &o) const { return cmd == o.cmd && handle == o.handle && data == o.data; }
};

// Runs the fast path alone. Its outputs are looked at only after it reports success, so whatever a
// refusal leaves in them cannot reach a comparison.
std::optional<Reading> plainReading(const std::string &payload) {
    Reading r;
    ClipboardMessage message;
    if (!readPlainClipboardMessage(payload, &r.cmd, &message)) {
        return std::nullopt;
    }
    r.handle = message.handle;
    r.data = message.data;
    return r;
}

// As the proxy reads a message that the plain reader leaves: commands 19 and 20 only.
std::optional<Reading> generalReading(const std::string &payload) {
    // The general path refuses by throwing, so a Poco exception from the parse, from reading cmd
    // or from building the message turns into an empty result. An exception of another type is not
    // caught here and fails the test.
    try {
        const Poco::JSON::Object::Ptr object = readServiceMessage(payload);
        Reading r;
        r.cmd = object->getValue<int>("cmd");
        // Checked before the message is built, because the general reader parses other commands
        // too. The row with cmd 18 has a usable handle and data and is turned away at this point.
        if (r.cmd != 19 && r.cmd != 20) {
            return std::nullopt;
        }
        const ClipboardMessage message = clipboardMessageOf(object);
        r.handle = message.handle;
        r.data = message.data;
        return r;
    } catch (const Poco::Exception &) {
        return std::nullopt;
    }
}

// nested(2) gives "[[]]". In the rows the arrays sit inside the message object, which is a level
// itself: nested(63) makes 64 levels and is taken, nested(64) makes 65 and is refused.
std::string nested(size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The rule runs one way: what the plain reader takes, the general one must take with equal values.
// The plain reader may refuse a good message, since that only leaves it to the general one, so
// rows with true, false are correct.
TEST(ServiceMessageReaders, ThePlainReaderTakesOnlyWhatTheGeneralReaderTakesWithTheSameValues) {
    // Left without its closing brace so that rows can append members before closing it. Used as it
    // stands, it is the cut message.
    const std::string plain = R"({"cmd":19,"handle":4,"data":"UkVR")";
    const struct {
        const char *what;
        std::string payload;
        bool general; // the general reader takes it
        bool fast;    // the plain reader takes it
    } cases[] = {
        {"the plain form", plain + "}", true, true},
        {"its members in another order", R"({"data":"UkVR","handle":-7,"cmd":20})", true, true},
        {"white space around and inside", " \r\n\t{ \"cmd\" : 20 ,\"handle\":0,\"data\":\"\"}\n", true, true},
        {"escapes that stay ASCII", R"({"cmd":19,"handle":4,"data":"U\/k\u0056R\n"})", true, true},
        {"escaped member names", R"({"c\u006dd":19,"handle":4,"data":"UkVR"})", true, true},
        // Reported by an independent check: the plain reader took these, the general one does not.
        {"another member with text that is not UTF-8", plain + ",\"x\":\"\xFF\"}", false, false},
        {"a byte-order mark", "\xEF\xBB\xBF" + plain + "}", false, false},
        {"text after a zero byte", plain + "}" + std::string("\0junk", 5), false, false},
        {"a zero byte at the end", plain + "}" + std::string("\0", 1), false, false},
        {"a lone low surrogate in another member", plain + R"(,"x":"\udc00"})", false, false},
        {"a lone low surrogate in the data", R"({"cmd":19,"handle":4,"data":"\udc00"})", false, false},
        {"a lone high surrogate in the data", R"({"cmd":19,"handle":4,"data":"\ud800"})", false, false},
        {"text that is not UTF-8 in the data", "{\"cmd\":19,\"handle\":4,\"data\":\"\xC3\"}", false, false},
        {"a surrogate written as UTF-8", plain + ",\"x\":\"\xED\xA0\x80\"}", false, false},
        {"a number beyond 64 bits in another member", plain + ",\"x\":123456789012345678901234567890}", false, false},
        {"200 KB of brackets", std::string(200000, '['), false, false},
        {"200 KB of brackets in another member", plain + ",\"x\":" + std::string(200000, '[') + "}", false, false},
        {"nesting one level beyond the limit", plain + ",\"x\":" + nested(64) + "}", false, false},
        // Left to the general reader, which takes them.
        {"nesting at the limit", plain + ",\"x\":" + nested(63) + "}", true, false},
        {"another member", plain + R"(,"x":1})", true, false},
        {"text beyond ASCII in the data", "{\"cmd\":19,\"handle\":4,\"data\":\"\xC3\xA9\"}", true, false},
        {"a pair of surrogates in the data", R"({"cmd":19,"handle":4,"data":"\ud83d\ude00"})", true, false},
        {"a zero character in the data", R"({"cmd":19,"handle":4,"data":"a\u0000b"})", true, false},
        {"numbers written as decimals", R"({"cmd":19.0,"handle":4.0,"data":"UkVR"})", true, false},
        {"a handle written as text", R"({"cmd":20,"handle":"5","data":"UlNQ"})", true, false},
        {"a member given twice", R"({"cmd":19,"handle":4,"handle":5,"data":"UkVR"})", true, false},
        // Refused by both.
        {"a handle beyond 32 bits", R"({"cmd":19,"handle":2147483648,"data":"UkVR"})", false, false},
        {"no data", R"({"cmd":19,"handle":4,"x":1})", false, false},
        {"another command", R"({"cmd":18,"handle":4,"data":"UkVR"})", false, false},
        {"a cut message", plain, false, false},
        {"text after the object", plain + "}x", false, false},
        {"a trailing comma", plain + ",}", false, false},
        {"a comment", plain + "/**/}", false, false},
        {"a control character in the data", "{\"cmd\":19,\"handle\":4,\"data\":\"a\tb\"}", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Reading> general = generalReading(c.payload);
        const std::optional<Reading> fast = plainReading(c.payload);
        // Both verdicts are pinned, not just their relation. A plain reader that began to refuse
        // its own form would still keep the rule, and only these expectations would show it. They
        // are EXPECTs so that one bad row does not hide the rows after it.
        EXPECT_EQ(general.has_value(), c.general);
        EXPECT_EQ(fast.has_value(), c.fast);
        if (fast && general) {
            EXPECT_TRUE(*fast == *general) << fast->data << " / " << general->data;
        } else if (fast) {
            // Does not depend on the table: a new row that wrongly lists false, true would pass
            // the two expectations above and still fail here.
            ADD_FAILURE() << "the plain reader took what the general reader refuses";
        }
    }
}

} // namespace
