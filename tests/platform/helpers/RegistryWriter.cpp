// registry_writer FILE KEY PREFIX COUNT
// Writes the 32-bit values PREFIX0, PREFIX1, ... (each holding its index) under KEY of
// the user hive in FILE, one transaction each, and prints every index once its write
// has been committed. COUNT 0 writes until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry/QzRegistryStore.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: registry_writer FILE KEY PREFIX COUNT\n");
        return 2;
    }
    setenv("WEMBREL_REGISTRY", argv[1], 1);
    std::string key = argv[2];
    std::string prefix = argv[3];
    unsigned long count = std::strtoul(argv[4], nullptr, 10);
    for (uint32_t i = 0; count == 0 || i < count; ++i) {
        uint32_t err =
            QzRegStoreSetValue(HKEY_CURRENT_USER, key, prefix + std::to_string(i), REG_DWORD, &i, 4);
        if (err != 0) {
            std::fprintf(stderr, "write %u failed: %u %s\n", i, err, QzRegStoreLastErrorText().c_str());
            return 1;
        }
        std::printf("%u\n", i);
        std::fflush(stdout);
    }
    return 0;
}
