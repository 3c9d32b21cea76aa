// startup_runner USER_HIVE MACHINE_HIVE ROOT DIE_AT
// Runs the settings' start-up checks once, as the program does when it starts. With
// DIE_AT above 0 the process kills itself just before the registry's commit of that
// number (counted from 1), as a crash or a power cut would; it ends with 0 when start-up
// made fewer commits, 1 when start-up failed.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

long g_dieAt = 0;
long g_commits = 0;

void OnCommit(void*)
{
    if (++g_commits == g_dieAt)
        raise(SIGKILL);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: startup_runner USER_HIVE MACHINE_HIVE ROOT DIE_AT\n");
        return 2;
    }
    setenv("WEMBREL_REGISTRY", argv[1], 1);
    QzRegStoreSetMachineHivePath(argv[2]);
    g_dieAt = std::atol(argv[4]);
    QzRegStoreSetCommitHook(OnCommit, nullptr);
    CZelSettingsStore store;
    store.SetRegistryRoot(argv[3]);
    CZelSettingsStore::IniCheckHooks hooks;
    hooks.ask = [](const CQzString&, const CQzString&) { return false; };
    bool ok = store.CheckIniVersion(hooks);
    QzRegStoreClose();
    return ok ? 0 : 1;
}
