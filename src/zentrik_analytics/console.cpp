#include "zentrik_analytics/console.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace zentrik_analytics {

namespace {

std::mutex g_mutex;
std::shared_ptr<const ConsoleSink> g_sink;

} // namespace

void SetConsoleSink(ConsoleSink sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink ? std::make_shared<const ConsoleSink>(std::move(sink)) : nullptr;
}

void WriteConsole(ConsoleKind kind, const std::string &line) {
    std::shared_ptr<const ConsoleSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        (*sink)(kind, line);
    } else {
        (kind == ConsoleKind::Echo ? std::cout : std::cerr) << line << std::endl;
    }
}

} // namespace zentrik_analytics
