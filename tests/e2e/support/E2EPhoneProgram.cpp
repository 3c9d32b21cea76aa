/*
 * Prepares a private sandbox for the phone program: owner-only XDG folders, a home folder, and a
 * registry file. Settings reach the registry file through this process's own registry store, which
 * is briefly pointed at the sandbox file for each read or write. Environment gives a child process
 * the same paths, so the program sees those settings. E2EPhoneProgram starts it headless and waits
 * for its ready line. The /proc readers then report its memory and open descriptors.
 */
#include "tests/e2e/support/E2EPhoneProgram.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/registry/QzRegistryStore.h"
#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

const char kRoot[] = "SOFTWARE\\KestrunLLC\\TolvaneKSR";

// The registry store of this process opens the program's file while a value is written.
class RegistryFile
{
  public:
    // Remembers whether the variable was set and its value, then points it at the sandbox file. It
    // closes the store so that the next store call opens the new path.
    explicit RegistryFile(const std::string& path)
    {
        const char* before = std::getenv("WEMBREL_REGISTRY");
        m_before = before == nullptr ? "" : before;
        m_had = before != nullptr;
        setenv("WEMBREL_REGISTRY", path.c_str(), 1);
        QzRegStoreClose();
    }
    // Closes the store again before restoring the variable, so the store does not keep the sandbox
    // file open between calls.
    ~RegistryFile()
    {
        QzRegStoreClose();
        if (m_had)
            setenv("WEMBREL_REGISTRY", m_before.c_str(), 1);
        else
            unsetenv("WEMBREL_REGISTRY");
    }

  private:
    std::string m_before;
    bool m_had = false;
};

// A nonzero status throws, carrying the store's last error text.
void Check(uint32_t status)
{
    if (status != 0)
        throw std::runtime_error(std::string("registry: ") + QzRegStoreLastErrorText());
}

// Returns the number after the first line that starts with field. For example, "VmRSS:     1234
// kB" gives 1234, because strtol skips the spaces and stops at the next one. A missing file or
// line gives -1.
long ProcNumber(const std::string& file, const char* field)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

} // namespace

E2EPhoneSandbox::E2EPhoneSandbox()
{
    // The folders are owner-only (0700), as the XDG rules require of the runtime folder.
    for (const char* sub : {"config", "run", "data", "cache", "home"}) {
        std::filesystem::create_directory(m_dir / sub);
        chmod((m_dir / sub).c_str(), 0700);
    }
    // The SIP port is picked and stored before the program starts, so the test knows it from
    // SipPort.
    m_port = E2EFreeUdpPort();
    SetDword("hosts:ListenSIPPort", m_port);
    SetDword("general:CleanedRegistryAtPrivateBuildNumber", 0x7FFFFFFF);
    SetString("general:Username", "alice");
    SetString("general:DisplayName", "Alice");
    SetString("general:Domain", "example.test");
    SetDword("general:ShouldRegister", 0);
}

void E2EPhoneSandbox::SetDword(const char* name, uint32_t value)
{
    RegistryFile file((m_dir / "registry.db").string());
    // The value is stored as four bytes, least significant first: 0x12345678 becomes 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Check(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_DWORD, bytes, sizeof(bytes)));
}

void E2EPhoneSandbox::SetString(const char* name, const char* value)
{
    RegistryFile file((m_dir / "registry.db").string());
    // The length includes the terminating NUL.
    Check(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, name, REG_SZ, value, std::strlen(value) + 1));
}

bool E2EPhoneSandbox::GetDword(const char* name, uint32_t* value) const
{
    RegistryFile file((m_dir / "registry.db").string());
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    // An absent value, another type, or any size but four all give false. The bytes are
    // reassembled in the order SetDword wrote them.
    if (QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, name, &type, &bytes) != 0 || type != REG_DWORD ||
        bytes.size() != 4)
        return false;
    *value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool E2EPhoneSandbox::GetString(const char* name, std::string* value) const
{
    RegistryFile file((m_dir / "registry.db").string());
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    if (QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, name, &type, &bytes) != 0 || type != REG_SZ)
        return false;
    value->assign(bytes.begin(), bytes.end());
    // Without the terminating NUL.
    value->resize(std::strlen(value->c_str()));
    return true;
}

bool E2EPhoneSandbox::GetBinary(const char* name, std::vector<uint8_t>* value) const
{
    RegistryFile file((m_dir / "registry.db").string());
    uint32_t type = 0;
    return QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, name, &type, value) == 0 && type == REG_BINARY;
}

std::vector<std::string> E2EPhoneSandbox::Environment() const
{
    return {"WEMBREL_REGISTRY=" + (m_dir / "registry.db").string(),
            "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
            "XDG_RUNTIME_DIR=" + (m_dir / "run").string(),
            "XDG_DATA_HOME=" + (m_dir / "data").string(),
            "XDG_CACHE_HOME=" + (m_dir / "cache").string(),
            "HOME=" + (m_dir / "home").string()};
}

// The suppressions file is rewritten on each call. Extra variables come last. WEMBREL_DEBUG,
// WAYLAND_DISPLAY and GDK_BACKEND from this process are left out.
std::vector<std::string> E2EPhoneSandbox::FaceEnvironment(const std::string& display,
                                                          const char* leakSuppressions,
                                                          const std::vector<std::string>& extra) const
{
    std::vector<std::string> set = Environment();
    set.push_back("DISPLAY=" + display);
    set.push_back("LSAN_OPTIONS=suppressions=" +
                  m_dir.Write("lsan-suppressions.txt", leakSuppressions).string());
    set.push_back("NO_AT_BRIDGE=1");
    set.insert(set.end(), extra.begin(), extra.end());
    return E2EEnvironment(set, {"WEMBREL_DEBUG=", "WAYLAND_DISPLAY=", "GDK_BACKEND="});
}

bool E2EPhoneProgram::Start(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<std::string> set = Environment();
    set.insert(set.end(), env.begin(), env.end());
    // The given arguments follow "-headless", and the test's variables follow the sandbox's.
    std::vector<std::string> argv = {WEMBREL_PROGRAM, "-headless"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!m_process.Start(argv, E2EEnvironment(set, {"WEMBREL_DEBUG=", "DISPLAY=", "WAYLAND_DISPLAY="}),
                         Dir() / "wembrel.log"))
        return false;
    // A start counts only once the log shows kReady within kStartBound.
    return m_process.WaitForText(kReady, kStartBound);
}

// The second instance runs with the same sandbox environment, so it finds the running phone. A
// failed launch also gives -1.
int E2EPhoneSandbox::StartSecond(const std::string& target)
{
    E2EProcess second;
    if (!second.Start({WEMBREL_PROGRAM, "-headless", target},
                      E2EEnvironment(Environment(), {"WEMBREL_DEBUG=", "DISPLAY=", "WAYLAND_DISPLAY="}),
                      Dir() / "second.log"))
        return -1;
    return second.WaitForExit(E2EPhoneProgram::kStartBound);
}

long E2EPhoneProgram::ResidentKB() const
{
    return ProcNumber("/proc/" + std::to_string(m_process.Pid()) + "/status", "VmRSS:");
}

// Counts the entries of the process's /proc fd folder. Any error, such as a process that has
// ended, gives -1.
long E2EPhoneProgram::OpenDescriptors() const
{
    std::error_code error;
    long count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_process.Pid()) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

// Lists one line per descriptor, as number -> target. A link that cannot be read leaves its target
// empty.
std::string E2EPhoneProgram::DescriptorList() const
{
    std::string list;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(m_process.Pid()) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        list += it->path().filename().string() + " -> " +
                std::filesystem::read_symlink(it->path(), ignored).string() + "\n";
    }
    return list;
}
