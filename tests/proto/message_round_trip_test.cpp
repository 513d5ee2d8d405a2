// A zq_pb::Message carrying a filled member of each second-part schema file
// survives serialize/parse, copy and merge unchanged: the peers only ever
// exchange whole Messages, so every payload must come through the envelope.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "main.pb.h"
#include "zq_list_codec.h"

namespace {

using google::protobuf::util::MessageDifferencer;

// Builds a request whose list_data is itself a compressed, serialized FileList, so one message is
// nested as opaque bytes inside another. The parameterized test compares those bytes as they are;
// CompressedListSurvivesTheEnvelope unpacks them and relies on the three entries and their values
// set here.
zq_pb::Message fileTransferRequest() {
    zq_pb::FileList list;
    for (int i = 0; i < 3; ++i) {
        auto *f = list.add_files();
        f->set_rel_path("Docs\\Sub\\file" + std::to_string(i) + ".txt");
        // Gives sizes 0, 1000 and 2000, so each entry can be told from the others after unpacking.
        f->set_size(1000u * i);
        f->set_modified_time(13300000000ull + i);
    }
    std::string packed;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and so cannot be
    // used in a function that returns a Message. A failure is recorded and the build goes on with
    // whatever packed holds.
    EXPECT_EQ(zq_proto::compressList(list, &packed), zq_proto::ListCodecStatus::Ok);

    zq_pb::Message m;
    auto *rpc = m.mutable_rpc_request();
    rpc->mutable_request_header()->set_request_id(17);
    auto *recv = rpc->mutable_file_transfer_ftp_request()->mutable_receive_request();
    recv->mutable_id()->set_task_id(17);
    recv->mutable_id()->set_file_index(-1);
    recv->set_path("D:\\Incoming");
    recv->set_file_op_strategy(zq_pb::FOS_RESUME);
    recv->set_folder_name("Docs");
    recv->set_list_data(packed);
    recv->set_task_unique_id("6f1c2a9e-0b7d-4e55-9a51-3c2d8e7f1a00");
    return m;
}

// Builds a directory answer with a single drive entry; its ids repeat the 17 of the request,
// though no test here pairs the two.
zq_pb::Message fileTransferResponse() {
    zq_pb::Message m;
    auto *rpc = m.mutable_rpc_response();
    rpc->mutable_response_header()->set_request_id(17);
    auto *dir = rpc->mutable_file_transfer_ftp_response()->mutable_file_directory();
    dir->mutable_id()->set_task_id(17);
    dir->set_path("C:\\");
    dir->set_file_error(zq_pb::FT_SUCCEEDED);
    auto *e = dir->add_entries();
    e->set_entry_type(zq_pb::FT_DirDrive);
    e->set_name("C:");
    e->set_full_path("C:\\");
    e->set_icon_type("drive");
    return m;
}

// Covers the container shapes in one payload: a repeated scalar, a string map and messages nested
// several levels deep.
zq_pb::Message zorbSetting() {
    zq_pb::Message m;
    auto *s = m.mutable_zorb_operate()->mutable_setting();
    // Zero is still an element in a repeated field, so both 0 and 2 have to come back, in this
    // order.
    s->add_list_vm_index(0);
    s->add_list_vm_index(2);
    s->set_type(zq_pb::ZorbSetting::kZorbSettingGlobal);
    s->set_set_or_get(true);
    (*s->mutable_map_key_value())["render"] = "vulkan";
    (*s->mutable_map_key_value())["cpu"] = "4";
    auto *range = s->mutable_setting_range();
    range->set_vm_index(2);
    range->set_language("zh_CN");
    range->mutable_resolution_list()->mutable_range_resolution_dpi()->set_min(120);
    // The mutable_ accessors return the submessage already created by the line above, so min and
    // max end up in the same range.
    range->mutable_resolution_list()->mutable_range_resolution_dpi()->set_max(640);
    auto *preset = range->mutable_performance_list()->add_list_performance();
    preset->set_value("high");
    // Non-ASCII text: the source has to stay UTF-8, the encoding protobuf expects in string
    // fields.
    preset->set_language_value("高");
    return m;
}

// Sets scalar fields of the envelope next to the payload member, with a negative seq, so the
// comparison also covers what lies outside the oneof.
zq_pb::Message echoRequest() {
    zq_pb::Message m;
    m.set_seq(-5);
    m.set_timestamp(1700000000123);
    auto *a = m.mutable_simple_action();
    a->set_action(zq_pb::SimpleAction::ACTION_TYPE_ECHO_REQUEST);
    a->mutable_feature_flag()->set_ff_simple_action(zq_pb::FF_SIMPLE_ACTION_STOP_STREAMING);
    a->mutable_feature_flag()->set_ff_file_transfer_ftp2(zq_pb::FF_FILE_TRANSFER_FTP2_SPEEDY);
    return m;
}

zq_pb::Message screens() {
    zq_pb::Message m;
    auto *src = m.mutable_screens();
    src->set_current_screen_id(2);
    auto *s = src->add_screens();
    s->set_id(2);
    s->set_screen_type(zq_pb::ScreenType_Virtual);
    s->set_dpr(1.25);
    s->set_display_name("Écran 2");
    s->set_builtin_screen_type(zq_pb::BS_NOT_BUILTIN);
    s->mutable_current_resolution()->set_width(1920);
    s->mutable_current_resolution()->set_height(1080);
    s->mutable_dpi_scale()->add_dpis(100);
    s->mutable_dpi_scale()->add_dpis(150);
    return m;
}

// Uses fractional coordinates and a negative zero for the floating-point fields.
zq_pb::Message touch() {
    zq_pb::Message m;
    auto *t = m.mutable_input_event()->mutable_touch_event();
    t->set_event_type(zq_pb::TouchEvent::TOUCH_POINT_MOVE);
    auto *p = t->add_touch_points();
    p->set_id(3);
    p->set_x(10.5f);
    p->set_y(-0.0f);
    p->set_pressure(0.75f);
    return m;
}

zq_pb::Message portMappingData() {
    zq_pb::Message m;
    auto *f = m.mutable_port_mapping_frame();
    f->set_rule_id(4);
    f->set_stream_id(1);
    f->set_type(zq_pb::PortMappingFrame::DATA);
    // The explicit length of 21 is needed because the first byte is NUL: without it the string
    // would end there and be empty. It counts 4 binary bytes, 15 characters of text and the CR LF,
    // and must change along with the literal.
    f->set_payload(std::string("\x00\x01\xfe\xff GET / HTTP/1.1\r\n", 21));
    return m;
}

// One row of the parameterized test: build makes a fresh message, and which is the oneof member it
// must have set.
struct RoundTripCase {
    // Also becomes the test name's suffix, so it must be unique and use only letters, digits or
    // underscores.
    const char *name;
    std::function<zq_pb::Message()> build;
    zq_pb::Message::WhichCase which;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTripCase; it prints the row's name in place of a dump of its bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) {
    *os << c.name;
}

class MessageRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(MessageRoundTrip, SerializeParseCopyAndMergeKeepTheMember) {
    const zq_pb::Message original = GetParam().build();
    // Checks the builder before the round trip, so a row with the wrong member stops here instead
    // of failing later as a lost payload.
    ASSERT_EQ(original.which_case(), GetParam().which);

    std::string bytes;
    ASSERT_TRUE(original.SerializeToString(&bytes));
    zq_pb::Message parsed;
    // Fatal, because the comparisons and the copy below would mean nothing on a message that was
    // not parsed.
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.which_case(), GetParam().which);
    EXPECT_TRUE(MessageDifferencer::Equals(original, parsed)) << parsed.DebugString();

    const zq_pb::Message copied(parsed);
    EXPECT_TRUE(MessageDifferencer::Equals(original, copied));

    // Merging switches the oneof: a member nobody here uses is set first and must go.
    zq_pb::Message merged;
    merged.mutable_launch_app()->set_name("replaced by the merge");
    merged.MergeFrom(original);
    EXPECT_TRUE(MessageDifferencer::Equals(original, merged));

    // Moving swaps contents; what the receiver posts to its thread is intact.
    zq_pb::Message moved(std::move(merged));
    // Compared with original, as merged has unspecified contents once it is moved from.
    EXPECT_TRUE(MessageDifferencer::Equals(original, moved));
}

// A new payload needs a builder and a row here; the last argument takes the test name from the
// row.
INSTANTIATE_TEST_SUITE_P(
    PartTwoMembers, MessageRoundTrip,
    ::testing::Values(RoundTripCase{"FileTransferRequest", fileTransferRequest, zq_pb::Message::kRpcRequest},
                      RoundTripCase{"FileTransferResponse", fileTransferResponse, zq_pb::Message::kRpcResponse},
                      RoundTripCase{"ZorbSetting", zorbSetting, zq_pb::Message::kZorbOperate},
                      RoundTripCase{"EchoRequest", echoRequest, zq_pb::Message::kSimpleAction},
                      RoundTripCase{"Screens", screens, zq_pb::Message::kScreens},
                      RoundTripCase{"TouchInput", touch, zq_pb::Message::kInputEvent},
                      RoundTripCase{"PortMappingData", portMappingData, zq_pb::Message::kPortMappingFrame}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) { return std::string(info.param.name); });

// The compressed list inside a received request unpacks to the list that was sent.
TEST(MessageRoundTripList, CompressedListSurvivesTheEnvelope) {
    zq_pb::Message parsed;
    ASSERT_TRUE(parsed.ParseFromString(fileTransferRequest().SerializeAsString()));
    zq_pb::FileList list;
    ASSERT_EQ(
        zq_proto::decompressList(parsed.rpc_request().file_transfer_ftp_request().receive_request().list_data(), &list),
        zq_proto::ListCodecStatus::Ok);
    // Fatal, so that files(2) below is never read past the end of a shorter list.
    ASSERT_EQ(list.files_size(), 3);
    EXPECT_EQ(list.files(2).rel_path(), "Docs\\Sub\\file2.txt");
    // The last entry was built with i = 2, hence file2.txt and 1000 * 2 bytes.
    EXPECT_EQ(list.files(2).size(), 2000u);
}

} // namespace
