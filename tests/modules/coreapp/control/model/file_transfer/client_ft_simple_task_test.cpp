/*
 * Runs the short file operations of the task manager (create, remove, rename, existence check,
 * directory listing) against a simulated peer. A test asks the manager for an operation, picks up
 * the request it sent, builds a response with the same request id and hands it to onResponse, then
 * reads the recorded events and log. The manager does its work asynchronously, so waitIdle has to
 * come between an action and the checks on its effect. The last test goes round the manager and
 * drives a task object directly.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_simple_task.h"

#include <functional>

#include "ft_test_support.h"

namespace {

using namespace ft_test;
using Request = zq_pb::FileTransferFtpRequest;
using Response = zq_pb::FileTransferFtpResponse;

class OneShot : public ManagerFixture {
protected:
    // Answers the last request sent with the given payload.
    void answer(const std::function<void(Response &)> &fill) {
        // The response is matched to its task by request id alone, so the id is copied from the
        // newest request. At least one request must have been sent, since back() on an empty list
        // is undefined. The wait at the end means that events and log lines are in place when this
        // returns.
        zq_pb::RpcResponse response;
        response.mutable_response_header()->set_request_id(sentRequests().back().request_header().request_id());
        fill(*response.mutable_file_transfer_ftp_response());
        manager->onResponse(response);
        manager->waitIdle();
    }
    // Builds one listing entry whose full path is the name put under the drive root, so "sub"
    // becomes D:\sub, which the read directory row below checks.
    static zq_pb::FileEntry entry(zq_pb::FileType type, const std::string &name) {
        zq_pb::FileEntry e;
        e.set_entry_type(type);
        e.set_name(name);
        e.set_size(10);
        e.set_modified_time(13300000000ULL);
        e.set_full_path("D:\\" + name);
        e.set_icon_type("ico");
        return e;
    }
};

// Runs one script over a table of operations: create, check the request, send an answer of the
// wrong kind, send the right one, send it again. A new operation needs just a row, as long as it
// sends a single request and raises a single event.
TEST_F(OneShot, EachOperationSendsItsRequestAndRaisesItsEventOnce) {
    const struct {
        const char *name;
        std::function<uint64_t(FileTransferTaskManager &)> create;
        std::function<void(const Request &, int64_t id)> checkRequest;
        // Here wrong fills a payload that the operation does not take as its answer, and missing
        // is the error text the log must then contain.
        std::function<void(Response &)> right, wrong;
        const char *missing;
        std::function<std::size_t(Events &)> count;
        std::function<void(Events &, uint64_t key)> checkEvent;
    } cases[] = {
        {"create directory", [](auto &m) { return m.createDirectory(u"D:\\new \u4E2D"); },
         [](const Request &r, int64_t) {
             ASSERT_TRUE(r.has_dir_create());
             // Paths are UTF-16 on this side and UTF-8 on the wire: the single unit U+4E2D arrives
             // as the three bytes E4 B8 AD.
             EXPECT_EQ(r.dir_create().path(), "D:\\new \xE4\xB8\xAD");
         },
         [](Response &r) {
             r.mutable_operation_result()->set_path("D:\\New");
             r.mutable_operation_result()->set_file_error(zq_pb::FT_PERMISSION_DENIED);
         },
         [](Response &r) { r.mutable_result(); }, "No operation result", [](Events &e) { return e.createDir.size(); },
         [](Events &e, uint64_t key) {
             EXPECT_EQ(e.createDir[0].taskKey, key);
             EXPECT_EQ(e.createDir[0].path, u"D:\\New"); // as the peer names it
             // The protocol's error value is passed on as a plain integer: FT_PERMISSION_DENIED is
             // 4 here, and the rows below pin 1 for FT_SUCCEEDED and 9 for FT_FILE_NOT_FOUND.
             EXPECT_EQ(e.createDir[0].error, 4);
         }},
        {"remove directory", [](auto &m) { return m.removeDirectory(u"D:\\old"); },
         [](const Request &r, int64_t id) {
             ASSERT_TRUE(r.has_remove_dir());
             // The body repeats the request id of the header as its task id, so the two must
             // agree.
             EXPECT_EQ(r.remove_dir().id().task_id(), id);
             EXPECT_EQ(r.remove_dir().id().file_index(), -1);
             EXPECT_EQ(r.remove_dir().path(), "D:\\old");
             EXPECT_TRUE(r.remove_dir().recursive());
         },
         [](Response &r) { r.mutable_result()->set_file_error(zq_pb::FT_SUCCEEDED); },
         [](Response &r) { r.mutable_operation_result(); }, "No result", [](Events &e) { return e.removeDir.size(); },
         [](Events &e, uint64_t key) {
             EXPECT_EQ(e.removeDir[0].taskKey, key);
             // The answer to this operation carries no path, so the event has to take it from the
             // task's own request.
             EXPECT_EQ(e.removeDir[0].path, u"D:\\old");
             EXPECT_EQ(e.removeDir[0].error, 1);
         }},
        {"remove file", [](auto &m) { return m.removeFile(u"D:\\f.txt"); },
         [](const Request &r, int64_t) {
             ASSERT_TRUE(r.has_remove_file());
             EXPECT_EQ(r.remove_file().path(), "D:\\f.txt");
         },
         [](Response &r) {
             // A path that differs from the requested one shows which of the two the event
             // reports. Removing a file keeps the requested path, while creating a directory takes
             // the peer's.
             r.mutable_operation_result()->set_path("elsewhere");
             r.mutable_operation_result()->set_file_error(zq_pb::FT_FILE_NOT_FOUND);
         },
         [](Response &r) { r.mutable_result(); }, "No operation result", [](Events &e) { return e.removeFile.size(); },
         [](Events &e, uint64_t) {
             EXPECT_EQ(e.removeFile[0].path, u"D:\\f.txt");
             EXPECT_EQ(e.removeFile[0].error, 9);
         }},
        {"rename", [](auto &m) { return m.renameFile(u"D:\\old.txt", u"new.txt"); },
         [](const Request &r, int64_t) {
             ASSERT_TRUE(r.has_rename());
             EXPECT_EQ(r.rename().path(), "D:\\old.txt");
             EXPECT_EQ(r.rename().new_name(), "new.txt");
         },
         [](Response &r) { r.mutable_operation_result()->set_file_error(zq_pb::FT_SUCCEEDED); },
         [](Response &r) { r.mutable_result(); }, "No operation result", [](Events &e) { return e.rename.size(); },
         [](Events &e, uint64_t) {
             EXPECT_EQ(e.rename[0].path, u"D:\\old.txt"); // the old path, not the new name
             EXPECT_EQ(e.rename[0].error, 1);
         }},
        {"file exists",
         [](auto &m) {
             return m.checkFileExists(u"D:\\dir", {u"a", u"b"});
         },
         [](const Request &r, int64_t) {
             ASSERT_TRUE(r.has_file_exist());
             EXPECT_EQ(r.file_exist().path(), "D:\\dir");
             ASSERT_EQ(r.file_exist().names_size(), 2);
             EXPECT_EQ(r.file_exist().names(1), "b");
         },
         [](Response &r) {
             // The two results set different flags, so a mix-up of the flags or of the order of
             // the results would fail the checks below.
             auto *a = r.mutable_file_exist_response()->add_results();
             a->set_name("a");
             a->set_has_same(true);
             auto *b = r.mutable_file_exist_response()->add_results();
             b->set_name("b");
             b->set_has_transfering(true);
         },
         [](Response &r) { r.mutable_operation_result(); }, "No file_exist response",
         [](Events &e) { return e.exists.size(); },
         [](Events &e, uint64_t key) {
             EXPECT_EQ(e.exists[0].taskKey, key);
             EXPECT_EQ(e.exists[0].path, u"D:\\dir");
             ASSERT_EQ(e.exists[0].results.size(), 2u);
             EXPECT_EQ(e.exists[0].results[0].name, u"a");
             EXPECT_TRUE(e.exists[0].results[0].hasSame);
             EXPECT_FALSE(e.exists[0].results[0].hasTransfering);
             EXPECT_TRUE(e.exists[0].results[1].hasTransfering);
         }},
        {"read directory", [](auto &m) { return m.readDirectory(u"D:\\"); },
         [](const Request &r, int64_t id) {
             ASSERT_TRUE(r.has_read_dir());
             EXPECT_EQ(r.read_dir().id().task_id(), id);
             EXPECT_EQ(r.read_dir().id().file_index(), -1);
             EXPECT_EQ(r.read_dir().path(), "D:\\");
         },
         [](Response &r) {
             r.mutable_file_directory()->set_path("D:\\");
             *r.mutable_file_directory()->add_entries() = entry(zq_pb::FT_Dir, "sub");
         },
         [](Response &r) { r.mutable_result(); }, "No file directory", [](Events &e) { return e.dirs.size(); },
         [](Events &e, uint64_t key) {
             EXPECT_EQ(e.dirs[0].taskKey, key);
             EXPECT_EQ(e.dirs[0].path, u"D:\\");
             ASSERT_EQ(e.dirs[0].entries.size(), 1u);
             EXPECT_EQ(e.dirs[0].entries[0].fullPath, u"D:\\sub");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one manager, event recorder and log. A line left by an earlier row, such
        // as "Received unexpected response", would satisfy a later row's check without that row
        // having logged it.
        clearSent();
        events->clear();
        log.clear();
        const uint64_t key = c.create(*manager);
        ASSERT_NE(key, 0u);
        manager->waitIdle();
        const auto requests = sentRequests();
        ASSERT_EQ(requests.size(), 1u);
        const int64_t id = requests[0].request_header().request_id();
        // The low 32 bits of a key are the request id. A key made of some upper half and 7, (T <<
        // 32) | 7, must therefore go out with request id 7.
        EXPECT_EQ(static_cast<uint64_t>(id), key & 0xFFFFFFFFu);
        EXPECT_FALSE(sentFast[0]);
        c.checkRequest(requests[0].file_transfer_ftp_request(), id);

        answer(c.wrong); // logged, no event, still waiting for its answer
        EXPECT_TRUE(log.has("error", c.missing));
        EXPECT_EQ(c.count(*events), 0u);

        // The same task gets this answer after the wrong one, so a payload of the wrong kind must
        // not have finished it.
        answer(c.right);
        ASSERT_EQ(c.count(*events), 1u);
        c.checkEvent(*events, key);

        answer(c.right); // a repeated answer raises nothing more
        EXPECT_EQ(c.count(*events), 1u);
        // No tick was run since the task finished, so it is still registered and the repeat is
        // refused with this text. Once a tick has dropped a task, the log says "task not found"
        // instead.
        EXPECT_TRUE(log.has("error", "Received unexpected response"));
        EXPECT_TRUE(events->states.empty()); // one-shot tasks report no states
    }
}

TEST_F(OneShot, ListingsByPeerLevel) {
    zq_pb::DirectoryData packed;
    *packed.add_entries() = entry(zq_pb::FT_File, "packed.txt");
    *packed.add_entries() = entry(zq_pb::FT_FileLink, "link.lnk");
    const std::string dirData = compressDirectoryData(packed);
    // An empty string here would turn the packed row into the "nothing packed" one, so the test
    // stops early with a clear cause.
    ASSERT_FALSE(dirData.empty());

    const struct {
        int32_t level;
        std::string dirData;
        std::vector<std::u16string> names;
        int32_t error;
    } cases[] = {
        {1, dirData, {u"plain.txt"}, 1},                        // level 1: the plain entries
        {0, "", {u"plain.txt"}, 1},                             // unknown level reads as 1
        {2, dirData, {u"packed.txt", u"link.lnk"}, 1},          // level 2: only the packed ones
        {2, "", {}, 1},                                         // nothing packed: an empty folder
        {2, "not a zlib stream", {}, zq_pb::FT_PROTOCOL_ERROR}, // broken: not an empty folder
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        setPeerLevel(c.level);
        events->clear();
        // All rows read the same folder. That works because the previous read has been answered by
        // now; a read still in flight would hold this one back.
        manager->readDirectory(u"D:\\x");
        manager->waitIdle();
        answer([&](Response &r) {
            auto *d = r.mutable_file_directory();
            d->set_path("D:\\x");
            // The peer reports success in all rows, so the protocol error expected for the broken
            // stream has to come from this side's unpacking and replace the peer's value.
            d->set_file_error(zq_pb::FT_SUCCEEDED);
            *d->add_entries() = entry(zq_pb::FT_File, "plain.txt");
            // The answer holds the plain entry and the packed data side by side, so the names show
            // which was used. With level 2 and no packed data the plain entry must be ignored, and
            // the list stays empty.
            d->set_dir_data(c.dirData);
        });
        ASSERT_EQ(events->dirs.size(), 1u);
        std::vector<std::u16string> names;
        for (const DirEntry &e : events->dirs[0].entries) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(events->dirs[0].error, c.error);
    }
    // The log is not cleared between rows, so this finds the line of the level 2 row with nothing
    // packed: no items, yet error 1, which is success.
    EXPECT_TRUE(log.has("info", "path:D:\\x, item count:0, err:1"));
}

TEST_F(OneShot, EntryTypesMapAndAnUnknownOneIsAFile) {
    const struct {
        // A plain int lets the table hold numbers that have no mapping, such as 1 and 99.
        int protoType;
        int32_t type;
    } cases[] = {{zq_pb::FT_Dir, EntryType::Dir},
                 {zq_pb::FT_DirLink, EntryType::DirLink},
                 {zq_pb::FT_DirDrive, EntryType::DirDrive},
                 {zq_pb::FT_File, EntryType::File},
                 {zq_pb::FT_FileLink, EntryType::FileLink},
                 {1, EntryType::File},
                 {99, EntryType::File}};
    manager->readDirectory(u"D:\\");
    manager->waitIdle();
    answer([&](Response &r) {
        for (const auto &c : cases) {
            auto *e = r.mutable_file_directory()->add_entries();
            e->set_entry_type(static_cast<zq_pb::FileType>(c.protoType));
            e->set_name("n" + std::to_string(c.protoType));
            e->set_size(7);
        }
    });
    ASSERT_EQ(events->dirs.size(), 1u);
    // An unknown type must not drop its entry. Equal counts also make the comparison by index
    // below valid, as entries keep the order of the answer.
    ASSERT_EQ(events->dirs[0].entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events->dirs[0].entries[i].type, cases[i].type) << cases[i].protoType;
        EXPECT_EQ(events->dirs[0].entries[i].size, 7u);
    }
    EXPECT_TRUE(log.has("error", "Unknown file type: 1"));
    EXPECT_TRUE(log.has("error", "Unknown file type: 99"));
}

TEST_F(OneShot, AnAnswerThatArrivesAsTheRequestLeavesIsHandledAfterTheStart) {
    // The session may deliver the answer on another thread before the sender
    // has even returned.
    manager->sendRequest = [this](const zq_pb::RpcRequest &request, bool) {
        // This runs inside the task's own send call, so the answer reaches the manager while the
        // start is still under way. It has to be queued behind the start, not handled on the spot.
        zq_pb::RpcResponse response;
        response.mutable_response_header()->set_request_id(request.request_header().request_id());
        // Calling the mutable accessor marks the submessage as present even though nothing is set
        // in it. The task thus gets a valid answer with zero results, not a missing one.
        response.mutable_file_transfer_ftp_response()->mutable_file_exist_response();
        manager->onResponse(response);
        return true;
    };
    manager->checkFileExists(u"D:\\dir", {});
    manager->waitIdle();
    // The first wait covers the start, which queues the answer as further work, and the second
    // covers that work.
    manager->waitIdle();
    ASSERT_EQ(events->exists.size(), 1u);
    EXPECT_TRUE(events->exists[0].results.empty());
    EXPECT_FALSE(log.has("error", "Received unexpected response"));
}

TEST_F(OneShot, WithoutASenderNothingIsSent) {
    auto task =
        std::make_shared<ReadDirectoryTask>(TaskContext{5, 5, TaskType::ReadDirectory, {}, {}, manager.get()}, u"D:\\");
    // The task is built by hand with an empty sender, so starting it must return without calling
    // the sender and leave the state at None.
    task->startTask();
    EXPECT_EQ(task->getState(), TaskState::None);
    // Cancel and pause must also cope with a task that never got going: neither may move it out of
    // None.
    task->cancelTask(1);
    task->pauseTask(true);
    EXPECT_EQ(task->getState(), TaskState::None);
}

} // namespace
