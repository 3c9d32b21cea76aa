// A provider's account answer comes from the network: any bytes must be safe, and no
// text taken from it may be longer than the bound or carry a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/dialogs/ZelAccountAnswer.h"

namespace
{

void Check(const std::string& text)
{
    if (text.size() > kZelAnswerMaxValue)
        std::abort();
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZelAccountAnswer a = ZelParseAccountAnswer(reinterpret_cast<const char*>(data), size);
    for (const std::string* text :
         {&a.failure, &a.accountId, &a.updateUrl, &a.providerWebUrl, &a.displayName, &a.username, &a.password,
          &a.authorizationUsername, &a.domain, &a.proxyServer, &a.outboundProxy, &a.voiceMail,
          &a.overrideHelpUrl, &a.overrideLogoUrl, &a.sessionIdUrl, &a.balanceUrl, &a.welcomeUrl})
        Check(*text);
    return 0;
}
