#include "sip/CZelSIPDialogs.h"

#include <memory>

CZelSIPDialogs::CZelSIPDialogs(IZelSIPCallOwner& owner) : m_owner(owner), m_dialogs(64) {}

CZelSIPDialogs::~CZelSIPDialogs()
{
    RemoveAll();
}

void CZelSIPDialogs::RemoveAll()
{
    for (CZelSIPCall* dialog : Snapshot())
        delete dialog;
    m_dialogs.RemoveAll();
}

std::vector<CZelSIPCall*> CZelSIPDialogs::Snapshot() const
{
    std::vector<CZelSIPCall*> dialogs;
    dialogs.reserve(m_dialogs.GetCount());
    for (const auto& entry : m_dialogs)
        dialogs.push_back(entry.value);
    return dialogs;
}

CZelSIPCall* CZelSIPDialogs::Find(const CQzString& callId) const
{
    CZelSIPCall* dialog = nullptr;
    m_dialogs.Lookup(callId, dialog);
    return dialog;
}

CZelSIPCall* CZelSIPDialogs::Create(uint32_t accountId, const CQzString& callId)
{
    if (callId.IsEmpty())
        return nullptr;
    if (CZelSIPCall* existing = Find(callId))
        return existing;
    auto dialog = std::make_unique<CZelSIPCall>(&m_owner, accountId, callId);
    if (m_dialogs.SetAt(callId, dialog.get()) == nullptr)
        return nullptr;
    return dialog.release();
}

void CZelSIPDialogs::OnDatagram(const CQzIPAddress& from, const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr || length == 0)
        return;
    CZelSIPMessage message;
    message.Parse(reinterpret_cast<const char*>(bytes), length);
    if (message.m_invalid)
        return;
    OnMessage(message, from);
}

void CZelSIPDialogs::OnMessage(CZelSIPMessage& message, const CQzIPAddress& from)
{
    if (message.m_invalid || message.m_callID.IsEmpty())
        return;
    if (CZelSIPCall* dialog = Find(message.m_callID)) {
        dialog->OnMessage(message, from);
        return;
    }
    if (!message.m_request || message.m_cseq < 0)
        return;
    const uint32_t account = m_owner.FindAccountForRequest(message, from);
    const bool full = m_dialogs.GetCount() >= m_owner.GetCallSettings().maxDialogs;
    // The cap bounds the dialogs kept; answers that keep none are given however full
    // the table is, so that a flood of calls never silences OPTIONS.
    if (account == kZelNoAccount) {
        // A call for nobody here is told so; other requests for nobody get nothing.
        if (message.m_method == SIPMethodInvite)
            RefuseUnknownCallee(message, from);
        return;
    }
    if (message.m_method != SIPMethodInvite) {
        AnswerOutsideDialog(message, from, account);
        return;
    }
    if (full) {
        CZelSIPCall refusal(&m_owner, account, message.m_callID, false);
        refusal.AnswerStateless(message, from, 503);
        return;
    }
    CZelSIPCall* dialog = Create(account, message.m_callID);
    if (dialog != nullptr)
        dialog->OnMessage(message, from);
}

// The answer a dialog would give a first request of its kind, without keeping one. A
// BYE, CANCEL or REFER here matches nothing; an ACK gets no answer.
void CZelSIPDialogs::AnswerOutsideDialog(CZelSIPMessage& request, const CQzIPAddress& from,
                                         uint32_t accountId)
{
    uint32_t status = 0;
    switch (request.m_method) {
    case SIPMethodAck:
        return;
    case SIPMethodOptions:
    case SIPMethodNotify:
    case SIPMethodSubscribe:
        status = 200;
        break;
    case SIPMethodBye:
    case SIPMethodCancel:
    case SIPMethodRefer:
        status = 481;
        break;
    default:
        status = 405;
        break;
    }
    CZelSIPCall transient(&m_owner, accountId, request.m_callID, false);
    transient.AnswerStateless(request, from, status);
}

void CZelSIPDialogs::RefuseUnknownCallee(CZelSIPMessage& request, const CQzIPAddress& from)
{
    // The answer is written as the first account that exists would write it; without
    // any account there is no one to answer for.
    CZelProxyInfo info;
    for (uint32_t id = 0; id < kZelMaxAccounts; ++id) {
        if (m_owner.GetRegistrationInfo(id, info)) {
            CZelSIPCall refusal(&m_owner, id, request.m_callID, false);
            refusal.AnswerStateless(request, from, 404);
            return;
        }
    }
}

void CZelSIPDialogs::OnTimer(uint64_t now)
{
    // A handler may start dialogs while the pass runs; those wait for the next pass.
    const std::vector<CZelSIPCall*> dialogs = Snapshot();
    for (CZelSIPCall* dialog : dialogs)
        dialog->OnTimer(now, true);
    for (CZelSIPCall* dialog : dialogs) {
        if (!dialog->IsFinished(now))
            continue;
        CQzString callId = dialog->m_callId;
        m_dialogs.RemoveKey(callId);
        delete dialog;
    }
}
