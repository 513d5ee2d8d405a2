// The peer copied files together with text and HTML: this desktop is offered
// all of it at once. The files paste from the program's FUSE mount, the text
// and the HTML are fetched from the peer only when a program pastes them.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

#include "clipboard_e2e_fixture.h"
#include "platform/text.h"
#include "support/fuse_required.h"

namespace {

using namespace std::chrono_literals;
using quillon::test::LiteProcess;
using quillon::test::StandInProcess;
namespace fs = std::filesystem;

// Returns an empty string when FUSE can be used here, otherwise the reason it cannot. Opening the
// device read-write tests this user's permission as well as its presence, and errno is read before
// any other call can change it.
std::string fuseMissingReason() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return "/dev/fuse cannot be opened (" + std::string(std::strerror(errno)) + ")";
    }
    ::close(fd);
    QProcess probe;
    probe.start("fusermount3", {"-V"});
    // waitForFinished is also false when the program could not be started, so a missing binary and
    // one that hangs past 10 s both end in the reason below.
    const bool ran = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit;
    return ran && probe.exitCode() == 0 ? std::string() : "fusermount3 (package fuse3) is missing";
}

class MixedOfferE2eTest : public quillon::test::ClipboardE2eFixture {
protected:
    void SetUp() override {
        ClipboardE2eFixture::SetUp();
        QUILLON_NEED_FUSE(fuseMissingReason());
    }
};

TEST_F(MixedOfferE2eTest, FilesTextAndHtmlOfOnePeerOfferAreAllPastable) {
    const std::string text = "peer text \xE4\xBD\xA0\xE5\xA5\xBD";
    const std::string html = "<b>peer</b>";
    // The offsets count bytes from the start of the header: its lines take 13 + 22 + 20 + 26 + 24
    // = 105 bytes, and the 11 bytes of the HTML end at 116. A change to the HTML's length needs
    // new end offsets, which the size check below catches.
    const std::string cfHtml = "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000116\r\n"
                               "StartFragment:0000000105\r\nEndFragment:0000000116\r\n" +
                               html;
    ASSERT_EQ(116u, cfHtml.size());
    const QJsonArray entries{QJsonObject{{"name", "notes.txt"},
                                         {"base64", QString::fromLatin1(QByteArray("the notes").toBase64())}}};
    StandInProcess standIn;
    standIn.setScript(QJsonObject{
        {"clipboard_peer",
         QJsonObject{{"offer", QJsonArray{offered(13, "", platform::utf16Bytes(platform::utf8ToUtf16(text), true)),
                                          offered(0xC0AB, "HTML Format", cfHtml)}},
                     {"files", QJsonObject{{"entries", entries}}}}}});
    ASSERT_TRUE(standIn.install());
    LiteProcess app;
    ASSERT_TRUE(startProgram(app)) << app.logText();
    ASSERT_TRUE(waitForTarget("text/uri-list")) << app.logText();

    const std::string targets = xclip({"-o", "-t", "TARGETS"}).text;
    for (const char *target : {"text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING", "text/html"}) {
        EXPECT_NE(std::string::npos, targets.find(target)) << target << " missing from\n" << targets;
    }
    // Listing the targets names the formats without asking for their data, so this must run ahead
    // of the first paste.
    EXPECT_TRUE(clipRecords(standIn, "asked").empty()) << "nothing is fetched before a paste";

    EXPECT_EQ(text, xclip({"-o", "-t", "UTF8_STRING"}).text) << app.logText();
    // The paste yields the bare fragment, without the offset header the peer sent.
    EXPECT_EQ(html, xclip({"-o", "-t", "text/html"}).text) << app.logText();
    // One request per paste, in the order of the pastes: text first, then HTML. The later text
    // paste comes after this count and is not part of it.
    const auto asked = clipRecords(standIn, "asked");
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(13, asked[0].value("format_id").toInt());
    EXPECT_EQ(0xC0AB, asked[1].value("format_id").toInt());

    const quillon::test::Paste uris = xclip({"-o", "-t", "text/uri-list"});
    ASSERT_EQ(0, uris.exitCode) << app.logText();
    std::istringstream lines(uris.text);
    std::string line;
    std::getline(lines, line);
    // The list's lines end in CRLF and getline removes only the LF; a CR left on would become part
    // of the URI.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const fs::path pasted = fs::u8path(QUrl(QString::fromStdString(line)).toLocalFile().toStdString());
    EXPECT_EQ("notes.txt", pasted.filename());
    std::ostringstream bytes;
    // If the file cannot be opened nothing is inserted, so the comparison fails against an empty
    // string.
    bytes << std::ifstream(pasted, std::ios::binary).rdbuf();
    EXPECT_EQ("the notes", bytes.str());
    // The text is still there after the files were read.
    EXPECT_EQ(text, xclip({"-o", "-t", "UTF8_STRING"}).text) << app.logText();

    app.sendTerminate();
    EXPECT_EQ(0, app.waitForExit(30s)) << app.logText();
}

} // namespace
