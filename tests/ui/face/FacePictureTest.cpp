// The phone face as a person sees it, painted off-screen and compared with its pictures
// in tests/data/ui: idle, the firewall discovered, registered, a registration refused, a
// number typed, a caller ringing, a call with its timer, a call on hold, a transfer target
// typed, and two ringing lines taking turns.
#include <gtest/gtest.h>

#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;

class FacePicture : public FaceFixture
{
  protected:
    ::testing::AssertionResult Shows(const std::string& name)
    {
        const CZelRectangle& bg = m_face->GetSkin().GetBackground();
        QzHDC dc = QzCreateMemoryDC(bg.width, bg.height);
        m_face->PaintFace(dc);
        ::testing::AssertionResult result = QzPictureMatches(dc, name);
        QzDeleteDC(dc);
        return result;
    }
};

TEST_F(FacePicture, IdleRegisteredAndDialing)
{
    Start();
    EXPECT_TRUE(Shows("face_idle")) << "the user's own number, no status yet";
    m_face->NotifyNATMode(true, ZEL_FIREWALL_OPEN_IP);
    m_face->NotifyNATMode(false, ZEL_FIREWALL_PORT_RESTRICTED_CONE);
    EXPECT_TRUE(Shows("face_firewall_discovered")) << "what NAT discovery found";
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    EXPECT_TRUE(Shows("face_registered"));
    Type("5551234");
    EXPECT_TRUE(Shows("face_dialing"));
}

TEST_F(FacePicture, RingingInCallAndOnHold)
{
    Start();
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    m_face->NotifyLineState(1, 0, LineRinging, 0);
    m_face->NotifyLineCallerID(1, "Bob Smith", "sip:bob@example.test", "");
    m_face->Tick();
    EXPECT_TRUE(Shows("face_ringing"));

    Press(ZEL_EL_LINE1); // answers
    m_face->NotifyLineState(1, 0, LineAnswering, 0);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyUsingCodec(1, 0);
    m_face->Tick();
    QzPlatformClockAdvance(3723000); // 1:02:03
    EXPECT_TRUE(Shows("face_in_call_timer"));

    m_face->NotifyLineState(1, 0, LinePlacingOnHold, 0);
    m_face->NotifyLineState(1, 0, LineOnHold, 0);
    EXPECT_TRUE(Shows("face_on_hold"));
}

TEST_F(FacePicture, ATransferTargetShowsWithItsPromptInPlaceOfTheCallsText)
{
    Start();
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyLineCallerID(1, "Bob Smith", "sip:bob@example.test", "");
    Press(ZEL_EL_LINE1);
    Key('T', ZEL_MOD_CTRL);
    Type("5550100");
    EXPECT_TRUE(Shows("face_transfer_entry")) << "the prompt, the target and the transfer button";
}

// The status field names the registrar's refusal, where it once read as a time-out.
TEST_F(FacePicture, ARefusedRegistrationNamesTheRefusalInTheStatusField)
{
    Start();
    m_face->NotifyRegisterRefused(0, 403, "Forbidden");
    m_face->NotifyRegister(ZEL_REGISTER_RETRYING);
    EXPECT_TRUE(Shows("face_register_refused"));
}

// Without a sound card the status says calls will be silent, and says it again once the
// news that followed (the firewall, the login) has had its time.
TEST_F(FacePicture, NoSoundCardStaysInTheStatusFieldOverPassingNews)
{
    Start();
    m_face->NotifyAudioState(ZEL_AUDIO_NO_SOUND_CARD);
    m_face->NotifyNATMode(false, ZEL_FIREWALL_NOT_DISCOVERED);
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    EXPECT_TRUE(Shows("face_registered")) << "the news first";
    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    m_face->Tick();
    EXPECT_TRUE(Shows("face_no_sound_card"));
}

TEST_F(FacePicture, TwoRingingLinesTakeTurns)
{
    Set("settings:FlashIncomingCallDisplayInMilliseconds", "1500");
    Start();
    QzPlatformClockDrive(3000000);
    m_face->NotifyLineState(1, 0, LineRinging, 0);
    m_face->NotifyLineCallerID(1, "Bob Smith", "sip:bob@example.test", "");
    m_face->NotifyLineState(2, 0, LineRinging, 0);
    m_face->NotifyLineCallerID(2, "Carol Jones", "sip:carol@example.test", "");
    m_face->Tick();
    EXPECT_TRUE(Shows("face_two_ringing_first"));
    QzPlatformClockAdvance(1500);
    m_face->Tick();
    EXPECT_TRUE(Shows("face_two_ringing_second"));
}

TEST_F(FacePicture, ConfiguredConversionsBeyondTheValuesShowAsTyped)
{
    // Texts from the settings are filled in, never handed to printf: each value fills the
    // next conversion, and a conversion left over (or one the face never fills, as "%n")
    // shows as it stands and reads nothing.
    Set("ui_messages:CallTimer", "%s%n%x %u:%02u:%02u %s");
    Set("ui_messages:CallIncomingFrom", "%s%n%p on %u: ");
    Set("ui_messages:YourPhoneNumberIs", "%n%s%s%s");
    Start();
    EXPECT_TRUE(Shows("face_stray_conversions_idle")) << "%n, the user's name, then %s%s";
    m_face->NotifyLineState(1, 0, LineRinging, 0);
    m_face->NotifyLineCallerID(1, "Bob", "sip:bob@example.test", "");
    m_face->Tick();
    EXPECT_TRUE(Shows("face_stray_conversions_ringing")) << "1%n%p on %u: Bob";
    Press(ZEL_EL_LINE1);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    QzPlatformClockAdvance(61000);
    EXPECT_TRUE(Shows("face_stray_conversions_timer")) << "0%n%x 1:01:%02u %s";
}

} // namespace
