#pragma once

#include <string>

namespace xbase {

// Property queries of the host's management service (ROOT\CIMV2). The
// simulated host answers the classes the program asks for:
// Win32_ComputerSystemProduct.UUID (the hardware UUID) and
// Win32_BaseBoard.Manufacturer / .Product (from the machine's DMI data).
// Anything else, or a value that cannot be read, gives an empty text.
class WmiQuery {
public:
    static WmiQuery &instance();
    std::u16string queryProperty(const std::u16string &className, const std::u16string &propertyName,
                                 bool initializeCom);

private:
    bool initialized_ = false;
    bool initializesCom_ = true;
};

} // namespace xbase
