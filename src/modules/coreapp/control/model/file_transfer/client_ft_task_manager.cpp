/*
 * Keeps the tasks in one list behind tasksMutex and runs their steps as jobs on a single executor
 * thread. Uploads and downloads are registered and then picked up by the tick, while directory
 * reads and one-shot operations are posted to the executor when they are created. Callers address
 * a task by its 64-bit key, the peer by its 32-bit id, and both lookups hand back a shared
 * reference so that the task outlives its entry. The recurring pattern is to pick tasks under the
 * lock, release it, and only then call into them, because a task may raise events whose delegates
 * come back here.
 */
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"

#include "modules/coreapp/control/model/file_transfer/client_ft_block_message.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <limits>

#include <QThread>

#include "base/log/log.h"
#include "base/multitask/task_thread.h"
#include "biz_common/utils/ftp_helper.h"
#include "biz_common/utils/text_utils.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_receiver_task.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_sender_task.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_simple_task.h"

namespace file_transfer {

namespace {

// A function-local static is built on first use, so nextId() works even when it is called while
// other static objects are still being set up.
std::mutex &idMutex() {
    static std::mutex mutex;
    return mutex;
}

int32_t idCounter = 0; // guarded by idMutex()

// Counts up before returning, so the first id of a process is 1.
int32_t nextId() {
    std::lock_guard<std::mutex> lock(idMutex());
    return ++idCounter;
}

// Waiting is deliberately not in this list: startDeferredRead tests all entries, the candidate
// included, and a waiting read must not block itself.
bool isReadInFlight(int32_t state) {
    // A read whose start is queued on the executor counts as in flight too.
    return state == TaskState::None || state == TaskState::Starting || state == TaskState::Started;
}

// Gives the folder of a directory read, or null for an empty entry or any other kind of task. The
// pointer reaches into the task, so use it only while the entry is held in place by tasksMutex.
const std::u16string *readPath(const TaskEntry &entry) {
    if (!entry.task || entry.task->getType() != TaskType::ReadDirectory) {
        return nullptr;
    }
    const auto *read = dynamic_cast<const ReadDirectoryTask *>(entry.task.get());
    return read ? &read->getPath() : nullptr;
}

} // namespace

// The factories are filled in without their lock because no other thread can know the object yet,
// and the executor starts only afterwards.
FileTransferTaskManager::FileTransferTaskManager(std::shared_ptr<common::FeatureHelper> featureHelper,
                                                 ManagerOptions options)
    : featureHelper(std::move(featureHelper)), options(std::move(options)),
      executor(std::make_unique<MultiTask::TaskThread>(false, false, nullptr)) {
    LOG_INFO(LogModule::ClientFileTransfer);
    factories[TaskType::Send] = [](const TaskContext &context, const TransferTaskInfo &info) {
        return std::shared_ptr<FileTransferTask>(std::make_shared<FileSenderTask>(context, info));
    };
    factories[TaskType::Receive] = [](const TaskContext &context, const TransferTaskInfo &info) {
        return std::shared_ptr<FileTransferTask>(std::make_shared<FileReceivingTask>(context, info));
    };
    executor->start();
    // this-> is needed here: the plain name is the constructor's parameter, which has already been
    // moved from.
    if (this->options.tickIntervalMs > 0) {
        // One job gives the immediate first tick and the second one repeats at the interval. With
        // an interval of 0 neither is added, and ticks come only from runTick().
        executor->addTask([this] { onTimer(); }, 0, false);
        executor->addTask([this] { onTimer(); }, this->options.tickIntervalMs, true);
    }
}

FileTransferTaskManager::~FileTransferTaskManager() {
    LOG_INFO(LogModule::ClientFileTransfer);
    // Must come before the executor stops: it waits for a job on that thread, and a job that is
    // dropped would never wake it.
    stopAllTasks();
    // Jobs still queued (later ticks, delayed steps) are dropped unrun with the
    // thread; the tasks they hold are released without raising anything.
    executor->stop();
    // Released by hand while the other members still exist. By declaration order the block buffers
    // and their mutex would be destroyed before the executor whose jobs use them.
    executor.reset();
}

std::shared_ptr<common::FeatureHelper> FileTransferTaskManager::getFeatureHelper() const {
    return featureHelper;
}

// Affects tasks created from now on. Installing an empty factory makes createTransferTask return 0
// for that type.
void FileTransferTaskManager::setTaskFactory(int32_t type, TransferTaskFactory factory) {
    std::lock_guard<std::mutex> lock(factoriesMutex);
    factories[type] = std::move(factory);
}

int32_t FileTransferTaskManager::generateTaskId(uint64_t &taskKey) {
    const int32_t id = nextId();
    const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu;
    // The time fills the upper half and the id the lower one: time 0x65000000 with id 7 gives
    // 0x6500000000000007. Ids begin again at 1 in each process, so it is the time that tells the
    // keys of different runs apart. The cast to uint32_t keeps a negative id from spreading its
    // sign bits over the time.
    taskKey = (seconds << 32) | static_cast<uint32_t>(id);
    return id;
}

// Drawn from the same sequence as the task ids, so an answer carrying this id is not taken for one
// that belongs to a task; routeResponse finds no entry and drops it.
int32_t FileTransferTaskManager::generateRequestId() {
    return nextId();
}

// --- executor ----------------------------------------------------------------

void FileTransferTaskManager::post(std::function<void()> job, uint32_t delayMs) {
    executor->addTask(std::move(job), delayMs, false);
}

// The due time has to be worked out from executorMicros(). nowMicros() may be a clock supplied
// through the options, with a different zero point.
void FileTransferTaskManager::postAt(std::function<void()> job, int64_t dueMicros) {
    executor->addTaskAt(std::move(job), dueMicros);
}

int64_t FileTransferTaskManager::executorMicros() const {
    return executor->nowMicros();
}

// Lets a caller find out whether it may run a step directly or has to queue it, and above all
// whether waiting for the executor would mean waiting for itself.
bool FileTransferTaskManager::onExecutor() const {
    return QThread::currentThread() == executor.get();
}

int64_t FileTransferTaskManager::nowMicros() const {
    return options.clock ? options.clock() : monotonicMicros();
}

int64_t FileTransferTaskManager::monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On the executor the job runs inline, since queuing it and waiting would block the one thread
// able to run it. Elsewhere the caller sleeps until the job has ended, which is why the lambda may
// capture locals by reference. The executor must be running. An exception from a queued job does
// not reach the caller, whereas one from an inline job does.
void FileTransferTaskManager::runAndWait(const std::function<void()> &job) {
    if (onExecutor()) {
        job();
        return;
    }
    std::promise<void> done;
    // Set however the job ends: the executor logs an exception and goes on.
    struct Signal {
        std::promise<void> &done;
        ~Signal() { done.set_value(); }
    };
    post([&job, &done] {
        // Built before the job is called, so its destructor fires after the job on a normal return
        // and on an exception alike.
        Signal signal{done};
        job();
    });
    done.get_future().wait();
}

void FileTransferTaskManager::runTick() {
    runAndWait([this] { onTimer(); });
}

// Waits by queuing an empty job behind the others. Called on the executor it runs inline and waits
// for nothing.
void FileTransferTaskManager::waitIdle() {
    runAndWait([] {});
}

// --- registry ----------------------------------------------------------------

void FileTransferTaskManager::addTask(uint64_t taskKey, int32_t taskId, std::shared_ptr<BaseTask> task) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    // Added at the end, so the list stays in order of creation; scheduleTasks relies on that to
    // serve older transfers first.
    tasks.push_back({taskId, taskKey, std::move(task)});
}

// Used for the peer's messages, which carry the id. The returned copy keeps the task alive after
// the lock is released, even if its entry is removed meanwhile.
std::shared_ptr<BaseTask> FileTransferTaskManager::findTaskById(int32_t taskId) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    for (const TaskEntry &entry : tasks) {
        if (entry.taskId == taskId) {
            return entry.task;
        }
    }
    return nullptr;
}

// Used for callers' requests. Key and id are looked up separately because a resumed transfer has
// its earlier key but a new id, so one cannot be derived from the other.
std::shared_ptr<BaseTask> FileTransferTaskManager::findTaskByKey(uint64_t taskKey) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    for (const TaskEntry &entry : tasks) {
        if (entry.taskKey == taskKey) {
            return entry.task;
        }
    }
    return nullptr;
}

// --- creation ----------------------------------------------------------------

uint64_t FileTransferTaskManager::createSendingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                                                    const std::u16string &itemName, int32_t flag, uint64_t resumeKey) {
    // The braces fill TransferTaskInfo by position, so the order here has to follow the order of
    // its fields.
    return createTransferTask(TaskType::Send, {srcPath, tgtPath, itemName, flag, resumeKey});
}

uint64_t FileTransferTaskManager::createReceivingTask(const std::u16string &srcPath, const std::u16string &tgtPath,
                                                      const std::u16string &itemName, int32_t flag,
                                                      uint64_t resumeKey) {
    return createTransferTask(TaskType::Receive, {srcPath, tgtPath, itemName, flag, resumeKey});
}

// Refuses a transfer that is already under way, builds the task through its factory and registers
// it. Nothing is posted here: scheduleTasks starts the task once it finds it in the Waiting state.
// Returns 0 for a duplicate, for a type without a factory and for a factory that yields null.
uint64_t FileTransferTaskManager::createTransferTask(int32_t type, const TransferTaskInfo &info) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        for (const TaskEntry &entry : tasks) {
            // Relies on the numeric order of TaskState: tasks at Canceled or any higher value do
            // not stand in the way of a new transfer with the same paths. A new state has to be
            // placed with this in mind.
            if (!entry.task || entry.task->getType() != type || entry.task->getState() >= TaskState::Canceled) {
                continue;
            }
            const auto *transfer = dynamic_cast<const FileTransferTask *>(entry.task.get());
            if (transfer && transfer->isSameTask(info.srcPath, info.tgtPath, info.itemName)) {
                LOG_ERROR(LogModule::ClientFileTransfer) << "has a same task";
                return 0;
            }
        }
    }
    // The factory is copied under its lock and called without it, because building a task can
    // raise an event whose delegate calls back into the manager.
    TransferTaskFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoriesMutex);
        const auto it = factories.find(type);
        if (it != factories.end()) {
            factory = it->second;
        }
    }
    if (!factory) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "no task class for type:" << type;
        return 0;
    }
    uint64_t key = 0;
    const int32_t id = generateTaskId(key);
    // A resumed transfer goes on under its earlier key, the one its stored metadata is found by
    // (see cancelJob), while the fresh id is what the peer's messages will carry.
    if (info.resumeKey != 0) {
        key = info.resumeKey;
    }
    const TaskContext context{key, id, type, sendRequest, sendResponse, this};
    std::shared_ptr<FileTransferTask> task = factory(context, info);
    if (!task) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "task not created, type:" << type;
        return 0;
    }
    addTask(key, id, task);
    LOG_INFO(LogModule::ClientFileTransfer) << "ft_task_created: " << (type == TaskType::Send ? "send" : "receive")
                                            << ", task_id=" << id << ", task_key=" << key;
    return key;
}

// Registers a one-shot task and queues its start at once, without going through the tick. The
// template is defined in this source file, so it can only be instantiated here.
template <class Task, class... Args> uint64_t FileTransferTaskManager::createSimpleTask(int32_t type, Args &&...args) {
    uint64_t key = 0;
    const int32_t id = generateTaskId(key);
    const TaskContext context{key, id, type, sendRequest, sendResponse, this};
    auto task = std::make_shared<Task>(context, std::forward<Args>(args)...);
    // Registered before the start is queued, so that the peer's answer finds the task in the list.
    addTask(key, id, task);
    // The job holds its own reference, so startTask is still called if the entry is removed before
    // the job's turn comes.
    post([task] { task->startTask(); });
    return key;
}

uint64_t FileTransferTaskManager::createDirectory(const std::u16string &path) {
    return createSimpleTask<CreateDirectoryTask>(TaskType::CreateDirectory, path);
}

uint64_t FileTransferTaskManager::removeDirectory(const std::u16string &path) {
    return createSimpleTask<RemoveDirectoryTask>(TaskType::RemoveDirectory, path);
}

uint64_t FileTransferTaskManager::removeFile(const std::u16string &path) {
    return createSimpleTask<RemoveFileTask>(TaskType::RemoveFile, path);
}

uint64_t FileTransferTaskManager::renameFile(const std::u16string &path, const std::u16string &newName) {
    return createSimpleTask<RenameFileTask>(TaskType::Rename, path, newName);
}

uint64_t FileTransferTaskManager::checkFileExists(const std::u16string &path, std::vector<std::u16string> names) {
    return createSimpleTask<FileExistsTask>(TaskType::FileExists, path, std::move(names));
}

// Allows one read in flight and one waiting per folder. Of three quick calls for the same folder
// the first is posted, the second is registered as Waiting and gets a key, and the third returns
// 0. Finished reads do not count.
uint64_t FileTransferTaskManager::readDirectory(const std::u16string &path) {
    uint64_t key = 0;
    const int32_t id = generateTaskId(key);
    const TaskContext context{key, id, TaskType::ReadDirectory, sendRequest, sendResponse, this};
    auto task = std::make_shared<ReadDirectoryTask>(context, path);
    bool inFlight = false;
    {
        // The check and the registration under one lock, so two reads of one
        // folder asked for at once cannot both go out.
        std::lock_guard<std::mutex> lock(tasksMutex);
        for (const TaskEntry &entry : tasks) {
            const std::u16string *other = readPath(entry);
            // The paths are compared as they stand, so spellings that differ in case or in a
            // trailing separator count as different folders.
            if (!other || *other != path) {
                continue;
            }
            const int32_t state = entry.task->getState();
            if (state == TaskState::Waiting) {
                return 0; // one read of the folder is already waiting
            }
            // The loop does not stop at the first read in flight, since a later entry may be the
            // waiting one that makes this call return 0.
            inFlight = inFlight || isReadInFlight(state);
        }
        if (inFlight) {
            // Waits for the read in flight (scheduleReadDirectory starts it).
            task->setState(TaskState::Waiting);
        }
        // Pushed under the same lock as the state check. If the read in flight completes just now,
        // startDeferredRead has to wait for this lock and then finds the new entry.
        tasks.push_back({id, key, task});
    }
    if (!inFlight) {
        post([task] { task->startTask(); });
    }
    return key;
}

// --- operations ----------------------------------------------------------------

void FileTransferTaskManager::pauseTask(uint64_t taskKey) {
    std::shared_ptr<BaseTask> task = findTaskByKey(taskKey);
    if (!task) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "task not found, task:" << taskKey;
        return;
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "pausing task:" << taskKey;
    // Called on the caller's thread, ahead of whatever is queued; the pause itself takes its turn
    // on the executor.
    task->interrupt();
    post([task] { task->pauseTask(false); });
}

void FileTransferTaskManager::cancelTask(uint64_t taskKey) {
    if (std::shared_ptr<BaseTask> task = findTaskByKey(taskKey)) {
        task->interrupt();
    }
    // Hands over the key rather than the task, because cancelJob must also run when there is no
    // entry: it then clears the files stored under that key.
    post([this, taskKey] { cancelJob(taskKey); });
}

void FileTransferTaskManager::startTask(uint64_t) {}

// Takes the entry out of the list without pausing or cancelling the task. An unknown key is only
// logged.
void FileTransferTaskManager::removeTask(uint64_t taskKey) {
    bool wasRead = false;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        const auto it = std::find_if(tasks.begin(), tasks.end(),
                                     [taskKey](const TaskEntry &entry) { return entry.taskKey == taskKey; });
        if (it != tasks.end()) {
            // Has to be worked out before the erase, which destroys the entry.
            wasRead = readPath(*it) != nullptr;
            tasks.erase(it);
        }
    }
    LOG_INFO(LogModule::ClientFileTransfer) << "task:" << taskKey;
    // Done after the lock is released, because startDeferredRead takes tasksMutex itself and a
    // std::mutex cannot be locked twice by one thread.
    if (wasRead) {
        scheduleReadDirectory(); // a deferred read of that folder may go now
    }
}

void FileTransferTaskManager::stopAllTasks() {
    LOG_INFO(LogModule::ClientFileTransfer);
    std::vector<TaskEntry> stopping;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        // With the list emptied in one step, neither a tick nor a message from the peer can find
        // these tasks any more while they are being stopped.
        stopping.swap(tasks);
    }
    // Every task is interrupted before the wait begins, so that the one whose step is running now
    // is told as well, not just those the job below gets to later.
    for (const TaskEntry &entry : stopping) {
        if (entry.task) {
            entry.task->interrupt();
        }
    }
    runAndWait([&stopping] {
        for (const TaskEntry &entry : stopping) {
            if (entry.task) {
                entry.task->pauseTask(true);
            }
        }
    });
}

// Unlike stopAllTasks this neither interrupts nor pauses. A task that a queued job still holds
// lives on until that job is gone.
void FileTransferTaskManager::clearAllTasks() {
    LOG_INFO(LogModule::ClientFileTransfer);
    std::vector<TaskEntry> cleared;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        cleared.swap(tasks);
    }
    // Released here, outside the lock: a task's destructor may take its time.
}

// Asks the peer to drop what it stored for an upload. There is no task behind the request and no
// answer is awaited. It is sent on the calling thread, and an empty id sends nothing.
void FileTransferTaskManager::clearRemoteMetadata(const std::u16string &uniqueId) {
    if (uniqueId.empty()) {
        return;
    }
    WLOG_INFO(LogModule::ClientFileTransfer) << u"unique_id:" << uniqueId;
    zq_pb::RpcRequest request;
    request.mutable_request_header()->set_request_id(generateRequestId());
    request.mutable_file_transfer_ftp_request()->mutable_clear_send_temp()->set_task_unique_id(tostring(uniqueId));
    if (sendRequest) {
        sendRequest(request, false);
    }
}

// Runs on the executor. A registered task is cancelled through its own method; otherwise the key,
// written in decimal, leads to the stored metadata.
void FileTransferTaskManager::cancelJob(uint64_t taskKey) {
    if (std::shared_ptr<BaseTask> task = findTaskByKey(taskKey)) {
        LOG_INFO(LogModule::ClientFileTransfer) << "Canceling task:" << taskKey;
        task->cancelTask(1);
        return;
    }
    // A paused task of an earlier run exists only as its files.
    std::filesystem::path path;
    if (!getClientMetaDataPath(towstring(std::to_string(taskKey)), path)) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "getClientMetaDataPath failed";
        return;
    }
    ClientTaskMetadata metadata;
    // Loaded before the files are cleared, since the id the peer needs is stored only there.
    // Metadata that cannot be loaded, or that belongs to another type than an upload, sends
    // nothing, but the local files are cleared all the same.
    if (loadMetadata(path, metadata) && metadata.task_type == TaskType::Send) {
        clearRemoteMetadata(metadata.task_unique_id);
    }
    clearClientMetadata(path);
}

// --- the peer's messages ---------------------------------------------------------

void FileTransferTaskManager::onRequest(zq_pb::RpcRequest request) {
    post([this, request = std::move(request)]() mutable {
        // Routing comes first because the task reads the block's bytes from this request. A task
        // must be done with them when onFtpRequest returns, as the string is moved away right
        // after.
        routeRequest(request);
        if (request.file_transfer_ftp_request().has_file_block()) {
            keepBlockBuffer(
                std::move(*request.mutable_file_transfer_ftp_request()->mutable_file_block()->mutable_data()));
        }
    });
}

bool FileTransferTaskManager::onBlockMessage(std::string_view message) {
    // Stays empty when no buffer is kept, and the block then needs fresh memory. The lock covers
    // only the taking of the buffer, not the copying of the bytes.
    std::string buffer;
    {
        std::lock_guard<std::mutex> lock(blockBuffersMutex);
        if (!blockBuffers.empty()) {
            buffer = std::move(blockBuffers.back());
            blockBuffers.pop_back();
        }
    }
    zq_pb::RpcRequest request;
    if (!readBlockRequest(message, std::move(buffer), request)) {
        return false;
    }
    onRequest(std::move(request));
    return true;
}

void FileTransferTaskManager::keepBlockBuffer(std::string &&buffer) {
    // A window of blocks' worth: the peer keeps that many on their way.
    constexpr size_t kKeptBuffers = 16;
    // Caps the store at 16 buffers of 1 MiB each, 16 MiB in all. A larger buffer is freed, as it
    // would otherwise stay allocated for as long as the manager lives. Capacity is checked rather
    // than length, because capacity is the memory that is held.
    constexpr size_t kMaxKeptBytes = 1u << 20;
    std::lock_guard<std::mutex> lock(blockBuffersMutex);
    if (blockBuffers.size() < kKeptBuffers && buffer.capacity() <= kMaxKeptBytes) {
        // Sets the length to zero but leaves the allocation in place, which is the whole point of
        // keeping the string.
        buffer.clear();
        blockBuffers.push_back(std::move(buffer));
    }
}

void FileTransferTaskManager::onResponse(zq_pb::RpcResponse response) {
    post([this, response = std::move(response)] { routeResponse(response); });
}

namespace {

// The peer's id as one of our task ids; an id beyond 32 bits names no task
// (cutting it down could name another one).
bool toTaskId(int64_t requestId, int32_t &taskId) {
    // For example 4294967303, which is 2^32 + 7, would turn into task 7 if it were simply cast.
    if (requestId < std::numeric_limits<int32_t>::min() || requestId > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    taskId = static_cast<int32_t>(requestId);
    return true;
}

} // namespace

// Runs on the executor. A message that matches no task is logged and dropped without a reply; this
// also happens to late messages for a task the tick has already swept out.
void FileTransferTaskManager::routeRequest(const zq_pb::RpcRequest &request) {
    if (!request.has_file_transfer_ftp_request()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "no file_transfer_ftp_request";
        return;
    }
    const int64_t requestId = request.request_header().request_id();
    int32_t taskId = 0;
    std::shared_ptr<BaseTask> task = toTaskId(requestId, taskId) ? findTaskById(taskId) : nullptr;
    if (!task) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "task not found, task:" << requestId;
        return;
    }
    task->onFtpRequest(requestId, request.file_transfer_ftp_request());
}

void FileTransferTaskManager::routeResponse(const zq_pb::RpcResponse &response) {
    if (!response.has_file_transfer_ftp_response()) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "no file_transfer_ftp_response";
        return;
    }
    const int64_t requestId = response.response_header().request_id();
    int32_t taskId = 0;
    std::shared_ptr<BaseTask> task = toTaskId(requestId, taskId) ? findTaskById(taskId) : nullptr;
    if (!task) {
        LOG_ERROR(LogModule::ClientFileTransfer) << "task not found, task:" << requestId;
        return;
    }
    task->onFtpResponse(requestId, response.file_transfer_ftp_response());
    // The local reference keeps the task readable here even if a delegate removed its entry during
    // onFtpResponse.
    if (task->getType() == TaskType::ReadDirectory && task->getState() == TaskState::Completed) {
        startDeferredRead(); // the folder's next read may go now
    }
}

// --- tick and scheduling -------------------------------------------------------------

void FileTransferTaskManager::onTimer() {
    std::vector<std::shared_ptr<BaseTask>> live;
    // Declared outside the locked block, so the swept tasks are destroyed when the function
    // returns and not while the lock is held.
    std::vector<TaskEntry> finished;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        // Has to be the stable variant: the entries that remain keep their order of creation. With
        // A ended, B started and C waiting, the list becomes B, C.
        const auto firstFinished = std::stable_partition(tasks.begin(), tasks.end(), [](const TaskEntry &entry) {
            return entry.task && !isFinalState(entry.task->getState());
        });
        finished.assign(std::make_move_iterator(firstFinished), std::make_move_iterator(tasks.end()));
        tasks.erase(firstFinished, tasks.end());
        live.reserve(tasks.size());
        for (const TaskEntry &entry : tasks) {
            live.push_back(entry.task);
        }
    }
    // Ticked outside the lock, so a delegate of the progress event may call
    // back into the manager.
    for (const std::shared_ptr<BaseTask> &task : live) {
        task->onTimer();
    }
    // Comes after the ticks, so a slot freed by a transfer that ended during this tick is filled
    // without waiting for the next one.
    scheduleTasks();
}

// Walks the list in order and counts uploads and downloads separately. With four uploads started
// and two waiting behind them, the first waiting one takes the fifth slot and the second stays for
// a later tick.
void FileTransferTaskManager::scheduleTasks() {
    constexpr int kMaxRunning = 5;
    std::vector<std::shared_ptr<BaseTask>> toStart;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        int sends = 0;
        int receives = 0;
        for (const TaskEntry &entry : tasks) {
            if (sends >= kMaxRunning && receives >= kMaxRunning) {
                break;
            }
            if (!entry.task) {
                continue;
            }
            const int32_t type = entry.task->getType();
            // Other task types get no counter and are skipped, since they are started by whoever
            // creates them or by startDeferredRead.
            int *running = type == TaskType::Send ? &sends : type == TaskType::Receive ? &receives : nullptr;
            if (!running || *running >= kMaxRunning) {
                continue;
            }
            const int32_t state = entry.task->getState();
            if (state == TaskState::Starting || state == TaskState::Started) {
                ++*running;
            } else if (state == TaskState::Waiting) {
                // Counted now although the start comes later, so that the following entries see
                // the slot as taken.
                ++*running;
                toStart.push_back(entry.task);
            }
        }
    }
    for (const std::shared_ptr<BaseTask> &task : toStart) {
        // Checked again because the lock has been released since: another thread, or a delegate
        // called by an earlier startTask, may have changed the state.
        if (task->getState() == TaskState::Waiting) {
            task->startTask();
        }
    }
}

void FileTransferTaskManager::scheduleReadDirectory() {
    if (onExecutor()) {
        startDeferredRead();
    } else {
        post([this] { startDeferredRead(); });
    }
}

// Starts at most one read per call; further ones wait for the next completion or removal. With D:
// started, a second D: waiting and E: waiting, the second D: is passed over and E: starts.
void FileTransferTaskManager::startDeferredRead() {
    std::shared_ptr<BaseTask> next;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        for (const TaskEntry &candidate : tasks) {
            const std::u16string *path = readPath(candidate);
            if (!path || candidate.task->getState() != TaskState::Waiting) {
                continue;
            }
            const bool blocked = std::any_of(tasks.begin(), tasks.end(), [&](const TaskEntry &other) {
                const std::u16string *otherPath = readPath(other);
                return otherPath && *otherPath == *path && isReadInFlight(other.task->getState());
            });
            if (!blocked) {
                next = candidate.task;
                break;
            }
        }
    }
    // Started without the lock, because startTask can lead to events whose delegates call the
    // manager.
    if (next) {
        next->startTask();
    }
}

} // namespace file_transfer
