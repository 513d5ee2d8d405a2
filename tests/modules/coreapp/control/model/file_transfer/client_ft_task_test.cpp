/*
 * Exercises one transfer task at a time, without a peer, on a clock the test moves and with
 * recorded events and log lines. Each test builds a task, brings it to some state, feeds it byte
 * counts or timer ticks, and reads back what it raised. Building a task already raises a state
 * change, so a test that counts later events clears the recorder first. The state steers the rest:
 * which moves are accepted, which error code goes out, and whether a tick reports progress.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

#include "ft_test_support.h"

namespace {

using namespace ft_test;

class TransferTask : public ManagerFixture {
protected:
    // The info fields are, in order, source path, target path, item name, conflict flag and resume
    // key. The 9 in the context comes back in the log lines as "task:9:-1", which the tests match
    // as text.
    std::shared_ptr<TestTransfer>
    make(int32_t type, TransferTaskInfo info = {u"C:\\src", u"/home/u/in", u"a.txt", 0, 0}, uint64_t key = 77) {
        return std::make_shared<TestTransfer>(TaskContext{key, 9, type, {}, {}, manager.get()}, info);
    }
    // Drives a fresh task from 1 along the legal road to the wanted state.
    std::shared_ptr<TestTransfer> inState(int32_t wanted) {
        // States past 3 are reached through 2 and 3, so inState(7) sets 2, 3 and 7, while
        // inState(1) sets nothing. The recorder and the log are emptied at the end, so the caller
        // sees just what its own move causes.
        auto task = make(TaskType::Receive);
        if (wanted >= TaskState::Starting) {
            task->setState(TaskState::Starting);
        }
        if (wanted >= TaskState::Started) {
            task->setState(TaskState::Started);
        }
        if (wanted > TaskState::Started) {
            task->setState(wanted);
        }
        EXPECT_EQ(task->getState(), wanted);
        events->clear();
        log.clear();
        return task;
    }
};

TEST_F(TransferTask, ConstructionWaitsAndRaisesTheFirstChange) {
    auto task = make(TaskType::Send, {u"/home/u/docs", u"D:\\in", u"report.final.pdf", 1, 4242}, 4242);
    EXPECT_EQ(task->getState(), TaskState::Waiting);
    ASSERT_EQ(events->states.size(), 1u);
    const TaskStateChange &c = events->states[0];
    EXPECT_EQ(c.taskKey, 4242u);
    // No setState was called: the constructor itself raises the move from 0 to 1.
    EXPECT_EQ(c.oldState, 0);
    EXPECT_EQ(c.newState, 1);
    EXPECT_EQ(c.errorCode, 0);
    EXPECT_TRUE(c.resumed);
    EXPECT_EQ(c.fileType, "pdf");
    EXPECT_TRUE(log.has("info", "flag:1, task_key: task key:4242, type:2, resume_key:4242, srcPath:/home/u/docs, "
                                "tgtPath:D:\\in, item_name:report.final.pdf task:9:-1"));
}

TEST_F(TransferTask, StateMachineTable) {
    const struct {
        // A move can be accepted with an event, accepted silently, or refused with a log line.
        // Going to 7 is silent from 1 and 2 but raises an event from 3. Repeating 1 or 3 is
        // neither an event nor an error, yet repeating 6 is refused, as is each move tried here
        // out of 4, 6, 7 or 8.
        int32_t from, to, result;
        bool event, refused;
    } cases[] = {
        {1, 2, 2, true, false}, {1, 1, 1, false, false}, {1, 7, 7, false, false}, {1, 4, 4, true, false},
        {2, 1, 2, false, true}, {2, 3, 3, true, false},  {2, 7, 7, false, false}, {2, 8, 8, true, false},
        {3, 1, 3, false, true}, {3, 2, 3, false, true},  {3, 3, 3, false, false}, {3, 7, 7, true, false},
        {3, 5, 5, true, false}, {6, 5, 6, false, true},  {6, 6, 6, false, true},  {8, 3, 8, false, true},
        {7, 1, 7, false, true}, {4, 6, 4, false, true},
    };
    for (const auto &c : cases) {
        auto task = inState(c.from);
        task->setState(c.to);
        EXPECT_EQ(task->getState(), c.result) << c.from << "->" << c.to;
        EXPECT_EQ(events->states.size(), c.event ? 1u : 0u) << c.from << "->" << c.to;
        EXPECT_EQ(log.has("error", "invalid state change task:9:-1"), c.refused) << c.from << "->" << c.to;
    }
}

TEST_F(TransferTask, ErrorCodeFollowsTheNewState) {
    const struct {
        // State 4 reports 7 whatever the last error was, and state 5 passes the last error on.
        // States 6, 7 and 8 report 0 even when an error is stored, so a listener cannot learn of
        // it from those events.
        int32_t state, lastError, code;
    } cases[] = {{4, 3, 7}, {4, 1, 7}, {5, 6, 6}, {5, 1, 1}, {6, 3, 0}, {7, 9, 0}, {8, 9, 0}};
    for (const auto &c : cases) {
        auto task = inState(TaskState::Started);
        task->setLastError(c.lastError);
        task->setState(c.state);
        ASSERT_EQ(events->states.size(), 1u) << c.state;
        EXPECT_EQ(events->states[0].errorCode, c.code) << c.state << "/" << c.lastError;
        // A last error of 1 counts as no error.
        EXPECT_EQ(task->getHasError(), c.lastError != 1);
        if (c.state == TaskState::Failed) {
            EXPECT_TRUE(log.has("error", "ft_task_failed:  task:9:-1, error_code: " + std::to_string(c.lastError)));
        }
    }
}

TEST_F(TransferTask, FileTypeTable) {
    const struct {
        // The type is the text after the last dot, in its own case, with a ":stream" tail cut off
        // first. A dot that starts or ends the name gives no type. A folder is "folder" even when
        // its name looks like it has an extension.
        const char16_t *item;
        bool folder;
        const char *type;
    } cases[] = {
        {u"report.final.pdf", false, "pdf"},
        {u".profile", false, ""},
        {u"draft.", false, ""},
        {u"README", false, ""},
        {u"a.txt:stream", false, "txt"},
        {u"dir\\b.DOC", false, "DOC"},
        {u"..", false, ""},
        {u"photos.2024", true, "folder"},
    };
    for (const auto &c : cases) {
        auto task = make(TaskType::Send, {u"/src", u"D:\\", c.item, 0, 0});
        // The flag is set after construction, so the first event was raised without it. The
        // recorder is cleared and a second change is raised to see the type that follows from the
        // flag.
        task->isDirectory = c.folder;
        events->clear();
        task->setState(TaskState::Canceled);
        ASSERT_EQ(events->states.size(), 1u);
        EXPECT_EQ(events->states[0].fileType, c.type) << c.type;
    }
}

TEST_F(TransferTask, PeerSideKeepsDriveRootsLocalSideIsPosix) {
    // On a download the source is the peer's path and the target is local; an upload swaps them. A
    // bare "D:" gains its backslash, and the local "/./" is folded away with the trailing slash
    // kept.
    auto download = make(TaskType::Receive, {u"D:", u"/home/u/./in/", u"x", 0, 0});
    EXPECT_EQ(download->getSrcFsPath(), u"D:\\");
    EXPECT_EQ(download->getTgtFsPath(), u"/home/u/in/");
    auto upload = make(TaskType::Send, {u"/home/u/docs", u"E:", u"x", 0, 0});
    EXPECT_EQ(upload->getSrcFsPath(), u"/home/u/docs");
    EXPECT_EQ(upload->getTgtFsPath(), u"E:\\");
    // The caller's texts stay as given: duplicates are found by them.
    EXPECT_TRUE(download->isSameTask(u"D:", u"/home/u/./in/", u"x"));
    EXPECT_FALSE(download->isSameTask(u"D:\\", u"/home/u/./in/", u"x"));
}

TEST_F(TransferTask, ProgressOnTheInjectedClock) {
    auto task = make(TaskType::Receive);
    task->startTask();
    events->clear();

    task->updateProgress(1000); // no total, no folder size
    EXPECT_TRUE(events->progress.empty());

    task->setFolderSize(4000);
    advanceMs(1000);
    task->onTimer();
    ASSERT_EQ(events->progress.size(), 1u);
    EXPECT_EQ(events->progress[0].totalSize, 4000); // the folder size stands in
    EXPECT_EQ(events->progress[0].transferredSize, 0);

    events->clear();
    task->setTotalSize(10000, 2000); // one state change, one progress event
    ASSERT_EQ(events->states.size(), 1u);
    EXPECT_EQ(events->states[0].totalSize, 0); // the change still carries the old total
    ASSERT_EQ(events->progress.size(), 1u);
    EXPECT_EQ(events->progress[0].transferredSize, 2000);
    EXPECT_EQ(task->metadata.total_size, 10000);
    EXPECT_EQ(task->metadata.transferred_file_bytes, 2000);

    events->clear();
    clock += 500; // half a millisecond: no tick, and the last tick time stays
    task->onTimer();
    EXPECT_TRUE(events->progress.empty());

    advanceMs(2000); // 2000.5 ms since the last tick count as 2000
    // The count goes from 2000 to 6000 in 2000 ms, which makes 2000 bytes a second. The 4000 bytes
    // still missing then take 2 seconds.
    task->addTransferredSize(4000);
    task->onTimer();
    ASSERT_EQ(events->progress.size(), 1u);
    EXPECT_EQ(events->progress[0].transferredSize, 6000);
    EXPECT_DOUBLE_EQ(events->progress[0].speed, 2000.0);
    EXPECT_EQ(events->progress[0].remainingSeconds, 2);

    // More than the total is reported as the total, with nothing remaining.
    events->clear();
    advanceMs(1000);
    // The raw count is now 15000 against a total of 10000. Only the reported figure is capped; the
    // task keeps 15000, as the log line of the next step shows.
    task->addTransferredSize(9000);
    task->onTimer();
    ASSERT_EQ(events->progress.size(), 1u);
    EXPECT_EQ(events->progress[0].transferredSize, 10000);
    EXPECT_EQ(events->progress[0].remainingSeconds, 0);

    // A count that went backwards is logged and that tick raises nothing.
    events->clear();
    advanceMs(1000);
    task->addTransferredSize(-100);
    task->onTimer();
    EXPECT_TRUE(events->progress.empty());
    EXPECT_TRUE(log.has("error", "downloaded:14900, last_downloaded:15000"));

    task->setState(TaskState::Completed);
    events->clear();
    advanceMs(1000);
    task->onTimer();
    EXPECT_TRUE(events->progress.empty());
}

TEST_F(TransferTask, ResumedTaskCountsFromItsFirstBytesAndElapsedRoundsUp) {
    auto task = make(TaskType::Send, {u"/src", u"D:\\", u"big.iso", 0, 55}, 55);
    task->startTask();
    events->clear();
    task->setTotalSize(1000, 400);
    EXPECT_TRUE(events->progress.empty()); // a resumed task has no baseline yet
    EXPECT_EQ(task->metadata.total_size, 0);

    task->addTransferredSize(100); // the first bytes set the baseline: 500
    advanceMs(1000);
    // The count is 700 and the baseline 500, so one second yields a speed of 200. The bytes from
    // before the resume must not count as speed, and the final event below reports the same 200 as
    // transferred.
    task->addTransferredSize(200);
    task->onTimer();
    ASSERT_EQ(events->progress.size(), 1u);
    EXPECT_DOUBLE_EQ(events->progress[0].speed, 200.0);

    events->clear();
    advanceMs(200); // 1.2 s since the start
    task->setState(TaskState::Completed);
    ASSERT_EQ(events->states.size(), 1u);
    EXPECT_EQ(events->states[0].transferredSize, 200);
    EXPECT_EQ(events->states[0].elapsedSeconds, 2);
    EXPECT_TRUE(events->states[0].resumed);
}

TEST_F(TransferTask, ResumePathsAndSavedRecord) {
    auto fresh = make(TaskType::Send, {u"/src", u"D:\\", u"a", 2, 0}, 9001);
    std::filesystem::path path;
    // With true the path is built from the resume key, which is 0 here and is refused. With false
    // it is built from the task key, 9001.
    EXPECT_FALSE(fresh->getMetaDataPath(true, path));
    EXPECT_TRUE(log.has("error", "invalid resumed key task:9:-1"));
    ASSERT_TRUE(fresh->getMetaDataPath(false, path));
    EXPECT_EQ(path.filename(), "task_9001.metadata");
    EXPECT_FALSE(fresh->getListFilePath(path));
    EXPECT_TRUE(log.has("error", "task_unique_id is empty"));

    fresh->metadata.task_unique_id = u"0f8fad5b-d9cb-469f-a165-70867728950e";
    ASSERT_TRUE(fresh->getListFilePath(path));
    EXPECT_EQ(path.filename(), "0f8fad5b-d9cb-469f-a165-70867728950e.list");

    // The record is written to metadataPath, so the path has to be set before saveTask.
    ASSERT_TRUE(fresh->getMetaDataPath(false, fresh->metadataPath));
    fresh->metadata.task_type = 2;
    // Completing a file moves the index on by one, from 3 to 4, and adds its 500 bytes to the
    // count, so a resume starts at the file after it.
    fresh->setFileIndex(3);
    fresh->onFileCompleted(500);
    fresh->saveTask();
    ClientTaskMetadata loaded;
    ASSERT_TRUE(loadMetadata(fresh->metadataPath, loaded));
    EXPECT_EQ(loaded.file_index, 4);
    EXPECT_EQ(loaded.transferred_file_bytes, 500);
    EXPECT_EQ(loaded.task_unique_id, fresh->metadata.task_unique_id);
    EXPECT_TRUE(log.has("info", "file_index:4"));

    const struct {
        // Flag 7 shows that an unlisted flag falls back to keeping both files.
        int32_t flag, strategy;
    } strategies[] = {
        {1, zq_pb::FOS_OVERRIDE}, {2, zq_pb::FOS_SKIP}, {0, zq_pb::FOS_DUPLICATE}, {7, zq_pb::FOS_DUPLICATE}};
    for (const auto &s : strategies) {
        EXPECT_EQ(make(TaskType::Send, {u"/s", u"D:\\", u"a", s.flag, 0})->getFileOpStrategy(), s.strategy);
    }
}

} // namespace
