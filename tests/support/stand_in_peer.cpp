/*
 * Runs the peer program as a child and steers it over a Unix socket. Starting it spawns the
 * program, connects and announces the connection as the control channel; the later commands then
 * go through one request function that sends a JSON line and reads a JSON line back. What the peer
 * saw comes back by another path, a record file that is parsed afresh on each query. A script has
 * to be set before the start, because its path is handed over on the command line.
 */
#include "support/stand_in_peer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <QJsonDocument>

#include "platform/sysroot.h"
#include "standins/streamer/peer_wire.h"
#include "support/temp_sysroot.h"

namespace quillon::test {

namespace fs = std::filesystem;
namespace wire = streamer_peer_wire;

namespace {

std::string compactJson(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

// The process id and a counter give each object a socket name of its own, even when several test
// executables run at once or one test makes several peers.
StandInPeerProcess::StandInPeerProcess() : folder_(makeTempDir("stand-in-peer")) {
    static std::atomic<int> counter{0};
    socket_ = platform::runObjectPath("streamer-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter),
                                      ".sock");
    record_ = folder_ / "record.jsonl";
}

StandInPeerProcess::~StandInPeerProcess() {
    kill();
}

void StandInPeerProcess::setScript(const QJsonObject &script) {
    script_ = folder_ / "script.json";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a child can be started with it.
    std::ofstream(script_) << compactJson(script);
}

// Any earlier child is ended first, so a restart reuses the same socket path and record file. On
// failure a spawned child stays in process_ until kill() or the destructor ends it.
bool StandInPeerProcess::start() {
    kill();
    std::vector<std::string> argv{(testBinDir() / "QuillonStandInPeer").string(), "--socket", socket_.string(),
                                  "--record", record_.string()};
    if (!script_.empty()) {
        argv.insert(argv.end(), {"--script", script_.string()});
    }
    process_ = platform::processApi().spawn(argv, {});
    if (!process_) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The child needs time to create its socket, so a failed connect is normal at first and is
        // retried every 5 ms for up to 20 seconds.
        control_ = wire::connectUnix(socket_.string());
        if (control_ >= 0) {
            return wire::writeLine(control_, nlohmann::json{{"op", "control"}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Can be called repeatedly: the descriptor is set to -1 and the process pointer reset, so a second
// call finds nothing to do. The destructor and start() rely on this.
void StandInPeerProcess::kill() {
    if (control_ >= 0) {
        ::close(control_);
        control_ = -1;
    }
    if (process_) {
        process_->terminate(137);
        int code = 0;
        process_->wait(std::chrono::seconds(10), code);
        process_.reset();
    }
}

void StandInPeerProcess::suspend(bool suspended) {
    // The global kill has to be written with ::, since the member of the same name hides it.
    if (process_) {
        ::kill(static_cast<pid_t>(process_->pid()), suspended ? SIGSTOP : SIGCONT);
    }
}

// Strictly one answer per line sent, with no lock, so calls must not overlap. The Qt object passes
// through text to become the JSON type the wire functions take. An answer without "ok" counts as a
// refusal.
bool StandInPeerProcess::request(const QJsonObject &line) {
    if (control_ < 0) {
        return false;
    }
    std::string error;
    auto value = wire::parseObject(compactJson(line), error);
    if (!value || !wire::writeLine(control_, *value)) {
        return false;
    }
    wire::LineReader reader(control_);
    std::string answer;
    if (!reader.next(answer)) {
        return false;
    }
    auto parsed = wire::parseObject(answer, error);
    return parsed && parsed->value("ok", false);
}

bool StandInPeerProcess::run(const QJsonArray &lines, int handle) {
    QJsonObject line{{"do", lines}};
    // Handle 0 leaves the key out altogether, and the peer then picks the room itself.
    if (handle != 0) {
        line["handle"] = handle;
    }
    return request(line);
}

bool StandInPeerProcess::setEcho(const QJsonObject &echo) {
    return request(QJsonObject{{"echo", echo}});
}

bool StandInPeerProcess::setRpc(const QJsonObject &rpc) {
    return request(QJsonObject{{"rpc", rpc}});
}

bool StandInPeerProcess::setFiles(const QString &root) {
    return request(QJsonObject{{"files", QJsonObject{{"root", root}}}});
}

bool StandInPeerProcess::setPortMapping(const QString &synAck) {
    return request(QJsonObject{{"port_mapping", QJsonObject{{"syn_ack", synAck}}}});
}

std::vector<QJsonObject> StandInPeerProcess::recorded() const {
    std::vector<QJsonObject> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        // A line that is not a complete JSON object, such as one still being written, is skipped;
        // a missing record gives an empty list.
        if (doc.isObject()) {
            out.push_back(doc.object());
        }
    }
    return out;
}

std::vector<QJsonObject> StandInPeerProcess::recorded(const std::string &op, int slot) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject &o : recorded()) {
        // A negative slot accepts any entry. With slot 2, an entry lacking "slot" reads as -1 and
        // is left out.
        if (o.value("op").toString().toStdString() == op && (slot < 0 || o.value("slot").toInt(-1) == slot)) {
            out.push_back(o);
        }
    }
    return out;
}

QJsonObject StandInPeerProcess::state(const char *cb, int value) {
    return QJsonObject{{"cb", cb}, {"state", value}};
}

QJsonObject StandInPeerProcess::channel(const QString &name) {
    return QJsonObject{{"cb", "channel"}, {"text", name}};
}

// The data travels as hex because a JSON string cannot carry arbitrary bytes.
QJsonObject StandInPeerProcess::bytes(const char *cb, const std::string &data) {
    return QJsonObject{{"cb", cb}, {"hex", QString::fromStdString(wire::toHex(data))}};
}

} // namespace quillon::test
