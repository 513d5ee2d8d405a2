// The proxy on the test's GUI thread over a manager with capturing senders: the
// peer's answers are handed to the manager by the test, and every result must
// reach its callback on the GUI thread, once, and never after the proxy is gone.
#include "modules/coreapp/control/file_transfer_proxy/file_transfer_proxy.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <Poco/Delegate.h>
#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "support/log_capture.h"
#include "support/temp_sysroot.h"
#include "support/ui_task_sink.h"

namespace file_transfer {
namespace {

// Runs the GUI event loop until done() is true, or gives up with false after 15 seconds. Results
// are posted to this thread, so sleeping alone would never let them arrive. The condition is
// tested first, so one already met returns true without processing an event.
bool waitFor(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets every task already posted to the GUI thread run.
void drain() {
    // For checks that nothing happens, where waitFor would have no condition to watch. Twenty
    // rounds with a sleep of 1 ms last at least 20 ms.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Puts a proxy over a real manager whose requests are stored instead of sent. A test starts an
// operation, looks up the id of the stored request, hands the manager an answer with that id and
// then pumps the event loop until the callback has run.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<CoreApplication>();
        app->setApplicationEvent(&sink);
        ManagerOptions options;
        // With 0 the transfer test drives the scheduler itself by calling runTick().
        options.tickIntervalMs = 0;
        manager = std::make_shared<FileTransferTaskManager>(std::make_shared<common::FeatureHelper>(), options);
        // Returning true tells the manager that the request went out. The lock is there because
        // the sender may run on another thread than the test that reads the list.
        manager->sendRequest = [this](const zq_pb::RpcRequest &request, bool) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(request);
            return true;
        };
        proxy = std::make_shared<FileTransferProxy>(manager);
    }
    void TearDown() override {
        // The proxy goes first, then the manager. Tasks still posted are run by drain() while the
        // application object exists, and only then is that one taken down.
        proxy.reset();
        manager.reset();
        drain();
        app->uninit();
        app.reset();
    }

    // The id of the last request of this kind the manager sent.
    int64_t lastRequestId(zq_pb::FileTransferFtpRequest::WhichCase kind) {
        // Waits until the manager has worked off its queue, since the request may not have been
        // sent when the operation returns. The search then runs from the newest request back. If
        // none matches, the test is marked as failed but goes on with id 0.
        manager->waitIdle();
        std::lock_guard<std::mutex> lock(sentMutex);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->file_transfer_ftp_request().which_case() == kind) {
                return it->request_header().request_id();
            }
        }
        ADD_FAILURE() << "no request of kind " << kind;
        return 0;
    }
    // Plays the peer for file removal, folder creation and renaming. The answer is matched by its
    // request id. On return the manager has handled it, but the callback still waits for the event
    // loop, so follow this with waitFor() or drain().
    void answerOperation(int64_t id, const std::string &path, zq_pb::FileTransferError error) {
        zq_pb::RpcResponse response;
        response.mutable_response_header()->set_request_id(id);
        zq_pb::FileOperationResult *result = response.mutable_file_transfer_ftp_response()->mutable_operation_result();
        result->set_path(path);
        result->set_file_error(error);
        manager->onResponse(response);
        manager->waitIdle();
    }
    // A folder removal is answered with a transfer result.
    void answerRemoveDir(int64_t id, zq_pb::FileTransferError error) {
        zq_pb::RpcResponse response;
        response.mutable_response_header()->set_request_id(id);
        // This kind of answer is given an error only and no path.
        response.mutable_file_transfer_ftp_response()->mutable_result()->set_file_error(error);
        manager->onResponse(response);
        manager->waitIdle();
    }

    quillon::test::LogCapture log;
    quillon::test::UiTaskSink sink;
    std::unique_ptr<CoreApplication> app;
    std::shared_ptr<FileTransferTaskManager> manager;
    std::shared_ptr<FileTransferProxy> proxy;
    // Guards sent, which the manager's sender fills and lastRequestId() reads.
    std::mutex sentMutex;
    std::vector<zq_pb::RpcRequest> sent;
};

// Keeps every result together with the thread it came on. The callback holds a pointer to this
// object, so the object must stay alive and in place for as long as the callback may run.
struct Recorded {
    std::vector<FileOperationResult> results;
    std::vector<QThread *> threads;
    FileOperationCallback callback() {
        return [this](const FileOperationResult &r) {
            results.push_back(r);
            threads.push_back(QThread::currentThread());
        };
    }
};

TEST_F(ProxyTest, RemovalsShareOneMapAndResultsArriveOnTheGuiThreadOnce) {
    Recorded files, dirs;
    ASSERT_TRUE(proxy->removeFile(u"C:\\a.txt", files.callback()));
    const int64_t fileId = lastRequestId(zq_pb::FileTransferFtpRequest::kRemoveFile);
    ASSERT_TRUE(proxy->removeDirectory(u"C:\\dir", dirs.callback()));
    const int64_t dirId = lastRequestId(zq_pb::FileTransferFtpRequest::kRemoveDir);

    // Both removals are open at this point and are answered in reverse order with different
    // errors. A mix-up by order instead of by key would swap the two results below.
    answerRemoveDir(dirId, zq_pb::FT_PERMISSION_DENIED);
    answerOperation(fileId, "C:\\a.txt", zq_pb::FT_SUCCEEDED);
    ASSERT_TRUE(waitFor([&] { return files.results.size() == 1 && dirs.results.size() == 1; }));
    EXPECT_EQ(files.results[0].error, zq_pb::FT_SUCCEEDED);
    EXPECT_EQ(dirs.results[0].error, zq_pb::FT_PERMISSION_DENIED);
    EXPECT_EQ(files.threads[0], qApp->thread());
    EXPECT_EQ(dirs.threads[0], qApp->thread());

    // A result for a key never stored finds no callback: only the map's line,
    // which names the shared map for a folder removal too.
    FileOperationResult stray{12345, u"C:\\x", zq_pb::FT_SUCCEEDED};
    // Raised on the manager's event directly, because no request of this test has the key 12345.
    manager->removeDirResultEvent.notify(nullptr, stray);
    drain();
    EXPECT_EQ(dirs.results.size(), 1u);
    EXPECT_EQ(files.results.size(), 1u);
    EXPECT_TRUE(log.has("info", "removeFileCallbackMap not found: 12345"));
}

TEST_F(ProxyTest, CreateRenameAndReadReachTheirOwnCallbacks) {
    Recorded created, renamed;
    std::vector<DirInfo> listed;
    ASSERT_TRUE(proxy->createDirectory(u"C:\\new", created.callback()));
    // The id is looked up before the answer is built, and the kind picks the right request out of
    // all those sent so far.
    answerOperation(lastRequestId(zq_pb::FileTransferFtpRequest::kDirCreate), "C:\\new", zq_pb::FT_SUCCEEDED);
    ASSERT_TRUE(proxy->renameFile(u"C:\\old.txt", u"new.txt", renamed.callback()));
    answerOperation(lastRequestId(zq_pb::FileTransferFtpRequest::kRename), "C:\\old.txt", zq_pb::FT_SUCCEEDED);
    ASSERT_TRUE(proxy->readDirectory(u"C:\\", [&listed](const DirInfo &info) { listed.push_back(info); }));
    zq_pb::RpcResponse response;
    // A listing is answered with a directory message and not an operation result, so the helper
    // above does not fit and the response is built here.
    response.mutable_response_header()->set_request_id(lastRequestId(zq_pb::FileTransferFtpRequest::kReadDir));
    zq_pb::FileDirectory *dir = response.mutable_file_transfer_ftp_response()->mutable_file_directory();
    dir->set_path("C:\\");
    dir->set_file_error(zq_pb::FT_SUCCEEDED);
    manager->onResponse(response);
    ASSERT_TRUE(
        waitFor([&] { return created.results.size() == 1 && renamed.results.size() == 1 && listed.size() == 1; }));
    EXPECT_EQ(created.results[0].path, u"C:\\new");
    EXPECT_EQ(renamed.results[0].path, u"C:\\old.txt");
    EXPECT_EQ(listed[0].path, u"C:\\");
}

TEST_F(ProxyTest, AReadTheManagerRefusesAnswersMinusTwoAtOnce) {
    std::vector<int32_t> errors;
    const auto record = [&errors](const DirInfo &info) { errors.push_back(info.error); };
    EXPECT_TRUE(proxy->readDirectory(u"D:\\", record));
    EXPECT_TRUE(proxy->readDirectory(u"D:\\", record)); // waits for the first
    // The first read is open and the second waits for it, so the third is refused. Its callback
    // runs inside the call: the event loop has not been pumped, and neither of the first two has
    // an answer, so the one recorded error is the third's.
    EXPECT_FALSE(proxy->readDirectory(u"D:\\", record));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], FileTransferProxy::kNotStarted);
    EXPECT_TRUE(log.has("info", "Task has been canceled"));
}

TEST_F(ProxyTest, AResultAfterTheProxyIsGoneCallsAndLogsNothing) {
    Recorded renamed;
    ASSERT_TRUE(proxy->renameFile(u"C:\\a", u"b", renamed.callback()));
    const int64_t id = lastRequestId(zq_pb::FileTransferFtpRequest::kRename);
    // The result is posted while the proxy lives and runs after it is gone.
    answerOperation(id, "C:\\a", zq_pb::FT_SUCCEEDED);
    // The event loop has not run since the answer, so the result is still waiting to be delivered
    // when the proxy goes away.
    proxy.reset();
    drain();
    EXPECT_TRUE(renamed.results.empty());
    // Had the posted task still looked for its callback, a "not found" line like the one for
    // removals would be in the log.
    EXPECT_EQ(log.count("not found"), 0);
}

TEST_F(ProxyTest, WithoutTheManagerEveryOperationFailsAndOneShotsAnswerMinusOne) {
    // The proxy does not keep the manager alive, so letting go of the test's pointer is enough to
    // make every call below find none.
    manager.reset();
    Recorded results;
    std::vector<DirInfo> listed;
    EXPECT_FALSE(proxy->createDirectory(u"p1", results.callback()));
    EXPECT_FALSE(proxy->removeDirectory(u"p2", results.callback()));
    EXPECT_FALSE(proxy->removeFile(u"p3", results.callback()));
    EXPECT_FALSE(proxy->renameFile(u"p4", u"n", results.callback()));
    EXPECT_FALSE(proxy->readDirectory(u"p5", [&listed](const DirInfo &info) { listed.push_back(info); }));
    // The four operations with a result callback have answered without the event loop being
    // pumped, so the failure is reported inside the call. The key is 0 because no task was
    // started.
    ASSERT_EQ(results.results.size(), 4u);
    for (const FileOperationResult &r : results.results) {
        EXPECT_EQ(r.error, FileTransferProxy::kManagerGone);
        EXPECT_EQ(r.taskKey, 0u);
    }
    // For a rename the path reported is the old one, p4, not the new name.
    EXPECT_EQ(results.results[3].path, u"p4");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].error, FileTransferProxy::kManagerGone);
    uint64_t key = 1;
    EXPECT_FALSE(proxy->createReceivingTask(u"C:\\", u"/tmp", u"x", 0, 0, key));
    EXPECT_FALSE(proxy->createSendingTask(u"/tmp", u"C:\\", u"x", 0, 0, key));
    // These calls take no callback, so the false they return is the whole answer.
    EXPECT_FALSE(proxy->pauseTask(1));
    EXPECT_FALSE(proxy->pauseTasks({1, 2}));
    EXPECT_FALSE(proxy->removeTask(1));
    EXPECT_FALSE(proxy->startTask(1));
    EXPECT_FALSE(proxy->startTasks({1}));
    EXPECT_FALSE(proxy->terminateTask(1));
}

TEST_F(ProxyTest, TransferStateAndProgressAreRepublishedOnTheGuiThread) {
    std::vector<TaskStateChange> states;
    std::vector<QThread *> threads;
    // Holds pointers to the two vectors, and the event holds a pointer to the listener, so all
    // three have to outlive the subscription.
    struct Listener {
        std::vector<TaskStateChange> *states;
        std::vector<QThread *> *threads;
        void onState(const void *, TaskStateChange &c) {
            states->push_back(c);
            threads->push_back(QThread::currentThread());
        }
    } listener{&states, &threads};
    proxy->taskStateChangedEvent += Poco::delegate(&listener, &Listener::onState);
    const std::filesystem::path target = quillon::test::makeTempDir("target");
    uint64_t key = 0;
    ASSERT_TRUE(proxy->createReceivingTask(u"C:\\data", towstring(target.string()), u"x", 0, 0, key));
    ASSERT_NE(key, 0u);
    // Starts at 1 to show that the call writes to it. A second task for the same source and target
    // is accepted with true, but its key comes back as 0 and must not be used as a task.
    uint64_t duplicate = 1;
    EXPECT_TRUE(proxy->createReceivingTask(u"C:\\data", towstring(target.string()), u"x", 0, 0, duplicate));
    EXPECT_EQ(duplicate, 0u);
    EXPECT_TRUE(proxy->startTask(key));
    EXPECT_TRUE(proxy->startTasks({key}));
    manager->runTick(); // the scheduler starts the download: state 2
    ASSERT_TRUE(proxy->terminateTask(key));
    manager->waitIdle();
    // Other state changes may come first, so the wait looks at the latest one. It also makes sure
    // that the thread check below has at least one entry.
    ASSERT_TRUE(waitFor([&] { return !states.empty() && states.back().newState == TaskState::Canceled; }));
    for (QThread *thread : threads) {
        EXPECT_EQ(thread, qApp->thread());
    }
    EXPECT_TRUE(log.has("info", "task:" + std::to_string(key)));
    // Poco finds the subscription by comparing target and method, so an equal new delegate removes
    // the one added above.
    proxy->taskStateChangedEvent -= Poco::delegate(&listener, &Listener::onState);
}

} // namespace
} // namespace file_transfer
