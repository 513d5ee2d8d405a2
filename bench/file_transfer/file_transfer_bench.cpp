// Cost of the resume files beside the plain file work they stand on: a task's
// save with its list inline (99 entries, as below the list-file threshold) next
// to a bare write and rename of the same bytes, and the load of a 200,000-entry
// list file next to a bare read of the same bytes. An upload saves twice per
// file, so the save must stay close to the bare write.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "biz_common/utils/ftp_helper.h"
#include "modules/coreapp/control/model/file_transfer/client_ft_task.h"

namespace fs = std::filesystem;
using namespace file_transfer;

namespace {

// A transfer task with nothing of its own, for saveTask alone.
class BenchTask : public FileTransferTask {
public:
    BenchTask(const TaskContext &context, const TransferTaskInfo &info) : FileTransferTask(context, info) {
        metadata.task_type = TaskType::Send;
        metadata.task_unique_id = u"0f8fad5b-d9cb-469f-a165-70867728950e";
        metadata.total_size = 123456789;
        for (int i = 0; i < 99; ++i) {
            metadata.file_list.push_back(u"photos\\2024\\holiday\\IMG_" + std::u16string(4, char16_t(u'0' + i % 10)) +
                                         u".jpg");
        }
        getMetaDataPath(false, metadataPath);
    }
    void startTask() override {}
    void cancelTask(int32_t) override {}
    void pauseTask(bool) override {}
    const fs::path &path() const { return metadataPath; }
};

std::string readAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void bareWriteAndRename(const fs::path &path, const std::string &bytes) {
    fs::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(temp, path);
}

void BM_SaveTaskInlineList99(benchmark::State &state) {
    BenchTask task(TaskContext{4242, 1, TaskType::Send, {}, {}, nullptr}, {u"/home/u", u"D:\\", u"photos", 0, 0});
    for (auto _ : state) {
        task.saveTask();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(task.path())));
}

void BM_BareWriteRenameSameBytes(benchmark::State &state) {
    BenchTask task(TaskContext{4243, 2, TaskType::Send, {}, {}, nullptr}, {u"/home/u", u"D:\\", u"photos", 0, 0});
    task.saveTask();
    const std::string bytes = readAll(task.path());
    const fs::path path = task.path().parent_path() / "bare.metadata";
    for (auto _ : state) {
        bareWriteAndRename(path, bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

fs::path bigList() {
    fs::path base;
    getDataBasePath(base);
    const fs::path path = base / "bench.list";
    if (!fs::exists(path)) {
        std::vector<std::u16string> list;
        list.reserve(200000);
        for (int i = 0; i < 200000; ++i) {
            std::u16string n = u"project\\src\\module_" + std::u16string(1, char16_t(u'a' + i % 26)) + u"\\file_";
            for (int v = i, d = 0; d < 6; ++d, v /= 10) {
                n += char16_t(u'0' + v % 10);
            }
            list.push_back(n + u".cpp");
        }
        saveFileList(path, list);
    }
    return path;
}

void BM_LoadFileList200k(benchmark::State &state) {
    ClientTaskMetadata metadata;
    metadata.binary_file = bigList().u16string();
    std::vector<std::u16string> list;
    for (auto _ : state) {
        loadFileList(metadata, list);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(bigList())));
}

void BM_BareReadSameBytes(benchmark::State &state) {
    const fs::path path = bigList();
    for (auto _ : state) {
        std::string bytes = readAll(path);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}

BENCHMARK(BM_SaveTaskInlineList99);
BENCHMARK(BM_BareWriteRenameSameBytes);
BENCHMARK(BM_LoadFileList200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadSameBytes)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // A sysroot of its own, so the resume folder is a scratch folder.
    char pattern[] = "/tmp/quillon-ftbench-XXXXXX";
    const char *root = mkdtemp(pattern);
    if (!root) {
        return 1;
    }
    setenv("QUILLON_SYSROOT", root, 1);
    // The log lines of every save would otherwise go to the console.
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(root);
    return 0;
}
