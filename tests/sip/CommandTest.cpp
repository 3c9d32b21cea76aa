/*
 * Checks CZelSIPCommand. Reset returns the kind, flags, counters and saved challenge address to
 * empty values but keeps the URL and text fields, and Clear empties those too. A copy taken out of
 * a CQzList keeps every field that was set on the original.
 */
#include <gtest/gtest.h>

#include "QzUtils/CQzList.h"
#include "sip/CZelSIPCommand.h"

TEST(SIPCommand, ResetKeepsTextsClearEmptiesThem)
{
    CZelSIPCommand command;
    EXPECT_EQ(command.m_kind, SIPCommandNone);
    EXPECT_TRUE(command.m_firstURL.IsEmpty());
    EXPECT_TRUE(command.m_secondURL.IsEmpty());

    command.m_kind = SIPCommandRefer;
    command.m_reserved = 7;
    command.m_expires = 60;
    command.m_useAuthorization = true;
    command.m_useProxyAuthorization = true;
    command.m_firstURL.Parse("sip:carol@pbx1");
    command.m_nonce = "abc";
    command.m_savedChallengeFrom = CQzIPAddress(0x7F000001, 5070);
    command.m_nonceCount = 2;
    // Reset leaves m_firstURL and m_nonce as they were set, which the last two checks before Clear
    // confirm.
    command.Reset();
    EXPECT_EQ(command.m_kind, SIPCommandNone);
    EXPECT_EQ(command.m_reserved, 0u);
    EXPECT_EQ(command.m_expires, 0u);
    EXPECT_FALSE(command.m_useAuthorization);
    EXPECT_FALSE(command.m_useProxyAuthorization);
    EXPECT_TRUE(command.m_savedChallengeFrom.IsNull());
    EXPECT_EQ(command.m_nonceCount, 0u);
    EXPECT_FALSE(command.m_firstURL.IsEmpty());
    EXPECT_STREQ(command.m_nonce.GetString(), "abc");

    // Clear goes further than Reset and also empties the URL and the nonce.
    command.Clear();
    EXPECT_TRUE(command.m_firstURL.IsEmpty());
    EXPECT_TRUE(command.m_nonce.IsEmpty());
}

TEST(SIPCommand, QueuedCopiesKeepEveryField)
{
    // A transfer-progress NOTIFY keeps its Subscription-State values through the queue.
    CQzList<CZelSIPCommand> queue;
    {
        CZelSIPCommand notify;
        notify.m_kind = SIPCommandNotify;
        notify.m_event = "refer";
        notify.m_subscriptionState = "terminated";
        notify.m_subscriptionReason = "noresource";
        notify.m_body = "SIP/2.0 200 Ok\r\n\r\n";
        notify.m_secondURL.Parse("sip:12@h;to-tag=1");
        notify.m_realm = "pbx1";
        notify.m_qop = "auth";
        notify.m_useProxyAuthorization = true;
        notify.m_savedChallengeFrom = CQzIPAddress(0x7F000001, 5070);
        notify.m_nonceCount = 3;
        queue.AddTail(notify);
    }
    // The copy is taken before RemoveAll empties the list, so every check below reads fields that
    // were copied, not shared with the removed element.
    const CZelSIPCommand copy = queue.GetHead();
    queue.RemoveAll();
    EXPECT_EQ(copy.m_kind, SIPCommandNotify);
    EXPECT_STREQ(copy.m_event.GetString(), "refer");
    EXPECT_STREQ(copy.m_subscriptionState.GetString(), "terminated");
    EXPECT_STREQ(copy.m_subscriptionReason.GetString(), "noresource");
    EXPECT_STREQ(copy.m_body.GetString(), "SIP/2.0 200 Ok\r\n\r\n");
    EXPECT_STREQ(copy.m_secondURL.ToString().GetString(), "sip:12@h;to-tag=1");
    EXPECT_STREQ(copy.m_realm.GetString(), "pbx1");
    EXPECT_STREQ(copy.m_qop.GetString(), "auth");
    EXPECT_TRUE(copy.m_savedChallengeFrom == CQzIPAddress(0x7F000001, 5070));
    EXPECT_EQ(copy.m_nonceCount, 3u);
    EXPECT_TRUE(copy.m_useProxyAuthorization);
    // m_useAuthorization was never set, so it must stay false through the copy and not follow
    // m_useProxyAuthorization.
    EXPECT_FALSE(copy.m_useAuthorization);
}
