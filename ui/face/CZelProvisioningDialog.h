#pragma once
// The dialog "Create an account..." (resource 221) and the provider's account answer it
// shares with the custom login and the account download. The user types the security
// code of a picture the provider sends, a name, an e-mail address, a password twice and
// a country; the provider's web service makes the account and answers with its settings.
//
// The state lives as long as the face, so a dialog opened again does not fetch again what
// it already holds. Everything runs on the face's thread; without a display the dialog
// is never shown, but the answers are handled all the same.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/QzPlatformBitmap.h"
#include "platform/gui/QzPlatformDialog.h"

class CZelSIPUI;

class CZelProvisioningDialog
{
  public:
    static constexpr uint32_t kDialogId = 221;
    static constexpr uint64_t kReofferMs = 5000;
    // A provider's redirects are followed this far; a longer chain counts as a failed fetch.
    static constexpr uint32_t kMaxRedirects = 16;
    // The most countries taken from the country file.
    static constexpr uint32_t kMaxCountries = 1000;

    enum Control : uint32_t {
        kPicture = 1031,
        kSecurityId = 1018,
        kName = 1032,
        kEmail = 1015,
        kPassword = 1016,
        kPasswordAgain = 1017,
        kCountry = 1029,
        kOk = 1,
        kCancel = 2,
        kUseExisting = 1010,
    };

    // The five typed texts and the chosen country position (-1: none chosen).
    struct Fields {
        std::string securityId, name, email, password, passwordAgain;
        int32_t country = -1;
    };

    explicit CZelProvisioningDialog(CZelSIPUI& face);
    ~CZelProvisioningDialog();
    CZelProvisioningDialog(const CZelProvisioningDialog&) = delete;
    CZelProvisioningDialog& operator=(const CZelProvisioningDialog&) = delete;

    // The face's notifications.
    void Offer();
    void OnIniData(const char* text);
    // Takes the bitmap and frees the pixel block, whatever the state.
    void OnSecurityPicture(QzHBITMAP bitmap, void* pixels);
    void OnCountries(const char* text);
    void OnNatType(uint32_t natType);
    void OnAccountAnswer(const char* text, bool fromCustomLogin);
    bool OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // The dialog's steps, also driven by the tests without a display (dialog null): its
    // start, the fields as read from the controls, OK, and the end of a run.
    void Start(QzHDLG dialog);
    void ReadFields(const Fields& typed);
    void PressOk();
    void AfterRun(int32_t result);
    void MarkRequestSent(bool sent) { m_requestSent = sent; }
    // An account request went to url: its answer counts as https only when every
    // request since the last answer went to an https address.
    void NoteAnswerSource(const std::string& url);
    uint32_t GetNatType() const { return m_natType; }
    // A message box shown from the loop over that dialog (or the main window), once the
    // notification that asks for it has returned.
    void ShowBoxLater(const std::string& text, const std::string& caption, uint32_t flags, QzHDLG over);
    // Ends the dialog with that result when it is open.
    void End(int32_t result);
    // Shows the state as it now stands (fetches what is missing) when the dialog is open.
    void Refresh();
    // An account answer is awaited: the dialog's own request, or the menu's settings update.
    bool AnswerAwaited() const;

    // Read-outs.
    bool IsOpen() const { return m_open; }
    QzHDLG GetDialog() const { return m_dialog; }
    bool IsRequestSent() const { return m_requestSent; }
    bool IsFileLoaded() const { return !m_file.empty(); }
    bool HasPicture() const { return m_pictureAnswered; }
    bool FieldsEnabled() const;
    bool UseExistingEnabled() const;
    const Fields& GetFields() const { return m_fields; }
    const std::vector<std::string>& GetCountries() const { return m_countryNames; }
    const std::string& GetClientSecurityId() const { return m_clientSecurityId; }
    std::string FileValue(const char* key) const;

  private:
    void Update();
    void Fetch();
    void ReadControls();
    void RunModal();

    CZelSIPUI& m_face;
    QzHDLG m_dialog = nullptr;
    bool m_open = false; // from its start to its end, with or without a window

    bool m_natKnown = false;
    uint32_t m_natType = 0;
    bool m_fileRequested = false;
    bool m_pictureRequested = false;
    bool m_countriesRequested = false;
    bool m_requestSent = false;
    bool m_existingChosen = false;
    uint32_t m_redirects = 0;
    bool m_fileGivenUp = false; // a redirect chain without end, until the next opening
    bool m_fileSecure = false;  // every fetch of the provisioning file went to an https address

    std::map<std::string, std::string> m_file; // lower-case key to value
    std::string m_clientSecurityId;
    QzHBITMAP m_picture = nullptr;
    bool m_pictureAnswered = false; // a picture came, or the provider's could not be shown
    std::vector<std::string> m_countryNames;
    std::map<uint32_t, uint32_t> m_countryCodes;
    uint32_t m_selectedCountry = 0;
    bool m_countrySelected = false;
    Fields m_fields;
    uint64_t m_closedAt = 0;
    enum class EAnswerSource { None, Https, Plain };
    EAnswerSource m_answerSource = EAnswerSource::None;
    std::string m_answerHost; // of the https request made last, lower case
};
