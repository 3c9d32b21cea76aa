// The program entry and the composition root: the only code that knows every component.
#include <cstdio>

#include "CZelSIPURL.h"
#include "app/CZelWembrelModule.h"

namespace {

// SIP URLs take the module's local address as their default "user" parameter.
bool LocalAddressText(CQzString& text)
{
    CZelWembrelModule* module = GetAppModule();
    if (module == nullptr)
        return false;
    CQzIPAddress address;
    module->GetIPAddress(&address);
    text = address.ToString(false);
    return true;
}

class CZelWembrelRootModule : public CZelWembrelModule {
public:
    bool CreateComponents() override
    {
        // The phone's components are not part of this build yet: the settings are loaded
        // and checked, and the program ends here.
        std::fprintf(stderr,
                     "wembrel: settings loaded from the registry root \"%s\"; the phone's components are "
                     "not built yet, so there is nothing more to run.\n",
                     GetSettings().GetRegistryRoot().GetString());
        Quit();
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    CZelSIPURL::SetLocalAddressSource(&LocalAddressText);
    return ZelWinMain(new CZelWembrelRootModule(), argc, argv);
}
