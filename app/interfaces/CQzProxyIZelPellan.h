/*
 * Forwards the announcement client's calls through the framework Post only. None hands a buffer
 * over, and every argument is a plain number.
 */
#pragma once
// The proxy through which peers call the announcement client: each call is queued to its thread.
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelPellan : public CZelProxyT<IZelPellan>
{
  public:
    int32_t NotifyReloadSettings() override { return Post<&IZelPellan::NotifyReloadSettings>(); }
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override
    {
        return Post<&IZelPellan::NotifyKeepAliveDurationOkay>(milliseconds);
    }
    int32_t NotifyLinesActive(uint32_t lineRecords) override
    {
        return Post<&IZelPellan::NotifyLinesActive>(lineRecords);
    }
    int32_t NotifyReportPlayed(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                               uint32_t playsBegin, uint32_t playsDuring, uint32_t playsEnd) override
    {
        // Seven uint32_t values in a row must follow IZelPellan's order, since a swapped pair
        // still compiles.
        return Post<&IZelPellan::NotifyReportPlayed>(fileId1, fileId2, fileId3, fileId4, playsBegin,
                                                     playsDuring, playsEnd);
    }
    int32_t NotifyDisplayTextAd(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                uint32_t fileId4) override
    {
        // The four file ids keep the same order as in NotifyReportPlayed.
        return Post<&IZelPellan::NotifyDisplayTextAd>(fileId1, fileId2, fileId3, fileId4);
    }
};
