/*
 * Handles the handset's hook. Lifting it picks a ringing line or one to dial on, and putting it
 * down either hangs up at once or starts a flash window. The ring signal is kept in step with the
 * lines. m_offHook holds the hook state and m_onHookStamp the time of a put-down still open.
 * EndFlash, called with the current time, hangs up once the window passes without a lift, while an
 * OffHook inside the window moves to the next line instead.
 */
#include "ui/face/CZelFaceHandset.h"

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "ui/face/CZelFaceLines.h"
#include "ui/face/CZelFaceWindow.h"
#include "ui/face/ZelFacePeers.h"

namespace
{

// How long a hook put down and lifted again counts as a flash.
constexpr uint64_t kFlashMs = 1000;

} // namespace

void CZelFaceHandset::OffHook(bool chooseLine)
{
    if (m_offHook) {
        UpdateRing();
        return;
    }
    m_offHook = true;
    if (m_popToTop && GetSettingInt("settings:USBOffHookPopToTop", 0) != 0)
        m_window.AskToShow();
    if (m_peers.usb != nullptr)
        m_peers.usb->NotifyRing(0);
    // Walks the lines after from, wrapping: with 4 lines and from 3 it tries 4, 1, 2, 3 and
    // returns the first with a record, or -1.
    auto lineWithRecordAfter = [&](int32_t from) {
        for (uint32_t step = 1; step <= m_lines.WithHidden(); ++step) {
            const int32_t line =
                static_cast<int32_t>((static_cast<uint32_t>(from - 1) + step) % m_lines.WithHidden()) + 1;
            if (m_lines.Record(line) != nullptr)
                return line;
        }
        return -1;
    };
    // An incoming line from starting to ringing wins over everything and cancels an open flash.
    if (chooseLine) {
        for (uint32_t n = 1; n <= m_lines.WithHidden(); ++n) {
            const CZelFaceLines::TLineInfo* record = m_lines.Record(static_cast<int32_t>(n));
            if (record != nullptr && record->state >= LineIncomingStarting && record->state <= LineRinging) {
                m_onHookStamp = 0;
                m_host.SelectLineForHandset(static_cast<int32_t>(n));
                return;
            }
        }
    }
    if (!chooseLine)
        return;
    // Lifted within the flash window: the pending hang-up is dropped and the next line with a
    // record is selected, or a line for digits when there is none.
    if (m_onHookStamp != 0) {
        m_onHookStamp = 0;
        const int32_t next = lineWithRecordAfter(m_lines.LastSelected());
        if (next > 0)
            m_host.SelectLineForHandset(next);
        else if (const int32_t line = m_lines.LineForDigits(); line > 0)
            m_host.DialOnLineForHandset(line);
    } else if (m_lines.Current() < 0) {
        // With no current line, the last selected line is dialed on if it has no record, else
        // another line for digits.
        if (m_lines.Record(m_lines.LastSelected()) == nullptr)
            m_host.DialOnLineForHandset(m_lines.LastSelected());
        else if (const int32_t line = m_lines.LineForDigits(); line > 0)
            m_host.DialOnLineForHandset(line);
    }
}

void CZelFaceHandset::OnHook(bool hangUp)
{
    if (m_offHook) {
        m_offHook = false;
        if (m_peers.usb != nullptr)
            m_peers.usb->NotifyRing(0);
    }
    if (!hangUp)
        return;
    // Unless the setting asks for an immediate hang-up, putting the handset down marks the current
    // line and deselects it; EndFlash sends the hang-up later.
    if (GetSettingInt("settings:USBHangUpInsteadOfFlash", 0) == 0) {
        m_onHookStamp = QzGetTickCount64();
        m_host.UpdateTickTimer();
        if (CZelFaceLines::TLineInfo* record = m_lines.Record(m_lines.Current()))
            record->hangupPending = true;
        m_host.SelectLineForHandset(-1);
    } else if (m_lines.Current() > 0) {
        if (m_popToTop && GetSettingInt("settings:USBOnHookMinimize", 0) != 0)
            m_window.Show(false);
        if (m_lines.Record(m_lines.Current()) != nullptr && m_peers.sip != nullptr)
            m_peers.sip->RequestLineHangup(static_cast<uint32_t>(m_lines.LastSelected()));
    }
}

void CZelFaceHandset::EndFlash(uint64_t now)
{
    // Nothing happens until more than kFlashMs has passed: after a put-down at 5000 the hang-up
    // goes out on the first call after 6000.
    if (m_onHookStamp == 0 || m_onHookStamp + kFlashMs >= now)
        return;
    if (m_popToTop && GetSettingInt("settings:USBOnHookMinimize", 0) != 0)
        m_window.Show(false);
    const CZelFaceLines::TLineInfo* record = m_lines.Record(m_lines.LastSelected());
    // The hang-up is sent only while the record still has hangupPending, set by OnHook.
    if (record != nullptr && record->hangupPending && m_peers.sip != nullptr)
        m_peers.sip->RequestLineHangup(static_cast<uint32_t>(m_lines.LastSelected()));
    m_onHookStamp = 0;
}

void CZelFaceHandset::UpdateRing()
{
    if (m_peers.usb == nullptr)
        return;
    bool ringing = false;
    // Off hook never rings; on hook, any incoming line that is not silenced rings.
    if (!m_offHook)
        for (const auto& [id, record] : m_lines.All())
            ringing = ringing || (ZelLineIncoming(record->state) && !record->ringSilenced);
    m_peers.usb->NotifyRing(ringing ? 1 : 0);
}
