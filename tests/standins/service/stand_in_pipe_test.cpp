// The real stand-in process on its pipe, read by a raw client: a long run of
// the peer's blocks meets the pipe as the client takes it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "ipc/ipc_frame.h"
#include "main.pb.h"
#include "platform/named_mutex.h"
#include "platform/pipe_endpoint.h"
#include "platform/text.h"
#include "rpc_main.pb.h"
#include "stand_in_service.h"
#include "support/stand_in_process.h"
#include "support/temp_sysroot.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 131072;

bool sendAll(const platform::PipeHandle &pipe, const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(pipe.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

// The program's command 17 carrying this request.
bool sendProgramRequest(const platform::PipeHandle &pipe, int64_t id, const zq_pb::ClipboardRequest &clip) {
    zq_pb::Message message;
    message.mutable_rpc_request()->mutable_request_header()->set_request_id(id);
    *message.mutable_rpc_request()->mutable_clip_request() = clip;
    const QJsonObject command{
        {"cmd", 17},
        {"handle", 0},
        {"data", QString::fromLatin1(QByteArray::fromStdString(message.SerializeAsString()).toBase64())}};
    const QByteArray payload = QJsonDocument(command).toJson(QJsonDocument::Compact);
    std::string frame;
    return encodeIpcFrame(payload.constData(), static_cast<uint32_t>(payload.size()), &frame) && sendAll(pipe, frame);
}

// Reads frames off the stream until count were read or the time is up.
class FrameReader {
public:
    explicit FrameReader(const platform::PipeHandle &pipe) : pipe_(pipe) {}

    // The next frame's command and message; false when none came in time or it is malformed.
    bool next(int *cmd, zq_pb::Message *message, Clock::time_point deadline) {
        while (true) {
            if (buffer_.size() - at_ >= kIpcHeaderSize) {
                uint32_t total = 0;
                std::memcpy(&total, buffer_.data() + at_ + 4, 4);
                if (total < kIpcHeaderSize || total > kIpcMaxFrameSize) {
                    return false;
                }
                if (buffer_.size() - at_ >= total) {
                    // Parsed in place, and the buffer kept to about a megabyte:
                    // 200 MB of frames copied about under the sanitizers would
                    // cost this test more than the pipe does.
                    const QByteArray payload = QByteArray::fromRawData(buffer_.data() + at_ + kIpcHeaderSize,
                                                                       static_cast<int>(total - kIpcHeaderSize));
                    const QJsonObject object = QJsonDocument::fromJson(payload).object();
                    at_ += total;
                    if (at_ > (1u << 20)) {
                        buffer_.erase(0, at_);
                        at_ = 0;
                    }
                    *cmd = object.value("cmd").toInt();
                    const QByteArray bytes = QByteArray::fromBase64(object.value("data").toString().toLatin1());
                    return message->ParseFromArray(bytes.constData(), bytes.size());
                }
            }
            if (Clock::now() > deadline) {
                return false;
            }
            pollfd fd{pipe_.fd(), POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) {
                continue;
            }
            char chunk[1 << 16];
            const ssize_t n = ::recv(pipe_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) {
                return false;
            }
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
    }

private:
    const platform::PipeHandle &pipe_;
    std::string buffer_;
    size_t at_ = 0;
};

} // namespace

// More blocks than the pipe's send queue holds frames, asked by a client that
// then reads nothing for a while and meanwhile sends another request: every
// block still arrives, in order and whole, and the answer to the later request
// comes after the last of them.
TEST(StandInPipe, ALongRunOfBlocksWaitsForTheReaderAndKeepsItsOrder) {
    // Beside the queue, the socket's buffer takes a few dozen frames of a block each.
    const size_t blocks = IpcSendRing::kCapacity + 128;
    std::string format(blocks * kBlock - 7, '\0');
    for (size_t i = 0; i < format.size(); ++i) {
        format[i] = static_cast<char>((i * 31 + i / kBlock) & 0xFF);
    }
    const std::filesystem::path file = quillon::test::makeTempDir("peer") / "format";
    std::ofstream(file, std::ios::binary) << format;

    quillon::test::StandInProcess standIn;
    standIn.setScript(QJsonObject{
        {"clipboard_peer",
         QJsonObject{{"offer", QJsonArray{QJsonObject{
                                   {"id", 13}, {"name", ""}, {"file", QString::fromStdString(file.string())}}}}}}});
    ASSERT_TRUE(standIn.start());
    const std::string ready = platform::utf16ToUtf8(StandInService::kReadyMutex);
    const auto started = Clock::now();
    while (!platform::NamedMutex::exists(ready) && Clock::now() - started < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    platform::PipeHandlePtr pipe;
    ASSERT_EQ(platform::openPipe(platform::utf16ToUtf8(StandInService::kPipeName), &pipe), 0u);

    zq_pb::ClipboardRequest ask;
    ask.mutable_format_data_ask()->set_format_id(13);
    ask.mutable_format_data_ask()->set_block_key("k");
    ASSERT_TRUE(sendProgramRequest(*pipe, 40, ask));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    zq_pb::ClipboardRequest list;
    list.mutable_format_list()->add_formats()->set_id(1);
    ASSERT_TRUE(sendProgramRequest(*pipe, 41, list));

    FrameReader reader(*pipe);
    // A hang guard only: 200 MB through the pipe under the sanitizers on a busy
    // two-core machine take minutes.
    const auto deadline = Clock::now() + std::chrono::seconds(400);
    int cmd = 0;
    zq_pb::Message message;
    ASSERT_TRUE(reader.next(&cmd, &message, deadline));
    EXPECT_EQ(cmd, 19);
    EXPECT_TRUE(message.rpc_request().clip_request().has_format_list()); // the offer of the connect
    ASSERT_TRUE(reader.next(&cmd, &message, deadline));
    EXPECT_EQ(cmd, 20);
    EXPECT_EQ(message.rpc_response().response_header().request_id(), 40);
    EXPECT_EQ(message.rpc_response().clip_response().format_data_confirm().block_count(), static_cast<int32_t>(blocks));
    for (size_t i = 0; i < blocks; ++i) {
        ASSERT_TRUE(reader.next(&cmd, &message, deadline)) << "block " << i + 1 << " of " << blocks << " missing";
        const auto &block = message.rpc_request().clip_request().data_block();
        ASSERT_EQ(cmd, 19);
        ASSERT_EQ(message.rpc_request().request_header().request_id(), static_cast<int64_t>(2 + i));
        ASSERT_EQ(block.block_id(), static_cast<int32_t>(i + 1));
        ASSERT_EQ(block.block_key(), "k");
        const size_t size = std::min(kBlock, format.size() - i * kBlock);
        ASSERT_TRUE(block.data().size() == size &&
                    std::memcmp(block.data().data(), format.data() + i * kBlock, size) == 0)
            << "block " << i + 1 << " differs";
    }
    ASSERT_TRUE(reader.next(&cmd, &message, deadline)) << "no answer to the later request";
    EXPECT_EQ(cmd, 20);
    EXPECT_EQ(message.rpc_response().response_header().request_id(), 41);
    EXPECT_TRUE(message.rpc_response().clip_response().has_format_list_response());
}
