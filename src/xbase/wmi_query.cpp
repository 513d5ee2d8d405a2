#include "xbase/wmi_query.h"

#include <fstream>

#include "platform/system_info.h"
#include "platform/text.h"

namespace xbase {

namespace {
std::string readDmi(const char *name) {
    std::ifstream in(std::string("/sys/class/dmi/id/") + name);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}
} // namespace

WmiQuery &WmiQuery::instance() {
    static WmiQuery query;
    return query;
}

std::u16string WmiQuery::queryProperty(const std::u16string &className, const std::u16string &propertyName,
                                       bool initializeCom) {
    initializesCom_ = initializeCom;
    initialized_ = true;
    std::string value;
    if (platform::equalsIgnoreAsciiCase(className, u"Win32_ComputerSystemProduct") &&
        platform::equalsIgnoreAsciiCase(propertyName, u"UUID")) {
        value = platform::hardwareUuid();
    } else if (platform::equalsIgnoreAsciiCase(className, u"Win32_BaseBoard")) {
        if (platform::equalsIgnoreAsciiCase(propertyName, u"Manufacturer")) {
            value = readDmi("board_vendor");
        } else if (platform::equalsIgnoreAsciiCase(propertyName, u"Product")) {
            value = readDmi("board_name");
        }
    }
    return platform::utf8ToUtf16(value);
}

} // namespace xbase
