// A host program of another maker: it includes only the installed header and
// links the library through pkg-config. Exit 0 when the library it loaded
// answers with the version of the header it was built against.
#include <cstdio>

#include <halcydsdk/interfaces.h>

int main() {
    const std::uint32_t version = GetSdkVersion();
    std::printf("Halcydsdk version %u, header %u\n", version, halcyd::kSdkVersion);
    return version == halcyd::kSdkVersion ? 0 : 1;
}
