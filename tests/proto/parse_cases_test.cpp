// How the parser treats what a peer may send: members it does not know, two
// members of one oneof, invalid UTF-8 in string fields (the whole message is
// refused) against raw bytes fields (never checked), packed and unpacked
// repeated numbers, ten-byte negative varints, -0.0, and unlisted enum numbers.
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "clipboard.pb.h"
#include "connect.pb.h"
#include "general.pb.h"
#include "hex.h"
#include "input_event.pb.h"
#include "main.pb.h"
#include "notification.pb.h"
#include "port_mapping.pb.h"
#include "rpc_file_transfer.pb.h"
#include "rpc_main.pb.h"
#include "rpc_message.pb.h"
#include "zorb.pb.h"

namespace {

using google::protobuf::Message;
using zq_proto::test::fromHex;
using zq_proto::test::toHex;

// One row of the table: bytes a peer might send, the message type that reads them, the expected
// verdict and what must hold afterwards. Rows are built by accepts and rejects, listed in
// parseCases, and handed by gtest one at a time to ParseAsTheWireRulesSay, which makes a fresh
// message from the prototype, parses the bytes and calls check only after a successful parse.
struct ParseCase {
    // Becomes the last part of the gtest name, so it must be unique within the suite and use only
    // letters, digits and underscores.
    std::string name;
    // Points at the generated default instance of the type. The row does not own it, and the test
    // calls only New() and GetTypeName() on it.
    const Message *prototype;
    std::string hex;
    bool parses;
    // Gets the quoted text as its second argument so that a check can compare the re-serialized
    // bytes with it. Empty for rows that must fail.
    std::function<void(const Message &, const std::string &hex)> check;
};

// M cannot be deduced from the arguments, so each row names it, as in accepts<RpcRequest>(...).
// Check is deduced from the lambda.
template <class M, class Check> ParseCase accepts(std::string name, std::string hex, Check check) {
    // The wrapper turns a check on the concrete type into one on the base type. The static_cast
    // holds because the test creates its message from this same row's M prototype, so prototype
    // and cast must keep naming the same M.
    return {std::move(name), &M::default_instance(), std::move(hex), true,
            [check](const Message &m, const std::string &h) { check(static_cast<const M &>(m), h); }};
}

// There is no check to pass: after a failed parse the message may be partly filled, and nothing is
// promised about its contents.
template <class M> ParseCase rejects(std::string name, std::string hex) {
    return {std::move(name), &M::default_instance(), std::move(hex), false, nullptr};
}

// Unknown members and unlisted enum numbers must go back out unchanged.
void expectSameBytes(const Message &m, const std::string &hex) {
    // The quoted text goes through fromHex and toHex so both sides have the same form, whatever
    // its spacing. Protobuf writes known fields first, in field order, and unknown ones after
    // them, so a row using this must list its bytes that way: in 08 01 48 01 the unknown field 9
    // comes last.
    EXPECT_EQ(toHex(m.SerializeAsString()), toHex(fromHex(hex)));
}

// The varint of -1: 64 one-bits split into groups of seven give nine full groups (ff, with the
// continuation bit set) and one last bit (01). A negative int32 or enum is sign-extended to 64
// bits first, so it takes the same ten bytes.
const std::string m1 = "ff ff ff ff ff ff ff ff ff 01";

// To read a row, split each tag into field number and wire type: tag = number * 8 + type, with
// type 0 for a varint, 1 for eight bytes, 2 for length-prefixed data and 5 for four bytes. So 12
// 01 ff is field 2, length 1, byte ff. When a nested row is edited, each enclosing length has to
// be recounted too.
std::vector<ParseCase> parseCases() {
    using namespace zq_pb;
    return {
        // A member number from a newer peer: parsed, kept, which unset.
        accepts<RpcRequest>("RpcRequestUnknownMember26", "0a 02 08 09 d2 01 00",
                            [](const RpcRequest &m, const std::string &h) {
                                // The tag d2 01 decodes to 0x52 + 128 = 210 = 26 * 8 + 2, which is
                                // field 26 with a length, here zero. Since the parser cannot tie
                                // it to the oneof, no case is selected, and code that switches on
                                // which_case() must cope with WHICH_NOT_SET on a request that has
                                // a valid header.
                                EXPECT_EQ(m.which_case(), RpcRequest::WHICH_NOT_SET);
                                EXPECT_EQ(m.request_header().request_id(), 9);
                                // Proves that the member was stored as an unknown field and not
                                // dropped, so the byte comparison below can succeed.
                                EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
                                expectSameBytes(m, h);
                            }),
        accepts<zq_pb::Message>("MessageUnknownMember28", "e2 01 00",
                                [](const zq_pb::Message &m, const std::string &h) {
                                    // e2 01 is 0x62 + 128 = 226 = 28 * 8 + 2, field 28. A set case
                                    // here would mean the number has been taken by a real member,
                                    // and the row would need a new unused number.
                                    EXPECT_EQ(m.which_case(), zq_pb::Message::WHICH_NOT_SET);
                                    expectSameBytes(m, h);
                                }),
        accepts<zq_pb::Message>("MessageNoBytes", "",
                                [](const zq_pb::Message &m, const std::string &) {
                                    // Zero bytes are a valid message, so a successful parse alone
                                    // does not tell a receiver that anything was sent.
                                    EXPECT_EQ(m.which_case(), zq_pb::Message::WHICH_NOT_SET);
                                    EXPECT_EQ(m.seq(), 0);
                                }),
        accepts<RpcRequest>("RpcRequestHeaderPresentButZero", "0a 00",
                            [](const RpcRequest &m, const std::string &) {
                                // 0a 00 is field 1 with length zero. A sub-message has presence,
                                // so this differs from leaving it out even though both read an id
                                // of 0, as the next row shows.
                                EXPECT_TRUE(m.has_request_header());
                                EXPECT_EQ(m.request_header().request_id(), 0);
                            }),
        accepts<RpcRequest>("RpcRequestHeaderAbsent", "",
                            [](const RpcRequest &m, const std::string &) {
                                EXPECT_FALSE(m.has_request_header());
                                // Reading an absent sub-message returns its default instance, so
                                // the getter gives 0 without a has_ test. Only
                                // has_request_header() separates the two situations.
                                EXPECT_EQ(m.request_header().request_id(), 0);
                            }),

        // Two members of one oneof: the last one on the wire wins; the same
        // member twice merges.
        accepts<RpcRequest>(
            "RpcRequestTwoMembersLastWins", "12 02 20 01 4a 00",
            [](const RpcRequest &m, const std::string &) { EXPECT_EQ(m.which_case(), RpcRequest::kClipRequest); }),
        accepts<zq_pb::Message>("MessageTwoMembersLastWins", "1a 00 da 01 00",
                                [](const zq_pb::Message &m, const std::string &) {
                                    // da 01 is 0x5a + 128 = 218 = 27 * 8 + 2, field 27. The
                                    // earlier field 3 is discarded when this one arrives.
                                    EXPECT_EQ(m.which_case(), zq_pb::Message::kPortMappingFrame);
                                }),
        accepts<SystemStateChange>("SystemStateChangeTwoMembersLastWins", "0a 00 12 00",
                                   [](const SystemStateChange &m, const std::string &) {
                                       // Both members are empty, so the choice rests on their
                                       // order alone and not on which one carries data.
                                       EXPECT_EQ(m.which_case(), SystemStateChange::kCursorShape);
                                   }),
        accepts<SimpleAction>(
            "SimpleActionParamsLastWins", "22 00 1a 00",
            [](const SimpleAction &m, const std::string &) { EXPECT_EQ(m.params_case(), SimpleAction::kKeyToggle); }),
        accepts<FileTransferFtpRequest>("FtpRequestTwoMembersLastWins", "2a 00 52 00",
                                        [](const FileTransferFtpRequest &m, const std::string &) {
                                            // 2a is field 5 and 52 is field 10 (10 * 8 + 2 = 82).
                                            // Selecting the second clears the first.
                                            EXPECT_EQ(m.which_case(), FileTransferFtpRequest::kReadDir);
                                        }),
        accepts<FileTransferFtpRequest>("FtpRequestSameMemberMerges", "1a 02 10 05 1a 02 18 07",
                                        [](const FileTransferFtpRequest &m, const std::string &) {
                                            // An ASSERT inside a check returns from that lambda
                                            // only, which is enough to skip the reads that depend
                                            // on it.
                                            ASSERT_EQ(m.which_case(), FileTransferFtpRequest::kFileAsk);
                                            // The first occurrence holds only 10 05 and the second
                                            // only 18 07. Seeing both 5 and 7 shows that the
                                            // second was merged into the first; had it replaced
                                            // it, last_modified would read 0.
                                            EXPECT_EQ(m.file_ask().last_modified(), 5u);
                                            EXPECT_EQ(m.file_ask().file_size(), 7u);
                                        }),
        accepts<ZorbOperate>(
            "ZorbOperateMember2Then5", "12 00 2a 00",
            [](const ZorbOperate &m, const std::string &) { EXPECT_EQ(m.which_case(), ZorbOperate::kNotifyProcess); }),
        accepts<ZorbOperate>("ZorbOperateSettingTwiceMerges",
                             "1a 0d 10 01 0a 01 04 22 06 0a 01 61 12 01 62 1a 0b 0a 01 05 22 06 0a 01 61 12 01 63",
                             [](const ZorbOperate &m, const std::string &) {
                                 ASSERT_EQ(m.which_case(), ZorbOperate::kSetting);
                                 const ZorbSetting &s = m.setting();
                                 // The type is sent only in the first occurrence and survives the
                                 // second, because a field missing from the later bytes leaves the
                                 // earlier value alone.
                                 EXPECT_EQ(s.type(), ZorbSetting::kZorbSettingGlobal);
                                 // Repeated fields append on merge: 4 from the first occurrence,
                                 // then 5 from the second. The size is asserted because indexing
                                 // past the end is not allowed.
                                 ASSERT_EQ(s.list_vm_index_size(), 2);
                                 EXPECT_EQ(s.list_vm_index(0), 4);
                                 EXPECT_EQ(s.list_vm_index(1), 5);
                                 // The map is merged by key: a=b is overwritten by a=c, in
                                 // contrast to the list above, which grows.
                                 EXPECT_EQ(s.map_key_value().at("a"), "c");
                             }),

        // Invalid UTF-8 in a string field refuses the whole message, wherever
        // it sits; the same bytes in a bytes field pass.
        rejects<ClipboardFormat>("ClipboardFormatNameNotUtf8", "12 01 ff"),
        rejects<ClipboardFileDescriptorSegment>("FileDescriptorNameNotUtf8", "1a 03 0a 01 ff"),
        accepts<ClipboardDataBlock>(
            "ClipboardDataBlockBytesNotChecked", "1a 01 ff",
            [](const ClipboardDataBlock &m, const std::string &) { EXPECT_EQ(m.data(), "\xff"); }),
        rejects<ConnectOptions>("ConnectOptionsDeviceIdLoneC3", "4a 01 c3"),
        rejects<ConnectOptions>("ConnectOptionsClientVersionNotUtf8", "62 01 ff"),
        accepts<CursorShape>("CursorShapeBytesLoneC3", "2a 01 c3",
                             [](const CursorShape &m, const std::string &) { EXPECT_EQ(m.byte_value(), "\xc3"); }),
        rejects<Error>("ErrorMessageNotUtf8", "12 01 ff"),
        rejects<Error>("ErrorDetailNotUtf8", "1a 01 ff"),
        rejects<QuickLaunchAppIconResponse>("QuickLaunchErrorMessageNotUtf8", "12 02 00 ff"),
        rejects<QuickLaunchScanResponse>("QuickLaunchAppNameNotUtf8", "1a 03 12 01 ff"),
        rejects<UpdatePluginSettingRequest>("PluginIdNotUtf8", "0a 01 ff"),
        rejects<FileRename>("FileRenamePathNotUtf8", "0a 01 ff"),
        rejects<FileExist>("FileExistNameNotUtf8", "12 01 ff"),
        accepts<FileTransferBlock>(
            "FileTransferBlockBytesNotChecked", "1a 02 00 ff",
            [](const FileTransferBlock &m, const std::string &) { EXPECT_EQ(m.data(), std::string("\x00\xff", 2)); }),
        rejects<ZorbInfo>("ZorbInfoNameNotUtf8", "12 01 ff"),
        rejects<ZorbSetting>("ZorbSettingMapKeyNotUtf8", "22 05 0a 01 ff 12 00"),
        rejects<ZorbSetting>("ZorbSettingMapValueNotUtf8", "22 06 0a 01 61 12 01 ff"),
        rejects<SimpleAction>("SimpleActionArgsNotUtf8", "12 01 ff"),
        rejects<LaunchApp>("LaunchAppTargetPathNotUtf8", "1a 01 ff"),
        accepts<RomMessage>("RomMessageBytesNotChecked", "22 01 ff",
                            [](const RomMessage &m, const std::string &) { EXPECT_EQ(m.byte_value(), "\xff"); }),
        accepts<PortMappingFrame>(
            "PortMappingPayloadNotChecked", "2a 02 ff fe",
            [](const PortMappingFrame &m, const std::string &) { EXPECT_EQ(m.payload(), "\xff\xfe"); }),
        // The refusal reaches the top: a bad name deep inside fails the Message.
        rejects<zq_pb::Message>("MessageWithBadFileNameDeepInside", "aa 01 0a 4a 08 3a 06 1a 04 0a 02 61 ff"),

        // Packed and unpacked repeated numbers are both accepted, in any mix.
        accepts<RemoveVirtualDisplayRequest>("RemoveVirtualDisplayUnpacked", "08 01 08 02",
                                             [](const RemoveVirtualDisplayRequest &m, const std::string &) {
                                                 // 08 01 08 02 is field 1 sent twice as a plain
                                                 // varint, while a packed sender would write 0a 02 01
                                                 // 02. Each element has its own tag here.
                                                 ASSERT_EQ(m.screen_id_size(), 2);
                                                 EXPECT_EQ(m.screen_id(0), 1);
                                                 EXPECT_EQ(m.screen_id(1), 2);
                                             }),
        accepts<ZorbPlayerList>("ZorbPlayerListUnpacked", "18 00 18 03",
                                [](const ZorbPlayerList &m, const std::string &) {
                                    // The first element is 0 and still counts. Zero is omitted
                                    // only for single fields without presence, not for list
                                    // elements.
                                    ASSERT_EQ(m.list_vm_index_size(), 2);
                                    EXPECT_EQ(m.list_vm_index(1), 3);
                                }),
        accepts<ZorbPlayerList>("ZorbPlayerListMixed", "18 00 1a 02 03 04 18 05",
                                [](const ZorbPlayerList &m, const std::string &) {
                                    // Field 3 arrives as 18 00 (one value), 1a 02 03 04 (a packed
                                    // run of two) and 18 05 (one value). Elements are appended in
                                    // wire order, giving 0, 3, 4, 5. The bytes are not compared,
                                    // since serializing would write one packed run.
                                    ASSERT_EQ(m.list_vm_index_size(), 4);
                                    EXPECT_EQ(m.list_vm_index(0), 0);
                                    EXPECT_EQ(m.list_vm_index(1), 3);
                                    EXPECT_EQ(m.list_vm_index(2), 4);
                                    EXPECT_EQ(m.list_vm_index(3), 5);
                                }),
        accepts<DpiScale>("DpiScaleUnpacked", "18 64 18 7d",
                          [](const DpiScale &m, const std::string &) {
                              ASSERT_EQ(m.dpis_size(), 2);
                              // 7d is 125, which fits in one varint byte because it is below 128.
                              EXPECT_EQ(m.dpis(1), 125);
                          }),
        accepts<SystemMetrics>("SystemMetricsUnpacked", "08 01 08 02",
                               [](const SystemMetrics &m, const std::string &) {
                                   ASSERT_EQ(m.metrics_size(), 2);
                                   // Enum lists follow the same rule as integer lists: the second
                                   // value, 2, is METRIC_SETTING.
                                   EXPECT_EQ(m.metrics(1), SystemMetrics::METRIC_SETTING);
                               }),

        // Ten-byte negative varints and unlisted enum numbers.
        accepts<ClipboardFormatDataConfirm>("ClipboardErrMinusOne", "08 " + m1,
                                            [](const ClipboardFormatDataConfirm &m, const std::string &h) {
                                                // The cast lets the raw number be compared, as no
                                                // enumerator has this value.
                                                EXPECT_EQ(static_cast<int>(m.err()), -1);
                                                // A successful parse does not mean the enum is a
                                                // listed one. Code that switches on it needs a
                                                // default branch or this test.
                                                EXPECT_FALSE(ClipboardError_IsValid(m.err()));
                                                expectSameBytes(m, h);
                                            }),
        accepts<ZorbNotifySimple>("ZorbVmIndexMinusOne", "08 " + m1,
                                  [](const ZorbNotifySimple &m, const std::string &) { EXPECT_EQ(m.vm_index(), -1); }),
        accepts<TaskId>("TaskIdFileIndexMinusOne", "10 " + m1,
                        [](const TaskId &m, const std::string &) { EXPECT_EQ(m.file_index(), -1); }),
        accepts<RpcResponse>("ResponseIdMinusTwoToThe31", "0a 0b 08 80 80 80 80 f8 ff ff ff ff 01",
                             [](const RpcResponse &m, const std::string &) {
                                 // Ten bytes: 80 four times for the 28 low zero bits, f8 for three
                                 // more zeros followed by four ones, ff four times, then 01.
                                 // Together with the tag 08 that makes 11, the inner length 0b.
                                 EXPECT_EQ(m.response_header().request_id(), -2147483648LL);
                             }),
        accepts<FileEntry>("FileEntryTypeOneIsKept", "08 01",
                           [](const FileEntry &m, const std::string &h) {
                               // The number is kept as it came and not turned into 0, so a message
                               // that is passed on still carries it.
                               EXPECT_EQ(static_cast<int>(m.entry_type()), 1);
                               EXPECT_FALSE(FileType_IsValid(m.entry_type()));
                               expectSameBytes(m, h);
                           }),
        accepts<FileEntry>(
            "FileEntryTypeAboveFiveIsKept", "08 09",
            [](const FileEntry &m, const std::string &) { EXPECT_EQ(static_cast<int>(m.entry_type()), 9); }),
        accepts<CaptureChange>("CaptureChangeUnnamedFifty", "08 32",
                               [](const CaptureChange &m, const std::string &h) {
                                   // Hex 32 is decimal 50.
                                   EXPECT_EQ(static_cast<int>(m.capture_type()), 50);
                                   // The listed numbers have gaps: 50 is refused while the larger
                                   // 99 is accepted, so a range comparison could not stand in for
                                   // IsValid.
                                   EXPECT_FALSE(CaptureChange_Type_IsValid(50));
                                   EXPECT_TRUE(CaptureChange_Type_IsValid(99));
                                   expectSameBytes(m, h);
                               }),
        accepts<ConnectOptions>(
            "ConnectOptionsUnlistedType", "08 0c",
            [](const ConnectOptions &m, const std::string &) { EXPECT_EQ(static_cast<int>(m.capture_type()), 12); }),
        accepts<PortMappingFrame>(
            "PortMappingUnlistedType", "20 05",
            [](const PortMappingFrame &m, const std::string &) { EXPECT_EQ(static_cast<int>(m.type()), 5); }),

        // -0.0 is written and read back with its sign.
        accepts<Screen>("ScreenDprNegativeZero", "41 00 00 00 00 00 00 00 80",
                        [](const Screen &m, const std::string &) {
                            // Minus zero compares equal to zero, so this line would pass even if
                            // the sign were lost. The signbit line is the one that proves it.
                            EXPECT_EQ(m.dpr(), 0.0);
                            EXPECT_TRUE(std::signbit(m.dpr()));
                        }),
        accepts<TouchEventPoint>(
            "TouchPointNegativeZero", "15 00 00 00 80",
            [](const TouchEventPoint &m, const std::string &) { EXPECT_TRUE(std::signbit(m.x())); }),
        accepts<DragDropOleDrop>(
            "OleDropNegativeZero", "09 00 00 00 00 00 00 00 80",
            [](const DragDropOleDrop &m, const std::string &) { EXPECT_TRUE(std::signbit(m.target_x())); }),

        // Map entries: a missing key or value reads empty; a repeated key keeps the later value.
        accepts<ZorbSetting>(
            "ZorbMapEntryWithoutValue", "22 03 0a 01 61",
            [](const ZorbSetting &m, const std::string &) { EXPECT_EQ(m.map_key_value().at("a"), ""); }),
        accepts<ZorbSetting>(
            "ZorbMapEntryWithoutKey", "22 03 12 01 62",
            [](const ZorbSetting &m, const std::string &) { EXPECT_EQ(m.map_key_value().at(""), "b"); }),
        accepts<ZorbSetting>("ZorbMapRepeatedKeyLaterWins", "22 06 0a 01 61 12 01 62 22 06 0a 01 61 12 01 63",
                             [](const ZorbSetting &m, const std::string &) {
                                 // The size shows that the second entry replaced the first and did
                                 // not sit beside it.
                                 EXPECT_EQ(m.map_key_value_size(), 1);
                                 EXPECT_EQ(m.map_key_value().at("a"), "c");
                             }),
        accepts<ZorbSetting>("ZorbSettingRangePresence", "32 00",
                             [](const ZorbSetting &m, const std::string &) { EXPECT_TRUE(m.has_setting_range()); }),
        accepts<ZorbInfo>("ZorbInfoUnknownField9Kept", "08 01 48 01",
                          [](const ZorbInfo &m, const std::string &h) { expectSameBytes(m, h); }),

        // Malformed input.
        rejects<RpcRequest>("RpcRequestTruncatedLength", "0a 05 08"),
        rejects<zq_pb::Message>("MessageTruncatedVarint", "08 ff"),
        rejects<FeatureFlag>("FeatureFlagInvalidTag", "00 01"),
    };
}

// gtest finds this through the argument's namespace and prints the row with it when a test fails,
// so it has to stay in the same namespace as ParseCase.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name << " [" << c.hex << "]";
}

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

// Verdict first, contents second: a row that parses when it should not, or the reverse, stops
// before its check runs.
TEST_P(ParseCases, ParseAsTheWireRulesSay) {
    const ParseCase &c = GetParam();
    // New() on the prototype gives an empty message of the row's own type, owned by the caller. No
    // state passes from one row to the next.
    std::unique_ptr<Message> m(c.prototype->New());
    // Refused strings make protobuf log an error. The silencer mutes that output until the end of
    // the test, which keeps the rows that must fail from filling the log.
    google::protobuf::LogSilencer quiet;
    const bool ok = m->ParseFromString(fromHex(c.hex));
    ASSERT_EQ(ok, c.parses) << c.prototype->GetTypeName();
    // The second half of the condition matters for a row without a check: calling an empty
    // std::function throws.
    if (ok && c.check)
        c.check(*m, c.hex);
}

// The last argument names each test after its row, such as
// Peer/ParseCases.ParseAsTheWireRulesSay/MessageNoBytes, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Peer, ParseCases, ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

// The parser names the offending field by its full name, which is what ends
// up in the log when a peer sends a broken string.
TEST(Utf8Refusal, NamesTheFieldByItsFullName) {
    struct Case {
        const Message *prototype;
        const char *hex;
        const char *field;
    };
    // The fourth row has its broken byte in a map key. A map field is sent as a list of small
    // entry messages, so the reported name contains the generated MapKeyValueEntry and its field
    // key, not map_key_value itself.
    const Case cases[] = {
        {&zq_pb::ClipboardFormat::default_instance(), "12 01 ff", "zq_pb.ClipboardFormat.name"},
        {&zq_pb::ConnectOptions::default_instance(), "4a 01 c3", "zq_pb.ConnectOptions.device_id"},
        {&zq_pb::Error::default_instance(), "1a 01 ff", "zq_pb.Error.error_detail"},
        {&zq_pb::ZorbSetting::default_instance(), "22 05 0a 01 ff 12 00", "zq_pb.ZorbSetting.MapKeyValueEntry.key"},
        {&zq_pb::SimpleAction::default_instance(), "12 01 ff", "zq_pb.SimpleAction.args"},
    };
    // SetLogHandler takes a plain function pointer, so the lambda cannot capture anything. Static
    // storage lets it reach the list without a capture.
    static std::vector<std::string> logged;
    for (const Case &c : cases) {
        // The list outlives each pass of the loop, so lines from an earlier case could otherwise
        // satisfy a later one.
        logged.clear();
        // The handler is global to the process, and the old one is kept so it can be put back. A
        // LogSilencer here would stop the messages before they reach this handler.
        auto previous = google::protobuf::SetLogHandler(
            [](google::protobuf::LogLevel, const char *, int, const std::string &text) { logged.push_back(text); });
        std::unique_ptr<Message> m(c.prototype->New());
        // EXPECT and not ASSERT: an early return would skip the line that restores the handler.
        EXPECT_FALSE(m->ParseFromString(fromHex(c.hex)));
        google::protobuf::SetLogHandler(previous);
        bool named = false;
        // The name is searched for together with its quotes, so a longer field name that merely
        // contains it does not count. Any one of the logged lines may hold it.
        for (const std::string &line : logged)
            named = named || line.find(std::string("'") + c.field + "'") != std::string::npos;
        EXPECT_TRUE(named) << c.field;
    }
}

} // namespace
