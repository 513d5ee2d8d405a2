#pragma once

// Uploads and downloads against the stand-in peer's file server in this
// process: the manager's senders hand every message to the server, and the
// server answers through the manager's onRequest/onResponse, as a session
// would. Three folders of the test's sysroot: the local source, the local
// target and the folder the peer serves as C:\data. A test plays a hostile peer
// by rewriting or dropping the server's honest messages on their way.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <Poco/Delegate.h>
#include <gtest/gtest.h>

#include "modules/coreapp/control/model/file_transfer/client_ft_task_manager.h"
#include "standins/streamer/peer/file_server.h"
#include "support/temp_sysroot.h"

namespace ft_test {

namespace fs = std::filesystem;

// How long a task whose list is a million entries may take to end: minutes
// under the sanitizers on a busy two-core machine, where a plain task ends in
// seconds.
constexpr std::chrono::seconds kHeavyListPatience{600};
using namespace file_transfer;

inline void writeFile(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from file to file and from block to block.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::minstd_rand random(seed + 1);
    for (char &c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// Every regular file below root by its relative path, with its bytes.
inline std::map<std::string, std::string> treeOf(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            tree[entry.path().lexically_relative(root).string()] = readFile(entry.path());
        }
    }
    return tree;
}

inline fs::path metadataFolder() {
    fs::path base;
    getDataBasePath(base);
    return base;
}

class TransferFixture : public ::testing::Test {
protected:
    void SetUp() override {
        local = quillon::test::makeTempDir("local");
        target = quillon::test::makeTempDir("target");
        served = quillon::test::makeTempDir("served");
        server = std::make_unique<streamer_peer::FileServer>(
            served,
            [this](zq_pb::RpcRequest &r) {
                std::function<bool(zq_pb::RpcRequest &)> tamper;
                {
                    std::lock_guard<std::mutex> lock(hooksMutex);
                    tamper = peerRequestTamper;
                }
                if (!tamper || tamper(r)) {
                    manager->onRequest(r);
                }
            },
            [this](zq_pb::RpcResponse &r) {
                std::function<bool(zq_pb::RpcResponse &)> tamper;
                {
                    std::lock_guard<std::mutex> lock(hooksMutex);
                    tamper = peerResponseTamper;
                }
                if (!tamper || tamper(r)) {
                    manager->onResponse(r);
                }
            });
        ManagerOptions options;
        options.tickIntervalMs = 5;
        manager = std::make_unique<FileTransferTaskManager>(features, options);
        manager->sendRequest = [this](const zq_pb::RpcRequest &request, bool fast) {
            std::function<bool(const zq_pb::RpcRequest &, bool)> hook;
            {
                std::lock_guard<std::mutex> lock(hooksMutex);
                hook = requestHook;
            }
            if (hook && !hook(request, fast)) {
                return false;
            }
            server->handleRequest(request);
            return true;
        };
        manager->sendResponse = [this](const zq_pb::RpcResponse &response) {
            std::function<void(const zq_pb::RpcResponse &)> hook;
            {
                std::lock_guard<std::mutex> lock(hooksMutex);
                hook = responseHook;
            }
            if (hook) {
                hook(response);
            }
            server->handleResponse(response);
            return true;
        };
        manager->taskStateChangedEvent += Poco::delegate(this, &TransferFixture::onState);
        setLevels(2, 1);
    }
    void TearDown() override {
        setRequestHook(nullptr);
        setResponseHook(nullptr);
        tamperPeerRequests(nullptr);
        tamperPeerResponses(nullptr);
        manager->taskStateChangedEvent -= Poco::delegate(this, &TransferFixture::onState);
        manager.reset();
        server.reset();
    }

    void setLevels(int32_t ftp, int32_t ftp2) {
        zq_pb::FeatureFlag flags;
        flags.set_ff_file_transfer_ftp(ftp);
        flags.set_ff_file_transfer_ftp2(ftp2);
        features->set_peer_feature(flags);
        script.ftpLevel = ftp;
        server->setScript(script);
    }
    void applyScript() { server->setScript(script); }

    // The final state change of the task (states 4 to 8).
    TaskStateChange waitFinal(uint64_t key, std::chrono::seconds patience = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(statesMutex);
        const bool done = statesChanged.wait_for(lock, patience, [&] {
            const auto it = finals.find(key);
            return it != finals.end();
        });
        EXPECT_TRUE(done) << "task " << key << " did not end";
        return done ? finals[key] : TaskStateChange{};
    }

    // A resumed task keeps its key: its end is a new one.
    void forget(uint64_t key) {
        std::lock_guard<std::mutex> lock(statesMutex);
        finals.erase(key);
    }

    uint64_t upload(const std::u16string &item, int32_t flag = 0, uint64_t resumeKey = 0) {
        return manager->createSendingTask(towide(local), u"C:\\data", item, flag, resumeKey);
    }
    uint64_t download(const std::u16string &item, int32_t flag = 0, uint64_t resumeKey = 0) {
        return manager->createReceivingTask(u"C:\\data", towide(target), item, flag, resumeKey);
    }
    static std::u16string towide(const fs::path &path) {
        const std::string text = path.string();
        return std::u16string(text.begin(), text.end()); // test folders are ASCII
    }

    std::shared_ptr<common::FeatureHelper> features = std::make_shared<common::FeatureHelper>();
    streamer_peer::FileServerScript script;
    fs::path local, target, served;
    std::unique_ptr<streamer_peer::FileServer> server;
    std::unique_ptr<FileTransferTaskManager> manager;
    // Runs on the executor before a request reaches the peer; false refuses it.
    void setRequestHook(std::function<bool(const zq_pb::RpcRequest &, bool)> hook) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        requestHook = std::move(hook);
    }
    // Runs on the executor before an answer reaches the peer.
    void setResponseHook(std::function<void(const zq_pb::RpcResponse &)> hook) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        responseHook = std::move(hook);
    }

    // Runs on the peer's way to the client (the server's caller's thread): it
    // may rewrite the peer's request; false drops it.
    void tamperPeerRequests(std::function<bool(zq_pb::RpcRequest &)> tamper) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        peerRequestTamper = std::move(tamper);
    }
    void tamperPeerResponses(std::function<bool(zq_pb::RpcResponse &)> tamper) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        peerResponseTamper = std::move(tamper);
    }

private:
    std::mutex hooksMutex;
    std::function<bool(const zq_pb::RpcRequest &, bool)> requestHook;
    std::function<void(const zq_pb::RpcResponse &)> responseHook;
    std::function<bool(zq_pb::RpcRequest &)> peerRequestTamper;
    std::function<bool(zq_pb::RpcResponse &)> peerResponseTamper;

    void onState(const void *, TaskStateChange &change) {
        std::lock_guard<std::mutex> lock(statesMutex);
        if (isFinalState(change.newState)) {
            finals[change.taskKey] = change;
        }
        statesChanged.notify_all();
    }

    std::mutex statesMutex;
    std::condition_variable statesChanged;
    std::map<uint64_t, TaskStateChange> finals;
};

} // namespace ft_test
