#pragma once
// The custom login dialog (resource 223): a provider's login name and password sent to
// its login servers ("custom_login:Server", then "custom_login:Server2", ... in turn),
// whose answer is the account answer of the provisioning dialog. The server "MEMORY"
// puts the name and password into an account for this run only, without any server.
// Its texts come from the settings section "custom_login_dialog".
#include <cstdint>
#include <optional>
#include <string>

#include "platform/gui/QzPlatformDialog.h"

class CZelSIPUI;

class CZelCustomLoginDialog
{
  public:
    static constexpr uint32_t kDialogId = 223;
    static constexpr uint64_t kReshowMs = 5000;
    // Login servers are numbered 1 ("custom_login:Server") up to this one.
    static constexpr uint32_t kMaxServers = 99;
    static constexpr const char* kTextSection = "custom_login_dialog";

    enum Control : uint32_t {
        kGroup = 1055,
        kNameLabel = 376,
        kName = 1039,
        kPasswordLabel = 375,
        kPassword = 1038,
        kRememberName = 1037,
        kRememberPassword = 1041,
        kForgotPassword = 1040,
        kLogin = 1,
        kCreateAccount = 1073,
        kHelp = 1074,
        kCancel = 2,
    };

    struct Fields {
        std::string name, password;
        bool rememberName = false;
        bool rememberPassword = false;
    };

    explicit CZelCustomLoginDialog(CZelSIPUI& face);
    CZelCustomLoginDialog(const CZelCustomLoginDialog&) = delete;
    CZelCustomLoginDialog& operator=(const CZelCustomLoginDialog&) = delete;

    // The face's notifications: show (fromUrl: opened through the URL "custom_login",
    // which forgets the last close), and a login server that failed.
    void Show(bool fromUrl);
    void OnLoginFailed(uint32_t server);
    bool OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
    // The remembered name and password, as the face loads them with its settings.
    void LoadRemembered();

    // The dialog's steps, also driven by the tests without a display.
    void ReadFields(const Fields& typed);
    void PressLogin();
    void PressCancel();
    // Help: the help file beside the program when there is one, else the help page.
    void PressHelp();
    void AfterRun(int32_t result);
    void SetBusy(bool busy);
    // Ends the dialog with that result when it is open (remembered for the tests).
    void End(int32_t result);

    bool IsOpen() const { return m_dialog != nullptr; }
    QzHDLG GetDialog() const { return m_dialog; }
    bool IsBusy() const { return m_busy; }
    const Fields& GetFields() const { return m_fields; }
    std::optional<int32_t> TakeEndRequest();
    // Whether the login server is "MEMORY" (any case): no server, this run only.
    static bool IsMemoryServer();

  private:
    void Start(QzHDLG dialog);
    void Update();
    void ReadControls();
    void RunModal();

    CZelSIPUI& m_face;
    QzHDLG m_dialog = nullptr;
    Fields m_fields;
    bool m_busy = false;
    uint64_t m_closedAt = 0;
    std::optional<int32_t> m_endRequest;
    bool m_rememberedLoaded = false;
};
