// What a download pays for the peer's file list, from its send_response to the
// task waiting for the first file (the list taken, checked and stored for a
// resume): per entry, for plain and packed lists of 10,000 to 1,000,000
// entries, so a quadratic step shows as a per-entry cost that grows with the
// list, and the memory the task then holds per entry of a packed list (what
// the list's memory bound charges an entry; a plain list arrives parsed, so
// its figure is what the task holds beside the message it frees). Beside them, near-empty entries: 1,500,000 (within
// what one list may cost in memory, taken) and 3,000,000 (past it, refused
// before anything is parsed).
//
// BM_ListPeak: what a download holds and writes for a packed list, beside what
// its bound counts: short paths (1,000,000 of 63 bytes, a dependency folder),
// long ones (50,000 of 4,000 bytes, near the longest a file system here
// takes) and a hostile list (36 paths of 17 MB, 612 MB inflated from a few
// hundred kilobytes, refused).
//   counted_MiB       what the task's bound counts for the list (its inflated
//                     bytes four times: inflated and parsed at once, and the
//                     resume record's UTF-16 copy; 168 bytes an entry)
//   peak_rss_MiB      the most the process's resident size grew while the
//                     task took the list (from its send_response to waiting)
//   record_MiB        what the task wrote for the list (resume record and list file)
//   taken             1 when the task took the list, 0 when it refused it
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <Poco/Delegate.h>
#include <benchmark/benchmark.h>

#include "biz_common/utils/ftp_helper.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "zq_list_codec.h"

namespace fs = std::filesystem;
using namespace file_transfer;

namespace {

zq_pb::FileList honestList(int64_t count) {
    zq_pb::FileList list;
    list.mutable_files()->Reserve(static_cast<int>(count));
    for (int64_t i = 0; i < count; ++i) {
        zq_pb::FileInfo *info = list.add_files();
        info->set_rel_path("project\\src\\module_" + std::string(1, static_cast<char>('a' + i % 26)) + "\\file_" +
                           std::to_string(i) + ".cpp");
        info->set_size(static_cast<uint64_t>(1000 + i % 5000));
        info->set_modified_time(13300000000ull + static_cast<uint64_t>(i));
    }
    return list;
}

// A FileList of `count` one-byte files named "x", written straight as wire bytes.
std::string tinyEntries(std::size_t count) {
    const std::string entry("\x0a\x05\x0a\x01x\x10\x01", 7);
    std::string raw;
    raw.reserve(entry.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        raw += entry;
    }
    return raw;
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// Bytes in the folder of the transfers' resume records and list files.
double recordFolderMiB() {
    fs::path base;
    if (!getDataBasePath(base)) {
        return 0;
    }
    std::error_code ec;
    double bytes = 0;
    for (const auto &entry : fs::directory_iterator(base, ec)) {
        bytes += static_cast<double>(entry.file_size(ec));
    }
    return bytes / (1024.0 * 1024.0);
}

// The heap's bytes in use, large blocks (mapped on their own) included.
std::size_t heapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A manager whose peer answers every send_request with `answer`; each round
// starts one download, lets it take the list, then cancels it.
class ListPeer {
public:
    ListPeer(zq_pb::FileTransferSendResponse answer, bool packed) : answer_(std::move(answer)) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_file_transfer_ftp(packed ? 2 : 1);
        flags.set_ff_file_transfer_ftp2(1);
        features_->set_peer_feature(flags);
        ManagerOptions options;
        options.tickIntervalMs = 0;
        manager_ = std::make_unique<FileTransferTaskManager>(features_, options);
        manager_->sendRequest = [this](const zq_pb::RpcRequest &request, bool) {
            if (request.file_transfer_ftp_request().has_send_request()) {
                pending_.mutable_response_header()->set_request_id(request.request_header().request_id());
                manager_->onResponse(std::move(pending_));
            }
            return true;
        };
        manager_->sendResponse = [](const zq_pb::RpcResponse &) { return true; };
        manager_->taskStateChangedEvent += Poco::delegate(this, &ListPeer::onState);
        const char *root = std::getenv("QUILLON_SYSROOT");
        target_ = fs::path(root ? root : "/tmp") / "list-bench-target";
        fs::create_directories(target_);
    }

    // The list's handling alone is timed.
    void round(benchmark::State &state) {
        state.PauseTiming();
        // The message as the session hands it over, parsed already.
        pending_.Clear();
        *pending_.mutable_file_transfer_ftp_response()->mutable_send_response() = answer_;
        const std::string target = target_.string();
        before_ = heapBytes();
        const uint64_t key =
            manager_->createReceivingTask(u"C:\\data", std::u16string(target.begin(), target.end()), u"tree", 0, 0);
        malloc_trim(0);
        const double records = recordFolderMiB();
        const double resident = statusMiB("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        state.ResumeTiming();
        manager_->runTick(); // starts the task: send_request, then the answer
        manager_->waitIdle();
        state.PauseTiming();
        heldBytes_ = static_cast<double>(heapBytes()) - static_cast<double>(before_);
        peakMiB_ = statusMiB("VmHWM") - resident;
        recordMiB_ = recordFolderMiB() - records;
        taken_ = lastState_ == TaskState::Started;
        manager_->cancelTask(key);
        manager_->waitIdle();
        manager_->runTick(); // drops the ended task
        state.ResumeTiming();
    }

    // What the heap held more once the last round's task had taken the list.
    ~ListPeer() { manager_->taskStateChangedEvent -= Poco::delegate(this, &ListPeer::onState); }
    void onState(const void *, TaskStateChange &change) { lastState_ = change.newState; }

    double heldBytes() const { return heldBytes_; }
    double peakMiB() const { return peakMiB_; }
    double recordMiB() const { return recordMiB_; }
    bool taken() const { return taken_; }

private:
    std::size_t before_ = 0;
    double heldBytes_ = 0;
    double peakMiB_ = 0;
    double recordMiB_ = 0;
    bool taken_ = false;
    std::atomic<int32_t> lastState_{0};
    zq_pb::FileTransferSendResponse answer_;
    zq_pb::RpcResponse pending_;
    std::shared_ptr<common::FeatureHelper> features_ = std::make_shared<common::FeatureHelper>();
    std::unique_ptr<FileTransferTaskManager> manager_;
    fs::path target_;
};

zq_pb::FileTransferSendResponse answerWith(const zq_pb::FileList &list, bool packed) {
    zq_pb::FileTransferSendResponse answer;
    answer.set_err(zq_pb::FT_SUCCEEDED);
    answer.set_folder_name("tree");
    if (packed) {
        answer.set_list_data(compressFileList(list));
    } else {
        *answer.mutable_files() = list.files();
    }
    return answer;
}

void BM_HonestList(benchmark::State &state, bool packed) {
    ListPeer peer(answerWith(honestList(state.range(0)), packed), packed);
    for (auto _ : state) {
        peer.round(state);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["held_bytes_per_entry"] = peer.heldBytes() / static_cast<double>(state.range(0));
}

void BM_NearEmptyPackedList(benchmark::State &state) {
    zq_pb::FileTransferSendResponse answer;
    answer.set_err(zq_pb::FT_SUCCEEDED);
    answer.set_folder_name("tree");
    std::string packed;
    zq_proto::compressBytes(tinyEntries(static_cast<std::size_t>(state.range(0))), &packed);
    state.counters["packed_bytes"] = static_cast<double>(packed.size());
    answer.set_list_data(std::move(packed));
    ListPeer peer(std::move(answer), true);
    for (auto _ : state) {
        peer.round(state);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["held_bytes_per_entry"] = peer.heldBytes() / static_cast<double>(state.range(0));
}

// Arg: the length of each path; the count makes a list of short or of long paths.
void BM_ListPeak(benchmark::State &state) {
    const auto pathBytes = static_cast<std::size_t>(state.range(0));
    const std::size_t count = pathBytes < 100 ? 1000000 : pathBytes < 100000 ? 50000 : 36;
    zq_pb::FileTransferSendResponse answer;
    std::size_t inflated = 0;
    {
        zq_pb::FileList list;
        for (std::size_t i = 0; i < count; ++i) {
            zq_pb::FileInfo *info = list.add_files();
            std::string path = "dir_" + std::to_string(i % 97) + "\\file_" + std::to_string(i) + "_";
            path.resize(pathBytes, static_cast<char>('a' + i % 26));
            info->set_rel_path(std::move(path));
            info->set_size(1000 + i % 5000);
            info->set_modified_time(13300000000ull + i);
        }
        inflated = list.ByteSizeLong();
        answer = answerWith(list, true);
    }
    malloc_trim(0);
    state.counters["packed_KiB"] = static_cast<double>(answer.list_data().size()) / 1024.0;
    ListPeer peer(std::move(answer), true);
    for (auto _ : state) {
        peer.round(state);
    }
    // As the task counts it: zq_proto::listCost with its bytes four times and 168 bytes an entry.
    const zq_proto::ListShape shape{inflated, count, 0};
    state.counters["counted_MiB"] =
        static_cast<double>(zq_proto::listCost(shape, {zq_proto::kListEntryCost + 8, zq_proto::kMaxListCost, 4})) /
        (1024.0 * 1024.0);
    state.counters["inflated_MiB"] = static_cast<double>(inflated) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peer.peakMiB();
    state.counters["record_MiB"] = peer.recordMiB();
    state.counters["taken"] = peer.taken() ? 1 : 0;
}

BENCHMARK(BM_ListPeak)->Arg(63)->Arg(4000)->Arg(17000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_HonestList, plain, false)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Arg(250000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HonestList, packed, true)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Arg(250000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NearEmptyPackedList)->Arg(1500000)->Arg(3000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
