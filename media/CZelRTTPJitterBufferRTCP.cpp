// The stream's tick: held packets, keep-alives and RTCP reports.
#include <cstring>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzTime.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelRTTPJitterBuffer.h"
#include "media/ZelRTCPPacket.h"

namespace
{

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kReportInterval = 5000;

} // namespace

void CZelRTTPJitterBuffer::OnTick(uint64_t now)
{
    if (m_sink == nullptr || !m_active)
        return;
    Flush(now);
    if (m_ownSSRC == 0)
        return;
    // A keep-alive that cannot be sent (payload type -1) must not hold back the reports.
    bool keepAlive = m_keepAliveOn && m_keepAlivePayloadType != kNone;
    if (keepAlive && now > m_lastSend + m_keepAliveInterval) {
        SendKeepAlive();
    } else if (now > m_lastReport + kReportInterval) {
        m_lastReport = now;
        SendRTCPReport();
    }
}

void CZelRTTPJitterBuffer::SendKeepAlive()
{
    if (m_keepAlivePayloadType == kNone || m_sink == nullptr)
        return;
    auto* packet = static_cast<uint8_t*>(QzAlloc(ZEL_RTP_KEEP_ALIVE_SIZE));
    if (packet == nullptr)
        return;
    ++m_counters.sendSequence;
    ZelBuildKeepAlive(packet, static_cast<uint8_t>(m_keepAlivePayloadType),
                      static_cast<uint16_t>(m_counters.sendSequence));
    m_lastSend = QzGetTickCount64();
    m_sink->SendRTP(m_line, packet, ZEL_RTP_KEEP_ALIVE_SIZE);
}

uint32_t CZelRTTPJitterBuffer::BuildReport(uint8_t* out) const
{
    SYSTEMTIME system{};
    QzGetSystemTime(&system);
    CQzTime ntp(system);
    ZelRTCPReportFields fields;
    fields.ownSSRC = m_ownSSRC;
    fields.remoteSSRC = m_remoteSSRC;
    fields.ntpSeconds = ntp.seconds;
    fields.ntpFraction = ntp.fraction;
    fields.highestTimestampSent = m_counters.highestTimestampSent;
    fields.packetsSent = m_counters.packetsSent;
    fields.octetsSent = m_counters.octetsSent;
    fields.sendSequence = m_counters.sendSequence;
    fields.packetsReceived = m_counters.packetsReceived;
    fields.packetsLost = m_counters.packetsLost;
    fields.highestSequenceReceived = m_counters.highestSequenceReceived;
    fields.jitter = m_counters.jitter;
    if (m_peerReported) {
        // The delay since the peer's report, in 1/65536 s, held at the field's top.
        const uint64_t delay = ((QzGetTickCount64() - m_peerReportTick) << 16) / 1000;
        fields.lastSenderReport = m_peerReportTime;
        fields.delaySinceLastSenderReport = delay > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delay);
    }
    return ZelBuildRTCPReport(out, fields);
}

CQzString CZelRTTPJitterBuffer::CanonicalName() const
{
    CQzIPAddress address;
    if (m_app != nullptr)
        m_app->GetIPAddress(&address);
    CQzString name("unknown@");
    name += address.ToString(false);
    return name;
}

uint8_t* CZelRTTPJitterBuffer::BuildCompound(bool goodbye, uint32_t* length) const
{
    // Every compound names its source: a receiver learns who we are from any one of them. A
    // stopped stream's counts are gone: its report says nothing but its SSRC.
    const bool running = m_active && m_ownSSRC != 0;
    const uint32_t ssrc = running ? m_ownSSRC : m_stoppedSSRC;
    CQzString cname = CanonicalName();
    const uint32_t sdes = ZelSDESSize(cname.GetLength() > 255 ? 255 : cname.GetLength());
    auto* packet =
        static_cast<uint8_t*>(QzAlloc((running ? ZEL_RTCP_REPORT_SIZE : ZEL_RTCP_EMPTY_REPORT_SIZE) + sdes +
                                      (goodbye ? ZEL_RTCP_BYE_SIZE : 0)));
    if (packet == nullptr)
        return nullptr;
    uint32_t size = running ? BuildReport(packet) : ZelBuildEmptyReceiverReport(packet, ssrc);
    size += ZelBuildSDES(packet + size, ssrc, cname);
    if (goodbye)
        size += ZelBuildBye(packet + size, ssrc);
    *length = size;
    return packet;
}

void CZelRTTPJitterBuffer::SendRTCPReport()
{
    if (m_sink == nullptr)
        return;
    uint32_t length = 0;
    if (uint8_t* packet = BuildCompound(false, &length))
        m_sink->SendRTCP(m_line, packet, length);
}

uint8_t* CZelRTTPJitterBuffer::BuildGoodbye(uint32_t* length) const
{
    if ((!m_active || m_ownSSRC == 0) && m_stoppedSSRC == 0)
        return nullptr;
    return BuildCompound(true, length);
}

void CZelRTTPJitterBuffer::ReceiveRTCP(const uint8_t* data, uint32_t length)
{
    // Of the peer's reports only the time of its last sender report is used (our
    // reports' LSR and DLSR); a malformed one is only counted.
    if (!ZelCheckRTCP(data, length)) {
        ++m_counters.dropped;
        return;
    }
    uint32_t middle = 0;
    if (m_receivedAny && ZelReadSenderReportTime(data, length, m_remoteSSRC, &middle)) {
        m_peerReported = true;
        m_peerReportTime = middle;
        m_peerReportTick = QzGetTickCount64();
    }
}
