#pragma once
// A dialog table on a driven clock with the test double of the SIP component, and the
// peer's side of the conversation written as SIP text.
#include <gtest/gtest.h>

#include <string>

#include "platform/time/QzPlatformTime.h"
#include "sip/CZelSIPDialogs.h"
#include "tests/sip/dialog/TestCallOwner.h"

class DialogFixture : public ::testing::Test
{
  protected:
    static constexpr const char* kPeer = "127.0.0.1:5080";

    void SetUp() override { QzPlatformClockDrive(1000000); }
    void TearDown() override
    {
        dialogs.RemoveAll();
        QzPlatformClockRelease();
    }

    static uint64_t Now() { return QzGetTickCount64(); }

    // Moves the clock on in steps, with the call timer pass after each step.
    void Run(uint64_t ms, uint64_t step = 1)
    {
        for (uint64_t passed = 0; passed < ms; passed += step) {
            QzPlatformClockAdvance(step);
            dialogs.OnTimer(Now());
        }
    }

    void Deliver(const std::string& text, const char* from = kPeer)
    {
        dialogs.OnDatagram(Address(from), reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
    }

    // A request of the peer bob to us. In a dialog that has our tag, its To carries the
    // tag unless toTag says otherwise ("" for none).
    std::string PeerRequest(const std::string& method, const std::string& callId, uint32_t cseq,
                            const std::string& extra = "", const std::string& body = "",
                            const std::string& cseqMethod = "", const char* toTag = nullptr) const
    {
        std::string tag = toTag != nullptr ? toTag : "";
        if (toTag == nullptr) {
            if (const CZelSIPCall* dialog = dialogs.Find(CQzString(callId.c_str())))
                tag = dialog->LocalParty().m_tag.GetString();
        }
        std::string text = method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
        text += "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-peer-" + std::to_string(cseq) + "\r\n";
        text += "From: <sip:bob@127.0.0.1:5080>;tag=bobtag\r\n";
        text += "To: <sip:alice@example.com>" + (tag.empty() ? std::string() : ";tag=" + tag) + "\r\n";
        text += "Call-ID: " + callId + "\r\n";
        text += "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
        text += "Contact: <sip:bob@127.0.0.1:5080>\r\n";
        text += "Max-Forwards: 70\r\n";
        text += extra;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return text;
    }

    // The peer's answer to a request we sent.
    static std::string Answer(const TSentMessage& request, uint32_t status, const std::string& extra = "",
                              const std::string& cseqMethod = "")
    {
        const CZelSIPMessage& m = request.parsed;
        std::string text =
            "SIP/2.0 " + std::to_string(status) + " Peer Says " + std::to_string(status) + "\r\n";
        for (const CZelSIPURL& via : m.m_via) {
            std::string value;
            via.AppendTo(value, false, false, true);
            text += "Via: SIP/2.0/UDP " + value + "\r\n";
        }
        text += "From: " + std::string(m.From()->Format().GetString()) + "\r\n";
        std::string to = m.To()->Format().GetString();
        if (status > 100 && m.To()->m_tag.IsEmpty())
            to += ";tag=bobtag";
        text += "To: " + to + "\r\n";
        text += "Call-ID: " + std::string(m.m_callID.GetString()) + "\r\n";
        text += "CSeq: " + std::to_string(m.m_cseq) + " " +
                (cseqMethod.empty() ? std::string(ZelSIPMethodName(m.m_cseqMethod)) : cseqMethod) + "\r\n";
        if (status >= 200 && status <= 299)
            text += "Contact: <sip:bob@127.0.0.1:5080>\r\n";
        text += extra;
        text += "Content-Length: 0\r\n\r\n";
        return text;
    }

    // The last request of a method that we sent; fails the test when there is none.
    const TSentMessage& LastSent(const char* method)
    {
        for (auto it = owner.sent.rbegin(); it != owner.sent.rend(); ++it) {
            if (it->parsed.m_request && std::string(ZelSIPMethodName(it->parsed.m_method)) == method)
                return *it;
        }
        ADD_FAILURE() << "no " << method << " was sent";
        static TSentMessage none;
        return none;
    }

    // The dialog stands with bob, as when our INVITE was answered 2xx; with bob's Contact
    // as its remote target when one is given.
    void Stand(CZelSIPCall& dialog, const char* remote, const char* remoteTarget = nullptr)
    {
        CZelContact bob;
        bob.m_url.Parse(remote);
        bob.m_tag = "bobtag";
        CZelContact alice = owner.MakeLocalContact(0);
        alice.m_tag = "1234";
        CZelContact target;
        if (remoteTarget != nullptr)
            target.m_url.Parse(remoteTarget);
        dialog.TakeInviteAnswer(CQzList<CZelContact>(), target, bob, alice);
    }

    // An outgoing dialog with a known peer, given one order.
    CZelSIPCall* Start(const char* callId, ESIPCommandKind kind,
                       const char* target = "sip:bob@127.0.0.1:5080")
    {
        CZelSIPCall* dialog = dialogs.Create(0, callId);
        CZelSIPCommand command;
        command.m_kind = kind;
        command.m_firstURL.Parse(target);
        if (kind != SIPCommandInvite && kind != SIPCommandRegister) {
            Stand(*dialog, target);
            command.m_firstURL.Empty();
        }
        if (kind == SIPCommandNotify) {
            command.m_event = "refer";
            command.m_subscriptionState = "terminated";
            command.m_subscriptionReason = "noresource";
            command.m_body = "SIP/2.0 200 OK\r\n\r\n";
        }
        dialog->ExecuteCommand(command);
        return dialog;
    }

    CTestCallOwner owner;
    CZelSIPDialogs dialogs{owner};
};
