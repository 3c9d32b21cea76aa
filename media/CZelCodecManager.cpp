#include "media/CZelCodecManager.h"

#include <memory>
#include <new>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "media/CZelEncodeCodecBogus.h"
#include "QzUtils/QzOwnedBlock.h"

namespace
{

enum : uint32_t {
    kULaw = 0,
    kGSM = 3,
    kALaw = 8,
    kSpeex = 97,
    kILBC = 98,
};

// A block handed to the manager is freed when the call ends, whatever happens in it.
using OwnedBlock = TQzOwnedBlock<void>;

void StopAndRelease(IZelEncodeCodec* encoder)
{
    if (encoder != nullptr) {
        encoder->Stop();
        encoder->Release();
    }
}

void StopAndRelease(IZelDecodeCodec* decoder)
{
    if (decoder != nullptr) {
        decoder->Stop();
        decoder->Release();
    }
}

} // namespace

CZelCodecManager::CZelCodecManager(IZelAppModule& app, const ZelIlbcCoders* ilbc) : m_app(app), m_ilbc(ilbc)
{
}

CZelCodecManager::~CZelCodecManager()
{
    FreeAllLines();
    QzReleasePeer(m_audioManager);
    QzReleasePeer(m_rtpManager);
}

void CZelCodecManager::FreeAllLines()
{
    for (auto& entry : m_lines)
        FreeRecord(entry.value);
    m_lines.RemoveAll();
}

int32_t CZelCodecManager::Init(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_FIND_PEERS) {
            QzReleasePeer(m_rtpManager);
            QzReleasePeer(m_audioManager);
            m_rtpManager = QzFindPeer<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
            m_audioManager = QzFindPeer<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelCodecManager::Done(uint32_t phase)
{
    if (phase == QZ_PHASE_STOP) {
        m_stop.BeginStopping();
        QzReleasePeer(m_rtpManager);
        QzReleasePeer(m_audioManager);
        // The coders go on the manager's own thread; nothing starts them again.
        FreeAllLines();
    }
    return CQzLifeTime::Done(phase);
}

IZelEncodeCodec* CZelCodecManager::NewEncoder(uint32_t payload, uint32_t samplesPerFrame, bool orBogus)
{
    switch (payload) {
    case kULaw:
    case kALaw:
        return new CZelCodecG711Encode(payload == kULaw, samplesPerFrame);
    case kGSM:
        return new CZelCodecGSMEncode();
    case kSpeex:
        return new CZelCodecSpeexEncode();
    case kILBC:
        if (m_ilbc != nullptr)
            return new CZelCodeciLBCEncode(m_ilbc);
        break;
    default:
        break;
    }
    return orBogus ? new CZelEncodeCodecBogus() : nullptr;
}

IZelDecodeCodec* CZelCodecManager::NewDecoder(uint32_t internalNumber, uint32_t samplesPerFrame)
{
    switch (internalNumber) {
    case kULaw:
    case kALaw:
        return new CZelCodecG711Decode(internalNumber == kULaw, samplesPerFrame);
    case kGSM:
        return new CZelCodecGSMDecode();
    case kSpeex:
        return new CZelCodecSpeexDecode();
    case kILBC:
        return m_ilbc != nullptr ? new CZelCodeciLBCDecode(m_ilbc) : nullptr;
    default:
        return nullptr;
    }
}

void CZelCodecManager::StartEncoder(TCodecInfo* info)
{
    if (info->encoder == nullptr)
        return;
    info->encoder->SetSink(info->line, info->parameter, this);
    info->encoder->Start();
}

void CZelCodecManager::StartDecoder(TCodecInfo* info, uint32_t index, uint32_t internalNumber)
{
    StopAndRelease(info->decoders[index]);
    IZelDecodeCodec* decoder = NewDecoder(internalNumber, info->samplesPerFrame);
    if (decoder != nullptr) {
        decoder->SetSink(info->line, info->parameter, this);
        decoder->Start();
    }
    info->decoders[index] = decoder;
}

void CZelCodecManager::FreeRecord(TCodecInfo* info)
{
    if (info == nullptr)
        return;
    StopAndRelease(info->encoder);
    for (uint32_t i = 0; i < info->decoderCount; ++i)
        StopAndRelease(info->decoders[i]);
    delete[] info->decoders;
    delete info;
}

CZelCodecManager::TCodecInfo* CZelCodecManager::Find(uint32_t line) const
{
    TCodecInfo* info = nullptr;
    return m_lines.Lookup(line, info) ? info : nullptr;
}

int32_t CZelCodecManager::StartCodec(uint32_t line, uint32_t payload, uint32_t samplesPerFrame,
                                     uint32_t parameter)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        const bool receiveOnly = payload == kZelNoCodec;
        if (TCodecInfo* running = Find(line)) {
            // The decoders stay while nothing is sent and when the codec to send is then
            // named: a decoder that missed a frame of its stream (Speex) can go astray.
            if (receiveOnly) {
                StopAndRelease(running->encoder);
                running->encoder = nullptr;
                running->payload = kZelNoCodec;
                return 0;
            }
            if (running->payload == kZelNoCodec && running->parameter == parameter) {
                running->payload = payload;
                running->encoder = NewEncoder(payload, samplesPerFrame, true);
                StartEncoder(running);
                // G.711 keeps nothing from frame to frame: it takes the answer's frame size.
                if (samplesPerFrame != running->samplesPerFrame) {
                    running->samplesPerFrame = samplesPerFrame;
                    CZelCodecTable& table = m_app.GetCodecTable();
                    for (uint32_t i = 0; i < running->decoderCount; ++i) {
                        const uint32_t codec = table.FindCodecValue(i);
                        if (codec == kULaw || codec == kALaw)
                            StartDecoder(running, i, codec);
                    }
                }
                return 0;
            }
            if (running->payload == payload && running->parameter == parameter) {
                // The same codec again: what runs keeps running, its timestamps too.
                if (running->encoder == nullptr) {
                    running->encoder = NewEncoder(payload, samplesPerFrame, false);
                    StartEncoder(running);
                }
                return 0;
            }
            StopCodec(line);
        }
        auto* info = new (std::nothrow) TCodecInfo();
        if (info == nullptr)
            return 0;
        info->line = line;
        info->payload = payload;
        info->parameter = parameter;
        info->samplesPerFrame = samplesPerFrame;
        info->encoder = receiveOnly ? nullptr : NewEncoder(payload, samplesPerFrame, true);
        StartEncoder(info);

        CZelCodecTable& table = m_app.GetCodecTable();
        const uint32_t codecs = table.GetNumberOfCodecs();
        info->decoders = codecs > 0 ? new (std::nothrow) IZelDecodeCodec*[codecs]() : nullptr;
        if (info->decoders != nullptr) {
            info->decoderCount = codecs;
            for (uint32_t i = 0; i < codecs; ++i)
                StartDecoder(info, i, table.FindCodecValue(i));
        }
        if (m_lines.SetValue(line, info) == nullptr)
            FreeRecord(info);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::StopCodec(uint32_t line)
{
    try {
        TCodecInfo* info = Find(line);
        if (info == nullptr)
            return 0;
        m_lines.RemoveKey(line);
        FreeRecord(info);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                                 uint32_t length)
{
    OwnedBlock owned(data);
    try {
        if (m_stop.IsStopping())
            return 0;
        TCodecInfo* info = Find(line);
        if (info == nullptr)
            return 0;
        const int32_t index = m_app.GetCodecTable().FindCodecIndex(payload);
        if (index >= 0 && static_cast<uint32_t>(index) < info->decoderCount &&
            info->decoders[index] != nullptr)
            info->decoders[index]->Decode(timestamp, data, length);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skippedSamples)
{
    OwnedBlock owned(samples);
    try {
        if (m_stop.IsStopping())
            return 0;
        TCodecInfo* info = Find(line);
        if (info != nullptr && info->encoder != nullptr)
            info->encoder->Encode(samples, count, skippedSamples);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::SilenceStarted(uint32_t line)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TCodecInfo* info = Find(line);
        if (info != nullptr && info->encoder != nullptr)
            info->encoder->SilenceStarted();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}

int32_t CZelCodecManager::OnEncoded(uint32_t line, uint32_t timestamp, uint32_t payloadType, uint8_t* data,
                                    uint32_t length, uint8_t marker)
{
    OwnedBlock owned(data);
    try {
        // The block goes with the call, whatever becomes of it there.
        if (!m_stop.IsStopping() && m_rtpManager != nullptr)
            m_rtpManager->NotifyEncoded(line, timestamp, payloadType, static_cast<uint8_t*>(owned.release()),
                                        length, marker);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelCodecManager::OnDecoded(uint32_t line, int16_t* samples, uint32_t count)
{
    OwnedBlock owned(samples);
    try {
        if (!m_stop.IsStopping() && m_audioManager != nullptr)
            m_audioManager->Play(line, static_cast<int16_t*>(owned.release()), count);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}
