// SDP of the lines: our offer or answer in outgoing INVITEs and their 2xx, and what the
// peer's SDP tells the media components.
#include <arpa/inet.h>

#include <algorithm>

#include "QzNet/CQzDns.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelFirewallType.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "app/ZelSettings.h"
#include "sip/CZelSIPProtocol.h"

namespace
{

// The internal number given to the RTP manager for the peer's telephone-event payload; the
// external number beside it comes from settings:DTMFMagicNumber.
constexpr uint32_t kTelephoneEventInternal = 101;

// Only ZEL_FIREWALL_RELAY_WITH_RTP counts here; ZEL_FIREWALL_RELAY_WITHOUT_RTP takes the other
// branch of WriteSDP, where it forces the public address while its port still follows the internal
// choice.
bool IsRelayed(uint32_t natMode)
{
    return natMode == ZEL_FIREWALL_RELAY_WITH_RTP;
}

} // namespace

// One entry per codec-table row, stopping at the shorter of the table and m_codecAllowed, so index
// i means the same codec in the table, in m_codecAllowed and in ZelReadSDP's matches. With 5 table
// codecs and 3 allowed flags, 3 entries come back.
std::vector<TZelSDPCodec> CZelSIPProtocol::SDPCodecs()
{
    CZelCodecTable& table = m_app.GetCodecTable();
    const uint32_t count =
        std::min<uint32_t>(table.GetNumberOfCodecs(), static_cast<uint32_t>(m_codecAllowed.size()));
    std::vector<TZelSDPCodec> codecs(count);
    for (uint32_t i = 0; i < count; ++i) {
        codecs[i].payload = static_cast<int32_t>(table.GetCodecMagicNumber(i));
        codecs[i].internal = static_cast<int32_t>(table.GetCodecInternalMagicNumber(i));
        table.GetCodecRTPMap(&codecs[i].rtpmap, i);
        codecs[i].allowed = m_codecAllowed[i] != 0;
        codecs[i].order = i < m_codecOrder.size() ? m_codecOrder[i] : 0;
    }
    return codecs;
}

// Leaves the message untouched when the Call-ID has no line, the account index is out of range, or
// an answer cannot be written.
void CZelSIPProtocol::WriteSDP(CZelSIPMessage& message, uint32_t accountId, const CQzString& callId,
                               bool hold, const CQzIPAddress& destination)
{
    TLineInfo* line = FindLineByCallId(callId);
    if (line == nullptr || accountId >= m_accounts.size())
        return;
    CQzIPAddress local;
    m_app.GetRTPAddress(&local);
    // RTP bound to every address is reached where the call's SIP is: the address its
    // peer sent to, else the one our requests name.
    if (local.IsNull()) {
        if (const CZelSIPCall* dialog = m_dialogs.Find(callId))
            local = dialog->LocalAddress();
    }
    if (local.IsNull())
        local = m_listenAddress;
    if (local.IsNull())
        CQzDns::GetLocalPrivateAddress(local, 0);
    const CQzIPAddress publicAddress = m_secondAddress.IsNull() ? local : m_secondAddress;
    const bool internal = m_accounts[accountId].ShouldSendInternalIP(m_natMode, destination);
    CQzIPAddress address;
    uint16_t port = 0;
    // Relayed media names the relay's SIP address, else the public one, with the non-internal
    // port; otherwise the internal address and port go only to destinations the account marks as
    // internal.
    if (IsRelayed(m_natMode)) {
        address = m_relaySIPAddress.IsNull() ? publicAddress : m_relaySIPAddress;
        port = ZelSDPPort(false, line->rtpPort, line->externalPort);
    } else {
        address = (m_natMode == ZEL_FIREWALL_RELAY_WITHOUT_RTP || !internal) ? publicAddress : local;
        port = ZelSDPPort(internal, line->rtpPort, line->externalPort);
    }

    TZelSDPLocal sdp;
    sdp.user = m_accounts[accountId].GetUsername();
    // A line's first SDP takes a nonzero session id from the tick count's low 32 bits, since 0
    // marks it unset; low bits of 0 give 1. The version starts equal to it.
    if (line->sdpSession == 0) {
        line->sdpSession = std::max<uint32_t>(1, static_cast<uint32_t>(QzGetTickCount64() & 0xFFFFFFFFu));
        line->sdpVersion = line->sdpSession;
    }
    sdp.session = line->sdpSession;
    sdp.version = line->sdpVersion;
    sdp.address = address.ToString(false);
    sdp.port = port;
    sdp.hold = hold && message.m_request;
    sdp.basic = m_basicSDP;
    sdp.dtmfPayload = static_cast<int32_t>(GetSettingInt("settings:DTMFMagicNumber", 101));
    sdp.remotePreferredFirst = m_useRemotePreferredCodec;
    sdp.chosen = line->chosenCodec;
    sdp.fallbackInternal = static_cast<int32_t>(GetSettingInt("g711u:InternalMagicNumber", 0));

    const std::vector<TZelSDPCodec> codecs = SDPCodecs();
    // An answer needs a response and a stored offer; ReadSDP keeps only an offer's text and
    // empties it on an answer, so a response after the peer's answer carries a fresh offer.
    const bool answer = !message.m_request && !line->remoteOffer.IsEmpty();
    const TZelSDPRemote offer = answer ? ZelReadSDP(line->remoteOffer, codecs) : TZelSDPRemote();
    CQzString text;
    auto write = [&] {
        if (answer)
            return ZelWriteSDPAnswer(sdp, codecs, offer, text);
        text = ZelWriteSDPOffer(sdp, codecs);
        return true;
    };
    if (!write())
        return;
    // The same description goes again as it was; a changed one under the next version.
    if (!line->lastSdp.IsEmpty() && text.Compare(line->lastSdp) != 0) {
        sdp.version = ++line->sdpVersion;
        if (!write())
            return;
    }
    line->lastSdp = text;
    if (!answer) {
        // Once our offer is out the peer may send in any codec of it, and its first
        // packets can outrun its answer: they are received under our own numbers.
        if (!sdp.hold && m_rtpManager != nullptr) {
            for (size_t i : ZelSDPOfferList(sdp, codecs))
                m_rtpManager->NotifyPayloadNumber(line->id, kZelNoPayload,
                                                  static_cast<uint32_t>(codecs[i].internal),
                                                  static_cast<uint32_t>(codecs[i].payload));
        }
    }
    // Set only after a successful write, so a failed answer leaves the message without SDP and
    // lastSdp unchanged.
    message.m_body = text;
    message.m_sdpBody = true;
}

// True when the SDP lacks address or media, with nothing changed; false only when no codec of ours
// fits, which also stops the line's codec.
bool CZelSIPProtocol::ReadSDP(TLineInfo& line, const CQzString& text, bool offer)
{
    const std::vector<TZelSDPCodec> codecs = SDPCodecs();
    const TZelSDPRemote remote = ZelReadSDP(text, codecs);
    if (!remote.hasAddress || !remote.hasMedia)
        return true;
    // Text that is not IPv4 dotted form yields ip 0; the port is then set on its own.
    in_addr parsed{};
    const uint32_t ip =
        inet_pton(AF_INET, remote.address.GetString(), &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
    line.remoteMedia = CQzIPAddress(ip, remote.port);
    if (ip == 0)
        line.remoteMedia.SetPort(remote.port);
    const uint32_t lineId = line.id;
    if (m_rtpManager != nullptr) {
        m_rtpManager->NotifyPeerRTPPort(lineId, line.remoteMedia);
        // A peer that only sends, or neither sends nor receives, gets nothing from us.
        const bool send =
            remote.direction == EZelSDPDirection::SendRecv || remote.direction == EZelSDPDirection::RecvOnly;
        m_rtpManager->NotifySendAllowed(lineId, send ? 1 : 0);
    }
    const uint32_t dtmf = GetSettingInt("settings:DTMFMagicNumber", 101);
    // Out-of-band DTMF only when the peer offers telephone-event and in-band DTMF is off; the
    // peer's event payload is then mapped to kTelephoneEventInternal and our DTMF number.
    if (remote.telephoneEvent < 0 || m_dtmfInBand) {
        line.outOfBandDTMF = false;
    } else {
        line.outOfBandDTMF = true;
        if (m_rtpManager != nullptr)
            m_rtpManager->NotifyPayloadNumber(lineId, static_cast<uint32_t>(remote.telephoneEvent),
                                              kTelephoneEventInternal, dtmf);
    }
    // remote.matches is indexed like codecs; a codec the peer left out becomes disallowed on this
    // line, and an offered one keeps its frame value.
    for (size_t i = 0; i < codecs.size() && i < line.codecAllowed.size(); ++i) {
        const TZelSDPRemote::Match& match = remote.matches[i];
        line.codecAllowed[i] = match.offered ? 1 : 0;
        if (!match.offered)
            continue;
        line.codecParameter[i] = match.frame;
        if (m_rtpManager != nullptr)
            m_rtpManager->NotifyPayloadNumber(lineId, static_cast<uint32_t>(match.payload),
                                              static_cast<uint32_t>(codecs[i].internal),
                                              static_cast<uint32_t>(codecs[i].payload));
    }
    const int32_t chosen = ZelChooseSDPCodec(remote, codecs);
    if (m_rtpManager != nullptr)
        m_rtpManager->NotifyPreferredCodecMagicNumber(lineId, static_cast<uint32_t>(chosen));
    line.chosenCodec = chosen;
    // Keeping only an offer lets WriteSDP answer the latest offer and offer anew after an answer.
    if (offer)
        line.remoteOffer = text;
    else
        line.remoteOffer.Empty();
    if (chosen < 0) {
        if (m_codecManager != nullptr)
            m_codecManager->StopCodec(lineId);
        return false;
    }
    if (m_phoneFace != nullptr)
        m_phoneFace->NotifyUsingCodec(lineId, static_cast<uint32_t>(chosen));
    if (m_codecManager != nullptr) {
        // Frame value by the chosen codec's table index; a codec not in the table, or beyond
        // codecParameter, starts with 0.
        const int32_t position = m_app.GetCodecTable().FindCodecIndex(static_cast<uint32_t>(chosen));
        const uint32_t frame = position >= 0 && static_cast<size_t>(position) < line.codecParameter.size()
                                   ? line.codecParameter[static_cast<size_t>(position)]
                                   : 0;
        m_codecManager->StartCodec(lineId, static_cast<uint32_t>(chosen), frame, 0);
    }
    return true;
}
