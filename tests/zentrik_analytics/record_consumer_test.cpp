#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/analytics_collector.h"
#include "support/temp_sysroot.h"
#include "zentrik_analytics/record_consumer.h"

using namespace zentrik_analytics;
using quillon::test::AnalyticsCollector;

namespace {

std::string record(int i) {
    return "{\"n\":" + std::to_string(i) + "}";
}

utils::ObjectNode recordNode(int i) {
    utils::ObjectNode node;
    node.SetNumber("n", i);
    return node;
}

std::vector<std::string> range(int from, int to) {
    std::vector<std::string> records;
    for (int i = from; i < to; ++i) {
        records.push_back(record(i));
    }
    return records;
}

std::string joined(const std::vector<std::string> &records) {
    std::string text = "[";
    for (size_t i = 0; i < records.size(); ++i) {
        text += (i ? "," : "") + records[i];
    }
    return text + "]";
}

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
    add(*consumer, 0, 201);
    EXPECT_EQ(consumer->Records(), range(1, 201));
}

TEST_F(RecordConsumerTest, FlushSendsBatchesOfThirtyInOrder) {
    auto consumer = make();
    add(*consumer, 0, 65);
    std::string error;
    ASSERT_TRUE(consumer->Flush(error)) << error;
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
    ASSERT_TRUE(consumer->Flush(error)) << error;
    size_t delivered = 0;
    for (const std::string &batch : collector.batches()) {
        delivered += static_cast<size_t>(std::count(batch.begin(), batch.end(), '{'));
    }
    EXPECT_EQ(delivered, 160u);
}

TEST_F(RecordConsumerTest, CookieIsSentAndUrlEncodedOnRequest) {
    auto consumer = make();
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
    add(*consumer, 0, 30);
    collector.setReply(500, "busy");
    // 180 records arrive while the upload is in flight: 20 places stay free.
    collector.setOnRequest([&] { add(*consumer, 100, 280); });
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->FlushBatch(30, false, error));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ZentrikAnalytics SDK send failed: busy"), std::string::npos);
    EXPECT_EQ(error, "ZentrikAnalytics SDK send failed: busy");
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
    EXPECT_EQ(collector.uploads().size(), 1u);
    EXPECT_EQ(consumer->Records(), range(0, 40));

    // Dropping on request loses the batch.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->FlushBatch(30, true, error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(), range(30, 40));
}

TEST_F(RecordConsumerTest, BatchRejectedAsInvalidIsDroppedSoLaterUploadsProceed) {
    auto consumer = make();
    add(*consumer, 0, 35);
    collector.setReply(400, "invalid data");
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->Flush(error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "ZentrikAnalytics SDK send failed: invalid data");
    EXPECT_EQ(consumer->Records(), range(30, 35));

    collector.setReply(200, "ok");
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.batches().back(), joined(range(30, 35)));

    // Throttling is not a verdict on the data: the batch stays.
    add(*consumer, 50, 52);
    collector.setReply(429, "slow down");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->Flush(error));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(), range(50, 52));
}

TEST_F(RecordConsumerTest, UnreachableCollectorGivesCurlError) {
    std::string url;
    {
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
    EXPECT_GT(error.size(), std::string("ZentrikAnalytics SDK send failed: ").size());
    EXPECT_EQ(consumer.Records(), range(1, 2));
}

TEST_F(RecordConsumerTest, StagingFileLoadsTheNewestLinesAndKeepsTheRest) {
    std::vector<std::string> lines = {"{", "abc", "", "{\"broken\":}", "{}"};
    const auto valid = range(0, 250);
    lines.insert(lines.end(), valid.begin(), valid.end());
    writeLines(staging, lines);

    auto consumer = make();
    std::string error;
    collector.setReply(500, "down");
    testing::internal::CaptureStderr();
    consumer->Flush(error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(), range(50, 250));
    // The 51 older records that found no room stay staged instead of being lost.
    std::vector<std::string> rest = {"{}"};
    const auto older = range(0, 50);
    rest.insert(rest.end(), older.begin(), older.end());
    EXPECT_EQ(readLines(staging), rest);

    // Once there is room they come back, in front, oldest first.
    collector.setReply(200, "ok");
    ASSERT_TRUE(consumer->FlushBatch(100, false, error));
    ASSERT_TRUE(consumer->Flush(error));
    std::vector<std::string> sent;
    for (const std::string &batch : collector.batches()) {
        sent.push_back(batch);
    }
    // The failed batch, the 100 of FlushBatch, then the staged records before the rest of the queue.
    std::vector<std::string> afterLoad = rest;
    afterLoad.insert(afterLoad.end(), valid.begin() + 150, valid.end());
    ASSERT_EQ(sent.size(), 2u + 6u);
    EXPECT_EQ(sent[1], joined(range(50, 150)));
    EXPECT_EQ(sent[2], joined({afterLoad.begin(), afterLoad.begin() + 30}));
    EXPECT_EQ(sent[7], joined({afterLoad.end() - 1, afterLoad.end()}));
    EXPECT_TRUE(consumer->Records().empty());
    EXPECT_TRUE(readLines(staging).empty());
}

TEST_F(RecordConsumerTest, DestructionStagesTheQueueAndTheNextRunLoadsIt) {
    {
        auto consumer = make();
        add(*consumer, 0, 3);
    }
    EXPECT_EQ(readLines(staging), range(0, 3));
    auto consumer = make();
    add(*consumer, 3, 4);
    std::string error;
    ASSERT_TRUE(consumer->Flush(error));
    EXPECT_EQ(collector.batches(), std::vector<std::string>{joined(range(0, 4))});
    EXPECT_TRUE(readLines(staging).empty());
}

TEST_F(RecordConsumerTest, DumpModeKeepsRecordsInTheFileBetweenFlushes) {
    auto consumer = make();
    add(*consumer, 0, 2);
    consumer->DumpRecords(); // not in dump mode: nothing happens
    EXPECT_EQ(consumer->Records().size(), 2u);
    consumer->SetStagingDump(true);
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

TEST_F(RecordConsumerTest, RawPropertiesAreMergedIntoTheRecord) {
    auto consumer = make();
    utils::ObjectNode base;
    base.SetString("type", "track");
    PropertiesNode properties;
    properties.SetString("$lib", "cpp");
    properties.SetString("$lib_version", "1.0.3");
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, "{\"x\":1}"));
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, ""));
    ASSERT_TRUE(consumer->AddRecordRaw(base, PropertiesNode(), "{\"x\":1,\"a\":[true]}"));
    // A raw member replaces a property of the same key instead of repeating it.
    ASSERT_TRUE(consumer->AddRecordRaw(base, properties, "{\"$lib\":\"raw\"}"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(consumer->AddRecordRaw(base, properties, "[1]"));
    EXPECT_FALSE(consumer->AddRecordRaw(base, properties, "{\"x\":"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumer->Records(),
              (std::vector<std::string>{
                  "{\"type\":\"track\",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\",\"x\":1}}",
                  "{\"type\":\"track\",\"properties\":{\"$lib\":\"cpp\",\"$lib_version\":\"1.0.3\"}}",
                  "{\"type\":\"track\",\"properties\":{\"x\":1,\"a\":[true]}}",
                  "{\"type\":\"track\",\"properties\":{\"$lib_version\":\"1.0.3\",\"$lib\":\"raw\"}}"}));
    for (const std::string &line : consumer->Records()) {
        EXPECT_TRUE(IsRecordLine(line)) << line;
    }
}

} // namespace
