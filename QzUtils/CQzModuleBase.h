#pragma once
// A module object: one program or library built on the framework, with its instance,
// path, command line, name, error tables, and the start and stop sequence that loads
// the error sinks and starts the framework's own modules.
#include "QzUtils/CQzReference.h"
#include "QzUtils/CQzString.h"

// An instance handle: which program or library a module is. On this platform only its
// identity matters; string resources come from the program's embedded resources.
using HINSTANCE = void*;
inline HINSTANCE const QZ_INSTANCE_NONE = reinterpret_cast<HINSTANCE>(~uintptr_t{0});

// {code, text id} pairs ended by code 0.
struct QzErrorCodeEntry {
    uint32_t code;
    uint32_t textId;
};
// {text id, text} pairs ended by id 0.
struct QzErrorTextEntry {
    uint32_t textId;
    const char* text;
};

class CQzModuleBase : public CQzReference
{
  public:
    CQzModuleBase();
    ~CQzModuleBase() override;

    virtual HINSTANCE GetInstance();
    // Where the module's string resources come from (CQzString::LoadString).
    virtual HINSTANCE GetResourceInstance();
    virtual const char* GetModulePath();
    // The process-wide module name, shared by every module object.
    virtual CQzString GetModuleName();
    virtual void SetModuleName(const char* name);
    // Hosted modules answer false to both.
    virtual bool GetTypeFlag();
    virtual bool GetInverseTypeFlag();
    virtual bool IsHosted();
    virtual bool GetReservedFlag();
    virtual int32_t GetShowCommand();
    // The program runs here; the base returns 0.
    virtual int32_t Main(int32_t argc, char** argv);
    virtual bool OnStart();
    virtual void OnStop();
    virtual void ReservedOperation();
    // Frees what the calling thread holds of the module (its error stack, for the
    // utilities module).
    virtual void ReleaseThreadData();
    // Null keeps the error-sink list's default registry path.
    virtual const char* GetErrorSinkRegistryPath();
    // The application creates, starts (start true) and stops the framework's modules.
    virtual bool StartFrameworkModules(bool start, uintptr_t reserved);

    // A program's own module: the running executable's path, resource instance 0, and
    // the command line split into arguments.
    void Init(HINSTANCE instance, const char* commandLine, int32_t showCommand);
    // A module living inside another: the host's values.
    void InitHosted(HINSTANCE instance, HINSTANCE resourceInstance, const char* path);
    // Main with the parsed arguments (without the first when told to skip it).
    int32_t Run();
    // Error sinks, the framework's modules, then OnStart; false when the framework's
    // modules fail (OnStart is then not called).
    bool Start();
    void Stop();

    int32_t GetArgumentCount() const { return m_argc; }
    char** GetArguments() const { return m_argv; }
    void SetSkipFirstArgument(bool skip) { m_skipFirstArgument = skip ? 1 : 0; }

    const QzErrorCodeEntry* GetErrorCodeMap() const { return m_errorCodes; }
    const QzErrorTextEntry* GetErrorTextTable() const { return m_errorTexts; }
    void SetErrorTables(const QzErrorCodeEntry* codes, const QzErrorTextEntry* texts)
    {
        m_errorCodes = codes;
        m_errorTexts = texts;
    }
    // The table's text for an id, or null.
    const char* FindTableText(uint32_t textId) const;

    // The process-wide module name without a module object at hand.
    static CQzString GetProcessModuleName();

  protected:
    HINSTANCE m_instance = QZ_INSTANCE_NONE;
    HINSTANCE m_resourceInstance = QZ_INSTANCE_NONE;
    CQzString m_modulePath;
    uint8_t m_typeFlag = 0;
    uint8_t m_hosted = 0;
    int32_t m_showCommand = 5;
    int32_t m_argc = 0;
    char** m_argv = nullptr;
    char* m_commandLine = nullptr;
    int32_t m_skipFirstArgument = 0;
    const QzErrorCodeEntry* m_errorCodes = nullptr;
    const QzErrorTextEntry* m_errorTexts = nullptr;

  private:
    void ParseCommandLine(const char* commandLine);
    void FreeArguments();
};

// Splits a command line as the module does (exposed for tests and the shell): the
// arguments are written into copy (terminators replace the separators) and pointed to
// by argv when it is given; returns the count.
int32_t QzSplitCommandLine(char* copy, char** argv);

// The framework-core module: owner of the error stacks' thread slot and of the
// framework's error tables.
class CQzUtilsModule : public CQzModuleBase
{
  public:
    CQzUtilsModule();

    bool OnStart() override;
    void OnStop() override;
    void ReleaseThreadData() override;

    // The process-wide current module (null at start): whose instance and tables the
    // framework uses. The pointer is not counted; its owner keeps the module alive.
    static CQzModuleBase* GetCurrentModule();
    static void SetCurrentModule(CQzModuleBase* module);
};

// The framework's tables (code map and text table of the utilities module).
extern const QzErrorCodeEntry g_QzUtilsErrorCodes[];
extern const QzErrorTextEntry g_QzUtilsErrorTexts[];

// Framework error codes of the utilities module.
constexpr uint32_t E_QZ_INVALID_OBJECT_STATE = 0x83980001u;
constexpr uint32_t E_QZ_OBJECT_NOT_READY = 0x83980002u;
constexpr uint32_t E_QZ_OBJECT_DEJA_VU = 0x83980003u;
constexpr uint32_t E_QZ_UNABLE_TO_DELETE_FILE = 0x830A0001u;
constexpr uint32_t E_QZ_UNABLE_TO_LOOKUP_FILE = 0x830A0003u;
constexpr uint32_t E_QZ_NO_FILE_TIMES = 0x830A0004u;
