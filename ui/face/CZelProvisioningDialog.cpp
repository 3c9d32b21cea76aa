/*
 * Runs the account-creation dialog. It first fetches a provisioning file of sectionless key/value
 * lines, following redirects, then the security picture and the country list that the file names.
 * The form's fields are enabled only once all three have arrived, no account answer is awaited and
 * the NAT type is known. OK fills the file's create-account address with the typed and client
 * security IDs and sends it with the typed fields. The answer arrives at OnAccountAnswer, which
 * the custom login dialog shares, and NoteAnswerSource's record of whether that answer's path was
 * https decides which parts of it are kept. The handlers re-run Update, which starts the next
 * fetch and redraws the controls; message boxes are posted to the GUI loop.
 */
#include "ui/face/CZelProvisioningDialog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelIniText.h"
#include "app/ZelProvisioningSettings.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "platform/http/QzPlatformHttp.h"
#include "ui/face/CZelCustomLoginDialog.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/dialogs/ZelAccountAnswer.h"
#include "ui/skin/ZelWindows.h"

namespace
{

// ReadSectionless keeps only entries whose name starts with this prefix, compared without case,
// and strips it off.
constexpr char kNoSection[] = "_no_section:";
constexpr char kBlanks[] = " \t\r\n";

// Labels sit in a column at x=12 with their inputs at x=208, rows 32 units apart under the
// picture. Only the ids named on the class are read, filled or enabled by the code; the numbered
// labels are just shown.
const QzControlTemplate kControls[] = {
    {CZelProvisioningDialog::kPicture, QzControlKind::Picture, 12, 10, 396, 90, nullptr},
    {2101, QzControlKind::Label, 12, 108, 190, 24, "Security ID above:"},
    {CZelProvisioningDialog::kSecurityId, QzControlKind::Edit, 208, 106, 200, 26, nullptr},
    {2102, QzControlKind::Label, 12, 140, 190, 24, "Your first & last name:"},
    {CZelProvisioningDialog::kName, QzControlKind::Edit, 208, 138, 200, 26, nullptr},
    {2103, QzControlKind::Label, 12, 172, 190, 24, "Your e-mail address:"},
    {CZelProvisioningDialog::kEmail, QzControlKind::Edit, 208, 170, 200, 26, nullptr},
    {2104, QzControlKind::Label, 12, 204, 190, 24, "Choose a password:"},
    {CZelProvisioningDialog::kPassword, QzControlKind::Password, 208, 202, 200, 26, nullptr},
    {2105, QzControlKind::Label, 12, 236, 190, 24, "Password again:"},
    {CZelProvisioningDialog::kPasswordAgain, QzControlKind::Password, 208, 234, 200, 26, nullptr},
    {2106, QzControlKind::Label, 12, 268, 190, 24, "Country:"},
    {CZelProvisioningDialog::kCountry, QzControlKind::DropList, 208, 266, 200, 28, nullptr},
    {CZelProvisioningDialog::kOk, QzControlKind::DefaultButton, 12, 312, 120, 30, "OK"},
    {CZelProvisioningDialog::kCancel, QzControlKind::Button, 148, 312, 120, 30, "Cancel"},
    {CZelProvisioningDialog::kUseExisting, QzControlKind::Button, 208, 354, 200, 30, "Use Existing Account"},
};

const QzDialogTemplate kTemplate = {
    CZelProvisioningDialog::kDialogId, "Create an account...", 420, 396, kControls, std::size(kControls)};

// Strips spaces, tabs, CR and LF at both ends; "  ab \n" gives first=2, last=3, so substr(2, 2) is
// "ab". All-blank or empty text gives an empty string.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Each char is cast to unsigned char before tolower, so bytes above 0x7F are passed in the range
// the function requires.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The keys before any section, lower-cased, with their values.
std::map<std::string, std::string> ReadSectionless(const char* text)
{
    std::map<std::string, std::string> out;
    if (text == nullptr)
        return out;
    const size_t prefix = std::strlen(kNoSection);
    ZelReadIniEntries(text, std::strlen(text), [&](const std::string& entry, const std::string& value) {
        // The entry must be longer than the prefix, so a bare prefix is skipped;
        // "_NO_SECTION:Redirect" is stored as "redirect". A repeated key keeps the value reported
        // last.
        if (entry.size() > prefix && strncasecmp(entry.c_str(), kNoSection, prefix) == 0)
            out[Lower(entry.substr(prefix))] = value;
    });
    return out;
}

std::string Value(const std::map<std::string, std::string>& map, const char* key)
{
    // The key is lower-cased as the map's keys were, so lookups ignore case; a missing key and an
    // empty value both come back empty.
    auto it = map.find(Lower(key));
    return it != map.end() ? it->second : std::string();
}

// A country code: a whole unsigned decimal number.
bool CountryCode(const std::string& text, uint32_t* code)
{
    // At most 10 digits and no sign or blanks; "4294967295" fits, while "4294967296" passes the
    // digit test but fails the UINT32_MAX check.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n > UINT32_MAX)
        return false;
    *code = static_cast<uint32_t>(n);
    return true;
}

bool Printable(const std::string& text)
{
    // Empty text, text over kZelAnswerMaxValue bytes, or text holding a control char or DEL is
    // refused; bytes from 0x80 up are allowed.
    if (text.empty() || text.size() > kZelAnswerMaxValue)
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string NewClientSecurityId()
{
    GUID guid{};
    QzCreateGuid(&guid);
    // The GUID's 16 bytes are written as 32 lowercase hex digits, and the 33rd char holds the
    // terminator.
    char text[33];
    std::snprintf(text, sizeof text, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string Setting(const char* key)
{
    CQzString value;
    // An empty default, so a missing setting reads as "".
    GetSettingString(&value, key, "");
    return value.GetString();
}

struct BoxRequest {
    CZelSIPUI* face;
    std::string text;
    std::string caption;
    uint32_t flags;
    uint32_t over; // 221, 223 or 0: the dialog to show it over, the main window otherwise
};

} // namespace

CZelProvisioningDialog::CZelProvisioningDialog(CZelSIPUI& face) : m_face(face) {}

CZelProvisioningDialog::~CZelProvisioningDialog()
{
    // The dialog owns m_picture from OnSecurityPicture until it is replaced or the dialog is
    // destroyed.
    QzDeleteBitmap(m_picture);
}

std::string CZelProvisioningDialog::FileValue(const char* key) const
{
    return Value(m_file, key);
}

void CZelProvisioningDialog::Offer()
{
    // Once the user has picked "Use Existing Account", the dialog is never offered again by this
    // object.
    if (m_face.IsClosing() || m_existingChosen)
        return;
    // With an account that works, the settings are what the user wants.
    for (uint32_t id = 0; id < CZelSIPUI::kMaxAccounts; ++id)
        if (m_face.GetProxyInfo(id, false)->IsUsable() &&
            GetSettingInt("settings:AllowSettingsDialog", 1) != 0) {
            // A usable account sends the user to settings only if settings:AllowSettingsDialog is
            // not 0; otherwise the loop goes on and the provisioning offer may follow.
            m_face.NotifyRequestSettingsDialog();
            return;
        }
    if (GetSettingInt("settings:AllowProvisioningDialog", 1) == 0 || m_face.IsHeadless())
        return;
    // The dialog runs its own loop outside the face's queue, whose notifications (the
    // provider's answers) must reach it while it is open.
    m_face.RunModalFromLoopAfterPause(m_closedAt, kReofferMs,
                                      [](CZelSIPUI& face) { face.Provisioning().RunModal(); });
}

// RunDialogBox returns only when the dialog ends, and its result goes to AfterRun.
void CZelProvisioningDialog::RunModal()
{
    AfterRun(m_face.RunDialogBox(kTemplate));
}

void CZelProvisioningDialog::AfterRun(int32_t result)
{
    // m_closedAt stamps the close, so the next Offer waits kReofferMs from now before opening the
    // dialog again.
    m_dialog = nullptr;
    m_open = false;
    m_closedAt = QzGetTickCount64();
    m_face.SetModalDialogOpen(false);
    if (result == kUseExisting && !m_face.IsClosing()) {
        // Choosing an existing account clears the stamp before opening settings.
        m_closedAt = 0;
        m_face.OpenSettings();
    }
}

void CZelProvisioningDialog::End(int32_t result)
{
    // With a live dialog, ending it lets RunModal's AfterRun run. If the window is already gone
    // but the run is still open, AfterRun is called here instead.
    if (m_dialog != nullptr)
        QzGuiEndDialog(m_dialog, result);
    else if (m_open)
        AfterRun(result);
}

bool CZelProvisioningDialog::OnDialogMessage(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t)
{
    switch (message) {
    case QZ_WM_INITDIALOG:
        Start(dialog);
        return true;
    case QZ_WM_DESTROY:
        m_dialog = nullptr;
        return true;
    case QZ_WM_COMMAND:
        break;
    default:
        return false;
    }
    const uint32_t id = QzCommandId(wParam);
    const uint32_t code = QzCommandNotification(wParam);
    // Leaving any edit stores its text at once, so a late answer or a redraw does not lose what
    // was typed.
    if (code == QZ_EN_KILLFOCUS) {
        ReadControls();
        return true;
    }
    // Only notification code 0, a button press, goes on to the id switch; every other notification
    // is swallowed.
    if (code != 0)
        return true;
    switch (id) {
    case kOk:
        ReadControls();
        PressOk();
        break;
    case kCancel:
        QzGuiEndDialog(dialog, kCancel);
        break;
    case kUseExisting:
        m_existingChosen = true;
        QzGuiEndDialog(dialog, kUseExisting);
        break;
    default:
        break;
    }
    return true;
}

void CZelProvisioningDialog::Start(QzHDLG dialog)
{
    // m_fileGivenUp is cleared so that a new opening tries the provisioning file again after a
    // redirect chain was abandoned.
    m_dialog = dialog;
    m_open = true;
    m_fileGivenUp = false;
    // The client security ID is made once per object, so each reopening asks for the same picture.
    if (m_clientSecurityId.empty())
        m_clientSecurityId = NewClientSecurityId();
    Update();
}

void CZelProvisioningDialog::Fetch()
{
    // The fetches come in stages: while the file is missing, only its request is made. The picture
    // and countries are asked for only once the file is present, and each at most once while its
    // answer is pending.
    IZelHTTPCalls* http = m_face.GetPeers().http;
    if (http == nullptr)
        return;
    if (m_file.empty()) {
        if (!m_fileRequested && !m_fileGivenUp) {
            m_fileRequested = true;
            m_redirects = 0;
            // The file counts as secure only if the configured address is https; redirects can
            // only turn this off.
            m_fileSecure = !QzHttpsUrlHost(Setting("provisioning:ProvisioningURL")).empty();
            http->GetProvisioningIniData("");
        }
        return;
    }
    // A picture that has been answered, even an empty one, is not fetched again.
    if (!m_pictureAnswered && !m_pictureRequested) {
        std::string url = FileValue("SecurityJPGURL");
        ReplaceAll(url, "$clientsecurityid$", m_clientSecurityId);
        m_pictureRequested = true;
        http->GetProvisioningSecurityJPG(url.c_str());
    }
    if (m_countryNames.empty() && !m_countriesRequested) {
        m_countriesRequested = true;
        http->GetProvisioningCountries(FileValue("CountryURL").c_str());
    }
}

bool CZelProvisioningDialog::AnswerAwaited() const
{
    // The menu's settings update asks the provider for the same account answer.
    return m_requestSent || m_face.GetMenuSink().IsUpdatePending();
}

void CZelProvisioningDialog::Refresh()
{
    // Lets other code trigger the same fetch-and-redraw step that the handlers use.
    Update();
}

bool CZelProvisioningDialog::FieldsEnabled() const
{
    // Requires the file, the picture answer, at least one country, no answer outstanding here or
    // from the menu's update, and a known NAT type.
    return !m_file.empty() && m_pictureAnswered && !m_countryNames.empty() && !AnswerAwaited() && m_natKnown;
}

bool CZelProvisioningDialog::UseExistingEnabled() const
{
    if (AnswerAwaited())
        return false;
    // The default 0xFFFFFFFF becomes -1 after the cast and means "not set". In that case the
    // file's AllowUseExistingAccount decides: a missing key enables the button, and a non-numeric
    // value parses as 0 and disables it.
    const auto allowed = static_cast<int32_t>(GetSettingInt("settings:AllowUseExistingAccount", 0xFFFFFFFFu));
    if (allowed != -1)
        return allowed != 0;
    if (m_file.empty())
        return false;
    auto it = m_file.find(Lower("AllowUseExistingAccount"));
    return it == m_file.end() || std::strtol(it->second.c_str(), nullptr, 10) != 0;
}

void CZelProvisioningDialog::Update()
{
    // Nothing runs before Start. Fetch still runs while m_open holds even if the window is gone,
    // so replies keep the chain moving.
    if (!m_open)
        return;
    Fetch();
    if (m_dialog == nullptr)
        return;
    QzGuiSetDlgItemBitmap(m_dialog, kPicture, m_picture);
    // The list is filled only when it is empty, so a redraw keeps the user's current pick.
    // OnCountries clears the list to force a refill.
    if (m_countryNames.empty()) {
        QzGuiDropListClear(m_dialog, kCountry);
    } else if (QzGuiDropListCount(m_dialog, kCountry) == 0) {
        for (const std::string& name : m_countryNames)
            QzGuiDropListAdd(m_dialog, kCountry, name.c_str());
        if (m_countrySelected)
            QzGuiDropListSelect(m_dialog, kCountry, static_cast<int32_t>(m_selectedCountry));
    }
    const std::string hint = FileValue("SecurityJPGText");
    // An empty security ID shows the file's hint text instead, and ReadFields strips that hint
    // back out.
    QzGuiSetDlgItemText(m_dialog, kSecurityId,
                        (m_fields.securityId.empty() ? hint : m_fields.securityId).c_str());
    QzGuiSetDlgItemText(m_dialog, kName, m_fields.name.c_str());
    QzGuiSetDlgItemText(m_dialog, kEmail, m_fields.email.c_str());
    QzGuiSetDlgItemText(m_dialog, kPassword, m_fields.password.c_str());
    QzGuiSetDlgItemText(m_dialog, kPasswordAgain, m_fields.passwordAgain.c_str());
    const bool enabled = FieldsEnabled();
    // Every input and OK share one enable state; "Use Existing Account" has its own rule.
    for (uint32_t id : {kSecurityId, kName, kEmail, kPassword, kPasswordAgain, kCountry, kOk})
        QzGuiEnableDlgItem(m_dialog, id, enabled);
    QzGuiEnableDlgItem(m_dialog, kUseExisting, UseExistingEnabled());
}

void CZelProvisioningDialog::ReadControls()
{
    if (m_dialog == nullptr)
        return;
    // The on-screen values are read into a scratch copy, and ReadFields normalises them into
    // m_fields.
    Fields typed;
    QzGuiGetDlgItemText(m_dialog, kSecurityId, &typed.securityId);
    QzGuiGetDlgItemText(m_dialog, kName, &typed.name);
    QzGuiGetDlgItemText(m_dialog, kEmail, &typed.email);
    QzGuiGetDlgItemText(m_dialog, kPassword, &typed.password);
    QzGuiGetDlgItemText(m_dialog, kPasswordAgain, &typed.passwordAgain);
    typed.country = QzGuiDropListSelection(m_dialog, kCountry);
    ReadFields(typed);
}

void CZelProvisioningDialog::ReadFields(const Fields& typed)
{
    m_fields.securityId = Trimmed(typed.securityId);
    m_fields.name = Trimmed(typed.name);
    m_fields.email = Trimmed(typed.email);
    m_fields.password = Trimmed(typed.password);
    m_fields.passwordAgain = Trimmed(typed.passwordAgain);
    const std::string hint = FileValue("SecurityJPGText");
    // A field still holding the hint, in any case, counts as empty.
    if (!hint.empty() && strcasecmp(m_fields.securityId.c_str(), hint.c_str()) == 0)
        m_fields.securityId.clear();
    // Two non-empty passwords that differ are both cleared, and the Update below blanks both
    // boxes. One empty box is left alone until it is filled.
    if (!m_fields.password.empty() && !m_fields.passwordAgain.empty() &&
        m_fields.password != m_fields.passwordAgain) {
        m_fields.password.clear();
        m_fields.passwordAgain.clear();
    }
    // A selection of -1 or one past the list leaves the previous choice in place.
    if (typed.country >= 0 && static_cast<size_t>(typed.country) < m_countryNames.size()) {
        m_selectedCountry = static_cast<uint32_t>(typed.country);
        m_countrySelected = true;
    }
    Update();
}

void CZelProvisioningDialog::PressOk()
{
    const Fields& f = m_fields;
    // Every field is needed and the passwords must match. AnswerAwaited also blocks a second press
    // while a request is out.
    if (!FieldsEnabled() || f.securityId.empty() || f.name.empty() || f.email.empty() || f.password.empty() ||
        f.passwordAgain.empty() || f.password != f.passwordAgain || AnswerAwaited())
        return;
    IZelHTTPCalls* http = m_face.GetPeers().http;
    if (http == nullptr)
        return;
    std::string url = FileValue("CreateAccountURL");
    ReplaceAll(url, "$securityid$", f.securityId);
    ReplaceAll(url, "$clientsecurityid$", m_clientSecurityId);
    const auto code = m_countryCodes.find(m_selectedCountry);
    // With no mapped selection, the country is sent as an empty string.
    const std::string country = code != m_countryCodes.end() ? std::to_string(code->second) : std::string();
    // If the file came over plain http, the empty address marks the source as plain even when
    // CreateAccountURL is https.
    NoteAnswerSource(url);
    // The address came in the provisioning file: its answer is no safer than the file.
    if (!m_fileSecure)
        NoteAnswerSource(std::string());
    http->CreateProvisioningAccount(url.c_str(), f.name.c_str(), f.email.c_str(), country.c_str(),
                                    f.password.c_str(), m_natType);
    // The request now counts as outstanding, so the Update below disables the form until
    // OnAccountAnswer clears it.
    m_requestSent = true;
    Update();
}

void CZelProvisioningDialog::OnIniData(const char* text)
{
    // Data that arrives when no request is pending is dropped.
    if (!m_fileRequested)
        return;
    m_file = ReadSectionless(text);
    const std::string redirect = FileValue("Redirect");
    // A Redirect key replaces the file with a fetch of the new address. The file is cleared first,
    // so the form stays disabled meanwhile.
    if (!redirect.empty()) {
        m_file.clear();
        IZelHTTPCalls* http = m_face.GetPeers().http;
        // The counter rises only when a client exists. After kMaxRedirects hops, the next redirect
        // gives up.
        if (http != nullptr && ++m_redirects <= kMaxRedirects) {
            m_fileSecure = m_fileSecure && !QzHttpsUrlHost(redirect).empty();
            http->GetProvisioningIniData(redirect.c_str());
            return;
        }
        // Fetch will not ask again until Start clears this flag.
        m_fileGivenUp = true;
    }
    m_fileRequested = false;
    Update();
}

void CZelProvisioningDialog::OnSecurityPicture(QzHBITMAP bitmap, void* pixels)
{
    // The picture is drawn from the bitmap's own pixels; a block sent beside it is unread.
    QzFree(pixels);
    // Only the bitmap that was asked for is kept; anything else is deleted here, since this code
    // owns it.
    if (!m_pictureRequested) {
        QzDeleteBitmap(bitmap);
        return;
    }
    m_pictureRequested = false;
    QzDeleteBitmap(m_picture);
    // The old bitmap is deleted before the new one takes its place.
    m_picture = bitmap;
    // A picture that could not be fetched or decoded leaves the frame empty; the user can
    // still ask the provider for the code, so the form stays usable.
    m_pictureAnswered = true;
    Update();
}

void CZelProvisioningDialog::OnCountries(const char* text)
{
    if (!m_countriesRequested)
        return;
    m_countriesRequested = false;
    m_countryNames.clear();
    m_countryCodes.clear();
    m_countrySelected = false;
    const std::map<std::string, std::string> file = ReadSectionless(text);
    uint32_t preferred = 0;
    // A DefaultCountry that is missing or not a valid code leaves no preselection.
    const bool hasDefault = CountryCode(Value(file, "DefaultCountry"), &preferred);
    for (uint32_t n = 1; n <= kMaxCountries; ++n) {
        const std::string name = Value(file, ("CountryName" + std::to_string(n)).c_str());
        uint32_t code = 0;
        // Entries are read from CountryName1/CountryCode1 upward and stop at the first gap or bad
        // entry; if entry 3 is bad, only 1 and 2 are kept. The list position is n-1.
        if (!Printable(name) || !CountryCode(Value(file, ("CountryCode" + std::to_string(n)).c_str()), &code))
            break;
        m_countryNames.push_back(name);
        m_countryCodes[n - 1] = code;
        // If several entries share the default code, the last one is selected.
        if (hasDefault && code == preferred) {
            m_selectedCountry = n - 1;
            m_countrySelected = true;
        }
    }
    // Clearing the list makes Update refill it from the new names.
    if (m_dialog != nullptr)
        QzGuiDropListClear(m_dialog, kCountry);
    Update();
}

void CZelProvisioningDialog::OnNatType(uint32_t natType)
{
    // A known NAT type is one condition of FieldsEnabled.
    m_natType = natType;
    m_natKnown = true;
    Update();
    const std::string download = Setting("provisioning:DownloadAccountInfoURL");
    IZelHTTPCalls* http = m_face.GetPeers().http;
    // A download address in the settings creates the account without the form, but only when no
    // request is already outstanding.
    if (m_requestSent || download.empty() || http == nullptr)
        return;
    std::string url = download;
    // "$NAT$" becomes the type's decimal number, e.g. 3 gives "3".
    ReplaceAll(url, "$NAT$", std::to_string(natType));
    NoteAnswerSource(url);
    http->CreateProvisioningAccountFromURL(url.c_str());
    m_requestSent = true;
    Update();
}

void CZelProvisioningDialog::ShowBoxLater(const std::string& text, const std::string& caption, uint32_t flags,
                                          QzHDLG over)
{
    if (m_face.IsHeadless() || m_face.IsClosing())
        return;
    // Shown from the loop, not from inside the notification that asked for it: the face's
    // queue goes on while the box waits for the user.
    auto* request = new BoxRequest{&m_face, text, caption, flags, over != nullptr ? QzGuiDialogId(over) : 0u};
    // The reference keeps the face alive until the posted box runs; if posting fails, the
    // reference is dropped and the request freed at once.
    m_face.AddRef();
    const bool posted = QzGuiPost(
        [](void* p) {
            auto* r = static_cast<BoxRequest*>(p);
            QzHGUIWND owner = r->face->GetGuiWindow();
            QzHDLG dialog = r->over == kDialogId ? r->face->Provisioning().GetDialog()
                            : r->over == CZelCustomLoginDialog::kDialogId ? r->face->CustomLogin().GetDialog()
                                                                          : nullptr;
            if (dialog != nullptr)
                owner = QzGuiDialogWindow(dialog);
            // The box is skipped if the face began closing after the post.
            if (!r->face->IsClosing())
                QzGuiMessageBox(owner, r->text.c_str(), r->caption.c_str(), r->flags);
            r->face->Release();
            delete r;
        },
        request);
    if (!posted) {
        m_face.Release();
        delete request;
    }
}

void CZelProvisioningDialog::NoteAnswerSource(const std::string& url)
{
    // A plain address makes the source Plain, and nothing later upgrades it. An https address sets
    // Https only from None, and while Https holds, the host of the newest address is kept.
    const std::string host = QzHttpsUrlHost(url);
    if (host.empty()) {
        m_answerSource = EAnswerSource::Plain;
        m_answerHost.clear();
        return;
    }
    if (m_answerSource == EAnswerSource::None)
        m_answerSource = EAnswerSource::Https;
    // The answer comes from the request made last.
    if (m_answerSource == EAnswerSource::Https)
        m_answerHost = host;
}

void CZelProvisioningDialog::OnAccountAnswer(const char* text, bool fromCustomLogin)
{
    CZelCustomLoginDialog& login = m_face.CustomLogin();
    // A custom-login answer counts only while a request is outstanding here; handling it clears
    // the request and the login's busy state.
    if (fromCustomLogin) {
        // A late answer, after Cancel or a failure, changes nothing (a settings update it
        // may have ended shows).
        if (!m_requestSent) {
            Update();
            return;
        }
        m_requestSent = false;
        login.SetBusy(false);
    }
    // Both values are reset here, so each request's source rule applies to one answer only.
    const bool secure = std::exchange(m_answerSource, EAnswerSource::None) == EAnswerSource::Https;
    const std::string answerHost = std::exchange(m_answerHost, std::string());
    // A text this long is no account answer; it is not read at all.
    const size_t length = text != nullptr ? strnlen(text, kZelAnswerMaxBytes + 1) : 0;
    // strnlen reads at most one byte past the limit, so an overlong text is never scanned to its
    // end before being refused.
    if (length > kZelAnswerMaxBytes) {
        const std::string line =
            "Provider answer longer than " + std::to_string(kZelAnswerMaxBytes) + " bytes refused\r\n";
        m_face.NotifyAddDiagnosticInformation(line.c_str());
        text = nullptr;
    }
    ZelAccountAnswer answer = ZelParseAccountAnswer(text, text != nullptr ? length : 0);
    std::vector<std::string> refused;
    if (!secure) {
        // Addresses that are fetched or opened, some with the user's password, come only
        // from an answer that could not be changed on its way; so do the account's
        // servers and password (ZelWriteAnswerAccount leaves them).
        for (std::string* url :
             {&answer.updateUrl, &answer.providerWebUrl, &answer.overrideHelpUrl, &answer.overrideLogoUrl,
              &answer.sessionIdUrl, &answer.balanceUrl, &answer.welcomeUrl})
            url->clear();
        for (const std::string& key : ZelAnswerSteeringKeys(answer))
            refused.push_back("Provider answer: \"" + key +
                              "\" refused: only taken from an https answer\r\n");
    }
    // The balance and the session login are sent the user's name and password: only over
    // https, and only to the host that answered.
    for (auto [url, key] : {std::pair{&answer.sessionIdUrl, "ObtainSessionIDURL"},
                            std::pair{&answer.balanceUrl, "BalanceURL"}}) {
        // A URL whose https host is not the answering host, compared without case, is dropped. A
        // plain URL has an empty host and is dropped too, unless the answering host is also empty.
        if (url->empty() || strcasecmp(QzHttpsUrlHost(*url).c_str(), answerHost.c_str()) == 0)
            continue;
        url->clear();
        refused.push_back(std::string("Provider answer: \"") + key +
                          "\" refused: not an https address on the host that answered\r\n");
    }
    // On failure, any open login is marked not busy. The box is either the configured failure text
    // for each dialog that is open, or the provider's own failure text over the form or the login.
    if (!answer.success) {
        login.SetBusy(false);
        Update();
        if (answer.failure.empty()) {
            if (login.IsOpen())
                ShowBoxLater(Setting("custom_login:FailedLoginText"),
                             Setting("custom_login:FailedLoginCaption"), QZ_MB_OK | QZ_MB_ICONERROR,
                             login.GetDialog());
            if (m_open)
                ShowBoxLater(Setting("provisioning:FailedLoginText"),
                             Setting("provisioning:FailedLoginCaption"), QZ_MB_OK | QZ_MB_ICONERROR,
                             m_dialog);
        } else {
            CQzString title;
            GetUIMessageText(&title, UIM_AccountCreateFailedTitle);
            ShowBoxLater(answer.failure, title.GetString(), QZ_MB_OK | QZ_MB_ICONWARNING,
                         m_dialog != nullptr ? m_dialog : login.GetDialog());
        }
        return;
    }

    CZelSettingsStore& store = m_face.GetApp().GetSettings();
    // The proxy list is loaded before the store is searched for the answer's account.
    m_face.LoadProxyList();
    if (ZelAnswerWritesAccount(answer)) {
        const int32_t index = ZelFindAnswerAccount(store, answer, nullptr);
        if (index >= 0 &&
            ZelWriteAnswerAccount(store, static_cast<uint32_t>(index), answer, m_fields.password, secure)) {
            // The accounts as the face now knows them are saved, then reloaded.
            m_face.LoadProxyList();
            m_face.SaveProxyList();
        }
    }
    // The SIP layer is told of the new settings before the dialogs close.
    if (IZelSIPProtocol* sip = m_face.GetPeers().sip)
        sip->NotifySettingsChanged();
    // Both dialogs are ended with result 1, whichever of them sent the request.
    End(1);
    login.End(1);

    // An account download runs once.
    DeleteSetting("provisioning:DownloadAccountInfoURL");
    // The provider's pages, and the name and password it knows the person by: the
    // answer's, else those typed here or at the login.
    ZelProviderLinks links{answer.overrideHelpUrl, answer.overrideLogoUrl, answer.sessionIdUrl,
                           answer.balanceUrl,      answer.username,        answer.password};
    // The password falls back in order: the answer's, then this form's, then the one typed in the
    // custom login.
    if (links.user.empty())
        links.user = login.GetFields().name;
    if (links.password.empty())
        links.password = !m_fields.password.empty() ? m_fields.password : login.GetFields().password;
    m_face.SetProviderLinks(std::move(links));
    if (answer.usbPopToTop.has_value())
        m_face.SetPopToTop(*answer.usbPopToTop);
    if (!answer.welcomeUrl.empty() && !m_face.IsHeadless())
        QzPlatformOpenUrl(answer.welcomeUrl.c_str());

    // The answer's settings are applied under the same https rule, and their refusals join those
    // found above in the diagnostics.
    const ZelProvisioningResult applied = ZelApplyProvisioningSettings(text, length, secure);
    refused.insert(refused.end(), applied.refused.begin(), applied.refused.end());
    for (const std::string& line : refused)
        m_face.NotifyAddDiagnosticInformation(line.c_str());
    // The status line names the problem only for a plain answer that actually carried refused
    // keys.
    if (!secure && (applied.refusedInsecure || !ZelAnswerSteeringKeys(answer).empty()))
        m_face.Status().SayProblem(CZelFaceStatus::EProblem::Settings,
                                   "The provider's answer was not secure (plain http): its servers, password "
                                   "and forwarding were not taken");
    m_face.NotifyMessagesAvailable(text, 1);
    // Each kind of settings is reloaded in the fixed order that kZelAnswerReloadOrder gives.
    for (const uint32_t type : kZelAnswerReloadOrder)
        m_face.NotifyReloadSettingsByType(type);
}
