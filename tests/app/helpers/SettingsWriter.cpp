// settings_writer FILE ROOT KEYS
// Flips the text settings "test:textN" between "old" and "new" and the numbers
// "test:numberN" between 1 and 2 (N below KEYS) through the settings store, round after
// round, until killed. Prints "go" once the first round is written.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/CZelSettingsStore.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: settings_writer FILE ROOT KEYS\n");
        return 2;
    }
    setenv("WEMBREL_REGISTRY", argv[1], 1);
    CZelSettingsStore store;
    store.SetRegistryRoot(argv[2]);
    int keys = std::atoi(argv[3]);
    for (unsigned round = 0;; ++round) {
        bool flip = round % 2 == 0;
        for (int k = 0; k < keys; ++k) {
            std::string n = std::to_string(k);
            if (!store.SetString(("test:text" + n).c_str(), flip ? "new" : "old", false) ||
                !store.SetInt(("test:number" + n).c_str(), flip ? 2 : 1, false))
                return 1;
        }
        if (round == 0) {
            std::printf("go\n");
            std::fflush(stdout);
        }
    }
}
