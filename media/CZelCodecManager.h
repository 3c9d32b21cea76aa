#pragma once
// The codec manager: one encoder and a set of decoders per line, on a thread of its own.
// The SIP component starts and stops a line's codec; the audio manager hands it captured
// frames, the RTP manager received payloads. Encoded payloads go to the RTP manager,
// decoded samples to the audio manager.
#include <cstdint>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelRTPManager.h"
#include "media/IZelCodecWrapper.h"
#include "media/IZelIlbcCoder.h"

class CZelCodecManager : public CQzLifeTime,
                         public IZelCodecManager,
                         public IQzTimerSink,
                         public IZelDecodeCodecSink,
                         public IZelEncodeCodecSink
{
  public:
    // app: the module's face, for the codec table. ilbc: the iLBC coder to offer;
    // without one, iLBC lines get no coding.
    explicit CZelCodecManager(IZelAppModule& app, const ZelIlbcCoders* ilbc = ZelBuiltInIlbcCoders());
    ~CZelCodecManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelCodecManager
    int32_t StartCodec(uint32_t line, uint32_t payload, uint32_t samplesPerFrame,
                       uint32_t parameter) override;
    int32_t StopCodec(uint32_t line) override;
    int32_t Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                   uint32_t length) override;
    int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skippedSamples) override;
    int32_t SilenceStarted(uint32_t line) override;

    // IQzTimerSink: no timer is used.
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // The wrappers' sinks.
    int32_t OnEncoded(uint32_t line, uint32_t timestamp, uint32_t payloadType, uint8_t* data, uint32_t length,
                      uint8_t marker) override;
    int32_t OnDecoded(uint32_t line, int16_t* samples, uint32_t count) override;

  private:
    // One line with a running codec. The record owns one reference on each wrapper.
    struct TCodecInfo {
        uint32_t line = 0;
        uint32_t payload = 0; // internal number of the codec the line sends with, or kZelNoCodec
        uint32_t parameter = 0;
        uint32_t samplesPerFrame = 0; // what the decoders were made with
        IZelEncodeCodec* encoder = nullptr;
        IZelDecodeCodec** decoders = nullptr; // one slot per codec-table entry
        uint32_t decoderCount = 0;
    };

    // The encoder of a payload number: null for an unknown one, or the null encoder when
    // orBogus is set.
    IZelEncodeCodec* NewEncoder(uint32_t payload, uint32_t samplesPerFrame, bool orBogus);
    // The decoder of a codec's internal number, null when it has none.
    IZelDecodeCodec* NewDecoder(uint32_t internalNumber, uint32_t samplesPerFrame);
    void StartEncoder(TCodecInfo* info);
    // Replaces the decoder in the record's slot index with a started one (none when the
    // codec has no decoder).
    void StartDecoder(TCodecInfo* info, uint32_t index, uint32_t internalNumber);
    static void FreeRecord(TCodecInfo* info);
    void FreeAllLines();
    TCodecInfo* Find(uint32_t line) const;

    IZelAppModule& m_app;
    const ZelIlbcCoders* m_ilbc;
    IZelAudioManager* m_audioManager = nullptr;
    IZelRTPManager* m_rtpManager = nullptr;
    CQzStopFlag m_stop;
    CQzListMap<uint32_t, TCodecInfo*> m_lines;

    QZ_SERVE_INTERFACE(CZelCodecManager, IZelCodecManager, CQzProxyIZelCodecManager,
                       ZEL_REGISTRATION_CODEC_MANAGER);
    QZ_SERVE_INTERFACE(CZelCodecManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
};
