// The engine's life cycle, its waiting paste, its dispatch and senders, and
// the paste statistics of a received file list.
#include <atomic>
#include <future>

#include <Poco/Delegate.h>

#include "clipboard_fixture.h"
#include "modules/coreapp/control/model/clipboard/clipboard_file_stream.h"
#include "platform/message_window.h"

using namespace clipboard_test;

namespace {

class EngineTest : public ClipboardTest {
protected:
    void SetUp() override {
        ClipboardTest::SetUp();
        engine = std::make_shared<Clipboard>();
        engine->set_desktop(&desktop);
        sent.install(*engine);
    }
    void TearDown() override {
        // Stopped before the desktop it reads goes away: a task still on its
        // way out may hold the last reference and end the engine later.
        engine->stop();
        engine.reset();
        ClipboardTest::TearDown();
    }
    void startEngine() {
        ASSERT_TRUE(engine->start("controlled"));
        ASSERT_TRUE(waitFor([&] { return engine->get_hwnd() != 0; }));
    }
    static zq_pb::ClipboardRequest autoSaveComplete() {
        zq_pb::ClipboardRequest request;
        auto *done = request.mutable_auto_save_complete();
        done->set_total_count(3);
        done->set_success_count(2);
        done->set_first_file_name("a.txt");
        return request;
    }

    platform::EmulatedClipboard desktop;
    SentLog sent;
    std::shared_ptr<Clipboard> engine;
};

// Work for the engine thread that records what it was given.
class ProbeCommand : public ClipStreamCommand {
public:
    explicit ProbeCommand(std::function<void(Clipboard &)> body, std::atomic<int> *refused = nullptr)
        : body_(std::move(body)), refused_(refused) {}
    void run(Clipboard &engine) override { body_(engine); }
    void refuse() override {
        if (refused_) {
            ++*refused_;
        }
    }

private:
    std::function<void(Clipboard &)> body_;
    std::atomic<int> *refused_;
};

} // namespace

TEST_F(EngineTest, StartFailsWithoutEventsAndMayBeRetried) {
    platform::failNextEventCreations(1);
    EXPECT_FALSE(engine->start("controlled"));
    EXPECT_FALSE(engine->is_started());
    EXPECT_TRUE(log.has("error", "Failed to create event"));
    startEngine();
    EXPECT_TRUE(engine->start("controlled"));
    EXPECT_EQ(1, log.count("Clipboard is already started"));
    EXPECT_TRUE(engine->stop());
    EXPECT_TRUE(engine->stop());
    EXPECT_EQ(1, log.count("Clipboard is already stopped"));
}

// A paste waits pumping the engine thread's messages: the awaited event ends
// it with 0, a stop with 1359, and the event is reset afterwards either way.
TEST_F(EngineTest, WaitForEventEndsWithDataOrStop) {
    struct Case {
        bool stop;
        uint32_t expected;
    };
    for (const Case &c : {Case{false, 0}, Case{true, Clipboard::kErrorInternal}}) {
        SCOPED_TRACE(c.stop ? "stop" : "data");
        startEngine();
        platform::WaitEvent event(platform::WaitEvent::Kind::ManualReset);
        std::promise<uint32_t> result;
        std::atomic<bool> waiting{false};
        engine->post_stream_command(Clipboard::CLIP_GET_FILE_STREAM, std::make_unique<ProbeCommand>([&](Clipboard &e) {
                                        waiting = true;
                                        result.set_value(e.WaitForEvent(event));
                                    }));
        ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
        if (c.stop) {
            engine->stop();
        } else {
            event.set();
        }
        auto future = result.get_future();
        ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(c.expected, future.get());
        EXPECT_FALSE(event.isSignalled());
        engine->stop();
    }
}

// The link to the peer comes and goes while a program pastes: every wait on a
// silent peer (a range of a file, the file list, a format) ends with the stop
// of its run, also one whose request went out just before the stop and whose
// wait had not begun yet: none sleeps on into the next run, and none touches
// what the next start makes. The waits run on threads without an event loop,
// as the peer-file readers do.
TEST_F(EngineTest, StopEndsEveryWaitOfItsRunAcrossRestarts) {
    std::atomic<uint32_t> lastObject{0};
    engine->set_data_object_factory([&](Clipboard &e) {
        auto object = make_clipboard_data_object(e);
        lastObject = object->id();
        return object;
    });
    // Longer than the whole test takes when sound: only a stop may end these waits.
    engine->set_peer_timeout_ms(20000);
    // The asks of a run as the peer sees them; while `hold` is set, each one
    // goes on to its wait only once the stop has begun (or, where the stop
    // does not wait for it, has already returned).
    std::atomic<int> asked{0};
    std::atomic<bool> hold{false};
    std::atomic<int> stops{0};
    engine->request_sender_ = [&](const zq_pb::RpcRequest &request, bool) {
        switch (request.clip_request().which_case()) {
        case zq_pb::ClipboardRequest::kFileContentsRequest:
        case zq_pb::ClipboardRequest::kFileDescListRequest:
        case zq_pb::ClipboardRequest::kFormatDataAsk: {
            ++asked;
            const int stopsBefore = stops.load();
            while (hold && engine->is_started() && stops.load() == stopsBefore) {
                std::this_thread::yield();
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    const uint32_t text = desktop.registerFormat("quillon test text");
    struct Asks {
        std::future<platform::HRESULT> range;
        std::future<uint32_t> list;
        std::future<std::optional<std::string>> format;
    };
    const auto ask = [&](uint32_t task) {
        Asks asks;
        asks.range = std::async(std::launch::async, [this, task] {
            std::string bytes;
            return engine->send_request_filecontents(task, 0, 2, 0, 0, 16, bytes);
        });
        asks.list = std::async(std::launch::async, [this, task] { return engine->send_file_desc_request(task); });
        asks.format = std::async(std::launch::async, [this, text] { return engine->render_peer_format(text); });
        return asks;
    };
    const auto ready = [](auto &future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    startEngine();
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(0u, engine->create_and_set_data_obj());
        // Even runs stop while the three wait; odd runs while their asks are
        // out and their waits not yet begun.
        hold = run % 2 == 1;
        asked = 0;
        Asks asks = ask(lastObject.load());
        ASSERT_TRUE(waitFor([&] { return asked.load() == 3; }));
        engine->stop();
        ++stops;
        // The next run starts at once: what waited in the last one has ended,
        // or ends now without any further stop.
        startEngine();
        EXPECT_TRUE(waitFor([&] { return ready(asks.range) && ready(asks.list) && ready(asks.format); }))
            << "a wait of the last run goes on in the next";
        EXPECT_TRUE(platform::failed(asks.range.get()));
        EXPECT_EQ(Clipboard::kErrorInternal, asks.list.get());
        EXPECT_FALSE(asks.format.get().has_value());
    }
}

// Requests before the start and after the stop get no reply; a started engine
// answers with the peer's id sign-extended and fires the completion event even
// when the answer cannot be sent.
TEST_F(EngineTest, AutoSaveCompleteIsAnsweredOnlyWhileStarted) {
    std::vector<Clipboard::DragDropCompleteInfo> completed;
    std::function<void(const void *, Clipboard::DragDropCompleteInfo &)> onDone =
        [&](const void *, Clipboard::DragDropCompleteInfo &info) { completed.push_back(info); };
    struct Listener {
        std::function<void(const void *, Clipboard::DragDropCompleteInfo &)> *fn;
        void on(const void *s, Clipboard::DragDropCompleteInfo &i) { (*fn)(s, i); }
    } listener{&onDone};
    engine->eventDragDropAutoSaveComplete += Poco::delegate(&listener, &Listener::on);

    engine->receive_clipboard_request(7, autoSaveComplete());
    EXPECT_EQ(0u, sent.responseCount());

    startEngine();
    engine->receive_clipboard_request(-1, autoSaveComplete());
    ASSERT_EQ(1u, sent.responseCount());
    const zq_pb::RpcResponse response = sent.response(0);
    EXPECT_EQ(-1, response.response_header().request_id());
    EXPECT_EQ(zq_pb::CB_SUCCEEDED, response.clip_response().auto_save_complete_response().err());
    sent.accept = false;
    engine->receive_clipboard_request(8, autoSaveComplete());
    ASSERT_EQ(2u, completed.size());
    EXPECT_EQ(3u, completed[1].total_count);
    EXPECT_EQ(2u, completed[1].success_count);
    EXPECT_EQ("a.txt", completed[1].first_file_name);
    EXPECT_TRUE(log.has("info", "Received auto_save_complete: total=3, success=2, first_file=a.txt"));

    engine->stop();
    engine->receive_clipboard_request(9, autoSaveComplete());
    EXPECT_EQ(2u, sent.responseCount());
    engine->eventDragDropAutoSaveComplete -= Poco::delegate(&listener, &Listener::on);
}

TEST_F(EngineTest, SendsNothingWhileStoppedAndNumbersRequestsFromOne) {
    zq_pb::ClipboardRequest request;
    request.mutable_format_list();
    EXPECT_FALSE(engine->send_request(request));
    startEngine();
    EXPECT_TRUE(engine->send_request(request));
    engine->stop();
    startEngine();
    EXPECT_TRUE(engine->send_request(request));
    std::lock_guard<std::mutex> lock(sent.mutex);
    ASSERT_EQ(2u, sent.requests.size());
    EXPECT_EQ(1, sent.requests[0].request_header().request_id());
    EXPECT_EQ(2, sent.requests[1].request_header().request_id());
}

TEST_F(EngineTest, PasteStatisticsCountTopLevelItemsByExtension) {
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> items; // name, attributes
        uint32_t count;
        std::vector<std::string> entries; // in any order, after a leading folder entry
        std::string prefix;
    };
    const Case cases[] = {
        {{{"a.TXT", 32}, {"b.txt", 32}, {"dir", 16}, {"dir\\c.txt", 32}}, 3, {"TXT:1", "txt:1"}, "folder:1"},
        {{{"archive.", 32}, {"README", 0}, {".profile", 32}, {"x.abcdefghijkl", 32}, {"", 32}},
         4,
         {"unknown:2", "profile:1", "abcdefghij:1"},
         ""},
        {{{"d", 16 | 1}}, 1, {"unknown:1"}, ""}, // a folder with more attributes counts as a file
    };
    uint32_t task = 1;
    for (const Case &c : cases) {
        std::vector<zq_pb::ClipboardFileDescriptor> descriptors;
        for (const auto &item : c.items) {
            zq_pb::ClipboardFileDescriptor d;
            d.set_file_name(item.first);
            d.set_file_attributes(item.second);
            descriptors.push_back(d);
        }
        engine->get_paste_type_string(descriptors, task);
        const auto stats = engine->paste_stats(task);
        ASSERT_TRUE(stats);
        EXPECT_EQ(c.count, stats->item_count);
        std::string rest = stats->type_string;
        if (!c.prefix.empty()) {
            ASSERT_EQ(0u, rest.rfind(c.prefix, 0)) << rest;
            rest = rest.substr(c.prefix.size());
            ASSERT_EQ(0u, rest.rfind(", ", 0)) << rest;
            rest = rest.substr(2);
        }
        EXPECT_NE(0u, rest.rfind(", ", 0)) << "no leading comma: " << rest;
        size_t total = 0;
        for (const std::string &entry : c.entries) {
            EXPECT_NE(std::string::npos, rest.find(entry)) << rest;
            total += entry.size();
        }
        EXPECT_EQ(total + 2 * (c.entries.size() - 1), rest.size()) << rest;
        ++task;
    }
}
