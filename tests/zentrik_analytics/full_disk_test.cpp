// The staging file on a disk that is full: every write leaves it whole (its
// previous bytes or every record), the records that did not make it are said
// once in the log, and with room again the file grows as before.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "full_disk.h"
#include "support/file_bytes.h"
#include "zentrik_analytics/console.h"
#include "zentrik_analytics/record_consumer.h"

namespace zentrik_analytics_test {
namespace {

using zentrik_analytics::ConsoleKind;
using zentrik_analytics::RecordConsumer;

// Never reached: these tests upload nothing.
constexpr char kCollector[] = "http://127.0.0.1:9/sa";

std::string stagedRecord(int i) {
    return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}";
}

std::string stagedText(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += stagedRecord(i) + "\n";
    }
    return text;
}

void addRecords(RecordConsumer &consumer, int from, int to) {
    for (int i = from; i < to; ++i) {
        zentrik_analytics::utils::ObjectNode node;
        node.SetNumber("n", i);
        node.SetString("pad", std::string(40, 'p'));
        consumer.AddRecord(node);
    }
}

enum class Fault { FileSizeLimit, SmallTmpfs };

class StagingOnAFullDisk : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        if (GetParam() == Fault::FileSizeLimit) {
            disk_ = std::make_unique<FileSizeLimit>(4096);
        } else {
            disk_ = std::make_unique<SmallTmpfs>();
        }
        if (!disk_->available()) {
            GTEST_SKIP() << "no right to mount a small filesystem here";
        }
        staging_ = (disk_->folder() / "staging_file").string();
        zentrik_analytics::SetConsoleSink([this](ConsoleKind kind, const std::string &line) {
            if (kind == ConsoleKind::Error) {
                errors_.push_back(line);
            }
        });
    }
    void TearDown() override { zentrik_analytics::SetConsoleSink(nullptr); }

    std::unique_ptr<RecordConsumer> make() { return std::make_unique<RecordConsumer>(kCollector, staging_, 200); }
    std::string staged() const { return quillon::test::readBytes(staging_); }
    // Beside the staging file only the filler, if any: no temporary file is left behind.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(disk_->folder())) {
            if (entry.path().filename() != "filler") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // What the failed write reports: the limit refuses a larger file, the small disk has no room.
    std::string reason() const { return GetParam() == Fault::FileSizeLimit ? "File too large" : "No space left"; }

    std::unique_ptr<FullDisk> disk_;
    std::string staging_;
    std::vector<std::string> errors_;
};

TEST_P(StagingOnAFullDisk, FinalWriteKeepsThePreviousFileAndALaterRunAddsToIt) {
    {
        auto consumer = make();
        addRecords(*consumer, 0, 3);
    }
    const std::string previous = staged();
    ASSERT_EQ(previous, stagedText(0, 3));

    disk_->fill();
    {
        // This run's records need more room than the disk has; those of the
        // previous run are still in the file when the run ends.
        auto consumer = make();
        addRecords(*consumer, 3, 103);
    }
    EXPECT_EQ(staged(), previous);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"staging_file"});
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("could not write the staging file"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find("100 queued records are lost"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find(reason()), std::string::npos) << errors_[0];

    disk_->makeRoom();
    {
        auto consumer = make();
        addRecords(*consumer, 103, 105);
    }
    EXPECT_EQ(staged(), stagedText(0, 3) + stagedText(103, 105));
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_P(StagingOnAFullDisk, DumpLeavesNoCutLineKeepsTheRecordsQueuedAndSaysSoOnce) {
    quillon::test::writeBytes(staging_, stagedText(0, 3));
    auto consumer = make();
    consumer->SetStagingDump(true);
    addRecords(*consumer, 3, 103);

    disk_->fill();
    for (int attempt = 0; attempt < 3; ++attempt) {
        consumer->DumpRecords();
        EXPECT_EQ(staged(), stagedText(0, 3));
        EXPECT_EQ(consumer->Records().size(), 100u);
    }
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("could not add the queued records to the staging file"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find(reason()), std::string::npos) << errors_[0];

    disk_->makeRoom();
    consumer->DumpRecords();
    EXPECT_EQ(staged(), stagedText(0, 103));
    EXPECT_TRUE(consumer->Records().empty());
    EXPECT_EQ(errors_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, StagingOnAFullDisk, ::testing::Values(Fault::FileSizeLimit, Fault::SmallTmpfs),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return info.param == Fault::FileSizeLimit ? "FileSizeLimit" : "SmallTmpfs";
                         });

} // namespace
} // namespace zentrik_analytics_test
