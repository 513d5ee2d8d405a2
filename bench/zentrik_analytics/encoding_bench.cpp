// Cost of turning usage events into upload bodies: one record's JSON form and
// the gzip + Base64 + URL encoding of a full batch of 30 records.
#include <string>

#include <benchmark/benchmark.h>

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

void BM_EncodeBatchOf30(benchmark::State &state) {
    std::string batch = "[";
    for (int i = 0; i < 30; ++i) {
        batch += (i ? "," : "") + sampleRecord(i).ToJson();
    }
    batch += "]";
    std::string body;
    for (auto _ : state) {
        zentrik_analytics::EncodeToRequestBody(batch, body);
        benchmark::DoNotOptimize(body);
    }
    state.counters["json_bytes"] = static_cast<double>(batch.size());
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_EncodeBatchOf30);

} // namespace

BENCHMARK_MAIN();
