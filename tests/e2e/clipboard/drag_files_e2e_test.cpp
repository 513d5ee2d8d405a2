// Files dragged onto the program during a remote session, by another X client
// through XDND as a file manager drags them: the drag shows the program's
// overlay, the drop asks to confirm, Send offers the files to the stand-in's
// peer, which fetches them. What cannot be sent (a FIFO, a device, a /proc
// file, chosen through a link) is left out and counted failed without ever
// holding the window; the session's notice stays beside the failure notices.
//
// With DRAG_SHOT_DIR set, a picture of the screen after each send is saved there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "clipboard_e2e_fixture.h"
#include "platform/sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::test::ClipboardE2eFixture;
using quillon::test::freshSysrootFolder;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
using quillon::test::writeFile;

constexpr char kController[] = "\xE5\xBC\xA0\xE4\xB8\x89\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91"; // 张三的电脑
constexpr int kWaitMs = 60000;
// How many of the last lines a failure shows first, of the source's answers
// and of the program's log about drags, before the program's whole log.
constexpr size_t kDigestLines = 40;

// The drag source program (drag_source/drag_source.cpp) and its answers.
class DragSource {
public:
    explicit DragSource(const QProcessEnvironment &environment) {
        // Qt's log of the XDND messages the source sends and hears joins its
        // answers: a drag that failed shows how far the exchange went.
        QProcessEnvironment withLog = environment;
        withLog.insert("QT_LOGGING_RULES", "qt.qpa.xdnd.debug=true");
        process_.setProcessEnvironment(withLog);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        process_.start(DRAG_SOURCE, QStringList{});
    }
    ~DragSource() {
        if (process_.state() != QProcess::NotRunning) {
            process_.write("quit\n");
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished();
            }
        }
    }

    // Sends a command; later waits look only at answers that came after it.
    void send(const std::string &line) {
        mark_ = lines_.size();
        process_.write((line + "\n").c_str());
    }
    // The first answer since the last command that starts with the prefix (empty after the wait).
    std::string waitFor(const std::string &prefix, int timeoutMs = kWaitMs) {
        std::string found;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&] {
                for (size_t i = mark_; i < lines_.size(); ++i) {
                    if (lines_[i].rfind(prefix, 0) == 0) {
                        found = lines_[i];
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // How many answers came so far.
    size_t answers() const { return lines_.size(); }
    // Whether the target under the pointer accepts the drag, by the last word on it since then.
    bool acceptedSince(size_t from) const {
        for (size_t i = lines_.size(); i > from; --i) {
            if (lines_[i - 1] == "accepted") {
                return true;
            }
            if (lines_[i - 1] == "turned down") {
                return false;
            }
        }
        return false;
    }
    std::string answersSince(size_t from) const {
        std::string text;
        for (size_t i = std::max(from, lines_.size() > kDigestLines ? lines_.size() - kDigestLines : 0);
             i < lines_.size(); ++i) {
            text += lines_[i] + "\n";
        }
        return text;
    }
    // The viewable top-level windows by id, with their places.
    std::map<std::string, QRect> windows() {
        std::map<std::string, QRect> all;
        send("windows");
        if (waitFor("end").empty()) {
            return all;
        }
        for (size_t i = mark_; i < lines_.size() && lines_[i] != "end"; ++i) {
            char id[32] = {};
            int x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(lines_[i].c_str(), "window %31s %d %d %d %d", id, &x, &y, &w, &h) == 5) {
                all[id] = QRect(x, y, w, h);
            }
        }
        return all;
    }

private:
    void readLines() {
        buffer_ += process_.readAllStandardOutput().toStdString();
        for (size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            lines_.push_back(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
        }
    }

    QProcess process_;
    std::string buffer_;
    std::vector<std::string> lines_;
    size_t mark_ = 0;
};

// The place the program's log gives for the last frame of this kind
// ("... framePos=(x,y) frameSize=WxH").
QRect lastFrame(const LiteProcess &app, const std::string &kind) {
    const std::string text = app.logText();
    const size_t line = text.rfind(kind);
    const size_t at = line == std::string::npos ? line : text.find("framePos=(", line);
    int x = 0, y = 0, w = 0, h = 0;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "framePos=(%d,%d) frameSize=%dx%d", &x, &y, &w, &h) != 4) {
        return {};
    }
    return QRect(x, y, w, h);
}

// The last lines of the program's log that speak of drags and drops (its
// own and Qt's XDND lines): the whole log is long, and a cut copy of a
// failure's output keeps its start.
std::string dragLines(const LiteProcess &app) {
    std::vector<std::string> kept;
    std::istringstream in(app.logText());
    for (std::string line; std::getline(in, line);) {
        if (line.find("[DRAG_DROP]") != std::string::npos || line.find("drop_target.cpp") != std::string::npos ||
            line.rfind("qt.qpa.xdnd", 0) == 0) {
            kept.push_back(line);
        }
    }
    std::string text = "--- the program's last drag lines ---\n";
    for (size_t i = kept.size() > kDigestLines ? kept.size() - kDigestLines : 0; i < kept.size(); ++i) {
        text += kept[i] + "\n";
    }
    return text;
}

// Every byte of the name as it is (QUrl's own encoder would read it as UTF-8
// first and put U+FFFD for a byte that is not).
std::string fileUri(const fs::path &path) {
    return "file://" + QByteArray::fromStdString(path.native()).toPercentEncoding("/").toStdString();
}

std::string read(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A drop: what is dragged (made in `folder`), what the peer must receive by
// name, and the names of the items the user is told were not sent.
struct DropCase {
    const char *name;
    std::vector<fs::path> (*make)(const fs::path &folder);
    std::map<std::string, std::string> received;
    std::vector<std::string> leftOut;
};

std::vector<fs::path> fileAndFifoLink(const fs::path &folder) {
    writeFile(folder / "plain.txt", "plain bytes\n");
    ::mkfifo((folder / "pipe").c_str(), 0600);
    fs::create_symlink(folder / "pipe", folder / "pipe link");
    return {folder / "plain.txt", folder / "pipe link"};
}

std::vector<fs::path> fileAndSpecialFileLinks(const fs::path &folder) {
    writeFile(folder / "kept.txt", "kept\n");
    fs::create_symlink("/dev/zero", folder / "zero link");
    fs::create_symlink("/proc/cpuinfo", folder / "cpuinfo link");
    return {folder / "kept.txt", folder / "zero link", folder / "cpuinfo link"};
}

std::vector<fs::path> namesThatBecomeOne(const fs::path &folder) {
    writeFile(folder / "x\xff.txt", "the first file");
    writeFile(folder / "x\xfe.txt", "the second, longer file");
    return {folder / "x\xff.txt", folder / "x\xfe.txt"};
}

const DropCase kCases[] = {
    {"AFileAndALinkToAFifo", fileAndFifoLink, {{"plain.txt", "plain bytes\n"}}, {"pipe link"}},
    {"LinksToADeviceAndAProcFile", fileAndSpecialFileLinks, {{"kept.txt", "kept\n"}}, {"zero link", "cpuinfo link"}},
    {"NamesThatBecomeOneOnTheWay",
     namesThatBecomeOne,
     {{"x\xEF\xBF\xBD.txt", "the first file"}, {"x\xEF\xBF\xBD (1).txt", "the second, longer file"}},
     {}},
};

class DragFilesE2eTest : public quillon::test::ClipboardE2eFixture, public ::testing::WithParamInterface<DropCase> {
protected:
    // A peer that fetches what is offered into `received`, and a controller
    // whose version takes dragged files, connected from the start.
    void startSession(StandInProcess &standIn, LiteProcess &app, const fs::path &received) {
        const std::string push = std::string(R"({"type":"device_info_changed","data":{"status":"online",)") +
                                 R"("participants_info":[{"alias":")" + kController +
                                 R"(","device_id":"peer-device","platform":3,"user_join_type":2}]}})";
        standIn.setScript(QJsonObject{
            {"clipboard_peer", QJsonObject{{"fetch_files", QString::fromStdString(received.string())}}},
            {"on_connect", QJsonArray{QJsonObject{{"cmd", 38}, {"client_version", "2.0.0"}, {"client_type", 0}},
                                      QJsonObject{{"cmd", 37}, {"download_path", "C:\\Users\\peer\\Downloads"}},
                                      QJsonObject{{"cmd", 10}, {"data", QString::fromStdString(push)}}}}});
        ASSERT_TRUE(standIn.install());
        // The program's own XDND log lines go into its output, for a failure to show.
        ASSERT_TRUE(startProgram(app, {{"QT_LOGGING_RULES", "qt.qpa.xdnd.debug=true"}})) << app.logText();
        ASSERT_TRUE(app.waitForLog("Starting drag-drop monitoring")) << app.logText();
        ASSERT_TRUE(app.waitForLog("NotifyBoxManager::doStartAnimatioShow")) << app.logText();
    }

    // The log names a frame's place, in the program's own pixels, before the
    // X server shows it: the frame is found among the shown windows, in the
    // server's pixels (the program scales by the screen's density), and the
    // pointer goes there only then. Empty when it did not show.
    static QRect waitUntilShown(DragSource &source, const QRect &frame) {
        QRect shown;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&] {
                for (const auto &[id, place] : source.windows()) {
                    const double scale = double(place.width()) / frame.width();
                    const auto near = [](double a, double b) { return std::abs(a - b) <= 2; };
                    if (near(place.height(), frame.height() * scale) && near(place.x(), frame.x() * scale) &&
                        near(place.y(), frame.y() * scale)) {
                        shown = place;
                        return true;
                    }
                }
                return false;
            },
            kWaitMs);
        return shown;
    }

    // What a failed drag step shows: the drag lines of both sides first, then the program's whole log.
    static std::string why(const LiteProcess &app, const DragSource &source) {
        return dragLines(app) + "--- the source's last answers ---\n" + source.answersSince(0) +
               "--- the program's log ---\n" + app.logText();
    }

    static std::string shownWindows(DragSource &source) {
        std::string text = "shown:";
        for (const auto &[id, place] : source.windows()) {
            text += " (" + std::to_string(place.x()) + "," + std::to_string(place.y()) + " " +
                    std::to_string(place.width()) + "x" + std::to_string(place.height()) + ")";
        }
        return text;
    }

    // Drags the URIs from the source's window onto the overlay the drag
    // brings up and drops them there; true once the program asks to confirm.
    static void dropOnOverlay(LiteProcess &app, DragSource &source, const std::vector<std::string> &uris) {
        const int overlays = app.count("Overlay frame positioned: ");
        const int confirms = app.count("Confirm frame positioned: ");
        std::string command = "drag";
        for (const std::string &uri : uris) {
            command += " " + uri;
        }
        source.send(command);
        ASSERT_FALSE(source.waitFor("dragging").empty()) << why(app, source);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.count("Overlay frame positioned: ") > overlays; }, kWaitMs))
            << why(app, source);
        const QRect overlay = lastFrame(app, "Overlay frame positioned: ");
        ASSERT_FALSE(overlay.isEmpty()) << why(app, source);
        const QRect shown = waitUntilShown(source, overlay);
        ASSERT_FALSE(shown.isEmpty()) << shownWindows(source) << "\n" << why(app, source);
        // A hand keeps moving. A target answers each position once, and one
        // that came before the new overlay took drops is answered again only
        // at the next move: a pixel to and fro. The source sends no position
        // until the last one is answered. Qt's target, when it is slow, takes
        // the last of the positions queued behind the drag entering another
        // of its windows (the main window lies under the whole screen) as
        // that window's: the overlay's first answer is that window's refusal,
        // and the overlay may never take the drag in. A drag that comes in
        // anew starts clean: every third try the pointer leaves the overlay
        // for the source's own window and comes back, at once both ways, over
        // no other window.
        const size_t from = source.answers();
        const QPoint away = QRect(40, 40, 120, 80).center();
        const auto at = [](const QPoint &point) { return std::to_string(point.x()) + " " + std::to_string(point.y()); };
        bool accepted = false;
        for (int attempt = 0; !accepted && attempt < kWaitMs / 2000; ++attempt) {
            if (attempt % 3 == 2) {
                source.send("jump " + at(away));
                source.waitFor("moved");
                source.send("jump " + at(shown.center()));
                source.waitFor("moved");
            }
            source.send("move " + at(shown.center() + QPoint(attempt % 2, 0)));
            accepted = QTest::qWaitFor([&] { return source.acceptedSince(from); }, 2000);
        }
        ASSERT_TRUE(accepted) << why(app, source);
        source.send("release");
        EXPECT_EQ("dropped 1", source.waitFor("dropped")) << why(app, source);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.count("Confirm frame positioned: ") > confirms; }, kWaitMs))
            << why(app, source);
    }

    // Clicks the confirmation's Send button, where the dialog lays it out.
    static void clickSend(LiteProcess &app, DragSource &source) {
        const QRect confirm = lastFrame(app, "Confirm frame positioned: ");
        ASSERT_FALSE(confirm.isEmpty()) << why(app, source);
        const QRect shown = waitUntilShown(source, confirm);
        ASSERT_FALSE(shown.isEmpty()) << shownWindows(source) << "\n" << why(app, source);
        // The content sits at (6, 4) in its frame; Send at (17, 129), 161 by 29.
        const double scale = double(shown.width()) / confirm.width();
        const QPoint send = shown.topLeft() + QPoint(int((6 + 17 + 80) * scale), int((4 + 129 + 14) * scale));
        source.send("click " + std::to_string(send.x()) + " " + std::to_string(send.y()));
        ASSERT_FALSE(source.waitFor("clicked").empty()) << why(app, source);
        ASSERT_TRUE(app.waitForLog("User confirmed send")) << why(app, source);
    }
};

TEST_P(DragFilesE2eTest, ADropReachesThePeerWithWhatCannotGoCountedFailedAndTheSessionNoticeKept) {
    const DropCase &drop = GetParam();
    const fs::path folder = freshSysrootFolder("dragged");
    const std::vector<fs::path> items = drop.make(folder);
    const fs::path received = freshSysrootFolder("received");
    StandInProcess standIn;
    LiteProcess app;
    ASSERT_NO_FATAL_FAILURE(startSession(standIn, app, received));
    DragSource source(qtProgramEnvironment());
    // What shows before the drag, the session's notice among it, the source's own window aside.
    std::map<std::string, QRect> before;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            before = source.windows();
            const auto own = std::find_if(before.begin(), before.end(),
                                          [](const auto &window) { return window.second == QRect(40, 40, 120, 80); });
            if (own != before.end()) {
                before.erase(own);
            }
            return !before.empty();
        },
        kWaitMs));

    std::vector<std::string> uris;
    for (const fs::path &item : items) {
        uris.push_back(fileUri(item));
    }
    ASSERT_NO_FATAL_FAILURE(dropOnOverlay(app, source, uris));
    ASSERT_NO_FATAL_FAILURE(clickSend(app, source));

    // The window is free again: the next drag brings the overlay up at once,
    // and dropped back on the source it sends nothing. The program learns
    // that a drag ended only from its poll of the button, so the next drag
    // starts once it has (a drag begun before that poll counts as the same
    // drag, as a hand could not begin one so soon).
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.count("mouse released, forcing dragEnded") > 0; }, kWaitMs))
        << why(app, source);
    const int shown = app.count("System drag detected, showing overlay");
    source.send("drag " + uris.front());
    ASSERT_FALSE(source.waitFor("dragging").empty()) << why(app, source);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.count("System drag detected, showing overlay") > shown; }, kWaitMs))
        << why(app, source);
    source.send("move 100 80");
    ASSERT_FALSE(source.waitFor("moved").empty());
    source.send("release");
    EXPECT_EQ("dropped 0", source.waitFor("dropped"));

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !clipRecords(standIn, "files_fetched").empty() || !clipRecords(standIn, "files_failed").empty(); },
        kWaitMs))
        << app.logText();
    ASSERT_TRUE(clipRecords(standIn, "files_failed").empty())
        << clipRecords(standIn, "files_failed")[0].value("reason").toString().toStdString();
    std::map<std::string, std::string> got;
    for (const auto &entry : fs::directory_iterator(received)) {
        got[entry.path().filename().string()] = read(entry.path());
    }
    EXPECT_EQ(drop.received, got);

    // Each left-out item has its failure notice, named; nothing else was told to fail.
    if (drop.leftOut.empty()) {
        EXPECT_EQ(0, app.count("dropped item(s) cannot be sent")) << app.logText();
    } else {
        EXPECT_EQ(1, app.count(std::to_string(drop.leftOut.size()) + " dropped item(s) cannot be sent"))
            << app.logText();
        for (const std::string &name : drop.leftOut) {
            EXPECT_TRUE(app.waitForLog("notifyBoxType: 11, notifyBoxSubType: 7, marjorName: " +
                                       std::string(kController) + ", minorName: " + name))
                << name << "\n"
                << app.logText();
        }
    }

    // The session's notice is still on screen beside the transfer's.
    EXPECT_EQ(0, app.count("forceCloseAllWindow")) << app.logText();
    const std::map<std::string, QRect> after = source.windows();
    for (const auto &[id, place] : before) {
        EXPECT_EQ(1u, after.count(id)) << "window " << id << " at " << place.x() << "," << place.y() << " is gone\n"
                                       << app.logText();
    }
    if (const QByteArray dir = qgetenv("DRAG_SHOT_DIR"); !dir.isEmpty()) {
        source.send("shot " + dir.toStdString() + "/drop_" + drop.name + ".png");
        EXPECT_EQ("shot", source.waitFor("shot"));
    }
    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

// The drag source's press reaches its own window also when another window
// came up over it after it showed, as the program's main window, covering the
// whole screen, does when its login comes back late on a busy machine.
TEST_F(ClipboardE2eFixture, TheDragSourcePressesOnItsOwnWindowWhenAnotherCameOverIt) {
    const auto shownAt = [](DragSource &source, size_t count) {
        return QTest::qWaitFor(
            [&] {
                const auto all = source.windows();
                return size_t(std::count_if(all.begin(), all.end(), [](const auto &window) {
                           return window.second == QRect(40, 40, 120, 80);
                       })) == count;
            },
            kWaitMs);
    };
    DragSource under(qtProgramEnvironment());
    ASSERT_TRUE(shownAt(under, 1));
    DragSource over(qtProgramEnvironment());
    ASSERT_TRUE(shownAt(over, 2));
    const fs::path folder = freshSysrootFolder("dragged");
    writeFile(folder / "one.txt", "one");
    under.send("drag " + fileUri(folder / "one.txt"));
    ASSERT_EQ("dragging", under.waitFor("dragging")) << under.answersSince(0);
    under.send("release");
    EXPECT_EQ("dropped 0", under.waitFor("dropped"));
}

INSTANTIATE_TEST_SUITE_P(Drops, DragFilesE2eTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
