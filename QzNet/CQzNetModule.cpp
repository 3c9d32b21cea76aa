#include "QzNet/CQzNetModule.h"

#include <atomic>
#include <mutex>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

std::mutex& NetLock()
{
    static std::mutex lock;
    return lock;
}

int32_t g_netUsers = 0;
std::atomic<CQzNetModule*> g_netModule{nullptr};

} // namespace

const QzErrorCodeEntry g_qzNetErrorCodes[] = {{0, 0}};

const QzErrorTextEntry g_qzNetErrorTexts[] = {
    {10, "Cannot create a TCP/IP socket."},
    {20, "Cannot create a UDP/IP socket."},
    {30, "Cannot bind to \"%s\"."},
    {40, "Cannot connect to \"%s\" with ip address of \"%s\"."},
    {50, "Cannot listen on \"%s\"."},
    {60, "Cannot accept on \"%s\"."},
    {70, "Cannot shutdown on \"%s\"."},
    {80, "Cannot close socket."},
    {90, "Cannot get socket option."},
    {100, "Cannot set socket option."},
    {110, "Cannot read on \"%s\"."},
    {120, "Cannot receive socket data on \"%s\"."},
    {130, "Cannot send socket data."},
    {140, "Cannot send socket data to \"%s\"."},
    {150, "Cannot obtain local IP address."},
    {160, "Cannot obtain remote IP address."},
    {170, "Cannot set socket to blocking or non-blocking."},
    {0, nullptr},
};

bool CQzNetModule::Init()
{
    try {
        return QzNetInit() == 0;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

void CQzNetModule::Term()
{
    try {
        QzNetExit();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

int32_t QzNetInit()
{
    std::lock_guard<std::mutex> hold(NetLock());
    if (++g_netUsers > 1)
        return 0;
    QzUtilsHelpersInit();
    return 0;
}

void QzNetExit()
{
    std::lock_guard<std::mutex> hold(NetLock());
    if (g_netUsers <= 0)
        return;
    if (g_netUsers-- == 1)
        QzUtilsHelpersExit();
}

int32_t QzNetUsers()
{
    std::lock_guard<std::mutex> hold(NetLock());
    return g_netUsers;
}

CQzNetModule* QzGetNetModule()
{
    return g_netModule.load();
}

void QzSetNetModule(CQzNetModule* module)
{
    g_netModule.store(module);
}

const char* QzNetErrorText(uint32_t id)
{
    CQzNetModule* module = QzGetNetModule();
    if (module != nullptr && module->GetErrorTextTable() != nullptr)
        return module->FindTableText(id);
    for (const QzErrorTextEntry* entry = g_qzNetErrorTexts; entry->textId != 0; ++entry) {
        if (entry->textId == id)
            return entry->text;
    }
    return nullptr;
}

void QzNetTrace(const char* text)
{
    if (QzErrorSinkLoaded())
        QzErrorSinkNotifyMessage(text, nullptr, 0);
}

void QzNetTrace(const char* text, uint32_t id)
{
    if (!QzErrorSinkLoaded())
        return;
    std::string line = text;
    line += std::to_string(id);
    QzErrorSinkNotifyMessage(line.c_str(), nullptr, 0);
}

void QzReportSocketError(uint32_t textId, const char* first, const char* second)
{
    try {
        const int32_t error = QzGetLastSocketError();
        const char* format = QzNetErrorText(textId);
        std::string text;
        const char* inserts[2] = {first != nullptr ? first : "", second != nullptr ? second : ""};
        int used = 0;
        for (const char* p = format != nullptr ? format : ""; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] == 's') {
                text += used < 2 ? inserts[used] : "";
                ++used;
                ++p;
            } else {
                text += *p;
            }
        }
        QzReportError(true, QzSocketErrorCode(error), text.c_str(), 6, QzGetNetModule(), nullptr, 0);
        QzSetLastSocketError(error);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}
