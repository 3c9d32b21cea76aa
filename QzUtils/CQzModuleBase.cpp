#include "QzUtils/CQzModuleBase.h"

#include <atomic>
#include <mutex>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/shell/QzPlatformShell.h"

namespace
{

std::atomic<CQzModuleBase*> g_currentModule{nullptr};

// The process-wide module name and its lock.
std::mutex g_moduleNameLock;
char* g_moduleName = nullptr;

} // namespace

const QzErrorCodeEntry g_QzUtilsErrorCodes[] = {
    {0x80070057u, 20},
    {0x80004005u, 10},
    {E_QZ_INVALID_OBJECT_STATE, 40},
    {E_QZ_OBJECT_NOT_READY, 50},
    {E_QZ_OBJECT_DEJA_VU, 60},
    {E_QZ_UNABLE_TO_DELETE_FILE, 35},
    {E_QZ_UNABLE_TO_LOOKUP_FILE, 290},
    {E_QZ_NO_FILE_TIMES, 350},
    {0, 0},
};

const QzErrorTextEntry g_QzUtilsErrorTexts[] = {
    {20, "E_INVALIDARG. Detected internal failure. An invalid argument was detected as being passed to a "
         "function."},
    {10, "E_FAIL. An unspecified failure has occured."},
    {40,
     "E_QZ_INVALID_OBJECT_STATE. Detected internal failure. An object was detected as being in an invalid "
     "state. Standard recovery attempted."},
    {50,
     "E_QZ_OBJECT_NOT_READY. Detected internal failure. An attempt to call a method on an object was made "
     "using a method that was not available yet. Standard recovery attempted."},
    {60, "E_QZ_OBJECT_DEJA_VU. Detected internal failure. An attempt was made to call a object method (or a "
         "related method) that was already called."},
    {35, "E_QZ_UNABLE_TO_DELETE_FILE. Unable to expand environment variables."},
    {290, "Unable to lookup file."},
    {350, "Can not obtain file times."},
    {30, "Unable to expand \"%s\", which might contain environment variables."},
    {70, "Unable to delete file \"%s\"."},
    {80, "Unable to delete directory \"%s\" because search path \"%s\" was not found."},
    {90, "Unable to delete sub directory \"%s\" from directory \"%s\"."},
    {100, "Unable to delete file \"%s\" from directory \"%s\"."},
    {110, "Unable to delete directory \"%s\" because search path \"%s\" is not readable."},
    {120, "Unable to delete directory \"%s\" because of a sharing violation."},
    {130, "Unable to delete directory \"%s\" because current directory was not allowed to be changed."},
    {140, "Unable to delete directory \"%s\" and the reason is unknown."},
    {150, "Unable to create directory \"%s\"."},
    {160, "Unable to copy file from \"%s\" to \"%s\"."},
    {170, "Unable to copy directory from \"%s\" to \"%s\" because search path \"%s\" could not be read."},
    {180, "Unable to copy directory from \"%s\" to \"%s\" because directory \"%s\" could not be created."},
    {190, "Unable to copy directory from \"%s\" to \"%s\"."},
    {200, "Unable to move file from \"%s\" to \"%s\"."},
    {210, "Unable to touch file \"%s\"."},
    {220, "Unable to obtain temporary directory."},
    {230, "Unable to create temporary file name."},
    {240, "Unable to obtain current directory."},
    {250, "Unable to set current directory to \"%s\"."},
    {260, "Unable to lookup file \"%s\" because cannot obtain current directory."},
    {270, "Unable to lookup file \"%s\"."},
    {280, "Unable to lookup file \"%s\" because cannot obtain system directory."},
    {300, "Can not obtain a handle to current process."},
    {310, "Can not obtain the directory location of the running process."},
    {320, "Can not create a backup file of \"%s\" to file named \"%s\"."},
    {330, "Can not obtain system directory."},
    {340, "Can not obtain Windows directory."},
    {360, "Can not get file times for \"%s\" as file does not exist."},
    {370, "Can not get file times for \"%s\" as file cannot be openned."},
    {380, "Can not get file times for \"%s\"."},
    {390, "Can not compare file times for \"%s\" and \"%s\" because \"%s\" could not be read."},
    {0, nullptr},
};

int32_t QzSplitCommandLine(char* copy, char** argv)
{
    if (copy == nullptr)
        return 0;
    enum { Between, InArgument, InQuotes, AfterQuotes } state = Between;
    int32_t count = 0;
    for (char* p = copy; *p != '\0'; ++p) {
        char c = *p;
        switch (state) {
        case Between:
            if (c == ' ')
                break;
            if (c == '"') {
                if (argv != nullptr)
                    argv[count] = p + 1;
                ++count;
                state = InQuotes;
            } else {
                if (argv != nullptr)
                    argv[count] = p;
                ++count;
                state = InArgument;
            }
            break;
        case InArgument:
            if (c == ' ') {
                if (argv != nullptr)
                    *p = '\0';
                state = Between;
            }
            break;
        case InQuotes:
            if (c == '"') {
                if (argv != nullptr)
                    *p = '\0';
                state = AfterQuotes;
            }
            break;
        case AfterQuotes:
            // What follows a closing quote up to the next space belongs to no argument.
            if (c == ' ')
                state = Between;
            break;
        }
    }
    return count;
}

CQzModuleBase::CQzModuleBase() = default;

CQzModuleBase::~CQzModuleBase()
{
    try {
        m_instance = QZ_INSTANCE_NONE;
        m_resourceInstance = QZ_INSTANCE_NONE;
        FreeArguments();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzModuleBase::FreeArguments()
{
    QzFreeAndNull(&m_argv);
    QzFreeAndNull(&m_commandLine);
    m_argc = 0;
}

HINSTANCE CQzModuleBase::GetInstance()
{
    return m_instance;
}

HINSTANCE CQzModuleBase::GetResourceInstance()
{
    return m_resourceInstance;
}

const char* CQzModuleBase::GetModulePath()
{
    return m_modulePath.GetString();
}

CQzString CQzModuleBase::GetProcessModuleName()
{
    try {
        std::lock_guard<std::mutex> lock(g_moduleNameLock);
        return CQzString(g_moduleName);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

CQzString CQzModuleBase::GetModuleName()
{
    return GetProcessModuleName();
}

void CQzModuleBase::SetModuleName(const char* name)
{
    try {
        char* copy = QzStrDup(name);
        std::lock_guard<std::mutex> lock(g_moduleNameLock);
        QzFree(g_moduleName);
        g_moduleName = copy;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool CQzModuleBase::GetTypeFlag()
{
    return m_hosted == 0 && m_typeFlag != 0;
}

bool CQzModuleBase::GetInverseTypeFlag()
{
    return m_hosted == 0 && m_typeFlag == 0;
}

bool CQzModuleBase::IsHosted()
{
    return m_hosted != 0;
}

bool CQzModuleBase::GetReservedFlag()
{
    return false;
}

int32_t CQzModuleBase::GetShowCommand()
{
    return m_showCommand;
}

int32_t CQzModuleBase::Main(int32_t, char**)
{
    return 0;
}

bool CQzModuleBase::OnStart()
{
    return true;
}

void CQzModuleBase::OnStop() {}

void CQzModuleBase::ReservedOperation() {}

void CQzModuleBase::ReleaseThreadData() {}

const char* CQzModuleBase::GetErrorSinkRegistryPath()
{
    return nullptr;
}

bool CQzModuleBase::StartFrameworkModules(bool, uintptr_t)
{
    return true;
}

const char* CQzModuleBase::FindTableText(uint32_t textId) const
{
    if (m_errorTexts == nullptr || textId == 0)
        return nullptr;
    for (const QzErrorTextEntry* e = m_errorTexts; e->textId != 0; ++e) {
        if (e->textId == textId)
            return e->text;
    }
    return nullptr;
}

void CQzModuleBase::ParseCommandLine(const char* commandLine)
{
    FreeArguments();
    m_commandLine = QzStrDup(commandLine != nullptr ? commandLine : "");
    if (m_commandLine == nullptr)
        return;
    int32_t count = QzSplitCommandLine(m_commandLine, nullptr);
    if (count == 0)
        return;
    m_argv = static_cast<char**>(QzAllocArray(static_cast<size_t>(count) + 1, sizeof(char*)));
    if (m_argv == nullptr)
        return;
    m_argc = QzSplitCommandLine(m_commandLine, m_argv);
}

void CQzModuleBase::Init(HINSTANCE instance, const char* commandLine, int32_t showCommand)
{
    try {
        m_instance = instance;
        m_resourceInstance = nullptr;
        m_showCommand = showCommand;
        m_modulePath = QzPlatformExecutablePath().c_str();
        m_typeFlag = 0;
        m_hosted = 0;
        ParseCommandLine(commandLine);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzModuleBase::InitHosted(HINSTANCE instance, HINSTANCE resourceInstance, const char* path)
{
    try {
        m_instance = instance;
        m_resourceInstance = resourceInstance;
        m_modulePath = path;
        m_hosted = 1;
        m_typeFlag = 0;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

int32_t CQzModuleBase::Run()
{
    try {
        if (m_skipFirstArgument != 0 && m_argc > 0)
            return Main(m_argc - 1, m_argv + 1);
        return Main(m_argc, m_argv);
    } catch (...) {
        QZ_REPORT_FATAL();
        return 0;
    }
}

bool CQzModuleBase::Start()
{
    try {
        const char* path = GetErrorSinkRegistryPath();
        if (path != nullptr)
            QzErrorSinkSetRegistryPath(path);
        QzErrorSinkInit();
        if (!StartFrameworkModules(true, 0))
            return false;
        return OnStart();
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void CQzModuleBase::Stop()
{
    try {
        OnStop();
        StartFrameworkModules(false, 0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

CQzUtilsModule::CQzUtilsModule()
{
    SetErrorTables(g_QzUtilsErrorCodes, g_QzUtilsErrorTexts);
}

bool CQzUtilsModule::OnStart()
{
    try {
        std::lock_guard<std::mutex> lock(g_moduleNameLock);
        QzFreeAndNull(&g_moduleName);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void CQzUtilsModule::OnStop()
{
    try {
        QzFreeThreadErrorStack();
        std::lock_guard<std::mutex> lock(g_moduleNameLock);
        QzFreeAndNull(&g_moduleName);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CQzUtilsModule::ReleaseThreadData()
{
    try {
        QzFreeThreadErrorStack();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

CQzModuleBase* CQzUtilsModule::GetCurrentModule()
{
    return g_currentModule.load();
}

void CQzUtilsModule::SetCurrentModule(CQzModuleBase* module)
{
    g_currentModule.store(module);
}
