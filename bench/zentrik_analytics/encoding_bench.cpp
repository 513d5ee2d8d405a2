// Cost of turning usage events into upload bodies: one record's JSON form and
// the gzip + Base64 + URL encoding of a full batch of 30 records. Anchors in
// the same run: the same record's text printed by snprintf with nothing else
// (BM_RecordToJson_PlainFormat), and the same batch through zlib's gzip alone
// at the same level, the body's largest step (BM_EncodeBatchOf30_GzipOnly).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "zentrik_analytics/encoding.h"
#include "zentrik_analytics/properties_node.h"

namespace {

zentrik_analytics::utils::ObjectNode sampleRecord(int i) {
    zentrik_analytics::PropertiesNode properties;
    properties.SetString("$lib", "cpp");
    properties.SetString("$lib_version", "1.0.3");
    properties.SetString("app_version", "3.2.1.100");
    properties.SetString("device_id", "a1b2c3d4e5f60718293a4b5c6d7e8f90");
    properties.SetString("os", "Windows 10.0.19045");
    properties.SetNumber("duration", 12.5 + i);
    properties.SetBool("$is_login_id", true);
    zentrik_analytics::utils::ObjectNode lib;
    lib.SetString("$lib", "cpp");
    lib.SetString("$lib_method", "code");
    lib.SetString("$lib_version", "1.0.3");
    zentrik_analytics::utils::ObjectNode record;
    record.SetString("type", "track");
    record.SetString("event", "client_heart_beat");
    record.SetRawString("distinct_id", "user-0000001");
    record.SetNumber("time", int64_t{1706702400000} + i);
    record.SetNumber("_track_id", int64_t{123456789});
    record.SetObject("properties", properties);
    record.SetObject("lib", lib);
    return record;
}

void BM_RecordToJson(benchmark::State &state) {
    const auto record = sampleRecord(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.ToJson());
    }
}
BENCHMARK(BM_RecordToJson);

// The anchor of BM_RecordToJson: the same text (keys in the record's sorted
// order) from the same values by snprintf.
std::string plainRecord(int i) {
    char text[1024];
    const int n = std::snprintf(
        text, sizeof text,
        R"({"_track_id":123456789,"distinct_id":"user-0000001","event":"client_heart_beat",)"
        R"("lib":{"$lib":"cpp","$lib_method":"code","$lib_version":"1.0.3"},)"
        R"("properties":{"$is_login_id":true,"$lib":"cpp","$lib_version":"1.0.3","app_version":"3.2.1.100",)"
        R"("device_id":"a1b2c3d4e5f60718293a4b5c6d7e8f90","duration":%.1f,"os":"Windows 10.0.19045"},)"
        R"("time":%lld,"type":"track"})",
        12.5 + i, static_cast<long long>(int64_t{1706702400000} + i));
    return std::string(text, static_cast<size_t>(n > 0 ? n : 0));
}

void BM_RecordToJson_PlainFormat(benchmark::State &state) {
    if (plainRecord(0) != sampleRecord(0).ToJson()) {
        state.SkipWithError("the plain text differs from the record's JSON");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainRecord(0));
    }
}
BENCHMARK(BM_RecordToJson_PlainFormat);

std::string sampleBatch() {
    std::string batch = "[";
    for (int i = 0; i < 30; ++i) {
        batch += (i ? "," : "") + sampleRecord(i).ToJson();
    }
    return batch + "]";
}

void BM_EncodeBatchOf30(benchmark::State &state) {
    const std::string batch = sampleBatch();
    std::string body;
    for (auto _ : state) {
        zentrik_analytics::EncodeToRequestBody(batch, body);
        benchmark::DoNotOptimize(body);
    }
    state.counters["json_bytes"] = static_cast<double>(batch.size());
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EncodeBatchOf30);

// The anchor of BM_EncodeBatchOf30: the same batch gzip-compressed by zlib at
// the same level (9), without the Base64 and URL encoding around it.
void BM_EncodeBatchOf30_GzipOnly(benchmark::State &state) {
    const std::string batch = sampleBatch();
    std::string out(compressBound(static_cast<uLong>(batch.size())) + 32, '\0');
    for (auto _ : state) {
        z_stream stream{};
        if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            state.SkipWithError("no deflate stream");
            return;
        }
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(batch.data()));
        stream.avail_in = static_cast<uInt>(batch.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&stream, Z_FINISH);
        deflateEnd(&stream);
        if (result != Z_STREAM_END) {
            state.SkipWithError("the batch did not compress");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeBatchOf30_GzipOnly);

} // namespace

BENCHMARK_MAIN();
