// Every component interface keeps its methods in their fixed vtable slots with their
// argument kinds: peers built separately call by slot, so a method moved, added or
// retyped breaks them silently.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

#include "QzUtils/CQzReference.h"
#include "QzNet/IQzConnectionSink.h"
#include "QzUtils/IQzLifeTime.h"
#include "QzUtils/IQzTimerSink.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "app/interfaces/IZelUSB.h"

namespace
{

// The vtable slot of a virtual member function (Itanium C++ ABI: the pointer word of a
// pointer to a virtual member holds 1 + the byte offset in the vtable).
template <class M> int SlotOf(M method)
{
    // Under the Itanium ABI a pointer to a member function is two words: the function word and the
    // this-adjustment. On a layout of another size this fails to compile instead of reading a
    // wrong word.
    static_assert(sizeof(M) == 2 * sizeof(void*), "unexpected member pointer layout");
    // Copying the bytes out with memcpy reads the words without type punning. Only the first word
    // is used; the second, the this-adjustment, is ignored.
    uintptr_t words[2];
    std::memcpy(words, &method, sizeof(words));
    // A word with bit 0 clear is taken as a plain function address. The -1 for a non-virtual
    // method then fails every slot comparison in the tables.
    if ((words[0] & 1) == 0)
        return -1; // not virtual
    // With 8-byte pointers, slot 6 sits at byte offset 48, so the word holds 49 and (49 - 1) / 8
    // gives 6.
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// One argument's kind as the interface tables name it: 32, 16, 8, text, address, or ptr
// for a pointer-sized word.
template <class T> std::string KindOf()
{
    // The order of the tests matters. const char* is checked before the general pointer case so
    // that it reads "text", not "ptr". A char* or uint8_t* without const still falls through to
    // "ptr".
    if constexpr (std::is_same_v<T, const char*>)
        return "text";
    else if constexpr (std::is_same_v<T, CQzIPAddress>)
        return "address";
    else if constexpr (std::is_pointer_v<T>) {
        // Every pointer argument is required to be one machine word, or compilation stops here.
        static_assert(sizeof(T) == sizeof(void*));
        // Integral types are matched only by size, so signed and unsigned of one width share a
        // kind. A one-byte bool reads "8". Any type matching no case gives "?", which no table row
        // expects, so the row fails.
        return "ptr";
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 4)
        return "32";
    else if constexpr (std::is_integral_v<T> && sizeof(T) == 2)
        return "16";
    else if constexpr (std::is_integral_v<T> && sizeof(T) == 1)
        return "8";
    else
        return "?";
}

// Only the primary template is declared, and only the form R (C::*)(P...) is specialised. A const
// or noexcept member function would therefore not compile in a ROW.
template <class M> struct Signature;
// P... are the parameter types in declaration order, R the return type. C is used only to match
// the pattern.
template <class C, class R, class... P> struct Signature<R (C::*)(P...)> {
    static std::string Kinds()
    {
        // The fold expression appends each kind with a comma before all but the first. For
        // example, RequestCall(uint32_t, const char*, uint32_t, const char*) becomes
        // "32,text,32,text".
        std::string kinds;
        ((kinds += (kinds.empty() ? "" : ",") + KindOf<P>()), ...);
        // A method with no parameters leaves the string empty and reports "none".
        return kinds.empty() ? "none" : kinds;
    }
    // This is true for any integral return type of four bytes, such as int32_t or uint32_t. The
    // first test demands it of every listed method.
    static constexpr bool Returns32 = std::is_integral_v<R> && sizeof(R) == 4;
};

// The number of slots of interface I: the slot a method added behind them would take.
template <class I> struct SlotProbe : I {
    virtual void QzSlotProbe() = 0;
};
template <class I> int SlotCount()
{
    // For example, IZelUSB has the six counting slots plus four listed methods, so the probe lands
    // in slot 10.
    return SlotOf(&SlotProbe<I>::QzSlotProbe);
}

// The first four fields are the table's expectation. The last three are measured from the real
// declaration when kMethods is initialised.
struct MethodRow {
    const char* iface;
    const char* method;
    int expectedSlot;
    const char* expectedKinds;
    // This holds -1 when the named method is not virtual.
    int slot;
    // The comma-separated kinds, or "none", as built by Signature::Kinds.
    std::string kinds;
    bool returns32;
};

#define ROW(I, M, slot, kinds)                                                                               \
    MethodRow                                                                                                \
    {                                                                                                        \
#I, #M, slot, kinds, SlotOf(&I::M), Signature < decltype(&I::M)> ::Kinds(),                          \
            Signature < decltype(&I::M)> ::Returns32                                                         \
    }

// One row per interface: its expected id text and registration names, next to the id and slot
// count taken from the declaration.
struct InterfaceRow {
    const char* iface;
    // The id as text, checked against I::QzIID with QzMatchInterfaceText.
    const char* iidText;
    const char* registrationName; // null: registers without a name
    // This is the value the interface's header declares, given in the table as the
    // ZEL_REGISTRATION_ macro. It is compared with registrationName.
    const char* declaredRegistrationName;
    IID iid;
    // This count comes from SlotProbe and includes the six counting slots.
    int slotCount;
};

// The IFACE macro reads I::QzIID and SlotCount<I>() from the declaration, so a changed id or an
// added virtual method shows up in the row.
#define IFACE(I, iid, name, declaredName)                                                                    \
    InterfaceRow                                                                                             \
    {                                                                                                        \
#I, iid, name, declaredName, I::QzIID, SlotCount < I>()                                              \
    }

// Every listed interface's first method is expected in slot 6, after the six counting slots
// checked by the second test. The rows of one interface run through consecutive slots. An extra or
// missing row changes that interface's count in the third test.
const MethodRow kMethods[] = {
    ROW(IZelSIPProtocol, RequestCall, 6, "32,text,32,text"),
    ROW(IZelSIPProtocol, RequestLineSelect, 7, "32"),
    ROW(IZelSIPProtocol, RequestLineHangup, 8, "32"),
    ROW(IZelSIPProtocol, RequestTransfer, 9, "32,text"),
    ROW(IZelSIPProtocol, RequestMonitoredTransfer, 10, "32,32"),
    ROW(IZelSIPProtocol, RequestMute, 11, "8"),
    ROW(IZelSIPProtocol, RequestTalkPushed, 12, "8"),
    ROW(IZelSIPProtocol, RequestDigitDialed, 13, "32,8"),
    ROW(IZelSIPProtocol, RequestDTMF, 14, "32,32,8,8"),
    ROW(IZelSIPProtocol, RequestSpeakerVolumeLevel, 15, "32"),
    ROW(IZelSIPProtocol, RequestMicrophoneVolumeLevel, 16, "32"),
    ROW(IZelSIPProtocol, RequestSilenceDetectionLevel, 17, "32"),
    ROW(IZelSIPProtocol, NotifyAudioState, 18, "32"),
    ROW(IZelSIPProtocol, NotifyApplicationClose, 19, "none"),
    ROW(IZelSIPProtocol, NotifySettingsChanged, 20, "none"),
    ROW(IZelSIPProtocol, RequestAllowSIPRegistration, 21, "none"),
    ROW(IZelSIPProtocol, RequestAllowCodec, 22, "32,8"),
    ROW(IZelSIPProtocol, NotifyNATMode, 23, "32"),
    ROW(IZelSIPProtocol, RequestEnableConferencing, 24, "8"),
    ROW(IZelSIPProtocol, RequestDurationUntilForwardToVoiceMail, 25, "32"),
    ROW(IZelSIPProtocol, RequestDND, 26, "8"),
    ROW(IZelSIPProtocol, RequestAutoAnswer, 27, "8"),
    ROW(IZelSIPProtocol, RequestAutoConference, 28, "8"),
    ROW(IZelSIPProtocol, RequestIgnore, 29, "32"),
    ROW(IZelSIPProtocol, RequestSendToVoiceMail, 30, "32"),
    ROW(IZelSIPProtocol, RequestSecureLine, 31, "32,8"),
    ROW(IZelSIPProtocol, NotifyRTPReady, 32, "32,16,16"),
    ROW(IZelSIPProtocol, NotifyDoneAudioTuningWizard, 33, "none"),
    ROW(IZelSIPProtocol, NotifyDoneCustomLoginDialog, 34, "none"),
    ROW(IZelSIPProtocol, NotifyReloadSettings, 35, "none"),
    ROW(IZelSIPProtocol, NotifyLanthor, 36, "32"),
    ROW(IZelSIPProtocol, NotifyLanthorReady, 37, "32,8"),
    ROW(IZelSIPProtocol, NotifyLanthorSIPPort, 38, "16"),
    ROW(IZelSIPProtocol, NotifyPacketArrivedFromLanthor, 39, "32,16,ptr,32"),
    ROW(IZelSIPProtocol, NotifyKeepAliveDurationOkay, 40, "32"),
    ROW(IZelSIPProtocol, NotifyOrskInfo, 41, "text"),
    ROW(IZelSIPProtocol, NotifyEngagedOrsk, 42, "text,32,32,32,32,32,text,text"),
    ROW(IZelSIPProtocol, NotifyAudioAdBeginPlayed, 43, "32"),
    ROW(IZelSIPProtocol, RequestLineForDialing, 44, "32"),

    ROW(IZelSIPUI, NotifyLineState, 6, "32,32,32,8"),
    ROW(IZelSIPUI, NotifyLineMessage, 7, "32,32,text"),
    ROW(IZelSIPUI, NotifyLineHungUp, 8, "32"),
    ROW(IZelSIPUI, NotifyRequestLineSelect, 9, "32,8"),
    ROW(IZelSIPUI, NotifyLineCallerID, 10, "32,text,text,text"),
    ROW(IZelSIPUI, NotifyUsingCodec, 11, "32,32"),
    ROW(IZelSIPUI, NotifyRequestSettingsDialog, 12, "none"),
    ROW(IZelSIPUI, NotifyRequestAudioTuningWizard, 13, "none"),
    ROW(IZelSIPUI, NotifyRequestCustomLoginDialog, 14, "none"),
    ROW(IZelSIPUI, NotifyRequestProvisioningDialog, 15, "none"),
    ROW(IZelSIPUI, NotifyAddDiagnosticInformation, 16, "text"),
    ROW(IZelSIPUI, NotifyProtocolShutdownOk, 17, "none"),
    ROW(IZelSIPUI, NotifyRegister, 18, "32"),
    ROW(IZelSIPUI, NotifyRegisterForProxyID, 19, "32,32"),
    ROW(IZelSIPUI, NotifyLanthor, 20, "32"),
    ROW(IZelSIPUI, NotifyLevels, 21, "32,32"),
    ROW(IZelSIPUI, NotifyEnableConferencing, 22, "8"),
    ROW(IZelSIPUI, NotifyEnableConferencingForLine, 23, "32,8"),
    ROW(IZelSIPUI, NotifySecureMode, 24, "32,32,text,text"),
    ROW(IZelSIPUI, NotifyAudioState, 25, "32"),
    ROW(IZelSIPUI, NotifyNATMode, 26, "8,32"),
    ROW(IZelSIPUI, NotifyMessagesAvailable, 27, "text,8"),
    ROW(IZelSIPUI, NotifyProvisioningIniData, 28, "text"),
    ROW(IZelSIPUI, NotifyProvisioningSecurityJPG, 29, "ptr,ptr"),
    ROW(IZelSIPUI, NotifyProvisioningCountries, 30, "text"),
    ROW(IZelSIPUI, NotifyProvisioningAccountCreated, 31, "text,8"),
    ROW(IZelSIPUI, NotifyUIEvent, 32, "32,32"),
    ROW(IZelSIPUI, NotifyDialIfCanDial, 33, "8"),
    ROW(IZelSIPUI, NotifyAllowTones, 34, "8"),
    ROW(IZelSIPUI, NotifyActivateMenuIfNotActive, 35, "none"),
    ROW(IZelSIPUI, NotifyVirtualKeyDown, 36, "32,32,8"),
    ROW(IZelSIPUI, NotifyVirtualKeyUp, 37, "32,32,8"),
    ROW(IZelSIPUI, NotifyOffHook, 38, "none"),
    ROW(IZelSIPUI, NotifyOnHook, 39, "none"),
    ROW(IZelSIPUI, NotifyCustomLoginFailed, 40, "32"),
    ROW(IZelSIPUI, NotifyBalanceUpdated, 41, "text"),
    ROW(IZelSIPUI, NotifyCallRequested, 42, "32,32,text,text"),
    ROW(IZelSIPUI, NotifyReloadSettings, 43, "none"),
    ROW(IZelSIPUI, NotifyReloadSettingsByType, 44, "32"),
    ROW(IZelSIPUI, NotifyRequestShowHeadless, 45, "8"),
    ROW(IZelSIPUI, NotifyMenuLoaded, 46, "none"),
    ROW(IZelSIPUI, NotifyCalibrateAudioComplete, 47, "32"),
    ROW(IZelSIPUI, NotifyMicrophoneTestState, 48, "8"),
    ROW(IZelSIPUI, NotifyRingTone, 49, "32,32,32,32,text"),
    ROW(IZelSIPUI, NotifyRegisterRefused, 50, "32,32,text"),

    ROW(IZelAudioManager, Start, 6, "32"),
    ROW(IZelAudioManager, Stop, 7, "32"),
    ROW(IZelAudioManager, Focus, 8, "32"),
    ROW(IZelAudioManager, SetState, 9, "32,32"),
    ROW(IZelAudioManager, PlayTone, 10, "32,32,8"),
    ROW(IZelAudioManager, RecordTone, 11, "32,32"),
    ROW(IZelAudioManager, Play, 12, "32,ptr,32"),
    ROW(IZelAudioManager, RequestMute, 13, "8"),
    ROW(IZelAudioManager, RequestTalkPushed, 14, "8"),
    ROW(IZelAudioManager, RequestSpeakerVolumeLevel, 15, "32"),
    ROW(IZelAudioManager, RequestMicrophoneVolumeLevel, 16, "32"),
    ROW(IZelAudioManager, RequestSilenceDetectionLevel, 17, "32"),
    ROW(IZelAudioManager, RequestEnableConferencing, 18, "8"),
    ROW(IZelAudioManager, RequestEnableConferencingForLine, 19, "32,8"),
    ROW(IZelAudioManager, RequestForceLastWasVoice, 20, "32,8"),
    ROW(IZelAudioManager, NotifyReloadSettings, 21, "none"),
    ROW(IZelAudioManager, RequestAudioTest, 22, "32"),
    ROW(IZelAudioManager, NotifyVoxSettings, 23, "32,32,32,32"),
    ROW(IZelAudioManager, NotifyAudioVoxAvailable, 24, "32,32,32,32,32,32,32,32,32,text"),
    ROW(IZelAudioManager, NotifyOrskAudioMode, 25, "32,32"),
    ROW(IZelAudioManager, RequestSilenceRing, 26, "32"),

    ROW(IZelCodecManager, StartCodec, 6, "32,32,32,32"),
    ROW(IZelCodecManager, StopCodec, 7, "32"),
    ROW(IZelCodecManager, Decode, 8, "32,32,32,ptr,32"),
    ROW(IZelCodecManager, Encode, 9, "32,ptr,32,32"),
    ROW(IZelCodecManager, SilenceStarted, 10, "32"),

    ROW(IZelRTPManager, StartRTP, 6, "32"),
    ROW(IZelRTPManager, StopRTP, 7, "32"),
    ROW(IZelRTPManager, SetState, 8, "32,32"),
    ROW(IZelRTPManager, NotifyLineHungUp, 9, "32"),
    ROW(IZelRTPManager, RequestDTMF, 10, "32,32"),
    ROW(IZelRTPManager, NotifyEncoded, 11, "32,32,32,ptr,32,8"),
    ROW(IZelRTPManager, NotifyPayloadNumber, 12, "32,32,32,32"),
    ROW(IZelRTPManager, NotifyPreferredCodecMagicNumber, 13, "32,32"),
    ROW(IZelRTPManager, NotifyPeerRTPPort, 14, "32,address"),
    ROW(IZelRTPManager, SetSecurityKey, 15, "32,text"),
    ROW(IZelRTPManager, NotifyReloadSettings, 16, "none"),
    ROW(IZelRTPManager, NotifyNATMode, 17, "32"),
    ROW(IZelRTPManager, NotifyUseSorbNAT, 18, "8"),
    ROW(IZelRTPManager, NotifyLanthorRTPPorts, 19, "32,16"),
    ROW(IZelRTPManager, NotifyPacketArrivedFromLanthor, 20, "16,32,32,16,ptr,32"),
    ROW(IZelRTPManager, NotifyKeepAliveDurationOkay, 21, "32"),
    ROW(IZelRTPManager, NotifySendAllowed, 22, "32,8"),

    ROW(IZelHTTPCalls, CheckForMessages, 6, "none"),
    ROW(IZelHTTPCalls, GetProvisioningIniData, 7, "text"),
    ROW(IZelHTTPCalls, GetProvisioningSecurityJPG, 8, "text"),
    ROW(IZelHTTPCalls, GetProvisioningCountries, 9, "text"),
    ROW(IZelHTTPCalls, CreateProvisioningAccount, 10, "text,text,text,text,text,32"),
    ROW(IZelHTTPCalls, CreateProvisioningAccountFromURL, 11, "text"),
    ROW(IZelHTTPCalls, LoadCustomLoginSettings, 12, "32,text,text,32"),
    ROW(IZelHTTPCalls, UpdateBalance, 13, "text,text,text"),
    ROW(IZelHTTPCalls, OpenURLWithSessionKey, 14, "text,text,text,text"),

    ROW(IZelUSB, NotifyReloadSettings, 6, "none"),
    ROW(IZelUSB, NotifyRing, 7, "8"),
    ROW(IZelUSB, NotifyUpdateRinging, 8, "none"),
    ROW(IZelUSB, NotifyUpdateMute, 9, "8"),

    ROW(IZelLanthor, NotifyDiscoverNAT, 6, "none"),
    ROW(IZelLanthor, NotifyReloadSettings, 7, "none"),
    ROW(IZelLanthor, NotifyNATMode, 8, "32"),
    ROW(IZelLanthor, NotifyRequestSIPPort, 9, "none"),
    ROW(IZelLanthor, NotifyRequestRTPPorts, 10, "32"),
    ROW(IZelLanthor, NotifyRequestClosePort, 11, "16"),
    ROW(IZelLanthor, NotifySendPacket, 12, "16,32,16,ptr,32"),
    ROW(IZelLanthor, RequestEngageOrsk, 13, "text,32,32,32,32"),

    ROW(IZelPellan, NotifyReloadSettings, 6, "none"),
    ROW(IZelPellan, NotifyKeepAliveDurationOkay, 7, "32"),
    ROW(IZelPellan, NotifyLinesActive, 8, "32"),
    ROW(IZelPellan, NotifyReportPlayed, 9, "32,32,32,32,32,32,32"),
    ROW(IZelPellan, NotifyDisplayTextAd, 10, "32,32,32,32"),

    ROW(IQzConnectionSink, OnListening, 6, "32"),
    ROW(IQzConnectionSink, OnConnection, 7, "32"),
    ROW(IQzConnectionSink, OnAccept, 8, "32,32,address,32"),
    ROW(IQzConnectionSink, OnDataArrived, 9, "32,ptr,32"),
    ROW(IQzConnectionSink, OnPacketArrivedFrom, 10, "32,address,ptr,32"),
    ROW(IQzConnectionSink, OnDataSendReady, 11, "32"),
    ROW(IQzConnectionSink, OnClose, 12, "32"),
    ROW(IQzConnectionSink, OnAdoptSocket, 13, "32,32"),
    ROW(IQzConnectionSink, OnReadable, 14, "32"),
    ROW(IQzConnectionSink, OnPacketArrivedAt, 15, "32,address,address,ptr,32"),
    ROW(IQzConnectionSink, OnBindRefused, 16, "32,address,32"),

    ROW(IQzTimerSink, NotifyTimeEvent, 6, "32,32"),

    ROW(IQzLifeTime, Init, 6, "32"),
    ROW(IQzLifeTime, Done, 7, "32"),
    ROW(IQzLifeTime, Custom, 8, "32"),
};

// The last three interfaces register without a name, so both of their name fields are nullptr and
// the third test checks that pair for null.
const InterfaceRow kInterfaces[] = {
    IFACE(IZelSIPProtocol, "{B13475BA-CE77-4779-AFF3-A0712161EE83}", "{9254D33B-D979-435f-A58E-9B3844E3B146}",
          ZEL_REGISTRATION_SIP_PROTOCOL),
    IFACE(IZelSIPUI, "{CDA3992B-067C-474f-93E2-88428A364ABB}", "{56968BDB-237C-401c-B42B-52DF8CDB3259}",
          ZEL_REGISTRATION_SIP_UI),
    IFACE(IZelAudioManager, "{234CE479-E520-45fd-9A5A-911AF12D2C7D}",
          "{7725F693-2DD6-4eb5-8F08-58411AAE7435}", ZEL_REGISTRATION_AUDIO_MANAGER),
    IFACE(IZelCodecManager, "{3342E2F7-B997-4ea1-AA5F-978BB1FC2A44}",
          "{BB9943FA-FC60-4a54-8747-76C10FE91773}", ZEL_REGISTRATION_CODEC_MANAGER),
    IFACE(IZelRTPManager, "{08E770F1-B250-471e-9210-29249707E772}", "{07E8C173-4947-476b-BD62-644D5BD000AC}",
          ZEL_REGISTRATION_RTP_MANAGER),
    IFACE(IZelHTTPCalls, "{87D00BBC-8156-4422-943F-11E746426CDA}", "{CD2D6B51-BB8B-4162-9E34-208D6766A8C5}",
          ZEL_REGISTRATION_HTTP_CALLS),
    IFACE(IZelUSB, "{0D285B7D-3DA9-463e-ADB9-3BF182743A62}", "{96247F61-AE2D-459d-B936-B8313F5FEDDF}",
          ZEL_REGISTRATION_USB),
    IFACE(IZelLanthor, "{EEF9310F-1E3A-445e-9270-F1E50A256207}", "{7F9CB71B-702C-4a10-A402-70701F24BA4F}",
          ZEL_REGISTRATION_LANTHOR),
    IFACE(IZelPellan, "{7731FD0A-E07C-4857-93F3-9365276B7297}", "{A0FCF201-699D-41f3-A294-E97AFE2C3B2C}",
          ZEL_REGISTRATION_PELLAN),
    IFACE(IQzConnectionSink, "{E6CC0B66-B0DC-4e1e-85B6-DA0EB7A45912}", nullptr, nullptr),
    IFACE(IQzTimerSink, "{0748D919-D117-4e0b-9835-04F37942A5E5}", nullptr, nullptr),
    IFACE(IQzLifeTime, "{6870DA88-619D-44c3-A987-F8A6980C7ED8}", nullptr, nullptr),
};

// Each row's measured slot, kinds and 32-bit return must equal the table. SCOPED_TRACE names the
// interface and method in any failure.
TEST(InterfaceSlotTest, EveryMethodSitsInItsSlotWithItsArgumentKinds)
{
    for (const MethodRow& row : kMethods) {
        SCOPED_TRACE(std::string(row.iface) + "::" + row.method);
        EXPECT_EQ(row.slot, row.expectedSlot);
        EXPECT_EQ(row.kinds, row.expectedKinds);
        // Every listed method must return a four-byte integer; a void or 64-bit return fails here.
        EXPECT_TRUE(row.returns32);
    }
}

// The counting methods hold slots 0 to 5 in this order, which is why every interface table starts
// at 6.
TEST(InterfaceSlotTest, CountingOperationsComeFirst)
{
    EXPECT_EQ(SlotOf(&IQzReference::QueryInterface), 0);
    EXPECT_EQ(SlotOf(&IQzReference::AddRef), 1);
    EXPECT_EQ(SlotOf(&IQzReference::Release), 2);
    EXPECT_EQ(SlotOf(&IQzReference::Reference), 3);
    EXPECT_EQ(SlotOf(&IQzReference::Unreference), 4);
    EXPECT_EQ(SlotOf(&IQzReference::SelfDelete), 5);
}

// This test finds methods added but not listed, wrong ids, and registration names that disagree
// with their headers.
TEST(InterfaceSlotTest, EveryInterfaceHasExactlyTheListedMethodsAndItsIds)
{
    for (const InterfaceRow& iface : kInterfaces) {
        SCOPED_TRACE(iface.iface);
        // Rows are counted by exact string match of the stringised interface name from ROW against
        // the one from IFACE.
        int rows = 0;
        for (const MethodRow& row : kMethods)
            rows += std::strcmp(row.iface, iface.iface) == 0 ? 1 : 0;
        // No slot beyond the listed ones (a method added or left out shows here).
        EXPECT_EQ(iface.slotCount, 6 + rows);
        // The test requires S_OK, so an interface whose QzIID no longer matches its listed text
        // fails.
        EXPECT_EQ(QzMatchInterfaceText(iface.iidText, iface.iid), S_OK);
        // An interface listed without a registration name must not declare one either.
        if (iface.registrationName == nullptr)
            EXPECT_EQ(iface.declaredRegistrationName, nullptr);
        else
            EXPECT_STREQ(iface.declaredRegistrationName, iface.registrationName);
    }
}

} // namespace
