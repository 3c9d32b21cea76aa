#pragma once
// Notifications to the announcement client: settings, keep-alive, lines active, plays
// reported, text announcements to show. Every call arrives through the component's
// proxy, runs on the announcement client's thread and returns 0; each comment below
// names the caller, on whose thread the call is made.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_PELLAN = "{A0FCF201-699D-41f3-A294-E97AFE2C3B2C}";

struct IZelPellan : IQzReference {
    QZ_DECLARE_IID("{7731FD0A-E07C-4857-93F3-9365276B7297}");

    // Look up the announcement servers again from the settings. From the face
    // (announcements reload).
    virtual int32_t NotifyReloadSettings() = 0;
    // How long the NAT keeps a quiet port open; nothing is done with it. From the relay
    // client's NAT discovery.
    virtual int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) = 0;
    // How many lines have a record now. From the SIP component, at every change of a line's
    // state and release.
    virtual int32_t NotifyLinesActive(uint32_t lineRecords) = 0;
    // The clip fileId (a GUID as four 32-bit words) played: the plays at call begin, during
    // calls and at call end, to report to the server. From the audio manager.
    virtual int32_t NotifyReportPlayed(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                       uint32_t playsBegin, uint32_t playsDuring, uint32_t playsEnd) = 0;
    // The clip fileId (a GUID as four 32-bit words) began: its text goes to the message
    // window. From the audio manager.
    virtual int32_t NotifyDisplayTextAd(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                        uint32_t fileId4) = 0;

  protected:
    ~IZelPellan() = default;
};
