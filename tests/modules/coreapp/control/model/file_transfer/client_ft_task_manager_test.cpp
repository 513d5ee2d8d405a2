/*
 * Checks how the manager schedules, addresses and ends its tasks: the limit on running uploads,
 * refusal of duplicates, keys and ids, routing of peer messages, pause, cancel and stop, and
 * queued folder reads. Transfers are TestTransfer objects collected in created, in order of
 * creation, so a test can set a state by hand and see how the manager reacts. Waiting transfers
 * start on a tick, which most tests trigger with runTick, whereas directory operations go out
 * without one. Messages, pauses and cancels are handled asynchronously and need waitIdle before
 * their effect is checked.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"

#include <filesystem>

#include "biz_common/utils/text_utils.h"
#include "ft_test_support.h"
#include "support/file_bytes.h"
#include "support/temp_sysroot.h"

namespace {

using namespace ft_test;
namespace fs = std::filesystem;

class TaskManager : public ManagerFixture {
protected:
    // Returns a shared pointer, so a test can still look at a task after the manager has dropped
    // it. The index is the order of creation, and at() throws if no such transfer was made. The
    // lock guards created, which the task factory fills.
    std::shared_ptr<TestTransfer> task(std::size_t i) {
        std::lock_guard<std::mutex> lock(sentMutex);
        return created.at(i);
    }
    // Takes all states under one lock, in order of creation. In the lists below 1 is Waiting and 2
    // is Starting.
    std::vector<int32_t> states() {
        std::vector<int32_t> out;
        std::lock_guard<std::mutex> lock(sentMutex);
        for (const auto &t : created) {
            out.push_back(t->getState());
        }
        return out;
    }
    static zq_pb::RpcRequest peerRequest(int64_t id) {
        zq_pb::RpcRequest request;
        request.mutable_request_header()->set_request_id(id);
        // Touching the file transfer payload is what makes this a message the manager will route;
        // without it the request is refused before it reaches a task.
        request.mutable_file_transfer_ftp_request()->mutable_file_ask()->set_file_size(1);
        return request;
    }
    static zq_pb::RpcResponse dirResponse(int64_t id, const std::string &path) {
        zq_pb::RpcResponse response;
        response.mutable_response_header()->set_request_id(id);
        response.mutable_file_transfer_ftp_response()->mutable_file_directory()->set_path(path);
        return response;
    }
    // The read_dir requests sent so far, as (request id, path).
    std::vector<std::pair<int64_t, std::string>> reads() {
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto &r : sentRequests()) {
            if (r.file_transfer_ftp_request().has_read_dir()) {
                out.emplace_back(r.request_header().request_id(), r.file_transfer_ftp_request().read_dir().path());
            }
        }
        return out;
    }
};

TEST_F(TaskManager, FiveUploadsRunTheSixthWaitsForTheTickThatDropsAFinishedOne) {
    for (int i = 0; i < 6; ++i) {
        // The names run from f0 to f5, because a second upload with the same paths and name would
        // be refused as a duplicate and return 0.
        ASSERT_NE(manager->createSendingTask(u"/src", u"D:\\", u"f" + std::u16string(1, char16_t(u'0' + i)), 0, 0), 0u);
    }
    ASSERT_NE(manager->createReceivingTask(u"D:\\", u"/in", u"r", 0, 0), 0u);
    EXPECT_EQ(states(), (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1}));

    manager->runTick();
    EXPECT_EQ(states(), (std::vector<int32_t>{2, 2, 2, 2, 2, 1, 2})); // downloads count apart
    // Uploads and downloads run on one and the same thread, and it is not the caller's.
    EXPECT_EQ(task(0)->thread, task(6)->thread);
    EXPECT_NE(task(0)->thread, QThread::currentThread());
    // A further tick with five uploads still active must not let the sixth through.
    manager->runTick();
    EXPECT_EQ(task(5)->getState(), 1);

    // Setting the state by hand ends the task without a transfer. The next tick has to drop it
    // before it counts: five running less one leaves four, so the sixth starts in that same tick.
    task(2)->setState(TaskState::Completed);
    manager->runTick();
    EXPECT_EQ(task(5)->getState(), 2);
    EXPECT_EQ(task(5)->starts, 1);
    // The finished one left the registry in that tick.
    manager->onRequest(peerRequest(task(2)->getTaskId()));
    manager->waitIdle();
    EXPECT_TRUE(log.has("error", "task not found, task:" + std::to_string(task(2)->getTaskId())));
}

TEST_F(TaskManager, DuplicatesArePerDirectionAndEndWithTheTask) {
    const uint64_t up = manager->createSendingTask(u"/a", u"D:\\b", u"c", 0, 0);
    ASSERT_NE(up, 0u);
    // The fourth argument differs from the first call's, yet the upload is still refused, so that
    // value is not part of what makes two tasks the same. Direction and name are, as the next two
    // calls show.
    EXPECT_EQ(manager->createSendingTask(u"/a", u"D:\\b", u"c", 1, 0), 0u);
    EXPECT_TRUE(log.has("error", "has a same task"));
    EXPECT_NE(manager->createReceivingTask(u"/a", u"D:\\b", u"c", 0, 0), 0u);
    EXPECT_NE(manager->createSendingTask(u"/a", u"D:\\b", u"other", 0, 0), 0u);

    // No tick runs here, so the failed task has not been cleared away yet. Its final state alone
    // must be enough to allow the same upload again.
    task(0)->setState(TaskState::Failed);
    EXPECT_NE(manager->createSendingTask(u"/a", u"D:\\b", u"c", 0, 0), 0u);
}

TEST_F(TaskManager, ResumeKeyBecomesTheKeyWithAFreshId) {
    const uint64_t first = manager->createSendingTask(u"/a", u"D:\\", u"x", 0, 0);
    // A new key joins the creation time in seconds, in the upper 32 bits, with the task id in the
    // lower 32: time T and id 7 give (T << 32) | 7. The mask cuts the time to the 32 bits that
    // fit.
    EXPECT_EQ(first >> 32, static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu);
    const int32_t firstId = task(0)->getTaskId();
    EXPECT_EQ(first & 0xFFFFFFFFu, static_cast<uint32_t>(firstId));

    // A non-zero last argument is taken over unchanged as the key. The low half of such a key says
    // nothing about the task id, so code that needs the id must ask the task for it.
    const uint64_t resumed = manager->createReceivingTask(u"D:\\", u"/in", u"y", 0, 123456789);
    EXPECT_EQ(resumed, 123456789u);
    EXPECT_EQ(task(1)->getTaskKey(), 123456789u);
    EXPECT_GT(task(1)->getTaskId(), firstId);
    EXPECT_TRUE(log.has("info", "ft_task_created: receive, task_id=" + std::to_string(task(1)->getTaskId()) +
                                    ", task_key=123456789"));
    EXPECT_TRUE(log.has("info", "ft_task_created: send, task_id=" + std::to_string(firstId)));
}

TEST_F(TaskManager, PeerMessagesGoToTheTaskOfTheirId) {
    manager->createReceivingTask(u"D:\\", u"/in", u"a", 0, 0);
    manager->createReceivingTask(u"D:\\", u"/in", u"b", 0, 0);
    const int32_t id = task(1)->getTaskId();

    manager->onRequest(peerRequest(id));
    zq_pb::RpcResponse response;
    response.mutable_response_header()->set_request_id(id);
    response.mutable_file_transfer_ftp_response()->mutable_send_response();
    manager->onResponse(response);
    // Ids beyond 32 bits name no task, even when their low half would.
    manager->onRequest(peerRequest((int64_t(1) << 32) + id));
    // This request has a valid task id but no file transfer payload, so it must end in the log and
    // not add to the task's recorded ids.
    zq_pb::RpcRequest other;
    other.mutable_request_header()->set_request_id(id);
    manager->onRequest(other);
    zq_pb::RpcResponse otherResponse;
    manager->onResponse(otherResponse);
    manager->waitIdle();

    EXPECT_EQ(task(1)->requestIds, (std::vector<int64_t>{id}));
    EXPECT_EQ(task(1)->responseIds, (std::vector<int64_t>{id}));
    EXPECT_TRUE(task(0)->requestIds.empty());
    // The full 64-bit id is looked up and logged. With id 2 the message carries 4294967298, whose
    // low 32 bits are 2, so a lookup that cut it down would have hit the real task.
    EXPECT_TRUE(log.has("error", "task not found, task:" + std::to_string((int64_t(1) << 32) + id)));
    EXPECT_TRUE(log.has("error", "no file_transfer_ftp_request"));
    EXPECT_TRUE(log.has("error", "no file_transfer_ftp_response"));
}

TEST_F(TaskManager, PauseAndCancelRunOnTheExecutor) {
    const uint64_t a = manager->createSendingTask(u"/a", u"D:\\", u"a", 0, 0);
    const uint64_t b = manager->createSendingTask(u"/a", u"D:\\", u"b", 0, 0);
    manager->runTick();
    manager->pauseTask(a);
    manager->cancelTask(b);
    manager->pauseTask(999);
    manager->waitIdle();
    // A pause asked for by key reaches the task with false; the pause made when the manager is
    // destroyed passes true and ends in Stopped, not Paused.
    EXPECT_EQ(task(0)->pauses, (std::vector<bool>{false}));
    EXPECT_EQ(task(0)->getState(), TaskState::Paused);
    EXPECT_EQ(task(1)->cancelReasons, (std::vector<int32_t>{1}));
    EXPECT_EQ(task(1)->getState(), TaskState::Canceled);
    EXPECT_NE(task(1)->thread, QThread::currentThread());
    EXPECT_TRUE(log.has("info", "pausing task:" + std::to_string(a)));
    EXPECT_TRUE(log.has("info", "Canceling task:" + std::to_string(b)));
    EXPECT_TRUE(log.has("error", "task not found, task:999"));
}

TEST_F(TaskManager, StopAllTasksReturnsWithEveryTaskPaused) {
    manager->createSendingTask(u"/a", u"D:\\", u"running", 0, 0);
    manager->runTick();
    task(0)->setTotalSize(10, 0);
    // Created after the tick, so this one is still waiting when the stop comes, which covers a
    // task that never started.
    manager->createSendingTask(u"/a", u"D:\\", u"waiting", 0, 0);
    events->clear();

    // The call blocks until the tasks have been paused, so the states can be read straight away
    // without waitIdle.
    manager->stopAllTasks();
    EXPECT_EQ(states(), (std::vector<int32_t>{7, 7}));
    EXPECT_NE(task(0)->thread, QThread::currentThread());
    // Only the task that had started reports the stop.
    ASSERT_EQ(events->states.size(), 1u);
    EXPECT_EQ(events->states[0].newState, 7);
    // The registry is empty: a later message finds nothing.
    manager->onRequest(peerRequest(task(0)->getTaskId()));
    manager->waitIdle();
    EXPECT_TRUE(log.has("error", "task not found, task:"));
    manager->stopAllTasks(); // nothing left: nothing happens
}

TEST_F(TaskManager, DestroyingTheManagerPausesItsTasksBeforeItIsGone) {
    manager->createSendingTask(u"/a", u"D:\\", u"x", 0, 0);
    manager->runTick();
    // Holding a reference keeps the task alive past the manager, so its final state can still be
    // read.
    const std::shared_ptr<TestTransfer> kept = task(0);
    sent.clear();
    events.reset();
    // Destruction itself has to wait for the pause to finish, as there is no manager left
    // afterwards to wait on.
    manager.reset();
    // The pause told the peer through the sender while the manager still lived.
    EXPECT_EQ(kept->pauses, (std::vector<bool>{true}));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(kept->getState(), TaskState::Stopped);
}

TEST_F(TaskManager, CancellingAKeyKnownOnlyFromDisk) {
    // Cancelling an upload has to ask the peer to clear its temporary data, hence one request. For
    // a download no request is sent. In both cases the local metadata and the partial file it
    // lists are removed.
    const struct {
        int32_t taskType;
        std::size_t clearRequests;
    } cases[] = {{TaskType::Send, 1}, {TaskType::Receive, 0}};
    uint64_t key = 1000;
    for (const auto &c : cases) {
        // A fresh key per row gives each its own metadata path and target folder, so the second
        // row can't pass on leftovers of the first.
        ++key;
        const fs::path dir = quillon::test::makeTempDir("target" + std::to_string(key));
        const fs::path temp = dir / "half.bin.downloading";
        quillon::test::writeBytes(temp, "part");
        ClientTaskMetadata metadata;
        metadata.task_type = c.taskType;
        metadata.task_unique_id = u"0f8fad5b-d9cb-469f-a165-70867728950e";
        metadata.partial_files = {{u"half.bin", 8, 1, temp.u16string()}};
        fs::path path;
        // The path is derived from the key alone, which is how the manager can find the metadata
        // of a task it has no object for.
        ASSERT_TRUE(getClientMetaDataPath(towstring(std::to_string(key)), path));
        saveMetadata(path, metadata);
        clearSent();

        manager->cancelTask(key);
        manager->waitIdle();
        const auto requests = sentRequests();
        ASSERT_EQ(requests.size(), c.clearRequests) << c.taskType;
        if (c.clearRequests) {
            EXPECT_EQ(requests[0].file_transfer_ftp_request().clear_send_temp().task_unique_id(),
                      "0f8fad5b-d9cb-469f-a165-70867728950e");
            // No task stands behind this message, but it still needs a positive request id of its
            // own.
            EXPECT_GT(requests[0].request_header().request_id(), 0);
            EXPECT_FALSE(sentFast[0]);
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(temp));
    }
    // Nothing on disk either: nothing to do, nothing sent.
    clearSent();
    manager->cancelTask(424242);
    manager->waitIdle();
    EXPECT_TRUE(sentRequests().empty());

    // Without a unique id there is nothing the peer could clear, so the call must send nothing.
    manager->clearRemoteMetadata(u"");
    EXPECT_TRUE(sentRequests().empty());
}

TEST_F(TaskManager, ReadsOfOneFolderGoOutInTurn) {
    const uint64_t first = manager->readDirectory(u"D:\\a");
    // A folder can have one read in flight and one waiting behind it. The second call therefore
    // still gets a key, while a third returns 0.
    const uint64_t second = manager->readDirectory(u"D:\\a");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(manager->readDirectory(u"D:\\a"), 0u); // one is waiting already
    ASSERT_NE(manager->readDirectory(u"D:\\b"), 0u);
    manager->waitIdle();
    auto sentReads = reads();
    // Three reads were accepted but two went out: the first for D:\a and the one for D:\b. Reads
    // of different folders do not hold each other up.
    ASSERT_EQ(sentReads.size(), 2u);
    EXPECT_EQ(sentReads[0].second, "D:\\a");
    EXPECT_EQ(sentReads[1].second, "D:\\b");

    // The first answer lets the waiting read go.
    manager->onResponse(dirResponse(sentReads[0].first, "D:\\a"));
    manager->waitIdle();
    sentReads = reads();
    ASSERT_EQ(sentReads.size(), 3u);
    EXPECT_EQ(sentReads[2].second, "D:\\a");
    // The waiting read goes out under the id it was given at creation, so the key returned to the
    // caller back then still matches its event.
    EXPECT_EQ(sentReads[2].first & 0xFFFFFFFF, static_cast<int64_t>(second & 0xFFFFFFFF));
    manager->onResponse(dirResponse(sentReads[2].first, "D:\\a"));
    manager->waitIdle();
    EXPECT_EQ(events->dirs.size(), 2u);

    // Removing the read in flight lets the waiting one go as well.
    const uint64_t third = manager->readDirectory(u"D:\\c");
    ASSERT_NE(manager->readDirectory(u"D:\\c"), 0u);
    manager->waitIdle();
    EXPECT_EQ(reads().size(), 4u);
    // This read is never answered. Its removal has to release the folder as an answer would, or
    // the read behind it would wait for good: four requests before, five after.
    manager->removeTask(third);
    manager->waitIdle();
    ASSERT_EQ(reads().size(), 5u);
    EXPECT_EQ(reads()[4].second, "D:\\c");
    EXPECT_TRUE(log.has("info", "task:" + std::to_string(third)));
}

TEST_F(TaskManager, TicksDropFinishedOneShotTasksAndClearAllForgetsTheRest) {
    manager->createDirectory(u"D:\\new");
    manager->waitIdle();
    const int64_t id = sentRequests().at(0).request_header().request_id();
    zq_pb::RpcResponse response;
    response.mutable_response_header()->set_request_id(id);
    response.mutable_file_transfer_ftp_response()->mutable_operation_result()->set_path("D:\\new");
    manager->onResponse(response);
    // The answer handed over just before must be handled ahead of this tick, so that the tick
    // finds the task finished and drops it. The repeated answer then meets no task and raises no
    // second event.
    manager->runTick();
    manager->onResponse(response);
    manager->waitIdle();
    EXPECT_EQ(events->createDir.size(), 1u);
    EXPECT_TRUE(log.has("error", "task not found, task:" + std::to_string(id)));

    // The directory task above is not a TestTransfer and so is not in created, which makes this
    // upload task(0).
    manager->createSendingTask(u"/a", u"D:\\", u"x", 0, 0);
    manager->clearAllTasks();
    manager->runTick();
    EXPECT_EQ(task(0)->starts, 0); // forgotten, never started
}

TEST_F(TaskManager, AutomaticTicksStartWaitingTasks) {
    ManagerOptions options;
    options.tickIntervalMs = 20;
    FileTransferTaskManager ticking(features, options);
    // The factories of the fixture belong to its own manager, so this second one needs its own. It
    // stores into the same created list, under the same lock, so that task(0) works here too.
    ticking.setTaskFactory(TaskType::Send, [this](const TaskContext &context, const TransferTaskInfo &info) {
        auto t = std::make_shared<TestTransfer>(context, info);
        std::lock_guard<std::mutex> lock(sentMutex);
        created.push_back(t);
        return std::shared_ptr<FileTransferTask>(t);
    });
    ticking.createSendingTask(u"/a", u"D:\\", u"x", 0, 0);
    // Polls because the tick comes from a timer. The limit is 500 rounds of 5 ms, at least 2.5
    // seconds against a tick of 20 ms, and the loop ends as soon as the state changes.
    for (int i = 0; i < 500 && task(0)->getState() == TaskState::Waiting; ++i) {
        QThread::msleep(5);
    }
    EXPECT_EQ(task(0)->getState(), TaskState::Starting);
}

} // namespace
