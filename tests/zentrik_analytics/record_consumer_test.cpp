/*
 * Runs RecordConsumer against a collector on loopback and follows records from the queue through
 * the staging file to the uploaded batches. Records carry a running number, so a test can name the
 * exact range that was sent, kept or dropped, and in which order. Flushing first loads the staging
 * file in front of the queue and then sends batches of up to thirty; destroying a consumer writes
 * what is still queued back to the file. Two consumers created one after the other on the same
 * path therefore act as two runs of a program.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/analytics_collector.h"
#include "support/temp_sysroot.h"
#include "zentrik_analytics/console.h"
#include "zentrik_analytics/record_consumer.h"
#include "zentrik_analytics/staging_file.h"

using namespace zentrik_analytics;
using quillon::test::AnalyticsCollector;

namespace {

// The text that recordNode(i) is expected to serialise to. The two have to change together, as the
// tests add nodes and compare lines.
std::string record(int i) {
    return "{\"n\":" + std::to_string(i) + "}";
}

utils::ObjectNode recordNode(int i) {
    utils::ObjectNode node;
    node.SetNumber("n", i);
    return node;
}

// Half-open, like add below: range(0, 3) holds records 0, 1 and 2.
std::vector<std::string> range(int from, int to) {
    std::vector<std::string> records;
    for (int i = from; i < to; ++i) {
        records.push_back(record(i));
    }
    return records;
}

// The JSON array that one upload should carry: no spaces, a comma between records, and "[]" for
// none.
std::string joined(const std::vector<std::string> &records) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i) {
        text += (i ? "," : "") + records[i];
    }
    return text + "]";
}

// A file that does not exist gives no lines either, so an empty result stands for both a missing
// and an emptied file.
std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void writeLines(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path);
    for (const std::string &line : lines) {
        out << line << "\n";
    }
}

class RecordConsumerTest : public ::testing::Test {
protected:
    std::string staging = (quillon::test::makeTempDir("analytics") / "staging_file").string();
    AnalyticsCollector collector;

    // Every call uses the same staging path. The first consumer has to be gone before the second
    // one starts, because its destructor is what puts the queue into the file.
    std::unique_ptr<RecordConsumer> make(int32_t maximum = 200) {
        auto consumer = std::make_unique<RecordConsumer>(collector.url(), staging, maximum);
        return consumer;
    }
    static void add(RecordConsumer &consumer, int from, int to) {
        for (int i = from; i < to; ++i) {
            consumer.AddRecord(recordNode(i));
        }
    }
};

TEST_F(RecordConsumerTest, QueueKeepsTheNewestRecordsUpToTheMaximum) {
    auto consumer = make();
    // One more than the default maximum of 200, so record 0, the oldest, has to make room.
    add(*consumer, 0, 201);
    EXPECT_EQ(consumer->Records(), range(1, 201));
}

TEST_F(RecordConsumerTest, FlushSendsBatchesOfThirtyInOrder) {
    auto consumer = make();
    add(*consumer, 0, 65);
    std::string error;
    ASSERT_TRUE(consumer->Flush(error)) << error;
    // 65 records make two full batches and a rest of 5.
    EXPECT_EQ(collector.batches(),
              (std::vector<std::string>{joined(range(0, 30)), joined(range(30, 60)), joined(range(60, 65))}));
    EXPECT_TRUE(consumer->Records().empty());
    const auto uploads = collector.uploads();
    EXPECT_EQ(uploads[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(uploads[0].cookie, "");

    // An empty queue sends nothing.
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.uploads().size(), 3u);
}

TEST_F(RecordConsumerTest, RecordsFromSeveralThreadsAreAllDeliveredOnce) {
    auto consumer = make();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop goes on changing it while the threads run. The 4
        // * 40 = 160 records stay below the maximum of 200, so none is dropped for lack of room
        // even if the flusher runs late.
        producers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                consumer->AddRecord(recordNode(t * 1000 + i));
            }
        });
    }
    std::thread flusher([&] {
        std::string error;
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(consumer->Flush(error)) << error;
        }
    });
    for (auto &producer : producers) {
        producer.join();
    }
    flusher.join();
    std::string error;
    // Sends what was added after the flusher's last round; by now no other thread is adding.
    ASSERT_TRUE(consumer->Flush(error)) << error;
    size_t delivered = 0;
    for (const std::string &batch : collector.batches()) {
        // Each of these records has exactly one opening brace, so counting braces counts records.
        delivered += static_cast<size_t>(std::count(batch.begin(), batch.end(), '{'));
    }
    EXPECT_EQ(delivered, 160u);
}

TEST_F(RecordConsumerTest, CookieIsSentAndUrlEncodedOnRequest) {
    auto consumer = make();
    // With true the cookie is encoded before it is kept; GetCookie(true) decodes it again,
    // GetCookie(false) returns it as kept.
    consumer->SetCookie("a b=c", true);
    EXPECT_EQ(consumer->GetCookie(false), "a%20b%3Dc");
    EXPECT_EQ(consumer->GetCookie(true), "a b=c");
    add(*consumer, 0, 1);
    std::string error;
    ASSERT_TRUE(consumer->Flush(error));
    // The loopback server URL-decodes header values before the handler sees them.
    EXPECT_EQ(collector.uploads().at(0).cookie, "a b=c");
}

TEST_F(RecordConsumerTest, ServerErrorPutsTheBatchBackAsFarAsThereIsRoom) {
    auto consumer = make();
    // This batch leaves the queue while it is being uploaded. The collector then adds records from
    // inside its request handler, which works only if the upload holds no lock that AddRecord
    // needs.
    add(*consumer, 0, 30);
    collector.setReply(500, "busy");
    // 180 records arrive while the upload is in flight: 20 places stay free.
    collector.setOnRequest([&] { add(*consumer, 100, 280); });
    std::string error;
    // googletest allows one stderr capture at a time, so each one is read, and thereby closed,
    // before the next starts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->FlushBatch(30, false, error));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ZentrikAnalytics SDK send failed: busy"), std::string::npos);
    EXPECT_EQ(error, "ZentrikAnalytics SDK send failed: busy");
    // Of the batch 0..29 the newest 20 return, records 10 to 29, and they go in front of those
    // that arrived meanwhile.
    std::vector<std::string> expected = range(10, 30);
    const auto later = range(100, 280);
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_EQ(consumer->Records(), expected);

    // With the queue full nothing goes back.
    collector.setOnRequest([&] { add(*consumer, 300, 330); });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->FlushBatch(30, false, error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records().size(), 200u);
    // The second batch took 10..29 and 100..109 and left 170 records. The 30 new arrivals fill the
    // queue to 200, so the batch is lost and record 110 is now the oldest.
    EXPECT_EQ(consumer->Records().front(), record(110));
}

TEST_F(RecordConsumerTest, FailedBatchIsPutBackInFrontAndFlushStops) {
    auto consumer = make();
    add(*consumer, 0, 40);
    collector.setReply(503, "later");
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->Flush(error));
    testing::internal::GetCapturedStderr();
    // Flush gives up after the first failure: the remaining 10 records are not tried, which would
    // also put them ahead of the failed ones.
    EXPECT_EQ(collector.uploads().size(), 1u);
    EXPECT_EQ(consumer->Records(), range(0, 40));

    // Dropping on request loses the batch.
    testing::internal::CaptureStderr();
    // The second argument says to drop a failed batch instead of putting it back, so records 0 to
    // 29 are gone.
    EXPECT_FALSE(consumer->FlushBatch(30, true, error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(), range(30, 40));
}

TEST_F(RecordConsumerTest, BatchRejectedAsInvalidIsDroppedSoLaterUploadsProceed) {
    auto consumer = make();
    add(*consumer, 0, 35);
    // Put back, a batch that the collector rejects as invalid would be sent first again on each
    // flush and hold up everything behind it.
    collector.setReply(400, "invalid data");
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->Flush(error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "ZentrikAnalytics SDK send failed: invalid data");
    // The flush still stops and reports failure, so the last 5 records wait for the next call.
    EXPECT_EQ(consumer->Records(), range(30, 35));

    collector.setReply(200, "ok");
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.batches().back(), joined(range(30, 35)));

    // Throttling is not a verdict on the data: the batch stays.
    add(*consumer, 50, 52);
    // 429 is a 4xx status like 400, so the whole class cannot be taken as a reason to drop.
    collector.setReply(429, "slow down");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->Flush(error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(), range(50, 52));
}

TEST_F(RecordConsumerTest, UnreachableCollectorGivesCurlError) {
    std::string url;
    {
        // Started only to obtain an address: once the block ends, the server is gone and nothing
        // answers there.
        quillon::test::LoopbackServer closed;
        closed.start();
        url = closed.baseUrl() + "/sa";
    }
    RecordConsumer consumer(url, staging, 200);
    consumer.AddRecord(recordNode(1));
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer.Flush(error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind("ZentrikAnalytics SDK send failed: ", 0), 0u);
    // Something has to follow the prefix. No reply came that could supply a text, so it describes
    // the failed transfer.
    EXPECT_GT(error.size(), std::string("ZentrikAnalytics SDK send failed: ").size());
    EXPECT_EQ(consumer.Records(), range(1, 2));
}

// The echo and the failures reach the standard streams unless a program
// installs its own sink, which then gets each line with its kind.
TEST_F(RecordConsumerTest, EchoAndFailuresGoToTheSinkInsteadOfTheConsole) {
    std::string url;
    {
        quillon::test::LoopbackServer closed;
        closed.start();
        url = closed.baseUrl() + "/sa";
    }
    for (const bool sinkInstalled : {false, true}) {
        SCOPED_TRACE(sinkInstalled ? "with a sink" : "without a sink");
        std::vector<std::pair<zentrik_analytics::ConsoleKind, std::string>> lines;
        if (sinkInstalled) {
            zentrik_analytics::SetConsoleSink([&lines](zentrik_analytics::ConsoleKind kind, const std::string &line) {
                lines.emplace_back(kind, line);
            });
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            // The consumer ends inside the capture, so output from its destructor is caught too.
            // Each pass has its own staging file, because the record left unsent by the first pass
            // is staged and would be loaded by the second.
            RecordConsumer consumer(url, staging + (sinkInstalled ? "-sink" : "-console"), 1);
            consumer.EnableConsoleEcho(true);
            consumer.AddRecord(recordNode(1));
            consumer.AddRecord(recordNode(2)); // over the maximum of one
            std::string error;
            EXPECT_FALSE(consumer.Flush(error));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Done before an assertion can leave the function: the sink refers to lines, which lives
        // only as long as this pass.
        zentrik_analytics::SetConsoleSink(nullptr);
        if (!sinkInstalled) {
            EXPECT_EQ(out.rfind("add record:{", 0), 0u) << out;
            EXPECT_NE(out.find("record is full, delete record\n"), std::string::npos) << out;
            EXPECT_NE(out.find("flush record : [{"), std::string::npos) << out;
            EXPECT_EQ(err.rfind("ZentrikAnalytics SDK send failed: ", 0), 0u) << err;
            continue;
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        using zentrik_analytics::ConsoleKind;
        // Two added records, the deletion notice, the flush echo and the failure. The notice comes
        // third, after the second record's own echo.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0].first, ConsoleKind::Echo);
        EXPECT_EQ(lines[0].second.rfind("add record:{", 0), 0u);
        EXPECT_EQ(lines[2], std::make_pair(ConsoleKind::Echo, std::string("record is full, delete record")));
        EXPECT_EQ(lines[3].first, ConsoleKind::Echo);
        EXPECT_EQ(lines[3].second.rfind("flush record : [{", 0), 0u);
        EXPECT_EQ(lines[4].first, ConsoleKind::SendFailure);
        EXPECT_EQ(lines[4].second.rfind("ZentrikAnalytics SDK send failed: ", 0), 0u);
    }
}

TEST_F(RecordConsumerTest, StagingFileLoadsTheNewestLinesOnceAndDropsTheRest) {
    // The first three are passed over as no records at all. "{\"broken\":}" has the outer shape of
    // a record and is counted as one, and "{}" is a valid one.
    std::vector<std::string> lines = {"{", "abc", "", "{\"broken\":}", "{}"};
    const auto valid = range(0, 250);
    lines.insert(lines.end(), valid.begin(), valid.end());
    writeLines(staging, lines);

    auto consumer = make();
    std::string error;
    testing::internal::CaptureStderr();
    // The first flush call reads the file; creating the consumer does not.
    ASSERT_TRUE(consumer->FlushBatch(30, false, error)) << error;
    // The 252 candidates meet 200 places, which leaves 52: the two odd ones and records 0 to 49.
    const std::string log = testing::internal::GetCapturedStderr();
    // 251 record lines and one that only looks like one, "{\"broken\":}".
    EXPECT_NE(log.find("dropped 52 staged lines that found no room"), std::string::npos) << log;
    // The file is already empty although only the first 30 records were sent; the other 170 now
    // exist only in the queue.
    EXPECT_TRUE(readLines(staging).empty());
    ASSERT_TRUE(consumer->Flush(error)) << error;
    // Lines 50..249 in file order, and nothing of the older lines comes back.
    std::vector<std::string> expected;
    // Seven batches starting at 50, 80 and so on up to 230; std::min cuts the last one to 20
    // records.
    for (int i = 50; i < 250; i += 30) {
        expected.push_back(joined(range(i, std::min(i + 30, 250))));
    }
    EXPECT_EQ(collector.batches(), expected);
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.batches().size(), expected.size());
}

TEST_F(RecordConsumerTest, LargeStagingFileIsReadOnceAndNewRecordsFollowTheNewestLines) {
    // About 105 MB of small staged records: the load keeps the newest that fit.
    constexpr int kStaged = 1000000;
    {
        std::ofstream out(staging, std::ios::binary);
        const std::string padding(90, 'p');
        for (int i = 0; i < kStaged; ++i) {
            out << "{\"n\":" << i << ",\"p\":\"" << padding << "\"}\n";
        }
    }
    // Makes sure the file really is large: even a line with a one-digit number takes 105 bytes, so
    // a million lines pass this mark.
    ASSERT_GT(std::filesystem::file_size(staging), 100u * 1000 * 1000);
    auto consumer = make();
    // These five are queued before the file is loaded, so they leave 195 places for staged lines.
    for (int i = 0; i < 5; ++i) {
        utils::ObjectNode node;
        node.SetString("new", std::to_string(i));
        consumer->AddRecord(node);
    }
    std::string error;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(consumer->Flush(error)) << error;
    testing::internal::GetCapturedStderr();
    const auto batches = collector.batches();
    // 200 records again: six batches of 30 and one of 20. The first starts with the 195th line
    // from the end, number 999805.
    ASSERT_EQ(batches.size(), 7u);
    EXPECT_EQ(batches.front().rfind("[{\"n\":" + std::to_string(kStaged - 195) + ",", 0), 0u);
    // The staged lines are older, so they go in front and the five new records close the last
    // batch.
    EXPECT_NE(batches.back().find("{\"new\":\"0\"},{\"new\":\"1\"},{\"new\":\"2\"},{\"new\":\"3\"},{\"new\":\"4\"}]"),
              std::string::npos);
    EXPECT_TRUE(readLines(staging).empty());
}

TEST_F(RecordConsumerTest, LargestDoubleSurvivesTheStagingFile) {
    {
        // This consumer ends with the block, so both numbers are written to the file as text and
        // have to pass the second consumer's check when they are read back.
        auto consumer = make();
        utils::ObjectNode node;
        node.SetNumber("max", std::numeric_limits<double>::max());
        node.SetNumber("min", -std::numeric_limits<double>::max());
        consumer->AddRecord(node);
    }
    auto consumer = make();
    std::string error;
    ASSERT_TRUE(consumer->Flush(error)) << error;
    EXPECT_EQ(collector.batches(),
              std::vector<std::string>{"[{\"max\":1.7976931348623157e+308,\"min\":-1.7976931348623157e+308}]"});
}

TEST_F(RecordConsumerTest, RawTextNestedDeeperThanTheLimitIsDropped) {
    auto consumer = make();
    utils::ObjectNode base;
    base.SetString("type", "track");
    // The surrounding object counts as a level of its own: 63 brackets make 64 levels and pass, 64
    // make 65 and are refused. The depth of 100000 would be a danger to a parser that calls itself
    // once per level without a limit.
    auto nested = [](size_t depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->AddRecordRaw(base, PropertiesNode(), nested(100000)));
    EXPECT_FALSE(consumer->AddRecordRaw(base, PropertiesNode(), nested(64)));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nest deeper than 64 levels"), std::string::npos) << log;
    ASSERT_TRUE(consumer->AddRecordRaw(base, PropertiesNode(), nested(63)));
    // Refused calls leave nothing in the queue; the accepted text is stored unchanged.
    EXPECT_EQ(consumer->Records(), std::vector<std::string>{"{\"type\":\"track\",\"properties\":" + nested(63) + "}"});
}

TEST_F(RecordConsumerTest, DestructionStagesTheQueueAndTheNextRunLoadsIt) {
    {
        auto consumer = make();
        add(*consumer, 0, 3);
    }
    // Written by the destructor, as nothing was flushed or dumped.
    EXPECT_EQ(readLines(staging), range(0, 3));
    auto consumer = make();
    add(*consumer, 3, 4);
    std::string error;
    ASSERT_TRUE(consumer->Flush(error));
    // Record 3 was queued before the file was loaded, yet the staged records 0 to 2 go out first,
    // so the order holds across runs.
    EXPECT_EQ(collector.batches(), std::vector<std::string>{joined(range(0, 4))});
    EXPECT_TRUE(readLines(staging).empty());
}

TEST_F(RecordConsumerTest, DumpModeKeepsRecordsInTheFileBetweenFlushes) {
    auto consumer = make();
    add(*consumer, 0, 2);
    consumer->DumpRecords(); // not in dump mode: nothing happens
    EXPECT_EQ(consumer->Records().size(), 2u);
    consumer->SetStagingDump(true);
    // In dump mode the records move to the file and leave the queue; the flush below has to load
    // them from there before it can send them.
    consumer->DumpRecords();
    EXPECT_TRUE(consumer->Records().empty());
    EXPECT_EQ(readLines(staging), range(0, 2));
    std::string error;
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.batches(), std::vector<std::string>{joined(range(0, 2))});

    add(*consumer, 5, 6);
    consumer->ClearRecords();
    EXPECT_TRUE(consumer->Records().empty());
    EXPECT_TRUE(readLines(staging).empty());
}

// A write cut short (a crash, an older program) leaves a last line without its
// line end: the records before it still load and the log says that the cut line
// was dropped; a record appended to such a file starts on a line of its own
// instead of being swallowed by it.
TEST_F(RecordConsumerTest, CutLastLineIsDroppedAndDoesNotSwallowTheNextRecord) {
    // The first cut falls inside a string. The second ends in a closing brace, but that one
    // belongs to the inner object, so looking at the last character alone would take the line for
    // complete.
    for (const std::string cut : {"{\"n\":2,\"p", "{\"n\":2,\"o\":{\"q\":1}"}) {
        SCOPED_TRACE(cut);
        // Truncates first, so both halves of the test start from the same file, and writes no line
        // end after the cut.
        const auto writeCutFile = [&] {
            std::ofstream out(staging, std::ios::binary | std::ios::trunc);
            out << record(0) << "\n" << record(1) << "\n" << cut;
        };
        std::string error;
        writeCutFile();
        {
            // Kept in a block so that this consumer is gone, with whatever its destructor writes,
            // before the file is set up again.
            auto consumer = make();
            testing::internal::CaptureStderr();
            ASSERT_TRUE(consumer->Flush(error)) << error;
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("dropped the cut last line of the staging file"), std::string::npos) << log;
            EXPECT_EQ(collector.batches().back(), joined(range(0, 2)));
        }

        writeCutFile();
        auto consumer = make();
        consumer->SetStagingDump(true);
        add(*consumer, 3, 4);
        // Appends to the file while the cut line is still its last. Without a line end put in
        // between, record 3 would become part of the cut line and be dropped with it.
        consumer->DumpRecords();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(consumer->Flush(error)) << error;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(collector.batches().back(), joined({record(0), record(1), record(3)}));
    }
}

TEST_F(RecordConsumerTest, RawPropertiesAreMergedIntoTheRecord) {
    auto consumer = make();
    utils::ObjectNode base;
    base.SetString("type", "track");
    PropertiesNode properties;
    properties.SetString("$lib", "cpp");
    properties.SetString("$lib_version", "1.0.3");
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, "{\"x\":1}"));
    // Empty raw text means no further members; it is not treated as broken JSON.
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, ""));
    // "x" stays ahead of "a": raw members keep the order they were written in, while properties
    // set on a node are sorted.
    ASSERT_TRUE(consumer->AddRecordRaw(base, PropertiesNode(), "{\"x\":1,\"a\":[true]}"));
    // A raw member replaces a property of the same key instead of repeating it.
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, "{\"$lib\":\"raw\"}"));
    testing::internal::CaptureStderr();
    // Valid JSON, but an array has no members to merge. The next text is an object cut off before
    // its value.
    EXPECT_FALSE(consumer->AddRecordRaw(base, properties, "[1]"));
    EXPECT_FALSE(consumer->AddRecordRaw(base, properties, "{\"x\":"));
    testing::internal::GetCapturedStderr();
    // In the last record the raw "$lib" stands at the end: the property of that name is left out
    // and the raw member follows the remaining properties.
    EXPECT_EQ(consumer->Records(),
              (std::vector<std::string>{
                  "{\"type\":\"track\",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\",\"x\":1}}",
                  "{\"type\":\"track\",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\"}}",
                  "{\"type\":\"track\",\"properties\":{\"x\":1,\"a\":[true]}}",
                  "{\"type\":\"track\",\"properties\":{\"$lib_version\":\"1.0.3\",\"$lib\":\"raw\"}}"}));
    // The staging file holds one record per line, so merged text also has to pass as a record line
    // to survive being staged.
    for (const std::string &line : consumer->Records()) {
        EXPECT_TRUE(IsRecordLine(line)) << line;
    }
}

} // namespace
